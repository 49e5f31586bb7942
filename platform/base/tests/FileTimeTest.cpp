/*
 * Checks conversion between Unix time and 100 ns ticks; 123456789 ns becomes 1234567 ticks.
 */
#include "FileTime.h"

#include <gtest/gtest.h>

using namespace base;

TEST(FileTime, UnixConversions) {
    EXPECT_EQ(filetime_from_unix(0).ticks(), 116444736000000000ULL);
    FileTime t = filetime_from_unix(1700000000, 123456789);
    EXPECT_EQ(t.ticks(), 116444736000000000ULL + 1700000000ULL * 10000000ULL + 1234567ULL);
    EXPECT_EQ(unix_from_filetime(t), 1700000000);
    EXPECT_EQ(FileTime::from_ticks(t.ticks()), t);
    // One second before tick 0 would be negative, so it clamps to 0.
    EXPECT_EQ(filetime_from_unix(-kFileTimeEpochSeconds - 1).ticks(), 0u);
    EXPECT_LT(filetime_from_unix(5), filetime_from_unix(6));
}
