/*
 * Checks the reading of framed binary records, along with byte-order helpers, a file size and date
 * query and two list helpers. Record files are built in a temporary directory as the letter K
 * followed by segments of at most 128 data bytes, each between two equal length bytes, where 129
 * marks a full segment that is continued. Records are read in file order, and the caller has to
 * know the exact length of each.
 */
#include "BinaryRecords.h"

#include "RecordFixtures.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstring>

using postdb_test::FrameRecord;
using testing_support::TempDir;

TEST(ByteOrder, MachineLettersAndByteOrderOf) {
    char order = '?', real = '?';
    MachineByteOrder(order, real);
    EXPECT_EQ(order, 'L');
    EXPECT_EQ(real, 'I');

    // The place of the nonzero byte decides the letter. Four zero bytes and a null pointer give no
    // hint, and both come out as L.
    const unsigned char big160[4] = {0, 0, 0, 160};
    const unsigned char little160[4] = {160, 0, 0, 0};
    const unsigned char zero[4] = {0, 0, 0, 0};
    EXPECT_EQ(ByteOrderOf(big160), 'B');
    EXPECT_EQ(ByteOrderOf(little160), 'L');
    EXPECT_EQ(ByteOrderOf(zero), 'L');
    EXPECT_EQ(ByteOrderOf(nullptr), 'L');
}

TEST(ByteOrder, Swaps) {
    EXPECT_EQ(static_cast<std::uint32_t>(SwapInt32(0x11223344)), 0x44332211u);
    const double d = -1234.5678e-9;
    unsigned char b[8];
    std::memcpy(b, &d, 8);
    const double once = SwapDouble(b);
    std::memcpy(b, &once, 8);
    EXPECT_EQ(SwapDouble(b), d);
    const unsigned char f[4] = {0x3F, 0x80, 0x00, 0x00};  // 1.0f big-endian
    EXPECT_EQ(SwapFloat(f), 1.0f);
}

TEST(RecordFile, ReadsFramedRecordsOfKnownLength) {
    TempDir dir;
    std::string data(300, '\0');
    // The pattern repeats only after 256 bytes, so swapping or repeating one of the 128-byte
    // segments would show.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    const std::string framed = FrameRecord(data);
    // 129, 128 bytes, 129, 129, 128 bytes, 129, 44, 44 bytes, 44
    ASSERT_EQ(framed.size(), 300u + 6u);
    EXPECT_EQ(static_cast<unsigned char>(framed[0]), 129);
    EXPECT_EQ(static_cast<unsigned char>(framed[129]), 129);
    // Each full segment takes 130 bytes with its framing, so the third starts at 260 and holds the
    // remaining 300 - 256 = 44 bytes.
    EXPECT_EQ(static_cast<unsigned char>(framed[260]), 44);
    const std::string path = dir.write("rec.dat", "K" + framed + FrameRecord("tail"));

    RecordFile f = OpenRecordFile(std::u16string(path.begin(), path.end()));
    ASSERT_TRUE(f);
    std::string back(300, '\0');
    ASSERT_EQ(ReadRecord(f.get(), back.data(), 300), 1);
    EXPECT_EQ(back, data);
    char tail[4];
    // This read works only if the first one consumed its closing length byte too.
    EXPECT_EQ(ReadRecord(f.get(), tail, 4), 1);
    EXPECT_EQ(std::string(tail, 4), "tail");
    EXPECT_EQ(ReadRecord(f.get(), tail, 1), 0);  // end of file
    EXPECT_EQ(CloseRecordFile(f), 1);
    EXPECT_FALSE(f);
}

TEST(RecordFile, RefusesWrongLengthsAndBrokenFraming) {
    TempDir dir;
    const std::string data(300, 'x');
    std::string wrongTrailer = FrameRecord("abc");
    wrongTrailer.back() = 4;
    std::string continuedLast = FrameRecord(std::string(128, 'y'));
    // Both length bytes agree, but 129 promises a further segment, while the 128 bytes asked for
    // are already used up.
    continuedLast.front() = continuedLast.back() = static_cast<char>(129);
    // The length asked for has to match the record exactly, so a shorter one is refused as well as
    // a longer one. The cut at 200 bytes falls inside the second segment, which starts at 130.
    struct Case {
        const char* what;
        std::string body;
        std::int32_t length;
    } cases[] = {
        {"one byte short: the last length byte no longer matches", FrameRecord(data), 299},
        {"longer than the record", FrameRecord(data), 301},
        {"zero length", FrameRecord("a"), 0},
        {"trailing length byte differs", wrongTrailer, 3},
        {"ends on a continued segment", continuedLast, 128},
        {"file ends inside a segment", FrameRecord(data).substr(0, 200), 300},
    };
    for (const Case& c : cases) {
        const std::string path = dir.write("r.dat", "K" + c.body);
        RecordFile f = OpenRecordFileNarrow(path);
        // Opening has to succeed even for broken framing, because the K is in place; the refusal
        // comes from ReadRecord.
        ASSERT_TRUE(f) << c.what;
        std::string buf(400, '\0');
        EXPECT_EQ(ReadRecord(f.get(), buf.data(), c.length), 0) << c.what;
    }
}

TEST(RecordFile, OpenNeedsTheLetterK) {
    TempDir dir;
    EXPECT_FALSE(OpenRecordFileNarrow(dir.write("a.dat", "X" + FrameRecord("abc"))));
    EXPECT_FALSE(OpenRecordFileNarrow(dir.write("b.dat", "")));
    EXPECT_FALSE(OpenRecordFileNarrow(dir.file("missing.dat")));
    EXPECT_TRUE(OpenRecordFileNarrow(dir.write("c.dat", "K")));
}

TEST(FileSizeAndDate, StatsTheFileOrLeavesOutputsAlone) {
    TempDir dir;
    const std::string path = dir.write("f.txt", "12345");
    std::int64_t when = -1, size = -1;
    ASSERT_EQ(FileSizeAndDate(path.c_str(), when, size), 1);
    EXPECT_EQ(size, 5);
    EXPECT_GT(when, 1600000000);
    // Presetting both outputs shows whether a failed call wrote to them.
    when = size = -7;
    EXPECT_EQ(FileSizeAndDate(dir.file("none").c_str(), when, size), 0);
    EXPECT_EQ(when, -7);
    EXPECT_EQ(size, -7);
}

TEST(ListHelpers, RemoveHeadAndRemoveAllStopAtNull) {
    int a = 1, b = 2, c = 3;
    std::list<int*> one{&a};
    EXPECT_EQ(ListRemoveHead(one), &a);
    EXPECT_TRUE(one.empty());
    EXPECT_EQ(ListRemoveHead(one), nullptr);

    // ListRemoveAll takes a null element for the end: a and the null go, b and c stay. The
    // pointers are to locals, so the helpers must not free what they remove.
    std::list<int*> list{&a, nullptr, &b, &c};
    ListRemoveAll(list);
    EXPECT_EQ(list.size(), 2u);  // stopped after the null element
    EXPECT_EQ(list.front(), &b);
    EXPECT_EQ(ReturnZero(), 0);
}
