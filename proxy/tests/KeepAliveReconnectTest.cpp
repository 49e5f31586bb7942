// KVXRelayProxy's keep-alive tunnel when the network between its ends fails:
// a relay in the middle killed (the tube's link, then everything), bytes lost
// in the middle, and an application that stops reading.
#include "Eventually.h"
#include "KeepAliveTestSupport.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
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
        relay = std::make_unique<Socat>("TCP:127.0.0.1:" + std::to_string(untunnel->port()));
        forwardBase = DescriptorCount(forward->child().pid());
        untunnelBase = DescriptorCount(untunnel->child().pid());
        return relay->ready();
    }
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
    EXPECT_TRUE(forward->WaitOutput("<I> Control has been asked to close 127.0.0.1:", 5s) ||
                forward->WaitOutput("<W> dataTube of id 127.0.0.1:", 5s))
        << forward->Output();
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
