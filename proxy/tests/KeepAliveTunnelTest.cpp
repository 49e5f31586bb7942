// KVXRelayProxy's keep-alive tunnel end to end: -forwardKA and -untunnelKA
// with socat echo targets and relays, and an untunnelling end spoken to
// directly with the commands.
#include "Eventually.h"
#include "KeepAliveTestSupport.h"
#include "TestTime.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <mutex>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace proxy_test;
using testing_support::eventually;

namespace {

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The text after `marker` on the first line that holds it.
std::string After(const std::string& text, const std::string& marker) {
    size_t at = text.find(marker);
    if (at == std::string::npos) return {};
    at += marker.size();
    return text.substr(at, text.find('\n', at) - at);
}

std::string Ids(const proxy::ConnectionId& id) { return id.Text(); }

void SendBytewise(int sock, const std::string& bytes) {
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (char c : bytes) {
        ASSERT_TRUE(SendText(sock, std::string(1, c)));
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace

TEST(KeepAliveTunnel, FiftyMebibytesEchoAndTwoApplicationsShareOneControl) {
    Socat echo("PIPE");
    ASSERT_TRUE(echo.ready());
    auto untunnel = StartUntunnelKA(std::to_string(echo.port()));
    ASSERT_TRUE(untunnel->ready()) << untunnel->Output();
    auto forward = StartForwardKA();
    ASSERT_TRUE(forward->ready()) << forward->Output();
    EXPECT_TRUE(untunnel->WaitOutput("<I> Ready for untunneling : Listening on port " + std::to_string(untunnel->port()) +
                                     " forwarding to host 127.0.0.1\n"));
    EXPECT_TRUE(forward->WaitOutput("<I> Ready for forwarding : Listening on port " + std::to_string(forward->port()) + "\n"));

    // Both at once: the second tube waits for the control's KA_OPEN_ACK.
    OwnedSocket a(OpenApplication(forward->port(), "127.0.0.1", untunnel->port(), echo.port()));
    OwnedSocket b(OpenApplication(forward->port(), "127.0.0.1", untunnel->port(), echo.port()));
    ASSERT_GE(a.fd, 0);
    ASSERT_GE(b.fd, 0);
    EXPECT_TRUE(EchoRoundTrip(b.fd, "second application"));
    const std::string data = RandomBytes(50u << 20, 39);
    EXPECT_TRUE(EchoSteps(a.fd, data));
    EXPECT_TRUE(EchoRoundTrip(b.fd, "still there"));

    std::string fw = forward->Output();
    std::string un = untunnel->Output();
    EXPECT_EQ(Count(fw, "<I> Control connection needed for 127.0.0.1:" + std::to_string(untunnel->port()) + "...\n"), 1u)
        << fw;
    EXPECT_EQ(Count(fw, "<I> Receive Open Acknowledgment on ?\n"), 1u);
    EXPECT_EQ(Count(un, "ka_ask_open\n"), 1u);
    EXPECT_EQ(Count(un, "<I> New Control Connection created to serve 127.0.0.1 on port " +
                            std::to_string(untunnel->port()) + "\n"),
              1u)
        << un;
    EXPECT_EQ(Count(un, "<I> New Data Connection created to serve 127.0.0.1 on port " + std::to_string(echo.port())), 2u);
    // Both KA_ASK_CONNECT named the one control (the first id the end built).
    EXPECT_EQ(Count(un, "-0000000000 " + std::to_string(echo.port()) + "\n"), 2u) << un;  // "%s %d" of each KA_ASK_CONNECT

    ::close(a.fd);
    a.fd = -1;
    EXPECT_TRUE(forward->WaitOutput("<W> dataTube intranet 127.0.0.1:"));
    EXPECT_TRUE(untunnel->WaitOutput("<I> Control has been asked to close 127.0.0.1:"));
}

TEST(KeepAliveTunnel, DumpsShowOneControlAndTheTubesNamingIt) {
    Socat echo("PIPE");
    ASSERT_TRUE(echo.ready());
    auto untunnel = StartUntunnelKA(std::to_string(echo.port()), 3);
    ASSERT_TRUE(untunnel->ready());
    auto forward = StartForwardKA(3);
    ASSERT_TRUE(forward->ready());
    OwnedSocket a(OpenApplication(forward->port(), "127.0.0.1", untunnel->port(), echo.port()));
    OwnedSocket b(OpenApplication(forward->port(), "127.0.0.1", untunnel->port(), echo.port()));
    EXPECT_TRUE(EchoRoundTrip(a.fd, "12345"));
    EXPECT_TRUE(EchoRoundTrip(b.fd, "abcde"));
    for (ProxyProcess* end : {forward.get(), untunnel.get()}) {
        // A whole dump after the exchange: one control, both tubes under it with 5 bytes each way.
        std::string last;
        bool seen = eventually(
            [&] {
                std::string out = end->Output();
                size_t d = out.rfind("----- state of connections -----");
                if (d == std::string::npos || d == 0) return false;
                size_t prev = out.rfind("----- state of connections -----", d - 1);
                if (prev == std::string::npos) return false;
                last = out.substr(prev, d - prev);
                return Count(last, "bytes sent=5 bytes received=5\n") == 2;
            },
            30s, 100ms);
        ASSERT_TRUE(seen) << end->Output();
        std::string controlId = After(last, "----- control connections\n");
        controlId = After(controlId + "\n", "<T> id=");
        controlId = controlId.substr(0, controlId.find(' '));
        EXPECT_EQ(controlId.rfind("127.0.0.1:", 0), 0u) << last;
        EXPECT_EQ(Count(last, "<T> id=" + controlId + " status="), 1u) << last;
        EXPECT_EQ(Count(last, " control=" + controlId + " status="), 2u) << last;
        EXPECT_NE(last.find("----- new connections waiting first input 0\n"), std::string::npos) << last;
    }
    EXPECT_TRUE(untunnel->WaitOutput("<T> Select return caused by timeout\n"));
}

TEST(KeepAliveTunnel, IdleControlsGetKeepAliveCommands) {
    Socat echo("PIPE");
    ASSERT_TRUE(echo.ready());
    auto untunnel = StartUntunnelKA(std::to_string(echo.port()), 3);
    ASSERT_TRUE(untunnel->ready());
    auto forward = StartForwardKA(2, {"-timeout", "2"});
    ASSERT_TRUE(forward->ready());
    OwnedSocket a(OpenApplication(forward->port(), "127.0.0.1", untunnel->port(), echo.port()));
    EXPECT_TRUE(EchoRoundTrip(a.fd, "ping"));
    EXPECT_TRUE(untunnel->WaitCount("<T> Keep Alive request has been received\n", 2, 30s)) << untunnel->Output();
    EXPECT_TRUE(EchoRoundTrip(a.fd, "pong"));
}

TEST(KeepAliveTunnel, UntunnellingEndRefusesWhatItMust) {
    TestServer echo(Echo);
    const int other = FreePort();
    auto untunnel = StartUntunnelKA(std::to_string(echo.port()));
    ASSERT_TRUE(untunnel->ready()) << untunnel->Output();
    const int port = untunnel->port();

    // A first byte that is no opening command.
    {
        OwnedSocket s(FakeForwarder::Connect(port));
        ASSERT_TRUE(SendText(s.fd, std::string("\x07", 1)));
        EXPECT_TRUE(ReadToClose(s.fd, nullptr));
        EXPECT_TRUE(untunnel->WaitOutput("<E> ExtranetAcceptedEvent unexpected command 7\n"));
        EXPECT_TRUE(untunnel->WaitOutput("\nACCEPTED error12\n"));
    }
    // Commands one byte at a time still open the tunnel.
    OwnedSocket control(FakeForwarder::Connect(port));
    proxy::KaCommand open;
    open.code = proxy::KA_ASK_OPEN;
    open.port = port;
    SendBytewise(control.fd, proxy::EncodeKaCommand(open, proxy::KaContext::NewConnection));
    std::string ack = ReadExactly(control.fd, 41);
    ASSERT_EQ(ack.size(), 41u);
    ASSERT_EQ(uint8_t(ack[0]), proxy::KA_OPEN_ACK);
    proxy::ConnectionId controlId;
    std::memcpy(controlId.bytes.data(), ack.data() + 1, 40);
    EXPECT_TRUE(untunnel->WaitOutput("New Control Connection created to serve 127.0.0.1 on port " + std::to_string(port)));

    OwnedSocket tube(FakeForwarder::Connect(port));
    proxy::KaCommand connect;
    connect.code = proxy::KA_ASK_CONNECT;
    connect.id = controlId;
    connect.port = echo.port();
    SendBytewise(tube.fd, proxy::EncodeKaCommand(connect, proxy::KaContext::NewConnection));
    std::string tubeAck = ReadExactly(tube.fd, 41);
    ASSERT_EQ(tubeAck.size(), 41u);
    ASSERT_EQ(uint8_t(tubeAck[0]), proxy::KA_CONNECT_ACK);
    proxy::ConnectionId tubeId;
    std::memcpy(tubeId.bytes.data(), tubeAck.data() + 1, 40);
    EXPECT_TRUE(EchoRoundTrip(tube.fd, "through the tube"));
    EXPECT_TRUE(untunnel->WaitOutput(Ids(controlId) + " " + std::to_string(echo.port()) + "\n"));

    // A port outside the list: refused and closed, no ACCEPTED line.
    {
        OwnedSocket s(FakeForwarder::Connect(port));
        EXPECT_FALSE(FakeForwarder::Connect(s.fd, controlId, other).has_value());
        EXPECT_TRUE(untunnel->WaitOutput("<W> Connection refused on port " + std::to_string(other) + "\n"));
    }
    // An unknown control.
    {
        OwnedSocket s(FakeForwarder::Connect(port));
        proxy::ConnectionId nobody;
        nobody.Set("nobody:00001:00001-0000000099");
        EXPECT_FALSE(FakeForwarder::Connect(s.fd, nobody, echo.port()).has_value());
        EXPECT_TRUE(untunnel->WaitOutput("<W> Control of id nobody:00001:00001-0000000099 not found\n"));
        EXPECT_TRUE(untunnel->WaitOutput("\nACCEPTED error6\n"));
    }
    // A reconnection from another address, with the right counters: refused, the tube goes on.
    {
        OwnedSocket s(FakeForwarder::Connect(port, "127.0.0.2"));
        ASSERT_GE(s.fd, 0);
        proxy::KaCommand reconnect;
        reconnect.code = proxy::KA_ASK_RECONNECT;
        reconnect.id = tubeId;
        reconnect.bytesSent = 16;
        reconnect.bytesReceived = 16;
        ASSERT_TRUE(SendText(s.fd, proxy::EncodeKaCommand(reconnect, proxy::KaContext::NewConnection)));
        EXPECT_TRUE(ReadToClose(s.fd, nullptr));
        EXPECT_TRUE(untunnel->WaitOutput("<W> dataTube of id " + Ids(tubeId) + " not found\n"));
        EXPECT_TRUE(untunnel->WaitOutput("\nACCEPTED error10\n"));
        EXPECT_TRUE(EchoRoundTrip(tube.fd, "still linked"));
    }
    // Another control cannot close this control's tube.
    {
        OwnedSocket second(FakeForwarder::Connect(port));
        ASSERT_TRUE(FakeForwarder::Open(second.fd, port).has_value());
        proxy::KaCommand close;
        close.code = proxy::KA_ASK_CLOSE;
        close.id = tubeId;
        ASSERT_TRUE(SendText(second.fd, proxy::EncodeKaCommand(close, proxy::KaContext::Established)));
        EXPECT_TRUE(untunnel->WaitOutput("<W> dataTube of id " + Ids(tubeId) + " not found\n"));
        EXPECT_TRUE(EchoRoundTrip(tube.fd, "not closed"));
        // Its own control can.
        ASSERT_TRUE(SendText(control.fd, proxy::EncodeKaCommand(close, proxy::KaContext::Established)));
        EXPECT_TRUE(untunnel->WaitOutput("<I> Control has been asked to close " + Ids(tubeId) + "\n"));
        // As a forwarding end does, the link closes after the request; the
        // tube reads it to its end and goes.
        ::shutdown(tube.fd, SHUT_WR);
        EXPECT_TRUE(ReadToClose(tube.fd, nullptr));
    }
    std::string out = untunnel->Output();
    EXPECT_EQ(out.find("ACCEPTED error5"), std::string::npos);
    EXPECT_EQ(Count(out, "ACCEPTED "), 3u) << out;  // error12, error6, error10
}

TEST(KeepAliveTunnel, AnIncompleteFirstCommandIsRefusedAfterTheTimeOut) {
    auto untunnel = StartUntunnelKA("2000-2010", 2, {{"KVXProxySendTimeout", "1"}});
    ASSERT_TRUE(untunnel->ready()) << untunnel->Output();
    struct Case {
        std::string sent;
        std::string logged;
        std::string accepted;
    };
    const std::vector<Case> cases = {
        {"", "<E> Read command failed\n", "ACCEPTED error2\n"},
        {std::string("\x01\x10", 2), "<E> Read command failed\n", "ACCEPTED error3\n"},
        {std::string("\x02" "half a command", 15), "<E> Read command failed KA_ASK_CONNECT\n", "ACCEPTED error5\n"},
        {std::string("\x03" "abc", 4), "<E> Read command failed KA_ASK_RECONNECT\n", "ACCEPTED error9\n"},
    };
    for (const auto& c : cases) {
        OwnedSocket s(FakeForwarder::Connect(untunnel->port()));
        if (!c.sent.empty()) {
            ASSERT_TRUE(SendText(s.fd, c.sent));
        }
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(ReadToClose(s.fd, nullptr, 30s)) << c.accepted;
        EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << c.accepted;
        EXPECT_TRUE(untunnel->WaitOutput(c.accepted)) << untunnel->Output();
        EXPECT_TRUE(untunnel->WaitOutput(c.logged));
    }
    EXPECT_TRUE(untunnel->WaitOutput("<E> Read control failed on ? ( Connection timed out. )\n"));
    // The peer closing in the middle says what had arrived.
    {
        OwnedSocket s(FakeForwarder::Connect(untunnel->port()));
        ASSERT_TRUE(SendText(s.fd, std::string("\x02" "0123456789", 11)));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(untunnel->WaitOutput("<E> Read control failed on ? : expected size 45, received 11\n")) << untunnel->Output();
    EXPECT_TRUE(untunnel->WaitOutput("ACCEPTED error1\n"));
}

// An application that sends and closes at once: every byte still reaches the
// target before the tube is closed there.
TEST(KeepAliveTunnel, AnApplicationThatSendsAndClosesLosesNothing) {
    Recorder recorder;
    TestServer target(recorder.handler());
    auto untunnel = StartUntunnelKA(std::to_string(target.port()));
    ASSERT_TRUE(untunnel->ready());
    auto forward = StartForwardKA();
    ASSERT_TRUE(forward->ready());
    const std::string data = RandomBytes(4u << 20, 11);
    for (int round = 0; round < 3; ++round) {
        int app = OpenApplication(forward->port(), "127.0.0.1", untunnel->port(), target.port());
        ASSERT_GE(app, 0);
        ASSERT_TRUE(SendText(app, data));
        ::close(app);
        EXPECT_TRUE(recorder.WaitBytes(size_t(round), data.size(), 60s)) << round;
        auto got = recorder.received();
        ASSERT_GT(got.size(), size_t(round));
        EXPECT_TRUE(got[size_t(round)] == data) << round << " " << got[size_t(round)].size();
        untunnel->Output();
        forward->Output();
    }
}

namespace {

// A target that reads only as far as the test allows, as fast as it can.
class GatedSink {
public:
    GatedSink()
        : server_([this](int sock) {
              std::vector<char> buffer(1 << 20);
              while (true) {
                  size_t room;
                  {
                      std::unique_lock lock(mutex_);
                      changed_.wait(lock, [&] { return stop_ || received_ < allowed_; });
                      if (stop_) return;
                      room = std::min(allowed_ - received_, buffer.size());
                  }
                  const ssize_t r = ::recv(sock, buffer.data(), room, 0);
                  if (r <= 0) return;
                  std::lock_guard lock(mutex_);
                  received_ += size_t(r);
              }
          }) {}
    ~GatedSink() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
    }
    int port() const { return server_.port(); }
    void Allow(size_t bytes) {
        {
            std::lock_guard lock(mutex_);
            allowed_ = bytes;
        }
        changed_.notify_all();
    }
    size_t Received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    size_t allowed_ = 0, received_ = 0;
    bool stop_ = false;
    TestServer server_;  // last: its readers go before the state they use
};

// Whether the first write an end's log (-debug 3) completes in `log` came
// after a wait that ended at the period: the end slept while its blocked
// socket drained, instead of waking when it did.
bool SleptThroughDrain(const std::string& log) {
    const std::string wake = "<T> Select return caused by ";
    for (size_t at = log.find(wake); at != std::string::npos;) {
        const size_t next = log.find(wake, at + 1);
        const std::string_view turn(log.data() + at, (next == std::string::npos ? log.size() : next) - at);
        if (turn.find("Write completed on ") != turn.npos) return turn.substr(wake.size()).starts_with("timeout");
        at = next;
    }
    return false;
}

}  // namespace

// A receiver that stops reading blocks the untunnelling end's writes to it;
// that end stops reading the link, and the forwarding end's writes on the
// link block in turn. When the receiver reads again, each end must go on as
// soon as its blocked socket takes more: waiting for write readiness, not
// for the end of the wait period.
TEST(KeepAliveTunnel, BlockedWritesGoOnWhenTheSocketDrains) {
    constexpr int kRounds = 4;
    constexpr size_t kDrain = 8u << 20, kBytes = 96u << 20;
    GatedSink sink;
    auto untunnel = StartUntunnelKA(std::to_string(sink.port()), 3);
    ASSERT_TRUE(untunnel->ready());
    auto forward = StartForwardKA(3);
    ASSERT_TRUE(forward->ready());
    OwnedSocket app(OpenApplication(forward->port(), "127.0.0.1", untunnel->port(), sink.port()));
    ASSERT_GE(app.fd, 0);
    std::atomic<bool> sent{false};
    std::thread sender([&] { sent = SendText(app.fd, RandomBytes(kBytes, 70)); });
    struct Join {
        std::thread& t;
        int fd;
        GatedSink& sink;
        ~Join() {
            sink.Allow(SIZE_MAX);
            ::shutdown(fd, SHUT_RDWR);
            if (t.joinable()) t.join();
        }
    } join{sender, app.fd, sink};

    // The ends' logs are read all along, or a full pipe would stop them.
    auto until = [&](auto done) {
        return eventually(
            [&] {
                untunnel->Output();
                forward->Output();
                return done();
            },
            testing_support::scaled(60s));
    };
    size_t allowed = 0, untunnelDeferred = 0, forwardDeferred = 0, untunnelSlept = 0, forwardSlept = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Both ends hold writes the receiver does not take ...
        ASSERT_TRUE(until([&] {
            return sink.Received() == allowed &&
                   Count(untunnel->Output(), "Write deferred on intranet") > untunnelDeferred &&
                   Count(forward->Output(), "Write deferred on extranet") > forwardDeferred;
        })) << round << untunnel->Output().substr(0, 4000);
        // ... until it reads again.
        const size_t untunnelFrom = untunnel->Output().size(), forwardFrom = forward->Output().size();
        allowed += kDrain;
        sink.Allow(allowed);
        ASSERT_TRUE(until([&] { return sink.Received() == allowed; })) << round << " " << sink.Received();
        const std::string u = untunnel->Output(), f = forward->Output();
        untunnelSlept += SleptThroughDrain(u.substr(untunnelFrom));
        forwardSlept += SleptThroughDrain(f.substr(forwardFrom));
        untunnelDeferred = Count(u, "Write deferred on intranet");
        forwardDeferred = Count(f, "Write deferred on extranet");
    }
    sink.Allow(kBytes);
    ASSERT_TRUE(until([&] { return sink.Received() == kBytes; })) << sink.Received();
    sender.join();
    EXPECT_TRUE(sent);
    // A wait blind to writing sleeps through nearly every drain of both
    // ends (2 x kRounds); one that wakes when its socket drains, through
    // hardly any (a drain may begin just as a wait ends).
    EXPECT_LT(untunnelSlept + forwardSlept, size_t(kRounds))
        << "waits that slept through a drain: untunnelling end " << untunnelSlept << ", forwarding end "
        << forwardSlept << ", of " << kRounds << " drains each";
}
