/*
 * Turns a failed system operation into one report. win_error converts errno to a Windows code and
 * hands over to win_error_code, which looks the operation up in kOpers, adds a context part, then
 * an error part and, for known codes, an advice part. The parts pile up until err_msg_record
 * closes them with a severity; paths that end in err_prog or on stderr skip that last call.
 */
#include "QRNPFSWinError.h"

#include "QRNError.h"
#include "QRNTrace.h"
#include "WinError.h"

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

constexpr const char* kCatalogue = "QRNWIN";

struct OperInfo {
    const char* name;
    bool with_arg;   // the context takes the argument
    bool code_msgs;  // the error part comes from the code table
};

// Indexed by operation.
constexpr OperInfo kOpers[] = {
    {"ALLOC", true, false},       {"CLOSE", true, true},       {"COMPUTER", false, false},
    {"CREAT", true, true},        {"DISKFREE", true, true},    {"FIRST_FILE", true, true},
    {"FLUSH", true, true},        {"FREE", false, false},      {"GET_ATTR", true, true},
    {"MKDIR", true, true},        {"MUTEX_CREAT", false, false}, {"OPEN", true, true},
    {"READ", true, true},         {"SEEK", true, true},        {"SEM_CREAT", false, false},
    {"SEM_DEL", false, false},    {"SEM_REL", false, false},   {"SEM_WAIT", false, false},
    {"SET_ATTR", true, true},     {"SET_TIME", true, true},    {"THREAD_CREAT", false, false},
    {"TIME_CONV", false, false},  {"TRUNC", true, true},       {"USERNAME", false, false},
    {"WRITE", true, true},
};
// Checks only the number of rows. A new operation also needs its row at the index equal to its
// WINOP_ value, or failures are reported under another name.
static_assert(sizeof kOpers / sizeof kOpers[0] == WINOP_WRITE + 1);

void unexpected(uint32_t code) { err_msg(kCatalogue, ERR_PART_ERROR, "UNEXPECTED", std::to_string(code), nullptr); }

// The error and advice of a system code; returns the severity it calls for.
// A program error closes the parts before it into its own record (*open = false).
int code_messages(const char* file, int line, uint32_t code, const char* arg, int severity, bool* open) {
    const char* id = nullptr;
    // A null argument becomes empty text because printf-style %s must not be given a null pointer.
    const char* a = arg ? arg : "";
    switch (code) {
    case 1:
        err_prog(file, line, "Not a regular file (\"%s\") or invalid parameter.\n", a);
        *open = false;
        return severity;
    case 2: id = "FILE_NOT_FOUND"; break;
    case 3: id = "PATH_NOT_FOUND"; break;
    case 4:
        err_prog(file, line, "Two many open files in the system (\"%s\").\n", a);
        *open = false;
        return severity;
    case 5: id = "ACCES"; break;
    case 6:
        err_prog(file, line, "Bad file descriptor (\"%s\").\n", a);
        *open = false;
        return severity;
    case 19: id = "ROFS"; break;
    case 32: id = "LOCKED"; break;
    case 53: id = "NETPATH"; break;
    // Overrides the severity passed in. Code 112 or 1117 thus closes the record as ERR_SEVERE,
    // while code 5 keeps the caller's ERR_ERROR.
    case 112: id = "FULL"; severity = ERR_SEVERE; break;
    case 123: id = "INVAL_NAME"; break;
    case 183: id = "EXIST"; break;
    case 206: id = "NAMETOOLONG"; break;
    case 267: id = "DIRECTORY"; break;
    case 1117: id = "IO"; severity = ERR_SEVERE; break;
    case 1921: id = "LOOP"; break;
    // An unlisted code gets an error part with its number but no advice, and the record stays open
    // for the caller to close.
    default: unexpected(code); return severity;
    }
    err_msg(kCatalogue, ERR_PART_ERROR, id, nullptr);
    err_msg(kCatalogue, ERR_PART_ADVICE, id, nullptr);
    return severity;
}

}  // namespace

void win_error_code(const char* file, int line, int oper, const char* arg, uint32_t code) {
    trc_print("win_error", "win_error \"%s\" %d: oper %d error %u\n", file, line, oper, code);
    int severity = ERR_ERROR;
    // Must come before kOpers is indexed; valid values run from 0 to WINOP_WRITE.
    if (oper < 0 || oper > WINOP_WRITE) {
        // Recorded with severity 2 as a program error.
        err_prog(file, line, "Unexpected operation identifier (%d)\n", oper);
        return;
    }
    bool open = true;  // parts wait for err_msg_record
    const OperInfo& info = kOpers[oper];
    const char* a = arg ? arg : "";
    switch (oper) {
    case WINOP_ALLOC:
        severity = ERR_SEVERE;
        if (code == 8 || code == 1455) {
            std::fprintf(stderr, "Not enough virtual memory to allocate %s bytes\n", a);
            std::fflush(stderr);
            open = false;  // that line is the whole report
        } else {
            err_msg(kCatalogue, ERR_PART_CONTEXT, info.name, a, nullptr);
            unexpected(code);
        }
        break;
    case WINOP_SEM_DEL:
    case WINOP_SEM_REL:
    case WINOP_SEM_WAIT:
        err_msg(kCatalogue, ERR_PART_CONTEXT, info.name, nullptr);
        if (code == 6) {
            err_prog(file, line, "Invalid semaphore handle\n");
            open = false;
        } else {
            unexpected(code);
        }
        break;
    case WINOP_THREAD_CREAT:
        err_msg(kCatalogue, ERR_PART_CONTEXT, info.name, nullptr);
        // Here the error and advice are filed under the operation's name, not under a name chosen
        // by code.
        if (code == 155) {
            err_msg(kCatalogue, ERR_PART_ERROR, info.name, nullptr);
            err_msg(kCatalogue, ERR_PART_ADVICE, info.name, nullptr);
        } else {
            unexpected(code);
        }
        break;
    default:
        if (info.with_arg) err_msg(kCatalogue, ERR_PART_CONTEXT, info.name, a, nullptr);
        else err_msg(kCatalogue, ERR_PART_CONTEXT, info.name, nullptr);
        if (info.code_msgs) severity = code_messages(file, line, code, arg, severity, &open);
        else unexpected(code);
        break;
    }
    // For WINOP_OPEN with code 2, the context OPEN and both FILE_NOT_FOUND parts are closed here
    // with ERR_ERROR. With code 6, err_prog has already closed them, so nothing is left to record.
    if (open) err_msg_record(file, line, severity);
}

void win_error(const char* file, int line, int oper, const char* arg) {
    // Saved first, since the reporting calls may change errno, and put back at the end so the
    // caller still sees the original failure.
    int err = errno;
    // Only operations that use the code table pass their argument on as a path; the size given for
    // ALLOC is withheld. The range test is needed here because win_error_code makes its own only
    // later.
    bool path = oper >= 0 && oper <= WINOP_WRITE && kOpers[oper].code_msgs;
    uint32_t code = base::win_code_from_errno(err, path ? arg : nullptr);
    win_error_code(file, line, oper, arg, code);
    errno = err;
}
