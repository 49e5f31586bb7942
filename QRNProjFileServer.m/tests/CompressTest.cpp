// The compressed stream and its CRC.
#include "Catalogue.h"
#include "QRNError.h"
#include "QRNPFSCompress.h"
#include "QRNPFSUncompress.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::TempDir;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// --- running the compressor and the decompressor --------------------------------

struct CompOut {
    Bytes stream;
    std::vector<int> blocks;  // length of each output call
    std::vector<int> lasts;
    int64_t taken = 0;
    int fail_at = -1;  // output call that returns -1
};

int comp_sink(int32_t taken, int32_t length, int last, const uint8_t* bytes, void* u1, void*, void*) {
    auto* out = static_cast<CompOut*>(u1);
    if (out->fail_at == static_cast<int>(out->blocks.size())) return -1;
    out->taken += taken;
    out->blocks.push_back(length);
    out->lasts.push_back(last);
    out->stream.insert(out->stream.end(), bytes, bytes + length);
    return 0;
}

struct CompDeleter {
    void operator()(comp_ctx* c) const { comp_free(c); }
};
struct UncompDeleter {
    void operator()(uncomp_ctx* c) const { uncomp_free(c); }
};

// Compresses in pieces of the given sizes (cycled); 0 means one piece.
Bytes compress(const Bytes& data, const std::vector<size_t>& pieces = {0}, CompOut* details = nullptr) {
    std::unique_ptr<comp_ctx, CompDeleter> ctx(comp_alloc());
    CompOut local;
    CompOut& out = details ? *details : local;
    EXPECT_EQ(comp_begin(ctx.get(), comp_sink, &out, nullptr, nullptr), 0);
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
        size_t n = pieces[i % pieces.size()];
        if (n == 0 || n > data.size() - at) n = data.size() - at;
        EXPECT_EQ(comp_compress(ctx.get(), static_cast<int64_t>(n), data.data() + at), 0);
        at += n;
    }
    EXPECT_EQ(comp_end(ctx.get()), 0);
    return out.stream;
}

struct UncompOut {
    Bytes data;
    std::vector<int> blocks;
    int fail_at = -1;
};

int uncomp_sink(int32_t length, const uint8_t* bytes, void* u1, void*, void*) {
    auto* out = static_cast<UncompOut*>(u1);
    if (out->fail_at == static_cast<int>(out->blocks.size())) return -1;
    out->blocks.push_back(length);
    out->data.insert(out->data.end(), bytes, bytes + length);
    return 0;
}

struct Decoded {
    int feed = 0;  // first failing uncomp_uncompress result, else 0
    int end = 0;   // uncomp_end result
    UncompOut out;
};

// Decodes: a first block of `first` bytes, then blocks of `piece` bytes.
Decoded decompress(const Bytes& stream, size_t first = 0, size_t piece = 0, int fail_at = -1) {
    std::unique_ptr<uncomp_ctx, UncompDeleter> ctx(uncomp_alloc());
    Decoded d;
    d.out.fail_at = fail_at;
    uncomp_begin(ctx.get(), uncomp_sink, &d.out, nullptr, nullptr);
    size_t at = 0;
    for (bool head = true; at < stream.size(); head = false) {
        size_t n = head ? first : piece;
        if (n == 0 || n > stream.size() - at) n = stream.size() - at;
        int r = uncomp_uncompress(ctx.get(), static_cast<int64_t>(n), stream.data() + at);
        at += n;
        if (r != 0) {
            d.feed = r;
            break;
        }
    }
    d.end = uncomp_end(ctx.get());
    return d;
}

// --- reading tokens back (to see which choices the encoder made) -----------------

struct Token {
    int64_t at;  // output position
    int length;  // 0 for a literal
    int distance;
};

std::vector<Token> tokens_of(const Bytes& stream) {
    std::vector<Token> list;
    size_t bit = 96;
    auto get = [&](int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++bit) v = (v << 1) | ((stream.at(bit / 8) >> (7 - bit % 8)) & 1);
        return v;
    };
    int64_t at = 0;
    for (;;) {
        if (get(1) == 0) {
            get(8);
            list.push_back({at++, 0, 0});
            continue;
        }
        int l = static_cast<int>(get(5));
        int d = static_cast<int>(get(15));
        if (l == 0 && d == 0x7FFF) return list;
        list.push_back({at, l + 3, d + 1});
        at += l + 3;
    }
}

const Token* token_at(const std::vector<Token>& list, int64_t at) {
    for (const Token& t : list)
        if (t.at == at) return &t;
    return nullptr;
}

// --- inputs ----------------------------------------------------------------------

Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Bytes in which no three consecutive bytes occur twice, so that they code as
// literals only; byte 0xFF never occurs.
Bytes unique_triples(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::set<uint32_t> seen;
    Bytes b;
    while (b.size() < n) {
        uint8_t x = static_cast<uint8_t>(rng() % 255);
        if (b.size() >= 2) {
            uint32_t t = (uint32_t(b[b.size() - 2]) << 16) | (uint32_t(b.back()) << 8) | x;
            if (!seen.insert(t).second) continue;
        }
        b.push_back(x);
    }
    return b;
}

Bytes text_bytes(size_t n, uint32_t seed) {
    static const char* words[] = {"version", "archive", "the",    "store",  "of",    "element", "a",
                                  "server",  "table",   "record", "client", "daemon", "and",   "file"};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        s += words[rng() % std::size(words)];
        s += (rng() % 11 == 0) ? ".\n" : " ";
    }
    s.resize(n);
    return bytes_of(s);
}

Bytes repeat_35(size_t times) {
    Bytes b;
    for (size_t t = 0; t < times; ++t)
        for (int i = 0; i < 35; ++i) b.push_back(static_cast<uint8_t>(i));
    return b;
}

// A 34-byte match that ends at the last byte of the first 32 KB, chosen while
// exactly 35 bytes are pending, whose bytes (and the next ones) come again later.
Bytes boundary_match() {
    Bytes b = unique_triples(70000, 7);
    std::memcpy(&b[32733], &b[1000], 34);
    std::memcpy(&b[50000], &b[32766], 40);
    return b;
}

Bytes own_binary(size_t n) {
    std::ifstream f("/proc/self/exe", std::ios::binary);
    Bytes b(n);
    f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
    b.resize(static_cast<size_t>(f.gcount()));
    return b;
}

// The store's own source files, concatenated in name order: text a user
// would store.
Bytes own_sources() {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    for (const char* folder : {"../src", "."})
        for (const auto& e : fs::directory_iterator((fs::path(suite_source_path(__FILE__)).parent_path() / folder).lexically_normal()))
            if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    Bytes b;
    for (const auto& f : files) {
        std::string text = testing_support::read_file(f);
        b.insert(b.end(), text.begin(), text.end());
    }
    return b;
}

// Runs of short periods (1 to 9 bytes) of every length up to 80, so that
// matches overlap their own source at every short distance.
Bytes short_periods(uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b;
    for (int period = 1; period <= 9; ++period)
        for (int run = 1; run <= 80; ++run) {
            Bytes unit(static_cast<size_t>(period));
            for (auto& x : unit) x = static_cast<uint8_t>(rng());
            for (int i = 0; i < run; ++i) b.push_back(unit[static_cast<size_t>(i % period)]);
            b.push_back(static_cast<uint8_t>(rng()));
        }
    return b;
}

// Piece sizes that cut `total` bytes at random points: mostly short pieces,
// some of up to 5000 bytes and a few of up to 100000.
std::vector<size_t> random_cuts(size_t total, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<size_t> pieces;
    for (size_t at = 0; at < total;) {
        uint32_t kind = rng() % 8;
        size_t n = 1 + (kind < 5 ? rng() % 40 : kind < 7 ? rng() % 5000 : rng() % 100000);
        pieces.push_back(n);
        at += n;
    }
    return pieces;
}

std::string uncomp_text(const char* key) { return *catalogue_text("QRNPFS", key); }

class Stream : public ::testing::Test {
protected:
    void SetUp() override { err_clear(); }
    void TearDown() override { err_clear(); }
};

// --- CRC ---------------------------------------------------------------------------

TEST_F(Stream, CrcVectorsAndSplits) {
    EXPECT_EQ(crc_update(0, nullptr, 0), 0u);
    EXPECT_EQ(crc_update(1, "a", 0), 0x78060000u);
    EXPECT_EQ(crc_update(3, "abc", 0), 0x7AF1B406u);
    // Any split gives the same CRC as one call (the 8-byte steps and the tail agree).
    Bytes data = random_bytes(1000, 1);
    uint32_t whole = crc_update(static_cast<int64_t>(data.size()), data.data(), 0);
    for (size_t cut : {1u, 3u, 7u, 8u, 9u, 500u, 999u}) {
        uint32_t c = crc_update(static_cast<int64_t>(cut), data.data(), 0);
        c = crc_update(static_cast<int64_t>(data.size() - cut), data.data() + cut, c);
        EXPECT_EQ(c, whole) << cut;
    }
}

// --- the format's vectors ------------------------------------------------------------

TEST_F(Stream, WorkedExamples) {
    Bytes abc = compress(bytes_of("abc"));
    Bytes want = {0x51, 0x52, 0x4E, 0x43, 0, 0, 0, 1, 0, 0, 0, 0, 0x30, 0x98, 0x8C, 0x70, 0x7F, 0xFF, 0x7A, 0xF1, 0xB4, 0x06};
    EXPECT_EQ(abc, want);

    CompOut empty_out;
    Bytes empty = compress({}, {0}, &empty_out);
    Bytes want_empty = {0x51, 0x52, 0x4E, 0x43, 0, 0, 0, 1, 0, 0, 0, 0, 0x83, 0xFF, 0xF8, 0, 0, 0, 0};
    EXPECT_EQ(empty, want_empty);
    EXPECT_EQ(empty_out.blocks, std::vector<int>{19});
    EXPECT_EQ(empty_out.lasts, std::vector<int>{1});
    Decoded d = decompress(empty);
    EXPECT_EQ(d.feed, 0);
    EXPECT_EQ(d.end, 0);
    EXPECT_EQ(d.out.blocks, std::vector<int>{0});

    // 1000 equal bytes: a literal, 29 matches of 34 at distance 1, 13 literals.
    Bytes same(1000, 'x');
    Bytes s = compress(same);
    EXPECT_EQ(s.size(), 111u);
    auto t = tokens_of(s);
    ASSERT_EQ(t.size(), 1u + 29u + 13u);
    EXPECT_EQ(t[0].length, 0);
    for (int i = 1; i <= 29; ++i) EXPECT_TRUE(t[i].length == 34 && t[i].distance == 1) << i;
    for (size_t i = 30; i < t.size(); ++i) EXPECT_EQ(t[i].length, 0);
    EXPECT_EQ(decompress(s).out.data, same);
}

TEST_F(Stream, ThreeByteMatchAtFullDistanceIsALiteral) {
    Bytes b = unique_triples(40000, 3);
    const uint8_t head[] = {0xFF, 0xFF, 0xFE};
    std::memcpy(&b[0], head, 3);
    std::memcpy(&b[32768], head, 3);
    b[32771] = static_cast<uint8_t>(b[3] + 1);
    // A four-byte repeat at the same distance is a real match.
    const uint8_t four[] = {0xFE, 0xFF, 0xFF, 0xFD};
    std::memcpy(&b[1000], four, 4);
    std::memcpy(&b[33768], four, 4);
    Bytes s = compress(b);
    auto t = tokens_of(s);
    const Token* at3 = token_at(t, 32768);
    ASSERT_NE(at3, nullptr);
    EXPECT_EQ(at3->length, 0);
    const Token* at4 = token_at(t, 33768);
    ASSERT_NE(at4, nullptr);
    EXPECT_EQ(at4->length, 4);
    EXPECT_EQ(at4->distance, 32768);
    EXPECT_EQ(decompress(s).out.data, b);
}

TEST_F(Stream, TokensWaitForThirtyFiveBytes) {
    // A match never covers the last byte, and what is left at the end (at most
    // 34 bytes) comes out as literals.
    for (size_t times : {2u, 20u, 21u}) {
        Bytes b = repeat_35(times);
        b.push_back(0);
        auto t = tokens_of(compress(b));
        ASSERT_FALSE(t.empty());
        size_t tail = 0;
        while (tail < t.size() && t[t.size() - 1 - tail].length == 0) ++tail;
        EXPECT_GE(tail, 1u) << times;
        EXPECT_LE(tail, 34u) << times;
        for (const Token& x : t) EXPECT_LE(x.at + x.length, static_cast<int64_t>(b.size()) - 1 + (x.length == 0));
    }
}

// --- output blocks and splits ----------------------------------------------------------

TEST_F(Stream, OutputBlocksAndRoundTrip) {
    Bytes data = random_bytes(150000, 2);
    data.insert(data.end(), 40000, 0);
    CompOut out;
    Bytes s = compress(data, {0}, &out);
    ASSERT_GE(out.blocks.size(), 2u);
    for (size_t i = 0; i + 1 < out.blocks.size(); ++i) {
        EXPECT_EQ(out.blocks[i], COMP_OUTPUT_BLOCK);
        EXPECT_EQ(out.lasts[i], 0);
    }
    EXPECT_GE(out.blocks.back(), 1);
    EXPECT_LE(out.blocks.back(), COMP_OUTPUT_BLOCK);
    EXPECT_EQ(out.lasts.back(), 1);
    EXPECT_EQ(out.taken, static_cast<int64_t>(data.size()));

    Decoded d = decompress(s);
    EXPECT_EQ(d.feed, 0);
    EXPECT_EQ(d.end, 0);
    EXPECT_EQ(d.out.data, data);
    for (size_t i = 0; i + 1 < d.out.blocks.size(); ++i) EXPECT_EQ(d.out.blocks[i], UNCOMP_OUTPUT_BLOCK);
    EXPECT_LE(d.out.blocks.back(), UNCOMP_OUTPUT_BLOCK);

    // One byte at a time after the header decodes the same.
    Decoded bytewise = decompress(s, 12, 1);
    EXPECT_EQ(bytewise.end, 0);
    EXPECT_EQ(bytewise.out.data, data);
    EXPECT_EQ(bytewise.out.blocks, d.out.blocks);
}

TEST_F(Stream, StreamDoesNotDependOnHowInputIsSplit) {
    struct Case {
        const char* name;
        Bytes data;
    };
    const Case cases[] = {
        {"range35x600", repeat_35(600)},
        {"boundary", boundary_match()},
        {"text", text_bytes(100000, 4)},
        {"mixed", [] {
             Bytes b = text_bytes(40000, 5);
             Bytes r = random_bytes(30000, 6);
             b.insert(b.end(), r.begin(), r.end());
             b.insert(b.end(), 30000, 'z');
             return b;
         }()},
    };
    for (const Case& c : cases) {
        Bytes whole = compress(c.data);
        EXPECT_EQ(compress(c.data, {1}), whole) << c.name;
        EXPECT_EQ(compress(c.data, {35, 1, 0x7FFF, 34, 36, 0, 4096}), whole) << c.name;
        EXPECT_EQ(decompress(whole, 12, 7).out.data, c.data) << c.name;
    }
    // The boundary case really is the one described: a 34-byte match ending at
    // the end of the first 32 KB, and its last position found again later.
    auto t = tokens_of(compress(boundary_match()));
    const Token* m = token_at(t, 32733);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->length, 34);
    const Token* again = token_at(t, 50000);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->length, 34);
    EXPECT_EQ(again->distance, 50000 - 32766);
}

// Runs of literals (incompressible bytes) broken by matches at every bit
// position decode to the input whole and in blocks of any size, also where a
// run meets the end of a block or of the output window.
TEST_F(Stream, LiteralRunsDecodeInAnySplit) {
    Bytes data;
    for (uint32_t part = 0; data.size() < 200000; ++part) {
        const Bytes r = random_bytes(40 + (part * 7919) % 5000, part + 100);
        data.insert(data.end(), r.begin(), r.end());
        // A short match (3 to 11 bytes) of what came just before.
        const size_t len = 3 + part % 9;
        for (size_t i = 0; i < len; ++i) {
            const uint8_t b = data[data.size() - 40];
            data.push_back(b);
        }
    }
    const Bytes whole = compress(data);
    EXPECT_EQ(decompress(whole).out.data, data);
    for (size_t piece : {size_t(1), size_t(7), size_t(9), size_t(64), size_t(4099), size_t(32768)}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(decompress(whole, 12, piece).out.data, data);
    }
}

TEST_F(Stream, RandomSplitsGiveTheSameStream) {
    struct Case {
        const char* name;
        Bytes data;
    };
    const Case cases[] = {
        {"sources", own_sources()},
        {"binary", own_binary(400000)},
        {"periods", short_periods(15)},
        {"mixed", [] {
             Bytes b = text_bytes(50000, 16);
             Bytes r = random_bytes(40000, 17);
             b.insert(b.end(), r.begin(), r.end());
             b.insert(b.end(), 70000, 0);
             Bytes again(b.begin() + 1000, b.begin() + 60000);
             b.insert(b.end(), again.begin(), again.end());
             return b;
         }()},
    };
    for (const Case& c : cases) {
        const Bytes whole = compress(c.data);
        const uint32_t crc = crc_update(static_cast<int64_t>(c.data.size()), c.data.data(), 0);
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            const std::vector<size_t> cuts = random_cuts(c.data.size(), seed);
            EXPECT_EQ(compress(c.data, cuts), whole) << c.name << " seed " << seed;
            uint32_t split_crc = 0;
            size_t at = 0;
            for (size_t n : cuts) {
                n = std::min(n, c.data.size() - at);
                split_crc = crc_update(static_cast<int64_t>(n), c.data.data() + at, split_crc);
                at += n;
            }
            EXPECT_EQ(split_crc, crc) << c.name << " seed " << seed;
            // The decoder, fed at random points too, gives the bytes back.
            std::mt19937 rng(seed);
            Decoded d = decompress(whole, 12 + rng() % 30, 1 + rng() % 9000);
            EXPECT_EQ(d.feed, 0) << c.name;
            EXPECT_EQ(d.end, 0) << c.name;
            EXPECT_EQ(d.out.data, c.data) << c.name << " seed " << seed;
        }
    }
}

TEST_F(Stream, CrcOfEveryLengthAndAlignment) {
    // A bitwise CRC from the definition, with any start value.
    auto bitwise = [](const uint8_t* p, size_t n, uint32_t c) {
        for (size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA3000000u : c >> 1;
        }
        return c;
    };
    const Bytes data = random_bytes(70000, 18);
    std::mt19937 rng(19);
    for (size_t n = 0; n <= 300; ++n) {
        const size_t off = rng() % 32;
        const uint32_t start = n % 3 ? static_cast<uint32_t>(rng()) : 0;
        EXPECT_EQ(crc_update(static_cast<int64_t>(n), data.data() + off, start), bitwise(data.data() + off, n, start))
            << n << " at " << off;
    }
    for (size_t n : {1023u, 4096u, 65536u, 69999u}) {
        const uint32_t start = static_cast<uint32_t>(rng());
        EXPECT_EQ(crc_update(static_cast<int64_t>(n), data.data() + 1, start), bitwise(data.data() + 1, n, start)) << n;
    }
}

TEST_F(Stream, ContextInCallersWorkArea) {
    EXPECT_GE(comp_ctx_size(), 64u * 1024u + 16384u);
    EXPECT_GE(uncomp_ctx_size(), 64u * 1024u);
    std::vector<std::max_align_t> small(8);
    EXPECT_EQ(comp_place(small.data(), sizeof(small[0]) * small.size()), nullptr);
    EXPECT_EQ(uncomp_place(small.data(), sizeof(small[0]) * small.size()), nullptr);

    std::vector<std::max_align_t> carea(comp_ctx_size() / sizeof(std::max_align_t) + 1);
    std::vector<std::max_align_t> uarea(uncomp_ctx_size() / sizeof(std::max_align_t) + 1);
    comp_ctx* c = comp_place(carea.data(), carea.size() * sizeof(std::max_align_t));
    uncomp_ctx* u = uncomp_place(uarea.data(), uarea.size() * sizeof(std::max_align_t));
    ASSERT_NE(c, nullptr);
    ASSERT_NE(u, nullptr);
    Bytes data = text_bytes(70000, 9);
    // A context is reused after a new begin.
    for (int round = 0; round < 2; ++round) {
        CompOut out;
        ASSERT_EQ(comp_begin(c, comp_sink, &out, nullptr, nullptr), 0);
        ASSERT_EQ(comp_compress(c, static_cast<int64_t>(data.size()), data.data()), 0);
        ASSERT_EQ(comp_end(c), 0);
        EXPECT_EQ(out.stream, compress(data));
        UncompOut plain;
        uncomp_begin(u, uncomp_sink, &plain, nullptr, nullptr);
        ASSERT_EQ(uncomp_uncompress(u, static_cast<int64_t>(out.stream.size()), out.stream.data()), 0);
        ASSERT_EQ(uncomp_end(u), 0);
        EXPECT_EQ(plain.data, data);
    }
}

TEST_F(Stream, ContextReusedForManyStreamsGivesTheSameStream) {
    // Every begin moves the finder's tables past the earlier streams instead of
    // clearing them; after 2^30 bytes of such moves they are renumbered.
    std::unique_ptr<comp_ctx, CompDeleter> c(comp_alloc());
    const Bytes data = text_bytes(120000, 22);
    const Bytes fresh = compress(data);
    for (int round = 0; round < 16500; ++round) {
        CompOut out;
        ASSERT_EQ(comp_begin(c.get(), comp_sink, &out, nullptr, nullptr), 0);
        if (round % 4000 == 0) {
            ASSERT_EQ(comp_compress(c.get(), static_cast<int64_t>(data.size()), data.data()), 0);
            ASSERT_EQ(comp_end(c.get()), 0);
            EXPECT_EQ(out.stream, fresh) << "round " << round;
        } else {
            ASSERT_EQ(comp_end(c.get()), 0);
        }
    }
    CompOut out;
    ASSERT_EQ(comp_begin(c.get(), comp_sink, &out, nullptr, nullptr), 0);
    ASSERT_EQ(comp_compress(c.get(), static_cast<int64_t>(data.size()), data.data()), 0);
    ASSERT_EQ(comp_end(c.get()), 0);
    EXPECT_EQ(out.stream, fresh);
}

// --- damaged streams and failing callbacks -------------------------------------------------

TEST_F(Stream, DamagedStreamsAreRefused) {
    const Bytes data = text_bytes(50000, 8);
    const Bytes good = compress(data);
    struct Case {
        const char* name;
        Bytes stream;
        bool feed_fails;  // else uncomp_end fails
        std::string text;  // in the report
    };
    Bytes crc_bit = good;
    crc_bit[good.size() - 2] ^= 0x10;
    Bytes version2 = good;
    version2[7] = 2;
    Bytes magic = good;
    magic[0] = 'X';
    Bytes in_crc(good.begin(), good.end() - 2);
    Bytes before_end(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    // A first token that reaches back before the first output byte.
    Bytes reach = {0x51, 0x52, 0x4E, 0x43, 0, 0, 0, 1, 0, 0, 0, 0, 0x80, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0};
    const Case cases[] = {
        {"crc bit", crc_bit, true, uncomp_text("UNCOMP_CORRUPT1")},
        {"version 2", version2, true, uncomp_text("UNCOMP_VER")},
        {"magic", magic, true, uncomp_text("UNCOMP_MAGIC")},
        {"cut in crc", in_crc, false, uncomp_text("UNCOMP_CORRUPT3")},
        {"cut before end", before_end, false, uncomp_text("UNCOMP_CORRUPT2")},
        {"reach before start", reach, true, uncomp_text("UNCOMP_CORRUPT1")},
        {"short header", Bytes(good.begin(), good.begin() + 11), true, "Premature end of version"},
    };
    for (const Case& c : cases) {
        err_clear();
        Decoded d = decompress(c.stream);
        EXPECT_EQ(d.feed, c.feed_fails ? -1 : 0) << c.name;
        EXPECT_EQ(d.end, -1) << c.name;
        std::string report = err_format_pending();
        EXPECT_NE(report.find(c.text), std::string::npos) << c.name << ": " << report;
        EXPECT_EQ(err_pending_count(), 1) << c.name << ": reported once";
    }
    // Bytes after the CRC are ignored.
    Bytes tail = good;
    tail.insert(tail.end(), {1, 2, 3});
    Decoded d = decompress(tail, 12, 5);
    EXPECT_EQ(d.end, 0);
    EXPECT_EQ(d.out.data, data);
}

TEST_F(Stream, FailingCallbacksAbortWithoutAReport) {
    Bytes data = random_bytes(40000, 10);
    CompOut out;
    out.fail_at = 1;
    std::unique_ptr<comp_ctx, CompDeleter> c(comp_alloc());
    ASSERT_EQ(comp_begin(c.get(), comp_sink, &out, nullptr, nullptr), 0);
    EXPECT_EQ(comp_compress(c.get(), static_cast<int64_t>(data.size()), data.data()), -1);
    EXPECT_EQ(comp_end(c.get()), -1);

    Bytes s = compress(data);
    Decoded d = decompress(s, 0, 0, 0);
    EXPECT_EQ(d.feed, -1);
    EXPECT_EQ(d.end, -1);
    EXPECT_EQ(err_pending_count(), 0);
}

// The stream read apart from the decoder under test, for the fuzz below:
// after the 12-byte header, MSB-first tokens (0 + 8-bit literal, or 1 + 5-bit
// length - 3 + 15-bit distance - 1; length 0 with distance 0x7FFF ends the
// data), then the 32-bit CRC of the data. Nothing when the stream is cut or
// a distance reaches before the start.
struct Reference {
    Bytes data;
    uint32_t stored_crc = 0;
};
std::optional<Reference> reference_decode(const Bytes& s) {
    size_t bit = 12 * 8;
    auto take = [&](int n, uint32_t& v) {
        if (bit + static_cast<size_t>(n) > s.size() * 8) return false;
        v = 0;
        for (int i = 0; i < n; ++i, ++bit) v = (v << 1) | ((s[bit / 8] >> (7 - bit % 8)) & 1u);
        return true;
    };
    Reference r;
    for (;;) {
        uint32_t flag = 0, v = 0, d = 0;
        if (!take(1, flag)) return std::nullopt;
        if (flag == 0) {
            if (!take(8, v)) return std::nullopt;
            r.data.push_back(static_cast<uint8_t>(v));
            continue;
        }
        if (!take(5, v) || !take(15, d)) return std::nullopt;
        if (v == 0 && d == 0x7FFF) break;
        if (d + 1 > r.data.size()) return std::nullopt;
        for (uint32_t i = 0; i < v + 3; ++i) r.data.push_back(r.data[r.data.size() - d - 1]);
    }
    if (!take(32, r.stored_crc)) return std::nullopt;
    return r;
}

// The stream's CRC from its definition (reflected, polynomial 0xA3000000 in
// this bit order), one table lookup per byte.
uint32_t table_crc(const Bytes& data) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t a = i;
            for (int k = 0; k < 8; ++k) a = (a & 1) ? (a >> 1) ^ 0xA3000000u : a >> 1;
            t[i] = a;
        }
        return t;
    }();
    uint32_t c = 0;
    for (uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c;
}

// A bounded random-mutation fuzz of the decoder: damaged streams never read out
// of bounds, and whatever is accepted decodes to the bytes a reference reading
// gives, whose CRC, computed apart, is the one the stream holds.
TEST_F(Stream, DecoderFuzz) {
    std::mt19937 rng(20261215);
    std::vector<Bytes> seeds = {compress(text_bytes(3000, 11)), compress(random_bytes(2000, 12)),
                                compress(Bytes(5000, 0)), compress(repeat_35(100)), compress({})};
    int accepted = 0;
    for (int round = 0; round < 2000; ++round) {
        Bytes s = seeds[rng() % seeds.size()];
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 5) {
            case 0: s[rng() % s.size()] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
            case 1: s[12 + rng() % (s.size() - 12)] = static_cast<uint8_t>(rng()); break;
            case 2: s.resize(std::max<size_t>(1, rng() % s.size())); break;
            case 3: s.insert(s.begin() + static_cast<long>(rng() % s.size()), static_cast<uint8_t>(rng())); break;
            default: s.erase(s.begin() + static_cast<long>(12 + rng() % (s.size() - 12))); break;
            }
            if (s.size() < 13) s.resize(13, 0);
        }
        size_t piece = 1 + rng() % 64;
        Decoded d = decompress(s, 12 + rng() % 8, piece);
        if (d.feed == 0 && d.end == 0) {
            ++accepted;
            const std::optional<Reference> ref = reference_decode(s);
            ASSERT_TRUE(ref) << "round " << round;
            EXPECT_EQ(d.out.data, ref->data) << "round " << round;
            EXPECT_EQ(table_crc(d.out.data), ref->stored_crc) << "round " << round;
        }
        err_clear();
    }
    EXPECT_LT(accepted, 2000);
    // The reference reading and the CRC agree with the decoder on the seeds.
    for (const Bytes& seed : seeds) {
        const std::optional<Reference> ref = reference_decode(seed);
        ASSERT_TRUE(ref);
        EXPECT_EQ(table_crc(ref->data), ref->stored_crc);
        EXPECT_EQ(decompress(seed).out.data, ref->data);
    }
}

// --- the independent oracle ---------------------------------------------------------------------

TEST_F(Stream, MatchesIndependentEncoderAndCrcmod) {
    const std::string python = "/usr/bin/python3";
    const auto script = (std::filesystem::path(suite_source_path(__FILE__)).parent_path() / "compress_oracle.py");
    ASSERT_TRUE(std::filesystem::exists(python)) << python;
    TempDir dir;
    struct Case {
        const char* name;
        Bytes data;
    };
    std::vector<Case> corpus = {
        {"empty", {}},
        {"abc", bytes_of("abc")},
        {"zeros", Bytes(70000, 0)},
        {"random", random_bytes(70000, 13)},
        {"text", text_bytes(60000, 14)},
        {"binary", own_binary(80000)},
        {"range35x600", repeat_35(600)},
        {"boundary", boundary_match()},
        {"sources", own_sources()},
        {"binary_large", own_binary(700000)},
        {"periods", short_periods(20)},
        // Runs of one byte of every length up to 80 between a few letters, as
        // indentation makes them: candidates lie inside runs, and the chains of
        // a run's bucket pass 256 entries and 32 KB.
        {"runs", [] {
             std::mt19937 rng(23);
             Bytes b;
             while (b.size() < 120000) {
                 b.insert(b.end(), 1 + rng() % 80, rng() % 4 ? uint8_t(' ') : uint8_t(0));
                 for (uint32_t i = rng() % 3; i > 0; --i) b.push_back(static_cast<uint8_t>('a' + rng() % 3));
             }
             return b;
         }()},
        // A run that the window's reach cuts: the longest match a later run can
        // take there starts at the oldest position in reach, 32768 back.
        {"run_at_window_edge", [] {
             Bytes b = unique_triples(33000, 29);
             std::replace(b.begin(), b.end(), uint8_t(' '), uint8_t(0xFF));
             std::fill_n(b.begin(), 100, uint8_t(' '));
             std::fill_n(b.begin() + 32848, 40, uint8_t(' '));
             return b;
         }()},
        {"distance32768", [] {
             Bytes b = unique_triples(40000, 3);
             const uint8_t head[] = {0xFF, 0xFF, 0xFE};
             std::memcpy(&b[0], head, 3);
             std::memcpy(&b[32768], head, 3);
             return b;
         }()},
    };
    for (const Case& c : corpus) {
        std::ofstream f(dir.file(std::string(c.name) + ".in"), std::ios::binary);
        f.write(reinterpret_cast<const char*>(c.data.data()), static_cast<std::streamsize>(c.data.size()));
    }
    std::string cmd = python + " '" + script.string() + "' '" + dir.str() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    for (const Case& c : corpus) {
        std::string oracle = testing_support::read_file(dir.file(std::string(c.name) + ".oracle"));
        Bytes mine = compress(c.data, {1000});
        EXPECT_EQ(Bytes(oracle.begin(), oracle.end()), mine) << c.name;
        EXPECT_EQ(compress(c.data, random_cuts(c.data.size(), 21)), mine) << c.name << " cut at random points";
        char hex[32];
        uint32_t crc = crc_update(static_cast<int64_t>(c.data.size()), c.data.data(), 0);
        std::snprintf(hex, sizeof hex, "%08x\n%08x\n", crc, crc);
        EXPECT_EQ(testing_support::read_file(dir.file(std::string(c.name) + ".crc")), hex) << c.name;
    }
}

}  // namespace
