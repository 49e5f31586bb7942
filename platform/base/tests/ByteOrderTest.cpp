/*
 * Checks byte-order loads and stores by writing fields into a small zeroed buffer, then comparing
 * single bytes and values read back in the same or the opposite order.
 */
#include "ByteOrder.h"

#include <gtest/gtest.h>

#include <array>

using namespace base;

TEST(ByteOrder, FieldsAtOffsetsInBothOrders) {
    std::array<uint8_t, 16> buf{};
    // Offset 1 is not a multiple of four, so this also covers unaligned access.
    store_u32(buf.data(), 1, 0x11223344u, ByteOrder::Little);
    EXPECT_EQ((std::array<uint8_t, 4>{buf[1], buf[2], buf[3], buf[4]}), (std::array<uint8_t, 4>{0x44, 0x33, 0x22, 0x11}));
    store_u32(buf.data(), 8, 0x11223344u, ByteOrder::Big);
    EXPECT_EQ(buf[8], 0x11);
    EXPECT_EQ(buf[11], 0x44);
    EXPECT_EQ(load_u32(buf.data(), 1, ByteOrder::Little), 0x11223344u);
    EXPECT_EQ(load_u32(buf.data(), 8, ByteOrder::Big), 0x11223344u);
    EXPECT_EQ(load_u32(buf.data(), 8, ByteOrder::Little), swap32(0x11223344u));

    store_i16(buf.data(), 0, -2, ByteOrder::Big);
    EXPECT_EQ(buf[0], 0xFF);
    EXPECT_EQ(buf[1], 0xFE);
    EXPECT_EQ(load_i16(buf.data(), 0, ByteOrder::Big), -2);

    // Overwrites bytes 4 to 11, including the word stored at 8, so it must follow the checks on
    // that word.
    store_u64(buf.data(), 4, 0x0102030405060708ull, ByteOrder::Big);
    EXPECT_EQ(buf[4], 1);
    EXPECT_EQ(buf[11], 8);
    EXPECT_EQ(load_u64(buf.data(), 4, ByteOrder::Little), swap64(0x0102030405060708ull));

    store_f32(buf.data(), 0, -1.0e30f, ByteOrder::Little);
    EXPECT_EQ(load_u32le(buf.data()), 0xF149F2CAu);  // the "undefined" pattern
}

TEST(ByteOrder, SwapWordsAndBounds) {
    std::array<uint8_t, 9> b{1, 2, 3, 4, 5, 6, 7, 8, 9};
    swap_words(b.data(), b.size(), 4);  // a partial last word stays
    EXPECT_EQ(b, (std::array<uint8_t, 9>{4, 3, 2, 1, 8, 7, 6, 5, 9}));

    EXPECT_TRUE(in_bounds(0, 0, 0));
    EXPECT_TRUE(in_bounds(4, 4, 8));
    EXPECT_FALSE(in_bounds(5, 4, 8));
    // An offset past the end fails even for zero bytes.
    EXPECT_FALSE(in_bounds(9, 0, 8));
    // 4 + UINT64_MAX wraps to 3, which a plain sum compared with 8 would accept.
    EXPECT_FALSE(in_bounds(4, UINT64_MAX, 8));  // no wrap-around
}
