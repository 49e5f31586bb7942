/*
 * Asks getenv afresh on each call and stores only the name, so a value changed between two calls
 * is seen.
 */
#include "QRNEnvironmentVariable.h"

#include <cctype>
#include <cstdlib>
#include <utility>

QRNEnvironmentVariable::QRNEnvironmentVariable(std::string name) : name_(std::move(name)) {}

bool QRNEnvironmentVariable::IsEmpty() const {
    const char* v = std::getenv(name_.c_str());
    return !v || !*v;
}

std::string QRNEnvironmentVariable::Read() const {
    const char* v = std::getenv(name_.c_str());
    return v ? std::string(v) : std::string();
}

bool QRNEnvironmentVariable::ReadNumber(int64_t low, int64_t high, int64_t fallback, int64_t* value) const {
    const char* v = std::getenv(name_.c_str());
    // The fallback is stored as given, without a test against low and high.
    if (!v || !*v) {
        *value = fallback;
        return true;
    }
    int64_t n = 0;
    for (const char* p = v; *p; ++p) {
        // The cast keeps isdigit defined for bytes above 127; a sign or space is refused here too,
        // so "-5" fails.
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
        const int digit = *p - '0';
        if (n > (high - digit) / 10) return false;
        n = n * 10 + digit;
    }
    if (n < low) return false;
    *value = n;
    return true;
}
