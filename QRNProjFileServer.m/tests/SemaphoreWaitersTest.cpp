// Two waiters each needing two units while three are released: one gets both
// of its units, the other waits for the fourth (it never splits the units
// with the first). A test program of its own, to run under ThreadSanitizer.
#include "QRNPFSSemaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

TEST(SemaphoreWaiters, MultiUnitWaitsDoNotSplitUnits) {
    for (int round = 0; round < 20; ++round) {
        sem_start(1);
        int s = sem_create(0);
        ASSERT_EQ(sem_activate(), 0);
        std::atomic<int> done{0};
        auto waiter = [&] {
            EXPECT_EQ(sem_down_value(s, 2), 0);
            done.fetch_add(1);
        };
        std::thread a(waiter), b(waiter);
        ASSERT_EQ(sem_up_value(s, 3), 0);
        // One waiter finishes; the other holds the third unit and waits.
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (done.load() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(done.load(), 1);
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(done.load(), 1);
        ASSERT_EQ(sem_up(s), 0);
        a.join();
        b.join();
        EXPECT_EQ(done.load(), 2);
        EXPECT_EQ(sem_count(s), 0);
        sem_stop();
    }
}
