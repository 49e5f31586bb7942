// Small helpers shared by the libFuzzer targets in this folder.
#pragma once

#include "TempDir.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz_support {

// One folder for the whole run, removed when the fuzzer exits normally.
inline const testing_support::TempDir& Dir() {
    static const testing_support::TempDir dir;
    return dir;
}

inline std::string_view Bytes(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Writes the input to a file of that name in the run's folder (replacing the
// previous input's file) and returns its path.
inline std::string WriteInput(std::string_view name, const std::uint8_t* data, std::size_t size) {
    return Dir().write(name, Bytes(data, size));
}

}  // namespace fuzz_support
