/*
 * Turns catalogue text into a map from keys to texts, and fills the parameters of a single text.
 * read_catalogue_file gathers a file's bytes in memory and hands them to parse_catalogue, which
 * works on any stream, line by line, and remembers the latest entry so that continuation lines can
 * be joined to it. catalogue_fill is independent of the parser.
 */
#include "CatalogueFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

#include "RegularFile.h"

namespace base {

namespace {

bool is_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Keys may also hold '.' (a key such as "Help.Usage"); catalogue names may not.
bool is_entry_key_char(char c) { return is_key_char(c) || c == '.'; }

// Dropping '\r' lets files with CRLF line ends parse alike, and a line of blanks alone becomes
// empty and so ends an entry.
std::string rtrim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

bool is_catalogue_name(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (char c : name)
        if (!is_key_char(c)) return false;
    return true;
}

std::optional<CatalogueTexts> read_catalogue_file(const std::string& path) {
    const int fd = open_regular(path, O_RDONLY);  // never a FIFO or device
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[8192];
    ssize_t n;
    // A read interrupted by a signal returns -1 with EINTR and is tried again; the inner test
    // keeps that -1 from becoming an append length.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) bytes.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    std::istringstream in(bytes);
    return parse_catalogue(in);
}

CatalogueTexts parse_catalogue(std::istream& in) {
    CatalogueTexts texts;
    std::string line;
    // Points into the map; std::map does not move its elements, so later insertions leave it
    // valid.
    std::string* last = nullptr;
    while (std::getline(in, line)) {
        line = rtrim(line);
        if (line.empty()) {
            last = nullptr;
            continue;
        }
        // last is kept, so an entry may continue after a comment line.
        if (line[0] == '#') continue;
        if (line[0] == ' ' || line[0] == '\t') {
            size_t b = line.find_first_not_of(" \t");
            // A line with only '|' leaves b at the line's end and adds an empty line to the text.
            if (line[b] == '|') ++b;  // keeps the blanks that follow
            if (last) {
                last->push_back('\n');
                last->append(line, b, std::string::npos);
            }
            continue;
        }
        size_t k = 0;
        while (k < line.size() && is_entry_key_char(line[k])) ++k;
        // A key must be followed by a blank or the line's end: "KEY: text" stops at ':' and is no
        // entry.
        if (k == 0 || (k < line.size() && line[k] != ' ' && line[k] != '\t')) {
            last = nullptr;  // not an entry: ignored
            continue;
        }
        std::string key = line.substr(0, k);
        size_t b = line.find_first_not_of(" \t", k);
        // A repeated key takes the later text, and a key alone gets an empty one.
        auto it = texts.insert_or_assign(key, b == std::string::npos ? std::string() : line.substr(b)).first;
        last = &it->second;
    }
    return texts;
}

std::string catalogue_fill(std::string_view text, const std::vector<std::string>& params, bool keep_leftovers) {
    std::string out;
    out.reserve(text.size());
    size_t next = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size()) {
            if (text[i + 1] == 's') {
                if (next < params.size()) out += params[next];
                // Counted even when no parameter is left, so next ends past the list and nothing
                // counts as left over.
                ++next;
                ++i;
                continue;
            }
            if (text[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    // Parameters the text has no place for are kept, so that nothing is lost.
    for (; keep_leftovers && next < params.size(); ++next)
        if (!params[next].empty()) out += " (" + params[next] + ")";
    return out;
}

}  // namespace base
