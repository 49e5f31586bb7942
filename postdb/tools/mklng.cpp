// mklng: builds a binary language catalogue (.lng) from a readable message
// source.
//
//   mklng [-B] SOURCE OUTPUT
//
// SOURCE holds one message a line: a nine-digit number, blanks, and the text
// to the end of the line in UTF-8 ("\n", "\t" and "\\" are escapes); empty
// lines and lines starting with '#' are skipped. OUTPUT is written in
// little-endian byte order, or big-endian with -B. Duplicate or malformed
// numbers, text that is not UTF-8, and a SOURCE that is not a regular file
// are errors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "TextLine.h"

namespace {

// Decodes UTF-8 into UTF-16. Only the shortest form of a scalar value is
// UTF-8: overlong forms, surrogates (U+D800 to U+DFFF), values above
// U+10FFFF, stray continuation bytes and sequences cut short are refused.
// Returns nullptr, or what is wrong with `at` set to the offset of the
// sequence that is.
const char* Utf8ToUtf16(std::string_view in, std::u16string& out, std::size_t& at) {
    out.clear();
    for (std::size_t i = 0; i < in.size();) {
        at = i;
        const auto c = static_cast<unsigned char>(in[i]);
        std::uint32_t cp;
        std::size_t extra;
        std::uint32_t least;  // the smallest value of a form that long
        if (c < 0x80) { cp = c; extra = 0; least = 0; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; extra = 1; least = 0x80; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; extra = 2; least = 0x800; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; extra = 3; least = 0x10000; }
        else if ((c & 0xC0) == 0x80) return "a continuation byte that follows no lead byte";
        else return "a byte that UTF-8 never holds (F8 to FF)";
        for (std::size_t k = 1; k <= extra; ++k) {
            if (i + k >= in.size()) return "a sequence cut short";
            const auto cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80) return "a sequence cut short";
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < least) return "an overlong form";
        if (cp >= 0xD800 && cp <= 0xDFFF) return "a surrogate (U+D800 to U+DFFF)";
        if (cp > 0x10FFFF) return "a value above U+10FFFF";
        i += extra + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return nullptr;
}

void Put32(std::vector<std::uint8_t>& out, std::size_t off, std::uint32_t v, bool big) {
    for (int i = 0; i < 4; ++i)
        out[off + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(big ? v >> (24 - 8 * i) : v >> (8 * i));
}

}  // namespace

int main(int argc, char** argv) {
    bool big = false;
    int arg = 1;
    if (arg < argc && std::strcmp(argv[arg], "-B") == 0) {
        big = true;
        ++arg;
    }
    if (argc - arg != 2) {
        std::cerr << "usage: mklng [-B] SOURCE OUTPUT\n";
        return 2;
    }
    const char* sourceName = argv[arg];
    const char* outputName = argv[arg + 1];
    struct stat st {};
    if (::stat(sourceName, &st) != 0) {
        std::cerr << "mklng: cannot read " << sourceName << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    if (S_ISDIR(st.st_mode)) {
        std::cerr << "mklng: " << sourceName << " is a folder: give the message source file\n";
        return 1;
    }
    if (!S_ISREG(st.st_mode)) {
        std::cerr << "mklng: " << sourceName << " is not a regular file: give the message source file\n";
        return 1;
    }
    std::ifstream in(sourceName);
    if (!in) {
        std::cerr << "mklng: cannot read " << sourceName << "\n";
        return 1;
    }
    std::map<std::int32_t, std::u16string> messages;
    std::string line;
    int lineNo = 0;
    bool failed = false;
    auto fail = [&](const std::string& why) {
        std::cerr << sourceName << ":" << lineNo << ": " << why << "\n";
        failed = true;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        // A byte-order mark, as Windows editors save the file, is no text of line 1.
        if (lineNo == 1) base::drop_utf8_bom(line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::size_t i = 0;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
        if (i != 9 || (i < line.size() && line[i] != ' ' && line[i] != '\t')) {
            fail("expected a nine-digit message number");
            continue;
        }
        const auto number = static_cast<std::int32_t>(std::stol(line.substr(0, 9)));
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // Escapes are ASCII, so the line's bytes tell where the text is wrong.
        std::u16string wide;
        std::size_t at = 0;
        if (const char* why = Utf8ToUtf16(std::string_view(line).substr(i), wide, at)) {
            fail("text is not UTF-8: " + std::string(why) + " at column " + std::to_string(i + at + 1));
            continue;
        }
        std::string text;
        for (; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                const char e = line[++i];
                text.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
            } else {
                text.push_back(line[i]);
            }
        }
        if (Utf8ToUtf16(text, wide, at)) {
            fail("text is not UTF-8");
            continue;
        }
        if (!messages.emplace(number, std::move(wide)).second) fail("message number given twice");
    }
    if (in.bad()) {
        std::cerr << "mklng: cannot read " << sourceName << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    if (failed) return 1;

    std::u16string allText;
    for (const auto& [number, text] : messages) allText += text;
    const std::size_t n = messages.size();
    std::vector<std::uint8_t> out(264 + 12 * n + 2 * allText.size(), 0);
    std::memcpy(out.data(), "TOLVL", 5);
    out[15] = big ? 'B' : 'L';
    Put32(out, 256, static_cast<std::uint32_t>(n), big);
    Put32(out, 260, static_cast<std::uint32_t>(allText.size()), big);
    std::size_t off = 264;
    std::uint32_t textOffset = 0;
    for (const auto& [number, text] : messages) {
        Put32(out, off, static_cast<std::uint32_t>(number), big);
        Put32(out, off + 4, static_cast<std::uint32_t>(text.size()), big);
        Put32(out, off + 8, textOffset, big);
        off += 12;
        textOffset += static_cast<std::uint32_t>(text.size());
    }
    for (char16_t c : allText) {
        const auto v = static_cast<std::uint16_t>(c);
        out[off] = static_cast<std::uint8_t>(big ? v >> 8 : v);
        out[off + 1] = static_cast<std::uint8_t>(big ? v : v >> 8);
        off += 2;
    }
    const std::string temp = std::string(outputName) + ".tmp";
    {
        // Written through the descriptor, so that a failure names its cause.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int error = fd < 0 ? errno : 0;
        for (std::size_t done = 0; !error && done < out.size();) {
            const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                error = n < 0 ? errno : ENOSPC;
            else
                done += static_cast<std::size_t>(n);
        }
        if (fd >= 0 && ::close(fd) != 0 && !error) error = errno;
        if (error) {
            std::cerr << "mklng: cannot write " << temp << ": " << std::strerror(error) << "\n";
            std::remove(temp.c_str());
            return 1;
        }
    }
    if (std::rename(temp.c_str(), outputName) != 0) {
        std::cerr << "mklng: cannot write " << outputName << ": " << std::strerror(errno) << "\n";
        std::remove(temp.c_str());
        return 1;
    }
    return 0;
}
