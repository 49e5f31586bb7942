/*
 * Exercises the blocking and non-blocking socket helpers, the capture file writer and the plugin
 * loader against real loopback connections, temporary folders and a loadable library. The socket
 * tests look at two things after a failure: the returned value, and the code left in LastError,
 * which uses Winsock numbering although the sockets are POSIX ones. Listen address and read
 * time-out are settings shared by the helpers, so the socket tests run on a fixture that puts them
 * in a known state. The capture and plugin tests set up their own folder and read the written file
 * back once its writer is done.
 */
#include "Eventually.h"
#include "ProxyCapture.h"
#include "ProxyOptions.h"
#include "ProxyPlugin.h"
#include "ProxySockets.h"
#include "ProxyTestSupport.h"
#include "ProxyTrace.h"
#include "TempDir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace proxy;
using namespace proxy_test;
using testing_support::eventually;

TEST(ProxySockets, ErrorTexts) {
    EXPECT_STREQ(SocketErrorText(10061), "Connection refused.");
    EXPECT_STREQ(SocketErrorText(10047), "Address family not supported by protocol family.");
    EXPECT_STREQ(SocketErrorText(11003), "This is a nonrecoverable error.");
    EXPECT_EQ(SocketErrorText(10051), nullptr);  // not in the table
    EXPECT_EQ(SocketErrorText(0), nullptr);
    // A code without a text gives nullptr from SocketErrorText but an empty string from
    // LastErrorText, so the latter's result can be printed without a null check.
    SetLastError(12345);
    EXPECT_STREQ(LastErrorText(), "");
}

// SetUp sets both the listen address and the short time-out before each test, so a test may change
// either. TearDown puts back only the address; tests outside this fixture should not count on a
// particular time-out.
class ProxySocketsLayer : public ::testing::Test {
protected:
    void SetUp() override {
        PrepareProcess();
        SetListenAddress("127.0.0.1");
        blocking::SetReadTimeout(1);
    }
    void TearDown() override { SetListenAddress(nullptr); }
};

TEST_F(ProxySocketsLayer, BlockingReadsAndListeners) {
    int port = FreePort();
    OwnedSocket listener(blocking::OpenListener(port));
    ASSERT_GE(listener.fd, 0);
    EXPECT_EQ(LastError(), 0);
    // A port held by a listener does not bind again.
    EXPECT_LT(blocking::OpenListener(port), 0);
    EXPECT_EQ(LastError(), 10048);

    // The connection waits in the listener's backlog, which lets one thread connect first and
    // accept afterwards.
    OwnedSocket peer(testing_support::connect_loopback(port));
    uint32_t address = 0;
    OwnedSocket accepted(blocking::AcceptClientFrom(listener.fd, &address));
    ASSERT_GE(accepted.fd, 0);
    EXPECT_EQ(address, htonl(INADDR_LOOPBACK));

    char buf[16];
    EXPECT_EQ(blocking::ReadWithin(accepted.fd, buf, sizeof buf), -1);  // nothing within the time-out
    EXPECT_EQ(LastError(), 10060);
    // A header written in two pieces is still read whole (within a time-out
    // no late start of the writer misses).
    blocking::SetReadTimeout(30);
    // Six bytes are sent and the header takes four, "ab" plus "cd". The remaining "ef" must stay
    // in the socket, which the later read of exactly 2 bytes confirms.
    std::thread writer([&] {
        SendText(peer.fd, "ab");
        std::this_thread::sleep_for(100ms);
        SendText(peer.fd, "cdef");
    });
    char header[4];
    EXPECT_TRUE(blocking::ReadExactWithin(accepted.fd, header, 4));
    writer.join();
    blocking::SetReadTimeout(1);
    EXPECT_EQ(std::string(header, 4), "abcd");
    EXPECT_EQ(blocking::ReadWithin(accepted.fd, buf, sizeof buf), 2);
    ::shutdown(peer.fd, SHUT_WR);
    // End of stream is reported as -1, the same value as a time-out, and not as the 0 that recv
    // would give.
    EXPECT_EQ(blocking::ReadWithin(accepted.fd, buf, sizeof buf), -1);
}

TEST_F(ProxySocketsLayer, LocalOnlyAcceptRefusesOtherAddresses) {
    SetListenAddress(nullptr);  // all addresses, so 127.0.0.2 reaches it
    int port = FreePort();
    OwnedSocket listener(blocking::OpenListener(port));
    ASSERT_GE(listener.fd, 0);
    OwnedSocket other(ConnectTo("127.0.0.2", port));
    ASSERT_GE(other.fd, 0);
    // The refused client ends this call with a negative result; it does not go on waiting for
    // another one. The refused side sees its connection closed, and the listener still serves the
    // next client.
    EXPECT_LT(blocking::AcceptClient(listener.fd, true), 0);
    std::string rest;
    EXPECT_TRUE(ReadToClose(other.fd, &rest));
    OwnedSocket local(ConnectTo("127.0.0.1", port));
    OwnedSocket accepted(blocking::AcceptClient(listener.fd, true));
    EXPECT_GE(accepted.fd, 0);
}

TEST_F(ProxySocketsLayer, BlockingConnectFailures) {
    EXPECT_LT(blocking::ConnectTo("127.0.0.1", FreePort()), 0);
    EXPECT_EQ(LastError(), 10061);
    EXPECT_LT(blocking::ConnectTo("no-such-host.invalid", 80), 0);
    EXPECT_EQ(LastError(), 11001);
    EXPECT_STREQ(LastErrorText(), "Host not found.");
    // 70000 is above the largest port, 65535; cut to 16 bits it would silently become 4464.
    EXPECT_LT(blocking::ConnectTo("127.0.0.1", 70000), 0);
}

TEST_F(ProxySocketsLayer, NonBlockingConnectSendAndClose) {
    int port = FreePort();
    OwnedSocket listener(nonblocking::OpenListener(port));
    ASSERT_GE(listener.fd, 0);
    int result = -1;
    int sock = nonblocking::StartConnect("127.0.0.1", port, &result);
    ASSERT_GE(sock, 0);
    OwnedSocket client(sock);
    // StartConnect may finish at once or leave result at 2, meaning still in progress.
    // CompleteConnect is called only while it is 2; 0 means connected and 1 failed.
    EXPECT_TRUE(eventually([&] {
        if (result == 2) result = nonblocking::CompleteConnect(client.fd, "127.0.0.1", port);
        return result != 2;
    }));
    EXPECT_EQ(result, 0);
    OwnedSocket server;
    EXPECT_TRUE(eventually([&] {
        server.fd = nonblocking::AcceptClient(listener.fd);
        return server.fd >= 0;
    }));
    ASSERT_GE(server.fd, 0);

    char buf[8];
    EXPECT_EQ(nonblocking::PollRead(server.fd, buf, sizeof buf), -1);  // nothing yet
    // Fill the path until a send would block: result 2 and the count sent.
    std::string big(1 << 20, 'x');
    size_t sent = 0, total = 0;
    int r = 0;
    // Nobody reads the other end, so the socket buffers fill up. The bound of 64 rounds of 1 MiB
    // keeps the loop finite if a send never reports 2.
    for (int i = 0; i < 64 && r != 2; ++i) {
        r = nonblocking::SendSome(client.fd, big.data(), big.size(), &sent);
        total += sent;
    }
    EXPECT_EQ(r, 2);
    EXPECT_EQ(LastError(), 10035);
    EXPECT_GT(total, 0u);
    EXPECT_FALSE(nonblocking::PeerClosed(server.fd));
    ::close(client.fd);
    // Cleared so that OwnedSocket does not close the same descriptor number again.
    client.fd = -1;
    // Drain what was sent; then the peer shows as closed.
    std::string rest;
    std::vector<pollfd> set{{server.fd, 0, 0}};
    while (nonblocking::WaitReadable(set, 2000) > 0 && nonblocking::PollRead(server.fd, big.data(), big.size()) > 0) {
    }
    EXPECT_TRUE(nonblocking::PeerClosed(server.fd));
}

TEST_F(ProxySocketsLayer, NonBlockingConnectRefusedOrUnresolved) {
    int result = -1;
    OwnedSocket refused(nonblocking::StartConnect("127.0.0.1", FreePort(), &result));
    EXPECT_TRUE(eventually([&] {
        if (result == 2) result = nonblocking::CompleteConnect(refused.fd, "127.0.0.1", 1);
        return result != 2;
    }));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(LastError(), 10061);
    // A name that does not resolve fails within StartConnect itself, so there is nothing to poll
    // for.
    int unresolved = nonblocking::StartConnect("no-such-host.invalid", 80, &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(unresolved, -1);  // closed with the failed name
}

TEST(ProxyCapture, RecordsAndSafeCreation) {
    testing_support::TempDir dir;
    // The file exists beforehand: its old content must vanish and its mode must end up as 0600.
    std::string path = dir.write("cap", "old content");
    {
        CaptureFile capture;
        ASSERT_TRUE(capture.Open(path));
        capture.NewConnection(0, 1521);
        capture.ClientMessage(0, "hello", 5);
        capture.ServerMessage(1, "", 0);
        capture.CloseConnection(0);
    }
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Each record is a type byte and a four-byte little-endian connection number; all but the
    // close record add a four-byte value. Port 1521 is 0x05F1, hence f1 05 00 00. Messages store
    // their length there, then the data, and an empty message still gets its record. The explicit
    // size is needed because the text contains zero bytes.
    EXPECT_EQ(testing_support::read_file(path), std::string("\x01\x00\x00\x00\x00\xf1\x05\x00\x00"
                                                            "\x03\x00\x00\x00\x00\x05\x00\x00\x00hello"
                                                            "\x04\x01\x00\x00\x00\x00\x00\x00\x00"
                                                            "\x02\x00\x00\x00\x00",
                                                            9 + 14 + 9 + 5));
    // Links, FIFOs and folders at the name are refused; nothing is left behind.
    ASSERT_EQ(::symlink(path.c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    CaptureFile refused;
    EXPECT_FALSE(refused.Open(dir.file("link")));
    EXPECT_FALSE(refused.Open(dir.file("fifo")));
    EXPECT_FALSE(refused.Open(dir.str()));
    EXPECT_FALSE(refused.Open(dir.file("missing/cap")));
    size_t names = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++names;
    // The three are cap, link and fifo; the failed opens added no name.
    EXPECT_EQ(names, 3u);
}

TEST(ProxyPlugin, LoadsByEnvironmentNameAndReportsFailures) {
    testing_support::TempDir dir;
    FILE* out = std::fopen(dir.file("trace").c_str(), "w+");
    SetTraceOutput(out);
    ProxyEnvironment env;
    env.hasLibrary = env.hasFunction = true;
    env.library = PROXY_TEST_PLUGIN;
    env.function = "XorProcess";
    ProxyProcessingFunction f = LoadProcessingFunction(env);
    ASSERT_NE(f, nullptr);
    ProcessedData d = CallProcessing(f, -2, reinterpret_cast<const uint8_t*>("ab"), 2);
    ASSERT_TRUE(d.processed());
    EXPECT_EQ(d.length, 2);
    // 0x61 ^ 0x5C gives 0x3D.
    EXPECT_EQ(d.buffer.get()[0], 'a' ^ 0x5C);
    // FrameProcess declines input without its trailer: the input goes unchanged.
    env.function = "FrameProcess";
    ProxyProcessingFunction frame = LoadProcessingFunction(env);
    ASSERT_NE(frame, nullptr);
    EXPECT_FALSE(CallProcessing(frame, 2, reinterpret_cast<const uint8_t*>("abcd"), 4).processed());

    env.function = "NoSuchFunction";
    EXPECT_EQ(LoadProcessingFunction(env), nullptr);
    env.library = dir.file("missing");
    EXPECT_EQ(LoadProcessingFunction(env), nullptr);
    env.hasFunction = false;
    env.library = PROXY_TEST_PLUGIN;
    EXPECT_EQ(LoadProcessingFunction(env), nullptr);  // both must be named
    // Detached before fclose, so that no later trace goes to a closed stream; closing also flushes
    // the text read next.
    SetTraceOutput(nullptr);
    std::fclose(out);
    std::string trace = testing_support::read_file(dir.file("trace"));
    EXPECT_NE(trace.find("## Load KVXProxyProcessingFunction from KVXProxyProcessingLibrary OK\n"), std::string::npos);
    EXPECT_NE(trace.find("NoSuchFunction"), std::string::npos) << trace;
    EXPECT_NE(trace.find(dir.file("missing") + ".so"), std::string::npos) << trace;
}
