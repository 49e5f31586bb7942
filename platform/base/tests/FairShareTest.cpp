#include "FairShare.h"
#include "PeerIo.h"
#include "SlowCalls.h"

#include "Eventually.h"
#include "HostilePeers.h"
#include "SilentResolver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using base::FairShare;
using base::SlotState;

namespace {

// Fills the table with `fill` (peer, count) in order, then admits `newcomer`.
struct ShareCase {
    const char* name;
    uint32_t slots, cap;
    std::vector<std::pair<std::string, uint32_t>> fill;
    std::string newcomer;
    bool admitted;
    std::string evicted_peer;  // empty: nobody gives a slot up
};

}  // namespace

TEST(FairShare, WhoGivesUpASlotWhenTheTableIsFull) {
    const std::vector<ShareCase> cases = {
        {"free slots are given out up to the cap", 4, 50, {{"a", 1}}, "a", true, ""},
        {"the cap holds while slots are free", 4, 50, {{"a", 2}}, "a", false, ""},
        {"two peers past their share make room for a third", 64, 50, {{"a", 32}, {"b", 32}}, "c", true, "a"},
        {"three peers make room for a fourth", 12, 34, {{"a", 4}, {"b", 4}, {"c", 4}}, "d", true, "a"},
        {"the peer holding the most gives up", 6, 100, {{"a", 1}, {"b", 5}}, "c", true, "b"},
        {"a flooding peer churns its own slots", 6, 100, {{"a", 1}, {"b", 5}}, "b", true, "b"},
        {"at its fair share a peer keeps its slots", 4, 100, {{"a", 2}, {"b", 2}}, "a", false, ""},
        {"one peer holding everything gives up to a newcomer", 4, 100, {{"a", 4}}, "b", true, "a"},
        {"one peer alone only churns itself", 4, 100, {{"a", 4}}, "a", false, ""},
    };
    for (const ShareCase& c : cases) {
        SCOPED_TRACE(c.name);
        FairShare share(c.slots, c.cap);
        for (const auto& [peer, n] : c.fill)
            for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(share.admit(peer).admitted);
        const FairShare::Admission a = share.admit(c.newcomer);
        EXPECT_EQ(a.admitted, c.admitted);
        EXPECT_EQ(a.evicted.has_value(), !c.evicted_peer.empty());
        EXPECT_EQ(a.evicted_peer, c.evicted_peer);
        EXPECT_LE(share.in_use(), c.slots);
    }
}

// The cap is a share of the slots, rounded down, and never below one.
TEST(FairShare, TheCapIsAShareOfTheSlots) {
    struct Case {
        uint32_t slots, percent, cap;
    };
    for (const Case c : {Case{200, 50, 100}, Case{63, 50, 31}, Case{1, 50, 1}, Case{10, 100, 10}, Case{10, 0, 1},
                         Case{10, 250, 10}})
        EXPECT_EQ(FairShare(c.slots, c.percent).cap(), c.cap) << c.slots << " " << c.percent;
}

// The victim is the peer's connection idle the longest, else the one whose
// request has waited longest; one sending a reply is never taken.
TEST(FairShare, TakesTheLongestIdleThenTheOldestRequestNeverAReply) {
    FairShare share(3, 100);
    const FairShare::Id replying = share.admit("a").id;
    const FairShare::Id reading = share.admit("a").id;
    const FairShare::Id idle = share.admit("a").id;
    share.set_state(replying, SlotState::replying);
    share.set_state(reading, SlotState::reading);

    FairShare::Admission first = share.admit("b");
    ASSERT_TRUE(first.admitted);
    EXPECT_EQ(first.evicted, idle);
    EXPECT_EQ(first.evicted_peer_held, 3u);

    // Now a holds 2 of 3 against b's one: above a fair share of 1.
    FairShare::Admission second = share.admit("c");
    ASSERT_TRUE(second.admitted);
    EXPECT_EQ(second.evicted, reading);

    // Each of three peers holds one of three slots: at its fair share, nobody
    // gives one up to a peer already in.
    FairShare::Admission third = share.admit("b");
    EXPECT_FALSE(third.admitted);
    EXPECT_EQ(third.refusal, FairShare::Admission::Refusal::full);

    // Releasing an evicted connection again does not free someone else's slot.
    share.release(idle);
    EXPECT_EQ(share.in_use(), 3u);
    share.release(replying);
    EXPECT_EQ(share.in_use(), 2u);
    EXPECT_EQ(share.held("a"), 0u);
    EXPECT_TRUE(share.admit("d").admitted);
}

// With more peers than slots, a newcomer takes the slot idle the longest,
// and a reply in progress is never cut.
TEST(FairShare, MorePeersThanSlotsTakeTheLongestIdle) {
    FairShare share(2, 100);
    const FairShare::Id busy = share.admit("a").id;
    share.set_state(busy, SlotState::replying);
    const FairShare::Id waiting = share.admit("b").id;
    const FairShare::Admission a = share.admit("c");
    ASSERT_TRUE(a.admitted);
    EXPECT_EQ(a.evicted, waiting);
    share.set_state(a.id, SlotState::replying);
    EXPECT_EQ(share.admit("d").refusal, FairShare::Admission::Refusal::full);
}

// However many peers fill the table, each newcomer gets in, and every peer
// ends at about its fair share.
TEST(FairShare, NoFewPeersKeepAnotherOut) {
    FairShare share(64, 50);
    std::map<FairShare::Id, std::string> open;
    auto connect = [&](const std::string& peer) {
        FairShare::Admission a = share.admit(peer);
        if (a.evicted) open.erase(*a.evicted);
        if (a.admitted) open[a.id] = peer;
        return a.admitted;
    };
    for (int round = 0; round < 200; ++round)
        for (const char* peer : {"a", "b", "c"}) connect(peer);
    for (const char* newcomer : {"d", "e", "f", "g"}) EXPECT_TRUE(connect(newcomer)) << newcomer;
    EXPECT_EQ(share.in_use(), 64u);
    EXPECT_EQ(open.size(), 64u);
    for (const char* peer : {"a", "b", "c"}) EXPECT_GE(share.held(peer), 64u / 4 - 1) << peer;
}

TEST(MemoryBudget, BoundsInAllAndPerPeer) {
    base::MemoryBudget budget(100, 60);
    EXPECT_TRUE(budget.take("a", 60));
    EXPECT_FALSE(budget.take("a", 1));
    EXPECT_TRUE(budget.take("b", 40));
    EXPECT_FALSE(budget.take("c", 1));
    budget.give_back("a", 60);
    EXPECT_TRUE(budget.take("c", 50));
    EXPECT_EQ(budget.total_held(), 90u);
    budget.give_back("b", 1000);  // more than held: only what it held
    EXPECT_EQ(budget.total_held(), 50u);
    EXPECT_EQ(budget.held("b"), 0u);
}

namespace {

struct Listener {
    int fd = -1;
    uint16_t port = 0;
    explicit Listener(const char* address = "127.0.0.1") {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &sa.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(::listen(fd, 8), 0);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~Listener() { ::close(fd); }
};

int connect_to(uint16_t port, const char* from = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
        sockaddr_in own{};
        own.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &own.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// A loopback peer is its address and its user: the user of a connection made
// here is ours, and, when the tests run as root, one made by a child that
// became `nobody` is nobody's.
TEST(PeerIdentity, NamesTheLocalUserOfALoopbackPeer) {
    Listener l;
    const int client = connect_to(l.port, "127.0.0.2");
    ASSERT_GE(client, 0);
    const int served = ::accept(l.fd, nullptr, nullptr);
    ASSERT_GE(served, 0);
    const base::PeerIdentity id = base::identify_peer(served);
    EXPECT_EQ(id.address, "127.0.0.2");
    ASSERT_TRUE(id.uid.has_value());
    EXPECT_EQ(*id.uid, ::geteuid());
    EXPECT_EQ(id.key(), "127.0.0.2 uid " + std::to_string(::geteuid()));
    ::close(served);
    ::close(client);

    if (::geteuid() != 0) GTEST_SKIP() << "another user's connection needs root";
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = connect_to(l.port);
        if (fd < 0) ::_exit(3);
        char byte;
        // Holds the connection until the parent has looked.
        ::_exit(::recv(fd, &byte, 1, 0) >= 0 ? 0 : 4);
    }
    const int other = ::accept(l.fd, nullptr, nullptr);
    ASSERT_GE(other, 0);
    const base::PeerIdentity theirs = base::identify_peer(other);
    ::close(other);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(theirs.uid.has_value());
    EXPECT_EQ(*theirs.uid, 65534u);
}

TEST(PeerIdentity, LoopbackAddresses) {
    for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(base::is_loopback_address(a)) << a;
    for (const char* a : {"10.0.0.1", "::ffff:10.0.0.1", "128.0.0.1", "", "fe80::1"}) EXPECT_FALSE(base::is_loopback_address(a)) << a;
}

// A call that hangs holds one worker and its peer's budget, not the caller
// and not another peer; completions run on the collecting thread.
TEST(SlowCalls, AHangingCallHoldsOnlyItsOwnPeer) {
    base::SlowCalls calls(2, 1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> hung_done{false};
    ASSERT_TRUE(calls.submit("slow", [released] { released.wait(); }, [&] { hung_done = true; }));
    EXPECT_FALSE(calls.submit("slow", [] {}, [] {}));  // its one call is in flight

    const std::thread::id loop = std::this_thread::get_id();
    std::thread::id ran_on;
    bool quick_done = false;
    ASSERT_TRUE(calls.submit("quick", [] {}, [&] {
        quick_done = true;
        ran_on = std::this_thread::get_id();
    }));
    pollfd p{calls.ready_fd(), POLLIN, 0};
    EXPECT_TRUE(testing_support::eventually([&] {
        if (::poll(&p, 1, 100) == 1) calls.collect();
        return quick_done;
    }));
    EXPECT_EQ(ran_on, loop);
    EXPECT_FALSE(hung_done);
    EXPECT_EQ(calls.in_flight(), 1u);
    EXPECT_EQ(calls.in_flight("slow"), 1u);

    release.set_value();
    EXPECT_TRUE(testing_support::eventually([&] {
        if (::poll(&p, 1, 100) == 1) calls.collect();
        return hung_done.load();
    }));
    EXPECT_EQ(calls.in_flight(), 0u);
    EXPECT_TRUE(calls.submit("slow", [] {}, [] {}));
}

// The idle limit bounds a request until its length is whole; then the
// request limit, from the first byte.
TEST(RequestClock, TheIdleLimitBoundsAHeaderThenTheRequestLimit) {
    base::RequestClock bounded(900s, 30s, true);
    const auto start = base::SteadyClock::now();
    bounded.bytes_arrived();
    EXPECT_EQ(bounded.expired(start + 31s), base::RequestClock::Expiry::idle);
    EXPECT_LE(bounded.due(), start + 31s);
    bounded.length_known();
    EXPECT_EQ(bounded.expired(start + 31s), base::RequestClock::Expiry::none);
    EXPECT_EQ(bounded.expired(start + 901s), base::RequestClock::Expiry::request);
    bounded.request_done();
    bounded.bytes_arrived();  // the next request's header is bounded again
    EXPECT_EQ(bounded.expired(base::SteadyClock::now() + 31s), base::RequestClock::Expiry::idle);

    base::RequestClock plain(900s, 30s);
    plain.bytes_arrived();
    EXPECT_EQ(plain.expired(base::SteadyClock::now() + 31s), base::RequestClock::Expiry::none);
}

// A name lookup behind a resolver that never answers, made on a worker,
// holds that worker for the resolver's time-out while another peer's call is
// served at once.
TEST(SlowCalls, ALookupThatNeverAnswersHoldsOnlyAWorker) {
    const testing_support::NamespaceRun run = testing_support::run_with_silent_resolver(
        [] {
            base::SlowCalls calls(2, 1);
            std::atomic<int> lookup = 1;  // getaddrinfo's result, once known
            const auto start = std::chrono::steady_clock::now();
            std::chrono::steady_clock::duration lookup_took{}, quick_took{};
            bool lookup_done = false, quick_done = false;
            calls.submit(
                "slow",
                [&] {
                    addrinfo* res = nullptr;
                    lookup = ::getaddrinfo("nothing-answers.invalid.example", "80", nullptr, &res);
                    if (res) ::freeaddrinfo(res);
                },
                [&] {
                    lookup_done = true;
                    lookup_took = std::chrono::steady_clock::now() - start;
                });
            calls.submit("quick", [] {}, [&] {
                quick_done = true;
                quick_took = std::chrono::steady_clock::now() - start;
            });
            pollfd p{calls.ready_fd(), POLLIN, 0};
            while (!(lookup_done && quick_done))
                if (::poll(&p, 1, 1000) == 1) calls.collect();
            if (lookup == 0) return 1;                  // it was answered
            if (lookup_took < 900ms) return 2;          // it failed at once: nothing was tried
            if (quick_took >= lookup_took) return 3;    // the quick call waited for it
            return 0;
        },
        2);
    if (!run.made) GTEST_SKIP() << "no private network namespace: " << run.why;
    EXPECT_EQ(run.status, 0);
}

// The tests' hostile peers can be another local user's.
TEST(PeerIdentity, HostilePeersOfAnotherLocalUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's connection needs root";
    Listener l;
    testing_support::HostileMode mode;
    mode.owner = 65534;
    testing_support::HostilePeers peers(l.port, 2, mode);
    ASSERT_EQ(peers.opened(), 2u);
    for (int i = 0; i < 2; ++i) {
        const int served = ::accept(l.fd, nullptr, nullptr);
        ASSERT_GE(served, 0);
        EXPECT_EQ(base::identify_peer(served).key(), "127.0.0.1 uid 65534");
        ::close(served);
    }
    // The test's own thread is root again.
    const int mine = connect_to(l.port);
    const int served = ::accept(l.fd, nullptr, nullptr);
    EXPECT_EQ(base::identify_peer(served).uid, 0u);
    ::close(served);
    ::close(mine);
}
