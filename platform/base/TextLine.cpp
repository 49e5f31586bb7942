#include "TextLine.h"

#include <string.h>

namespace base {

namespace {

void wipe(std::string& text) {
    if (!text.empty()) ::explicit_bzero(text.data(), text.size());
    text.clear();
}

// One reader for both kinds of stream: `next` gives a byte (0-255), -1 at
// the end and -2 on a read error.
template <typename Next>
LineStatus read_bounded(Next next, std::string& line, std::size_t max_bytes) {
    wipe(line);
    bool any = false;
    for (;;) {
        const int c = next();
        if (c == -2) {
            wipe(line);
            return LineStatus::Failed;
        }
        if (c == -1) {
            if (!any) return LineStatus::End;
            break;
        }
        any = true;
        if (c == '\n') break;
        // The line's end may be "\r\n": one byte past the bound is let in
        // while it may be that carriage return.
        if (line.size() > max_bytes || (line.size() == max_bytes && c != '\r')) {
            wipe(line);
            return LineStatus::TooLong;
        }
        line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > max_bytes) {
        wipe(line);
        return LineStatus::TooLong;
    }
    return LineStatus::Ok;
}

}  // namespace

std::string_view skip_utf8_bom(std::string_view text) {
    return text.substr(0, kUtf8Bom.size()) == kUtf8Bom ? text.substr(kUtf8Bom.size()) : text;
}

bool drop_utf8_bom(std::string& text) {
    if (text.compare(0, kUtf8Bom.size(), kUtf8Bom) != 0) return false;
    text.erase(0, kUtf8Bom.size());
    return true;
}

LineStatus read_line(std::istream& in, std::string& line, std::size_t max_bytes) {
    return read_bounded(
        [&in]() -> int {
            const auto c = in.get();
            if (c != std::istream::traits_type::eof()) return static_cast<unsigned char>(c);
            return in.bad() ? -2 : -1;
        },
        line, max_bytes);
}

LineStatus read_line(std::FILE* in, std::string& line, std::size_t max_bytes) {
    return read_bounded(
        [in]() -> int {
            const int c = std::getc(in);
            if (c != EOF) return c;
            return std::ferror(in) ? -2 : -1;
        },
        line, max_bytes);
}

}  // namespace base
