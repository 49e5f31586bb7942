// Streams of several MiB through the plain relays, which move a stream's
// bytes kernel to kernel once it has carried a few hundred KiB: every byte
// arrives, in order, both ways, through a reader that stalls now and then,
// and up to a target's close.
#include "ProxyFormats.h"
#include "ProxyTestSupport.h"

#include <gtest/gtest.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace proxy_test;

namespace {

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Sends `bytes` to a new connection, then closes it.
void Blast(int sock, const std::string& bytes) { SendText(sock, bytes); }

// The relays a stream goes through, started for one case.
struct Path {
    std::vector<std::unique_ptr<ProxyProcess>> ends;
    int port = 0;             // where the application connects
    std::string opening;      // what it sends first
};

Path Proxyfor(int target) {
    Path p;
    p.ends.push_back(std::make_unique<ProxyProcess>([&](int port) {
        return std::vector<std::string>{"-proxyfor", "127.0.0.1:" + std::to_string(target), std::to_string(port)};
    }, LocalEnv()));
    p.port = p.ends.back()->port();
    return p;
}

Path ForwardThroughUntunnel(int target) {
    Path p;
    p.ends.push_back(std::make_unique<ProxyProcess>([&](int port) {
        return std::vector<std::string>{"-untunnel", std::to_string(target), "127.0.0.1:" + std::to_string(port)};
    }, LocalEnv()));
    const int untunnel = p.ends.back()->port();
    p.ends.push_back(std::make_unique<ProxyProcess>([&](int port) {
        return std::vector<std::string>{"-forward", "127.0.0.1:" + std::to_string(port)};
    }, LocalEnv()));
    p.port = p.ends.back()->port();
    p.opening = proxy::EncodeForwardHeader("127.0.0.1", untunnel) + proxy::EncodeTunnelHeader(target, false);
    return p;
}

struct PathCase {
    const char* name;
    Path (*make)(int target);
};
const PathCase kPaths[] = {{"-proxyfor", Proxyfor}, {"-forward to -untunnel", ForwardThroughUntunnel}};

}  // namespace

TEST(ProxyStream, AStreamGoesBothWaysWhole) {
    const std::string sent = RandomBytes(6 << 20, 1);
    for (const PathCase& c : kPaths) {
        SCOPED_TRACE(c.name);
        TestServer echo(Echo);
        Path path = c.make(echo.port());
        for (const auto& end : path.ends) ASSERT_TRUE(end->ready()) << end->Output();
        OwnedSocket app(testing_support::connect_loopback(path.port));
        ASSERT_GE(app.fd, 0);
        ASSERT_TRUE(SendText(app.fd, path.opening));
        std::thread sender([&] { SendText(app.fd, sent); });
        // Read in uneven pieces, stalling now and then, so that the relays'
        // queues fill and drain.
        std::string got;
        std::mt19937 rng(2);
        while (got.size() < sent.size()) {
            const std::string piece = ReadExactly(app.fd, std::min<size_t>(sent.size() - got.size(), 1 + rng() % 300000), 20s);
            if (piece.empty()) break;
            got += piece;
            if (rng() % 8 == 0) std::this_thread::sleep_for(20ms);
        }
        sender.join();
        ASSERT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent) << "the echoed stream differs from what was sent";
    }
}

TEST(ProxyStream, EveryByteArrivesBeforeTheTargetsClose) {
    const std::string blast = RandomBytes(5 << 20, 3);
    for (const PathCase& c : kPaths) {
        SCOPED_TRACE(c.name);
        TestServer target([&](int sock) { Blast(sock, blast); });
        Path path = c.make(target.port());
        for (const auto& end : path.ends) ASSERT_TRUE(end->ready()) << end->Output();
        OwnedSocket app(testing_support::connect_loopback(path.port));
        ASSERT_GE(app.fd, 0);
        ASSERT_TRUE(SendText(app.fd, path.opening));
        // A slow start: the target has sent and closed while most of its
        // bytes still wait in the relays.
        std::this_thread::sleep_for(300ms);
        std::string got;
        ASSERT_TRUE(ReadToClose(app.fd, &got, 30s));
        ASSERT_EQ(got.size(), blast.size());
        EXPECT_TRUE(got == blast) << "the stream differs from what the target sent";
    }
}
