/*
 * Converts between seconds since 1970 and calendar fields, using whole days as the step between
 * them. Both helpers count years from 1 March, which puts the leap day last, and group them in
 * eras of 400 years, or 146097 days.
 */
#include "KVXTime.h"

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the civil
// calendar algorithms of Howard Hinnant, valid over the whole int64 range
// that a time can take here).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year from 1 March: 1 April gives (153 + 2) / 5 = 31, and 1 January gives 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

}  // namespace

KVXTime::KVXTime(std::int64_t secondsSince1970) noexcept {
    std::int64_t days = secondsSince1970 / 86400;
    std::int64_t rest = secondsSince1970 % 86400;
    // Division rounds towards zero, so times before 1970 need a borrowed day: -1 becomes day -1
    // with rest 86399, which is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    year_ = static_cast<int>(y);
    month_ = static_cast<int>(m);
    day_ = static_cast<int>(d);
    hour_ = static_cast<int>(rest / 3600);
    minute_ = static_cast<int>(rest / 60 % 60);
    second_ = static_cast<int>(rest % 60);
}

std::int64_t KVXTime::SecondsSince1970() const noexcept {
    // A month or day below 1 counts as 1, so the all-zero time is converted as 1 January of year
    // 0.
    std::int64_t days = days_from_civil(year_, static_cast<unsigned>(month_ < 1 ? 1 : month_),
                                        static_cast<unsigned>(day_ < 1 ? 1 : day_));
    return days * 86400 + hour_ * 3600LL + minute_ * 60LL + second_;
}
