// The text form of the suite's message catalogues, shared by every family
// that keeps its texts in catalogue files (each family keeps its own folder
// list and file name ending).
//
// Each entry is one line
//
//     KEY   text with %s parameters
//
// (the key is letters, digits, '_' and '.'; the text starts after the blanks that
// follow it). A line that starts with a blank or a tab continues the entry
// above it on a new line, without its leading blanks; when its first other
// character is '|', the text starts right after it (to keep an indentation).
// Empty lines end an entry; lines starting with '#' are ignored.
// In a text, each "%s" takes the next parameter and "%%" is a single '%'.
#pragma once

#include <istream>
#include <map>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

namespace base {

using CatalogueTexts = std::map<std::string, std::string, std::less<>>;

// The entries of a catalogue file; lines that are not entries are ignored.
CatalogueTexts parse_catalogue(std::istream& in);

// The entries of the catalogue file at `path`, or nothing when it cannot be
// opened or is not a regular file (read through a close-on-exec descriptor).
std::optional<CatalogueTexts> read_catalogue_file(const std::string& path);

// True for a name made only of letters, digits and '_' (catalogue names and
// keys), so a catalogue name never reaches outside its folder.
bool is_catalogue_name(std::string_view name) noexcept;

// Fills "%s" placeholders of a text in order ("%%" is '%'); missing parameters
// are empty, and parameters left over are added in parentheses at the end
// unless `keep_leftovers` is false.
std::string catalogue_fill(std::string_view text, const std::vector<std::string>& params, bool keep_leftovers = true);

}  // namespace base
