// The stream decoder on token sequences written by hand: every short distance
// and length a match can have, and matches that reach exactly to, or one byte
// before, the first output byte, decoded from one block (the decoder's quick
// path) and from small pieces (its careful path).
#include "Catalogue.h"
#include "QRNError.h"
#include "QRNPFSCompress.h"
#include "QRNPFSUncompress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Tokens to a stream, MSB first: header, tokens, end marker, the CRC of the
// bytes the tokens give (worked out here byte by byte), padding. A match
// that reaches before the start is written as it is and gives no bytes.
class StreamWriter {
public:
    StreamWriter() {
        for (uint32_t word : {0x51524E43u, 1u, 0u}) put(word, 32);
    }
    void literal(uint8_t b) {
        put(0, 1);
        put(b, 8);
        plain_.push_back(b);
    }
    void match(int length, int distance) {
        put(1, 1);
        put(static_cast<uint32_t>(length - 3), 5);
        put(static_cast<uint32_t>(distance - 1), 15);
        if (static_cast<size_t>(distance) > plain_.size()) return;
        for (int i = 0; i < length; ++i) plain_.push_back(plain_[plain_.size() - static_cast<size_t>(distance)]);
    }
    Bytes finish() {
        put(1, 1);
        put(0, 5);
        put(0x7FFF, 15);
        put(crc_update(static_cast<int64_t>(plain_.size()), plain_.data(), 0), 32);
        if (used_ > 0) out_.push_back(static_cast<uint8_t>(acc_ << (8 - used_)));
        return out_;
    }
    const Bytes& plain() const { return plain_; }

private:
    void put(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            acc_ = static_cast<uint8_t>((acc_ << 1) | ((v >> i) & 1));
            if (++used_ == 8) {
                out_.push_back(acc_);
                acc_ = 0;
                used_ = 0;
            }
        }
    }
    Bytes out_, plain_;
    uint8_t acc_ = 0;
    int used_ = 0;
};

int collect(int32_t length, const uint8_t* bytes, void* u, void*, void*) {
    static_cast<Bytes*>(u)->insert(static_cast<Bytes*>(u)->end(), bytes, bytes + length);
    return 0;
}

struct Result {
    bool ok;  // every block and the end taken
    Bytes plain;
    std::string report;
};

// Decodes in blocks of `piece` bytes (0: one block) after the 12 header bytes.
Result decode(const Bytes& stream, size_t piece) {
    std::unique_ptr<uncomp_ctx, void (*)(uncomp_ctx*)> u(uncomp_alloc(), uncomp_free);
    Result r{true, {}, {}};
    err_clear();
    uncomp_begin(u.get(), collect, &r.plain, nullptr, nullptr);
    for (size_t at = 0; at < stream.size() && r.ok;) {
        size_t n = at == 0 ? 12 : piece == 0 ? stream.size() - at : std::min(piece, stream.size() - at);
        r.ok = uncomp_uncompress(u.get(), static_cast<int64_t>(n), stream.data() + at) == 0;
        at += n;
    }
    r.ok = uncomp_end(u.get()) == 0 && r.ok;
    r.report = err_format_pending();
    err_clear();
    return r;
}

constexpr size_t kPieces[] = {0, 1, 7, 100};

// Every length (3 to 34) at every distance up to 40, where the source
// overlaps the copy or lies just behind it, each after a literal; three
// rounds, so that the output passes two 32 KB deliveries and copies meet the
// end of the window at every offset.
TEST(StreamTokens, EveryShortDistanceAndLength) {
    StreamWriter w;
    std::mt19937 rng(62);
    for (int i = 0; i < 48; ++i) w.literal(static_cast<uint8_t>(rng()));
    for (int round = 0; round < 3; ++round)
        for (int distance = 1; distance <= 40; ++distance)
            for (int length = 3; length <= 34; ++length) {
                w.literal(static_cast<uint8_t>(rng()));
                w.match(length, distance);
            }
    const Bytes stream = w.finish();
    ASSERT_GT(w.plain().size(), 2u * 32768u);
    for (size_t piece : kPieces) {
        const Result r = decode(stream, piece);
        EXPECT_TRUE(r.ok) << "piece " << piece << ": " << r.report;
        EXPECT_EQ(r.plain, w.plain()) << "piece " << piece;
    }
}

// After n literals, a match from n bytes back (the first byte) is taken; from
// n + 1 bytes back it is a damaged stream, refused at the match. Past a full
// window every distance is good.
TEST(StreamTokens, MatchReachingTheFirstByte) {
    const std::string corrupt = *catalogue_text("QRNPFS", "UNCOMP_CORRUPT1");
    struct Case {
        int literals;
        int distance;
        bool good;
    };
    const Case cases[] = {
        {1, 1, true},         {1, 2, false},         {40, 40, true},         {40, 41, false},
        {5000, 5000, true},   {5000, 5001, false},   {32767, 32767, true},   {32767, 32768, false},
        {32768, 32768, true}, {40000, 32768, true},  {40000, 1, true},
    };
    for (const Case& c : cases) {
        StreamWriter w;
        std::mt19937 rng(static_cast<uint32_t>(c.literals));
        for (int i = 0; i < c.literals; ++i) w.literal(static_cast<uint8_t>(rng()));
        w.match(10, c.distance);
        for (int i = 0; i < 30; ++i) w.literal(static_cast<uint8_t>(i));
        const Bytes stream = w.finish();
        for (size_t piece : kPieces) {
            const Result r = decode(stream, piece);
            const std::string what = std::to_string(c.literals) + " literals, distance " +
                                     std::to_string(c.distance) + ", piece " + std::to_string(piece);
            EXPECT_EQ(r.ok, c.good) << what;
            if (c.good) {
                EXPECT_EQ(r.plain, w.plain()) << what;
                EXPECT_EQ(r.report, "") << what;
            } else {
                // Refused at the match: nothing behind it was delivered.
                EXPECT_NE(r.report.find(corrupt), std::string::npos) << what << ": " << r.report;
                EXPECT_LE(r.plain.size(), static_cast<size_t>(c.literals)) << what;
            }
        }
    }
}

}  // namespace
