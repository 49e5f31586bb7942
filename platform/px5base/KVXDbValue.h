// Values that cross the database layer: binary strings and the tagged value
// of a result column or a bound parameter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "KVXUnicodeString.h"

// A binary string (RAW, FOR BIT DATA, BLOB, BYTEA).
class KVXDbBinary {
public:
    KVXDbBinary() = default;
    explicit KVXDbBinary(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    KVXDbBinary(const void* data, std::size_t length);

    std::size_t GetLength() const noexcept { return bytes_.size(); }
    const std::uint8_t* GetData() const noexcept { return bytes_.data(); }
    const std::vector<std::uint8_t>& Bytes() const noexcept { return bytes_; }
    // Two hexadecimal digits per byte, upper case.
    KVXUnicodeString GetHexaValue() const;
    // The bytes of a text of hexadecimal digits (either case); false, and
    // `out` untouched, for an odd length or a character that is no digit.
    static bool FromHexaValue(std::string_view hexa, KVXDbBinary& out);

    bool operator==(const KVXDbBinary&) const = default;

private:
    std::vector<std::uint8_t> bytes_;
};

// One value: NULL, an integer, a real number, a text or a binary string.
class KVXDbValue {
public:
    enum class Kind { Null, Integer, Real, Text, Binary };

    KVXDbValue() = default;
    static KVXDbValue Null() { return {}; }
    static KVXDbValue Integer(long long v);
    static KVXDbValue Real(double v);
    static KVXDbValue Text(std::string v);
    static KVXDbValue Binary(KVXDbBinary v);

    Kind GetKind() const noexcept { return kind_; }
    bool IsNull() const noexcept { return kind_ == Kind::Null; }
    long long GetInteger() const noexcept { return integer_; }
    double GetReal() const noexcept { return real_; }
    // The text of a Text value, and the bytes of a Binary one.
    const std::string& GetText() const noexcept { return text_; }
    const KVXDbBinary& GetBinary() const noexcept { return binary_; }

    // Conversions for binding a column to a variable of another type.
    // A text of an integer or a real, as the engine would print it.
    std::string AsText() const;
    // An integer (a real is truncated, a text read as a decimal number);
    // false when the value is no number.
    bool AsInteger(long long& out) const;
    // The bytes of a binary value, or of a text.
    KVXDbBinary AsBinary() const;

    // The value as a literal of SQL: NULL, the number, a text between single
    // quotes (inner ones doubled), a binary as x'…'. For traces and messages.
    std::string Literal() const;

private:
    Kind kind_ = Kind::Null;
    long long integer_ = 0;
    double real_ = 0;
    std::string text_;
    KVXDbBinary binary_;
};
