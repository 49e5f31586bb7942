/*
 * Pins the fixed-width identifier helpers, short idents of 20 characters and long ones of 42:
 * setting, copying, comparing, null tests, keys and hashing. A zero byte inside a short ident is
 * data and not an end, and a stored ident has its terminator after the last position. The tests
 * share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QRNFCSIdent.h"

TEST(Ident, SetFromMissingSourceGivesTheNullIdent) {
    char id[IDENT_SIZE];
    // Filled with 'x' so that a position left unwritten, the terminator at index 20 included,
    // shows in the comparison below.
    std::memset(id, 'x', sizeof id);
    // Without a source the null constant is read in its place, so the returned position lies 20
    // characters into IDENT_NULL.
    const char* next = ident_set(id, nullptr);
    EXPECT_EQ(std::string(id, IDENT_SIZE), std::string(20, '_') + '\0');
    EXPECT_EQ(next, IDENT_NULL + IDENT_LEN);
    EXPECT_EQ(ident_is_null(id), 1);

    char lid[LONG_IDENT_SIZE];
    EXPECT_EQ(long_ident_set(lid, nullptr), LONG_IDENT_NULL + LONG_IDENT_LEN);
    EXPECT_EQ(std::string(lid), std::string(42, '_'));
    EXPECT_EQ(long_ident_is_null(lid), 1);
}

TEST(Ident, ConsecutiveIdentsComeFromOneBuffer) {
    const char buf[] = "AAAAAAAAAAAAAAAAAAAABBBBBBBBBBBBBBBBBBBB";
    char a[IDENT_SIZE], b[IDENT_SIZE];
    const char* p = ident_set(a, buf);
    p = ident_set(b, p);
    EXPECT_EQ(p, buf + 40);
    EXPECT_STREQ(a, std::string(20, 'A').c_str());
    EXPECT_STREQ(b, std::string(20, 'B').c_str());
}

TEST(Ident, ZeroBytesAreCopiedAndComparedOverTheFullWidth) {
    char src[IDENT_SIZE] = "ABC";  // a zero byte at 3, then zeros
    // The 16 bytes fill positions 4 to 19: the zero at 3 now has data behind it, and the
    // terminator at 20 is untouched.
    std::memcpy(src + 4, "TAILTAILTAILTAILT", 16);
    char copy[IDENT_SIZE];
    ident_copy(copy, src);
    EXPECT_EQ(std::memcmp(copy, src, IDENT_LEN), 0);
    EXPECT_EQ(copy[IDENT_LEN], '\0');
    EXPECT_EQ(ident_equal(copy, src), 1);
    copy[19] = 'Z';
    EXPECT_EQ(ident_equal(copy, src), 0) << "the comparison stopped at the zero byte";

    char key[IDENT_LEN + 1];
    key[IDENT_LEN] = '#';
    EXPECT_EQ(ident_to_key(key, src), key + IDENT_LEN);
    EXPECT_EQ(key[IDENT_LEN], '#') << "a key has no terminator";
    char two[2 * IDENT_SIZE];
    // This step is IDENT_SIZE, terminator included, while a key advances by IDENT_LEN.
    EXPECT_EQ(ident_copy_next(two, src), two + IDENT_SIZE);
}

TEST(Ident, NullTestLooksAtEveryPosition) {
    std::string almost(19, '_');
    for (char last : {'A', '\0', '-'}) {
        std::string id = almost + last;
        EXPECT_EQ(ident_is_null(id.data()), 0) << int(last);
    }
    std::string first = "A" + std::string(19, '_');
    EXPECT_EQ(ident_is_null(first.data()), 0);
    std::string lid = std::string(41, '_') + "x";
    EXPECT_EQ(long_ident_is_null(lid.data()), 0);
}

TEST(Ident, HashOfNullIdentsAndHighBytes) {
    EXPECT_EQ(ident_hash(IDENT_NULL), 0xF4FAAB8Cu);
    EXPECT_EQ(long_ident_hash(LONG_IDENT_NULL), 0x10B48FC6u);
    // Hash steps computed by hand: h = h * 17 + (signed char)c, wrapping.
    std::string id(20, '\0');
    id[19] = '\x01';
    EXPECT_EQ(ident_hash(id.data()), 1u);
    id[18] = '\x01';
    // Position 18 is multiplied once more than position 19: 1 * 17 + 1 = 18.
    EXPECT_EQ(ident_hash(id.data()), 18u);
    id[18] = '\0';
    id[19] = '\x80';  // counts as -128
    EXPECT_EQ(ident_hash(id.data()), static_cast<uint32_t>(-128));
    std::string hi = std::string(19, '_') + '\xFF';
    // The last '_' adds 95 and 0xFF adds -1, so the two hashes differ by 96.
    EXPECT_EQ(ident_hash(hi.data()), ident_hash(IDENT_NULL) - 95u - 1u) << "a byte above 0x7F lowers the hash";
}

TEST(Ident, LongIdentCopiesAndTail) {
    // Two different letters show where the tail starts: after the first 22 characters.
    std::string src = std::string(22, 'e') + std::string(20, 'c');
    char lid[LONG_IDENT_SIZE];
    EXPECT_EQ(long_ident_copy(lid, src.data()), lid);
    EXPECT_EQ(lid[LONG_IDENT_LEN], '\0');
    EXPECT_EQ(long_ident_equal(lid, src.data()), 1);
    EXPECT_EQ(std::string(long_ident_tail(lid)), std::string(20, 'c'));
    char two[2 * LONG_IDENT_SIZE];
    EXPECT_EQ(long_ident_copy_next(two, lid), two + LONG_IDENT_SIZE);
    char key[LONG_IDENT_LEN];
    EXPECT_EQ(long_ident_to_key(key, lid), key + LONG_IDENT_LEN);
    EXPECT_NE(long_ident_hash(lid), long_ident_hash(LONG_IDENT_NULL));
}
