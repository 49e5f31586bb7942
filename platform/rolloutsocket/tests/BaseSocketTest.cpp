/*
 * Exercises the framed texts of BaseSocket and the many-connection RequestReader over real
 * sockets, mostly on loopback. Listener supplies a fresh port for each case; the other end is a
 * second BaseSocket, a Python child process or a raw descriptor that sends broken bytes. The
 * framing tests check return codes, error texts and byte-exact contents, down to randomly damaged
 * streams. The reader tests collect drop reports through a callback while a well-behaved client on
 * a second thread must still get its answer. Threads are needed there because client and reader
 * wait for each other.
 */
#include "BaseSocket.h"
#include "RequestReader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "HostilePeers.h"
#include "Loopback.h"
#include "TempDir.h"

using testing_support::ChildProcess;
using testing_support::ScopedEnv;

namespace {

// A listener on 127.0.0.1, port chosen by the system.
struct Listener {
    // Declared before the socket, so the variable is set before the socket is opened and outlasts
    // it.
    ScopedEnv own{"ROLLOUT_TEST_OWN_HOST", "testhost,127.0.0.1"};
    BaseSocket socket;
    int port = 0;
    Listener() {
        EXPECT_EQ(socket.OpenServerSocket(0, 0, 50), 0) << socket.BaseSocketGetLastError();
        // Port 0 lets the system pick, so the real number has to be read back before a client can
        // connect.
        port = socket.GetLocalPort();
    }
    // Accepts one connection within 20 s.
    BaseSocket accept() {
        BaseSocket conn;
        KVXUnicodeString peer;
        // EXPECT rather than ASSERT, because a fatal assertion needs a void function. After a
        // failure the test goes on with an unconnected socket.
        EXPECT_EQ(socket.AcceptConnectionFromClientWithTimeOut(conn, peer, 120, 0), 0) << socket.BaseSocketGetLastError();
        EXPECT_EQ(peer, "127.0.0.1");
        return conn;
    }
};

std::string pattern(size_t size) {
    // Byte i is i % 256, so any text of 256 bytes or more holds every byte value, including zero.
    // Code that stopped at a NUL or shifted the data would fail the comparison.
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 256);
    return s;
}

ChildProcess frame_tool(const std::vector<std::string>& args) {
    std::vector<std::string> all{ROLLOUT_SERVER_PY, "frame"};
    all.insert(all.end(), args.begin(), args.end());
    return ChildProcess("/usr/bin/python3", all);
}

TEST(BaseSocketTest, TextsRoundTripThroughTheStandInFraming) {
    // Covers a text with no body, the smallest body and one of 1 MiB, which is far larger than the
    // ten-byte header and may arrive in several pieces.
    for (size_t size : {size_t{0}, size_t{1}, size_t{1} << 20}) {
        Listener l;
        ChildProcess echo = frame_tool({"echo", "--port", std::to_string(l.port)});
        BaseSocket conn = l.accept();
        std::string text = pattern(size);
        ASSERT_EQ(conn.WriteToBaseSocket(text), 0) << conn.BaseSocketGetLastError();
        KVXUnicodeString back;
        ASSERT_EQ(conn.ReadFromBaseSocketNonBlocking(back, 120), 0) << conn.BaseSocketGetLastError();
        EXPECT_EQ(back.size(), size);
        EXPECT_TRUE(back == text);
        conn.CloseBaseSocket();
        // The connection is closed first, so a child still reading sees the end of the stream. For
        // the largest size its line must be "received 1048576 pattern".
        ASSERT_EQ(echo.wait_exit(std::chrono::seconds(120)), 0) << echo.err();
        EXPECT_EQ(echo.out(), "received " + std::to_string(size) + " pattern\n");
    }
}

TEST(BaseSocketTest, ReaderRefusesALengthAboveTheLimit) {
    // Each case pairs the sender's arguments with the expected return code and the end of the
    // error text. 67108865 is one byte above the 64 MiB limit; announcing 5 and sending 3 breaks
    // off inside the body; size 0 is a valid empty text.
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string error;
    } cases[] = {
        {{"--announce", "67108865", "--size", "0"}, 1, "text of 67108865 bytes is above the limit of 67108864"},
        {{"--announce", "5", "--size", "3"}, 1, "connection closed inside a text"},
        {{"--size", "0"}, 0, ""},
    };
    for (const auto& c : cases) {
        Listener l;
        std::vector<std::string> args{"send", "--port", std::to_string(l.port)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildProcess sender = frame_tool(args);
        BaseSocket conn = l.accept();
        // The old content must be gone after the read, whether it succeeds or fails.
        KVXUnicodeString text("stale");
        int rc = conn.ReadFromBaseSocketNonBlocking(text, 120);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(text, "");
        if (!c.error.empty()) {
            const std::string& e = conn.BaseSocketGetLastError();
            EXPECT_EQ(e.rfind("read from 127.0.0.1:", 0), 0u) << e;
            // " failed : " is 10 characters long, so the substring starts where that separator
            // should be and runs to the end. This pins the reason exactly while the peer's port
            // stays free to vary.
            EXPECT_TRUE(e.size() > c.error.size() && e.substr(e.size() - c.error.size() - 10) == " failed : " + c.error) << e;
        }
        conn.CloseBaseSocket();
        sender.wait_exit(std::chrono::seconds(120));
    }
    // The writer refuses what no reader would take.
    Listener l;
    BaseSocket client;
    // Nobody accepts this connection; the kernel completes it from the listen queue, which is
    // enough to test the writer alone.
    ASSERT_EQ(client.OpenConnectionToServer(KVXUnicodeString("127.0.0.1"), l.port), 0);
    EXPECT_EQ(client.WriteToBaseSocket(std::string(BaseSocket::kMaxTextBytes + 1, 'x')), 1);
    EXPECT_NE(client.BaseSocketGetLastError().find("above the limit"), std::string::npos);
}

TEST(BaseSocketTest, EmptyTextIsNotAClosedConnection) {
    Listener l;
    BaseSocket client;
    ASSERT_EQ(client.OpenConnectionToServer(KVXUnicodeString("127.0.0.1"), l.port), 0);
    BaseSocket conn = l.accept();
    ASSERT_EQ(client.WriteToBaseSocket(""), 0);
    // The text is empty after both reads below, so only the return code tells an empty text, 0,
    // from a closed connection, 1.
    KVXUnicodeString text("stale");
    EXPECT_EQ(conn.ReadFromBaseSocketNonBlocking(text, 10), 0);
    EXPECT_EQ(text, "");
    client.CloseBaseSocket();
    EXPECT_EQ(conn.ReadFromBaseSocketNonBlocking(text, 10), 1);
    EXPECT_NE(conn.BaseSocketGetLastError().find("connection closed without an answer"), std::string::npos);
}

TEST(BaseSocketTest, TimeOutsAndErrors) {
    Listener l;
    BaseSocket conn, accepted;
    KVXUnicodeString peer;
    // Nothing arrives: 2.
    EXPECT_EQ(l.socket.AcceptConnectionFromClientWithTimeOut(accepted, peer, 1, 0), 2);
    // A peer that says nothing: the read gives up after its time-out.
    ASSERT_EQ(conn.OpenConnectionToServerNonBlocking(KVXUnicodeString("127.0.0.1"), l.port, 5), 0);
    // `conn` stays open and silent, so the read must end by its time-out and not by seeing a
    // close.
    BaseSocket server_side = l.accept();
    KVXUnicodeString text;
    EXPECT_EQ(server_side.ReadFromBaseSocketNonBlocking(text, 1), 1);
    EXPECT_NE(server_side.BaseSocketGetLastError().find("failed : time-out after 1 s"), std::string::npos);
    // Nobody listens: the error names the operation and the peer.
    int closed_port = l.port;
    l.socket.CloseBaseSocket();
    BaseSocket refused;
    EXPECT_EQ(refused.OpenConnectionToServer(KVXUnicodeString("127.0.0.1"), closed_port), 1);
    EXPECT_EQ(refused.BaseSocketGetLastError(),
              "connect to 127.0.0.1:" + std::to_string(closed_port) + " failed : Connection refused");
    // The .invalid domain is reserved and never resolves. Only the start of the message is
    // compared, because the resolver's wording differs between systems.
    EXPECT_EQ(refused.OpenConnectionToServer(KVXUnicodeString("no-such-host.invalid"), 3000), 1);
    EXPECT_EQ(refused.BaseSocketGetLastError().rfind("connect to no-such-host.invalid:3000 failed : ", 0), 0u);
    // A second listener on a port in use fails; SO_REUSEADDR does not hide that.
    Listener first;
    BaseSocket second;
    EXPECT_EQ(second.OpenServerSocket(first.port, 0, 50), 1);
    EXPECT_EQ(second.BaseSocketGetLastError(),
              "listen on port " + std::to_string(first.port) + " failed : Address already in use");
}

TEST(BaseSocketTest, OwnHostAndPeerUid) {
    Listener l;  // sets ROLLOUT_TEST_OWN_HOST to testhost,127.0.0.1
    BaseSocket s;
    KVXUnicodeString name, address;
    // Name and address both come from the variable set by Listener, so the result does not depend
    // on the machine the test runs on.
    ASSERT_EQ(s.GetHostName(name), 0);
    EXPECT_EQ(name, "testhost");
    ASSERT_EQ(s.GetHostAddress(address, name), 0);
    EXPECT_EQ(address, "127.0.0.1");
    ASSERT_EQ(s.GetHostName(name, &address), 0);
    EXPECT_EQ(name, "testhost");
    // A numeric address comes back as given and is not replaced by the host's own.
    ASSERT_EQ(s.GetHostAddress(address, KVXUnicodeString("127.0.0.9")), 0);
    EXPECT_EQ(address, "127.0.0.9");

    BaseSocket client;
    ASSERT_EQ(client.OpenConnectionToServer(KVXUnicodeString("testhost"), l.port, &address), 0);
    EXPECT_EQ(address, "127.0.0.1");
    BaseSocket conn = l.accept();
    // Both ends belong to this process, so each must see its effective user as the peer.
    EXPECT_EQ(conn.GetPeerUid(), ::geteuid());
    EXPECT_EQ(client.GetPeerUid(), ::geteuid());
    // Descriptors are close-on-exec.
    EXPECT_TRUE(::fcntl(conn.GetDescriptor(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(l.socket.GetDescriptor(), F_GETFD) & FD_CLOEXEC);
}

TEST(BaseSocketTest, RawBytesAfterATextEndAtTheClose) {
    Listener l;
    BaseSocket client;
    ASSERT_EQ(client.OpenConnectionToServer(KVXUnicodeString("127.0.0.1"), l.port), 0);
    BaseSocket conn = l.accept();
    std::string raw = pattern(100000);
    // The 100000 bytes may not fit the socket buffers, so a write on the reading thread could
    // block with nobody draining it.
    std::thread writer([&] {
        EXPECT_EQ(client.WriteToBaseSocket("ReadOk"), 0);
        EXPECT_EQ(client.WriteBinaryFileToBaseSocket(raw.data(), static_cast<std::int64_t>(raw.size())), 0);
        client.CloseBaseSocket();
    });
    KVXUnicodeString text;
    ASSERT_EQ(conn.ReadFromBaseSocketNonBlocking(text, 10), 0);
    EXPECT_EQ(text, "ReadOk");
    std::string got;
    long n;
    // The raw part has no length in front, so only the close marks its end. Had the text read
    // above taken a byte too many, the start of `got` would be missing.
    while ((n = testing_support::read_some(conn.GetDescriptor(), got)) > 0) {
    }
    writer.join();
    EXPECT_TRUE(got == raw);
}

// Random streams of frames, some valid and some mangled, through the
// reader: it never crashes, never returns more than the stream held, and
// stops at the first bad frame. A fixed number of rounds, no speed asserted.
TEST(BaseSocketTest, MutatedStreamsAreReadSafely) {
    // The fixed seed gives the same 400 streams on each run, so a failing round can be repeated.
    std::mt19937 rng(34);
    for (int round = 0; round < 400; ++round) {
        std::string stream;
        int frames = static_cast<int>(rng() % 4);
        for (int f = 0; f < frames; ++f) {
            std::string body(rng() % 40, 'x');
            for (char& c : body) c = static_cast<char>(rng() % 256);
            char header[16];
            // A body of 7 bytes gets the header "0000000007". The 16-byte buffer has room for the
            // digits and the closing NUL.
            std::snprintf(header, sizeof header, "%010zu", body.size());
            stream += std::string(header, 10) + body;
        }
        int mutations = static_cast<int>(rng() % 4);
        // The loop stops once erasing has emptied the stream, since the modulo by its size would
        // then divide by zero.
        for (int m = 0; m < mutations && !stream.empty(); ++m) {
            size_t pos = rng() % stream.size();
            switch (rng() % 3) {
                case 0: stream[pos] = static_cast<char>(rng() % 256); break;
                case 1: stream.erase(pos, 1 + rng() % 5); break;
                default: stream.insert(pos, std::string(1 + rng() % 3, static_cast<char>('0' + rng() % 10))); break;
            }
        }
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // A stream is at most 3 frames of 49 bytes plus 3 insertions of 3, or 156 bytes, so it
        // fits the socket buffer and can be written before anyone reads.
        ASSERT_EQ(::write(fds[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
        ::shutdown(fds[1], SHUT_WR);
        BaseSocket reader;
        reader.AttachDescriptor(fds[0]);
        size_t consumed = 0;
        KVXUnicodeString text;
        int reads = 0;
        // Each success accounts for ten header bytes plus the body, and the sum may not pass what
        // was written. At most 15 frames fit in 156 bytes, so reaching 100 reads means the loop
        // makes no progress.
        while (reader.ReadFromBaseSocketNonBlocking(text, 5) == 0) {
            consumed += 10 + text.size();
            ASSERT_LE(consumed, stream.size());
            ASSERT_LT(++reads, 100);
        }
        // Even an undamaged stream ends in an error, because the read after its last frame finds
        // the connection closed.
        EXPECT_FALSE(reader.BaseSocketGetLastError().empty());
        ::close(fds[1]);
    }
}

}  // namespace

// The request reader: what each broken or greedy text comes to (dropped with
// the reason, naming the peer), while a good text beside it is handed over
// whole with a connection that takes the answer.
TEST(RequestReaderTest, BrokenAndGreedyTextsAreDroppedOthersServed) {
    struct Case {
        const char* what;
        std::string bytes;  // sent, then the connection stays open unless `close`
        bool close;
        const char* reason;
    };
    // Each row fails at a different step of the reader: a digit check, the limit check, a close
    // before or after the length, or the budget. In the last row the 1000 announced bytes exceed
    // the peer's 512, so it is dropped although the whole text was sent.
    const std::vector<Case> rows = {
        {"letters in the length", "00000x0005hello", false, "bad length header"},
        {"above the text limit", "0067108865", false, "text of 67108865 bytes is above the limit of 67108864"},
        {"closed inside the length", "000", true, "connection closed inside a text"},
        {"closed inside the text", "0000000010abc", true, "connection closed inside a text"},
        {"closed without a byte", "", true, "connection closed without an answer"},
        {"more than the peer's half of the buffer", "0000001000" + std::string(1000, 'x'), false,
         "the texts being read hold"},
    };
    for (const Case& row : rows) {
        SCOPED_TRACE(row.what);
        Listener l;
        RequestReader reader(l.socket);
        RequestReader::Limits limits;
        limits.bufferedBytes = 1024;  // 512 per peer
        reader.SetLimits(limits);
        std::vector<std::string> drops;
        reader.SetDropReport([&](const std::string& why) { drops.push_back(why); });
        const int bad = testing_support::connect_loopback(l.port);
        ASSERT_GE(bad, 0);
        if (!row.bytes.empty()) {
            ASSERT_EQ(::send(bad, row.bytes.data(), row.bytes.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(row.bytes.size()));
        }
        // Only the sending side is shut, so the reader sees the end of the stream while the
        // descriptor stays valid until the row is done.
        if (row.close) ::shutdown(bad, SHUT_WR);
        std::thread good([&] {
            // The pause gives the broken connection time to reach the reader first, so the good
            // one has to be served beside or after it.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            BaseSocket s;
            ASSERT_EQ(s.OpenConnectionToServer(KVXUnicodeString("127.0.0.1"), l.port), 0);
            ASSERT_EQ(s.WriteToBaseSocket("ping"), 0);
            KVXUnicodeString answer;
            EXPECT_EQ(s.ReadFromBaseSocketNonBlocking(answer, 20), 0);
            EXPECT_EQ(answer, "pong");
        });
        BaseSocket conn;
        KVXUnicodeString peer, text;
        // The broken connection must not end this call: its failure goes to the drop report, and
        // only a whole text returns 0.
        ASSERT_EQ(reader.NextRequest(conn, peer, text, 20), 0) << reader.LastError();
        EXPECT_EQ(text, "ping");
        EXPECT_EQ(peer, "127.0.0.1");
        // The answer travels over the handed-out connection, which shows that it is still open
        // after leaving the reader.
        EXPECT_EQ(conn.WriteToBaseSocket("pong"), 0);
        good.join();
        // The broken one is gone by now, or goes at the next look.
        for (int i = 0; i < 20 && reader.Pending() > 0; ++i) reader.NextRequest(conn, peer, text, 0);
        EXPECT_EQ(reader.Pending(), 0u);
        ASSERT_EQ(drops.size(), 1u);
        EXPECT_EQ(drops[0].rfind("read from 127.0.0.1:", 0), 0u) << drops[0];
        EXPECT_NE(drops[0].find(std::string(" failed : ") + row.reason), std::string::npos) << drops[0];
        ::close(bad);
    }
}

// The bytes of the texts being read are bounded per peer, and a peer is the
// address and the local user: another user's texts on 127.0.0.1 take that
// user's half of the buffer, not ours. The text past its peer's half is
// dropped naming the peer; ours beside it is read whole.
TEST(RequestReaderTest, TheBufferIsSharedPerPeerNotPerAddress) {
    // Only root can open sockets owned by user 65534, which the second peer identity needs.
    if (::geteuid() != 0) GTEST_SKIP() << "another user's connections need root";
    Listener l;
    RequestReader reader(l.socket);
    RequestReader::Limits limits;
    limits.bufferedBytes = 1024;  // 512 per peer
    reader.SetLimits(limits);
    std::vector<std::string> drops;
    reader.SetDropReport([&](const std::string& why) { drops.push_back(why); });
    testing_support::HostileMode mode;
    mode.kind = testing_support::HostileMode::Kind::partial;
    // The announced 400 bytes never become whole, so what has arrived stays in the buffer for as
    // long as the connection lives.
    mode.prefix = "0000000400" + std::string(399, 'x');  // one byte short
    mode.owner = 65534;
    testing_support::HostilePeers theirs(l.port, 2, mode);
    ASSERT_EQ(theirs.opened(), 2u);
    BaseSocket conn;
    KVXUnicodeString peer, text;
    // Each call with time-out 0 makes one pass and finds no whole text, hence 2. Several passes
    // may be needed before both connections are accepted and read.
    for (int i = 0; i < 200 && drops.empty(); ++i) EXPECT_EQ(reader.NextRequest(conn, peer, text, 0), 2);
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].rfind("read from 127.0.0.1:", 0), 0u) << drops[0];
    // The first connection keeps 399 bytes. The second asks for 400, and 799 is above the 512 of
    // that user, so it is dropped with nothing of its own counted.
    EXPECT_NE(drops[0].find(" failed : the texts being read hold 399 bytes already, 399 of them for local user 65534"),
              std::string::npos)
        << drops[0];
    EXPECT_EQ(reader.BufferedBytes(), 399u);  // what arrived, not what was announced

    std::thread ours([&] {
        BaseSocket s;
        ASSERT_EQ(s.OpenConnectionToServer(KVXUnicodeString("127.0.0.1"), l.port), 0);
        // Our 400 bytes fit our own 512, and 799 in all is below 1024. Counted by address alone,
        // 399 + 400 would exceed 512 and this text would be dropped.
        ASSERT_EQ(s.WriteToBaseSocket(std::string(400, 'y')), 0);
        KVXUnicodeString answer;
        EXPECT_EQ(s.ReadFromBaseSocketNonBlocking(answer, 20), 0);
        EXPECT_EQ(answer, "pong");
    });
    ASSERT_EQ(reader.NextRequest(conn, peer, text, 20), 0) << reader.LastError();
    EXPECT_EQ(text, std::string(400, 'y'));
    EXPECT_EQ(conn.WriteToBaseSocket("pong"), 0);
    ours.join();
    // Still the one drop from before: reading our text cost neither side a connection.
    EXPECT_EQ(drops.size(), 1u);
    // Theirs goes when it closes, and the buffer is empty again.
    theirs.stop();
    // The reader learns of the close only while NextRequest runs, so it is called until the
    // connection is gone and its 399 bytes are returned.
    for (int i = 0; i < 200 && reader.Pending() > 0; ++i) reader.NextRequest(conn, peer, text, 0);
    EXPECT_EQ(reader.Pending(), 0u);
    EXPECT_EQ(reader.BufferedBytes(), 0u);
}
