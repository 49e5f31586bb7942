// The any-value holder and the octet sequence.
#include <gtest/gtest.h>

#include "CORBAAny.h"

namespace {

// Extraction must match the stored kind exactly, and a refused one leaves its target alone, as the
// 7 kept in number shows.
TEST(CORBAAnyTest, AValueComesOutOnlyAsItsOwnKind) {
    CORBAAny any(KVXUnicodeString("ID-1"));
    KVXUnicodeString text;
    std::int32_t number = 7;
    bool flag = false;
    SEQUENCE_octet bytes;
    EXPECT_TRUE(any >>= text);
    EXPECT_EQ(text, "ID-1");
    EXPECT_FALSE(any >>= number);
    EXPECT_EQ(number, 7);
    // The language prefers the built-in pointer-to-bool conversion to a class's converting
    // constructor, so a literal could easily end up as a boolean.
    any <<= "characters";  // a text, not a boolean
    EXPECT_EQ(any.GetKind(), CORBAAny::Kind::String);
    any <<= true;
    EXPECT_TRUE(any >>= flag);
    EXPECT_FALSE(any >>= text);
    any <<= std::int32_t{-3};
    EXPECT_TRUE(any >>= number);
    EXPECT_EQ(number, -3);
    // The length is given because the first byte is zero.
    any <<= SEQUENCE_octet("\x00\xff", 2);
    EXPECT_TRUE(any >>= bytes);
    EXPECT_EQ(bytes.ToHexText(), "00FF");
    EXPECT_TRUE(CORBAAny().IsEmpty());
    EXPECT_EQ(CORBAAny("a"), CORBAAny(KVXUnicodeString("a")));
    EXPECT_NE(CORBAAny("a"), CORBAAny(SEQUENCE_octet("a", 1)));
}

}  // namespace
