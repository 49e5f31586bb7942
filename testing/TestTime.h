// Time in tests. A test waits for an event (testing/Eventually.h), never for a
// fixed time; where it must give a daemon a time-out or bound how long
// something took, it scales that time by one factor, which the build raises
// where the code runs slower (the sanitizer builds: SUITE_TEST_TIME_FACTOR,
// set by CTest from the build's configuration; 1 when unset).
#pragma once

#include <chrono>
#include <cstdlib>

namespace testing_support {

inline double time_factor() {
    static const double factor = [] {
        const char* text = std::getenv("SUITE_TEST_TIME_FACTOR");
        if (text == nullptr || *text == '\0') return 1.0;
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        return (end != text && value >= 1.0 && value <= 100.0) ? value : 1.0;
    }();
    return factor;
}

// `d` stretched by the build's time factor.
template <typename Rep, typename Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
    const auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(d);
    return std::chrono::milliseconds(static_cast<long long>(ms.count() * time_factor() + 0.5));
}

}  // namespace testing_support
