/*
 * Holds one database value in a tagged form and converts it between number, text, bytes and SQL
 * literal. The static makers set the tag and the one member that goes with it, and the other
 * members keep their defaults, so the conversions switch on the tag before they read anything.
 * AsBinary goes through AsText for numbers and texts, and Literal goes through AsText or
 * GetHexaValue, so a change in those two shows there as well.
 */
#include "KVXDbValue.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

KVXDbBinary::KVXDbBinary(const void* data, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    // A null pointer may come with a length of zero, as an empty column gives it; the range is
    // then not formed at all.
    if (length > 0) bytes_.assign(p, p + length);
}

KVXUnicodeString KVXDbBinary::GetHexaValue() const {
    static const char digits[] = "0123456789ABCDEF";
    KVXUnicodeString out;
    out.reserve(bytes_.size() * 2);
    for (std::uint8_t b : bytes_) {
        // The high half of the byte comes first: 0xAF gives 'A' (10), then 'F' (15).
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

namespace {
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

bool KVXDbBinary::FromHexaValue(std::string_view hexa, KVXDbBinary& out) {
    if (hexa.size() % 2 != 0) return false;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(hexa.size() / 2);
    for (std::size_t i = 0; i < hexa.size(); i += 2) {
        const int hi = hex_digit(hexa[i]);
        const int lo = hex_digit(hexa[i + 1]);
        if (hi < 0 || lo < 0) return false;
        // "7f" gives hi 7 and lo 15, so 7 * 16 + 15 = 127.
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    out = KVXDbBinary(std::move(bytes));
    return true;
}

KVXDbValue KVXDbValue::Integer(long long v) {
    KVXDbValue r;
    r.kind_ = Kind::Integer;
    r.integer_ = v;
    return r;
}

KVXDbValue KVXDbValue::Real(double v) {
    KVXDbValue r;
    r.kind_ = Kind::Real;
    r.real_ = v;
    return r;
}

KVXDbValue KVXDbValue::Text(std::string v) {
    KVXDbValue r;
    r.kind_ = Kind::Text;
    r.text_ = std::move(v);
    return r;
}

KVXDbValue KVXDbValue::Binary(KVXDbBinary v) {
    KVXDbValue r;
    r.kind_ = Kind::Binary;
    r.binary_ = std::move(v);
    return r;
}

std::string KVXDbValue::AsText() const {
    switch (kind_) {
    case Kind::Null: return {};
    case Kind::Integer: return std::to_string(integer_);
    case Kind::Real: {
        char buf[64];
        // Seventeen significant digits are enough to read the same double back, at the price of
        // longer texts: 0.1 comes out as 0.10000000000000001, while 2.0 is just 2.
        std::snprintf(buf, sizeof buf, "%.17g", real_);
        return buf;
    }
    case Kind::Text: return text_;
    case Kind::Binary: return std::string(reinterpret_cast<const char*>(binary_.GetData()), binary_.GetLength());
    }
    return {};
}

bool KVXDbValue::AsInteger(long long& out) const {
    switch (kind_) {
    case Kind::Integer: out = integer_; return true;
    case Kind::Real:
        // The bound lies just under 2^63 (about 9.223e18), since casting a double outside the
        // range of long long is undefined. Infinities and NaN are refused too.
        if (!std::isfinite(real_) || std::fabs(real_) >= 9.2e18) return false;
        out = static_cast<long long>(real_);
        return true;
    case Kind::Text: {
        // strtoll and strtod stop at a NUL, so a text of "12", NUL and "x" would otherwise pass
        // for 12.
        if (text_.empty() || std::memchr(text_.data(), '\0', text_.size()) != nullptr) return false;
        errno = 0;
        char* end = nullptr;
        const long long v = std::strtoll(text_.c_str(), &end, 10);
        // Only a text read to its end counts here. "2.7" stops at the point and is read again as a
        // real, giving 2; a text of twenty nines sets errno, and the real 1e20 then fails the
        // bound below.
        if (errno == 0 && end && *end == '\0') {
            out = v;
            return true;
        }
        errno = 0;
        const double d = std::strtod(text_.c_str(), &end);
        if (errno != 0 || !end || *end != '\0' || !std::isfinite(d) || std::fabs(d) >= 9.2e18) return false;
        out = static_cast<long long>(d);
        return true;
    }
    default: return false;
    }
}

KVXDbBinary KVXDbValue::AsBinary() const {
    if (kind_ == Kind::Binary) return binary_;
    if (kind_ == Kind::Null) return {};
    // A number gives the characters of its text, not its memory: 12 becomes the two bytes 0x31
    // 0x32.
    const std::string t = AsText();
    return KVXDbBinary(t.data(), t.size());
}

std::string KVXDbValue::Literal() const {
    switch (kind_) {
    case Kind::Null: return "NULL";
    case Kind::Integer:
    case Kind::Real: return AsText();
    case Kind::Text: {
        std::string out = "'";
        for (char c : text_) {
            // The extra quote goes in before the character itself, so it's becomes 'it''s'.
            if (c == '\'') out += '\'';
            out += c;
        }
        return out + "'";
    }
    case Kind::Binary: return "x'" + binary_.GetHexaValue() + "'";
    }
    return {};
}
