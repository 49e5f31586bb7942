// Lines of text read from outside input (standard input, a file people edit):
// every line within a bound, and a leading UTF-8 byte-order mark, which
// Windows editors write at the head of a file, dropped.
#pragma once

#include <cstddef>
#include <cstdio>
#include <istream>
#include <string>
#include <string_view>

namespace base {

// The UTF-8 byte-order mark (U+FEFF): EF BB BF.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// `text` without one leading UTF-8 byte-order mark (unchanged when it has none).
std::string_view skip_utf8_bom(std::string_view text);

// Drops one leading UTF-8 byte-order mark from `text` in place; true when it
// had one.
bool drop_utf8_bom(std::string& text);

enum class LineStatus {
    Ok,       // a line, its end (a line feed, and a carriage return before it) dropped
    End,      // the input ended before any byte of a line
    TooLong,  // more than `max_bytes` bytes before the line's end
    Failed,   // the input could not be read
};

// Reads one line of at most `max_bytes` bytes (its end not counted). A last
// line without its line feed is a line. On TooLong, `max_bytes` + 1 bytes of
// the line (+ 2 when one is a carriage return) have been taken from the
// input and nothing more; `line` is wiped
// (it may hold a secret) on everything but Ok.
LineStatus read_line(std::istream& in, std::string& line, std::size_t max_bytes);
LineStatus read_line(std::FILE* in, std::string& line, std::size_t max_bytes);

}  // namespace base
