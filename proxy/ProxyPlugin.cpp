/*
 * Loads the processing function from a shared library and wraps its calls so that a returned
 * malloc buffer has one owner. LoadProcessingFunction gives null when no plug-in is named or
 * loading fails, and CallProcessing takes that null and reports the input as unprocessed.
 */
#include "ProxyPlugin.h"

#include "ProxyOptions.h"
#include "ProxyTrace.h"

#include <cstdlib>
#include <dlfcn.h>

namespace proxy {

ProxyProcessingFunction LoadProcessingFunction(const ProxyEnvironment& env) {
    if (!env.hasLibrary || !env.hasFunction) return nullptr;
    std::string name = env.library + ".so";
    // Kept open for the life of the process.
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        Trace(0) << "Cannot load KVXProxyProcessingLibrary " << name << " : " << (why ? why : "");
        return nullptr;
    }
    ::dlerror();
    void* symbol = ::dlsym(handle, env.function.c_str());
    if (!symbol) {
        const char* why = ::dlerror();
        Trace(0) << "Cannot find KVXProxyProcessingFunction " << env.function << " : " << (why ? why : "");
        return nullptr;
    }
    Trace(0) << "Load KVXProxyProcessingFunction from KVXProxyProcessingLibrary OK";
    return reinterpret_cast<ProxyProcessingFunction>(symbol);
}

void ProcessedData::FreeDeleter::operator()(char* p) const { std::free(p); }

ProcessedData CallProcessing(ProxyProcessingFunction function, int direction, const uint8_t* input, size_t length) {
    ProcessedData result;
    if (!function) return result;
    char* output = nullptr;
    int outputLength = 0;
    int rc = function(direction, reinterpret_cast<const char*>(input), static_cast<int>(length), &output, &outputLength);
    // Length 0 with a buffer still counts as processed: the input is then replaced by nothing.
    if (rc == 1 && output && outputLength >= 0) {
        result.buffer.reset(output);
        result.length = outputLength;
    } else if (output) {
        // A buffer that comes with a refused result is freed here, since no ProcessedData takes it
        // over.
        std::free(output);
    }
    return result;
}

}  // namespace proxy
