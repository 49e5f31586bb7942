// The framework's calendar time: six fields, in UTC.
#pragma once

#include <cstdint>

class KVXTime {
public:
    // The all-zero time (every field 0), the framework's "no time".
    KVXTime() noexcept = default;
    KVXTime(int year, int month, int day, int hour, int minute, int second) noexcept
        : year_(year), month_(month), day_(day), hour_(hour), minute_(minute), second_(second) {}
    // The time a number of seconds after 1970-01-01 00:00:00 UTC (negative:
    // before it).
    explicit KVXTime(std::int64_t secondsSince1970) noexcept;

    int GetYear() const noexcept { return year_; }
    int GetMonth() const noexcept { return month_; }    // 1 to 12
    int GetDay() const noexcept { return day_; }        // 1 to 31
    int GetHour() const noexcept { return hour_; }      // 0 to 23
    int GetMinute() const noexcept { return minute_; }  // 0 to 59
    int GetSecond() const noexcept { return second_; }  // 0 to 59
    bool IsZero() const noexcept { return *this == KVXTime(); }
    // Seconds since 1970 of a calendar time (the all-zero time gives the
    // seconds of year 0, which no caller takes for a real time).
    std::int64_t SecondsSince1970() const noexcept;

    bool operator==(const KVXTime&) const = default;

private:
    int year_ = 0, month_ = 0, day_ = 0, hour_ = 0, minute_ = 0, second_ = 0;
};
