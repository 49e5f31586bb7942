// The framework's process environment.
#pragma once

#include <string_view>

// Hands a "NAME=value" text to the process environment. "NAME=" with nothing
// after the "=" removes the variable (as on Windows, where an empty value
// deletes it); anything else sets it. Returns 0, or -1 for a text without a
// name or without "=".
int KVXPutEnv(std::string_view assignment);

// The value of an environment variable, or nullptr when it is not set.
const char* KVXGetEnv(const char* name) noexcept;
