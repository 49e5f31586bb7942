// The framework's text type: UTF-8 text held in a std::string.
//
// It is a std::string in every respect (comparison, concatenation, find,
// substr), plus the few conversions the framework's users rely on. Lengths
// and positions are in bytes; wide text (char16_t) converts at the edges.
#pragma once

#include <string>
#include <string_view>

class KVXUnicodeString : public std::string {
public:
    using std::string::string;
    KVXUnicodeString() = default;
    KVXUnicodeString(const std::string& s) : std::string(s) {}
    KVXUnicodeString(std::string&& s) noexcept : std::string(std::move(s)) {}
    explicit KVXUnicodeString(std::string_view s) : std::string(s) {}

    static KVXUnicodeString FromInteger(long long value) { return KVXUnicodeString(std::to_string(value)); }
    static KVXUnicodeString FromUtf16(std::u16string_view text);
    std::u16string ToUtf16() const;

    bool IsEmpty() const noexcept { return empty(); }
    // Reads a decimal integer the way "%d" does: leading white space, an
    // optional sign and digits; whatever follows the digits is ignored.
    // Returns false (value untouched) when there is no digit or the value
    // is outside the int range.
    bool ConvertToInteger(int& value) const noexcept;
    // ASCII letters in lower case (host names, logins); other bytes unchanged.
    KVXUnicodeString ToLower() const;
    // The first `count` characters (code points), or the whole text when it
    // is shorter; a character is never cut in the middle.
    KVXUnicodeString LeftCharacters(size_t count) const;

    // Byte position of `sub`, or -1 when it is not there. Mode 1 (forward)
    // finds the first occurrence that starts at or after `start`; mode 2
    // (backward) searches from the end and finds the last one that starts at
    // or after `start`. An empty `sub` is found at `start` (forward) or at
    // the end (backward). Any other mode, or a start outside the text, gives -1.
    static constexpr int SearchForward = 1;
    static constexpr int SearchBackward = 2;
    int SearchSubString(std::string_view sub, int start = 0, int mode = SearchForward) const noexcept;
    // `length` bytes from byte `start`, cut at the end of the text; a start
    // outside the text or a negative length gives the empty text.
    KVXUnicodeString SubString(int start, int length) const;
};

// The "%d" reading of KVXUnicodeString::ConvertToInteger for any text.
bool KVXConvertToDecimal(std::string_view text, int& value) noexcept;

#include <ostream>
// Tests and traces print it as the text it is.
inline std::ostream& operator<<(std::ostream& out, const KVXUnicodeString& s) {
    return out << static_cast<const std::string&>(s);
}
