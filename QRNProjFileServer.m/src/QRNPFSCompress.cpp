#include "QRNPFSCompress.h"

#include "ByteOrder.h"
#include "QRNError.h"
#include "QRNMemory.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <type_traits>

// --- CRC ---------------------------------------------------------------------

namespace {

// Slicing by eight: kCrc[0] is the byte table, kCrc[k][i] the effect of byte i
// followed by k zero bytes.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t a = i;
        for (int r = 0; r < 8; ++r) a = (a & 1) ? (a >> 1) ^ 0xA3000000u : a >> 1;
        t[0][i] = a;
    }
    for (int k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr CrcTables kCrc = make_crc_tables();
static_assert(kCrc[0][1] == 0x01460000u && kCrc[0][128] == 0xA3000000u && kCrc[0][255] == 0xC2C20000u);

}  // namespace

uint32_t crc_update(int64_t length, const void* bytes, uint32_t crc) {
    if (length <= 0) return crc;
    auto p = static_cast<const uint8_t*>(bytes);
    while (length >= 8) {
        crc ^= base::load_u32le(p);
        crc = kCrc[7][crc & 0xFF] ^ kCrc[6][(crc >> 8) & 0xFF] ^ kCrc[5][(crc >> 16) & 0xFF] ^ kCrc[4][crc >> 24] ^
              kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
        p += 8;
        length -= 8;
    }
    while (length-- > 0) crc = kCrc[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

// --- compressor --------------------------------------------------------------

namespace {

constexpr int32_t kHalf = 32768;
constexpr int32_t kBuckets = 32768;
constexpr int32_t kNodes = 32768;
constexpr int kMaxCandidates = 256;
constexpr int kMinMatch = 3;
constexpr int kMaxMatch = 34;
constexpr int kMinPending = kMaxMatch + 1;  // bytes pending before a token is chosen
constexpr uint32_t kMagic = 0x51524E43;     // "QRNC"
constexpr uint32_t kVersion = 1;

}  // namespace

struct comp_ctx {
    // Window: the lower half holds the previous 32 KB, input goes to the upper half.
    uint8_t window[2 * kHalf];
    int32_t fill;      // bytes in the upper half
    int32_t pos;       // encoding position (window index)
    int32_t pending;   // bytes copied but not yet encoded
    int32_t deferred;  // position whose chain entry waits for its third byte, or -1

    // Hash chains: head per bucket; per ring node the next (older) node, the
    // newer node or -1 - bucket for a chain head, and the window position
    // (-1 when the node is in no chain).
    struct Node {
        int32_t next;
        int32_t prev;
        int32_t pos;
    };
    int32_t head[kBuckets];
    Node nodes[kNodes];
    int32_t ring_next;

    const uint8_t* in;
    int64_t in_left;
    int64_t taken;  // input taken since the last output block

    uint32_t acc;  // bit accumulator: `bits` bits at its low end
    int32_t bits;

    uint8_t out[COMP_OUTPUT_BLOCK];
    int32_t out_fill;

    comp_output_fn output;
    void* user1;
    void* user2;
    void* user3;

    uint32_t crc;
    bool failed;  // an output call failed: the stream is abandoned
};
static_assert(std::is_trivially_default_constructible_v<comp_ctx>);

namespace {

inline int32_t hash_at(const comp_ctx* c, int32_t p) {
    return (c->window[p] + 16 * c->window[p + 1] + 256 * c->window[p + 2]) & (kBuckets - 1);
}

void unlink_node(comp_ctx* c, int32_t n) {
    comp_ctx::Node& node = c->nodes[n];
    if (node.prev >= 0) c->nodes[node.prev].next = node.next;
    else c->head[-1 - node.prev] = node.next;
    if (node.next >= 0) c->nodes[node.next].prev = node.prev;
    node.pos = -1;
}

void insert_position(comp_ctx* c, int32_t p) {
    int32_t n = c->ring_next;
    c->ring_next = (n + 1) & (kNodes - 1);
    if (c->nodes[n].pos >= 0) unlink_node(c, n);  // the oldest node of its chain
    int32_t b = hash_at(c, p);
    int32_t old_head = c->head[b];
    c->nodes[n] = {old_head, -1 - b, p};
    if (old_head >= 0) c->nodes[old_head].prev = n;
    c->head[b] = n;
}

// Common length of the bytes at q and p, at most 34 (q < p; both 34-byte runs
// lie inside the data held).
inline int match_length(const uint8_t* w, int32_t q, int32_t p) {
    const uint8_t* a = w + q;
    const uint8_t* b = w + p;
    int n = 0;
    for (; n < 32; n += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        if (x != y) {
            uint64_t d = x ^ y;
            if constexpr (std::endian::native == std::endian::little) return n + (std::countr_zero(d) >> 3);
            else return n + (std::countl_zero(d) >> 3);
        }
    }
    if (a[32] != b[32]) return 32;
    if (a[33] != b[33]) return 33;
    return kMaxMatch;
}

int deliver(comp_ctx* c, int last) {
    int r = c->output(static_cast<int32_t>(c->taken), c->out_fill, last, c->out, c->user1, c->user2, c->user3);
    c->taken = 0;
    c->out_fill = 0;
    if (r < 0) {
        c->failed = true;
        return -1;
    }
    return 0;
}

// Moves the whole bytes at the high end of the accumulator to the output.
int move_bytes(comp_ctx* c) {
    while (c->bits >= 8) {
        c->bits -= 8;
        c->out[c->out_fill++] = static_cast<uint8_t>(c->acc >> c->bits);
        if (c->out_fill == COMP_OUTPUT_BLOCK && deliver(c, 0) < 0) return -1;
    }
    c->acc &= c->bits ? (uint32_t(1) << c->bits) - 1 : 0;
    return 0;
}

inline int put_bits(comp_ctx* c, uint32_t value, int n) {
    if (c->bits > 32 - n && move_bytes(c) < 0) return -1;
    c->acc = (c->acc << n) | value;
    c->bits += n;
    return 0;
}

inline int put_literal(comp_ctx* c, uint8_t b) {
    if (put_bits(c, 0, 1) < 0) return -1;
    return put_bits(c, b, 8);
}

int put_word(comp_ctx* c, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        if (put_bits(c, (v >> shift) & 0xFF, 8) < 0) return -1;
    return 0;
}

int put_end_marker(comp_ctx* c) {
    if (put_bits(c, 1, 1) < 0 || put_bits(c, 0, 5) < 0) return -1;
    return put_bits(c, 0x7FFF, 15);
}

// Chooses and writes tokens while at least 35 bytes are pending.
int encode_pending(comp_ctx* c) {
    const int32_t data_end = kHalf + c->fill;
    while (c->pending >= kMinPending) {
        const int32_t p = c->pos;
        if (c->deferred >= 0) {
            insert_position(c, c->deferred);
            c->deferred = -1;
        }
        int best_len = 0;
        int32_t best_pos = -1;
        int looked = 0;
        for (int32_t n = c->head[hash_at(c, p)]; n >= 0 && looked < kMaxCandidates; n = c->nodes[n].next, ++looked) {
            int32_t q = c->nodes[n].pos;
            if (q >= p) {
                err_prog(__FILE__, __LINE__, "Offset underflow%d\n", static_cast<int>(q - p));
                return -1;
            }
            // Only a longer match counts: a candidate that differs at the
            // current best length cannot be one.
            if (best_len > 0 && c->window[q + best_len] != c->window[p + best_len]) continue;
            int len = match_length(c->window, q, p);
            if (len > best_len) {
                best_len = len;
                best_pos = q;
                if (len == kMaxMatch) break;  // no later candidate can be longer
            }
        }
        const int32_t distance = p - best_pos;
        if (best_len < kMinMatch || (best_len == kMinMatch && distance == kHalf)) {
            if (put_literal(c, c->window[p]) < 0) return -1;
            insert_position(c, p);
            c->pos = p + 1;
            c->pending -= 1;
            continue;
        }
        if (distance > kHalf) {
            err_prog(__FILE__, __LINE__, "Offset overflow %d\n", static_cast<int>(distance));
            return -1;
        }
        if (put_bits(c, 1, 1) < 0 || put_bits(c, static_cast<uint32_t>(best_len - kMinMatch), 5) < 0 ||
            put_bits(c, static_cast<uint32_t>(distance - 1), 15) < 0)
            return -1;
        for (int32_t q = p; q < p + best_len; ++q) {
            if (q + 2 >= data_end) c->deferred = q;  // its third byte has not arrived
            else insert_position(c, q);
        }
        c->pos = p + best_len;
        c->pending -= best_len;
    }
    return 0;
}

void shift_window(comp_ctx* c) {
    std::memcpy(c->window, c->window + kHalf, kHalf);
    c->pos -= kHalf;
    if (c->deferred >= 0) c->deferred -= kHalf;
    for (int32_t n = 0; n < kNodes; ++n) {
        if (c->nodes[n].pos < 0) continue;
        c->nodes[n].pos -= kHalf;
        if (c->nodes[n].pos < 0) unlink_node(c, n);
    }
    c->fill = 0;
}

}  // namespace

size_t comp_ctx_size() { return sizeof(comp_ctx); }
size_t comp_ctx_align() { return alignof(comp_ctx); }

comp_ctx* comp_alloc() {
    void* p = mem_alloc(sizeof(comp_ctx));
    if (!p) {
        err_prog(__FILE__, __LINE__, "Unable to allocate a compression context (%zu bytes)\n", sizeof(comp_ctx));
        return nullptr;
    }
    return new (p) comp_ctx;
}

void comp_free(comp_ctx* ctx) {
    if (ctx) mem_free(ctx);
}

comp_ctx* comp_place(void* area, size_t size) {
    if (!area || size < sizeof(comp_ctx) || reinterpret_cast<uintptr_t>(area) % alignof(comp_ctx) != 0)
        return nullptr;
    return new (area) comp_ctx;
}

int comp_begin(comp_ctx* c, comp_output_fn output, void* user1, void* user2, void* user3) {
    std::memset(c->window, 0, sizeof c->window);
    c->fill = 0;
    c->pos = kHalf;
    c->pending = 0;
    c->deferred = -1;
    std::fill(std::begin(c->head), std::end(c->head), -1);
    for (auto& node : c->nodes) node = {-1, -1, -1};
    c->ring_next = 0;
    c->in = nullptr;
    c->in_left = 0;
    c->taken = 0;
    c->acc = 0;
    c->bits = 0;
    c->out_fill = 0;
    c->output = output;
    c->user1 = user1;
    c->user2 = user2;
    c->user3 = user3;
    c->crc = 0;
    c->failed = false;
    // The header only fills the accumulator and the output buffer.
    put_word(c, kMagic);
    put_word(c, kVersion);
    put_word(c, 0);
    return 0;
}

int comp_compress(comp_ctx* c, int64_t length, const void* bytes) {
    if (c->failed) return -1;
    if (length < 0) {
        err_prog(__FILE__, __LINE__, "Wrong length (%lld)\n", static_cast<long long>(length));
        return -1;
    }
    c->in = static_cast<const uint8_t*>(bytes);
    c->in_left = length;
    while (c->in_left > 0) {
        if (c->fill == kHalf) shift_window(c);
        int32_t n = static_cast<int32_t>(std::min<int64_t>(c->in_left, kHalf - c->fill));
        std::memcpy(c->window + kHalf + c->fill, c->in, static_cast<size_t>(n));
        c->crc = crc_update(n, c->in, c->crc);
        c->fill += n;
        c->taken += n;
        c->pending += n;
        c->in += n;
        c->in_left -= n;
        if (encode_pending(c) < 0) return -1;
    }
    c->in = nullptr;
    return 0;
}

int comp_end(comp_ctx* c) {
    if (c->failed) return -1;
    for (; c->pending > 0; --c->pending, ++c->pos)
        if (put_literal(c, c->window[c->pos]) < 0) return -1;
    if (put_end_marker(c) < 0 || put_word(c, c->crc) < 0) return -1;
    if (c->bits == 0 && c->out_fill == 0) {
        err_prog(__FILE__, __LINE__, "Nothing to flush\n");
        return -1;
    }
    // Pad to a whole byte and deliver the rest as the last block; a full buffer
    // goes out first as an ordinary block.
    if (c->bits % 8) {
        int pad = 8 - c->bits % 8;
        c->acc <<= pad;
        c->bits += pad;
    }
    while (c->bits >= 8) {
        if (c->out_fill == COMP_OUTPUT_BLOCK && deliver(c, 0) < 0) return -1;
        c->bits -= 8;
        c->out[c->out_fill++] = static_cast<uint8_t>(c->acc >> c->bits);
    }
    c->acc = 0;
    return deliver(c, 1);
}
