#include "QRNPFSUncompress.h"

#include "QRNError.h"
#include "QRNMemory.h"
#include "QRNPFSCompress.h"
#include "QRNPFSError.h"

#include <array>
#include <bit>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cstring>
#include <new>
#include <type_traits>

namespace {

constexpr int32_t kHalf = 32768;
constexpr uint32_t kMagic = 0x51524E43;  // "QRNC"
constexpr uint32_t kVersion = 1;
constexpr int kHeaderBytes = 12;
constexpr int kTokenBits = 21;  // the longest token; decoding waits until it is available
constexpr int32_t kMaxMatch = 34;
// The fast path decodes two tokens a turn while the window has room for two
// of the longest matches; a token's copy may write up to 48 bytes, so up to
// 14 bytes past the end of the window.
constexpr int32_t kFastOutLimit = 2 * kHalf - 2 * kMaxMatch;
constexpr int32_t kWindowSpare = 16;
static_assert(kFastOutLimit + kMaxMatch + 48 <= 2 * kHalf + kWindowSpare);

enum State : int32_t { kHeader = 0, kTokens = 1, kEnded = 2 };

}  // namespace

struct uncomp_ctx {
    int32_t state;
    // Output window: the lower half holds history, new output goes to the upper
    // half; a copy may write a few bytes past its end into the spare bytes.
    uint8_t window[2 * kHalf + kWindowSpare];
    int32_t out_pos;    // next output index in the window
    int64_t total_out;  // bytes written since uncomp_begin

    uint64_t acc;  // `bits` bits at its low end
    int32_t bits;
    const uint8_t* in;
    int64_t in_left;

    uncomp_output_fn output;
    void* user1;
    void* user2;
    void* user3;

    uint32_t crc;         // of the output delivered
    uint32_t stored_crc;  // as read from the stream
    int32_t crc_left;     // CRC bytes still to read
    bool failed;
};
static_assert(std::is_trivially_default_constructible_v<uncomp_ctx>);

namespace {

inline void refill(uncomp_ctx* c) {
    while (c->bits <= 56 && c->in_left > 0) {
        c->acc = (c->acc << 8) | *c->in++;
        c->bits += 8;
        --c->in_left;
    }
}

inline int64_t bits_available(const uncomp_ctx* c) { return c->bits + 8 * c->in_left; }

// Takes n (at most 32) bits; the caller made sure they are available.
inline uint32_t take(uncomp_ctx* c, int n) {
    if (c->bits < n) refill(c);
    c->bits -= n;
    return static_cast<uint32_t>(c->acc >> c->bits) & ((uint32_t(1) << n) - 1);
}

int deliver(uncomp_ctx* c) {
    int32_t n = c->out_pos - kHalf;
    const uint8_t* bytes = c->window + kHalf;
    c->crc = crc_update(n, bytes, c->crc);
    if (c->output(n, bytes, c->user1, c->user2, c->user3) < 0) {
        c->failed = true;
        return -1;
    }
    return 0;
}

int deliver_full_window(uncomp_ctx* c) {
    if (deliver(c) < 0) return -1;
    std::memcpy(c->window, c->window + kHalf, kHalf);
    c->out_pos = kHalf;
    return 0;
}

int corrupt(uncomp_ctx* c, int type) {
    c->failed = true;
    pfs_error(__FILE__, __LINE__, type, nullptr);
    return -1;
}

int read_crc(uncomp_ctx* c) {
    while (c->crc_left > 0 && bits_available(c) >= 8) {
        c->stored_crc = (c->stored_crc << 8) | take(c, 8);
        --c->crc_left;
    }
    if (c->crc_left == 0 && c->stored_crc != c->crc) return corrupt(c, PFS_UNCOMP_CORRUPT1);
    return 0;
}

// Copies a match of `length` bytes from `distance` (1 to 15) back to dst; it
// may write up to 40 bytes. From 8 bytes back the copy goes 8 bytes at a
// time; from 1 byte back it is a fill; from 2 to 7 bytes back the source
// overlaps the copy, so the pattern of the last `distance` bytes is first
// written bytewise up to a multiple of the distance of at least 8 bytes,
// which then serves as the distance of 8-byte copies.
inline void copy_near(uint8_t* dst, int32_t distance, int32_t length) {
    if (distance >= 8) {
        for (int32_t i = 0; i < length; i += 8) std::memcpy(dst + i, dst + i - distance, 8);
        return;
    }
    if (distance == 1) {
        const uint64_t fill = uint64_t(dst[-1]) * 0x0101010101010101u;
        for (int32_t i = 0; i < length; i += 8) std::memcpy(dst + i, &fill, 8);
        return;
    }
    const int32_t period = distance * ((8 + distance - 1) / distance);
    int32_t i = 0;
    for (; i < period && i < length; ++i) dst[i] = dst[i - distance];
    for (; i < length; i += 8) std::memcpy(dst + i, dst + i - period, 8);
}

inline uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// The output length of a token by its first 6 bits: 1 for a literal, else the match's.
constexpr std::array<uint8_t, 64> kTokenLength = [] {
    std::array<uint8_t, 64> a{};
    for (size_t i = 0; i < 64; ++i) a[i] = static_cast<uint8_t>(i < 32 ? 1 : i - 32 + 3);
    return a;
}();

// The 21 bits of the end marker: 1, length code 0, distance code 0x7FFF.
constexpr uint32_t kEndCode = 0x107FFF;

// One token from the top of a left-aligned bit buffer that holds at least 21
// bits, written at op with room for 48 bytes behind it. A literal and a
// match from 16 or more bytes back take the same steps, without a branch
// between them: three 16-byte copies from `distance` back (a literal's
// distance is made 16385 or more, and what its copy brings is overwritten),
// then the first byte stored again (a literal's byte, or the match's first).
// A match from closer is copied apart. False, with nothing taken, at the end
// marker and, where `kNear` says the output began less than a window back,
// at a match that reaches back before `first` (the first output byte): the
// careful path reads these again.
template <bool kNear>
__attribute__((always_inline)) inline bool fast_token(uint64_t& acc, int32_t& bits, uint8_t*& op,
                                                      const uint8_t* first) {
    const uint32_t code = static_cast<uint32_t>(acc >> 43);
    // All ones for a match, 0 for a literal: the selections are masks, so
    // that the compiler cannot turn them back into a branch.
    const uint32_t mask = 0u - (code >> 20);
    const uint32_t length = kTokenLength[code >> 15];
    const uint32_t distance = ((code & 0x7FFF) | (~mask & 0x4000)) + 1;
    if constexpr (kNear) {
        if ((code == kEndCode) | (op - (mask & distance) < first)) return false;
    } else {
        if (code == kEndCode) return false;
    }
    uint8_t* const dst = op;
    const uint8_t* const src = dst - distance;
    if (distance >= 16) {
        const uint32_t byte = (mask & src[0]) | (~mask & ((code >> 12) & 0xFF));
        std::memcpy(dst, src, 16);
        std::memcpy(dst + 16, src + 16, 16);
        std::memcpy(dst + 32, src + 32, 16);
        dst[0] = static_cast<uint8_t>(byte);
    } else {
        copy_near(dst, static_cast<int32_t>(distance), static_cast<int32_t>(length));
    }
    op += length;
    const int32_t n = static_cast<int32_t>(9 + ((static_cast<int64_t>(acc) >> 63) & 12));
    acc <<= n;
    bits -= n;
    return true;
}

// Six literals from a left-aligned bit buffer whose flags were found to be 0.
inline void store_six_literals(uint8_t* o, uint64_t top) {
    o[0] = static_cast<uint8_t>(top >> 55);
    o[1] = static_cast<uint8_t>(top >> 46);
    o[2] = static_cast<uint8_t>(top >> 37);
    o[3] = static_cast<uint8_t>(top >> 28);
    o[4] = static_cast<uint8_t>(top >> 19);
    o[5] = static_cast<uint8_t>(top >> 10);
}

// The flag bits of six literals in a left-aligned bit buffer, and their bytes.
constexpr uint64_t kSixLiteralFlags = (uint64_t(1) << 63) | (uint64_t(1) << 54) | (uint64_t(1) << 45) |
                                      (uint64_t(1) << 36) | (uint64_t(1) << 27) | (uint64_t(1) << 18);
constexpr uint64_t kSixLiteralBytes = (uint64_t(0xFF) << 55) | (uint64_t(0xFF) << 46) | (uint64_t(0xFF) << 37) |
                                      (uint64_t(0xFF) << 28) | (uint64_t(0xFF) << 19) | (uint64_t(0xFF) << 10);

#if defined(__x86_64__)
// Whether the processor extracts bits (PEXT) in one quick step: it has BMI2
// and is not one of the AMD families that run PEXT as a slow microcoded loop.
bool fast_pext() {
    static const bool fast = __builtin_cpu_supports("bmi2") && !__builtin_cpu_is("amdfam15h") &&
                             !__builtin_cpu_is("amdfam17h");
    return fast;
}

// The literal run of decode_fast with PEXT: the six bytes of six literals
// come out of the bit buffer in one step and go out in one 8-byte store (the
// window has room behind); two such steps a turn while the input and the
// window have room for them.
__attribute__((target("bmi2"))) void literal_run_pext(const uint8_t* in0, int64_t* pos_io, const uint8_t* end,
                                                     uint8_t** o_io, uint8_t* o_last) {
    int64_t pos = *pos_io;
    uint8_t* o = *o_io;
    // Twelve literals a turn while there is room for them.
    while (in0 + ((pos + 54) >> 3) + 8 <= end && o + 6 <= o_last) {
        uint64_t v, u;
        std::memcpy(&v, in0 + (pos >> 3), 8);
        std::memcpy(&u, in0 + ((pos + 54) >> 3), 8);
        v = __builtin_bswap64(v) << (pos & 7);
        u = __builtin_bswap64(u) << ((pos + 54) & 7);
        if ((v | u) & kSixLiteralFlags) break;
        const uint64_t a = __builtin_bswap64(_pext_u64(v, kSixLiteralBytes) << 16);
        const uint64_t b = __builtin_bswap64(_pext_u64(u, kSixLiteralBytes) << 16);
        std::memcpy(o, &a, 8);
        std::memcpy(o + 6, &b, 8);
        o += 12;
        pos += 108;
    }
    // Then six at a time.
    while (in0 + (pos >> 3) + 8 <= end && o <= o_last) {
        uint64_t v;
        std::memcpy(&v, in0 + (pos >> 3), 8);
        v = __builtin_bswap64(v) << (pos & 7);
        if (v & kSixLiteralFlags) break;
        const uint64_t bytes = __builtin_bswap64(_pext_u64(v, kSixLiteralBytes) << 16);
        std::memcpy(o, &bytes, 8);
        o += 6;
        pos += 54;
    }
    *pos_io = pos;
    *o_io = o;
}
#endif

// Tokens while at least 8 input bytes and room for two of the longest
// matches remain, two a turn: the bit buffer, left-aligned, is topped up to
// 56-63 bits from one 8-byte load without a branch (bits below the count are
// those of the next bytes, loaded again by the next top-up), and no token
// needs a test for the end of the window or of the input. Six literals take
// 54 bits: when the next six flag bits are all 0 (a run of literals, as
// incompressible data gives), they are stored in one step.
template <bool kNear>
__attribute__((always_inline)) inline void decode_fast_body(uncomp_ctx* c) {
    const uint8_t* const in0 = c->in;  // bytes from here on are at hand
    const uint8_t* in = c->in;
    const uint8_t* const end = in + c->in_left;
    uint8_t* const w = c->window;
    uint8_t* op = w + c->out_pos;
    uint8_t* const op0 = op;
    uint8_t* const op_last = w + kFastOutLimit;
    // Where the output began (only when less than a window back).
    const uint8_t* const first = kNear ? op - c->total_out : w;
    int32_t bits = c->bits;  // 0 to 64
    uint64_t acc = bits == 0 ? 0 : c->acc << (64 - bits);
    const auto room = [&] { return end - in >= 8 && op <= op_last; };
    const auto top_up = [&] {  // bits is below 56
        acc |= load_be64(in) >> bits;
        in += (63 - bits) >> 3;
        bits |= 56;
    };
    if (!room()) return;
    if (bits < 56) top_up();
    for (;;) {
        if ((acc & kSixLiteralFlags) == 0) {
            if ((in - in0) * 8 < bits) {
                // Some of the buffered bits came before this block.
                store_six_literals(op, acc);
                op += 6;
                acc <<= 54;
                bits -= 54;
            } else {
                // A run of literals, read straight from the block at a bit
                // position: six literals per 8-byte load, while the next six
                // flags are 0. The bit buffer is set up again behind the run.
                int64_t pos = (in - in0) * 8 - bits;  // next bit, counted from in0
                uint8_t* o = op;
                uint8_t* const o_last = w + 2 * kHalf - kMaxMatch - 6;
                store_six_literals(o, acc);  // the six found above
                o += 6;
                pos += 54;
#if defined(__x86_64__)
                if (fast_pext()) {
                    literal_run_pext(in0, &pos, end, &o, o_last);
                } else
#endif
                {
                    while (in0 + (pos >> 3) + 8 <= end && o <= o_last) {
                        const uint64_t v = load_be64(in0 + (pos >> 3)) << (pos & 7);
                        if (v & kSixLiteralFlags) break;
                        store_six_literals(o, v);
                        o += 6;
                        pos += 54;
                    }
                }
                op = o;
                in = in0 + (pos >> 3);
                acc = uint64_t(*in++) << (56 + (pos & 7));
                bits = 8 - static_cast<int32_t>(pos & 7);
            }
            if (!room()) break;
            top_up();
            continue;
        }
        if (!fast_token<kNear>(acc, bits, op, first) || !fast_token<kNear>(acc, bits, op, first) || !room()) break;
        top_up();
    }
    c->acc = bits == 0 ? 0 : acc >> (64 - bits);
    c->bits = bits;
    c->in = in;
    c->in_left = end - in;
    c->out_pos = static_cast<int32_t>(op - w);
    c->total_out += op - op0;
}

#if defined(__x86_64__)
// The same, compiled for processors with BMI2, whose shifts by a count in a
// register take one step: the bit buffer is shifted at every token.
template <bool kNear>
__attribute__((target("bmi2"))) void decode_fast_bmi2(uncomp_ctx* c) {
    decode_fast_body<kNear>(c);
}

bool have_bmi2() {
    static const bool yes = __builtin_cpu_supports("bmi2");
    return yes;
}
#endif

// A match can reach before the first output byte only while the output
// began less than a window back; the fast path tests it only then.
void decode_fast(uncomp_ctx* c) {
    const bool near = c->total_out < c->out_pos;
#if defined(__x86_64__)
    if (have_bmi2()) return near ? decode_fast_bmi2<true>(c) : decode_fast_bmi2<false>(c);
#endif
    return near ? decode_fast_body<true>(c) : decode_fast_body<false>(c);
}

int decode_tokens(uncomp_ctx* c) {
    while (bits_available(c) >= kTokenBits) {
        if (c->in_left >= 8 && c->out_pos <= kFastOutLimit) {
            decode_fast(c);
            if (bits_available(c) < kTokenBits) break;
        }
        // One token read with every test: near the end of the input or of the
        // window, and the end marker.
        if (c->bits < kTokenBits) refill(c);
        if (take(c, 1) == 0) {
            if (c->out_pos == 2 * kHalf && deliver_full_window(c) < 0) return -1;
            c->window[c->out_pos++] = static_cast<uint8_t>(take(c, 8));
            ++c->total_out;
            continue;
        }
        uint32_t l = take(c, 5);
        uint32_t d = take(c, 15);
        if (l == 0 && d == 0x7FFF) {
            if (deliver(c) < 0) return -1;
            c->state = kEnded;
            c->crc_left = 4;
            c->stored_crc = 0;
            return read_crc(c);
        }
        const int32_t length = static_cast<int32_t>(l) + 3;
        const int32_t distance = static_cast<int32_t>(d) + 1;
        if (distance > c->total_out) return corrupt(c, PFS_UNCOMP_CORRUPT1);
        // A literal may have left the upper half full.
        if (c->out_pos == 2 * kHalf && deliver_full_window(c) < 0) return -1;
        if (c->out_pos + length < 2 * kHalf && distance >= length) {
            std::memcpy(c->window + c->out_pos, c->window + c->out_pos - distance, static_cast<size_t>(length));
            c->out_pos += length;
        } else {
            for (int32_t i = 0; i < length; ++i) {
                c->window[c->out_pos] = c->window[c->out_pos - distance];
                if (++c->out_pos == 2 * kHalf && deliver_full_window(c) < 0) return -1;
            }
        }
        c->total_out += length;
    }
    return 0;
}

}  // namespace

size_t uncomp_ctx_size() { return sizeof(uncomp_ctx); }
size_t uncomp_ctx_align() { return alignof(uncomp_ctx); }

uncomp_ctx* uncomp_alloc() {
    void* p = mem_alloc(sizeof(uncomp_ctx));
    if (!p) {
        err_prog(__FILE__, __LINE__, "Unable to allocate a decompression context (%zu bytes)\n", sizeof(uncomp_ctx));
        return nullptr;
    }
    return new (p) uncomp_ctx;
}

void uncomp_free(uncomp_ctx* ctx) {
    if (ctx) mem_free(ctx);
}

uncomp_ctx* uncomp_place(void* area, size_t size) {
    if (!area || size < sizeof(uncomp_ctx) || reinterpret_cast<uintptr_t>(area) % alignof(uncomp_ctx) != 0)
        return nullptr;
    return new (area) uncomp_ctx;
}

void uncomp_begin(uncomp_ctx* c, uncomp_output_fn output, void* user1, void* user2, void* user3) {
    c->state = kHeader;
    std::memset(c->window, 0, sizeof c->window);
    c->out_pos = kHalf;
    c->total_out = 0;
    c->acc = 0;
    c->bits = 0;
    c->in = nullptr;
    c->in_left = 0;
    c->output = output;
    c->user1 = user1;
    c->user2 = user2;
    c->user3 = user3;
    c->crc = 0;
    c->stored_crc = 0;
    c->crc_left = 0;
    c->failed = false;
}

int uncomp_uncompress(uncomp_ctx* c, int64_t length, const void* bytes) {
    if (c->failed) return -1;
    if (length < 0) {
        err_prog(__FILE__, __LINE__, "Wrong length (%lld)\n", static_cast<long long>(length));
        c->failed = true;
        return -1;
    }
    if (length == 0) return 0;
    c->in = static_cast<const uint8_t*>(bytes);
    c->in_left = length;
    int r = 0;
    switch (c->state) {
    case kHeader: {
        if (length < kHeaderBytes) {
            err_prog(__FILE__, __LINE__, "Premature end of version\n");
            c->failed = true;
            r = -1;
            break;
        }
        uint32_t words[3];
        for (uint32_t& w : words) w = (take(c, 16) << 16) | take(c, 16);
        if (words[0] != kMagic) {
            r = corrupt(c, PFS_UNCOMP_MAGIC);
            break;
        }
        if (words[1] != kVersion) {
            r = corrupt(c, PFS_UNCOMP_VER);
            break;
        }
        c->state = kTokens;
        r = decode_tokens(c);
        break;
    }
    case kTokens: r = decode_tokens(c); break;
    default: r = read_crc(c); break;
    }
    // The few bits left over (fewer than a token, or than a CRC byte) move to
    // the accumulator, since the caller's block is not kept; bytes behind a
    // complete stream are ignored.
    if (r == 0) refill(c);
    c->in = nullptr;
    c->in_left = 0;
    return r;
}

int uncomp_end(uncomp_ctx* c) {
    if (c->failed) return -1;
    switch (c->state) {
    case kHeader: return 0;
    case kTokens: return corrupt(c, PFS_UNCOMP_CORRUPT2);
    default: return c->crc_left > 0 ? corrupt(c, PFS_UNCOMP_CORRUPT3) : 0;
    }
}
