// File helpers of the product's base library.
#pragma once

#include <string>
#include <string_view>

namespace QRNFileUtilities {

// What stands at a path, looked at without following a symbolic link at its
// last component (lstat): a link counts as an element that is no directory.
struct Element {
    bool exists = false;
    bool is_directory = false;
};
Element ElementType(const std::string& path);

// The path with every "/" and "\" turned into `separator`.
std::string ReplaceSeparators(std::string_view path, std::string_view separator);

}  // namespace QRNFileUtilities
