// Message catalogues of the file-server family.
//
// A catalogue NAME is the text file NAME.msg. Each entry is one line
//
//     KEY   text with %s parameters
//
// (the key is letters, digits and '_'; the text starts after the blanks that
// follow it). A line that starts with a blank or a tab continues the entry
// above it on a new line, without its leading blanks; when its first other
// character is '|', the text starts right after it (to keep an indentation).
// Empty lines end an entry; lines starting with '#' are ignored.
// In a text, each "%s" takes the next parameter and "%%" is a single '%'.
//
// The catalogue files are looked for, first match wins, in:
//   1. the folder set by catalogue_set_dir (programs and tests);
//   2. the folder named by the environment variable QRN_MESSAGES;
//   3. "messages" beside the running program, then "../share/qrn/messages";
//   4. the messages folder of the source tree the library was built from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Sets (or, with an empty text, clears) the first folder searched and forgets
// every catalogue already loaded.
void catalogue_set_dir(const std::string& dir);

// The raw text of one key of a catalogue, if the catalogue and the key exist.
std::optional<std::string> catalogue_text(std::string_view catalogue, std::string_view key);

// The text with its parameters put in; a missing text becomes
// "[CATALOGUE KEY]" followed by the parameters.
std::string catalogue_format(std::string_view catalogue, std::string_view key,
                             const std::vector<std::string>& params);

// Fills "%s" placeholders of a text in order ("%%" is '%'); missing parameters
// are empty, and parameters left over are added in parentheses at the end.
std::string catalogue_fill(std::string_view text, const std::vector<std::string>& params);
