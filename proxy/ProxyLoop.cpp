/*
 * Classifies a failed accept by its last error code and warns at start-up when the open-file limit
 * is too low.
 */
#include "ProxyLoop.h"

#include "ProxySockets.h"
#include "ProxyTrace.h"

#include <cerrno>

namespace proxy {

bool AcceptFailedForDescriptors() { return LastError() == 10024 || LastError() == ENFILE; }

void ReportDescriptorLimit(uint64_t limit, uint64_t needed) {
    // Equal values pass in silence.
    if (limit < needed)
        Trace(0) << "Open file limit " << static_cast<int64_t>(limit) << " is below the "
                 << static_cast<int64_t>(needed) << " descriptors a full table needs";
}

}  // namespace proxy
