// Identifiers of versions and elements.
//
// An ident is exactly IDENT_LEN characters, held in IDENT_SIZE bytes (the
// characters and a zero byte); as a B-tree key it is the characters alone.
// The null ident is all '_'. A long ident is the same with LONG_IDENT_LEN
// characters; its last IDENT_LEN characters start LONG_IDENT_TAIL in.
// Characters are raw bytes: never trimmed, folded or stopped at a zero byte.
// Nothing here allocates or fails; buffers are the caller's, of full width.
#pragma once

#include <cstdint>

inline constexpr int IDENT_LEN = 20;
inline constexpr int IDENT_SIZE = IDENT_LEN + 1;
inline constexpr int LONG_IDENT_LEN = 42;
inline constexpr int LONG_IDENT_SIZE = LONG_IDENT_LEN + 1;
inline constexpr int LONG_IDENT_TAIL = 22;

extern const char IDENT_NULL[IDENT_SIZE];            // 20 '_'
extern const char LONG_IDENT_NULL[LONG_IDENT_SIZE];  // 42 '_'

// Copies 20 characters from `source` (the null ident when it is null) and the
// zero byte; returns the source advanced by 20 (past the null ident's own text
// when the source was null).
const char* ident_set(char* ident, const char* source);
void ident_copy(char* to, const char* from);
// As ident_copy; returns `to` advanced by IDENT_SIZE.
char* ident_copy_next(char* to, const char* from);
// The 20 characters without terminator; returns `key` advanced by 20.
char* ident_to_key(char* key, const char* ident);
int ident_equal(const char* a, const char* b);
int ident_is_null(const char* ident);
uint32_t ident_hash(const char* ident);

const char* long_ident_set(char* ident, const char* source);
char* long_ident_copy(char* to, const char* from);
char* long_ident_copy_next(char* to, const char* from);
char* long_ident_to_key(char* key, const char* ident);
int long_ident_equal(const char* a, const char* b);
int long_ident_is_null(const char* ident);
uint32_t long_ident_hash(const char* ident);
// The start of the last 20 characters.
const char* long_ident_tail(const char* ident);
char* long_ident_tail(char* ident);
