// Errors of the file-server family: catalogue messages, program errors and
// failed system or socket calls, recorded per thread and shown by err_display.
//
// A catalogue message is assembled from parts, each added with err_msg:
//   part 0  context  (text key id + "C")
//   part 1  error    (text key id)
//   part 2  advice   (text key id + "A")
// and closed with err_msg_record (source, line, severity). Severities:
// 0 information, 1 warning, 2 error, 3 severe error.
//
// Catalogues are text files NAME.msg (see Catalogue.h for the format and where
// they are looked for). A text that cannot be found prints as its catalogue,
// key and parameters, so that nothing is ever lost.
//
// Records belong to the thread that made them. err_display prints the calling
// thread's records in the order they were made (information on the standard
// output, warnings and errors on the standard error stream) and clears them. Records a thread still holds when it ends (the main thread
// at exit included) are printed then.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Severities of err_msg_record.
enum : int {
    ERR_INFORMATION = 0,
    ERR_WARNING = 1,
    ERR_ERROR = 2,
    ERR_SEVERE = 3,
};

// Parts of a catalogue message.
enum : int {
    ERR_PART_CONTEXT = 0,
    ERR_PART_ERROR = 1,
    ERR_PART_ADVICE = 2,
};

// Operations of sys_error.
enum : int {
    SYS_CHMOD = 1,
    SYS_CLOSE = 2,
    SYS_OPEN_WRITE = 3,
    SYS_OPEN_READ = 9,
    SYS_LIST_DIR = 10,
    SYS_READ = 11,
    SYS_REMOVE = 12,
    SYS_RENAME = 13,
    SYS_RMDIR = 14,
    SYS_SEEK = 15,
    SYS_STAT = 24,
    SYS_TRUNCATE = 26,
    SYS_WRITE = 29,
};

// Operations of sock_error.
enum : int {
    SOCK_STARTUP = 1,
    SOCK_SOCKET = 2,
    SOCK_BIND = 3,
    SOCK_LISTEN = 4,
    SOCK_ACCEPT = 5,
    SOCK_CONNECT = 6,
    SOCK_SEND = 7,
    SOCK_RECV = 8,
    SOCK_RESOLVE = 9,
    SOCK_SELECT = 10,
    SOCK_OPTION = 11,
    SOCK_NAME = 12,
};

// Windows Sockets codes that callers test.
enum : int {
    SOCK_EINTR = 10004,
    SOCK_ECONNRESET = 10054,
    SOCK_HOST_NOT_FOUND = 11001,
};

// First call of every program: reads the trace components named in the
// environment (QRN_TRACE) and starts with an empty record.
void ErrorProcessingStart();

// Adds one part of a catalogue message with its text parameters; a null
// parameter ends the list (as the C callers wrote it). Returns 0, or -1 for a
// part outside 0-2 (which is recorded as a program error).
int err_msg_parts(const char* catalogue, int part, const char* id,
                  const std::vector<std::string>& params);

namespace qrnbasic_detail {
inline void collect(std::vector<std::string>&, bool&) {}
template <typename T, typename... R>
void collect(std::vector<std::string>& out, bool& ended, const T& first, const R&... rest) {
    if constexpr (std::is_same_v<std::decay_t<T>, std::nullptr_t>) {
        ended = true;
    } else if constexpr (std::is_convertible_v<const T&, const char*>) {
        const char* s = first;
        if (!s) ended = true;
        if (!ended) out.emplace_back(s);
    } else {
        if (!ended) out.emplace_back(std::string_view(first));
    }
    collect(out, ended, rest...);
}
}  // namespace qrnbasic_detail

template <typename... Params>
int err_msg(const char* catalogue, int part, const char* id, const Params&... params) {
    std::vector<std::string> list;
    bool ended = false;
    qrnbasic_detail::collect(list, ended, params...);
    return err_msg_parts(catalogue, part, id, list);
}

// Closes the parts added so far into one record (nothing when none is open).
void err_msg_record(const char* file, int line, int severity);

// One message of a catalogue reporter (pfs_error, fsd_error, fs_error): the
// ids of its context, error and advice parts (nullptr: the part is left out),
// the parts that carry the caller's text (ERR_TEXT_* bits) and its severity.
enum : unsigned { ERR_TEXT_CONTEXT = 1, ERR_TEXT_ERROR = 2, ERR_TEXT_ADVICE = 4 };
struct err_catalogue_entry {
    const char* context;
    const char* error;
    const char* advice;
    unsigned text_parts;
    int severity;
};
// Reports message `number` of a reporter's table: traces
// "<reporter> \"<file>\" <line>: error <number>" under the trace component
// `reporter`, adds the message's parts of `catalogue` in order and closes them
// at its severity. A number outside the table is the program error
// "Unexpected error identifier (<number>)".
void err_report(const char* reporter, const char* catalogue, const err_catalogue_entry* table, int count,
                const char* file, int line, int number, const char* text);

// An internal error (severity 2) or warning (severity 1), printf-style.
void err_prog(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void err_prog_warning(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A failed C library or system call: operation (SYS_*), the path concerned
// and a second path (rename) or null. Takes errno as it is at the call.
void sys_error(const char* file, int line, int operation, const char* path,
               const char* path2 = nullptr);
// The current system error (errno: 2 = no such file).
int sys_error_code();

// A failed socket call (SOCK_*), with an optional argument text (a host, an
// address). Takes the current socket error.
void sock_error(const char* file, int line, int operation, const char* arg = nullptr);
// The current socket error as a Windows Sockets code (10004 interrupted call).
int sock_error_code();
// Sets the socket error that sock_error_code reports (the message layer uses
// it for failures that errno does not describe, such as an unknown host).
void sock_set_error(int code);
// The Windows Sockets code of an errno value.
int sock_code_from_errno(int err);

// Prints the calling thread's records and clears them.
void err_display();

// The text err_display would print now, without clearing (for tests and for
// callers that route messages elsewhere).
std::string err_format_pending();
// Number of closed records plus one when parts are still open.
int err_pending_count();
// Drops the calling thread's records without printing them.
void err_clear();
// Severity of the most severe record pending (-1 when none).
int err_pending_severity();
