// Splitting a line of resource text or script into words (internal).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ui::detail {

struct Word {
    std::string text;  // UTF-8, escapes resolved
    bool quoted = false;
};

// Words are separated by blanks; "..." is one word with the escapes \n \t \r
// \" \\ \uXXXX; '#' outside quotes starts a comment. False with a reason on
// an unterminated quote or a bad escape.
bool SplitWords(std::string_view line, std::vector<Word>& words, std::string* error);

// A whole decimal or 0x hexadecimal integer (optional '-'); false otherwise.
bool ParseInt(std::string_view text, long long& value);

}  // namespace ui::detail
