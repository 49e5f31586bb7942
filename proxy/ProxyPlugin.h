// Loading the processing plug-in and calling it.
#pragma once

#include "ProxyProcessing.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace proxy {

struct ProxyEnvironment;

// When both the library and the function are named: opens the library
// (name + ".so"; a name without "/" goes through the system's library search)
// and looks the function up. Any failure traces the loader's text at level 0
// and gives nullptr; success traces the "Load ... OK" line.
ProxyProcessingFunction LoadProcessingFunction(const ProxyEnvironment& env);

// What a call gave: either the function's buffer (freed with free) or nothing,
// meaning the input is used unchanged.
struct ProcessedData {
    struct FreeDeleter {
        void operator()(char* p) const;
    };
    std::unique_ptr<char, FreeDeleter> buffer;
    int length = 0;
    bool processed() const { return buffer != nullptr; }
};
ProcessedData CallProcessing(ProxyProcessingFunction function, int direction, const uint8_t* input, size_t length);

}  // namespace proxy
