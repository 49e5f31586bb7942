/*
 * Checks conversion between UTF-16 and UTF-8 both ways, with characters of one to four bytes, and
 * the replacement of malformed input.
 */
#include "Utf.h"

#include <gtest/gtest.h>

using namespace base;

TEST(Utf, RoundTripsAndReplacements) {
    const std::u16string wide = u"a\u00e9\u20ac\U0001F600z";
    const std::string narrow = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";
    EXPECT_EQ(utf16_to_utf8(wide), narrow);
    EXPECT_EQ(utf8_to_utf16(narrow), wide);

    // A surrogate without its partner becomes U+FFFD, or the replacement the caller passes.
    const std::u16string lone = {u'x', char16_t(0xD800), u'y'};
    EXPECT_EQ(utf16_to_utf8(lone), "x\xef\xbf\xbdy");
    EXPECT_EQ(utf16_to_utf8(lone, U'?'), "x?y");

    struct Case { std::string in; std::u16string want; };
    // Each rejected byte gives its own U+FFFD, so the three-byte surrogate gives three.
    const Case bad[] = {
        {"\xc0\xaf", u"\uFFFD\uFFFD"},          // overlong
        {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"}, // encoded surrogate
        {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"\xe2\x82", u"\uFFFD\uFFFD"},           // cut short
        {"a\x80" "b", u"a\uFFFDb"},
    };
    for (const auto& c : bad) EXPECT_EQ(utf8_to_utf16(c.in), c.want);
}
