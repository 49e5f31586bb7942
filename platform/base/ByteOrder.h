// Fixed-width integer access to byte buffers in an explicit byte order.
// Stored records are always read and written through these helpers (or packed
// structs of fixed-width types): never by overlaying native structs.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace base {

enum class ByteOrder : uint8_t { Little, Big };

// A target whose native order is neither little nor big also reports Big.
constexpr ByteOrder machine_order() noexcept {
    return std::endian::native == std::endian::little ? ByteOrder::Little : ByteOrder::Big;
}

// v is promoted to int, so v << 8 keeps bits above the sixteenth until the cast drops them: 0x1234
// gives 0x123412, cut to 0x3412.
constexpr uint16_t swap16(uint16_t v) noexcept { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
constexpr uint32_t swap32(uint32_t v) noexcept {
    // Only the two middle bytes need a mask, since the shifts by 24 push the other bytes out.
    // 0x11223344 becomes 0x11 | 0x2200 | 0x330000 | 0x44000000, which is 0x44332211.
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}
constexpr uint64_t swap64(uint64_t v) noexcept {
    // The low half is swapped and becomes the high half. It is widened first, because shifting a
    // 32-bit value by 32 is undefined.
    return (static_cast<uint64_t>(swap32(static_cast<uint32_t>(v))) << 32) | swap32(static_cast<uint32_t>(v >> 32));
}

// --- little-endian -----------------------------------------------------------
inline uint16_t load_u16le(const void* p) noexcept {
    // Reading single bytes means p needs no alignment and the result does not depend on the
    // machine's own order. The caller must provide two readable bytes.
    auto b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t load_u32le(const void* p) noexcept {
    auto b = static_cast<const uint8_t*>(p);
    // Each byte is widened to unsigned before its shift; as a promoted int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}
inline uint64_t load_u64le(const void* p) noexcept {
    auto b = static_cast<const uint8_t*>(p);
    // The first four bytes are the low half, the reverse of load_u64be.
    return uint64_t(load_u32le(b)) | (uint64_t(load_u32le(b + 4)) << 32);
}
inline void store_u16le(void* p, uint16_t v) noexcept {
    auto b = static_cast<uint8_t*>(p);
    // The casts keep the lowest eight bits, so 0x1234 is stored as 34 12.
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
}
inline void store_u32le(void* p, uint32_t v) noexcept {
    auto b = static_cast<uint8_t*>(p);
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
    b[2] = uint8_t(v >> 16);
    b[3] = uint8_t(v >> 24);
}
inline void store_u64le(void* p, uint64_t v) noexcept {
    auto b = static_cast<uint8_t*>(p);
    store_u32le(b, uint32_t(v));
    store_u32le(b + 4, uint32_t(v >> 32));
}

// --- big-endian --------------------------------------------------------------
inline uint16_t load_u16be(const void* p) noexcept {
    auto b = static_cast<const uint8_t*>(p);
    // The first byte is the most significant one: 12 34 reads as 0x1234.
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline uint32_t load_u32be(const void* p) noexcept {
    auto b = static_cast<const uint8_t*>(p);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}
inline uint64_t load_u64be(const void* p) noexcept {
    auto b = static_cast<const uint8_t*>(p);
    return (uint64_t(load_u32be(b)) << 32) | uint64_t(load_u32be(b + 4));
}
inline void store_u16be(void* p, uint16_t v) noexcept {
    auto b = static_cast<uint8_t*>(p);
    b[0] = uint8_t(v >> 8);
    b[1] = uint8_t(v);
}
inline void store_u32be(void* p, uint32_t v) noexcept {
    auto b = static_cast<uint8_t*>(p);
    b[0] = uint8_t(v >> 24);
    b[1] = uint8_t(v >> 16);
    b[2] = uint8_t(v >> 8);
    b[3] = uint8_t(v);
}
inline void store_u64be(void* p, uint64_t v) noexcept {
    auto b = static_cast<uint8_t*>(p);
    // The high half goes first, so the eight bytes run from most to least significant.
    store_u32be(b, uint32_t(v >> 32));
    store_u32be(b + 4, uint32_t(v));
}

// --- chosen order, at a byte offset ------------------------------------------
inline uint16_t load_u16(const void* buf, size_t off, ByteOrder o) noexcept {
    // off counts bytes, not elements, and is not checked here; a caller can test it beforehand
    // with in_bounds and a length of 2.
    auto p = static_cast<const uint8_t*>(buf) + off;
    return o == ByteOrder::Little ? load_u16le(p) : load_u16be(p);
}
inline uint32_t load_u32(const void* buf, size_t off, ByteOrder o) noexcept {
    auto p = static_cast<const uint8_t*>(buf) + off;
    return o == ByteOrder::Little ? load_u32le(p) : load_u32be(p);
}
inline uint64_t load_u64(const void* buf, size_t off, ByteOrder o) noexcept {
    auto p = static_cast<const uint8_t*>(buf) + off;
    return o == ByteOrder::Little ? load_u64le(p) : load_u64be(p);
}
inline int16_t load_i16(const void* buf, size_t off, ByteOrder o) noexcept {
    // The cast keeps the bit pattern as two's complement, so 0xFFFE loads as -2.
    return static_cast<int16_t>(load_u16(buf, off, o));
}
inline int32_t load_i32(const void* buf, size_t off, ByteOrder o) noexcept {
    return static_cast<int32_t>(load_u32(buf, off, o));
}
inline int64_t load_i64(const void* buf, size_t off, ByteOrder o) noexcept {
    return static_cast<int64_t>(load_u64(buf, off, o));
}
inline void store_u16(void* buf, size_t off, uint16_t v, ByteOrder o) noexcept {
    auto p = static_cast<uint8_t*>(buf) + off;
    o == ByteOrder::Little ? store_u16le(p, v) : store_u16be(p, v);
}
inline void store_u32(void* buf, size_t off, uint32_t v, ByteOrder o) noexcept {
    auto p = static_cast<uint8_t*>(buf) + off;
    o == ByteOrder::Little ? store_u32le(p, v) : store_u32be(p, v);
}
inline void store_u64(void* buf, size_t off, uint64_t v, ByteOrder o) noexcept {
    auto p = static_cast<uint8_t*>(buf) + off;
    o == ByteOrder::Little ? store_u64le(p, v) : store_u64be(p, v);
}
inline void store_i16(void* buf, size_t off, int16_t v, ByteOrder o) noexcept {
    // The conversion to unsigned is modulo 65536, so -2 is stored as 0xFFFE and load_i16 gives it
    // back.
    store_u16(buf, off, static_cast<uint16_t>(v), o);
}
inline void store_i32(void* buf, size_t off, int32_t v, ByteOrder o) noexcept {
    store_u32(buf, off, static_cast<uint32_t>(v), o);
}
inline void store_i64(void* buf, size_t off, int64_t v, ByteOrder o) noexcept {
    store_u64(buf, off, static_cast<uint64_t>(v), o);
}

// 32-bit reals travel as their bit pattern.
inline float load_f32(const void* buf, size_t off, ByteOrder o) noexcept {
    // bit_cast reinterprets the loaded bits, where a static_cast would convert the integer's
    // numeric value. With IEEE 754 floats, 0x3F800000 loads as 1.0f.
    return std::bit_cast<float>(load_u32(buf, off, o));
}
inline double load_f64(const void* buf, size_t off, ByteOrder o) noexcept {
    return std::bit_cast<double>(load_u64(buf, off, o));
}
inline void store_f32(void* buf, size_t off, float v, ByteOrder o) noexcept {
    store_u32(buf, off, std::bit_cast<uint32_t>(v), o);
}
inline void store_f64(void* buf, size_t off, double v, ByteOrder o) noexcept {
    // bit_cast compiles only when both types have the same size, so this needs a 64-bit double.
    store_u64(buf, off, std::bit_cast<uint64_t>(v), o);
}

// In-place reversal of N-byte words over a region (used to convert whole areas).
inline void swap_words(void* buf, size_t bytes, size_t word) noexcept {
    auto p = static_cast<uint8_t*>(buf);
    // word must be at least 1, as the loop advances by it. Trailing bytes that do not fill a word
    // stay as they are: with 10 bytes and words of 4, bytes 8 and 9 are untouched.
    for (size_t i = 0; i + word <= bytes; i += word)
        for (size_t a = i, b = i + word - 1; a < b; ++a, --b) {
            // The two indexes close in from the ends of the word and stop when they meet, so the
            // middle byte of an odd-sized word keeps its place.
            uint8_t t = p[a];
            p[a] = p[b];
            p[b] = t;
        }
}

// True when [off, off+len) lies inside a buffer of `size` bytes; safe against overflow.
constexpr bool in_bounds(uint64_t off, uint64_t len, uint64_t size) noexcept {
    // The first test must come first, as it keeps size - off from wrapping. off + len is never
    // formed: off 8 with len 2^64 - 4 would wrap to 4, but here len is compared with size - 8. An
    // empty range at off == size is accepted.
    return off <= size && len <= size - off;
}

}  // namespace base
