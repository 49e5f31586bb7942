/*
 * Checks the reading of bounded text lines and the removal of a leading UTF-8 byte order mark. One
 * table of inputs runs through both read_line overloads, the C++ stream and the C stream, so the
 * two must agree on status, line and bytes consumed. The mark is tested both as a returned result
 * and as an edit in place.
 */
#include "TextLine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

using namespace base;

// The bound counts neither LF nor CR LF. Too long is known after max + 1 bytes, so 1000 bytes with
// max 10 leave 989; a CR right after the bound costs one more byte, to see whether LF follows.
TEST(TextLine, LinesWithinTheirBound) {
    struct Case {
        std::string input;
        std::size_t max;
        LineStatus status;
        std::string line;  // on Ok
        std::string rest;  // what the reader left in the input
    } cases[] = {
        {"abc\nnext", 3, LineStatus::Ok, "abc", "next"},
        {"abc\r\nnext", 3, LineStatus::Ok, "abc", "next"},
        {"abc", 3, LineStatus::Ok, "abc", ""},
        {"\n", 3, LineStatus::Ok, "", ""},
        {"", 3, LineStatus::End, "", ""},
        {"abcd\n", 3, LineStatus::TooLong, "", "\n"},
        {"abc\rd\n", 3, LineStatus::TooLong, "", "\n"},
        // An input without end (a device, a pipe) is read no further than the bound.
        {std::string(1000, '\0'), 10, LineStatus::TooLong, "", std::string(989, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 20));
        std::istringstream in(c.input);
        // The old content must be gone even on End and TooLong, where an empty line is expected.
        std::string line = "old";
        EXPECT_EQ(read_line(in, line, c.max), c.status);
        EXPECT_EQ(line, c.line);
        std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(rest, c.rest);

        // The same through a C stream.
        std::FILE* f = ::fmemopen(const_cast<char*>(c.input.data()), c.input.size(), "r");
        ASSERT_NE(f, nullptr);
        line = "old";
        EXPECT_EQ(read_line(f, line, c.max), c.status);
        EXPECT_EQ(line, c.line);
        std::string crest;
        for (int ch; (ch = std::getc(f)) != EOF;) crest.push_back(static_cast<char>(ch));
        EXPECT_EQ(crest, c.rest);
        std::fclose(f);
    }
}

TEST(TextLine, OneLeadingByteOrderMarkIsDropped) {
    // The literal is split because a hex escape takes every hex digit after it and would swallow
    // the "BE" of BEGIN.
    EXPECT_EQ(skip_utf8_bom("\xEF\xBB\xBF" "BEGIN X"), "BEGIN X");
    EXPECT_EQ(skip_utf8_bom("\xEF\xBB\xBF\xEF\xBB\xBF" "x"), "\xEF\xBB\xBF" "x");
    EXPECT_EQ(skip_utf8_bom("\xEF\xBB" "x"), "\xEF\xBB" "x");
    EXPECT_EQ(skip_utf8_bom("x\xEF\xBB\xBF"), "x\xEF\xBB\xBF");
    EXPECT_EQ(skip_utf8_bom(""), "");
    std::string text = "\xEF\xBB\xBF" "a";
    EXPECT_TRUE(drop_utf8_bom(text));
    EXPECT_EQ(text, "a");
    EXPECT_FALSE(drop_utf8_bom(text));
    EXPECT_EQ(text, "a");
}
