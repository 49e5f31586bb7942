// The transfer manager's output channels. Every text is written whole in one
// piece, so lines of concurrent threads never mix.
//
//   log line     local time "YYYY/MM/DD hh:mm:ss.000000", a blank, the text,
//                on the standard output
//   error line   a log line whose text begins "#ERR# "
//   debug print  plain text on the standard output, only with the debug trace
//                (QRN_DEBUG set)
//   verbose print  plain text on the standard output, only with -verb
#pragma once

#include <string>
#include <string_view>

namespace qrntm {

void set_debug_trace(bool on);
bool debug_trace();
void set_verbose(bool on);
bool verbose();

// Descriptors the channels write to (1 and 2 unless a test says otherwise).
void set_output_descriptors(int out, int err);

// The time stamp of a log line for the current local time.
std::string log_time_stamp();

// Writes `text` whole on the standard output or error stream.
void write_out(std::string_view text);
// The error of the first write to the standard output that failed, 0 if none.
int output_failure();
void write_err(std::string_view text);

void log_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debug_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void verbose_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Plain text on the standard output, always.
void plain_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Plain text on the standard error stream.
void error_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The system error printer: the text, ": " and the reason of errno, on the
// standard error stream.
void sys_perror(const char* text);

// A text argument of the channels: a missing text prints as an empty one.
inline const char* text_or_empty(const std::string* s) { return s ? s->c_str() : ""; }

}  // namespace qrntm
