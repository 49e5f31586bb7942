// KVXRelayProxy -forward and -untunnel beside hostile peers: connections that
// send nothing, part of a header, a header one byte at a time, more
// connections than its share from one local user spread over many loopback
// addresses, or relays that trickle bytes on every record they can take. A
// relayed connection from 127.0.0.1 is served at once all the same, the
// attackers are closed by the whole-header deadline or give a record up, and
// afterwards the ends hold no descriptor of them.
#include "Eventually.h"
#include "HostilePeers.h"
#include "KeepAliveTestSupport.h"
#include "ProxyFormats.h"
#include "SilentResolver.h"
#include "TestTime.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace proxy_test;
using testing_support::eventually;
using testing_support::HostileMode;
using testing_support::HostilePeers;

namespace {

enum class End { Forward, Untunnel };

struct AttackCase {
    const char* name;
    End attacked;
    HostileMode::Kind kind;
    std::string prefix;        // bytes sent first
    char drip = 'x';
    int dripMs = 1000;
    // Another address: the first of 40 that another local user's silent
    // connections come from in turn (root only).
    const char* source = "127.0.0.1";
    int count = 100;
    bool mapped = false;  // from IPv6 sockets holding IPv4-mapped addresses
};

constexpr uid_t kNobody = 65534;

// The peer names of local users: whatever loopback address a connection
// comes from, its peer is the user owning it.
std::string Ours() { return "local user " + std::to_string(::geteuid()); }
std::string Theirs() { return "local user " + std::to_string(kNobody); }

std::string HostLength(uint8_t n) { return std::string(1, static_cast<char>(n)); }

using Sockets = std::vector<std::unique_ptr<OwnedSocket>>;

// How many of `socks` the server has closed (a read sees the end).
int ClosedOf(const Sockets& socks) {
    int closed = 0;
    for (const auto& s : socks) {
        char c;
        ssize_t r = ::recv(s->fd, &c, 1, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
    }
    return closed;
}

}  // namespace

TEST(ProxyHostilePeers, ALegitimateRelayIsServedWhileAttackersRunAndEveryRecordIsFreedAfter) {
    const AttackCase cases[] = {
        {"silent connections to -forward", End::Forward, HostileMode::Kind::silent, ""},
        {"silent connections to -untunnel", End::Untunnel, HostileMode::Kind::silent, ""},
        {"partial forward headers", End::Forward, HostileMode::Kind::partial, HostLength(9) + "127."},
        {"partial tunnel headers", End::Untunnel, HostileMode::Kind::partial, std::string("\x01\x02", 2)},
        // Complete after 40 s and 10 s if each byte restarted the wait.
        {"forward headers dripped", End::Forward, HostileMode::Kind::drip, HostLength(200), 'a', 200},
        {"tunnel headers dripped", End::Untunnel, HostileMode::Kind::drip, std::string("\x01", 1), '*', 1500},
        {"one user over 40 addresses past its share of -forward", End::Forward, HostileMode::Kind::silent, "", 'x', 0,
         "127.0.0.2", 40},
        {"one user over 40 addresses past its share of -untunnel", End::Untunnel, HostileMode::Kind::silent, "", 'x',
         0, "127.0.0.2", 40},
        // An IPv6 socket that connects to 127.0.0.1 is its user as well.
        {"silent connections to -forward on IPv4-mapped sockets", End::Forward, HostileMode::Kind::silent, "", 'x',
         1000, "127.0.0.1", 100, true},
        {"one user on IPv4-mapped sockets past its share of -forward", End::Forward, HostileMode::Kind::silent, "",
         'x', 0, "127.0.0.2", 40, true},
    };
    for (const AttackCase& c : cases) {
        SCOPED_TRACE(c.name);
        const bool shareCase = std::string(c.source) != "127.0.0.1";
        if (shareCase && ::geteuid() != 0) {
            std::cout << "[ SKIPPED  ] " << c.name << ": another user's connections need root\n";
            continue;
        }
        TestServer target(Echo);
        // A header may take 3 s from its first byte, and a connection may
        // wait as long for it (scaled, like the bounds drawn from it, so that
        // a slow build still holds the attackers while the legitimate relay
        // is made); in the share cases one peer may hold 1 % of the table
        // (20).
        const EnvChanges env =
            LocalEnv({{"KVXProxyReadTimeout", ScaledSeconds(3s)}, {"KVXProxyPeerShare", shareCase ? "1" : "50"}});
        ProxyProcess untunnel(
            [&](int port) {
                return std::vector<std::string>{"-untunnel", std::to_string(target.port()),
                                                "127.0.0.1:" + std::to_string(port), "-debug", "1"};
            },
            env);
        ASSERT_TRUE(untunnel.ready()) << untunnel.Output();
        ProxyProcess forward(
            [&](int port) {
                return std::vector<std::string>{"-forward", "127.0.0.1:" + std::to_string(port), "-debug", "1"};
            },
            env);
        ASSERT_TRUE(forward.ready()) << forward.Output();
        ProxyProcess& attacked = c.attacked == End::Forward ? forward : untunnel;
        const int base = DescriptorCount(attacked.child().pid());

        const auto attackStart = std::chrono::steady_clock::now();
        HostileMode mode;
        mode.kind = c.kind;
        mode.prefix = c.prefix;
        mode.drip_byte = c.drip;
        mode.interval = testing_support::scaled(std::chrono::milliseconds(c.dripMs));
        mode.v4_mapped = c.mapped;
        if (shareCase) {
            mode.source = c.source;
            mode.spread = 40;
            mode.owner = kNobody;
        }
        auto peers = std::make_unique<HostilePeers>(attacked.port(), static_cast<size_t>(c.count), mode);
        ASSERT_EQ(peers->opened(), static_cast<size_t>(c.count));
        // The attackers are in before the legitimate client: the attacked end
        // holds each of them (and has refused those past the user's share).
        const int held = shareCase ? 20 : c.count;
        EXPECT_TRUE(eventually([&] {
            return DescriptorCount(attacked.child().pid()) >= base + held &&
                   (!shareCase || peers->closed() >= static_cast<size_t>(c.count - held));
        })) << DescriptorCount(attacked.child().pid()) << " descriptors, " << base << " before";

        // The legitimate client: a relayed round trip through both ends.
        const auto t0 = std::chrono::steady_clock::now();
        {
            OwnedSocket app(testing_support::connect_loopback(forward.port()));
            ASSERT_GE(app.fd, 0);
            const std::string opening = proxy::EncodeForwardHeader("127.0.0.1", untunnel.port()) +
                                        proxy::EncodeTunnelHeader(target.port(), false);
            ASSERT_TRUE(SendText(app.fd, opening + "legitimate"));
            EXPECT_EQ(ReadExactly(app.fd, 10, 10s), "legitimate");
        }
        const auto served = std::chrono::steady_clock::now() - t0;
        // Served beside the attackers, not once they are gone: the attacked
        // end, which logs each attacker it closes before it goes on, had
        // closed none of them when the reply came.
        EXPECT_EQ(attacked.Output().find("Failed to read connection header from"), std::string::npos)
            << "served after " << std::chrono::duration_cast<std::chrono::milliseconds>(served).count()
            << " ms:\n" << attacked.Output();

        // The whole-header deadline (or the idle limit) closes every attacker,
        // however it drips.
        EXPECT_TRUE(eventually([&] { return peers->closed() == static_cast<size_t>(c.count); },
                               testing_support::scaled(8s)))
            << peers->closed() << " of " << c.count << " closed";
        if (!shareCase) {
            EXPECT_LT(std::chrono::steady_clock::now() - attackStart, testing_support::scaled(9s));
            // The peer is the local user who owns the connection.
            EXPECT_TRUE(attacked.WaitOutput("   Failed to read connection header from " + Ours() + "\n"));
        } else {
            // Past its share of 20 the user is refused at once, whichever
            // address it comes from; the rest go at the idle limit.
            EXPECT_TRUE(attacked.WaitOutput("## Cannot manage more than 20 connections from " + Theirs() + "\n"))
                << attacked.Output();
        }
        peers.reset();
        // Every record is free again.
        EXPECT_TRUE(eventually([&] { return DescriptorCount(attacked.child().pid()) == base; },
                               testing_support::scaled(10s)))
            << DescriptorCount(attacked.child().pid()) << " descriptors, " << base << " before";
        (void)forward.Output();
        (void)untunnel.Output();
    }
}

namespace {

// A loopback port whose connects never finish: a listener with the smallest
// backlog that never accepts, its queue filled. Further connects wait for a
// reply that never comes until the connecting side gives up.
struct SilentTarget {
    int listener = -1;
    int port = 0;
    Sockets queued;
    SilentTarget() {
        listener = testing_support::listen_loopback(&port, 0);
        for (int i = 0; i < 8; ++i) {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const int rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
            queued.push_back(std::make_unique<OwnedSocket>(s));
            pollfd p{s, POLLOUT, 0};
            if (rc != 0 && ::poll(&p, 1, 300) == 0) return;  // this one hangs: the queue is full
        }
    }
    ~SilentTarget() { ::close(listener); }
    // Whether a fresh connect is still under way after `wait`.
    bool Hangs(std::chrono::milliseconds wait) const {
        OwnedSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return false;
        pollfd p{s.fd, POLLOUT, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
    }
};

}  // namespace

// Forward headers that name a target whose connect never finishes: each
// connect waits in the loop, and a relayed connection is served beside them.
TEST(ProxyHostilePeers, ConnectsToATargetThatNeverAnswersHoldNoOneUp) {
    SilentTarget silent;
    ASSERT_GE(silent.listener, 0);
    ASSERT_TRUE(silent.Hangs(500ms));
    TestServer target(Echo);
    const EnvChanges env = LocalEnv({});
    ProxyProcess untunnel(
        [&](int port) {
            return std::vector<std::string>{"-untunnel", std::to_string(target.port()) + "," + std::to_string(silent.port),
                                            "127.0.0.1:" + std::to_string(port), "-debug", "1"};
        },
        env);
    ASSERT_TRUE(untunnel.ready()) << untunnel.Output();
    ProxyProcess forward(
        [&](int port) { return std::vector<std::string>{"-forward", "127.0.0.1:" + std::to_string(port), "-debug", "1"}; },
        env);
    ASSERT_TRUE(forward.ready()) << forward.Output();

    // Ten connections to -forward naming the silent port, ten to -untunnel
    // asking for it.
    const int forwardBase = DescriptorCount(forward.child().pid());
    const int untunnelBase = DescriptorCount(untunnel.child().pid());
    Sockets stuck;
    for (int i = 0; i < 10; ++i) {
        stuck.push_back(std::make_unique<OwnedSocket>(testing_support::connect_loopback(forward.port())));
        ASSERT_TRUE(SendText(stuck.back()->fd, proxy::EncodeForwardHeader("127.0.0.1", silent.port)));
        stuck.push_back(std::make_unique<OwnedSocket>(testing_support::connect_loopback(untunnel.port())));
        ASSERT_TRUE(SendText(stuck.back()->fd, proxy::EncodeTunnelHeader(silent.port, false)));
    }
    EXPECT_TRUE(forward.WaitCount("Try connection for 127.0.0.1:" + std::to_string(silent.port), 10))
        << forward.Output();
    // Every connect is under way: each end holds the ten connections and
    // the ten sockets they connect.
    EXPECT_TRUE(eventually([&] {
        return DescriptorCount(forward.child().pid()) >= forwardBase + 20 &&
               DescriptorCount(untunnel.child().pid()) >= untunnelBase + 20;
    })) << DescriptorCount(forward.child().pid()) << " and " << DescriptorCount(untunnel.child().pid())
        << " descriptors, " << forwardBase << " and " << untunnelBase << " before";

    const auto t0 = std::chrono::steady_clock::now();
    {
        OwnedSocket app(testing_support::connect_loopback(forward.port()));
        ASSERT_GE(app.fd, 0);
        const std::string opening =
            proxy::EncodeForwardHeader("127.0.0.1", untunnel.port()) + proxy::EncodeTunnelHeader(target.port(), false);
        ASSERT_TRUE(SendText(app.fd, opening + "legitimate"));
        EXPECT_EQ(ReadExactly(app.fd, 10, 10s), "legitimate");
    }
    const auto served = std::chrono::steady_clock::now() - t0;
    // The connects are still waiting: nothing was given up to serve the
    // client (a loop that waited on a connect would have served it only
    // after the connect's time-out of 75 s).
    EXPECT_EQ(forward.Output().find("Failed to open host"), std::string::npos)
        << "served after " << std::chrono::duration_cast<std::chrono::milliseconds>(served).count() << " ms:\n"
        << forward.Output();
    EXPECT_EQ(untunnel.Output().find("Failed to open target host"), std::string::npos) << untunnel.Output();
    EXPECT_TRUE(silent.Hangs(200ms));
}

namespace {

// A target that takes every connect into its queue and never accepts: a
// relay to it is established and stays idle.
// A target that takes every connection and never reads: a relay to it is up
// once it has accepted the relay's connection.
struct SinkTarget {
    int listener = -1;
    int port = 0;
    std::atomic<size_t> accepted{0};
    SinkTarget() {
        listener = testing_support::listen_loopback(&port, 4096);
        if (listener >= 0) acceptor_ = std::thread([this] { Run(); });
    }
    ~SinkTarget() {
        stop_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        for (int c : connections_) ::close(c);
        ::close(listener);
    }

private:
    void Run() {
        while (!stop_) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            connections_.push_back(c);
            ++accepted;
        }
    }
    std::atomic<bool> stop_{false};
    std::vector<int> connections_;  // the acceptor's own
    std::thread acceptor_;
};

struct Holder {
    const char* source;          // the first loopback address the connections come from
    size_t spread;               // how many consecutive addresses they come from in turn
    std::optional<uid_t> owner;  // another local user owning them (root only)
    int count;
    int dripMs = 0;              // each relay sends a byte this often (0: none)
    bool mapped = false;         // from IPv6 sockets holding IPv4-mapped addresses
};

}  // namespace

// Relays of -forward from another local user, over one address or many,
// idle or trickling a byte every half second, hold every record of the
// table: the relayed connection of our own user still gets one, taken from
// the peer holding the most above its fair share however busy its relays
// are, and the daemon says whose connection it closed. Our own relays, at or
// below the fair share, are never taken.
TEST(ProxyHostilePeers, PeersHoldingEveryRecordGiveOneUpToANewcomer) {
    struct ShareCase {
        const char* name;
        std::vector<Holder> holders;
        const char* peerShare;
        std::string evicted;  // the peer one of whose relays goes ("... (which held N)"); empty: none need go
    };
    const ShareCase cases[] = {
        {"one user over 200 addresses", {{"127.0.0.2", 200, kNobody, 2048}}, "100", Theirs() + " (which held 2048)"},
        {"one user trickling on every record from two addresses", {{"127.0.0.2", 2, kNobody, 2048, 500}}, "100",
         Theirs() + " (which held 2048)"},
        {"one user on IPv4-mapped sockets over 200 addresses", {{"127.0.0.2", 200, kNobody, 2048, 0, true}}, "100",
         Theirs() + " (which held 2048)"},
        // Another local user at its cap leaves ours the rest.
        {"another local user at its share", {{"127.0.0.1", 1, kNobody, 1024}}, "50", ""},
        // Our own relays, over ten addresses, are at our share: theirs go.
        {"our busy user at its share beside a trickling one",
         {{"127.0.0.2", 10, std::nullopt, 1000}, {"127.0.0.20", 2, kNobody, 1048, 500}}, "100",
         Theirs() + " (which held 1048)"},
    };
    for (const ShareCase& c : cases) {
        SCOPED_TRACE(c.name);
        bool needsRoot = false;
        for (const Holder& holder : c.holders) needsRoot |= holder.owner.has_value();
        if (needsRoot && ::geteuid() != 0) {
            std::cout << "[ SKIPPED  ] " << c.name << ": another user's connections need root\n";
            continue;
        }
        SinkTarget sink;
        ASSERT_GE(sink.listener, 0);
        TestServer target(Echo);
        // Level 0 only: the table's lines, and no line per relay to fill the pipe.
        ProxyProcess forward(
            [&](int port) { return std::vector<std::string>{"-forward", "127.0.0.1:" + std::to_string(port)}; },
            LocalEnv({{"KVXProxyPeerShare", c.peerShare}}));
        ASSERT_TRUE(forward.ready()) << forward.Output();
        const pid_t pid = forward.child().pid();
        const int base = DescriptorCount(pid);

        // Each holder's connections name the sink: they become relays that
        // move nothing.
        std::vector<std::unique_ptr<HostilePeers>> holders;
        int relays = 0;
        for (const Holder& holder : c.holders) {
            HostileMode mode;
            mode.kind = holder.dripMs ? HostileMode::Kind::drip : HostileMode::Kind::partial;
            mode.prefix = proxy::EncodeForwardHeader("127.0.0.1", sink.port);
            mode.interval = std::chrono::milliseconds(holder.dripMs);
            mode.source = holder.source;
            mode.spread = holder.spread;
            mode.owner = holder.owner;
            mode.v4_mapped = holder.mapped;
            holders.push_back(std::make_unique<HostilePeers>(forward.port(), static_cast<size_t>(holder.count), mode));
            ASSERT_EQ(holders.back()->opened(), static_cast<size_t>(holder.count));
            relays += holder.count;
        }
        // Every relay is up: the sink has taken the proxy's connection of each.
        EXPECT_TRUE(eventually([&] { return sink.accepted >= size_t(relays); }, testing_support::scaled(120s)))
            << sink.accepted << " of " << relays << " relays made, " << DescriptorCount(pid) << " descriptors, "
            << base << " before";
        EXPECT_EQ(forward.Output().find("Cannot manage more than"), std::string::npos) << forward.Output();

        // Our user's relayed round trip.
        {
            OwnedSocket app(testing_support::connect_loopback(forward.port()));
            ASSERT_GE(app.fd, 0);
            ASSERT_TRUE(SendText(app.fd, proxy::EncodeForwardHeader("127.0.0.1", target.port()) + "legitimate"));
            EXPECT_EQ(ReadExactly(app.fd, 10, testing_support::scaled(20s)), "legitimate") << forward.Output();
        }
        const std::string out = forward.Output();
        if (c.evicted.empty()) {
            EXPECT_EQ(out.find("All connection slots are taken"), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find("## All connection slots are taken: closed a connection of " + c.evicted + " to serve " +
                               Ours() + "\n"),
                      std::string::npos)
                << out;
            // One relay of the other user went, and only one; none of ours.
            auto closed = [&] {
                size_t n = 0;
                for (const auto& h : holders) n += h->closed();
                return n;
            };
            EXPECT_TRUE(eventually([&] { return closed() >= 1; }, testing_support::scaled(10s)));
            EXPECT_EQ(closed(), 1u);
            for (size_t i = 0; i < holders.size(); ++i) {
                if (!c.holders[i].owner) {
                    EXPECT_EQ(holders[i]->closed(), 0u) << "relays of our own user closed";
                }
            }
        }
        EXPECT_EQ(out.find("Cannot manage more than"), std::string::npos) << out;

        // The holders go: every record and descriptor is free again (at most
        // the count taken at the start, which on a loaded machine may still
        // hold a descriptor of the proxy's start-up).
        holders.clear();
        EXPECT_TRUE(eventually([&] { return DescriptorCount(pid) <= base; }, testing_support::scaled(60s)))
            << DescriptorCount(pid) << " descriptors, " << base << " before";
    }
}

// Of a peer above its share, a relay that moves bytes is the last to go
// however long it has been open: the peer's longest-idle relay goes first.
TEST(ProxyHostilePeers, ARelayMovingBytesIsTheLastOfItsPeerToGo) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's connections need root";
    SinkTarget sink;
    ASSERT_GE(sink.listener, 0);
    TestServer target(Echo);
    ProxyProcess forward(
        [&](int port) { return std::vector<std::string>{"-forward", "127.0.0.1:" + std::to_string(port)}; },
        LocalEnv({{"KVXProxyPeerShare", "100"}}));
    ASSERT_TRUE(forward.ready()) << forward.Output();
    const pid_t pid = forward.child().pid();
    const int base = DescriptorCount(pid);

    // The oldest relay of the other user streams through the echo server the
    // whole time (a socket belongs to the file-system user of the thread
    // that makes it).
    const int ownFsuid = ::setfsuid(kNobody);
    OwnedSocket stream(FakeForwarder::Connect(forward.port(), "127.0.0.2"));
    ::setfsuid(static_cast<uid_t>(ownFsuid));
    ASSERT_GE(stream.fd, 0);
    ASSERT_TRUE(SendText(stream.fd, proxy::EncodeForwardHeader("127.0.0.1", target.port())));
    ASSERT_TRUE(SendText(stream.fd, "0123456789"));
    ASSERT_EQ(ReadExactly(stream.fd, 10), "0123456789");
    std::atomic<bool> streaming{true};
    std::atomic<int> rounds{0};
    std::atomic<bool> broken{false};
    std::thread pump([&] {
        while (streaming) {
            if (!SendText(stream.fd, "0123456789") || ReadExactly(stream.fd, 10, 10s) != "0123456789") {
                broken = true;
                return;
            }
            ++rounds;
            std::this_thread::sleep_for(50ms);
        }
    });

    // The rest of the table: idle relays of the same user.
    HostileMode mode;
    mode.kind = HostileMode::Kind::partial;
    mode.prefix = proxy::EncodeForwardHeader("127.0.0.1", sink.port);
    mode.source = "127.0.0.2";
    mode.owner = kNobody;
    auto idle = std::make_unique<HostilePeers>(forward.port(), 2047, mode);
    ASSERT_EQ(idle->opened(), 2047u);
    EXPECT_TRUE(eventually([&] { return sink.accepted >= 2047u; }, testing_support::scaled(120s)))
        << sink.accepted << " of 2047 relays made, " << DescriptorCount(pid) << " descriptors, " << base << " before";

    {
        OwnedSocket app(testing_support::connect_loopback(forward.port()));
        ASSERT_GE(app.fd, 0);
        ASSERT_TRUE(SendText(app.fd, proxy::EncodeForwardHeader("127.0.0.1", target.port()) + "legitimate"));
        EXPECT_EQ(ReadExactly(app.fd, 10, testing_support::scaled(20s)), "legitimate") << forward.Output();
    }
    EXPECT_TRUE(forward.WaitOutput("## All connection slots are taken: closed a connection of " + Theirs() +
                                   " (which held 2048) to serve " + Ours() + "\n"))
        << forward.Output();
    EXPECT_TRUE(eventually([&] { return idle->closed() >= 1; }, testing_support::scaled(10s)));
    // The stream goes on.
    const int before = rounds;
    EXPECT_TRUE(eventually([&] { return rounds >= before + 5 || broken; }, testing_support::scaled(20s)));
    EXPECT_FALSE(broken);
    streaming = false;
    pump.join();
    EXPECT_EQ(idle->closed(), 1u);
    idle.reset();
    ::close(stream.fd);
    stream.fd = -1;
    EXPECT_TRUE(eventually([&] { return DescriptorCount(pid) <= base; }, testing_support::scaled(60s)))
        << DescriptorCount(pid) << " descriptors, " << base << " before";
}

// Forward headers naming a host whose lookup never gets an answer, from
// another local user over two addresses: the lookups wait on workers, a few of each peer at a time, while
// a relay to a host found at once (in /etc/hosts) is served beside them. Each
// stuck connection is closed when its lookup fails, with the target and the
// reason, and the records are all free afterwards.
TEST(ProxyHostilePeers, ALookupThatNeverAnswersHoldsOnlyItsConnection) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's connections need root";
    constexpr int kResolverTimeout = 4;  // seconds
    const testing_support::NamespaceRun run = testing_support::run_with_silent_resolver(
        [] {
            TestServer target(Echo);
            ProxyProcess forward(
                [&](int port) {
                    return std::vector<std::string>{"-forward", "127.0.0.1:" + std::to_string(port), "-debug", "1"};
                },
                LocalEnv());
            if (!forward.ready()) return 10;
            const pid_t pid = forward.child().pid();
            const int base = DescriptorCount(pid);
            // Another local user's, whatever their addresses: a peer of its own.
            Sockets stuck;
            const int ownFsuid = ::setfsuid(kNobody);
            for (const char* source : {"127.0.0.2", "127.0.0.3"})
                for (int i = 0; i < 4; ++i) {
                    stuck.push_back(std::make_unique<OwnedSocket>(FakeForwarder::Connect(forward.port(), source)));
                    if (!SendText(stuck.back()->fd, proxy::EncodeForwardHeader("nothing-answers.example", 9)))
                        return 11;
                }
            ::setfsuid(static_cast<uid_t>(ownFsuid));
            if (!forward.WaitCount("Try connection for nothing-answers.example:9", 8)) return 12;

            OwnedSocket app(testing_support::connect_loopback(forward.port()));
            if (!SendText(app.fd, proxy::EncodeForwardHeader("localhost", target.port()) + "legitimate")) return 13;
            if (ReadExactly(app.fd, 10, testing_support::scaled(20s)) != "legitimate") {
                std::cerr << forward.Output();
                return 14;
            }
            // Served beside the lookups, not once they had failed.
            if (forward.Output().find("Failed to open host nothing-answers.example") != std::string::npos) {
                std::cerr << forward.Output();
                return 15;
            }
            // Each lookup fails in the end and closes its connection.
            if (!forward.WaitCount("   Failed to open host nothing-answers.example on port 9\n", 8,
                                   testing_support::scaled(120s)) ||
                !forward.WaitCount("## Open connection on nothing-answers.example:9 failed (", 8)) {
                std::cerr << forward.Output();
                return 16;
            }
            if (ClosedOf(stuck) != 8) return 17;
            stuck.clear();
            ::close(app.fd);
            app.fd = -1;
            if (!eventually([&] { return DescriptorCount(pid) == base; }, testing_support::scaled(20s))) return 18;
            return 0;
        },
        kResolverTimeout);
    if (!run.made) GTEST_SKIP() << "no private network namespace: " << run.why;
    EXPECT_EQ(run.status, 0);
}

// More peers whose lookups hang than the workers kept ready: 32 other local
// users each keep two lookups in flight and a third connection waiting for
// its turn. Or another local user's connections send such a header and close
// at once, before the proxy has looked at them: they are no one's, not the
// proxy's own user's (root's, when the tests run as root), and all of them
// one peer, so they neither take our user's share nor hold its lookups up. A
// relay naming a host found at once (in /etc/hosts) is made within 2 s, or
// beside the closed ones 1 s (stretched by the build's time factor), of the
// time it takes on the quiet proxy, while every one of those lookups still
// hangs.
TEST(ProxyHostilePeers, MorePeersWithHangingLookupsThanWorkersHoldUpNoOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "other local users' connections need root";
    constexpr int kResolverTimeout = 30;  // seconds
    struct LookupCase {
        const char* name;
        int peers;             // local users 50000, 50001, ...
        int each;              // connections of each
        HostileMode::Kind kind;
        bool closeFirst;       // made while the proxy is stopped, and closed before it looks
        std::chrono::seconds allowance;  // on top of the quiet relay's time, stretched
    };
    const LookupCase cases[] = {
        {"32 users with three connections each", 32, 3, HostileMode::Kind::partial, false, std::chrono::seconds(2)},
        {"one user's 16 connections closed before the proxy looks", 1, 16, HostileMode::Kind::send_and_close, true,
         std::chrono::seconds(1)},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.name);
        const testing_support::NamespaceRun run = testing_support::run_with_silent_resolver(
            [&c, kResolverTimeout] {
                TestServer target(Echo);
                ProxyProcess forward(
                    [&](int port) {
                        return std::vector<std::string>{"-forward", "127.0.0.1:" + std::to_string(port), "-debug",
                                                        "1"};
                    },
                    LocalEnv({{"KVXProxyTestConnectTimeout", "120"}}));
                if (!forward.ready()) return 10;
                // A relay naming localhost: how long until its bytes come back.
                auto relay = [&]() -> std::optional<std::chrono::steady_clock::duration> {
                    const auto begin = std::chrono::steady_clock::now();
                    OwnedSocket app(testing_support::connect_loopback(forward.port()));
                    if (!SendText(app.fd, proxy::EncodeForwardHeader("localhost", target.port()) + "legitimate"))
                        return std::nullopt;
                    if (ReadExactly(app.fd, 10, testing_support::scaled(std::chrono::seconds(kResolverTimeout))) !=
                        "legitimate")
                        return std::nullopt;
                    return std::chrono::steady_clock::now() - begin;
                };
                const auto quiet = relay();
                if (!quiet) return 11;

                std::optional<testing_support::PausedProcess> paused;
                if (c.closeFirst) {
                    paused.emplace(forward.child().pid());
                    if (!paused->stopped()) return 17;
                }
                std::vector<std::unique_ptr<HostilePeers>> peers;
                for (int i = 0; i < c.peers; ++i) {
                    HostileMode mode;
                    mode.kind = c.kind;
                    mode.prefix = proxy::EncodeForwardHeader("nothing-answers.example", 9);
                    mode.owner = static_cast<uid_t>(50000 + i);
                    peers.push_back(std::make_unique<HostilePeers>(forward.port(), static_cast<size_t>(c.each), mode));
                    if (peers.back()->opened() != static_cast<size_t>(c.each)) return 12;
                }
                paused.reset();
                if (!forward.WaitCount("Try connection for nothing-answers.example:9", c.peers * c.each,
                                       testing_support::scaled(std::chrono::seconds(60))))
                    return 13;

                const auto loaded = relay();
                if (!loaded) {
                    std::cerr << "the relay was not made while the lookups hang\n" << forward.Output();
                    return 14;
                }
                if (*loaded > *quiet + testing_support::scaled(c.allowance)) {
                    std::cerr << "the relay took "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(*loaded).count() << " ms, "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(*quiet).count()
                              << " ms on the quiet proxy\n";
                    return 15;
                }
                // Served beside the lookups, not once they had failed.
                if (forward.Output().find("Failed to open host nothing-answers.example") != std::string::npos)
                    return 16;
                // Nothing was refused, and no one took our user's share.
                if (forward.Output().find("Cannot manage more than") != std::string::npos) {
                    std::cerr << forward.Output();
                    return 18;
                }
                std::cout << c.name << ": relay naming localhost: "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(*quiet).count()
                          << " ms on the quiet proxy, "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(*loaded).count()
                          << " ms beside the hanging lookups" << std::endl;
                return 0;
            },
            kResolverTimeout);
        if (!run.made) GTEST_SKIP() << "no private network namespace: " << run.why;
        EXPECT_EQ(run.status, 0);
    }
}

namespace {

// Connects to 127.0.0.1:port until one hangs: the queue of a listener that
// does not accept is then full, and further connects wait for an answer that
// does not come. The connects made are kept in `queued`.
void FillQueue(int port, Sockets& queued) {
    for (int i = 0; i < 8; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        queued.push_back(std::make_unique<OwnedSocket>(s));
        pollfd p{s, POLLOUT, 0};
        if (rc != 0 && ::poll(&p, 1, 300) == 0) return;
    }
}

}  // namespace

// The configured target of -proxyfor or -tunnel takes one connection and then
// stops accepting: the relay it took keeps moving while new clients wait for
// their connects, and each of those fails at the connect time-out with a line
// naming the target and the reason.
TEST(ProxyHostilePeers, ATargetThatStopsAcceptingHoldsOnlyTheNewClients) {
    struct StallCase {
        const char* name;
        bool tunnel;
        std::string failure;  // the mode's line for a client whose target was not reached
    };
    const StallCase cases[] = {
        {"-proxyfor", false, "   Failed to connect to 127.0.0.1:"},
        {"-tunnel", true, "   Failed to open target host\n"},
    };
    for (const StallCase& c : cases) {
        SCOPED_TRACE(c.name);
        int targetPort = 0;
        OwnedSocket listener(testing_support::listen_loopback(&targetPort, 0));
        ASSERT_GE(listener.fd, 0);
        const std::string target = "127.0.0.1:" + std::to_string(targetPort);
        const std::string failure = c.tunnel ? c.failure : c.failure + std::to_string(targetPort) + "\n";
        ProxyProcess proxy(
            [&](int port) {
                if (c.tunnel)
                    return std::vector<std::string>{"-tunnel", target, std::to_string(port), "-debug", "1"};
                return std::vector<std::string>{"-proxyfor", target, std::to_string(port), "-debug", "1"};
            },
            LocalEnv({{"KVXProxyTestConnectTimeout", ScaledSeconds(10s)}}), "Listening on port");
        ASSERT_TRUE(proxy.ready()) << proxy.Output();
        const pid_t pid = proxy.child().pid();
        const int base = DescriptorCount(pid);

        // The relay the target took.
        OwnedSocket app(testing_support::connect_loopback(proxy.port()));
        ASSERT_GE(app.fd, 0);
        pollfd p{listener.fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, static_cast<int>(testing_support::scaled(10s).count())), 1);
        OwnedSocket served(::accept(listener.fd, nullptr, nullptr));
        ASSERT_GE(served.fd, 0);
        if (c.tunnel) {
            EXPECT_EQ(ReadExactly(served.fd, 4), proxy::EncodeTunnelHeader(proxy.port(), false));
        }

        // The target stops accepting; ten new clients wait for it.
        Sockets queued;
        FillQueue(targetPort, queued);
        Sockets stuck;
        for (int i = 0; i < 10; ++i) {
            stuck.push_back(std::make_unique<OwnedSocket>(testing_support::connect_loopback(proxy.port())));
            ASSERT_GE(stuck.back()->fd, 0);
        }
        EXPECT_TRUE(eventually([&] { return DescriptorCount(pid) >= base + 2 + 20; }))
            << DescriptorCount(pid) << " descriptors, " << base << " before";

        ASSERT_TRUE(SendText(app.fd, "legitimate"));
        EXPECT_EQ(ReadExactly(served.fd, 10, testing_support::scaled(10s)), "legitimate");
        ASSERT_TRUE(SendText(served.fd, "answered"));
        EXPECT_EQ(ReadExactly(app.fd, 8, testing_support::scaled(10s)), "answered");
        // Moved beside the waiting connects, not once they had failed.
        EXPECT_EQ(proxy.Output().find(failure), std::string::npos) << proxy.Output();

        EXPECT_TRUE(proxy.WaitCount("## Open connection on " + target + " failed (Connection timed out.)\n" + failure,
                                    10, testing_support::scaled(60s)))
            << proxy.Output();
        EXPECT_TRUE(eventually([&] { return ClosedOf(stuck) == 10; })) << ClosedOf(stuck);
        stuck.clear();
        queued.clear();
        app.fd = (::close(app.fd), -1);
        EXPECT_TRUE(eventually([&] { return DescriptorCount(pid) == base; }, testing_support::scaled(20s)))
            << DescriptorCount(pid) << " descriptors, " << base << " before";
        (void)proxy.Output();
    }
}

