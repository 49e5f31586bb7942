/*
 * Text operations over UTF-8 bytes, with conversion to and from UTF-16. Positions and lengths in
 * SearchSubString and SubString are bytes, while LeftCharacters counts whole characters, so its
 * count is not a byte offset.
 */
#include "KVXUnicodeString.h"

#include <climits>

#include "Utf.h"

KVXUnicodeString KVXUnicodeString::FromUtf16(std::u16string_view text) {
    return KVXUnicodeString(base::utf16_to_utf8(text));
}

std::u16string KVXUnicodeString::ToUtf16() const { return base::utf8_to_utf16(*this); }

// Reads leading digits and ignores what follows, so "12ab" gives 12. On false, value is left
// untouched.
bool KVXConvertToDecimal(std::string_view text, int& value) noexcept {
    size_t i = 0;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    while (i < text.size() && is_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    long long magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        // Checked at each digit so the sum cannot overflow. One more than INT_MAX passes here
        // because "-2147483648" is valid; the range test below refuses it without the minus.
        if (magnitude > static_cast<long long>(INT_MAX) + 1) return false;
    }
    long long v = negative ? -magnitude : magnitude;
    if (v > INT_MAX || v < INT_MIN) return false;
    value = static_cast<int>(v);
    return true;
}

bool KVXUnicodeString::ConvertToInteger(int& value) const noexcept { return KVXConvertToDecimal(*this, value); }

KVXUnicodeString KVXUnicodeString::ToLower() const {
    KVXUnicodeString out(*this);
    // Only ASCII letters change; bytes of multi-byte characters lie outside A to Z.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

KVXUnicodeString KVXUnicodeString::LeftCharacters(size_t count) const {
    size_t pos = 0, chars = 0;
    // For "aéb" and a count of 2, pos stops at 3, since "é" takes two bytes.
    while (pos < size() && chars < count) {
        ++pos;
        // Continuation bytes (10xxxxxx) belong to the character before them.
        while (pos < size() && (static_cast<unsigned char>((*this)[pos]) & 0xC0) == 0x80) ++pos;
        ++chars;
    }
    return KVXUnicodeString(substr(0, pos));
}

int KVXUnicodeString::SearchSubString(std::string_view sub, int start, int mode) const noexcept {
    if (start < 0 || static_cast<size_t>(start) > size()) return -1;
    std::string_view self(*this);
    size_t found;
    if (mode == SearchForward)
        found = self.find(sub, static_cast<size_t>(start));
    else if (mode == SearchBackward)
        found = self.rfind(sub);
    else
        return -1;
    // A backward search takes the last match in the whole text, then drops it if it begins before
    // start: "ab" in "abcab" gives 3 from start 1, but -1 from start 4.
    if (found == std::string_view::npos || found < static_cast<size_t>(start)) return -1;
    return static_cast<int>(found);
}

KVXUnicodeString KVXUnicodeString::SubString(int start, int length) const {
    if (start < 0 || length < 0 || static_cast<size_t>(start) > size()) return {};
    // substr cuts a length that runs past the end.
    return KVXUnicodeString(substr(static_cast<size_t>(start), static_cast<size_t>(length)));
}
