/*
 * Formats into a stack buffer, turns to the heap only for longer texts, and writes error output
 * under one lock.
 */
#include "QRNFormat.h"

#include <cstdio>

std::string qrn_vformat(const char* format, va_list ap) {
    if (!format) return {};
    char small[512];
    // vsnprintf uses up its argument list, so the first pass takes a copy and leaves ap for the
    // second.
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    // n excludes the terminator: 600 characters need 601 bytes.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string qrn_format(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string s = qrn_vformat(format, ap);
    va_end(ap);
    return s;
}

#include <mutex>

void qrn_write_stderr(const std::string& text) {
    static std::mutex lock;
    std::lock_guard g(lock);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}
