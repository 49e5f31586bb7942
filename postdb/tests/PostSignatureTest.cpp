/*
 * Known-answer vectors pin down the MD5 and DES primitives first; later tests cover the begin,
 * add, finish sequence, the signature built from both primitives, and the comparison with a stored
 * signature. The digest calls take no handle: they work on one open computation shared between
 * callers. A test that begins a digest therefore has to finish it, or let an owning SignatureScope
 * close it, before another begin can succeed.
 */
#include "PostSignature.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Writes two lowercase digits per byte, matching the case of the expected strings; b has room for
// the two digits and snprintf's terminator.
std::string Hex(const std::uint8_t* p, std::size_t n) {
    std::string s;
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Puts the most significant byte first, so constants read in the order the cipher takes them: for
// 0x0123456789ABCDEF, i = 0 shifts by 56 and gives 01, and i = 7 shifts by 0 and gives EF.
std::array<std::uint8_t, 8> Bytes8(std::uint64_t v) {
    std::array<std::uint8_t, 8> b;
    for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    return b;
}

}  // namespace

TEST(PostSignature, Md5FollowsRfc1321Suite) {
    const std::pair<const char*, const char*> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [input, digest] : suite) {
        ASSERT_EQ(BeginDataSignature(), 1);
        // Fed in two pieces: the digest does not depend on how the bytes arrive.
        const std::string s = input;
        // An odd length puts the extra byte in the second piece: "abc" goes in as 1 and 2 bytes,
        // and "a" as 0 and 1, which also exercises a zero-length add.
        AddDataSignature(s.data(), static_cast<std::int64_t>(s.size() / 2));
        AddDataSignature(s.data() + s.size() / 2, static_cast<std::int64_t>(s.size() - s.size() / 2));
        std::uint8_t out[17];
        ASSERT_EQ(FinishDigest(out), 1);
        EXPECT_EQ(Hex(out, 16), digest) << input;
        EXPECT_EQ(out[16], 0);
    }
}

TEST(PostSignature, DesFollowsPublishedVectors) {
    struct Case {
        std::uint64_t key, plain, cipher;
    } cases[] = {
        {0x0123456789ABCDEFull, 0x4E6F772069732074ull, 0x3FA40E8A984D4815ull},  // FIPS 81 appendix B
        {0x0101010101010101ull, 0x8000000000000000ull, 0x95F8A5E5DD31D900ull},  // SP 800-17, a weak key
        {0x0101010101010101ull, 0x0000000000000001ull, 0x166B40B44ABA4BD6ull},
    };
    for (const Case& c : cases) {
        const auto key = Bytes8(c.key), plain = Bytes8(c.plain), cipher = Bytes8(c.cipher);
        std::uint8_t out[8];
        DesEncryptBlock(1, plain.data(), key.data(), out);
        EXPECT_EQ(Hex(out, 8), Hex(cipher.data(), 8));
        // A first argument of 0 decrypts, so each vector is checked in both directions with the
        // same key.
        DesEncryptBlock(0, cipher.data(), key.data(), out);
        EXPECT_EQ(Hex(out, 8), Hex(plain.data(), 8));
    }
}

TEST(PostSignature, OneComputationAtATime) {
    std::uint8_t out[17];
    // The fill pattern makes it visible whether a failing call wrote to the buffer.
    std::memset(out, 0x55, sizeof out);
    EXPECT_EQ(FinishDataSignature(out), 0);
    EXPECT_EQ(out[0], 0x55);  // left alone without a digest
    // Unlike the call above, this failure does write: sixteen blanks and a terminating zero.
    EXPECT_EQ(FinishDigest(out), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16), std::string(16, ' '));
    EXPECT_EQ(out[16], 0);

    ASSERT_EQ(BeginDataSignature(), 1);
    EXPECT_EQ(BeginDataSignature(), 0);
    {
        // A scope that could not open the digest neither adds nor finishes.
        SignatureScope inner;
        EXPECT_FALSE(inner.Owner());
        inner.Add("x", 1);
        const auto any = inner.Finish();
        EXPECT_STREQ(reinterpret_cast<const char*>(any.data()), "any");
    }
    EXPECT_EQ(DataSignatureOpen(), 1);
    ASSERT_EQ(FinishDigest(out), 1);
    // This is the digest of empty input, so neither the refused second begin nor inner.Add("x", 1)
    // disturbed the open computation.
    EXPECT_EQ(Hex(out, 16), "d41d8cd98f00b204e9800998ecf8427e");

    // A scope left early (a failure path) still closes the digest it opened.
    {
        SignatureScope scope;
        EXPECT_TRUE(scope.Owner());
        scope.Add("abc", 3);
    }
    EXPECT_EQ(DataSignatureOpen(), 0);
}

TEST(PostSignature, SignatureIsTheKeyedDigestHalves) {
    testing_support::ScopedEnv key("DRS160_SIGNATURE_KEY", "TESTKEY1");
    const auto k = SignatureKey();
    EXPECT_EQ(std::string(k.begin(), k.end()), "TESTKEY1");

    std::uint8_t digest[17], signature[17];
    ASSERT_EQ(BeginDataSignature(), 1);
    AddDataSignature("abc", 3);
    ASSERT_EQ(FinishDigest(digest), 1);
    // Finishing closed the first digest, so the same input has to be fed again to get the
    // signature form.
    ASSERT_EQ(BeginDataSignature(), 1);
    AddDataSignature("abc", 3);
    ASSERT_EQ(FinishDataSignature(signature), 1);
    std::uint8_t half[8];
    // Each 8-byte half is encrypted on its own under the same key, with no chaining from the first
    // half into the second.
    DesEncryptBlock(1, digest, k.data(), half);
    EXPECT_EQ(Hex(signature, 8), Hex(half, 8));
    DesEncryptBlock(1, digest + 8, k.data(), half);
    EXPECT_EQ(Hex(signature + 8, 8), Hex(half, 8));
    EXPECT_EQ(signature[16], 0);

    // A short key is blank padded; an empty one means the default.
    testing_support::ScopedEnv shortKey("DRS160_SIGNATURE_KEY", "AB");
    const auto s = SignatureKey();
    EXPECT_EQ(std::string(s.begin(), s.end()), "AB      ");
    testing_support::ScopedEnv empty("DRS160_SIGNATURE_KEY", "");
    const auto d = SignatureKey();
    EXPECT_NE(std::string(d.begin(), d.end()), "        ");
}

TEST(PostSignature, StoredFormComparesUpToTheFirstZero) {
    // The arrays first differ at index 4, where computed holds 9 and stored is zero-initialised,
    // but both have a zero at index 3, so they still match.
    std::uint8_t computed[16] = {1, 2, 3, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    std::uint8_t stored[16] = {1, 2, 3};
    EXPECT_TRUE(SameSignature(computed, stored));
    stored[2] = 4;
    EXPECT_FALSE(SameSignature(computed, stored));
    // With no zero byte present, all 16 bytes count, and a difference at index 15 alone is enough
    // to reject.
    std::uint8_t full[16], other[16];
    std::memset(full, 7, 16);
    std::memset(other, 7, 16);
    EXPECT_TRUE(SameSignature(full, other));
    other[15] = 8;
    EXPECT_FALSE(SameSignature(full, other));
}
