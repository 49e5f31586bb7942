// UTF-16 (Windows wide text) to and from UTF-8, the one conversion of the suite.
#pragma once

#include <string>
#include <string_view>

namespace base {

// A lone surrogate becomes `replacement` (U+FFFD unless the caller wants '?').
std::string utf16_to_utf8(std::u16string_view text, char32_t replacement = 0xFFFD);
void append_utf8(std::u16string_view text, std::string& out, char32_t replacement = 0xFFFD);

// Every byte that does not begin a well-formed sequence (overlong forms,
// surrogates and values past U+10FFFF included) becomes one U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
void append_utf16(std::string_view text, std::u16string& out);

}  // namespace base
