/*
 * Turns the command line into one Line and runs a single command on the version table of a data
 * folder. va_main reads the words once from left to right and touches no store until the whole
 * line is accepted. It then calls run_format, which takes the lock and starts the shared parts
 * itself, or run_opened, which opens the store through fsd_offline, runs the command and closes
 * the store again. Both return 0 or -1 and leave their messages recorded for va_main to display,
 * while usage and bad_value display their own and return the exit status.
 */
#include "QRNVACommand.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "QRNCmdLine.h"
#include "QRNFSDDirectory.h"
#include "QRNFSDOffline.h"
#include "QRNFSDVersion.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "QRNPFSStoreLock.h"
#include "qrnbasic.h"

namespace {

constexpr const char* kCatalogue = "QRNFS";
constexpr const char* kLogName = "ver_admin";

enum Command { NONE = 0, ADD = 1, FORMAT = 2, PRINT = 3, REMOVE = 4 };

// The fields of -add, in the order of the usage.
enum Field { F_DIR, F_NAME, F_FLAGS, F_OFFSET, F_SIZE, F_SZCOMP, F_TIME, F_COUNT };

// The command-line word of a field and the message key for a refused value; bad_value builds the
// advice key from it, so "VA_DIR" needs "VA_DIRA" in the catalogue as well.
struct FieldOption {
    const char* word;
    const char* message;
};
// Indexed by Field: va_main passes the index it finds here to set_field and Line::seen, so the
// order must follow the enum.
constexpr FieldOption kFields[F_COUNT] = {
    {"-dir", "VA_DIR"},   {"-name", "VA_NAME"},       {"-flags", "VA_FLAGS"}, {"-offset", "VA_OFF"},
    {"-size", "VA_SIZE"}, {"-size_comp", "VA_SZCOMP"}, {"-time", "VA_TIME"},
};

// The pointers refer to argv's own strings, and a null data or ident means that the word was not
// given.
struct Line {
    int command = NONE;
    const char* data = nullptr;
    const char* ident = nullptr;  // -add, -remove, -print with an argument
    bool seen[F_COUNT] = {};
    ver_record record{};
};

// ERR_INFORMATION, used for -h, shows the advice part alone and gives 0; ERR_ERROR adds the
// context and error parts and gives 1.
int usage(const char* program, int severity) {
    if (severity >= ERR_ERROR) {
        err_msg(kCatalogue, ERR_PART_CONTEXT, "VA_CMD", nullptr);
        err_msg(kCatalogue, ERR_PART_ERROR, "VA_USAGE", nullptr);
    }
    err_msg(kCatalogue, ERR_PART_ADVICE, "VA_USAGEA", program, nullptr);
    err_msg_record(__FILE__, __LINE__, severity);
    err_display();
    return severity == ERR_INFORMATION ? 0 : 1;
}

// A refused value: cause VA_CMD, the field's message with the value, its action.
int bad_value(const char* message, const char* value) {
    err_msg(kCatalogue, ERR_PART_CONTEXT, "VA_CMD", nullptr);
    err_msg(kCatalogue, ERR_PART_ERROR, message, value, nullptr);
    err_msg(kCatalogue, ERR_PART_ADVICE, (std::string(message) + "A").c_str(), nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
    err_display();
    return 1;
}

// Records the parts under the keys with "C", with nothing and with "A" added, but does not display
// them: the caller returns -1 and va_main displays everything once.
void three_parts(const char* key, const char* cause_value) {
    const std::string k = key;
    err_msg(kCatalogue, ERR_PART_CONTEXT, (k + "C").c_str(), cause_value, nullptr);
    err_msg(kCatalogue, ERR_PART_ERROR, k.c_str(), nullptr);
    err_msg(kCatalogue, ERR_PART_ADVICE, (k + "A").c_str(), nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
}

// run_opened copies 20 bytes from the identifier without looking at its length again, so it
// depends on this test.
bool ident_ok(const char* text) { return std::strlen(text) == 20; }

// A decimal field: the digits it starts with, within `max`.
bool decimal(const char* text, uint32_t max, uint32_t* out) {
    // Text after the digits is ignored, so "1junk" gives 1. The limit is applied after parsing:
    // 2147483648 fits 32 bits but is refused where max is INT32_MAX.
    return cmd_parse_leading_u32(text, 10, out) == 0 && *out <= max;
}

// Sets one field from its text; false when the value is refused.
bool set_field(ver_record& r, int field, const char* text) {
    uint32_t v = 0;
    switch (field) {
    case F_DIR:
        // The length is tested first because strcpy below has no limit of its own. An empty text
        // passes the length test, and -add uses it for a record without a folder.
        if (std::strlen(text) > 6 || !dir_path_valid(text)) return false;
        std::strcpy(r.dir, text);
        return true;
    case F_NAME:
        if (std::strlen(text) > 8 || !dir_archive_name_valid(text)) return false;
        std::strcpy(r.name, text);
        return true;
    case F_FLAGS:
        if (!decimal(text, UINT32_MAX, &v)) return false;
        r.flags = v;
        return true;
    case F_OFFSET:
        // "0x" and at least one hexadecimal digit; the digits are read.
        if (std::strncmp(text, "0x", 2) != 0 || cmd_parse_leading_u32(text + 2, 16, &v) < 0 || v > INT32_MAX)
            return false;
        // v is at most INT32_MAX here, so the cast cannot make a negative offset; "0x80000000" has
        // been refused above.
        r.offset = int32_t(v);
        return true;
    case F_SIZE:
    case F_SZCOMP:
        if (!decimal(text, INT32_MAX, &v)) return false;
        (field == F_SIZE ? r.size : r.stored) = int32_t(v);
        return true;
    case F_TIME:
        if (!decimal(text, UINT32_MAX, &v)) return false;
        r.time = v;
        return true;
    }
    return false;
}

std::string local_time(uint32_t seconds) {
    const std::time_t t = std::time_t(seconds);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return "?";
    char text[96];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

void print_header() {
    // The widths match print_row: 22 is the 20 characters of an identifier and its two quotes, 8 a
    // folder of six and 10 an archive name of eight, each with quotes.
    std::printf("%-22.22s %-8.8s %-10.10s %s %10s %10s %10s %10s %s\n", "CONTENT_ID", "DIR", "NAME", "BIN", "OFFSET",
                "SIZE", "SZ_COMP", "TIME", "TIME");
    std::printf("%s\n", std::string(110, '-').c_str());
}

// One row; a record whose folder or archive name the store never writes is
// reported as damage of the table and counted in `damaged`.
int print_row(ver_record* r, void* damaged) {
    // "   new" stands in the folder's place with the width of a full folder name, so the columns
    // stay aligned.
    std::printf("\"%s\" \"%s\" \"%s\" %s 0x%08x %10d %10d %10u %s\n", r->id,
                (r->flags & VER_FLAG_NEW) ? "   new" : r->dir, r->name, (r->flags & VER_FLAG_BINARY) ? "  1" : "  0",
                uint32_t(r->offset), r->size, r->stored, r->time, local_time(r->time).c_str());
    if (ver_fields_check(r) < 0) ++*static_cast<int*>(damaged);
    return 0;
}

// -format: a new empty table, under the store's lock, refused while the log
// file holds logs that the next start would replay onto it.
int run_format(const Line& l) {
    // Held until the function returns. Taking it before the log is looked at keeps that answer
    // valid while the table is replaced.
    StoreLock lock(std::string(l.data) + "/log");
    if (!lock.ok()) return -1;
    const int logged = fsd_offline_logged(l.data);
    if (logged == FSD_OFFLINE_LOGGED) three_parts("VA_LOG", nullptr);
    if (logged != 0) return -1;
    // ver_format runs only when both starts succeeded; the stops below run in either case, in the
    // reverse order.
    int rc = sem_start(0) == 0 && shm_start(0, nullptr) == 0 ? ver_format(l.data) : -1;
    shm_stop();
    sem_stop();
    return rc;
}

int run_opened(const Line& l) {
    fsd_offline store;
    // fsd_offline_close is reached only after an open that gave 0; the early return below does not
    // call it.
    const int opened = fsd_offline_open(store, l.data, nullptr, kLogName, FSD_OFFLINE_VERSIONS);
    if (opened == FSD_OFFLINE_LOGGED) three_parts("VA_LOG", nullptr);
    if (opened != 0) return -1;
    int rc = 0;
    int damaged = 0;  // records -print found damaged
    switch (l.command) {
    case ADD: {
        ver_record r = l.record;
        std::memcpy(r.id, l.ident, 20);
        r.id[20] = '\0';
        // The flush is tried only after a successful change, and its failure fails the command
        // too.
        rc = ver_add(&r) == 0 && ver_flush() == 0 ? 0 : -1;
        break;
    }
    case REMOVE: rc = ver_remove(l.ident) == 0 && ver_flush() == 0 ? 0 : -1; break;
    case PRINT:
        print_header();
        if (l.ident) {
            ver_record* r = nullptr;
            // A negative result is a failed lookup, for instance in a damaged table, and 0 with a
            // null record means that there is no such version. Merging the two would report damage
            // as absence.
            if (ver_lookup(l.ident, &r) < 0) {
                rc = -1;
            } else if (!r) {
                three_parts("VA_NOVER", l.ident);
                rc = -1;
            } else {
                print_row(r, &damaged);
                ver_free(r);
            }
        } else {
            rc = ver_walk(print_row, &damaged);
            // The walk reads every leaf; the whole check also sees keys outside
            // their page's range and the allocation bitmap.
            if (rc == 0 && ver_check() < 0) rc = -1;
        }
        // Damage fails the command only here, after the rows are printed, so a damaged table is
        // still listed as far as it can be read.
        if (damaged > 0) rc = -1;
        std::fflush(stdout);
        break;
    }
    if (fsd_offline_close(store) < 0) rc = -1;
    return rc;
}

}  // namespace

int va_main(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "QRNVersionAdmin";
    // Looked for before anything else is parsed, so -h wins wherever it stands, even in the place
    // of a value.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-h") == 0) return usage(program, ERR_INFORMATION);
    Line l;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        int command = NONE;
        if (std::strcmp(word, "-add") == 0) command = ADD;
        else if (std::strcmp(word, "-format") == 0) command = FORMAT;
        else if (std::strcmp(word, "-print") == 0) command = PRINT;
        else if (std::strcmp(word, "-remove") == 0) command = REMOVE;
        if (command != NONE) {
            if (l.command != NONE) return usage(program, ERR_ERROR);
            l.command = command;
            const bool takes = command == ADD || command == REMOVE;
            if (takes && i + 1 >= argc) return usage(program, ERR_ERROR);
            // -print takes whatever follows it as its identifier.
            if (takes || (command == PRINT && i + 1 < argc)) {
                l.ident = argv[++i];
                if (!ident_ok(l.ident)) return bad_value("VA_IDENT", l.ident);
            }
            continue;
        }
        int field = -1;
        for (int f = 0; f < F_COUNT; ++f)
            if (std::strcmp(word, kFields[f].word) == 0) field = f;
        if (field >= 0) {
            // The next word is the value whatever it looks like: "-time -5" gets as far as
            // set_field and is refused there as a wrong time.
            if (l.seen[field] || i + 1 >= argc) return usage(program, ERR_ERROR);
            l.seen[field] = true;
            const char* value = argv[++i];
            if (!set_field(l.record, field, value)) return bad_value(kFields[field].message, value);
            continue;
        }
        // A word that is neither a command nor a field is taken as the data folder; a second one
        // is refused.
        if (l.data) return usage(program, ERR_ERROR);
        l.data = word;
    }
    if (l.command == NONE || !l.data) return usage(program, ERR_ERROR);
    if (!*l.data) return bad_value("EMPTY_PATH", "data folder");
    // -add needs all seven fields. The other commands accept fields, check their values and then
    // do not use them.
    if (l.command == ADD)
        for (bool s : l.seen)
            if (!s) return usage(program, ERR_ERROR);

    const int rc = l.command == FORMAT ? run_format(l) : run_opened(l);
    if (rc < 0) {
        err_display();
        return 1;
    }
    return 0;
}
