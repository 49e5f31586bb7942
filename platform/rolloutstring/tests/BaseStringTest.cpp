/*
 * Checks the string library's helpers on small literal inputs, temporary folders and a fixed time
 * zone. The tests look at the result code as well as the output arguments, since failure is
 * reported through the code while text and numbers come back by reference. The trace sink and TZ
 * belong to the whole process, so small scope objects set them for one test and put the earlier
 * ones back.
 */
#include "BaseString.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "TempDir.h"

using testing_support::TempDir;

namespace {

// Captures trace lines for one test.
class TraceCapture {
public:
    TraceCapture() {
        // The sink refers to this object, so it must stay installed no longer than the object
        // lives; SetTraceSink hands back the sink it replaces.
        old_ = BaseString::SetTraceSink([this](std::string_view line) { lines_.emplace_back(line); });
    }
    ~TraceCapture() { BaseString::SetTraceSink(std::move(old_)); }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    BaseString::TraceSink old_;
    std::vector<std::string> lines_;
};

TEST(BaseStringTest, OptionsAreFoundAnywhere) {
    KVXListValKVXUnicodeString args{"-single", "-port", "3000", "-host", "h", "-path"};
    KVXUnicodeString v;
    EXPECT_TRUE(BaseString::CheckOption(args, "-path"));
    EXPECT_FALSE(BaseString::CheckOption(args, "-pat"));
    EXPECT_TRUE(BaseString::CheckOptionWithArgument(args, "-host", v));
    EXPECT_EQ(v, "h");
    EXPECT_TRUE(BaseString::CheckOptionWithArgument(args, "-port", v));
    EXPECT_EQ(v, "3000");
    // A known text in v shows that a failed lookup leaves the output argument alone.
    v = KVXUnicodeString("kept");
    EXPECT_FALSE(BaseString::CheckOptionWithArgument(args, "-path", v));  // last argument: no value
    EXPECT_FALSE(BaseString::CheckOptionWithArgument(args, "-type", v));
    EXPECT_EQ(v, "kept");
}

TEST(BaseStringTest, JoinAndSplit) {
    struct Case {
        const char* text;
        int limit;
        KVXListValKVXUnicodeString fields;
    } cases[] = {
        {"", -1, {}},
        {"a", -1, {"a"}},
        {"a||b", -1, {"a", "", "b"}},
        {"|", -1, {"", ""}},
        {"a|b|", -1, {"a", "b", ""}},
        {"a|b|c|d", 2, {"a", "b|c|d"}},
        {"a|b", 1, {"a|b"}},
    };
    for (const auto& c : cases) {
        // The old entry must be gone afterwards, even for the empty text, which gives zero fields
        // and not one empty field.
        KVXListValKVXUnicodeString list{"stale"};
        EXPECT_EQ(BaseString::CreateListOfString(list, KVXUnicodeString(c.text), "|", c.limit), c.fields.Size())
            << c.text;
        EXPECT_EQ(list, c.fields) << c.text;
        // An unlimited split must join back to the same text, which is why "a|b|" has to keep its
        // empty last field.
        if (c.limit == -1) {
            KVXUnicodeString joined;
            BaseString::CreateString(joined, list, "|");
            EXPECT_EQ(joined, c.text);
        }
    }
}

TEST(BaseStringTest, TraceLinesOfThreadsNeverMix) {
    TraceCapture capture;
    auto writer = [](char tag) {
        for (int i = 0; i < 200; ++i) {
            // A last argument of 0 leaves the line open and 1 ends it, so three calls make one
            // line such as "a-17-a!". The threads may interleave between these calls, so the
            // pieces have to be gathered per thread.
            BaseString::PutTrace(std::string(1, tag), "-", 0);
            BaseString::PutTrace(i, 0);
            BaseString::PutTrace("-", std::string(1, tag), "!", 1);
        }
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    ASSERT_EQ(capture.lines().size(), 400u);
    for (const auto& line : capture.lines()) {
        char tag = line[0];
        EXPECT_TRUE(line.size() > 4 && line[line.size() - 2] == tag && line.back() == '!') << line;
    }
}

TEST(BaseStringTest, FolderAndFileChecks) {
    TempDir dir;
    std::string file = dir.write("f.txt", "12345");
    std::filesystem::create_directories(dir.path() / "sub" / "deeper");
    // 3 bytes here and 4 in the deeper folder give the 7 expected below: files are summed through
    // subfolders, and the folders add nothing themselves.
    dir.write("sub/a", "abc");
    dir.write("sub/deeper/b", "defg");
    KVXUnicodeString error;
    EXPECT_EQ(BaseString::CheckDirectory(KVXUnicodeString(dir.str()), error, 1), 0);
    EXPECT_EQ(BaseString::CheckDirectory(KVXUnicodeString("/nonexistent"), error, 1), 1);
    EXPECT_EQ(error, "No such file or directory");
    EXPECT_EQ(BaseString::CheckDirectory(KVXUnicodeString(file), error, 0), 1);
    EXPECT_EQ(error, "Not a directory");
    // Root passes write checks whatever the mode bits say, so this case needs another user. A last
    // argument of 1 asks for write access too, as the two results on one folder show.
    if (::geteuid() != 0) {
        std::filesystem::create_directories(dir.path() / "ro");
        ::chmod(dir.file("ro").c_str(), 0555);
        EXPECT_EQ(BaseString::CheckDirectory(KVXUnicodeString(dir.file("ro")), error, 0), 0);
        EXPECT_EQ(BaseString::CheckDirectory(KVXUnicodeString(dir.file("ro")), error, 1), 1);
        EXPECT_EQ(error, "Permission denied");
    }
    EXPECT_EQ(BaseString::CheckFile(KVXUnicodeString(file), error, 0), 0);
    EXPECT_EQ(BaseString::CheckFile(KVXUnicodeString(dir.str()), error, 0), 1);
    EXPECT_EQ(BaseString::GetSizeOfFileOrDirectory(KVXUnicodeString(file), error), 5);
    EXPECT_EQ(BaseString::GetSizeOfFileOrDirectory(KVXUnicodeString(dir.file("sub")), error), 7);
    EXPECT_EQ(BaseString::GetSizeOfFileOrDirectory(KVXUnicodeString(dir.file("none")), error), -1);
}

TEST(BaseStringTest, BinaryFileBecomesOneReversibleField) {
    TempDir dir;
    // The explicit length keeps the bytes after the embedded NUL, where a plain C string would
    // end.
    std::string bytes("a|b%c\0d\xff\n|", 10);
    std::string file = dir.write("bin", bytes);
    KVXUnicodeString text;
    ASSERT_EQ(BaseString::ConvertBinaryFileToString(KVXUnicodeString(file), text, 100), 0);
    // '|', '%' and NUL become %XX, while 0xff and the line feed pass through unchanged. Escaping
    // '%' itself is what lets the text be turned back.
    EXPECT_EQ(text, std::string("a%7Cb%25c%00d\xff\n%7C"));
    EXPECT_EQ(text.find('|'), std::string::npos);
    // The limit counts bytes of the file, not characters of the result: the 3 bytes "a|b" give 5
    // characters.
    ASSERT_EQ(BaseString::ConvertBinaryFileToString(KVXUnicodeString(file), text, 3), 0);
    EXPECT_EQ(text, "a%7Cb");
    EXPECT_EQ(BaseString::ConvertBinaryFileToString(KVXUnicodeString(dir.file("none")), text, 3), -1);
}

// The zone of one test, the previous one back afterwards.
struct ScopedZone {
    // Optional so that the destructor can drop the variable before tzset runs; a plain member
    // would still hold the test's zone at that point.
    std::optional<testing_support::ScopedEnv> tz;
    explicit ScopedZone(const char* zone) {
        tz.emplace("TZ", zone);
        ::tzset();
    }
    ~ScopedZone() {
        tz.reset();
        ::tzset();
    }
};

TEST(BaseStringTest, DatesReadBackToTheSameSecond) {
    ScopedZone zone("Europe/Paris");
    KVXUnicodeString date;
    // 2005-05-26 12:00:00 UTC
    ASSERT_EQ(BaseString::CreateDate(date, 1117108800, 1), 0);
    EXPECT_EQ(date, "2005/05/26 12:00:00 +0000");
    ASSERT_EQ(BaseString::CreateDate(date, 1117108800, 0), 0);
    EXPECT_EQ(date, "2005/05/26 14:00:00 +0200");
    std::int64_t seconds = 0;
    ASSERT_EQ(BaseString::CreateTimeInSec(date, seconds), 0);
    EXPECT_EQ(seconds, 1117108800);
    ASSERT_EQ(BaseString::CreateFormatedDate(date, 1104537600, 0), 0);  // winter time
    EXPECT_EQ(date, "2005/01/01 01:00:00 +0100");

    std::int64_t now = BaseString::GetTimeInSec();
    ASSERT_EQ(BaseString::GetDate(date, 0), 0);
    ASSERT_EQ(BaseString::CreateTimeInSec(date, seconds), 0);
    EXPECT_LE(std::llabs(seconds - now), 2);
    std::int64_t s = 0;
    int ms = -1;
    BaseString::GetTimeInMilliSec(s, ms);
    EXPECT_TRUE(ms >= 0 && ms < 1000);
    EXPECT_LE(std::llabs(s - now), 2);

    for (const char* bad : {"", "NoDate", "ErrorDate", "2005/02/29 00:00:00 +0000", "2005/13/01 00:00:00 +0000",
                            "2005/05/26 12:00:00", "2005-05-26 12:00:00 +0000", "2005/05/26 12:00:00 +02:0"}) {
        EXPECT_EQ(BaseString::CreateTimeInSec(KVXUnicodeString(bad), seconds), 1) << bad;
    }
    // 2004 is a leap year, so this day exists; a zone 1 h 30 behind UTC adds 5400 seconds to
    // midnight UTC.
    EXPECT_EQ(BaseString::CreateTimeInSec(KVXUnicodeString("2004/02/29 00:00:00 -0130"), seconds), 0);
    EXPECT_EQ(seconds, 1078012800 + 5400);
}

}  // namespace
