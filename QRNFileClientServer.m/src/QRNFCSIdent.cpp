/*
 * Copies, compares and hashes identifiers of two fixed widths, with no search for a terminator.
 * The short and long forms share set and hash and differ in the length they pass. Functions that
 * return a pointer give the place behind what was read or written, so calls can be chained over
 * packed fields.
 */
#include "QRNFCSIdent.h"

#include <cstring>

// A literal with too few underscores would still compile, filled up with zero bytes, and
// ident_is_null would then miss a real null ident.
const char IDENT_NULL[IDENT_SIZE] = "____________________";
const char LONG_IDENT_NULL[LONG_IDENT_SIZE] = "__________________________________________";

static_assert(sizeof IDENT_NULL == IDENT_SIZE && sizeof LONG_IDENT_NULL == LONG_IDENT_SIZE);

namespace {

const char* set(char* ident, const char* source, const char* null, int len) {
    const char* from = source ? source : null;
    std::memcpy(ident, from, static_cast<size_t>(len));
    ident[len] = '\0';
    return from + len;
}

// Multiplies by 17 and adds each byte, modulo 2^32: "AB" gives 65 * 17 + 66 = 1171. The cast to
// signed char fixes the value of bytes above 127 whether or not plain char is signed.
uint32_t hash(const char* s, int len) {
    uint32_t h = 0;
    for (int i = 0; i < len; ++i) h = h * 17u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(s[i])));
    return h;
}

}  // namespace

const char* ident_set(char* ident, const char* source) { return set(ident, source, IDENT_NULL, IDENT_LEN); }

void ident_copy(char* to, const char* from) {
    std::memcpy(to, from, IDENT_LEN);
    to[IDENT_LEN] = '\0';
}

char* ident_copy_next(char* to, const char* from) {
    ident_copy(to, from);
    return to + IDENT_SIZE;
}

char* ident_to_key(char* key, const char* ident) {
    std::memcpy(key, ident, IDENT_LEN);
    return key + IDENT_LEN;
}

int ident_equal(const char* a, const char* b) { return std::memcmp(a, b, IDENT_LEN) == 0 ? 1 : 0; }
int ident_is_null(const char* ident) { return ident_equal(ident, IDENT_NULL); }
uint32_t ident_hash(const char* ident) { return hash(ident, IDENT_LEN); }

const char* long_ident_set(char* ident, const char* source) {
    return set(ident, source, LONG_IDENT_NULL, LONG_IDENT_LEN);
}

char* long_ident_copy(char* to, const char* from) {
    std::memcpy(to, from, LONG_IDENT_LEN);
    to[LONG_IDENT_LEN] = '\0';
    return to;
}

char* long_ident_copy_next(char* to, const char* from) { return long_ident_copy(to, from) + LONG_IDENT_SIZE; }

char* long_ident_to_key(char* key, const char* ident) {
    std::memcpy(key, ident, LONG_IDENT_LEN);
    return key + LONG_IDENT_LEN;
}

int long_ident_equal(const char* a, const char* b) { return std::memcmp(a, b, LONG_IDENT_LEN) == 0 ? 1 : 0; }
int long_ident_is_null(const char* ident) { return long_ident_equal(ident, LONG_IDENT_NULL); }
uint32_t long_ident_hash(const char* ident) { return hash(ident, LONG_IDENT_LEN); }
// 22 + 20 = 42 is the place of the long ident's zero byte, so the tail is itself a terminated
// ident.
const char* long_ident_tail(const char* ident) { return ident + LONG_IDENT_TAIL; }
char* long_ident_tail(char* ident) { return ident + LONG_IDENT_TAIL; }
