/*
 * Cuts one line of text into words and reads integers out of single words. SplitWords makes one
 * forward pass with a single index; a backslash-u escape gathers its value through HexDigit and
 * AppendUtf8 writes the bytes into the current word. ParseInt works separately on text that is
 * already isolated.
 */
#include "Tokens.h"

#include <cerrno>
#include <cstdlib>

namespace ui::detail {

namespace {

// Four hex digits give at most 0xFFFF, so three bytes are enough. 0xE9 takes the second branch and
// becomes 0xC3 0xA9.
void AppendUtf8(std::string& out, unsigned c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// On failure, words still holds the words completed before the bad one.
bool SplitWords(std::string_view line, std::vector<Word>& words, std::string* error) {
    words.clear();
    std::size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        // Tested only where a word would begin, so a#b stays one word.
        if (c == '#') break;
        Word w;
        if (c == '"') {
            w.quoted = true;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char q = line[i++];
                if (q == '"') {
                    closed = true;
                    break;
                }
                if (q != '\\') {
                    w.text += q;
                    continue;
                }
                // A backslash that ends the line leaves closed false and is reported as an
                // unterminated quote.
                if (i >= line.size()) break;
                char e = line[i++];
                switch (e) {
                case 'n': w.text += '\n'; break;
                case 't': w.text += '\t'; break;
                case 'r': w.text += '\r'; break;
                case '"': w.text += '"'; break;
                case '\\': w.text += '\\'; break;
                case 'u': {
                    unsigned v = 0;
                    for (int k = 0; k < 4; ++k) {
                        // The bounds test comes first, so an escape cut short by the end of the
                        // line fails like a non-hex digit.
                        int d = i < line.size() ? HexDigit(line[i]) : -1;
                        if (d < 0) {
                            if (error) *error = "bad \\u escape";
                            return false;
                        }
                        v = v * 16 + static_cast<unsigned>(d);
                        ++i;
                    }
                    AppendUtf8(w.text, v);
                    break;
                }
                default:
                    if (error) *error = std::string("unknown escape \\") + e;
                    return false;
                }
            }
            if (!closed) {
                if (error) *error = "unterminated quote";
                return false;
            }
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '\n')
                w.text += line[i++];
        }
        // Empty quotes also arrive here and yield an empty word.
        words.push_back(std::move(w));
    }
    return true;
}

bool ParseInt(std::string_view text, long long& value) {
    if (text.empty() || text.size() > 24) return false;
    std::string s(text);
    // strtoll sets errno only on failure, so an old value would look like an overflow.
    errno = 0;
    char* end = nullptr;
    // Base 10 is explicit, so 010 is ten and not octal.
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    long long v = std::strtoll(s.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || end == s.c_str() || *end != '\0') return false;
    value = v;
    return true;
}

}  // namespace ui::detail
