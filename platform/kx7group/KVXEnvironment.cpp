/*
 * Sets and reads process environment variables, splitting the assignment at its first "=" so that
 * a value may itself contain "=".
 */
#include "KVXEnvironment.h"

#include <cstdlib>
#include <string>

int KVXPutEnv(std::string_view assignment) {
    size_t eq = assignment.find('=');
    if (eq == std::string_view::npos || eq == 0) return -1;
    std::string name(assignment.substr(0, eq));
    std::string value(assignment.substr(eq + 1));
    // A lone "=" was already refused above.
    if (value.empty()) return ::unsetenv(name.c_str()) == 0 ? 0 : -1;
    return ::setenv(name.c_str(), value.c_str(), 1) == 0 ? 0 : -1;
}

const char* KVXGetEnv(const char* name) noexcept { return name ? std::getenv(name) : nullptr; }
