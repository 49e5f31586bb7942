/*
 * Collects messages in two stages held per thread: parts go on an open list, and closing moves
 * that list into a record with its severity and source. Catalogue parts wait for a separate
 * closing call, while program, system and socket errors add their own parts and close at once,
 * taking along whatever was still open. Displaying, or the end of the thread, formats the closed
 * records in order and then the open parts. Since the lists are thread-local they need no lock,
 * and one thread cannot display what another recorded.
 */
#include "QRNError.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <algorithm>

#include "Catalogue.h"
#include "WinError.h"
#include "QRNFormat.h"
#include "QRNTrace.h"

namespace {

// The base library's own texts (system and socket errors).
constexpr const char* BASIC_CATALOGUE = "QRNBASIC";

struct Record {
    std::vector<std::string> parts;
    int severity = ERR_ERROR;
    std::string file;
    int line = 0;
    bool program = false;  // an internal error or warning
};

std::string base_name(const char* file) {
    if (!file) return "?";
    const char* slash = std::strrchr(file, '/');
    return slash ? slash + 1 : file;
}

std::string indent_lines(const std::string& text, const std::string& indent) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') out += indent;
    }
    return out;
}

// The head stands before the first part only, and later parts get the indent: an error with parts
// "a" and "b" gives "Error: a" and then "  b". Information has neither head nor indent.
std::string format_record(const Record& r) {
    std::string head;
    if (r.program) {
        head = std::string(r.severity == ERR_WARNING ? "Program warning" : "Program error") + " (" + r.file + " " +
               std::to_string(r.line) + "): ";
    } else {
        switch (r.severity) {
        case ERR_INFORMATION: break;
        case ERR_WARNING: head = "Warning: "; break;
        case ERR_SEVERE: head = "Severe error: "; break;
        default: head = "Error: "; break;
        }
    }
    const std::string indent = r.severity == ERR_INFORMATION && !r.program ? "" : "  ";
    std::string out;
    // Without parts, only the head is left to print, and information gives nothing at all.
    if (r.parts.empty()) return head.empty() ? std::string() : head + "\n";
    for (size_t i = 0; i < r.parts.size(); ++i) {
        std::string lead = i == 0 ? head : indent;
        out += lead + indent_lines(r.parts[i], indent) + "\n";
    }
    return out;
}

std::string strip_newlines(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Information goes to the standard output, warnings and errors to the
// standard error stream, each record whole and in the order made.
void print_records(const std::vector<Record>& closed, const std::vector<std::string>& open) {
    for (const auto& r : closed) {
        std::string text = format_record(r);
        if (r.severity == ERR_INFORMATION && !r.program) {
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
        } else {
            // Flushing the standard output first keeps earlier information ahead of this error
            // when both streams reach the same terminal or file.
            std::fflush(stdout);
            qrn_write_stderr(text);
        }
    }
    if (!open.empty()) {
        // Parts that were not closed have no severity of their own, so they print with the default
        // of Record, as an error.
        Record r;
        r.parts = open;
        std::fflush(stdout);
        qrn_write_stderr(format_record(r));
    }
}

struct ThreadRecords {
    std::vector<std::string> open;  // parts added but not closed yet
    std::vector<Record> closed;

    std::string format() const {
        std::string out;
        for (const auto& r : closed) out += format_record(r);
        if (!open.empty()) {
            Record r;
            r.parts = open;
            out += format_record(r);
        }
        return out;
    }
    void clear() {
        open.clear();
        closed.clear();
    }
    ThreadRecords() = default;
    ThreadRecords(const ThreadRecords&) = delete;
    ThreadRecords& operator=(const ThreadRecords&) = delete;
    ~ThreadRecords() {
        // What a thread (or the program) never displayed is printed as it ends.
        if (!open.empty() || !closed.empty()) print_records(closed, open);
    }
};

thread_local ThreadRecords records;

// The socket error of the last failed socket call of this thread, with its
// text; 0 when that call left the error to errno.
thread_local int sock_code = 0;
thread_local std::string sock_text;

void close_record(const char* file, int line, int severity, bool program) {
    Record r;
    r.parts = std::move(records.open);
    // A vector that was moved from is valid but its content is unspecified, so it is emptied
    // before the next part is added.
    records.open.clear();
    r.severity = severity;
    r.file = base_name(file);
    r.line = line;
    r.program = program;
    trc_print("err", "err record %s %d: severity %d, %zu parts\n", r.file.c_str(), line, severity, r.parts.size());
    records.closed.push_back(std::move(r));
}

void prog(const char* file, int line, int severity, const char* format, va_list ap) {
    // format_record ends each part with its own newline, so trailing ones are cut here and a
    // format may end in "\n" without causing a blank line.
    records.open.push_back(strip_newlines(qrn_vformat(format, ap)));
    close_record(file, line, severity, true);
}

const char* key_suffix(int part) {
    switch (part) {
    case ERR_PART_CONTEXT: return "C";
    case ERR_PART_ADVICE: return "A";
    default: return "";
    }
}

}  // namespace

void ErrorProcessingStart() {
    trc_set_components_from(std::getenv("QRN_TRACE"));
    // Drops what this thread has recorded so far without printing it, so the call belongs before
    // the first report.
    records.clear();
}

int err_msg_parts(const char* catalogue, int part, const char* id, const std::vector<std::string>& params) {
    if (part < ERR_PART_CONTEXT || part > ERR_PART_ADVICE) {
        // This closes a record at once, so parts already open end up in the program error's
        // record.
        err_prog(__FILE__, __LINE__, "Wrong message part %d of \"%s\"", part, id ? id : "");
        return -1;
    }
    const char* cat = catalogue ? catalogue : "";
    // The key with the suffix has priority: id "READ" as context looks for "READC". An id "READC"
    // is used as it stands only when "READCC" has no text and "READC" has one.
    std::string key = std::string(id ? id : "") + key_suffix(part);
    // A caller may also name the part's full key (context "READC" for the id "READC").
    if (part != ERR_PART_ERROR && id && std::string_view(id).ends_with(key_suffix(part)) &&
        !catalogue_text(cat, key) && catalogue_text(cat, id))
        key = id;
    records.open.push_back(catalogue_format(cat, key, params));
    return 0;
}

void err_report(const char* reporter, const char* catalogue, const err_catalogue_entry* table, int count,
                const char* file, int line, int number, const char* text) {
    trc_print(reporter, "%s \"%s\" %d: error %d\n", reporter, file, line, number);
    if (number < 0 || number >= count) {
        err_prog(file, line, "Unexpected error identifier (%d)\n", number);
        return;
    }
    const err_catalogue_entry& m = table[number];
    // Both arrays follow the order of ERR_PART_*, because the loop index is also passed on as the
    // part number.
    const char* const ids[] = {m.context, m.error, m.advice};
    const unsigned bits[] = {ERR_TEXT_CONTEXT, ERR_TEXT_ERROR, ERR_TEXT_ADVICE};
    for (int part = 0; part < 3; ++part) {
        if (!ids[part]) continue;
        // A null text becomes an empty parameter here, since a null one would end the list and
        // leave the part with no parameter.
        if (m.text_parts & bits[part])
            err_msg(catalogue, part, ids[part], text ? text : "", nullptr);
        else
            err_msg(catalogue, part, ids[part], nullptr);
    }
    err_msg_record(file, line, m.severity);
}

void err_msg_record(const char* file, int line, int severity) {
    if (records.open.empty()) return;  // nothing to close (a report already closed itself)
    // A severity outside 0 to 3 is recorded as an error, so 7 becomes 2.
    if (severity < ERR_INFORMATION || severity > ERR_SEVERE) severity = ERR_ERROR;
    close_record(file, line, severity, false);
}

void err_prog(const char* file, int line, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    prog(file, line, ERR_ERROR, format, ap);
    va_end(ap);
}

void err_prog_warning(const char* file, int line, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    prog(file, line, ERR_WARNING, format, ap);
    va_end(ap);
}

void sys_error(const char* file, int line, int operation, const char* path, const char* path2) {
    // Saved before anything else, because the tracing and catalogue calls below may change errno.
    // It is put back at the end, so the caller can still test it after reporting.
    const int err = errno;
    trc_print("sys_error", "sys_error \"%s\" %d: oper %d error %d\n", base_name(file).c_str(), line, operation, err);
    std::vector<std::string> names{path ? path : "", path2 ? path2 : ""};
    // Operation 3 looks for the text "SYS3C". If there is none, the general "SYSC" is used, with
    // the operation number as its first parameter ahead of the two paths.
    std::string key = "SYS" + std::to_string(operation) + "C";
    if (catalogue_text(BASIC_CATALOGUE, key)) {
        records.open.push_back(catalogue_format(BASIC_CATALOGUE, key, names));
    } else {
        records.open.push_back(
            catalogue_format(BASIC_CATALOGUE, "SYSC", {std::to_string(operation), names[0], names[1]}));
    }
    records.open.push_back(catalogue_format(BASIC_CATALOGUE, "SYS", {std::strerror(err), std::to_string(err)}));
    close_record(file, line, ERR_ERROR, false);
    errno = err;
}

int sys_error_code() { return errno; }

int sock_code_from_errno(int err) { return base::sock_code_from_errno(err); }

void sock_set_error(int code) {
    sock_code = code;
    if (code == SOCK_HOST_NOT_FOUND) {
        sock_text = "Host not found";
    } else if (code == 0) {
        sock_text.clear();
    } else {
        // The text comes from errno and not from the code, so the call must be made while errno
        // still holds the failure concerned.
        sock_text = std::strerror(errno);
    }
}

// A code set through sock_set_error hides errno on this thread until another call replaces it;
// setting 0 lets errno count again.
int sock_error_code() { return sock_code ? sock_code : sock_code_from_errno(errno); }

void sock_error(const char* file, int line, int operation, const char* arg) {
    const int err = errno;
    const int code = sock_error_code();
    // The text is chosen by the same test as the code, so the two describe the same failure.
    std::string text = sock_code ? sock_text : std::string(std::strerror(err));
    trc_print("sock_error", "sock_error \"%s\" %d: oper %d error %d\n", base_name(file).c_str(), line, operation, code);
    std::string key = "SOCK" + std::to_string(operation) + "C";
    std::vector<std::string> args{arg ? arg : ""};
    if (catalogue_text(BASIC_CATALOGUE, key)) {
        records.open.push_back(catalogue_format(BASIC_CATALOGUE, key, args));
    } else {
        records.open.push_back(catalogue_format(BASIC_CATALOGUE, "SOCKC", {std::to_string(operation), args[0]}));
    }
    records.open.push_back(catalogue_format(BASIC_CATALOGUE, "SOCK", {text, std::to_string(code)}));
    close_record(file, line, ERR_ERROR, false);
    errno = err;
}

void err_display() {
    // The lists are moved out and emptied before printing, so a record made during the output
    // would wait for the next display.
    std::vector<Record> closed = std::move(records.closed);
    std::vector<std::string> open = std::move(records.open);
    records.clear();
    print_records(closed, open);
}

std::string err_format_pending() { return records.format(); }

int err_pending_count() { return static_cast<int>(records.closed.size()) + (records.open.empty() ? 0 : 1); }

void err_clear() { records.clear(); }

int err_pending_severity() {
    int worst = -1;
    for (const auto& r : records.closed) worst = std::max(worst, r.severity);
    // Open parts count as an error, which is how print_records shows them.
    if (!records.open.empty()) worst = std::max(worst, static_cast<int>(ERR_ERROR));
    return worst;
}
