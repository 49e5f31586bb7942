// Windows FILETIME: 100-nanosecond intervals since 1601-01-01 UTC, kept as
// two 32-bit halves as the originals stored it.
#pragma once

#include <cstdint>
#include <compare>
#include <ctime>

namespace base {

struct FileTime {
    uint32_t low = 0;
    uint32_t high = 0;

    constexpr uint64_t ticks() const noexcept { return (uint64_t(high) << 32) | low; }
    static constexpr FileTime from_ticks(uint64_t t) noexcept {
        return FileTime{uint32_t(t), uint32_t(t >> 32)};
    }
    friend constexpr bool operator==(FileTime a, FileTime b) noexcept = default;
    friend constexpr auto operator<=>(FileTime a, FileTime b) noexcept { return a.ticks() <=> b.ticks(); }
};

// Seconds between 1601-01-01 and 1970-01-01.
inline constexpr int64_t kFileTimeEpochSeconds = 11644473600LL;
inline constexpr uint64_t kTicksPerSecond = 10000000ULL;

// Times before 1601 clamp to 0.
constexpr FileTime filetime_from_unix(int64_t seconds, int64_t nanoseconds = 0) noexcept {
    int64_t s = seconds + kFileTimeEpochSeconds;
    if (s < 0) return {};
    return FileTime::from_ticks(uint64_t(s) * kTicksPerSecond + uint64_t(nanoseconds / 100));
}
inline FileTime filetime_from_timespec(const timespec& ts) noexcept {
    return filetime_from_unix(ts.tv_sec, ts.tv_nsec);
}
constexpr int64_t unix_from_filetime(FileTime ft) noexcept {
    return int64_t(ft.ticks() / kTicksPerSecond) - kFileTimeEpochSeconds;
}
// The current time.
FileTime filetime_now() noexcept;

}  // namespace base
