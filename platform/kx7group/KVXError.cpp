/*
 * Counts the open error contexts of each thread separately, so a context on one thread does not
 * let another thread raise, and words the fatal message for an error raised outside any.
 */
#include "KVXError.h"

#include <string>

#include "KVXSystem.h"

KVXImplementClass(KVXError, KVXBaseUnknown, "System");
KVXImplementClass(KVXOutsideError, KVXError, "System");
KVXImplementClass(KVXInternalError, KVXError, "System");

namespace {
thread_local int contextDepth = 0;
}

KVXXHContext::KVXXHContext() noexcept { ++contextDepth; }
KVXXHContext::~KVXXHContext() { --contextDepth; }
int KVXXHContext::Depth() noexcept { return contextDepth; }

void KVXUnhandledError(const KVXError& error, const char* file, int line) {
    std::string text = std::string("unhandled ") + error.GetClassName() + ": " + error.GetMessageText();
    KVXFatalError(text, file, line);
}
