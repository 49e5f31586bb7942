/*
 * Turns a command line into one Line and runs it against the element table in a data folder.
 * ea_main checks the whole line first, so a refused value ends the program before any lock is
 * taken or table opened. -format takes the store lock and starts semaphores and shared memory
 * itself, while the other commands work between fsd_offline_open and fsd_offline_close. usage and
 * bad_value show their own messages and return the exit status; the run functions give a negative
 * result instead, and ea_main then displays what was recorded.
 */
#include "QRNEACommand.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "QRNFSDDirectory.h"
#include "QRNFSDElement.h"
#include "QRNFSDOffline.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "QRNPFSStoreLock.h"
#include "qrnbasic.h"

namespace {

constexpr const char* kCatalogue = "QRNFS";
constexpr const char* kLogName = "elem_admin";

enum Command { NONE = 0, ADD = 1, FORMAT = 2, PRINT = 3, REMOVE = 4 };

// The pointers point into argv. Null means "not given", which differs from an empty argument: -dir
// "" is a folder value, a missing -dir is a usage error for -add.
struct Line {
    int command = NONE;
    const char* data = nullptr;
    const char* ident = nullptr;  // -add, -remove, -print with an argument
    const char* dir = nullptr;
    const char* name = nullptr;
};

// Gives the exit status as well: 0 for ERR_INFORMATION (-h), else 1. Only an error gets the cause
// and error parts; -h shows the advice alone.
int usage(const char* program, int severity) {
    if (severity >= ERR_ERROR) {
        err_msg(kCatalogue, ERR_PART_CONTEXT, "EA_CMD", nullptr);
        err_msg(kCatalogue, ERR_PART_ERROR, "EA_USAGE", nullptr);
    }
    err_msg(kCatalogue, ERR_PART_ADVICE, "EA_USAGEA", program, nullptr);
    err_msg_record(__FILE__, __LINE__, severity);
    err_display();
    return severity == ERR_INFORMATION ? 0 : 1;
}

// A refused value: cause EA_CMD, the field's message with the value, its action.
int bad_value(const char* message, const char* value) {
    err_msg(kCatalogue, ERR_PART_CONTEXT, "EA_CMD", nullptr);
    err_msg(kCatalogue, ERR_PART_ERROR, message, value, nullptr);
    // The advice key is the error key with "A" added, EA_DIR giving EA_DIRA, so a new message
    // needs both entries in the catalogue.
    err_msg(kCatalogue, ERR_PART_ADVICE, (std::string(message) + "A").c_str(), nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
    err_display();
    return 1;
}

// Records the parts kC, k and kA without showing them; ea_main displays them once the run function
// has returned a negative result. A null cause_value ends the argument list at once, as for
// EA_LOG.
void three_parts(const char* key, const char* cause_value) {
    const std::string k = key;
    err_msg(kCatalogue, ERR_PART_CONTEXT, (k + "C").c_str(), cause_value, nullptr);
    err_msg(kCatalogue, ERR_PART_ERROR, k.c_str(), nullptr);
    err_msg(kCatalogue, ERR_PART_ADVICE, (k + "A").c_str(), nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
}

bool ident_ok(const char* text) { return std::strlen(text) == 20; }

// One row; a record whose folder or archive name the store never writes is
// reported as damage of the table and counted in `damaged`.
int print_row(elem_record* r, void* damaged) {
    std::printf("\"%s\" \"%s\" \"%s\"\n", r->id, r->name, r->dir);
    // The row is printed before this check, so a damaged record is still listed. The damage is
    // only counted here; run_opened turns a count above zero into a failure.
    if (elem_fields_check(r) < 0) ++*static_cast<int*>(damaged);
    return 0;
}

// -format: a new empty table, under the store's lock, refused while the log
// file holds logs that the next start would replay onto it.
int run_format(const Line& l) {
    // Declared first so that it is held until the function returns, after shared memory and
    // semaphores are stopped.
    StoreLock lock(std::string(l.data) + "/log");
    if (!lock.ok()) return -1;
    const int logged = fsd_offline_logged(l.data);
    if (logged == FSD_OFFLINE_LOGGED) three_parts("EA_LOG", nullptr);
    if (logged != 0) return -1;
    // Each step runs only when the one before it succeeded. The two stops below run in either
    // case, also after a failed start.
    int rc = sem_start(0) == 0 && shm_start(0, nullptr) == 0 ? elem_format(l.data) : -1;
    shm_stop();
    sem_stop();
    return rc;
}

int run_opened(const Line& l) {
    fsd_offline store;
    const int opened = fsd_offline_open(store, l.data, nullptr, kLogName, FSD_OFFLINE_ELEMENTS);
    if (opened == FSD_OFFLINE_LOGGED) three_parts("EA_LOG", nullptr);
    // A store that did not open is not closed; past this point each path reaches
    // fsd_offline_close.
    if (opened != 0) return -1;
    int rc = 0;
    int damaged = 0;  // records -print found damaged
    switch (l.command) {
    case ADD: {
        elem_record* r = elem_new(l.ident, l.dir, l.name);
        // The add counts only once the flush has succeeded too. The record stays ours after
        // elem_add and is freed on success and failure alike.
        rc = r && elem_add(r) == 0 && elem_flush() == 0 ? 0 : -1;
        if (r) elem_free(r);
        break;
    }
    case REMOVE: rc = elem_remove(l.ident) == 0 && elem_flush() == 0 ? 0 : -1; break;
    case PRINT:
        // The widths fit the quoted values: 20 + 2 for the identifier, 8 + 2 for the name, 6 + 2
        // for the folder. With two blanks between them that makes 42, the length of the rule
        // below.
        std::printf("%-22.22s %-10.10s %-8.8s\n", "ELEMENT_ID", "NAME", "DIR");
        std::printf("%s\n", std::string(42, '-').c_str());
        if (l.ident) {
            elem_record* r = nullptr;
            // A negative result is a failed lookup, such as a damaged page; success with a null
            // record means that the element is not there. Only the second gets EA_NOVER.
            if (elem_lookup(l.ident, &r) < 0) {
                rc = -1;
            } else if (!r) {
                three_parts("EA_NOVER", l.ident);
                rc = -1;
            } else {
                print_row(r, &damaged);
                elem_free(r);
            }
        } else {
            rc = elem_walk(print_row, &damaged);
            // The walk reads every leaf; the whole check also sees keys outside
            // their page's range and the allocation bitmap.
            if (rc == 0 && elem_check() < 0) rc = -1;
        }
        if (damaged > 0) rc = -1;
        std::fflush(stdout);
        break;
    }
    // Runs after a failed command too, and a failing close makes a successful command fail.
    if (fsd_offline_close(store) < 0) rc = -1;
    return rc;
}

}  // namespace

int ea_main(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "QRNElementAdmin";
    // Looked for before anything is parsed, so -h wins wherever it stands, even as the value of
    // -add.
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
                if (!ident_ok(l.ident)) return bad_value("EA_IDENT", l.ident);
            }
            continue;
        }
        if (std::strcmp(word, "-dir") == 0 || std::strcmp(word, "-name") == 0) {
            const bool dir = word[1] == 'd';
            // Refers to the field itself, so the test below sees an option given twice and the
            // assignment fills the right one.
            const char*& slot = dir ? l.dir : l.name;
            if (slot || i + 1 >= argc) return usage(program, ERR_ERROR);
            slot = argv[++i];
            if (dir && (std::strlen(slot) > 6 || !dir_path_valid(slot))) return bad_value("EA_DIR", slot);
            if (!dir && (std::strlen(slot) > 8 || !dir_archive_name_valid(slot))) return bad_value("EA_NAME", slot);
            continue;
        }
        if (l.data) return usage(program, ERR_ERROR);
        l.data = word;
    }
    if (l.command == NONE || !l.data) return usage(program, ERR_ERROR);
    // The value is empty, so the message names the argument instead.
    if (!*l.data) return bad_value("EMPTY_PATH", "data folder");
    if (l.command == ADD && (!l.dir || !l.name)) return usage(program, ERR_ERROR);

    const int rc = l.command == FORMAT ? run_format(l) : run_opened(l);
    if (rc < 0) {
        err_display();
        return 1;
    }
    return 0;
}
