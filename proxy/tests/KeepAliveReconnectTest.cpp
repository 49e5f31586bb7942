// KVXRelayProxy's keep-alive tunnel when the network between its ends fails:
// a relay in the middle killed (the tube's link, then everything), bytes lost
// in the middle, and an application that stops reading.
#include "Eventually.h"
#include "KeepAliveTestSupport.h"

#include <algorithm>
#include <csignal>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace proxy_test;
using testing_support::eventually;

namespace {

// The id after `marker` on the first line of `out` that holds it.
std::string IdAfter(const std::string& out, const std::string& marker) {
    size_t at = out.find(marker);
    if (at == std::string::npos) return {};
    at += marker.size();
    size_t end = out.find_first_of(" \n", at);
    return out.substr(at, end - at);
}

// The newest child of the relay (the tube's link, made after the control's).
pid_t Newest(const Socat& relay) {
    std::vector<pid_t> children = relay.Children();
    if (children.empty()) return -1;
    return *std::max_element(children.begin(), children.end(),
                             [](pid_t a, pid_t b) { return StartTime(a) < StartTime(b) || (StartTime(a) == StartTime(b) && a < b); });
}

// Both ends, the echo target and a socat relay between the ends.
struct Chain {
    std::unique_ptr<ProxyProcess> untunnel, forward;
    std::unique_ptr<Socat> relay;
    int forwardBase = 0, untunnelBase = 0;  // descriptors before any tube
    bool Start(int targetPort) {
        untunnel = StartUntunnelKA(std::to_string(targetPort), 3);
        forward = StartForwardKA(3);
        if (!untunnel->ready() || !forward->ready()) return false;
        // Counted before the relay: its readiness probe reaches the untunnel
        // end through a child of its own, and that end may still hold the
        // probe's connection for a moment.
        forwardBase = DescriptorCount(forward->child().pid());
        untunnelBase = DescriptorCount(untunnel->child().pid());
        relay = std::make_unique<Socat>("TCP:127.0.0.1:" + std::to_string(untunnel->port()));
        return relay->ready();
    }
};

// A relay between the ends, on one thread: every connection is carried to
// 127.0.0.1:target. Told so, it stops carrying the bytes of connection
// `index` towards the target (they stay unread in its socket, and Held()
// counts them), or resets both sockets of that connection with RST.
class ResettingRelay {
public:
    explicit ResettingRelay(int target) : target_(target), listener_(testing_support::listen_loopback(&port_)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~ResettingRelay() {
        stop_ = true;
        thread_.join();
        for (auto& p : pairs_) {
            if (p.front >= 0) ::close(p.front);
            if (p.back >= 0) ::close(p.back);
        }
        ::close(listener_);
    }
    int port() const { return port_; }
    int connections() const { return count_; }
    void Hold(int index) { hold_ = index; }
    // The bytes waiting unread in the held connection's socket, as the relay
    // last saw them.
    int Held() const { return held_; }
    // towardsTarget only: the socket towards the target alone is reset, and
    // the other goes when the relay can no longer carry its bytes.
    void Reset(int index, bool towardsTargetOnly = false) {
        resetBackOnly_ = towardsTargetOnly;
        reset_ = index;
        (void)eventually([&] { return reset_ < 0; });
    }

private:
    struct Pair {
        int front = -1, back = -1;
    };
    static void Rst(int& s) {
        linger l{1, 0};
        ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(s);
        s = -1;
    }
    static void End(Pair& p) {
        if (p.front >= 0) ::close(p.front);
        if (p.back >= 0) ::close(p.back);
        p.front = p.back = -1;
    }
    static bool Carry(int from, int to) {
        char buf[65536];
        ssize_t r = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        return r > 0 && SendText(to, std::string(buf, static_cast<size_t>(r)));
    }
    void Run() {
        while (!stop_) {
            std::vector<pollfd> set = {{listener_, POLLIN, 0}};
            for (size_t i = 0; i < pairs_.size(); ++i) {
                const bool held = hold_ == static_cast<int>(i);
                set.push_back({held ? -1 : pairs_[i].front, POLLIN, 0});
                set.push_back({pairs_[i].back, POLLIN, 0});
            }
            ::poll(set.data(), set.size(), 20);
            const int hold = hold_;
            if (hold >= 0 && static_cast<size_t>(hold) < pairs_.size() && pairs_[static_cast<size_t>(hold)].front >= 0) {
                int waiting = 0;
                if (::ioctl(pairs_[static_cast<size_t>(hold)].front, FIONREAD, &waiting) == 0) held_ = waiting;
            }
            const int reset = reset_;
            if (reset >= 0 && static_cast<size_t>(reset) < pairs_.size()) {
                Pair& p = pairs_[static_cast<size_t>(reset)];
                if (p.front >= 0 && !resetBackOnly_) Rst(p.front);
                if (p.back >= 0) Rst(p.back);
                reset_ = -1;
                continue;
            }
            for (size_t i = 0; i < pairs_.size(); ++i) {
                Pair& p = pairs_[i];
                if (p.front < 0) continue;
                if (p.back < 0) {
                    if (set[1 + 2 * i].revents && hold_ != static_cast<int>(i)) Rst(p.front);  // its bytes have nowhere to go
                    continue;
                }
                const bool held = hold_ == static_cast<int>(i);  // may have come during the wait
                if ((set[1 + 2 * i].revents && !held && !Carry(p.front, p.back)) ||
                    (set[2 + 2 * i].revents && !Carry(p.back, p.front)))
                    End(p);
            }
            if (set[0].revents & POLLIN) {
                Pair p;
                p.front = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (p.front < 0) continue;
                p.back = testing_support::connect_loopback(target_);
                pairs_.push_back(p);
                ++count_;
            }
        }
    }
    int target_;
    int port_ = 0;
    int listener_;
    std::vector<Pair> pairs_;
    std::atomic<int> count_{0}, hold_{-1}, reset_{-1}, held_{0};
    std::atomic<bool> stop_{false}, resetBackOnly_{false};
    std::thread thread_;
};

}  // namespace

TEST(KeepAliveReconnect, ATubeWhoseLinkIsKilledIsLinkedAgainWithItsId) {
    Socat echo("PIPE");
    ASSERT_TRUE(echo.ready());
    Chain chain;
    ASSERT_TRUE(chain.Start(echo.port()));
    ProxyProcess& forward = *chain.forward;
    ProxyProcess& untunnel = *chain.untunnel;
    OwnedSocket app(OpenApplication(forward.port(), "127.0.0.1", chain.relay->port(), echo.port()));
    ASSERT_TRUE(EchoRoundTrip(app.fd, "before the cut"));
    ASSERT_TRUE(forward.WaitOutput("<T> Received CONNECT Acknowlegment for "));
    const std::string tube = IdAfter(forward.Output(), "<T> Received CONNECT Acknowlegment for ");
    ASSERT_FALSE(tube.empty());
    ASSERT_TRUE(eventually([&] { return chain.relay->Children().size() == 2; }, 10s));

    ::kill(Newest(*chain.relay), SIGKILL);
    EXPECT_TRUE(forward.WaitOutput("<W> dataTube extranet " + tube + " has been closed\n"));
    EXPECT_TRUE(untunnel.WaitOutput("<W> dataTube extranet " + tube + " has been closed\n"));
    // The same application connection goes on.
    EXPECT_TRUE(EchoRoundTrip(app.fd, "after the cut"));
    EXPECT_TRUE(untunnel.WaitOutput("<I> Connection restablished " + tube + "\n")) << untunnel.Output();
    EXPECT_TRUE(forward.WaitOutput("<T> Received RECONNECT Acknowlegment for " + tube + "\n"));
    // Both dumps show the tube under its id with the bytes of both exchanges.
    const std::string counted = "bytes sent=27 bytes received=27\n";
    for (ProxyProcess* end : {&forward, &untunnel})
        EXPECT_TRUE(end->WaitOutput("<T> id=" + tube + " control=")) << end->Output();
    EXPECT_TRUE(forward.WaitOutput(counted, 20s)) << forward.Output();
    EXPECT_TRUE(untunnel.WaitOutput(counted, 20s)) << untunnel.Output();
    std::string fw = forward.Output();
    EXPECT_EQ(fw.find("Received CONNECT Acknowlegment for", fw.find("has been closed")), std::string::npos);

    // The whole relay goes: no link can be made, the application is closed,
    // and neither end keeps a descriptor of the tube or its control.
    chain.relay->Kill();
    EXPECT_TRUE(forward.WaitOutput("<W> Control "));
    (void)SendText(app.fd, "nobody there");  // the tube may already be gone with its control
    EXPECT_TRUE(ReadToClose(app.fd, nullptr, 30s));
    EXPECT_TRUE(eventually([&] { return DescriptorCount(forward.child().pid()) == chain.forwardBase; }, 30s))
        << DescriptorCount(forward.child().pid()) << " " << chain.forwardBase;
    EXPECT_TRUE(eventually([&] { return DescriptorCount(untunnel.child().pid()) == chain.untunnelBase; }, 30s))
        << DescriptorCount(untunnel.child().pid()) << " " << chain.untunnelBase << untunnel.Output();
    EXPECT_EQ(forward.child().wait_exit(0ms), std::nullopt);  // both still run
    EXPECT_EQ(untunnel.child().wait_exit(0ms), std::nullopt);
}

TEST(KeepAliveReconnect, TheTargetSpeakingFirstAsksThroughTheControl) {
    TalkingEcho target;
    Chain chain;
    ASSERT_TRUE(chain.Start(target.port()));
    ProxyProcess& forward = *chain.forward;
    ProxyProcess& untunnel = *chain.untunnel;
    OwnedSocket app(OpenApplication(forward.port(), "127.0.0.1", chain.relay->port(), target.port()));
    ASSERT_TRUE(EchoRoundTrip(app.fd, "hello"));
    ASSERT_TRUE(forward.WaitOutput("<T> Received CONNECT Acknowlegment for "));
    const std::string tube = IdAfter(forward.Output(), "<T> Received CONNECT Acknowlegment for ");
    ASSERT_TRUE(eventually([&] { return chain.relay->Children().size() == 2; }, 10s));
    ::kill(Newest(*chain.relay), SIGKILL);
    ASSERT_TRUE(forward.WaitOutput("<W> dataTube extranet " + tube + " has been closed\n"));
    ASSERT_TRUE(untunnel.WaitOutput("<W> dataTube extranet " + tube + " has been closed\n"));
    ASSERT_TRUE(target.Say("the target speaks first"));
    EXPECT_EQ(ReadExactly(app.fd, 23), "the target speaks first");
    EXPECT_TRUE(forward.WaitOutput("<I> Control has been asked to reconnect " + tube + "\n")) << forward.Output();
    EXPECT_TRUE(untunnel.WaitOutput("<I> Connection restablished " + tube + "\n"));
    EXPECT_TRUE(EchoRoundTrip(app.fd, "and the application answers"));
}

TEST(KeepAliveReconnect, BytesLostInTheMiddleCloseBothApplications) {
    TestServer echo(Echo);
    auto untunnel = StartUntunnelKA(std::to_string(echo.port()), 2);
    ASSERT_TRUE(untunnel->ready());
    auto forward = StartForwardKA(2);
    ASSERT_TRUE(forward->ready());
    SwallowingRelay relay(untunnel->port());
    const int untunnelBase = DescriptorCount(untunnel->child().pid());
    OwnedSocket app(OpenApplication(forward->port(), "127.0.0.1", relay.port(), echo.port()));
    ASSERT_TRUE(EchoRoundTrip(app.fd, "first exchange"));
    ASSERT_EQ(relay.connections(), 2);  // the control, then the tube
    relay.SwallowNext(1);
    ASSERT_TRUE(SendText(app.fd, "these bytes are lost"));
    ASSERT_TRUE(eventually([&] { return relay.Swallowed(); }, 10s));
    ASSERT_TRUE(forward->WaitOutput("<W> dataTube extranet ")) << forward->Output();
    ASSERT_TRUE(SendText(app.fd, "and these start the reconnection"));
    EXPECT_TRUE(ReadToClose(app.fd, nullptr, 30s));
    EXPECT_TRUE(untunnel->WaitOutput("<E> Reconnect failed : data have been lost remote sent = 14, local received = 14, "
                                     "remote received = ")) << untunnel->Output();
    EXPECT_TRUE(untunnel->WaitOutput("\nask close 127.0.0.1:"));
    EXPECT_TRUE(untunnel->WaitOutput("\nACCEPTED error11\n"));
    // The forwarding end closes the tube on the control's KA_ASK_CLOSE, or
    // already at the refused link when that close comes first.
    EXPECT_TRUE(eventually([&] {
        const std::string out = forward->Output();
        return out.find("<I> Control has been asked to close 127.0.0.1:") != std::string::npos ||
               out.find("<W> dataTube of id 127.0.0.1:") != std::string::npos;
    })) << forward->Output();
    // The target's connection is closed too.
    EXPECT_TRUE(eventually([&] { return DescriptorCount(untunnel->child().pid()) <= untunnelBase + 1; }, 30s));
}

TEST(KeepAliveReconnect, ASlowReaderDefersWritesAndEveryByteArrivesInOrder) {
    TestServer echo(Echo);
    auto untunnel = StartUntunnelKA(std::to_string(echo.port()), 3);
    ASSERT_TRUE(untunnel->ready());
    auto forward = StartForwardKA(3);
    ASSERT_TRUE(forward->ready());
    OwnedSocket app(OpenApplication(forward->port(), "127.0.0.1", untunnel->port(), echo.port()));
    ASSERT_TRUE(EchoRoundTrip(app.fd, "warm up"));
    const std::string data = RandomBytes(24u << 20, 5);
    // The application sends everything and reads nothing until both ends defer.
    std::atomic<bool> sent{false};
    std::thread sender([&] { sent = SendText(app.fd, data); });
    // Both ends' output is read in turns: an end whose output is not read
    // blocks in its logging.
    bool forwardDeferred = false, untunnelDeferred = false;
    for (int i = 0; i < 600 && !(forwardDeferred && untunnelDeferred); ++i) {
        forwardDeferred = forwardDeferred || forward->WaitOutput("<T> Write deferred on intranet socket of ", 50ms);
        untunnelDeferred = untunnelDeferred || untunnel->WaitOutput("<T> Write deferred on extranet socket of ", 50ms);
    }
    const bool deferred = forwardDeferred && untunnelDeferred;
    std::string back;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        back = ReadExactly(app.fd, data.size(), 120s);
        done = true;
    });
    // The ends' output is read meanwhile, so that their logging never blocks.
    while (!done) {
        forward->Output();
        untunnel->Output();
        std::this_thread::sleep_for(20ms);
    }
    reader.join();
    sender.join();
    EXPECT_TRUE(deferred);
    EXPECT_TRUE(sent);
    EXPECT_TRUE(back == data) << back.size();
    EXPECT_TRUE(EchoRoundTrip(app.fd, "and it goes on"));
}

// The tube's link is reset (RST) while the control stays up and 7000 bytes
// of the application are lost on it: whether the forwarding end notices the
// reset first or the application's write, both applications are closed
// within the send time-out, and neither end keeps the tube.
TEST(KeepAliveReconnect, ALinkResetThatLosesBytesClosesBothApplicationsInEitherOrder) {
    for (bool writeFirst : {false, true}) {
        SCOPED_TRACE(writeFirst ? "application write, then link reset" : "link reset, then application write");
        std::atomic<int> targetClosed{0};
        TestServer echo([&](int sock) {
            Echo(sock);
            ++targetClosed;
        });
        const EnvChanges env = {{"KVXProxySendTimeout", "5"}};
        auto untunnel = StartUntunnelKA(std::to_string(echo.port()), 3, env);
        ASSERT_TRUE(untunnel->ready());
        auto forward = StartForwardKA(3, {}, env);
        ASSERT_TRUE(forward->ready());
        ResettingRelay relay(untunnel->port());
        const int forwardBase = DescriptorCount(forward->child().pid());
        const int untunnelBase = DescriptorCount(untunnel->child().pid());
        OwnedSocket app(OpenApplication(forward->port(), "127.0.0.1", relay.port(), echo.port()));
        ASSERT_TRUE(EchoRoundTrip(app.fd, "one round trip"));
        ASSERT_EQ(relay.connections(), 2);  // the control, then the tube
        const std::string data = RandomBytes(7000, 11);
        if (writeFirst) {
            // The bytes reach the relay's socket and go no further; then the link goes.
            relay.Hold(1);
            ASSERT_TRUE(SendText(app.fd, data));
            EXPECT_TRUE(eventually([&] { return relay.Held() >= static_cast<int>(data.size()); }))
                << relay.Held() << " bytes held";
            relay.Reset(1);
        } else {
            // The link is reset on the untunnelling end's side only: the
            // forwarding end learns of it when the application's bytes, read
            // and sent on, cannot be carried.
            relay.Reset(1, true);
            ASSERT_TRUE(untunnel->WaitOutput("<W> dataTube extranet ")) << untunnel->Output();
            ASSERT_TRUE(SendText(app.fd, data));
        }
        const auto t0 = std::chrono::steady_clock::now();
        std::string got;
        // Closed by the send time-out of 5 s at the latest (at once where the
        // reset is seen): the bound leaves a slow machine ten seconds more,
        // and the default of 30 s, were the variable not applied, misses it.
        EXPECT_TRUE(ReadToClose(app.fd, &got, 20s)) << forward->Output() << "\n----\n" << untunnel->Output();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
        EXPECT_TRUE(eventually([&] { return targetClosed.load() == 1; }, 20s)) << untunnel->Output();
        // Each end keeps its control alone.
        EXPECT_TRUE(eventually([&] { return DescriptorCount(forward->child().pid()) <= forwardBase + 1; }, 10s))
            << forward->Output();
        EXPECT_TRUE(eventually([&] { return DescriptorCount(untunnel->child().pid()) <= untunnelBase + 1; }, 10s))
            << untunnel->Output();
        (void)forward->Output();
        (void)untunnel->Output();
    }
}
