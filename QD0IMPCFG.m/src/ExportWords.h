// The words of the configuration export format that the importers look for.
#pragma once

#include <string>
#include <string_view>

namespace qd0 {

// The type word of a category's simple choices, as the export files spell it
// in LATETYPE and in the reader's keys.
inline constexpr std::string_view SimpleChoiceType = "SPECIFICATION";

// The separator of the reader's keys: TYPE@@_@@ATTRIBUTE@@_@@.
inline constexpr std::string_view KeySeparator = "@@_@@";

inline std::string ExportKey(std::string_view type, std::string_view attribute) {
    std::string key(type);
    key += KeySeparator;
    key += attribute;
    key += KeySeparator;
    return key;
}

}  // namespace qd0
