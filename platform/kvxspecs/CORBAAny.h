// The object modeler's value holders: the octet sequence (identifiers handed
// to a model as bytes) and the any-value holder CORBAAny, which carries one
// value of a few kinds to a query ("the objects whose ID equals …").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KVXUnicodeString.h"

// A sequence of bytes.
class SEQUENCE_octet {
public:
    SEQUENCE_octet() = default;
    explicit SEQUENCE_octet(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    SEQUENCE_octet(const void* data, std::size_t length)
        : bytes_(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + length) {}

    int length() const noexcept { return static_cast<int>(bytes_.size()); }
    bool empty() const noexcept { return bytes_.empty(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::uint8_t operator[](int position) const { return bytes_.at(static_cast<std::size_t>(position)); }
    const std::vector<std::uint8_t>& Bytes() const noexcept { return bytes_; }
    void append(std::uint8_t byte) { bytes_.push_back(byte); }
    void clear() noexcept { bytes_.clear(); }

    // The bytes as they are, in a text (no conversion).
    std::string ToBytesText() const { return std::string(bytes_.begin(), bytes_.end()); }
    // Two hexadecimal digits per byte, upper case ("" for no byte).
    std::string ToHexText() const {
        static constexpr char digits[] = "0123456789ABCDEF";
        std::string out;
        out.reserve(bytes_.size() * 2);
        for (const std::uint8_t b : bytes_) {
            out += digits[b >> 4];
            out += digits[b & 0x0F];
        }
        return out;
    }

    bool operator==(const SEQUENCE_octet&) const = default;

private:
    std::vector<std::uint8_t> bytes_;
};

// One value of a kind: none, a 32-bit integer, a text, a boolean or an octet
// sequence. A value is put in with the constructors or <<=, and taken out
// with >>=, which succeeds only for a value of that kind.
class CORBAAny {
public:
    enum class Kind { Empty, Long, String, Boolean, Octets };

    CORBAAny() = default;
    explicit CORBAAny(std::int32_t value) { *this <<= value; }
    explicit CORBAAny(const KVXUnicodeString& value) { *this <<= value; }
    explicit CORBAAny(const char* value) { *this <<= KVXUnicodeString(value); }
    explicit CORBAAny(const SEQUENCE_octet& value) { *this <<= value; }

    Kind GetKind() const noexcept { return kind_; }
    bool IsEmpty() const noexcept { return kind_ == Kind::Empty; }

    CORBAAny& operator<<=(std::int32_t value) {
        reset(Kind::Long);
        long_ = value;
        return *this;
    }
    CORBAAny& operator<<=(const KVXUnicodeString& value) {
        reset(Kind::String);
        text_ = value;
        return *this;
    }
    // A text given as characters (not taken for a boolean).
    CORBAAny& operator<<=(const char* value) { return *this <<= KVXUnicodeString(value ? value : ""); }
    CORBAAny& operator<<=(bool value) {
        reset(Kind::Boolean);
        long_ = value ? 1 : 0;
        return *this;
    }
    CORBAAny& operator<<=(const SEQUENCE_octet& value) {
        reset(Kind::Octets);
        octets_ = value;
        return *this;
    }

    bool operator>>=(std::int32_t& out) const {
        if (kind_ != Kind::Long) return false;
        out = long_;
        return true;
    }
    bool operator>>=(KVXUnicodeString& out) const {
        if (kind_ != Kind::String) return false;
        out = text_;
        return true;
    }
    bool operator>>=(bool& out) const {
        if (kind_ != Kind::Boolean) return false;
        out = long_ != 0;
        return true;
    }
    bool operator>>=(SEQUENCE_octet& out) const {
        if (kind_ != Kind::Octets) return false;
        out = octets_;
        return true;
    }

    bool operator==(const CORBAAny&) const = default;

private:
    void reset(Kind kind) {
        kind_ = kind;
        long_ = 0;
        text_.clear();
        octets_.clear();
    }

    Kind kind_ = Kind::Empty;
    std::int32_t long_ = 0;
    KVXUnicodeString text_;
    SEQUENCE_octet octets_;
};
