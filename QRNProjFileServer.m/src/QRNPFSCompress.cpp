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
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

namespace {

uint32_t crc_slice8(int64_t length, const uint8_t* p, uint32_t crc) {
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

#if defined(__x86_64__)
// Folding with carry-less multiplication. A 16-byte register read as a
// little-endian number holds, bit i, the coefficient of x^(127 - i) of its
// piece of the message (the CRC is reflected). Moving a register F bits
// further is multiplying it by x^F modulo the polynomial: its low half times
// K1 = x^(F+63) mod P and its high half times K2 = x^(F-1) mod P, both
// bit-reversed over 64 bits (the product of two reversed 64-bit numbers is the
// reversed product shifted by one). Every register is folded into the next
// 64 (or 16) bytes, so the message keeps its CRC; the last register and the
// tail go through the tables.
constexpr uint64_t kFold512[2] = {0x3b632b5500000000ull, 0x35602a7000000000ull};
constexpr uint64_t kFold384[2] = {0xd555c61a00000000ull, 0x40c6324500000000ull};
constexpr uint64_t kFold256[2] = {0x5d05533600000000ull, 0x4600474700000000ull};
constexpr uint64_t kFold128[2] = {0x476b950000000000ull, 0x4700011100000000ull};

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i constants(const uint64_t (&k)[2]) {
    return _mm_set_epi64x(static_cast<long long>(k[1]), static_cast<long long>(k[0]));
}

// At least 64 bytes.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc_clmul(int64_t length, const uint8_t* p, uint32_t crc) {
    auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    p += 64;
    length -= 64;
    const __m128i k512 = constants(kFold512);
    while (length >= 64) {
        x0 = _mm_xor_si128(fold(x0, k512), load(p));
        x1 = _mm_xor_si128(fold(x1, k512), load(p + 16));
        x2 = _mm_xor_si128(fold(x2, k512), load(p + 32));
        x3 = _mm_xor_si128(fold(x3, k512), load(p + 48));
        p += 64;
        length -= 64;
    }
    __m128i x = _mm_xor_si128(_mm_xor_si128(fold(x0, constants(kFold384)), fold(x1, constants(kFold256))),
                              _mm_xor_si128(fold(x2, constants(kFold128)), x3));
    const __m128i k128 = constants(kFold128);
    while (length >= 16) {
        x = _mm_xor_si128(fold(x, k128), load(p));
        p += 16;
        length -= 16;
    }
    alignas(16) uint8_t last[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(last), x);
    return crc_slice8(length, p, crc_slice8(16, last, 0));
}

bool have_clmul() {
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return yes;
}
#endif

}  // namespace

uint32_t crc_update(int64_t length, const void* bytes, uint32_t crc) {
    if (length <= 0) return crc;
    auto p = static_cast<const uint8_t*>(bytes);
#if defined(__x86_64__)
    if (length >= 64 && have_clmul()) return crc_clmul(length, p, crc);
#endif
    return crc_slice8(length, p, crc);
}

// --- compressor --------------------------------------------------------------

namespace {

constexpr int32_t kHalf = 32768;
constexpr int32_t kBuckets = 32768;
constexpr int kMaxCandidates = 256;
constexpr int kMinMatch = 3;
constexpr int kMaxMatch = 34;
constexpr int kMinPending = kMaxMatch + 1;  // bytes pending before a token is chosen
constexpr uint32_t kMagic = 0x51524E43;     // "QRNC"
constexpr uint32_t kVersion = 1;

// Finder tables: besides the format's chains (by its 15-bit hash), positions
// are chained by a hash of their first kPrefix[i] bytes (level i), so that a
// search walks only past candidates that share at least that many bytes with
// the position, and a candidate that cannot be longer than the best match so
// far is mostly not visited at all.
constexpr int kPrefix[] = {4, 8};
constexpr int kLevels = static_cast<int>(std::size(kPrefix));
constexpr int kWideBits = 15;
constexpr int32_t kWideHeads = 1 << kWideBits;
// Chain entries are window positions plus `base`; base grows by 32768 at every
// window move and by 65536 at every comp_begin, so older entries fall below
// every limit without being cleared. kEmpty lies below every limit.
constexpr int32_t kEmpty = INT32_MIN / 2;
constexpr int32_t kRebaseAt = 1 << 30;

}  // namespace

struct comp_ctx {
    // Window: the lower half holds the previous 32 KB, input goes to the upper
    // half; 8 spare bytes let a word load start at any byte of the data.
    uint8_t window[2 * kHalf + 8];
    int32_t fill;     // bytes in the upper half
    int32_t pos;      // encoding position (window index)
    int32_t pending;  // bytes copied but not yet encoded
    int32_t entered;  // window index: every position below it is in the chains
    int32_t base;     // chain entry = window index + base

    // The format's chains: bucket[b].head is the newest entry with hash b;
    // node[q % 32768] holds, for the entry q, the entry before it with the same
    // hash (prev) and how many positions had that hash before q (seq;
    // bucket[b].count is the total), so that count - 1 - seq is q's place in
    // its chain. A chain is read newest first down to the oldest candidate
    // only: every position is entered in order, and a slot is reused only by
    // the position 32768 later, which is entered after every search that could
    // reach the old one. The same chains by the prefix hash of each level
    // (wide_head, wide). What a search reads of one entry lies together.
    struct Node {
        int32_t prev;
        uint32_t seq;
        int32_t wide[kLevels];
    };
    Node node[kHalf];
    struct Bucket {
        int32_t head;
        uint32_t count;
    };
    Bucket bucket[kBuckets];
    int32_t wide_head[kLevels][kWideHeads];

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

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The format's hash of the three bytes at p.
inline int32_t hash_at(const uint8_t* w, int32_t p) {
    return (w[p] + 16 * w[p + 1] + 256 * w[p + 2]) & (kBuckets - 1);
}

inline constexpr uint64_t low_bytes(int n) { return n >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * n)) - 1; }

// The hash of the first kPrefix[level] bytes at w + p.
template <int level>
inline uint32_t prefix_hash(const uint8_t* w, int32_t p) {
    constexpr int n = kPrefix[level];
    static_assert(n >= 4 && n <= kMaxMatch);
    constexpr uint64_t k[] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                              0xD6E8FEB86659FD93ull, 0xFF51AFD7ED558CCDull};
    uint64_t h = (load64(w + p) & low_bytes(n)) * k[0];
    for (int i = 1; 8 * i < n; ++i) h ^= (load64(w + p + 8 * i) & low_bytes(n - 8 * i)) * k[i];
    return static_cast<uint32_t>(h >> (64 - kWideBits));
}

constexpr int kHashed = std::max(3, kPrefix[kLevels - 1]);  // bytes that any hash of a position reads

// Whether the bytes every hash of q reads are those of q - 1 (q is inside a
// run of one byte value).
inline bool same_as_previous(const uint8_t* w, int32_t q) {
    uint64_t d = 0;
    for (int i = 0; 8 * i < kHashed; ++i)
        d |= (load64(w + q - 1 + 8 * i) ^ load64(w + q + 8 * i)) & low_bytes(kHashed - 8 * i);
    return d == 0;
}

// Enters the positions below p (each of them has its 35 bytes in the window).
template <int... L>
inline void enter_positions(comp_ctx* c, int32_t p, std::integer_sequence<int, L...>) {
    const uint8_t* w = c->window;
    for (int32_t q = c->entered; q < p;) {
        // Every hash first: the window is read before any table is written.
        const int32_t b = hash_at(w, q);
        const uint32_t h[kLevels] = {prefix_hash<L>(w, q)...};
        const int32_t v = q + c->base;
        comp_ctx::Bucket& bucket = c->bucket[b];
        if (bucket.head == v - 1 && same_as_previous(w, q)) {
            // A run: q - 1, entered just before, has every hash of q, so it
            // heads every chain q joins; so does each next position of the
            // run, and the heads need writing only at its end.
            comp_ctx::Node n{v - 1, bucket.count, {(static_cast<void>(L), v - 1)...}};
            int32_t e = q;
            do {
                c->node[e & (kHalf - 1)] = n;
                ++n.prev;
                ++n.seq;
                ((++n.wide[L]), ...);
                ++e;
            } while (e < p && same_as_previous(w, e));
            const int32_t newest = n.prev;
            bucket = {newest, n.seq};
            ((c->wide_head[L][h[L]] = newest), ...);
            q = e;
            continue;
        }
        comp_ctx::Node n;
        n.prev = bucket.head;
        n.seq = bucket.count;
        bucket = {v, n.seq + 1};
        ((n.wide[L] = c->wide_head[L][h[L]], c->wide_head[L][h[L]] = v), ...);
        c->node[q & (kHalf - 1)] = n;
        ++q;
    }
    if (p > c->entered) c->entered = p;
}

inline void enter_positions(comp_ctx* c, int32_t p) {
    enter_positions(c, p, std::make_integer_sequence<int, kLevels>{});
}

void init_tables(comp_ctx* c) {
    comp_ctx::Node empty{kEmpty, 0, {}};
    std::fill(std::begin(empty.wide), std::end(empty.wide), kEmpty);
    std::fill(std::begin(c->node), std::end(c->node), empty);
    std::fill(std::begin(c->bucket), std::end(c->bucket), comp_ctx::Bucket{kEmpty, 0});
    for (auto& h : c->wide_head) std::fill(std::begin(h), std::end(h), kEmpty);
    c->base = 0;
}

// Keeps base and the entries small: every entry moves down by base, and one
// that is out of reach anyway becomes kEmpty.
void rebase(comp_ctx* c) {
    const int32_t base = c->base;
    auto move = [base](int32_t& v) {
        const int64_t moved = int64_t(v) - base;
        v = moved < -2 * kHalf ? kEmpty : static_cast<int32_t>(moved);
    };
    for (comp_ctx::Node& n : c->node) {
        move(n.prev);
        for (int32_t& v : n.wide) move(v);
    }
    for (comp_ctx::Bucket& b : c->bucket) move(b.head);
    for (auto& h : c->wide_head)
        for (int32_t& v : h) move(v);
    c->base = 0;
}

// Common length of the bytes at q and p, at most 34 (q < p; both 34-byte runs
// lie inside the data held).
inline int match_length(const uint8_t* w, int32_t q, int32_t p) {
    const uint8_t* a = w + q;
    const uint8_t* b = w + p;
    int n = 0;
    for (; n < 32; n += 8) {
        uint64_t d = load64(a + n) ^ load64(b + n);
        if (d != 0) {
            if constexpr (std::endian::native == std::endian::little) return n + (std::countr_zero(d) >> 3);
            else return n + (std::countl_zero(d) >> 3);
        }
    }
    if (a[32] != b[32]) return 32;
    if (a[33] != b[33]) return 33;
    return kMaxMatch;
}

struct Match {
    int len;      // 0 when no candidate shares 3 bytes with p
    int32_t pos;  // window index
};

// The level whose prefix is the longest not longer than n.
constexpr int level_for(int n) {
    int l = -1;
    for (int i = 0; i < kLevels; ++i)
        if (kPrefix[i] <= n) l = i;
    return l;
}

// How many bytes from x on equal the byte at x, at most 35 (the 35 bytes at
// x lie inside the data held; the word loads may read the spare bytes).
inline int run_length(const uint8_t* w, int32_t x) {
    const uint64_t same = 0x0101010101010101ull * w[x];
    for (int n = 0; n < kMaxMatch + 1; n += 8) {
        const uint64_t d = load64(w + x + n) ^ same;
        if (d != 0) {
            const int k = std::endian::native == std::endian::little ? std::countr_zero(d) : std::countl_zero(d);
            return std::min(kMaxMatch + 1, n + (k >> 3));
        }
    }
    return kMaxMatch + 1;
}

// How many of the bytes just below x (x - 1, x - 2, ...) equal b, at most
// `most` (at most x).
inline int run_below(const uint8_t* w, int32_t x, uint8_t b, int most) {
    const uint64_t same = 0x0101010101010101ull * b;
    int n = 0;
    while (n < most) {
        if (x - n < 8) {
            while (n < most && w[x - n - 1] == b) ++n;
            return n;
        }
        const uint64_t d = load64(w + x - n - 8) ^ same;
        if (d != 0) {
            const int k = std::endian::native == std::endian::little ? std::countl_zero(d) : std::countr_zero(d);
            return std::min(most, n + (k >> 3));
        }
        n += 8;
    }
    return most;
}

struct Search {
    int32_t p;
    int32_t limit;  // the oldest entry in reach
    uint32_t last;  // place of the newest entry in p's chain of the format
    int run;        // run_length at p
};

// The first kPrefix[level] bytes at x, as words to compare.
template <int level>
struct Prefix {
    static constexpr int n = kPrefix[level];
    static constexpr int words = (n + 7) / 8;
    uint64_t word[words];
    explicit Prefix(const uint8_t* x) {
        for (int i = 0; i < words; ++i) word[i] = load64(x + 8 * i) & low_bytes(n - 8 * i);
    }
    bool same(const uint8_t* x) const {
        uint64_t d = 0;
        for (int i = 0; i < words; ++i) d |= (load64(x + 8 * i) & low_bytes(n - 8 * i)) ^ word[i];
        return d == 0;
    }
};

// Walks level L's chain for candidates longer than best; true when it found
// one that a higher level can go on from, false when the search is over.
// `runs`: p begins with a run of one byte at least as long as the prefix.
template <int L, bool runs>
inline bool walk_level(comp_ctx* c, const Search& s, Match& best) {
    const uint8_t* w = c->window;
    const int32_t base = c->base;
    const int32_t p = s.p;
    int len = best.len;
    int32_t pos = best.pos;
    int32_t v;
    // best.pos shares best.len bytes with p: it is on this level's chain when
    // that covers the prefix, else the walk starts at p's head and passes the
    // entries newer than best.pos (other prefixes of the same hash).
    if (len >= kPrefix[L]) {
        v = c->node[pos & (kHalf - 1)].wide[L];
    } else {
        v = c->wide_head[L][prefix_hash<L>(w, p)];
        while (v >= pos + base) v = c->node[(v - base) & (kHalf - 1)].wide[L];
    }
    const Prefix<L> prefix(w + p);
    constexpr int next_level = L + 1 < kLevels ? kPrefix[L + 1] : kMaxMatch + 1;
    bool more = false;
    uint8_t next = w[p + len];  // the byte a longer match must have next
    while (v >= s.limit) {
        const int32_t r = v - base;
        const comp_ctx::Node& n = c->node[r & (kHalf - 1)];
        v = n.wide[L];
        if (!prefix.same(w + r)) continue;
        // r has p's hash: its place in p's chain decides, and every older
        // entry of the chain lies further back.
        const uint32_t place = s.last - n.seq;
        if (place >= static_cast<uint32_t>(kMaxCandidates)) break;
        int32_t at = r;
        if constexpr (runs) {
            // p and r begin with runs of the same byte. The positions of r's run
            // below r follow r in this chain and in the format's one; each
            // begins with a run one byte longer than the one after it, so the
            // match grows by one per position up to p's run (and its next
            // bytes) and stays there. Of those within reach only the first
            // longest can be chosen; the walk goes on below the oldest.
            const int most = static_cast<int>(std::min<int64_t>(kMaxCandidates - 1 - place, r - (s.limit - base)));
            const int below = run_below(w, r, w[p], std::min(most, 2 * kMaxMatch));
            at = r - std::clamp(std::min(s.run, kMaxMatch) - run_length(w, r), 0, below);
            v = c->node[(r - below) & (kHalf - 1)].wide[L];
        } else {
            if (w[r + len] != next) continue;
        }
        const int m = match_length(w, at, p);
        if (m > len) {
            len = m;
            pos = at;
            if (m == kMaxMatch) break;
            next = w[p + len];
            if (m + 1 >= next_level) {
                more = true;
                break;
            }
        }
    }
    best = {len, pos};
    return more;
}

template <int L = 0>
inline bool walk_from(comp_ctx* c, const Search& s, Match& best, int level) {
    if constexpr (L + 1 < kLevels) {
        if (level > L) return walk_from<L + 1>(c, s, best, level);
    }
    return s.run >= kPrefix[L] ? walk_level<L, true>(c, s, best) : walk_level<L, false>(c, s, best);
}

// The format's choice at p: among the first 256 entries of p's chain that lie
// inside the window and the last 32768 positions, the first (newest) of the
// longest matches.
Match find_match(comp_ctx* c, int32_t p) {
    const uint8_t* w = c->window;
    const int32_t base = c->base;
    const int32_t limit = base + (p > kHalf ? p - kHalf : 0);
    const comp_ctx::Bucket& bucket = c->bucket[hash_at(w, p)];
    // The newest candidate that shares 3 bytes with p, from the format's chain.
    const uint32_t three = load32(w + p) & 0x00FFFFFFu;
    int32_t v = bucket.head;
    for (int looked = 0;; ++looked) {
        if (looked == kMaxCandidates || v < limit) return {0, -1};
        if ((load32(w + (v - base)) & 0x00FFFFFFu) == three) break;
        v = c->node[(v - base) & (kHalf - 1)].prev;
    }
    const int32_t q = v - base;
    Match best{match_length(w, q, p), q};
    // Only a candidate older than best.pos that shares best.len + 1 bytes with
    // p can be longer; every newer candidate is shorter. The walk goes down
    // the chain of the longest prefix those share: its entries share the
    // prefix with p or only its hash, and the former are in the format's chain
    // in the same order, where their place (seq) tells whether they are among
    // the first 256. Each level hands over to the next when the best match has
    // grown to the next level's prefix less one.
    // (p's run matters only from kPrefix[0] bytes on.)
    const bool run = load32(w + p) == 0x01010101u * w[p];
    const Search search{p, limit, bucket.count - 1, run ? run_length(w, p) : 0};
    while (best.len < kMaxMatch && walk_from(c, search, best, level_for(best.len + 1))) {
    }
    return best;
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
    if (c->out_fill + 4 < COMP_OUTPUT_BLOCK) {
        // All of them at once: the block does not fill up. The word's bytes
        // past the whole ones are written over later.
        base::store_u32be(c->out + c->out_fill, c->acc << (32 - c->bits));
        c->out_fill += c->bits >> 3;
        c->bits &= 7;
        c->acc &= (uint32_t(1) << c->bits) - 1;
        return 0;
    }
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
    while (c->pending >= kMinPending) {
        const int32_t p = c->pos;
        enter_positions(c, p);
        // The head the next position enters and searches first, loaded ahead.
        __builtin_prefetch(&c->bucket[hash_at(c->window, p + 1)], 1);
        const Match m = find_match(c, p);
        const int32_t distance = p - m.pos;
        if (m.len < kMinMatch || (m.len == kMinMatch && distance == kHalf)) {
            if (put_literal(c, c->window[p]) < 0) return -1;
            c->pos = p + 1;
            c->pending -= 1;
            continue;
        }
        if (distance > kHalf) {
            err_prog(__FILE__, __LINE__, "Offset overflow %d\n", static_cast<int>(distance));
            return -1;
        }
        if (put_bits(c, 1, 1) < 0 || put_bits(c, static_cast<uint32_t>(m.len - kMinMatch), 5) < 0 ||
            put_bits(c, static_cast<uint32_t>(distance - 1), 15) < 0)
            return -1;
        c->pos = p + m.len;
        c->pending -= m.len;
    }
    return 0;
}

void shift_window(comp_ctx* c) {
    std::memcpy(c->window, c->window + kHalf, kHalf);
    c->pos -= kHalf;
    c->entered -= kHalf;
    c->base += kHalf;
    if (c->base >= kRebaseAt) rebase(c);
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
    comp_ctx* c = new (p) comp_ctx;
    init_tables(c);
    return c;
}

void comp_free(comp_ctx* ctx) {
    if (ctx) mem_free(ctx);
}

comp_ctx* comp_place(void* area, size_t size) {
    if (!area || size < sizeof(comp_ctx) || reinterpret_cast<uintptr_t>(area) % alignof(comp_ctx) != 0)
        return nullptr;
    comp_ctx* c = new (area) comp_ctx;
    init_tables(c);
    return c;
}

int comp_begin(comp_ctx* c, comp_output_fn output, void* user1, void* user2, void* user3) {
    std::memset(c->window, 0, sizeof c->window);
    c->fill = 0;
    c->pos = kHalf;
    c->pending = 0;
    c->entered = kHalf;
    // Entries of an earlier stream fall below every limit of this one.
    c->base += 2 * kHalf;
    if (c->base >= kRebaseAt) rebase(c);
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
