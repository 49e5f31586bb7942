#include "FairShare.h"
#include "PeerIo.h"
#include "SlowCalls.h"

#include "Eventually.h"
#include "HostilePeers.h"
#include "SilentResolver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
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
        std::vector<FairShare::Admission> held;  // each slot is held while its handle lives
        for (const auto& [peer, n] : c.fill)
            for (uint32_t i = 0; i < n; ++i) {
                held.push_back(share.admit(peer));
                ASSERT_TRUE(held.back().admitted);
            }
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
// request has waited longest, else the reply whose bytes moved longest ago:
// a peer above its fair share gives up a slot however busy it is.
TEST(FairShare, APeerAboveItsShareGivesUpItsLeastActiveSlotEvenAReply) {
    FairShare share(4, 100);
    FairShare::Admission quiet_reply = share.admit("a");
    FairShare::Admission busy_reply = share.admit("a");
    FairShare::Admission reading = share.admit("a");
    FairShare::Admission idle = share.admit("a");
    quiet_reply.slot.set(SlotState::replying);
    busy_reply.slot.set(SlotState::replying);
    reading.slot.set(SlotState::reading);
    // The busy reply's bytes move after the quiet one's last did.
    busy_reply.slot.moved();

    struct Step {
        const char* newcomer;
        const FairShare::Admission* evicted;  // nullptr: refused
    };
    const Step steps[] = {
        {"b", &idle},         // a holds 4 of 4
        {"c", &reading},      // a holds 3 against two peers of one
        {"b", &quiet_reply},  // a holds 2, its fair share being 4/3
    };
    std::vector<FairShare::Admission> kept;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.newcomer);
        FairShare::Admission a = share.admit(step.newcomer);
        ASSERT_TRUE(a.admitted);
        ASSERT_TRUE(a.evicted.has_value());
        EXPECT_EQ(*a.evicted, step.evicted->slot.id());
        EXPECT_EQ(a.evicted_peer, "a");
        kept.push_back(std::move(a));
    }
    EXPECT_EQ(share.held("a"), 1u);
    EXPECT_EQ(share.held("b"), 2u);

    // a now holds one slot of four among three peers: at its share, its
    // busy reply stays, and b, holding two, churns its own.
    FairShare::Admission again = share.admit("c");
    ASSERT_TRUE(again.admitted);
    EXPECT_EQ(again.evicted_peer, "b");
    EXPECT_EQ(share.held("a"), 1u);
}

// An evicted slot's handle gives nothing back: it no longer counts, and
// another connection's slot is not freed by it.
TEST(FairShare, AHandleGivesItsSlotBackOnceWhenItGoes) {
    FairShare share(2, 100);
    std::optional<FairShare::Admission> first(share.admit("a"));
    FairShare::Admission second = share.admit("a");
    FairShare::Admission newcomer = share.admit("b");
    ASSERT_TRUE(newcomer.admitted);
    ASSERT_EQ(newcomer.evicted, first->slot.id());
    first.reset();  // the evicted connection's handle goes
    EXPECT_EQ(share.in_use(), 2u);
    EXPECT_EQ(share.held("a"), 1u);
    {
        base::ShareSlot moved = std::move(second.slot);
        EXPECT_FALSE(second.slot);
        EXPECT_EQ(share.in_use(), 2u);
    }
    EXPECT_EQ(share.in_use(), 1u);
    EXPECT_EQ(share.held("a"), 0u);
    newcomer.slot.reset();
    newcomer.slot.reset();
    EXPECT_EQ(share.in_use(), 0u);
}

// With more peers than slots, a newcomer takes the slot of a peer above its
// share whatever it is doing, and peers at their share keep theirs.
TEST(FairShare, MorePeersThanSlotsTakeFromThePeerAboveItsShare) {
    FairShare share(2, 100);
    FairShare::Admission busy = share.admit("a");
    busy.slot.set(SlotState::replying);
    busy.slot.moved();
    FairShare::Admission waiting = share.admit("b");
    // Three peers for two slots: each holding one is above a share of 2/3.
    FairShare::Admission c = share.admit("c");
    ASSERT_TRUE(c.admitted);
    EXPECT_EQ(c.evicted, busy.slot.id());
    c.slot.set(SlotState::replying);
    FairShare::Admission d = share.admit("d");
    ASSERT_TRUE(d.admitted);
    EXPECT_EQ(d.evicted, waiting.slot.id());
    // A peer already in, at its share of one: nobody gives it a slot.
    EXPECT_EQ(share.admit("c").refusal, FairShare::Admission::Refusal::full);
}

// However many peers fill the table, each newcomer gets in, and every peer
// ends at about its fair share.
TEST(FairShare, NoFewPeersKeepAnotherOut) {
    FairShare share(64, 50);
    std::map<FairShare::Id, base::ShareSlot> open;
    auto connect = [&](const std::string& peer) {
        FairShare::Admission a = share.admit(peer);
        if (a.evicted) open.erase(*a.evicted);
        if (a.admitted) open.emplace(a.slot.id(), std::move(a.slot));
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

// A take so large that a sum would wrap round is refused, and counts nothing.
TEST(MemoryBudget, ATakeThatWouldWrapRoundIsRefused) {
    constexpr uint64_t all = ~uint64_t{0};
    struct Case {
        const char* name;
        uint64_t total, per_peer, first, second;
    };
    for (const Case c : {Case{"past both bounds", 100, 60, 10, all - 5},
                         Case{"past the total only", 100, all, 10, all - 5},
                         Case{"past the peer's bound only", all, 60, 10, all - 5},
                         Case{"unbounded, the sum wraps", all, all, 10, all - 5}}) {
        SCOPED_TRACE(c.name);
        base::MemoryBudget budget(c.total, c.per_peer);
        ASSERT_TRUE(budget.take("p", c.first));
        EXPECT_FALSE(budget.take("p", c.second));
        EXPECT_EQ(budget.held("p"), c.first);
        EXPECT_EQ(budget.total_held(), c.first);
    }
    base::MemoryBudget exact(100, 100);
    EXPECT_TRUE(exact.take("p", 60));
    EXPECT_TRUE(exact.take("p", 40));  // up to the bound exactly
    EXPECT_FALSE(exact.take("p", 1));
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

// A connection from a socket of `family` to `to` (numeric) on `port`: an
// IPv6 socket reaching an IPv4 address holds it IPv4-mapped
// ("::ffff:127.0.0.1"). -1 when it cannot connect.
int connect_family(int family, const char* to, uint16_t port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto& a = reinterpret_cast<sockaddr_in&>(sa);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, to, &a.sin_addr);
        len = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in6&>(sa);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, to, &a.sin6_addr);
        len = sizeof a;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listener of `family` on `address` (numeric; "::" takes IPv4 too).
struct FamilyListener {
    int fd = -1;
    uint16_t port = 0;
    FamilyListener(int family, const char* address) {
        fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage sa{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto& a = reinterpret_cast<sockaddr_in&>(sa);
            a.sin_family = AF_INET;
            ::inet_pton(AF_INET, address, &a.sin_addr);
            len = sizeof a;
        } else {
            int off = 0;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            auto& a = reinterpret_cast<sockaddr_in6&>(sa);
            a.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, address, &a.sin6_addr);
            len = sizeof a;
        }
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 8) != 0) {
            if (fd >= 0) ::close(fd);
            fd = -1;
            return;
        }
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(sa).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(sa).sin6_port);
    }
    ~FamilyListener() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// A loopback client is its user whatever the families of its socket and of
// the listener: an IPv6 socket that connects to an IPv4 loopback address
// (the kernel reports it with IPv4-mapped addresses) is named as well as a
// plain one, and root from such a socket is root.
TEST(PeerIdentity, ALoopbackClientOfEitherFamilyNamesItsUser) {
    struct Case {
        const char* what;
        int listen_family;
        const char* listen_on;
        int client_family;
        const char* to;
    };
    const Case cases[] = {
        {"IPv4 socket, IPv4 listener", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
        {"IPv6 socket to ::ffff:127.0.0.1, IPv4 listener", AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
        {"IPv4 socket, dual-stack listener", AF_INET6, "::", AF_INET, "127.0.0.1"},
        {"IPv6 socket to ::ffff:127.0.0.1, dual-stack listener", AF_INET6, "::", AF_INET6, "::ffff:127.0.0.1"},
        {"IPv6 socket to ::1, IPv6 listener", AF_INET6, "::1", AF_INET6, "::1"},
    };
    std::vector<uid_t> owners{::geteuid()};
    if (::geteuid() == 0) owners.push_back(65534);
    for (const Case& c : cases) {
        FamilyListener l(c.listen_family, c.listen_on);
        if (l.fd < 0) {
            std::printf("[  SKIPPED ] %s: no such listener here\n", c.what);
            continue;
        }
        for (const uid_t owner : owners) {
            SCOPED_TRACE(std::string(c.what) + ", user " + std::to_string(owner));
            const pid_t child = ::fork();
            if (child == 0) {
                if (owner != ::geteuid() && (::setgid(owner) != 0 || ::setuid(owner) != 0)) ::_exit(2);
                const int fd = connect_family(c.client_family, c.to, l.port);
                if (fd < 0) ::_exit(3);
                if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) ::_exit(4);
                char byte;
                // Holds the connection until the parent has looked.
                ::_exit(::recv(fd, &byte, 1, 0) >= 0 ? 0 : 5);
            }
            ASSERT_GT(child, 0);
            const int served = ::accept(l.fd, nullptr, nullptr);
            ASSERT_GE(served, 0);
            char got;
            EXPECT_EQ(::recv(served, &got, 1, MSG_WAITALL), 1);
            const base::PeerIdentity id = base::identify_peer(served);
            ::close(served);
            int status = 0;
            ::waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_TRUE(id.loopback) << id.address;
            EXPECT_EQ(id.uid, std::optional<uint32_t>(owner));
            EXPECT_EQ(id.key(), "local user " + std::to_string(owner));
        }
    }
}

// A connection reset before its peer was looked at has no address left: it
// is the one unnamed peer, as a loopback peer whose user is not named.
TEST(PeerIdentity, AConnectionResetBeforeTheLookIsTheUnnamedPeer) {
    Listener l;
    const int client = connect_to(l.port);
    ASSERT_GE(client, 0);
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    ::close(client);
    const int served = ::accept(l.fd, nullptr, nullptr);
    ASSERT_GE(served, 0);
    // The reset has arrived once a read says so.
    char byte;
    EXPECT_EQ(::recv(served, &byte, 1, 0), -1);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    ASSERT_NE(::getpeername(served, reinterpret_cast<sockaddr*>(&peer), &len), 0);
    const base::PeerIdentity id = base::identify_peer(served);
    EXPECT_EQ(id.address, "");
    EXPECT_EQ(id.uid, std::nullopt);
    EXPECT_EQ(id.key(), base::kUnnamedLocalPeer);
    ::close(served);
}

// A loopback peer is its user alone, whatever loopback address it comes
// from: the user of a connection made here is ours, and, when the tests run
// as root, one made by a child that became `nobody` is nobody's.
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
    EXPECT_EQ(id.key(), "local user " + std::to_string(::geteuid()));
    ::close(served);
    ::close(client);

    // One user over many loopback addresses is one peer.
    for (const char* from : {"127.0.0.1", "127.0.0.3", "127.0.1.2", "127.255.255.254"}) {
        SCOPED_TRACE(from);
        const int fd = connect_to(l.port, from);
        ASSERT_GE(fd, 0);
        const int other_end = ::accept(l.fd, nullptr, nullptr);
        ASSERT_GE(other_end, 0);
        EXPECT_EQ(base::identify_peer(other_end).key(), id.key());
        ::close(other_end);
        ::close(fd);
    }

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
    EXPECT_EQ(theirs.key(), "local user 65534");
}

// A client that sends and closes before the daemon looks leaves a time-wait
// or orphaned entry (uid 0, inode 0): it names no one, neither root nor our
// own user nor its own, whether it closed before the accept or after it, and
// every such peer is the same one peer.
TEST(PeerIdentity, APeerThatClosesBeforeTheLookNamesNoOne) {
    struct Case {
        const char* what;
        std::optional<uid_t> owner;  // the child becomes this user first; unset: ours
        bool accepted_first;         // the connection is accepted before the child closes
        bool mapped = false;         // from an IPv6 socket to ::ffff:127.0.0.1
    };
    const Case cases[] = {
        {"our own user, closed before the accept", std::nullopt, false},
        {"our own user, closed after the accept", std::nullopt, true},
        {"nobody, closed before the accept", 65534, false},
        {"nobody, closed after the accept", 65534, true},
        {"another user, closed before the accept", 65533, false},
        {"nobody on an IPv4-mapped socket, closed before the accept", 65534, false, true},
        {"nobody on an IPv4-mapped socket, closed after the accept", 65534, true, true},
    };
    Listener l;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner && ::geteuid() != 0) {
            std::printf("[  SKIPPED ] %s: another user's connection needs root\n", c.what);
            continue;
        }
        int go[2];
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(go[1]);
            if (c.owner && (::setgid(*c.owner) != 0 || ::setuid(*c.owner) != 0)) ::_exit(2);
            const int fd = c.mapped ? connect_family(AF_INET6, "::ffff:127.0.0.1", l.port) : connect_to(l.port);
            if (fd < 0) ::_exit(3);
            if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) ::_exit(4);
            char byte;
            // Closes once the parent says so (it has accepted), or at once.
            if (c.accepted_first && ::read(go[0], &byte, 1) != 1) ::_exit(5);
            ::close(fd);
            ::_exit(0);
        }
        ::close(go[0]);
        ASSERT_GT(child, 0);
        int served = -1;
        if (c.accepted_first) {
            served = ::accept(l.fd, nullptr, nullptr);
            EXPECT_EQ(::write(go[1], "c", 1), 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(go[1]);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (!c.accepted_first) served = ::accept(l.fd, nullptr, nullptr);
        ASSERT_GE(served, 0);
        // The byte it sent is here, and its end is closed.
        char got[2];
        EXPECT_EQ(::recv(served, got, sizeof got, MSG_WAITALL), 1);
        const base::PeerIdentity id = base::identify_peer(served);
        EXPECT_EQ(id.address, "127.0.0.1");
        EXPECT_TRUE(id.loopback);
        EXPECT_EQ(id.uid, std::nullopt) << "named " << *id.uid;
        EXPECT_EQ(base::local_peer_uid(served), std::nullopt);
        EXPECT_EQ(id.key(), base::kUnnamedLocalPeer);
        ::close(served);
    }
}

// A connection made here to a server of another local user: the server's
// end names no one until the server accepts it and once it has closed it,
// while the listener the connection reached names the server's user all
// along.
TEST(PeerIdentity, TheListenerOfAServerNamesItsUserBeforeTheAcceptAndAfterTheClose) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's listener needs root";
    // A socket belongs to the file-system user of the thread that makes it.
    const int own = ::setfsuid(65534);
    std::optional<Listener> theirs;
    theirs.emplace();
    ::setfsuid(static_cast<uid_t>(own));
    const int client = connect_to(theirs->port);
    ASSERT_GE(client, 0);
    EXPECT_EQ(base::local_peer_uid(client), std::nullopt);  // not accepted yet
    EXPECT_EQ(base::local_listener_uid(client), 65534u);
    // The accepted socket is the accepting user's, as the listener is.
    const int own_again = ::setfsuid(65534);
    const int served = ::accept(theirs->fd, nullptr, nullptr);
    ::setfsuid(static_cast<uid_t>(own_again));
    ASSERT_GE(served, 0);
    EXPECT_EQ(base::local_peer_uid(client), 65534u);
    EXPECT_EQ(base::local_listener_uid(client), 65534u);
    ::close(served);
    EXPECT_EQ(base::local_peer_uid(client), std::nullopt);  // closed
    EXPECT_EQ(base::local_listener_uid(client), 65534u);
    theirs.reset();
    EXPECT_EQ(base::local_listener_uid(client), std::nullopt);  // no one listens any more
    // Our own listener on every address is ours.
    Listener any("0.0.0.0");
    const int mine = connect_to(any.port);
    ASSERT_GE(mine, 0);
    EXPECT_EQ(base::local_listener_uid(mine), ::geteuid());
    ::close(mine);
    ::close(client);
    // An IPv6 listener of theirs bound to the IPv4 address itself, mapped.
    const int own_mapped = ::setfsuid(65534);
    FamilyListener mapped(AF_INET6, "::ffff:127.0.0.1");
    ::setfsuid(static_cast<uid_t>(own_mapped));
    ASSERT_GE(mapped.fd, 0);
    const int to_mapped = connect_to(mapped.port);
    ASSERT_GE(to_mapped, 0);
    EXPECT_EQ(base::local_listener_uid(to_mapped), 65534u);
    ::close(to_mapped);
}

// Another host is its address; a loopback peer whose user is not named is
// the one unnamed local peer, never its address, so rotating addresses
// gains nothing.
TEST(PeerIdentity, KeysOfHostsAndLocalUsers) {
    struct Case {
        base::PeerIdentity id;
        const char* key;
    };
    for (const Case& c : {Case{{"10.1.2.3", false, std::nullopt}, "10.1.2.3"},
                          Case{{"fe80::1", false, std::nullopt}, "fe80::1"},
                          Case{{"127.0.0.9", true, 1000u}, "local user 1000"},
                          Case{{"::1", true, 1000u}, "local user 1000"},
                          Case{{"127.0.0.9", true, std::nullopt}, base::kUnnamedLocalPeer},
                          Case{{"::ffff:127.0.0.2", true, std::nullopt}, base::kUnnamedLocalPeer},
                          Case{{"", false, std::nullopt}, base::kUnnamedLocalPeer}})
        EXPECT_EQ(c.id.key(), c.key) << c.id.address;
}

TEST(PeerIdentity, LoopbackAddresses) {
    for (const char* a : {"127.0.0.1", "127.1.2.3", "127.255.255.255", "::1", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1",
                          "::FFFF:127.9.8.7", "::ffff:7f00:2"})
        EXPECT_TRUE(base::is_loopback_address(a)) << a;
    for (const char* a : {"10.0.0.1", "::ffff:10.0.0.1", "128.0.0.1", "", "fe80::1", "::", "::2", "127.0.0.1x",
                          "1127.0.0.1", "::ffff:128.0.0.1"})
        EXPECT_FALSE(base::is_loopback_address(a)) << a;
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
        EXPECT_EQ(base::identify_peer(served).key(), "local user 65534");
        ::close(served);
    }
    // The test's own thread is root again.
    const int mine = connect_to(l.port);
    const int served = ::accept(l.fd, nullptr, nullptr);
    EXPECT_EQ(base::identify_peer(served).uid, 0u);
    ::close(served);
    ::close(mine);
}
