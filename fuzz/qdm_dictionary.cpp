// The metadata dictionary's package file reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "QDMIDicInterfaces.h"

// The reader's two outcomes must not mix: success means every line returned has a name, while
// failure means a non-empty error text and no lines left over from a partial parse.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<qdm::DicLine> lines;
    std::string error;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (qdm::ParseDictionaryPackage(text, lines, error)) {
        for (const qdm::DicLine& line : lines)
            if (line.name.empty()) __builtin_trap();
    } else if (error.empty() || !lines.empty()) {
        __builtin_trap();
    }
    return 0;
}
