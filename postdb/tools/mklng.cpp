// mklng: builds a binary language catalogue (.lng) from a readable message
// source.
//
//   mklng [-B] SOURCE OUTPUT
//
// SOURCE holds one message a line: a nine-digit number, blanks, and the text
// to the end of the line in UTF-8 ("\n", "\t" and "\\" are escapes); empty
// lines and lines starting with '#' are skipped. OUTPUT is written in
// little-endian byte order, or big-endian with -B. Duplicate or malformed
// numbers are errors.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

bool Utf8ToUtf16(const std::string& in, std::u16string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size();) {
        const auto c = static_cast<unsigned char>(in[i]);
        std::uint32_t cp;
        std::size_t extra;
        if (c < 0x80) { cp = c; extra = 0; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; extra = 1; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; extra = 2; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; extra = 3; }
        else return false;
        if (i + extra >= in.size() && extra > 0) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        i += extra + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return true;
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
        std::string text;
        for (; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                const char e = line[++i];
                text.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
            } else {
                text.push_back(line[i]);
            }
        }
        std::u16string wide;
        if (!Utf8ToUtf16(text, wide)) {
            fail("text is not UTF-8");
            continue;
        }
        if (!messages.emplace(number, std::move(wide)).second) fail("message number given twice");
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
        std::ofstream o(temp, std::ios::binary | std::ios::trunc);
        o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
        o.close();
        if (!o) {
            std::cerr << "mklng: cannot write " << temp << "\n";
            std::remove(temp.c_str());
            return 1;
        }
    }
    if (std::rename(temp.c_str(), outputName) != 0) {
        std::cerr << "mklng: cannot write " << outputName << "\n";
        std::remove(temp.c_str());
        return 1;
    }
    return 0;
}
