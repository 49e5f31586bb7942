// The proxy beside a crowd of other local users at their cap. It runs in
// the program that runs alone: beside the suite's other crowd (the file
// server's) on two cores, neither would get the processor its bound assumes.
#include "Eventually.h"
#include "HostilePeers.h"
#include "KeepAliveTestSupport.h"
#include "ProxyFormats.h"
#include "TestTime.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace proxy_test;
using testing_support::ChurningCrowd;
using testing_support::eventually;

namespace {

// A crowd of local users, each wanting as many connections as its cap, many
// times the records in all, that keeps reopening what the proxy closes: it
// keeps every record taken and the proxy evicting all the time. What the
// records cannot take is turned away as fast as it comes instead of queueing
// ahead of the next client, so that our user's relayed round trip beside the
// crowd takes its time on a quiet proxy plus a second.
TEST(ProxyHostilePeers, ACrowdAtItsCapKeepsNoNewcomerWaiting) {
    if (::geteuid() != 0) GTEST_SKIP() << "other local users' connections need root";
    struct Crowd {
        const char* what;
        unsigned users;
        unsigned peerShare;  // percent of the records: one user's cap
        unsigned reopensPerS;
    } const crowds[] = {
        {"32 users at their cap of -forward", 32, 6, 100},
    };
    using namespace std::chrono;
    auto ms = [](auto d) { return duration_cast<milliseconds>(d).count(); };
    for (const Crowd& c : crowds) {
        SCOPED_TRACE(c.what);
        const unsigned cap = 2048 * c.peerShare / 100;
        TestServer target(Echo);
        // Level 0 only: the table's lines, and no line per relay.
        ProxyProcess forward(
            [&](int port) { return std::vector<std::string>{"-forward", "127.0.0.1:" + std::to_string(port)}; },
            LocalEnv({{"KVXProxyPeerShare", std::to_string(c.peerShare)}}));
        ASSERT_TRUE(forward.ready()) << forward.Output();
        // Takes in what the proxy wrote, so that its eviction lines never
        // fill the pipe (without copying the whole output each time).
        auto takeIn = [&] { forward.child().wait_line("\x01", 10ms); };
        // Our user's relayed round trip, timed; the proxy's output is taken
        // in meanwhile.
        auto roundTrip = [&] {
            const auto begun = steady_clock::now();
            auto echoed = std::async(std::launch::async, [&] {
                OwnedSocket app(testing_support::connect_loopback(forward.port()));
                return app.fd >= 0 &&
                       SendText(app.fd, proxy::EncodeForwardHeader("127.0.0.1", target.port()) + "legitimate") &&
                       ReadExactly(app.fd, 10, testing_support::scaled(30s)) == "legitimate";
            });
            while (echoed.wait_for(0ms) != std::future_status::ready) takeIn();
            return std::make_pair(echoed.get(), steady_clock::now() - begun);
        };
        steady_clock::duration quiet{};
        for (int i = 0; i < 3; ++i) {
            const auto [ok, took] = roundTrip();
            ASSERT_TRUE(ok) << forward.Output();
            quiet = std::max(quiet, took);
        }
        // The crowd's connections that the proxy closed: evicted, or refused
        // once every user holds its fair share.
        auto countOf = [](const std::string& out, const std::string& what) {
            size_t n = 0;
            for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
            return n;
        };
        auto evictions = [&] {
            takeIn();
            const std::string& out = forward.child().out();
            return countOf(out, "All connection slots are taken: closed a connection of local user 61") +
                   countOf(out, "Cannot manage more than 2048 connections\n");
        };
        {
            ChurningCrowd crowd(forward.port(), c.users, cap, c.reopensPerS, testing_support::scaled(120s));
            ASSERT_EQ(crowd.users(), c.users);
            // Every user at its cap: what the records cannot hold waits in
            // the listen queue, or has been turned away.
            const auto until = steady_clock::now() + testing_support::scaled(60s);
            bool full = false;
            while (!full && steady_clock::now() < until) {
                full = crowd.all_at_full_count(20ms);
                takeIn();
            }
            ASSERT_TRUE(full);
            const size_t before = evictions();
            ASSERT_TRUE(eventually([&] { return evictions() >= before + 200; }, testing_support::scaled(60s), 1ms));
            for (int i = 0; i < 3; ++i) {
                const size_t churned = evictions();
                const auto [ok, took] = roundTrip();
                EXPECT_TRUE(ok);
                EXPECT_LT(took, quiet + testing_support::scaled(1s))
                    << ms(took) << " ms beside the crowd, " << ms(quiet) << " ms quiet";
                ::testing::Test::RecordProperty(std::string("ms beside ") + c.what, static_cast<int>(ms(took)));
                // Still turned away while the round trip waited.
                EXPECT_GT(evictions(), churned);
            }
        }
        // The crowd gone, our relays are served as before.
        EXPECT_TRUE(roundTrip().first);
    }
}

}  // namespace
