// Opening a file that must be a regular file: a FIFO, a device or a folder at
// that name is refused without waiting on it (a FIFO's open would wait for a
// writer, a device's read may never end).
#pragma once

#include <string>

namespace base {

// open(2) of `path` with `flags` (O_CLOEXEC is added) that succeeds only for
// a regular file: the descriptor, or -1 with errno set (EINVAL for a file of
// another kind). The descriptor is in blocking mode.
int open_regular(const std::string& path, int flags);

}  // namespace base
