// The control front end: one request to a running launcher daemon (-host
// with a control option), its answer printed.
#pragma once

#include <cstddef>

#include "KVXList.h"

// The exit code: 0 when an answer came back, else 1.
int RunControlRequest(const KVXListValKVXUnicodeString& args);

// The longest password read from standard input for a value given as "-",
// in bytes.
inline constexpr std::size_t kSecretLineMax = 255;

// Reads that line (its end dropped). False when it is longer than
// kSecretLineMax, or when there is none and `noneIsEmpty` does not take that
// as the empty password, with the error traced.
bool ReadSecretLine(KVXUnicodeString& value, bool noneIsEmpty = false);
