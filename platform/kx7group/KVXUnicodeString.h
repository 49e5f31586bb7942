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
};

// The "%d" reading of KVXUnicodeString::ConvertToInteger for any text.
bool KVXConvertToDecimal(std::string_view text, int& value) noexcept;

#include <ostream>
// Tests and traces print it as the text it is.
inline std::ostream& operator<<(std::ostream& out, const KVXUnicodeString& s) {
    return out << static_cast<const std::string&>(s);
}
