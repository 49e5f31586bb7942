#include "PeerIo.h"

#include "Eventually.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace {

struct SocketPair {
    int a = -1, b = -1;
    SocketPair() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        a = sv[0];
        b = sv[1];
    }
    ~SocketPair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
};

}  // namespace

// A peer that sends a byte now and then keeps a read going only until the
// deadline, which counts from the start and never restarts at a byte. Were
// it restarted, the read would go on until the buffer is full, 20 s later.
TEST(PeerIo, DeadlineCountsFromTheStartNotFromEachByte) {
    SocketPair sp;
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread dripper([&] {
        while (!stop) {
            if (::send(sp.b, "x", 1, MSG_NOSIGNAL) == 1) ++sent;
            std::this_thread::sleep_for(20ms);
        }
    });
    // The first byte is there when the read starts, however late the
    // dripper began.
    EXPECT_TRUE(testing_support::eventually([&] { return sent > 0; }));
    char buf[1000];
    size_t got = 0;
    const auto start = base::SteadyClock::now();
    EXPECT_EQ(base::read_exact(sp.a, buf, sizeof buf, base::Deadline::after(200ms), &got), base::IoStatus::timed_out);
    const auto took = base::SteadyClock::now() - start;
    stop = true;
    dripper.join();
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, sizeof buf);
    EXPECT_LT(took, 10s);
}

TEST(PeerIo, ReadAndWriteWholeOrSayWhy) {
    SocketPair sp;
    ASSERT_EQ(base::write_exact(sp.b, "hello", 5, base::Deadline::after(1s)), base::IoStatus::ok);
    char buf[5];
    ASSERT_EQ(base::read_exact(sp.a, buf, 5, base::Deadline::after(1s)), base::IoStatus::ok);
    EXPECT_EQ(std::string(buf, 5), "hello");

    // A peer that never reads: the send stops at the deadline.
    std::string big(8 << 20, 'y');
    size_t sent = 0;
    EXPECT_EQ(base::write_exact(sp.b, big.data(), big.size(), base::Deadline::after(100ms), &sent),
              base::IoStatus::timed_out);
    EXPECT_LT(sent, big.size());

    // A closed peer ends a read with `closed`, after what it sent.
    ::close(sp.a);
    sp.a = -1;
    SocketPair sq;
    ::send(sq.b, "ab", 2, MSG_NOSIGNAL);
    ::close(sq.b);
    sq.b = -1;
    size_t got = 0;
    EXPECT_EQ(base::read_exact(sq.a, buf, 5, base::Deadline::never(), &got), base::IoStatus::closed);
    EXPECT_EQ(got, 2u);
}

// Each limit judged at times taken just before and after the call that
// starts it, so a stall of the test between the two changes nothing.
TEST(PeerIo, RequestClockLimits) {
    using Expiry = base::RequestClock::Expiry;
    const auto made0 = base::SteadyClock::now();
    base::RequestClock clock(100ms, 300ms);
    const auto made1 = base::SteadyClock::now();
    EXPECT_EQ(clock.expired(made0 + 299ms), Expiry::none);
    EXPECT_EQ(clock.expired(made1 + 300ms), Expiry::idle);

    clock.bytes_arrived();
    const auto first = base::SteadyClock::now();
    std::this_thread::sleep_for(20ms);  // the later byte comes later
    clock.bytes_arrived();              // and does not restart the request clock
    EXPECT_TRUE(clock.in_request());
    EXPECT_EQ(clock.expired(first + 100ms), Expiry::request);

    const auto done0 = base::SteadyClock::now();
    clock.request_done();
    const auto done1 = base::SteadyClock::now();
    EXPECT_FALSE(clock.in_request());
    EXPECT_EQ(clock.expired(done0 + 299ms), Expiry::none);
    EXPECT_EQ(clock.expired(done1 + 300ms), Expiry::idle);
}
