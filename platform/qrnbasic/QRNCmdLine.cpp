/*
 * Turns command-line texts into bounded numbers and records usage messages. The three parsers
 * share one pattern: check the characters first, let from_chars convert and detect overflow, and
 * write the output only on success. cmd_usage builds its message from catalogue parts and closes
 * the record.
 */
#include "QRNCmdLine.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <string>

#include "QRNError.h"

int cmd_parse_u32(const char* text, uint32_t* out) {
    if (!text) return -1;
    const char* begin = text;
    int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        begin = text + 2;
        base = 16;
    }
    const char* end = text + std::strlen(text);
    // from_chars takes no sign, but would skip nothing else either: a
    // leading '-' or '+' or blank is refused here by the digit check.
    if (begin == end || !(std::isxdigit(static_cast<unsigned char>(*begin)))) return -1;
    uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(begin, end, value, base);
    if (ec != std::errc() || ptr != end) return -1;
    *out = value;
    return 0;
}

int cmd_parse_leading_u32(const char* text, int base, uint32_t* out) {
    if (!text || (base != 10 && base != 16)) return -1;
    const auto digit = [base](char c) {
        return base == 10 ? std::isdigit(static_cast<unsigned char>(c)) != 0
                          : std::isxdigit(static_cast<unsigned char>(c)) != 0;
    };
    const char* end = text;
    while (digit(*end)) ++end;
    // In base 10, "12ab" has its end after the 2 and gives 12; "ab" has no digit at all and is
    // refused.
    if (end == text) return -1;
    uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(text, end, value, base);
    if (ec != std::errc() || ptr != end) return -1;
    *out = value;
    return 0;
}

int cmd_parse_port(const char* text, int* out) {
    if (!text || !*text) return -1;
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return -1;
    uint32_t value = 0;
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value, 10);
    // Leading zeros are allowed, so "0080" is port 80, while "0" and "65536" are refused.
    if (ec != std::errc() || ptr != end || value < 1 || value > 65535) return -1;
    *out = static_cast<int>(value);
    return 0;
}

void cmd_usage(const char* catalogue, const char* key, const char* program, int severity, const char* source,
               int line, const char* detail) {
    const std::string k = key;
    // For a key "12" the parts are "12C", "12" and "12A", recorded in that order; help skips the
    // first two.
    if (severity >= ERR_ERROR) {
        err_msg(catalogue, ERR_PART_CONTEXT, (k + "C").c_str(), nullptr);
        err_msg(catalogue, ERR_PART_ERROR, k.c_str(), detail, nullptr);
    }
    err_msg(catalogue, ERR_PART_ADVICE, (k + "A").c_str(), program, nullptr);
    err_msg_record(source, line, severity);
}
