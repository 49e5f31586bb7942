/*
 * Checks the text type (reading numbers, cutting, searching), the list that counts from one, and
 * the setting of environment variables. Much of it is driven by tables whose rows hold an input
 * and the expected result. Text positions are in bytes, while LeftCharacters counts code points,
 * so some texts hold characters of several bytes to keep the two apart.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "KVXEnvironment.h"
#include "KVXList.h"
#include "KVXUnicodeString.h"
#include "TempDir.h"

namespace {

TEST(KVXUnicodeStringTest, DecimalConversionReadsLikePercentD) {
    // Reading stops at the first byte that is no digit, so "0x10" gives 0 and "12abc" gives 12.
    // Leading zeros do not count towards overflow. The lowest int is written as a subtraction
    // because 2147483648 alone does not fit an int.
    struct Case {
        const char* text;
        bool ok;
        int value;
    } cases[] = {
        {"42", true, 42},         {"  -7", true, -7},     {"+5", true, 5},
        {"12abc", true, 12},      {"\t 3 4", true, 3},    {"0", true, 0},
        {"2147483647", true, 2147483647},                 {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0}, {"-2147483649", false, 0}, {"99999999999", false, 0},
        {"", false, 0},           {"abc", false, 0},      {"-", false, 0},
        {"- 5", false, 0},        {"0x10", true, 0},      {"000000000000000000012", true, 12},
    };
    for (const auto& c : cases) {
        // No row expects -999, so finding it afterwards proves that a failed conversion left the
        // variable alone.
        int v = -999;
        EXPECT_EQ(KVXUnicodeString(c.text).ConvertToInteger(v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : -999) << c.text;
    }
}

TEST(KVXUnicodeStringTest, TextOperations) {
    KVXUnicodeString s("Host.Example.COM");
    EXPECT_EQ(s.ToLower(), "host.example.com");
    EXPECT_EQ(KVXUnicodeString::FromInteger(-12), "-12");
    // The three characters take 2, 3 and 1 bytes. Two characters are therefore the first 5 bytes,
    // where a count in bytes would cut the first character off from the second.
    KVXUnicodeString wide("é€x");
    EXPECT_EQ(wide.ToUtf16(), u"é€x");
    EXPECT_EQ(KVXUnicodeString::FromUtf16(u"é€x"), wide);
    EXPECT_EQ(wide.LeftCharacters(2), "é€");
    EXPECT_EQ(wide.LeftCharacters(10), wide);
    EXPECT_EQ(KVXUnicodeString(std::string(2000, 'a')).LeftCharacters(1024).size(), 1024u);
}

TEST(KVXListTest, PositionsAreCountedFromOne) {
    KVXListValKVXUnicodeString list{"a", "b"};
    list.Append("c");
    ASSERT_EQ(list.Size(), 3);
    EXPECT_EQ(list[1], "a");
    EXPECT_EQ(list[3], "c");
    EXPECT_EQ(list.Locate("b"), 2);
    // Positions start at 1, which leaves 0 free to mean that the value is not in the list.
    EXPECT_EQ(list.Locate("z"), 0);
    // The list goes from a, b, c to first, a, b, c. Position 5 is one past its end and appends
    // "last", and removing position 3 then takes out "b".
    list.InsertAt(1, "first");
    list.InsertAt(5, "last");
    list.RemovePosition(3);
    EXPECT_EQ(list, (KVXListValKVXUnicodeString{"first", "a", "c", "last"}));
    EXPECT_DEATH(list[0], "position 0 outside 1..4");
    EXPECT_DEATH(list[5], "position 5 outside 1..4");
    list.RemoveAll();
    EXPECT_TRUE(list.IsEmpty());
}

TEST(KVXEnvironmentTest, EmptyValueRemovesTheVariable) {
    testing_support::ScopedEnv guard("KVX_TEST_VAR", nullptr);
    EXPECT_EQ(KVXPutEnv("KVX_TEST_VAR=some value"), 0);
    EXPECT_STREQ(std::getenv("KVX_TEST_VAR"), "some value");
    // The text is split at the first equals sign, so a value may itself hold one.
    EXPECT_EQ(KVXPutEnv("KVX_TEST_VAR=a=b"), 0);
    EXPECT_STREQ(std::getenv("KVX_TEST_VAR"), "a=b");
    EXPECT_EQ(KVXPutEnv("KVX_TEST_VAR="), 0);
    EXPECT_EQ(std::getenv("KVX_TEST_VAR"), nullptr);
    // An empty name is refused, as is a text without an equals sign.
    EXPECT_EQ(KVXPutEnv("=x"), -1);
    EXPECT_EQ(KVXPutEnv("NOEQUALS"), -1);
}

}  // namespace

namespace {

TEST(KVXUnicodeStringTest, SearchAndSubString) {
    // The text is 12 bytes long and ".smp" starts at bytes 4 and 8. A forward search from 5 skips
    // the first one and gives 8, and a backward search with start 9 gives -1, because the last one
    // begins before that limit. An empty text is found backward at 12, the end.
    KVXUnicodeString unit("Set1.smp.smp");
    struct Case {
        const char* sub;
        int start, mode, want;
    } cases[] = {
        {".smp", 0, 1, 4},  {".smp", 5, 1, 8},  {".smp", 0, 2, 8}, {".smp", 9, 2, -1}, {"none", 0, 2, -1},
        {"", 3, 1, 3},      {"", 0, 2, 12},     {".smp", 0, 3, -1}, {".smp", -1, 1, -1}, {".smp", 13, 1, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unit.SearchSubString(c.sub, c.start, c.mode), c.want) << c.sub << " " << c.start << " " << c.mode;
    // Searching backward removes just the last suffix: the end is 8, and the first 8 bytes are
    // "Set1.smp".
    int end = unit.SearchSubString(".smp", 0, KVXUnicodeString::SearchBackward);
    EXPECT_EQ(unit.SubString(0, end), "Set1.smp");
    EXPECT_EQ(unit.SubString(9, 100), "smp");
    // Start 12 is the end of the text and still inside it, while 13 is outside. Both give the
    // empty text.
    EXPECT_EQ(unit.SubString(12, 1), "");
    EXPECT_EQ(unit.SubString(13, 1), "");
    EXPECT_EQ(unit.SubString(-1, 2), "");
    EXPECT_EQ(unit.SubString(2, -1), "");
}

}  // namespace
