// Turning the Windows-form path texts that stored files carry into paths to open.
#pragma once

#include <string>
#include <string_view>

namespace base {

// `\` becomes `/`; a text that starts with `/` (or `\`) is absolute, anything
// else is relative to the current folder. When the exact path does not exist,
// each component that is missing is matched without regard to letter case
// against its folder's entries; a unique match wins, otherwise the component
// stays as written (so a file about to be created keeps the name it was given).
// Drive-letter paths ("C:\x") have no mapping and simply name nothing.
std::string host_path(std::string_view text);

// Only the separator rewrite, without any look-up on the disk.
std::string slashes_to_host(std::string_view text);

// True when the text is a drive-letter path such as "C:\x" or "c:".
bool has_drive_letter(std::string_view text) noexcept;

// ASCII case-blind equality (the originals upper-cased ASCII only).
bool equal_nocase(std::string_view a, std::string_view b) noexcept;

}  // namespace base
