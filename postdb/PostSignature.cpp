/*
 * Computes post signatures in three stages: opening one shared MD5 context, feeding it bytes, then
 * closing it and encrypting the two digest halves under the signing key. The context is
 * process-wide state, so a begin call fails while it is open, and the add and finish calls need it
 * open. A SignatureScope remembers whether it opened the context; a scope that did not neither
 * feeds nor closes it, so a nested computation leaves the outer one undisturbed.
 */
#include "PostSignature.h"

#include <nettle/des.h>
#include <nettle/md5.h>

#include <cstdlib>
#include <cstring>

namespace {

// Same value in every installation unless the setting says otherwise.
constexpr char kDefaultKey[9] = "QRNPOST1";

// Writes through a volatile pointer because the compiler may drop a plain memset of memory that is
// not read again.
void Wipe(void* p, std::size_t n) {
    volatile auto* b = static_cast<volatile unsigned char*>(p);
    while (n--) *b++ = 0;
}

// The one digest context of the process: present while a computation runs.
struct DigestContext {
    bool open = false;
    md5_ctx state{};
    void Close() {
        Wipe(&state, sizeof state);
        open = false;
    }
};

DigestContext& TheContext() {
    static DigestContext context;
    return context;
}

}  // namespace

std::array<std::uint8_t, 8> SignatureKey() {
    std::array<std::uint8_t, 8> key;
    key.fill(' ');
    const char* value = std::getenv("DRS160_SIGNATURE_KEY");
    if (!value || !*value) value = kDefaultKey;
    // A longer value is cut at 8 bytes; "ABC" gives those three bytes and five blanks.
    for (std::size_t i = 0; i < key.size() && value[i]; ++i) key[i] = static_cast<std::uint8_t>(value[i]);
    return key;
}

int BeginDataSignature() {
    DigestContext& c = TheContext();
    if (c.open) return 0;
    md5_init(&c.state);
    c.open = true;
    return 1;
}

int DataSignatureOpen() { return TheContext().open ? 1 : 0; }

void AddDataSignature(const void* bytes, std::int64_t count) {
    DigestContext& c = TheContext();
    // The count is tested before the cast, since a negative one would turn into a huge size_t.
    if (!c.open || count <= 0 || !bytes) return;
    md5_update(&c.state, static_cast<std::size_t>(count), static_cast<const std::uint8_t*>(bytes));
}

int FinishDigest(std::uint8_t* out17) {
    std::memset(out17, ' ', 16);
    out17[16] = 0;
    DigestContext& c = TheContext();
    if (!c.open) return 0;
    md5_digest(&c.state, MD5_DIGEST_SIZE, out17);
    c.Close();
    return 1;
}

void DesEncryptBlock(int mode, const std::uint8_t* in8, const std::uint8_t* key8, std::uint8_t* out8) {
    des_ctx ctx;
    // A weak key still gets its schedule; the signature needs no key check.
    (void)des_set_key(&ctx, key8);
    if (mode == 1) des_encrypt(&ctx, DES_BLOCK_SIZE, out8, in8);
    else des_decrypt(&ctx, DES_BLOCK_SIZE, out8, in8);
    Wipe(&ctx, sizeof ctx);
}

int FinishDataSignature(std::uint8_t* out17) {
    std::uint8_t digest[17];
    if (!FinishDigest(digest)) return 0;
    std::array<std::uint8_t, 8> key = SignatureKey();
    DesEncryptBlock(1, digest, key.data(), out17);
    DesEncryptBlock(1, digest + 8, key.data(), out17 + 8);
    out17[16] = 0;
    Wipe(key.data(), key.size());
    Wipe(digest, sizeof digest);
    return 1;
}

bool SameSignature(const std::uint8_t* a, const std::uint8_t* b) {
    for (int i = 0; i < 16; ++i) {
        if (a[i] != b[i]) return false;
        if (a[i] == 0) return true;
    }
    return true;
}

SignatureScope::~SignatureScope() {
    // Finish clears m_owner, so a digest that another scope has opened since then is not closed
    // here.
    if (m_owner && DataSignatureOpen()) {
        std::uint8_t scratch[17];
        FinishDigest(scratch);
    }
}

std::array<std::uint8_t, 17> SignatureScope::Finish() {
    std::array<std::uint8_t, 17> out{};
    if (m_owner && FinishDataSignature(out.data())) {
        m_owner = false;
        return out;
    }
    m_owner = false;
    std::memcpy(out.data(), "any", 3);
    return out;
}
