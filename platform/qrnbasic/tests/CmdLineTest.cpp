/*
 * Checks the command line parsers for numbers and ports and the recording of usage errors. The
 * three parser tests run tables of text, expected return code and value, and preset the output so
 * that a refused text can be seen to leave it untouched. The usage test writes its own message
 * catalogue into a temporary folder and reads the pending errors back as text.
 */
#include <gtest/gtest.h>

#include <string>

#include "QRNCmdLine.h"
#include "TempDir.h"
#include "qrnbasic.h"

namespace {

TEST(CmdLine, U32AcceptsWholeDecimalAndHexadecimalThatFit) {
    struct Case {
        const char* text;
        int rc;
        uint32_t value;
    };
    // 4294967295 is the largest value 32 bits hold, so 4294967296 and 0x100000000, both one above
    // it, are refused, as are signs, blanks and trailing letters.
    const Case cases[] = {
        {"0", 0, 0},
        {"4294967295", 0, 4294967295u},
        {"0xffffffff", 0, 0xffffffffu},
        {"0X1A", 0, 26},
        {"007", 0, 7},
        {"4294967296", -1, 0},
        {"0x100000000", -1, 0},
        {"99999999999", -1, 0},
        {"", -1, 0},
        {"0x", -1, 0},
        {"-1", -1, 0},
        {"+1", -1, 0},
        {" 1", -1, 0},
        {"12ab", -1, 0},
        {"1 ", -1, 0},
        {"ab", -1, 0},
        {"0xg", -1, 0},
    };
    for (const Case& c : cases) {
        uint32_t v = 12345;
        EXPECT_EQ(cmd_parse_u32(c.text, &v), c.rc) << c.text;
        EXPECT_EQ(v, c.rc == 0 ? c.value : 12345u) << c.text;
    }
    uint32_t v = 0;
    EXPECT_EQ(cmd_parse_u32(nullptr, &v), -1);
}

TEST(CmdLine, LeadingU32ReadsTheDigitsAtTheStartAndRefusesWhatDoesNotFit) {
    struct Case {
        const char* text;
        int base;
        int rc;
        uint32_t value;
    };
    // Reading stops at the first character that is no digit of the base, so "1fzz" in base 16
    // gives 0x1f. Leading zeros do not count towards overflow, and base 8 is refused even for "7".
    const Case cases[] = {
        {"3", 10, 0, 3},           {"12ab", 10, 0, 12},         {"4294967295x", 10, 0, 4294967295u},
        {"4294967296", 10, -1, 0}, {"99999999999", 10, -1, 0},  {"", 10, -1, 0},
        {"x1", 10, -1, 0},         {"-1", 10, -1, 0},           {" 1", 10, -1, 0},
        {"1fzz", 16, 0, 0x1f},     {"ffffffff", 16, 0, 0xffffffffu}, {"100000000", 16, -1, 0},
        {"g", 16, -1, 0},          {"00000000000000000001", 16, 0, 1}, {"7", 8, -1, 0},
    };
    for (const Case& c : cases) {
        uint32_t v = 12345;
        EXPECT_EQ(cmd_parse_leading_u32(c.text, c.base, &v), c.rc) << c.text;
        EXPECT_EQ(v, c.rc == 0 ? c.value : 12345u) << c.text;
    }
}

TEST(CmdLine, PortIsAWholeDecimalNumberFrom1To65535) {
    struct Case {
        const char* text;
        int rc;
        int value;
    };
    // "080" is read as decimal 80, while "0x50" is refused although it is 80 in hexadecimal.
    const Case cases[] = {
        {"1", 0, 1},   {"65535", 0, 65535}, {"080", 0, 80},      {"0", -1, 0},  {"65536", -1, 0},
        {"70000", -1, 0}, {"12ab", -1, 0},  {"x1", -1, 0},       {"", -1, 0},   {"-5", -1, 0},
        {"0x50", -1, 0}, {"99999999999999999999", -1, 0},
    };
    for (const Case& c : cases) {
        int v = -7;
        EXPECT_EQ(cmd_parse_port(c.text, &v), c.rc) << c.text;
        EXPECT_EQ(v, c.rc == 0 ? c.value : -7) << c.text;
    }
}

TEST(CmdLine, UsageRecordsTheTripleForABadLineAndTheActionForHelp) {
    testing_support::TempDir dir;
    dir.write("TOOL.msg",
              "USAGEC   The command line is not valid.\n"
              "USAGE    Unknown word: %s\n"
              "USAGEA   Usage: %s -x\n");
    catalogue_set_dir(dir.str());
    err_clear();
    // With ERR_ERROR the record holds three parts: the USAGEC context, the USAGE text filled with
    // "-y", and the USAGEA action filled with the program name.
    cmd_usage("TOOL", "USAGE", "prog", ERR_ERROR, __FILE__, __LINE__, "-y");
    EXPECT_EQ(err_pending_severity(), ERR_ERROR);
    const std::string bad = err_format_pending();
    EXPECT_NE(bad.find("The command line is not valid."), std::string::npos) << bad;
    EXPECT_NE(bad.find("Unknown word: -y"), std::string::npos) << bad;
    EXPECT_NE(bad.find("Usage: prog -x"), std::string::npos) << bad;
    err_clear();
    cmd_usage("TOOL", "USAGE", "prog", ERR_INFORMATION, __FILE__, __LINE__);
    EXPECT_EQ(err_pending_severity(), ERR_INFORMATION);
    const std::string help = err_format_pending();
    // Help gives the action part alone, so the context's wording must be absent.
    EXPECT_EQ(help.find("not valid"), std::string::npos) << help;
    EXPECT_NE(help.find("Usage: prog -x"), std::string::npos) << help;
    err_clear();
    catalogue_set_dir("");
}

}  // namespace
