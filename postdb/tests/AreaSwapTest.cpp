/*
 * Fills post images with repeatable pseudo-random bytes, swaps their byte order and compares the
 * result with layouts written out by hand here. Expected turns an area's name, size and rule set
 * into runs of bytes, and the first test walks those runs area by area against an unswapped twin
 * image. The other tests pin exact bytes for small areas, the model swap and the dialog records.
 * Apart from the small-area test, each swap is run a second time, which has to give the original
 * bytes back.
 */
#include "AreaSwap.h"
#include "TestPostEntry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

void Fill(TestPost& post, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uint8_t* img = post.GetImage();
    for (std::int32_t i = 0; i < kPostImageSize; ++i) img[i] = static_cast<std::uint8_t>(rng());
}

// Runs of one area are listed in ascending order without gaps. The length of a run has to be a
// multiple of its unit, or the comparison loop would read past the run.
struct SwapRun {
    std::int32_t from, to;  // bytes [from, to)
    int unit;               // 8, 4, or 0 for unchanged
};

// The expected layout of an area under a rule set, written out in bytes.
std::vector<SwapRun> Expected(const std::string& name, std::int32_t size, SwapRules rules) {
    if (name == "TEXT") return {{0, size, 0}};
    if (name == "USER") return {{0, size, 4}};
    if (name == "UDQ") return {{0, 400, 8}, {400, 800, 4}};
    if (name == "TEDIT") return {{0, 8800, 8}, {8800, 9404, 4}, {9404, 17600, 0}, {17600, 26400, 4}};
    if (name == "MCONFG") {
        // The older rule sets leave a longer tail of the 7008 bytes unswapped: 160 bytes under
        // Rev249 and 960 under Old, which also ends the 8-byte part at 3008 instead of 3728.
        if (rules == SwapRules::Current) return {{0, 3728, 8}, {3728, 7008, 4}};
        if (rules == SwapRules::Rev249) return {{0, 3728, 8}, {3728, 6848, 4}, {6848, 7008, 0}};
        return {{0, 3008, 8}, {3008, 6048, 4}, {6048, 7008, 0}};
    }
    // Under Old, REGIS drops to the plain split below, so its last 6080 bytes are swapped as words
    // instead of staying put.
    if (name == "REGIS" && rules != SwapRules::Old) return {{0, 6080, 8}, {6080, 12160, 4}, {12160, 18240, 0}};
    // A plain area of 24 bytes gives one 8-byte unit followed by four words.
    return {{0, size / 3, 8}, {size / 3, size, 4}};
}

}  // namespace

TEST(AreaSwap, EveryRuleSetFollowsItsRegionTable) {
    for (SwapRules rules : {SwapRules::Current, SwapRules::Rev249, SwapRules::Old}) {
        TestPost before, after;
        Fill(before, 7);
        Fill(after, 7);
        switch (rules) {
            case SwapRules::Current: after.SwapByteOrder(); break;
            // Rev249 goes out through SwapByteOrderRev345 and comes back through
            // SwapByteOrderRev301, so the two must undo each other.
            case SwapRules::Rev249: after.SwapByteOrderRev345(); break;
            case SwapRules::Old: after.SwapByteOrderOld(); break;
        }
        for (const AreaRecord& a : before.Areas()) {
            const std::string name = WideToNarrow(a.name.View());
            const std::uint8_t* in = a.address;
            // The two posts have separate images; the offset within one finds the same area in the
            // other.
            const std::uint8_t* out = after.GetImage() + (a.address - before.GetImage());
            if (a.flags < 0) {
                EXPECT_EQ(std::memcmp(in, out, static_cast<std::size_t>(a.bytes)), 0) << name;
                continue;
            }
            // Every plain area divides into thirds of whole units.
            if (name != "USER" && name != "TEXT" && name != "UDQ") {
                EXPECT_EQ(a.bytes % 24, 0) << name;
            }
            std::int32_t covered = 0;
            for (const SwapRun& r : Expected(name, a.bytes, rules)) {
                ASSERT_EQ(r.from, covered) << name;
                covered = r.to;
                // An unchanged run has unit 0 and is stepped byte by byte; adding 0 would loop for
                // ever.
                for (std::int32_t at = r.from; at < r.to; at += r.unit ? r.unit : 1) {
                    if (r.unit == 0) {
                        ASSERT_EQ(in[at], out[at]) << name << " byte " << at;
                        continue;
                    }
                    // Bytes have to land mirrored within their unit: for a word at 8, in[9] is
                    // found in out[10].
                    for (int b = 0; b < r.unit; ++b)
                        ASSERT_EQ(in[at + b], out[at + r.unit - 1 - b]) << name << " byte " << at + b;
                }
            }
            EXPECT_EQ(covered, a.bytes) << name;
        }
        // Twice gives the bytes back.
        switch (rules) {
            case SwapRules::Current: after.SwapByteOrder(); break;
            case SwapRules::Rev249: after.SwapByteOrderRev301(); break;
            case SwapRules::Old: after.SwapByteOrderOld(); break;
        }
        EXPECT_EQ(std::memcmp(before.GetImage(), after.GetImage(), kPostImageSize), 0);
    }
}

TEST(AreaSwap, SmallAreasAndTheUndefinedWord) {
    TestPost post;
    const AreaRecord* rapid = post.FindAreaByName("RAPID");
    for (int i = 0; i < 24; ++i) rapid->address[i] = static_cast<std::uint8_t>(i);
    const AreaRecord* air = post.FindAreaByName("AIR");  // holds undefined words
    post.SwapByteOrder();
    const std::uint8_t want[24] = {7, 6, 5, 4, 3, 2, 1, 0, 11, 10, 9, 8, 15, 14, 13, 12, 19, 18, 17, 16, 23, 22, 21, 20};
    EXPECT_EQ(std::memcmp(rapid->address, want, 24), 0);
    const std::uint8_t reversed[8] = {0xF1, 0x49, 0xF2, 0xCA, 0xF1, 0x49, 0xF2, 0xCA};
    std::uint32_t undefined = kUndefinedWord;
    std::uint8_t native[4];
    std::memcpy(native, &undefined, 4);
    // The undefined word is stored in the machine's own order, so the literal bytes apply only
    // where 0xCA comes first. As the word repeats, swapping two of them as one 8-byte unit gives
    // the same bytes as swapping each alone.
    if (native[0] == 0xCA) {  // little-endian machine: the stored pattern reversed
        EXPECT_EQ(std::memcmp(air->address, reversed, 8), 0);
        EXPECT_EQ(std::memcmp(air->address + air->bytes - 4, reversed, 4), 0);
    }
}

TEST(AreaSwap, ModelRulesAndDialogRecords) {
    TestPost post;
    Fill(post, 3);
    std::vector<std::uint8_t> before(post.GetImage(), post.GetImage() + kPostImageSize);
    SwapModelAreas(post);
    const AreaRecord* user = post.FindAreaByName("USER");
    const AreaRecord* regis = post.FindAreaByName("REGIS");
    const AreaRecord* text = post.FindAreaByName("TEXT");
    const std::uint8_t* u0 = before.data() + kUserPlace;
    EXPECT_EQ(user->address[0], u0[3]);
    EXPECT_EQ(std::memcmp(text->address, before.data(), kTextBytes), 0);
    // Every other area is plain: REGIS's last third as words.
    const std::uint8_t* r0 = before.data() + (regis->address - post.GetImage());
    // Byte 12160 opens a word and so takes that word's last byte. Expected leaves it alone under
    // Current and Rev249, which sets the model rules apart from those two.
    EXPECT_EQ(regis->address[12160], r0[12163]);
    SwapModelAreas(post);
    EXPECT_EQ(std::memcmp(post.GetImage(), before.data(), kPostImageSize), 0);

    std::vector<std::uint8_t> rec(2 * kDialogRecordBytes, 0);
    std::memcpy(rec.data(), "sixteen chars...", 16);
    const std::uint8_t offset[4] = {0x01, 0x00, 0x00, 0x00}, length[4] = {0x00, 0x00, 0x00, 0x01};
    std::memcpy(rec.data() + kDialogOffset, offset, 4);
    std::memcpy(rec.data() + kDialogLength, length, 4);
    post.SetDialogRecords(rec, 2, {});
    post.SwapDialogRecords();
    // Reading big-endian keeps the check independent of the machine: 01 00 00 00 becomes 00 00 00
    // 01, which reads as 1, and the length goes the opposite way.
    EXPECT_EQ(base::load_u32be(post.GetDialogRecord(0) + kDialogOffset), 1u);
    EXPECT_EQ(base::load_u32be(post.GetDialogRecord(0) + kDialogLength), 0x01000000u);
    EXPECT_EQ(std::memcmp(post.GetDialogRecord(0), "sixteen chars...", 16), 0);
    post.SwapDialogRecords();
    EXPECT_EQ(std::memcmp(post.GetDialogRecord(0), rec.data(), 2 * kDialogRecordBytes), 0);
}
