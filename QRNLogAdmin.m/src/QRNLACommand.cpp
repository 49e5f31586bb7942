/*
 * Runs one administrative operation on the log at a given data path: create, delete, format or
 * list. la_main parses the arguments into a Line and dispatches on it. Create, delete and list
 * work inside a Session, which starts the layers the log needs, runs recovery and stops them
 * again. Failures are recorded as messages on the way and displayed once at the end of la_main,
 * which then returns 1.
 */
#include "QRNLACommand.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "QRNCmdLine.h"
#include "QRNPFSLog.h"
#include "QRNPFSMemPool.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "qrnbasic.h"

namespace {

constexpr const char* kCatalogue = "QRNLADM";

enum Operation { NONE = 0, CREATE = 1, DELETE = 2, FORMAT = 3, LIST = 4 };

// The pointers refer to argv strings and own nothing. A null data means that no path has been
// given yet.
struct Line {
    int operation = NONE;
    const char* data = nullptr;
    const char* name = nullptr;
    int32_t level = 0;
};

// Help that was asked for ends with status 0, a wrong command line with 1.
int usage(const char* program, int severity) {
    cmd_usage(kCatalogue, "USAGE", program, severity, __FILE__, __LINE__);
    err_display();
    return severity == ERR_INFORMATION ? 0 : 1;
}

// A failed sync is reported by the sync; the close that follows stops the
// log, which then writes nothing more.
void no_fail_stop() {}

// Each flag is set only after its layer has started, so close() after a failed open() stops just
// what came up, in reverse order.
class Session {
public:
    int open(const char* data, bool read_only) {
        pool_start();
        pool_up_ = true;
        if (sem_start(0) < 0) return -1;
        sem_up_ = true;
        if (shm_start(0, nullptr) < 0) return -1;
        shm_up_ = true;
        if (log_start(data, read_only ? 1 : 0) < 0) return -1;
        log_up_ = true;
        // By now log_up_ is set, so a failed recovery still leads to log_stop in close().
        return log_recovery();
    }
    int close() {
        int rc = 0;
        if (log_up_ && log_stop() < 0) rc = -1;
        if (shm_up_) shm_stop();
        if (sem_up_) sem_stop();
        if (pool_up_) pool_stop();
        // Clearing the flags makes a second close() do nothing, which the destructor relies on
        // after an explicit call.
        log_up_ = shm_up_ = sem_up_ = pool_up_ = false;
        return rc;
    }
    ~Session() { close(); }

private:
    bool pool_up_ = false, sem_up_ = false, shm_up_ = false, log_up_ = false;
};

const char* state_name(int state) {
    static const char* const names[] = {"START", "COMMIT", "VALID", "ROLLBACK", "REDO"};
    return state >= 0 && state < 5 ? names[state] : "?";
}

int run_create(const Line& l) {
    // Checked before the session opens, so a name that is too long is refused without starting the
    // log.
    if (std::strlen(l.name) > size_t(LOG_NAME_MAX)) {
        const std::string most = std::to_string(LOG_NAME_MAX);
        err_msg(kCatalogue, ERR_PART_CONTEXT, "NAME_LONGC", l.name, nullptr);
        err_msg(kCatalogue, ERR_PART_ERROR, "NAME_LONG", most, nullptr);
        err_msg(kCatalogue, ERR_PART_ADVICE, "NAME_LONGA", most, nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_ERROR);
        return -1;
    }
    Session s;
    int rc = s.open(l.data, false);
    if (rc == 0 && !log_create(l.name, l.level)) rc = -1;
    if (rc == 0 && log_sync() < 0) rc = -1;
    // Closing comes last whatever happened before, and its failure alone is enough to fail the
    // command.
    if (s.close() < 0) rc = -1;
    return rc;
}

int run_delete(const Line& l) {
    Session s;
    int rc = s.open(l.data, false);
    if (rc == 0) {
        // The lookup runs after recovery, so it sees the logs as recovery left them.
        log_desc* log = log_find(l.name);
        if (!log) {
            err_msg(kCatalogue, ERR_PART_CONTEXT, "NOT_FOUNDC", l.name, nullptr);
            err_msg(kCatalogue, ERR_PART_ERROR, "NOT_FOUND", nullptr);
            err_msg(kCatalogue, ERR_PART_ADVICE, "NOT_FOUNDA", nullptr);
            err_msg_record(__FILE__, __LINE__, ERR_ERROR);
            rc = -1;
        } else if (log_delete(log) < 0 || log_sync() < 0) {
            rc = -1;
        }
    }
    if (s.close() < 0) rc = -1;
    return rc;
}

int run_list(const Line& l) {
    std::printf("%5s %-22.22s %s %-8.8s %10s %10s\n", "IDENT", "NAME", "LEVEL", "STATE", "FIRST", "POS");
    // 65 is the width of the heading: columns of 5, 22, 5, 8, 10 and 10 plus five spaces.
    std::printf("%s\n", std::string(65, '-').c_str());
    std::fflush(stdout);
    Session s;
    // Opened read-only, unlike create and delete, and no log_sync follows.
    int rc = s.open(l.data, true);
    if (rc == 0) {
        log_desc* cursor = nullptr;
        // The cursor carries the position from log_first to each log_next, so both must be given
        // the same one.
        for (log_desc* d = log_first(-1, &cursor); d; d = log_next(-1, &cursor))
            std::printf("%5d \"%-20.20s\"     %d %-8.8s 0x%08" PRIx64 " 0x%08" PRIx64 "\n", d->id, d->name, d->type,
                        state_name(d->state), uint64_t(d->created), uint64_t(d->position));
        std::fflush(stdout);
    }
    if (s.close() < 0) rc = -1;
    return rc;
}

}  // namespace

int la_main(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "QRNLogAdmin";
    Line l;
    // Looked for ahead of the parsing, so -h wins even on an otherwise wrong command line.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-h") == 0) return usage(program, ERR_INFORMATION);
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        int op = NONE;
        int values = 0;
        if (std::strcmp(word, "-create") == 0) {
            op = CREATE;
            values = 2;
        } else if (std::strcmp(word, "-delete") == 0) {
            op = DELETE;
            values = 1;
        } else if (std::strcmp(word, "-format") == 0) {
            op = FORMAT;
        } else if (std::strcmp(word, "-list") == 0) {
            op = LIST;
        }
        if (op == NONE) {
            // A word that is no known option is taken as the data path, even one with a leading
            // dash; a second such word is an error.
            if (l.data) return usage(program, ERR_ERROR);
            l.data = word;
            continue;
        }
        // One operation per run, with its values present. For "prog path -create A 3", argc is 5
        // and i is 2, so 2 + 2 is below 5; without the 3, argc is 4 and usage is shown.
        if (l.operation != NONE || i + values >= argc) return usage(program, ERR_ERROR);
        l.operation = op;
        if (values >= 1) l.name = argv[++i];
        if (values == 2) {
            // The level is a log type: the digits it starts with, within an int.
            uint32_t level = 0;
            if (cmd_parse_leading_u32(argv[++i], 10, &level) < 0 || level > uint32_t(INT32_MAX))
                return usage(program, ERR_ERROR);
            l.level = int32_t(level);
        }
    }
    if (l.operation == NONE || !l.data) return usage(program, ERR_ERROR);
    // An empty argument is not null, so it passes the test above and gets a message of its own.
    if (!*l.data) {
        err_msg(kCatalogue, ERR_PART_CONTEXT, "USAGE", nullptr);
        err_msg(kCatalogue, ERR_PART_ERROR, "EMPTY_PATH", nullptr);
        err_msg(kCatalogue, ERR_PART_ADVICE, "EMPTY_PATHA", nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_ERROR);
        err_display();
        return 1;
    }

    log_set_fail_stop(no_fail_stop);
    int rc = 0;
    switch (l.operation) {
    case CREATE: rc = run_create(l); break;
    case DELETE: rc = run_delete(l); break;
    // Formatting calls neither log_start nor log_recovery, so it starts the lower layers itself
    // instead of using a Session.
    case FORMAT: {
        pool_start();
        rc = sem_start(0) == 0 && shm_start(0, nullptr) == 0 ? log_format(l.data) : -1;
        shm_stop();
        sem_stop();
        pool_stop();
        break;
    }
    case LIST: rc = run_list(l); break;
    }
    log_set_fail_stop(nullptr);
    if (rc < 0) {
        err_display();
        return 1;
    }
    perf_print();
    return 0;
}
