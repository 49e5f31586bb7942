// The post signature: a keyed digest of an entry's signed sections, stored in
// its directory slot.
//
// The digest is MD5 (RFC 1321); each 8-byte half of it is encrypted with DES
// under the installation's 8-byte signing key, and a zero byte follows: 17
// bytes in all. One digest context exists at most once in the process, so one
// signature computation runs at a time; SignatureScope opens it and finishes
// it on every path.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// The signing key: the environment variable "DRS160_SIGNATURE_KEY" when it is
// set and not empty (its first 8 bytes, blank padded), else the built-in
// default. The key is never shown or logged.
std::array<std::uint8_t, 8> SignatureKey();

// 1 when the digest context was created (no computation was under way), else
// 0 and nothing changes.
int BeginDataSignature();
// Adds the bytes to the open digest; nothing without one or for count 0.
void AddDataSignature(const void* bytes, std::int64_t count);
// Bytes 0-15 become blanks and byte 16 zero; with an open digest, bytes 0-15
// receive the MD5 result, the context is wiped and freed and the result is 1.
int FinishDigest(std::uint8_t* out17);
// FinishDigest, then each half encrypted under the signing key into out;
// byte 16 zero; 1. Without an open digest: 0 and out is left alone.
int FinishDataSignature(std::uint8_t* out17);
// One DES block: mode 1 encrypts (the only use), any other mode decrypts.
void DesEncryptBlock(int mode, const std::uint8_t* in8, const std::uint8_t* key8, std::uint8_t* out8);
// 1 when a digest is open.
int DataSignatureOpen();

// Stored and computed signatures compare as zero-terminated texts of at most
// 16 bytes.
bool SameSignature(const std::uint8_t* a, const std::uint8_t* b);

// Opens the digest when it can; the destructor finishes a digest this scope
// opened and did not finish, so a failure on any path leaves it closed.
class SignatureScope {
public:
    SignatureScope() : m_owner(BeginDataSignature() == 1) {}
    ~SignatureScope();
    SignatureScope(const SignatureScope&) = delete;
    SignatureScope& operator=(const SignatureScope&) = delete;

    // True when this scope computes the signature.
    bool Owner() const noexcept { return m_owner; }
    void Add(const void* bytes, std::int64_t count) {
        if (m_owner) AddDataSignature(bytes, count);
    }
    // The signature when this scope opened the digest; else the text "any"
    // (which matches no stored signature). Closes the digest.
    std::array<std::uint8_t, 17> Finish();

private:
    bool m_owner;
};
