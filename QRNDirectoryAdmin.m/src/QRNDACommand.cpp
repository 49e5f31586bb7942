/*
 * Turns one command line into a Line and runs it on one of two paths. Commands that work on the
 * existing tree go through the offline store, while those that write a new tree take the store's
 * lock themselves and never open it. Command line errors are shown where they are found and give
 * the exit status directly. A failing run only records its message parts and returns a negative
 * value, and da_main then displays them once.
 */
#include "QRNDACommand.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "QRNFSDDirectory.h"
#include "QRNFSDOffline.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "QRNPFSStoreLock.h"
#include "qrnbasic.h"

namespace {

constexpr const char* kCatalogue = "QRNFS";
constexpr const char* kLogName = "elem_admin";

enum Command { NONE = 0, ADD = 1, CHECK = 2, FORMAT = 3, LIST = 4, REMOVE = 5, REPAIR = 6 };

// A null pointer means not given; da_main relies on that to refuse repeated or missing words.
struct Line {
    int command = NONE;
    const char* data = nullptr;
    const char* files = nullptr;
    const char* dir = nullptr;  // -add with an argument, -remove
};

// ERR_INFORMATION, used for -h, leaves out the context and error parts and gives 0; an error gives
// 1.
int usage(const char* program, int severity) {
    if (severity >= ERR_ERROR) {
        err_msg(kCatalogue, ERR_PART_CONTEXT, "DA_CMD", nullptr);
        err_msg(kCatalogue, ERR_PART_ERROR, "DA_USAGE", nullptr);
    }
    err_msg(kCatalogue, ERR_PART_ADVICE, "DA_USAGEA", program, nullptr);
    err_msg_record(__FILE__, __LINE__, severity);
    err_display();
    return severity == ERR_INFORMATION ? 0 : 1;
}

int bad_dir(const char* value) {
    err_msg(kCatalogue, ERR_PART_CONTEXT, "DA_CMD", nullptr);
    err_msg(kCatalogue, ERR_PART_ERROR, "DA_DIR", value, nullptr);
    err_msg(kCatalogue, ERR_PART_ADVICE, "DA_DIRA", nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
    err_display();
    return 1;
}

// Records without displaying, as da_main does that for a negative result. The key "DA_LOG" gives
// the parts "DA_LOGC", "DA_LOG" and "DA_LOGA".
void three_parts(const char* key, const char* cause_value) {
    const std::string k = key;
    err_msg(kCatalogue, ERR_PART_CONTEXT, (k + "C").c_str(), cause_value, nullptr);
    err_msg(kCatalogue, ERR_PART_ERROR, k.c_str(), nullptr);
    err_msg(kCatalogue, ERR_PART_ADVICE, (k + "A").c_str(), nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
}

// Six characters is the length of a leaf such as "/zz/zz"; "/abcdefg" has eight and is refused
// before its form is looked at.
bool dir_ok(const char* text) { return std::strlen(text) <= 6 && dir_path_valid(text); }

// -format and -repair write a new tree without opening the store: under the
// store's lock, refused while the log file holds logs that the next start
// would replay onto the new tree.
int run_unopened(const Line& l) {
    StoreLock lock(std::string(l.data) + "/log");
    if (!lock.ok()) return -1;
    const int logged = fsd_offline_logged(l.data);
    if (logged == FSD_OFFLINE_LOGGED) three_parts("DA_LOG", nullptr);
    if (logged != 0) return -1;
    int rc = -1;
    // rc stays -1 unless both starts succeed, so the tree is not touched without them.
    if (sem_start(0) == 0 && shm_start(0, nullptr) == 0)
        rc = l.command == FORMAT ? dir_format(l.data, l.files) : dir_repair(l.data, l.files, nullptr);
    shm_stop();
    sem_stop();
    return rc;
}

int run_opened(const Line& l) {
    fsd_offline store;
    const int opened = fsd_offline_open(store, l.data, l.files, kLogName, FSD_OFFLINE_DIRECTORY);
    if (opened == FSD_OFFLINE_LOGGED) three_parts("DA_LOG", nullptr);
    if (opened != 0) return -1;
    int rc = 0;
    switch (l.command) {
    case ADD:
    case REMOVE: {
        if (!l.dir) {
            rc = dir_alloc() ? 0 : -1;  // counts one more file in the leaf it chose
        } else if (dir_node* d = dir_lookup(l.dir); !d) {
            three_parts("DA_NODIR", l.dir);
            rc = -1;
        } else {
            rc = l.command == ADD ? dir_add_file(d) : dir_remove_file(d);
        }
        // Flushed only after a successful change, so a refused one asks for no write.
        if (rc == 0) rc = dir_flush();
        break;
    }
    case CHECK: rc = dir_check(); break;
    case LIST:
        rc = dir_list();
        std::fflush(stdout);
        break;
    }
    // The store is closed after a failed command too, and a failed close turns a success into a
    // failure.
    if (fsd_offline_close(store) < 0) rc = -1;
    return rc;
}

}  // namespace

int da_main(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "QRNDirectoryAdmin";
    // Looked for ahead of all parsing, so -h wins even after a bad word or in the place of an
    // option's value.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-h") == 0) return usage(program, ERR_INFORMATION);
    struct Word {
        const char* word;
        int command;
    };
    static const Word kCommands[] = {{"-add", ADD},   {"-check", CHECK},   {"-format", FORMAT},
                                     {"-list", LIST}, {"-remove", REMOVE}, {"-repair", REPAIR}};
    Line l;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        int command = NONE;
        for (const Word& c : kCommands)
            if (std::strcmp(word, c.word) == 0) command = c.command;
        if (command != NONE) {
            // A second command is refused even when it repeats the first, as in "-list -list".
            if (l.command != NONE) return usage(program, ERR_ERROR);
            l.command = command;
            if (command == REMOVE && i + 1 >= argc) return usage(program, ERR_ERROR);
            // -add takes whatever follows it as its directory.
            if (command == REMOVE || (command == ADD && i + 1 < argc)) {
                l.dir = argv[++i];
                if (!dir_ok(l.dir)) return bad_dir(l.dir);
            }
            continue;
        }
        const bool files = std::strcmp(word, "-files") == 0;
        if (files || std::strcmp(word, "-data") == 0) {
            // One reference serves both folders; a slot already filled, also by a bare data
            // folder, is refused.
            const char*& slot = files ? l.files : l.data;
            if (slot || i + 1 >= argc) return usage(program, ERR_ERROR);
            slot = argv[++i];
            continue;
        }
        // A word not matched above is the data folder, and there can be only one.
        if (l.data) return usage(program, ERR_ERROR);
        l.data = word;
    }
    if (l.command == NONE || !l.data || !l.files) return usage(program, ERR_ERROR);
    // An empty argument is not null and so passes the test above. When both are empty, the data
    // folder is the one named.
    if (!*l.data || !*l.files) {
        err_msg(kCatalogue, ERR_PART_CONTEXT, "DA_CMD", nullptr);
        err_msg(kCatalogue, ERR_PART_ERROR, "EMPTY_PATH", *l.data ? "files folder" : "data folder", nullptr);
        err_msg(kCatalogue, ERR_PART_ADVICE, "EMPTY_PATHA", nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_ERROR);
        err_display();
        return 1;
    }

    const int rc = l.command == FORMAT || l.command == REPAIR ? run_unopened(l) : run_opened(l);
    if (rc < 0) {
        err_display();
        return 1;
    }
    return 0;
}
