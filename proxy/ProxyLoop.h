// What the proxy's loops share, relay modes and keep-alive engine alike: the
// readiness of a polled socket, the back-off of a listener after an accept
// that failed for want of descriptors, and the start-up report of an
// open-file limit too low for a full table.
#pragma once

#include <cstdint>
#include <poll.h>

namespace proxy {

// The wait reported the socket readable, closed or in error.
inline bool PollReady(const pollfd& p) { return p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)); }

// After a failed accept: true when it failed for want of descriptors, so the
// listener sits out the next wait and the loop does not spin on it.
bool AcceptFailedForDescriptors();

// Traces at level 0 when the open-file limit is below what a full table needs.
void ReportDescriptorLimit(uint64_t limit, uint64_t needed);

}  // namespace proxy
