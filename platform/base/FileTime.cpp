/*
 * Reads the system's real-time clock and converts it to FILETIME ticks.
 */
#include "FileTime.h"

namespace base {

FileTime filetime_now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return filetime_from_timespec(ts);
}

}  // namespace base
