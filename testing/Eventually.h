// Waiting in a test for what another thread or process brings about: the
// condition itself is polled, up to a generous limit (a loaded machine is
// slow), instead of a fixed sleep before an assertion.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// Whether `cond` holds within `limit`: polled every `step`, and once more at
// the limit.
template <typename Cond>
bool eventually(Cond&& cond, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(step);
    }
    return cond();
}

}  // namespace testing_support
