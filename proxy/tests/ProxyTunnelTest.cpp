// KVXRelayProxy end to end: -forward and -untunnel, alone and chained, with
// mapping, keep-alive bytes and processing connections through the test
// plug-in.
#include "ProxyFormats.h"
#include "ProxyTestSupport.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace proxy_test;

namespace {

// Debug level 2 is what lets the lines indented by five spaces through, and several tests wait for
// those.
std::vector<std::string> UntunnelArgs(int port, const std::string& allowed, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"-untunnel", allowed, "127.0.0.1:" + std::to_string(port), "-debug", "2"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

std::vector<std::string> ForwardArgs(int port, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"-forward", "127.0.0.1:" + std::to_string(port), "-debug", "2"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// The first bytes an application sends to a forwarding end that should reach
// `targetPort` behind the untunnelling end on `untunnelPort`.
std::string Opening(const std::string& host, int untunnelPort, int targetPort) {
    // The forwarding end uses up the first header and passes on what follows, so the second
    // reaches the untunnelling end. The false asks for a plain connection, without chunk headers.
    return proxy::EncodeForwardHeader(host, untunnelPort) + proxy::EncodeTunnelHeader(targetPort, false);
}

// Records what it receives and echoes it.
class RecordingEcho {
public:
    RecordingEcho()
        : server_([this](int sock) {
              char buf[65536];
              while (true) {
                  ssize_t r = ::recv(sock, buf, sizeof buf, 0);
                  if (r <= 0) return;
                  {
                      // Recorded before it is echoed: a test that has read the echo can compare
                      // data() at once, without waiting.
                      std::lock_guard lock(mutex_);
                      data_.append(buf, static_cast<size_t>(r));
                  }
                  if (!SendText(sock, std::string(buf, static_cast<size_t>(r)))) return;
              }
          }) {}
    int port() const { return server_.port(); }
    std::string data() const {
        std::lock_guard lock(mutex_);
        return data_;
    }

private:
    mutable std::mutex mutex_;
    std::string data_;
    // Declared last so that it is destroyed first: its destructor joins the handlers while the
    // mutex and the data they use still exist.
    TestServer server_;
};

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    // Since 7 and 26 share no factor, the letters run through the whole alphabet before they
    // repeat (a, h, o, v, c, ...), so a lost or swapped piece shows up unless it is shifted by a
    // multiple of 26.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
}

}  // namespace

TEST(ProxyTunnel, ForwardAndUntunnelRelayToTheAllowedPort) {
    RecordingEcho target;
    ProxyProcess untunnel([&](int port) { return UntunnelArgs(port, std::to_string(target.port())); }, LocalEnv());
    ASSERT_TRUE(untunnel.ready()) << untunnel.Output();
    // The header's deadline (the read time-out) is far beyond the pause
    // between its pieces.
    ProxyProcess forward([&](int port) { return ForwardArgs(port); },
                         LocalEnv({{"KVXProxyReadTimeout", ScaledSeconds(5s)}}));
    ASSERT_TRUE(forward.ready()) << forward.Output();

    OwnedSocket app(testing_support::connect_loopback(forward.port()));
    // The forward header comes in two pieces: it is still read whole.
    std::string opening = Opening("127.0.0.1", untunnel.port(), target.port());
    ASSERT_TRUE(SendText(app.fd, opening.substr(0, 3)));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(SendText(app.fd, opening.substr(3)));
    // Larger than the echo's 65536-byte buffer, so it takes at least four reads there and cannot
    // pass as a single block.
    std::string payload = Pattern(200000);
    ASSERT_TRUE(SendText(app.fd, payload));
    EXPECT_EQ(ReadExactly(app.fd, payload.size()), payload);
    EXPECT_EQ(target.data(), payload);
    EXPECT_TRUE(forward.WaitOutput("   Try connection for 127.0.0.1:" + std::to_string(untunnel.port()) + "\n"));
    EXPECT_TRUE(untunnel.WaitOutput("     port " + std::to_string(target.port()) + " proc 0\n"));
    EXPECT_TRUE(untunnel.WaitOutput("   New connection on " + std::to_string(target.port()) + "\n"));
    ::close(app.fd);
    // Keeps the destructor from closing the same number again, which might by then belong to
    // another descriptor.
    app.fd = -1;
    // The application's close has to travel through both ends, and each one reports it.
    EXPECT_TRUE(forward.WaitOutput("   Connection closed\n"));
    EXPECT_TRUE(untunnel.WaitOutput("   Connection closed\n"));
}

TEST(ProxyTunnel, MappingReplacesTheHostByPrefix) {
    RecordingEcho target;
    // Three entries: "bogus" has no equals sign, so it is reported and left out, while the pairs
    // on either side of it still take effect.
    ProxyProcess forward([&](int port) { return ForwardArgs(port, {"-map", "web=nowhere,bogus,db=127.0.0.1"}); },
                         LocalEnv());
    ASSERT_TRUE(forward.ready()) << forward.Output();
    std::string out = forward.Output();
    EXPECT_NE(out.find("     Invalid mapping bogus\n"), std::string::npos) << out;
    EXPECT_NE(out.find("## Mapping summary:\n## web <==> nowhere\n## db <==> 127.0.0.1\n"), std::string::npos) << out;

    OwnedSocket app(testing_support::connect_loopback(forward.port()));
    // "db01" starts with "db", and the whole name is replaced, not just the prefix, which would
    // have given 127.0.0.101. The forwarding end connects straight to the target here, so no
    // tunnel header is sent and "query" arrives as it is.
    ASSERT_TRUE(SendText(app.fd, proxy::EncodeForwardHeader("db01", target.port()) + "query"));
    EXPECT_EQ(ReadExactly(app.fd, 5), "query");
    EXPECT_TRUE(forward.WaitOutput("   MAPPING => Try connection for 127.0.0.1:" + std::to_string(target.port())));
}

TEST(ProxyTunnel, UntunnelRefusesPortsOutsideItsList) {
    RecordingEcho target;
    // Serves only as the allowed entry. The target really listens, so the refusal comes from the
    // list and not from a failed connect.
    int other = FreePort();
    ProxyProcess untunnel([&](int port) { return UntunnelArgs(port, std::to_string(other)); }, LocalEnv());
    ASSERT_TRUE(untunnel.ready()) << untunnel.Output();
    OwnedSocket peer(testing_support::connect_loopback(untunnel.port()));
    ASSERT_TRUE(SendText(peer.fd, proxy::EncodeTunnelHeader(target.port(), false) + "data"));
    std::string rest;
    EXPECT_TRUE(ReadToClose(peer.fd, &rest));
    EXPECT_TRUE(untunnel.WaitOutput("   Connection refused on port " + std::to_string(target.port()) + "\n"));
    EXPECT_EQ(target.data(), "");
}

TEST(ProxyTunnel, UntunnelAbortsAfterFiveAttempts) {
    int closed = FreePort();  // nothing listens there
    // The pause is in milliseconds: four pauses of 50 add only about 200 ms to the test.
    ProxyProcess untunnel([&](int port) { return UntunnelArgs(port, std::to_string(closed)); },
                          LocalEnv({{"KVXProxyTestRetryPause", "50"}}));
    ASSERT_TRUE(untunnel.ready()) << untunnel.Output();
    OwnedSocket peer(testing_support::connect_loopback(untunnel.port()));
    ASSERT_TRUE(SendText(peer.fd, proxy::EncodeTunnelHeader(closed, false)));
    std::string rest;
    EXPECT_TRUE(ReadToClose(peer.fd, &rest));
    ASSERT_TRUE(untunnel.WaitOutput("   ABORT\n"));
    std::string fail = "   Failed to open target host on " + std::to_string(closed) + "\n";
    // Attempts one to four each end in "Retrying...", the fifth in "ABORT", so the failure line
    // itself is expected five times.
    EXPECT_TRUE(untunnel.WaitCount(fail + "   Retrying...\n", 4));
    EXPECT_TRUE(untunnel.WaitCount(fail, 5));
    EXPECT_NE(untunnel.Output().find(fail + "   ABORT\n"), std::string::npos);
}

TEST(ProxyTunnel, UntunnelAttemptsAtARefusingTargetHoldNoOtherConnection) {
    int closed = FreePort();  // nothing listens there
    RecordingEcho target;
    ProxyProcess untunnel(
        [&](int port) { return UntunnelArgs(port, std::to_string(closed) + "," + std::to_string(target.port())); },
        LocalEnv({{"KVXProxyTestRetryPause", "20000"}}));
    ASSERT_TRUE(untunnel.ready()) << untunnel.Output();
    OwnedSocket waiting(testing_support::connect_loopback(untunnel.port()));
    ASSERT_TRUE(SendText(waiting.fd, proxy::EncodeTunnelHeader(closed, false)));
    ASSERT_TRUE(untunnel.WaitOutput("   Retrying...\n"));
    // Eighty seconds of attempts are under way: another connection is served
    // in the first pause, before the second attempt (which an end that
    // waited out the pause would make first).
    const auto t0 = std::chrono::steady_clock::now();
    OwnedSocket other(testing_support::connect_loopback(untunnel.port()));
    ASSERT_TRUE(SendText(other.fd, proxy::EncodeTunnelHeader(target.port(), false) + "served"));
    // The limit of 15 s is shorter than the 20 s pause, so an end that slept through the pause
    // while holding up other connections would fail here.
    EXPECT_EQ(ReadExactly(other.fd, 6, 15s), "served");
    const auto served = std::chrono::steady_clock::now() - t0;
    const std::string out = untunnel.Output();
    const std::string fail = "   Failed to open target host on " + std::to_string(closed) + "\n";
    // The first and last match are at the same place only when the line occurs once. That it
    // occurs at all follows from the "Retrying..." awaited above, so exactly one attempt had been
    // made when the other connection was served.
    EXPECT_EQ(out.find(fail), out.rfind(fail))
        << "served after " << std::chrono::duration_cast<std::chrono::milliseconds>(served).count() << " ms:\n"
        << out;
    EXPECT_EQ(out.find("   ABORT\n"), std::string::npos);
}

TEST(ProxyTunnel, KeepAliveByteNeverReachesTheTarget) {
    RecordingEcho target;
    ProxyProcess untunnel([&](int port) { return UntunnelArgs(port, std::to_string(target.port())); }, LocalEnv());
    ASSERT_TRUE(untunnel.ready()) << untunnel.Output();
    // The short time-out makes the forwarding end send a keep-alive byte soon after the connection
    // falls idle.
    ProxyProcess forward([&](int port) { return ForwardArgs(port, {"-timeout", "1"}); }, LocalEnv());
    ASSERT_TRUE(forward.ready()) << forward.Output();
    OwnedSocket app(testing_support::connect_loopback(forward.port()));
    ASSERT_TRUE(SendText(app.fd, Opening("127.0.0.1", untunnel.port(), target.port()) + "a"));
    // Reading the echo first proves that the whole path is open before the idle time starts.
    EXPECT_EQ(ReadExactly(app.fd, 1), "a");
    ASSERT_TRUE(forward.WaitOutput("     Keep alive signal sent on connection 0\n"));
    ASSERT_TRUE(untunnel.WaitOutput("     Keep alive signal received on connection 0\n"));
    ASSERT_TRUE(SendText(app.fd, "b"));
    EXPECT_EQ(ReadExactly(app.fd, 1), "b");
    // The keep-alive byte was sent between the two letters, so one that slipped through would
    // stand between them here.
    EXPECT_EQ(target.data(), "ab");
}

TEST(ProxyTunnel, ProcessingConnectionsThroughThePlugin) {
    // The whole scenario runs once for each plug-in function, with fresh processes, target and
    // capture file.
    for (const char* function : {"XorProcess", "FrameProcess"}) {
        SCOPED_TRACE(function);
        testing_support::TempDir dir;
        RecordingEcho target;
        EnvChanges plugin = {{"KVXProxyProcessingLibrary", PROXY_TEST_PLUGIN},
                             {"KVXProxyProcessingFunction", function},
                             {"KVXProxyProcessingThreshold", "8"}};
        std::string cap = dir.file("untunnel.cap");
        ProxyProcess untunnel([&](int port) {
            return UntunnelArgs(port, std::to_string(target.port()), {"-sniff", cap});
        }, LocalEnv(plugin));
        ASSERT_TRUE(untunnel.ready()) << untunnel.Output();
        // Only the forwarding end gets the host couples. It decides which connections are
        // processed, and the untunnelling end learns of it from the tunnel header.
        EnvChanges forwardEnv = plugin;
        // The first couple is reported as invalid and missing from the summary; the second is kept
        // and matches the connection to 127.0.0.1.
        forwardEnv.push_back({"KVXProxyProcessingHosts", "nohost.invalid:x,127.0.0.1:127."});
        ProxyProcess forward([&](int port) { return ForwardArgs(port, {"-timeout", "1"}); }, LocalEnv(forwardEnv));
        ASSERT_TRUE(forward.ready()) << forward.Output();
        std::string out = forward.Output();
        EXPECT_NE(out.find("## Load KVXProxyProcessingFunction from KVXProxyProcessingLibrary OK\n"),
                  std::string::npos);
        EXPECT_NE(out.find("     Invalid couple nohost.invalid:x\n"), std::string::npos) << out;
        EXPECT_NE(out.find("## Host couples for extra data processing:\n## 127.0.0.1 <==> 127.\n"),
                  std::string::npos)
            << out;

        OwnedSocket app(testing_support::connect_loopback(forward.port()));
        // Opening() asks for a plain connection, yet the untunnelling end reports "proc 1" below:
        // the forwarding end changes the tunnel header once a couple matches.
        ASSERT_TRUE(SendText(app.fd, Opening("127.0.0.1", untunnel.port(), target.port())));
        // Short chunks pass unprocessed, long ones through the function; both ways.
        std::string sent;
        // The lengths are chosen around the threshold of 8: 3 lies below it, 8 on it, 9 just
        // above, and 100000 needs many reads.
        for (const std::string& piece : {std::string("abc"), Pattern(100000), std::string("12345678"),
                                         std::string("123456789")}) {
            ASSERT_TRUE(SendText(app.fd, piece));
            // Waiting for the echo before the next piece keeps short pieces from merging into one
            // chunk; "abc" must travel alone for the "size 3" line expected below.
            EXPECT_EQ(ReadExactly(app.fd, piece.size()), piece);
            sent += piece;
        }
        EXPECT_EQ(target.data(), sent);
        EXPECT_TRUE(forward.WaitOutput("     found a matching couple\n"));
        EXPECT_TRUE(untunnel.WaitOutput("     port " + std::to_string(target.port()) + " proc 1\n"));
        // The status is printed as a number: 90 is 'Z', a processed chunk, and 48 is '0', a plain
        // one. The size of a processed chunk is left open, since the function may change the
        // length.
        EXPECT_TRUE(untunnel.WaitOutput("     status 90 size "));
        EXPECT_TRUE(untunnel.WaitOutput("     status 48 size 3\n"));
        EXPECT_TRUE(forward.WaitOutput("     status 90 size "));
        // The keep-alive of an idle processing connection is a chunk, dropped at the end.
        ASSERT_TRUE(untunnel.WaitOutput("     Keep alive signal received on connection 0\n"));
        ASSERT_TRUE(SendText(app.fd, "z"));
        EXPECT_EQ(ReadExactly(app.fd, 1), "z");
        EXPECT_EQ(target.data(), sent + "z");
        // The capture holds the payload as written to the target, no chunk headers.
        ::close(app.fd);
        app.fd = -1;
        // Waits for the connection to end before reading the capture, so that the last bytes have
        // had their chance to be written.
        ASSERT_TRUE(untunnel.WaitOutput("   Connection closed\n"));
        std::string captured;
        // Type 3 alone is added up because those records hold the bytes going to the target; the
        // echo coming back must not be counted in.
        for (const auto& r : ReadCapture(cap))
            if (r.type == 3) captured += r.data;
        EXPECT_EQ(captured, sent + "z");
    }
}

TEST(ProxyTunnel, UntunnelChunkRules) {
    RecordingEcho target;
    // The chunk header's deadline (the read time-out) is far beyond the
    // pauses between its pieces.
    ProxyProcess untunnel([&](int port) { return UntunnelArgs(port, std::to_string(target.port())); },
                          LocalEnv({{"KVXProxyReadTimeout", ScaledSeconds(5s)}}));
    ASSERT_TRUE(untunnel.ready()) << untunnel.Output();
    // Returns the five header bytes, a status and a 4-byte length, as a string, so that a test can
    // cut them or put payload behind them.
    auto header = [](uint8_t status, int32_t length) {
        auto h = proxy::EncodeChunkHeader(status, length);
        return std::string(h.begin(), h.end());
    };
    {
        // A plain chunk whose header and bytes come in pieces is relayed as
        // they arrive, and the reply comes back behind headers.
        OwnedSocket peer(testing_support::connect_loopback(untunnel.port()));
        // The true makes this a processing connection, whose bytes travel in chunks. The cut after
        // two bytes falls inside the length field, so the receiver must keep a partial header
        // between reads.
        ASSERT_TRUE(SendText(peer.fd, proxy::EncodeTunnelHeader(target.port(), true) + header('0', 5).substr(0, 2)));
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(SendText(peer.fd, header('0', 5).substr(2) + "he"));
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(SendText(peer.fd, "llo"));
        // The echo may come back in several reads: each is a chunk of its own.
        std::string echoed;
        while (echoed.size() < 5) {
            std::string h = ReadExactly(peer.fd, 5);
            ASSERT_EQ(h.size(), 5u);
            EXPECT_EQ(h[0], '0');
            uint8_t status;
            int32_t length;
            proxy::ParseChunkHeader(reinterpret_cast<const uint8_t*>(h.data()), 5, &status, &length);
            // Stops the test on a zero length, which would add nothing to `echoed`, and on a
            // negative one, which would become a huge size in the cast below.
            ASSERT_GT(length, 0);
            echoed += ReadExactly(peer.fd, static_cast<size_t>(length));
        }
        EXPECT_EQ(echoed, "hello");
        // A processed chunk with no function loaded closes the connection.
        ASSERT_TRUE(SendText(peer.fd, header('Z', 2) + "xy"));
        std::string rest;
        EXPECT_TRUE(ReadToClose(peer.fd, &rest));
        EXPECT_TRUE(untunnel.WaitOutput("processed chunk and no processing function"));
    }
    // An unknown status, a negative length and a length of 1048577, one more than 1 MiB. Each
    // needs a connection of its own because the untunnelling end closes it on a bad header.
    for (const std::string& bad : {header('X', 2) + "xy", header('0', -1), header('0', (1 << 20) + 1)}) {
        OwnedSocket peer(testing_support::connect_loopback(untunnel.port()));
        ASSERT_TRUE(SendText(peer.fd, proxy::EncodeTunnelHeader(target.port(), true) + bad));
        std::string rest;
        EXPECT_TRUE(ReadToClose(peer.fd, &rest));
    }
    EXPECT_TRUE(untunnel.WaitCount("invalid chunk header", 3));
    // Still only the first chunk's payload: neither the 'Z' chunk nor the bad ones left a byte at
    // the target.
    EXPECT_EQ(target.data(), "hello");
}

TEST(ProxyTunnel, ForwardCoupleRules) {
    // A couple and no function: the mode does not start.
    auto r = testing_support::run_program(ProxyPath(), {"-forward", "127.0.0.1:" + std::to_string(FreePort())},
                                          LocalEnv({{"KVXProxyProcessingHosts", "127.0.0.1:x"}}));
    // The program is expected to end by itself with status 1 instead of listening, hence
    // run_program() and not ProxyProcess, which waits for a ready line.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("## 127.0.0.1 <==> x\n## Extra processing function is undefined\n"), std::string::npos)
        << r.out;

    // A matching couple but no tunnel header from the application: nothing is sent on.
    Recorder recorder;
    // Comes after the recorder so that it is destroyed first and joins the handlers that still
    // write into it.
    TestServer next(recorder.handler());
    ProxyProcess forward([&](int port) { return ForwardArgs(port); },
                         LocalEnv({{"KVXProxyProcessingLibrary", PROXY_TEST_PLUGIN},
                                   {"KVXProxyProcessingFunction", "XorProcess"},
                                   {"KVXProxyProcessingHosts", "127.0.0.1:"}}));
    ASSERT_TRUE(forward.ready()) << forward.Output();
    OwnedSocket app(testing_support::connect_loopback(forward.port()));
    // The "ab" stands where the tunnel header belongs. The forwarding end needs that header on a
    // matching connection, so it gives up and closes.
    ASSERT_TRUE(SendText(app.fd, proxy::EncodeForwardHeader("127.0.0.1", next.port()) + "ab"));
    std::string rest;
    EXPECT_TRUE(ReadToClose(app.fd, &rest));
    EXPECT_TRUE(forward.WaitOutput("   Failed to read connection header from local user " +
                                   std::to_string(::geteuid()) + "\n"));
    EXPECT_TRUE(forward.WaitOutput("   Connection closed\n"));
    // The next end is connected to even so; what must not happen is that bytes are sent on it.
    EXPECT_EQ(next.connections(), 1);
    // Zero bytes are enough here: the call waits for the handler thread to make its entry, without
    // which received() could still be empty and the size check below would fail.
    ASSERT_TRUE(recorder.WaitBytes(0, 0));
    auto got = recorder.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "");
}
