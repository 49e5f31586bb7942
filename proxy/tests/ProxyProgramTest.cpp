// KVXRelayProxy end to end: the command line, -test, -proxyfor and -tunnel
// with real connections on 127.0.0.1.
#include "Eventually.h"
#include "KeepAliveTestSupport.h"
#include "ProxyTestSupport.h"
#include "TempDir.h"
#include "TestTime.h"

#include <filesystem>
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace proxy_test;
using testing_support::read_file;
using testing_support::run_program;

namespace {

// The expected texts are kept in files below a folder named by the build, so a change to the
// wording of the usage or of an error page has to be made there as well.
std::string Golden(const std::string& name) { return read_file(std::string(PROXY_GOLDEN_DIR) + "/" + name); }

// Four bytes, lowest first, built by shifts so that the result does not depend on the byte order
// of the machine: 6000 is 0x1770 and gives 70 17 00 00.
std::string Le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

}  // namespace

// The complete output is compared, not a part of it. Asking for help ends with status 0 even after
// an unknown option, whereas the two error texts end with 1.
TEST(ProxyProgram, CommandLineAnswers) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* golden;
    } cases[] = {
        {{"-h"}, 0, "help.txt"},
        {{"-test", "80", "-h"}, 0, "help.txt"},
        {{"-bogus", "-h"}, 0, "help.txt"},
        {{}, 1, "bad_arguments.txt"},
        {{"-debug", "3"}, 1, "bad_arguments.txt"},
        {{"-timeout", "-5", "-test", "80"}, 1, "bad_arguments.txt"},
        {{"-forward"}, 1, "bad_arguments.txt"},
        {{"-bogus"}, 1, "bad_argument.txt"},
    };
    for (const auto& c : cases) {
        auto r = run_program(ProxyPath(), c.args, LocalEnv());
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_EQ(r.out, Golden(c.golden)) << shown;
    }
}

TEST(ProxyProgram, SniffFileThatCannotBeOpened) {
    testing_support::TempDir dir;
    // A FIFO without a reader holds up an ordinary open for writing, so this case also shows that
    // the program comes back with an answer instead of hanging.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // Each refusal names its cause.
    const struct {
        std::string path, cause;
    } cases[] = {
        {dir.file("missing/cap"), "No such file or directory"},
        {dir.file("fifo"), "it is not a regular file"},
        {dir.path().string(), "Is a directory"},
    };
    for (const auto& c : cases) {
        // Status 1 would not be enough to go by, since a listener that cannot bind ends the same
        // way. The message with path and cause tells them apart.
        auto r = run_program(ProxyPath(), {"-sniff", c.path, "-proxyfor", "127.0.0.1:1", "1"}, LocalEnv());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("## ## Failed to open sniff file [" + c.path + "]: " + c.cause + "\n"), std::string::npos)
            << r.out;
    }
    // A capture whose name is as long as a folder entry may be is opened.
    const std::string longest = dir.file(std::string(255, 'c'));
    // The status is left unchecked: port 1 may be closed to an ordinary user, so -test can fail
    // for a reason that has nothing to do with the capture.
    auto r = run_program(ProxyPath(), {"-sniff", longest, "-test", "1"}, LocalEnv());
    EXPECT_EQ(r.out.find("Failed to open sniff file"), std::string::npos) << r.out;
    EXPECT_TRUE(std::filesystem::exists(longest));
}

TEST(ProxyProgram, TestModeReportsEachPort) {
    // One port held by a listener of ours, one free.
    OwnedSocket held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays 0, so the system picks a free one at bind; getsockname then fills in the
    // number that was picked.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(held.fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(held.fd, reinterpret_cast<sockaddr*>(&a), &len);
    int busy = ntohs(a.sin_port);
    int free = FreePort();
    std::string list = std::to_string(free) + "," + std::to_string(busy);
    // The free port is listed first and the busy one second. Both must be reported, and the single
    // failure is enough for status 1.
    auto r = run_program(ProxyPath(), {"-test", list, "-debug", "1"}, LocalEnv());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("   Binding successfull on port " + std::to_string(free) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("## Failed to bind port " + std::to_string(busy) + "\n"), std::string::npos) << r.out;

    auto ok = run_program(ProxyPath(), {"-test", std::to_string(FreePort())}, LocalEnv());
    EXPECT_EQ(ok.status, 0) << ok.out;
    // From 10000 to 12048 are 2049 ports, one over the limit, and the run is refused as a whole.
    auto tooMany = run_program(ProxyPath(), {"-test", "10000-12048"}, LocalEnv());
    EXPECT_EQ(tooMany.status, 1);
    EXPECT_NE(tooMany.out.find("## Cannot allocate more than 2048 ports\n"), std::string::npos) << tooMany.out;
}

// Follows two connections through relay and capture at once. Each step waits for an echo or a log
// line before the next one starts, which is what fixes the order of the records checked at the
// end.
TEST(ProxyProgram, ProxyforRelaysAndCaptures) {
    testing_support::TempDir dir;
    TestServer echo(Echo);
    std::string cap = dir.file("capture");
    // The callback receives the port the proxy is to listen on and builds the command line from
    // it.
    ProxyProcess proxy([&](int port) {
        return std::vector<std::string>{"-sniff", cap, "-proxyfor", "127.0.0.1:" + std::to_string(echo.port()),
                                        std::to_string(port), "-debug", "1"};
    }, LocalEnv());
    ASSERT_TRUE(proxy.ready()) << proxy.Output();

    OwnedSocket first(testing_support::connect_loopback(proxy.port()));
    ASSERT_TRUE(SendText(first.fd, "one"));
    // Reading the echo before the second client connects makes sure that the first three records
    // belong to slot 0.
    EXPECT_EQ(ReadExactly(first.fd, 3), "one");
    OwnedSocket second(testing_support::connect_loopback(proxy.port()));
    ASSERT_TRUE(SendText(second.fd, "two"));
    EXPECT_EQ(ReadExactly(second.fd, 3), "two");
    // The first closes: the second moves down to slot 0.
    ::close(first.fd);
    // The socket was closed by hand, and its number may be given to a later one. Setting -1 keeps
    // the owner from holding on to that number.
    first.fd = -1;
    // The move to slot 0 has to be over before more data is sent, or the first of it could still
    // be recorded under slot 1.
    ASSERT_TRUE(proxy.WaitOutput("Connection #0 : Closed"));
    std::string big(100000, 'b');
    ASSERT_TRUE(SendText(second.fd, big));
    EXPECT_EQ(ReadExactly(second.fd, big.size()), big);
    ::close(second.fd);
    second.fd = -1;
    // Both closings are logged as #0, since the second connection had moved down by then. Waiting
    // for the second line also means the capture is read after the last relayed data.
    ASSERT_TRUE(proxy.WaitCount("Connection #0 : Closed\n", 2)) << proxy.Output();

    auto records = ReadCapture(cap);
    // Seven records are the least up to the first close: a new connection and data both ways for
    // "one", the same for "two", then the close.
    ASSERT_GE(records.size(), 7u);
    // As used here, type 1 is a new connection, 2 a close, 3 data going to the target and 4 data
    // going back to the client. The port in a type 1 record is the target's, not the one the
    // client connected to.
    EXPECT_EQ(records[0].type, 1);
    EXPECT_EQ(records[0].slot, 0);
    EXPECT_EQ(records[0].port, echo.port());
    EXPECT_EQ(records[1].type, 3);
    EXPECT_EQ(records[1].data, "one");
    EXPECT_EQ(records[2].type, 4);
    EXPECT_EQ(records[2].data, "one");
    EXPECT_EQ(records[3].type, 1);
    EXPECT_EQ(records[3].slot, 1);
    // After the close of slot 0 every record of the second connection names slot 0.
    size_t close0 = 0;
    while (close0 < records.size() && records[close0].type != 2) ++close0;
    // The search above stops at the end of the list if there is no close record, and the loop
    // below would then check nothing.
    ASSERT_LT(close0, records.size());
    std::string toTarget, toClient;
    // The 100000 bytes may be spread over any number of records, so the pieces are joined per
    // direction before they are compared. Starting after the close leaves out "two", which was
    // recorded earlier.
    for (size_t i = close0 + 1; i < records.size(); ++i) {
        EXPECT_EQ(records[i].slot, 0) << i;
        if (records[i].type == 3) toTarget += records[i].data;
        if (records[i].type == 4) toClient += records[i].data;
    }
    EXPECT_EQ(toTarget, big);
    EXPECT_EQ(toClient, big);
    struct stat st{};
    ASSERT_EQ(::stat(cap.c_str(), &st), 0);
    // The capture holds everything that was relayed, so only its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A capture whose file cannot grow (a full disk; here a file-size limit the
// proxy is started under) is said to be incomplete, once, and the relay goes on.
TEST(ProxyProgram, ACaptureCutByAFullDiskIsSaidOnceAndTheRelayGoesOn) {
    testing_support::TempDir dir;
    TestServer echo(Echo);
    std::string cap = dir.file("capture");
    // Smaller than the 20000 bytes of a single round, so the limit is already crossed in the first
    // one and the later rounds run with a capture that can no longer grow.
    constexpr rlim_t kLimit = 16384;
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Just the soft limit is lowered. The hard limit stays as it was, which lets an ordinary user
    // raise the soft one again below.
    rlimit limited = before;
    limited.rlim_cur = kLimit;
    // A child process inherits the limit at its start, so it has to be in force before the proxy
    // is created. It is put back right after, since it would otherwise also cut files written by
    // the tests themselves.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    ProxyProcess proxy([&](int port) {
        return std::vector<std::string>{"-sniff", cap, "-proxyfor", "127.0.0.1:" + std::to_string(echo.port()),
                                        std::to_string(port)};
    }, LocalEnv());
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    ASSERT_TRUE(proxy.ready()) << proxy.Output();
    OwnedSocket client(testing_support::connect_loopback(proxy.port()));
    // A different letter per round keeps bytes left over from an earlier round from passing as the
    // answer to this one.
    for (int round = 0; round < 3; ++round) {
        const std::string data(20000, static_cast<char>('a' + round));
        ASSERT_TRUE(SendText(client.fd, data));
        EXPECT_EQ(ReadExactly(client.fd, data.size()), data) << round;
    }
    // A write beyond the limit raises SIGXFSZ, which ends a process by default. The error text
    // quoted here is seen only if the proxy lives through the signal and looks at the failed
    // write.
    const std::string said = "could not be written (File too large): the capture is incomplete from here on; "
                             "relaying goes on\n";
    ASSERT_TRUE(proxy.WaitOutput(said)) << proxy.Output();
    EXPECT_TRUE(proxy.WaitCount("## Capture file [" + cap + "] " + said, 1)) << proxy.Output();
    const std::string out = proxy.Output();
    // The first and the last place of the text are the same, so it was said exactly once in spite
    // of three rounds of data.
    EXPECT_EQ(out.find(said), out.rfind(said)) << out;
    struct stat st{};
    ASSERT_EQ(::stat(cap.c_str(), &st), 0);
    EXPECT_LE(st.st_size, static_cast<off_t>(kLimit));
}

TEST(ProxyProgram, ProxyforIdleTimeout) {
    TestServer echo(Echo);
    ProxyProcess proxy([&](int port) {
        return std::vector<std::string>{"-proxyfor", "127.0.0.1:" + std::to_string(echo.port()), std::to_string(port),
                                        "-timeout", "2", "-debug", "1"};
    }, LocalEnv());
    ASSERT_TRUE(proxy.ready()) << proxy.Output();
    OwnedSocket client(testing_support::connect_loopback(proxy.port()));
    ASSERT_TRUE(SendText(client.fd, "x"));
    // The echo proves that the connection was set up and relaying, so the close that follows comes
    // from being idle and not from a failed start.
    EXPECT_EQ(ReadExactly(client.fd, 1), "x");
    std::string rest;
    EXPECT_TRUE(ReadToClose(client.fd, &rest, 15s));
    // Both lines are looked for as one text: the time-out has to be followed directly by the close
    // of the same connection.
    EXPECT_TRUE(proxy.WaitOutput("   Connection #0 : Timeout reached\n   Connection #0 : Closed\n")) << proxy.Output();
}

TEST(ProxyProgram, ProxyforWithoutKeepAliveReopensTheTarget) {
    testing_support::TempDir dir;
    // Replies in two segments a little apart: the reply must arrive whole.
    // The end takes a reply as over after its read time-out of quiet, which
    // the gap stays well within however late the second segment goes.
    std::atomic<int> ended{0};
    // Serves one request per connection and then waits for the other side to close. The counter is
    // declared before the server and so outlives it, as the handlers still use it while the server
    // is shut down.
    TestServer target([&](int sock) {
        char buf[256];
        ssize_t r = ::recv(sock, buf, sizeof buf, 0);
        if (r <= 0) return;
        SendText(sock, "reply-" + std::string(buf, static_cast<size_t>(r)));
        std::this_thread::sleep_for(300ms);
        SendText(sock, "-end");
        // Stays open: the proxy ends the target once the reply is over.
        while (::recv(sock, buf, sizeof buf, 0) > 0) {
        }
        ++ended;
    });
    std::string cap = dir.file("capture");
    ProxyProcess proxy([&](int port) {
        return std::vector<std::string>{"-sniff", cap, "-proxyfor", "127.0.0.1:" + std::to_string(target.port()),
                                        std::to_string(port), "-debug", "1"};
    }, LocalEnv({{"KVXProxyDontKeepAlive", "1"}, {"KVXProxyReadTimeout", ScaledSeconds(2s)}}));
    ASSERT_TRUE(proxy.ready()) << proxy.Output();
    OwnedSocket client(testing_support::connect_loopback(proxy.port()));
    int round = 0;
    // Both requests go over the same client connection; it is the connection to the target that is
    // ended and opened anew in between.
    for (const char* request : {"a", "b"}) {
        ASSERT_TRUE(SendText(client.fd, request));
        // Eleven bytes are "reply-" with 6, the request with 1 and "-end" with 4. Had the proxy
        // taken the pause between the segments for the end, the last four would be missing.
        EXPECT_EQ(ReadExactly(client.fd, 11), std::string("reply-") + request + "-end");
        ++round;
        // The proxy ends the target after the reply, not the client.
        testing_support::eventually([&] { return ended.load() >= round; });
        // The wait above is not asserted, so this line is the one that fails if the target was not
        // ended in time. It also catches a target connection ended more often than once per
        // request.
        EXPECT_EQ(ended.load(), round);
    }
    // One connection to the target for each of the two requests, none opened ahead for a third.
    EXPECT_EQ(target.connections(), 2);
    EXPECT_TRUE(proxy.WaitOutput("Reconnected to 127.0.0.1:" + std::to_string(target.port())));
    ::close(client.fd);
    client.fd = -1;
    ASSERT_TRUE(proxy.WaitOutput("Connection #0 : Closed"));
    int news = 0;
    // The reconnect is captured like a new connection, so one client leaves two records of type 1.
    // Both name slot 0, because the client never gave up its place.
    for (const auto& r : ReadCapture(cap))
        if (r.type == 1) {
            EXPECT_EQ(r.slot, 0);
            ++news;
        }
    EXPECT_EQ(news, 2);
}

TEST(ProxyProgram, TunnelSendsTheAcceptingPortFirst) {
    Recorder recorder;
    // Sends its greeting before it reads, which shows that data from the far end reaches the
    // client without waiting for the client's bytes to be recorded.
    TestServer untunnel([&](int sock) {
        auto record = recorder.handler();
        SendText(sock, "back");
        record(sock);
    });
    // The client uses the second port of the list. With the first one, a proxy that sent the first
    // port of the list every time would pass unnoticed.
    int second = FreePort();
    ProxyProcess proxy([&](int port) {
        return std::vector<std::string>{"-tunnel", "127.0.0.1:" + std::to_string(untunnel.port()),
                                        std::to_string(port) + "," + std::to_string(second), "-debug", "1"};
    }, LocalEnv(), "Listening on ports ");
    ASSERT_TRUE(proxy.ready()) << proxy.Output();
    EXPECT_NE(proxy.Output().find("## Ready for tunneling\n"), std::string::npos);
    OwnedSocket client(testing_support::connect_loopback(second));
    ASSERT_GE(client.fd, 0);
    ASSERT_TRUE(SendText(client.fd, "hello"));
    EXPECT_EQ(ReadExactly(client.fd, 4), "back");
    // Nine bytes are the four of the port number and the five of "hello"; waiting for the sum
    // avoids looking at a half-arrived message.
    ASSERT_TRUE(recorder.WaitBytes(0, 9));
    // The port goes first and lowest byte first, directly followed by the client's own data with
    // nothing in between.
    EXPECT_EQ(recorder.received()[0], Le32(static_cast<uint32_t>(second)) + "hello");
    EXPECT_TRUE(proxy.WaitOutput("   New connection for 127.0.0.1:" + std::to_string(second) + "\n"));
}

TEST(ProxyProgram, TunnelLocalRefusesOtherAddresses) {
    Recorder recorder;
    TestServer untunnel(recorder.handler());
    // All addresses, so that 127.0.0.2 reaches the listener.
    ProxyProcess proxy([&](int port) {
        // Taking the listening address out of the environment makes the proxy listen on every
        // address, so here -local alone is what refuses the connection.
        return std::vector<std::string>{"-tunnel", "127.0.0.1:" + std::to_string(untunnel.port()),
                                        std::to_string(port), "-local", "-debug", "1"};
    }, LocalEnv({{"KVXProxyListenAddress", std::nullopt}}), "Listening on ports ");
    ASSERT_TRUE(proxy.ready()) << proxy.Output();
    OwnedSocket other(ConnectTo("127.0.0.2", proxy.port()));
    // The connect itself succeeds, because the system completes it for the listener. The refusal
    // shows afterwards, as a close.
    ASSERT_GE(other.fd, 0);
    std::string rest;
    EXPECT_TRUE(ReadToClose(other.fd, &rest, 15s));
    EXPECT_TRUE(proxy.WaitOutput("   Accept failed\n"));
    OwnedSocket local(testing_support::connect_loopback(proxy.port()));
    ASSERT_TRUE(SendText(local.fd, "ok"));
    // Six bytes: four for the port number and two for "ok". This is recording 0, since the refused
    // client never got as far as the target.
    ASSERT_TRUE(recorder.WaitBytes(0, 6));
    // One connection in total: the refused client must not cause a connection to the far end, not
    // even one that is closed again.
    EXPECT_EQ(untunnel.connections(), 1);
}

TEST(ProxyProgram, TunnelListenerThatCannotBind) {
    OwnedSocket held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0 for the system to choose and is read back below. Holding it open with
    // a listener makes the bind of the proxy fail.
    ASSERT_EQ(::bind(held.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(held.fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(held.fd, reinterpret_cast<sockaddr*>(&a), &len);
    int busy = ntohs(a.sin_port);
    // Nothing has to answer at the target on port 1, because the run ends when the listener cannot
    // be set up.
    auto r = run_program(ProxyPath(), {"-tunnel", "127.0.0.1:1", std::to_string(busy)}, LocalEnv());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("## Unable to bind socket on port " + std::to_string(busy) + " ( Address already in use. )\n"),
              std::string::npos)
        << r.out;
    // The single listener of the other modes names the cause as well.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-proxyfor", "127.0.0.1:1", std::to_string(busy)},
                                                 std::vector<std::string>{"-untunnel", "7000", "127.0.0.1:" + std::to_string(busy)},
                                                 std::vector<std::string>{"-forward", "127.0.0.1:" + std::to_string(busy)}}) {
        auto other = run_program(ProxyPath(), args, LocalEnv());
        EXPECT_EQ(other.status, 1) << args[0];
        EXPECT_NE(other.out.find("## Bind port " + std::to_string(busy) + "\n## Unable to bind socket ( Address already in use. )\n"),
                  std::string::npos)
            << args[0] << "\n" << other.out;
    }
}

// The usage and the -test report that cannot be written end with exit code 1
// and the cause.
TEST(ProxyProgram, AReportThatCannotBeWrittenFails) {
    // One row for each kind of report named above, each run against every kind of output that
    // cannot be written.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"},
                                                 std::vector<std::string>{"-test", std::to_string(FreePort())}}) {
        for (const auto& output : testing_support::kUnwritableOutputs) {
            auto r = testing_support::run_program_unwritable(output, ProxyPath(), args, LocalEnv());
            EXPECT_EQ(r.status, 1) << args[0] << " " << output.redirect << "\n" << r.err;
            // The cause is looked for on the standard error stream, as the standard output is the
            // very thing that does not work in these runs.
            EXPECT_NE(r.err.find(std::string("## cannot write the standard output: ") + output.cause), std::string::npos)
                << args[0] << " " << output.redirect << "\n" << r.err;
        }
    }
}

// curl fetches a file from Python's HTTP server through -proxyfor, once with
// the target kept open and once with it closed after each reply.
TEST(ProxyProgram, ProxyforCarriesHttp) {
    testing_support::TempDir dir;
    std::string body;
    // Gives 208890 bytes, far more than one read or segment carries, and since every line has its
    // own number, a piece that is lost, doubled or moved shows in the comparison.
    for (int i = 0; i < 20000; ++i) body += "line " + std::to_string(i) + "\n";
    dir.write("www/page.txt", body);
    // Port 0 lets the server choose, and its number is read from the line it prints at the start.
    // Without -u that line could stay in Python's buffer and the wait would run out.
    testing_support::ChildProcess http("/usr/bin/python3",
                                       {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                                        dir.file("www")});
    auto httpPort = http.read_port("port ", 20s);
    ASSERT_TRUE(httpPort) << http.err();
    // A new proxy is started for each round, since the setting is passed in its environment.
    for (bool dontKeepAlive : {false, true}) {
        EnvChanges env = dontKeepAlive ? LocalEnv({{"KVXProxyDontKeepAlive", "1"}}) : LocalEnv();
        ProxyProcess proxy([&](int port) {
            return std::vector<std::string>{"-proxyfor", "127.0.0.1:" + std::to_string(*httpPort),
                                            std::to_string(port)};
        }, env);
        ASSERT_TRUE(proxy.ready()) << proxy.Output();
        // The time limit of 30 seconds turns a relay that hangs into a failed status, so the test
        // itself cannot hang here.
        auto r = run_program("/usr/bin/curl",
                             {"-s", "--max-time", "30", "http://127.0.0.1:" + std::to_string(proxy.port()) + "/page.txt"});
        EXPECT_EQ(r.status, 0) << r.err;
        // With the target closed after each reply, this is where a page cut off in the middle of
        // the transfer would show.
        EXPECT_EQ(r.out, body) << dontKeepAlive;
    }
}

// A client that stops reading is closed after the send time-out; the others
// are served meanwhile and after.
TEST(ProxyProgram, ProxyforClientThatStopsReadingIsClosed) {
    // The first byte chooses the part played: "f" brings the flood, anything else is echoed. The
    // flood is up to 256 times 1 MiB, more than socket buffers on the way can take in, and ends
    // early once sending fails.
    TestServer target([](int sock) {
        char buf[256];
        ssize_t r = ::recv(sock, buf, sizeof buf, 0);
        if (r <= 0) return;
        if (buf[0] == 'f') {
            std::string flood(1 << 20, 'f');
            for (int i = 0; i < 256 && SendText(sock, flood); ++i) {
            }
            return;
        }
        // The first bytes were already read to choose the part, so they are sent back here before
        // Echo takes over the rest.
        SendText(sock, std::string(buf, static_cast<size_t>(r)));
        Echo(sock);
    });
    ProxyProcess proxy([&](int port) {
        return std::vector<std::string>{"-proxyfor", "127.0.0.1:" + std::to_string(target.port()),
                                        std::to_string(port), "-debug", "1"};
    }, LocalEnv({{"KVXProxySendTimeout", "1"}}));
    ASSERT_TRUE(proxy.ready()) << proxy.Output();
    OwnedSocket stuck(testing_support::connect_loopback(proxy.port()));
    // A small receive buffer on a client that never reads fills at once, so the proxy soon finds
    // it cannot send and its time-out of one second starts to run.
    int small = 4096;
    ::setsockopt(stuck.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(SendText(stuck.fd, "flood"));
    // Waiting for the failure first makes sure that the next client meets a proxy that has already
    // been through it.
    ASSERT_TRUE(proxy.WaitOutput("   Connection #0 : Write to client failed\n", 30s)) << proxy.Output();
    OwnedSocket other(testing_support::connect_loopback(proxy.port()));
    ASSERT_TRUE(SendText(other.fd, "ping"));
    EXPECT_EQ(ReadExactly(other.fd, 4), "ping") << proxy.Output();
}

TEST(ProxyProgram, HelpNamesEveryOptionWithWhatItDoes) {
    auto r = run_program(ProxyPath(), {"-h"}, LocalEnv());
    ASSERT_EQ(r.status, 0);
    // The text searched for begins with a line break and the indent and ends with a space. That
    // way "-forward" is not found in the line of "-forwardKA", and a mention inside another
    // description does not count.
    for (const char* option : {"-forward", "-forwardKA", "-map", "-timeout", "-tunnel", "-test", "-sniff", "-untunnel",
                               "-untunnelKA", "-proxyfor", "-local", "-debug", "-h"})
        EXPECT_NE(r.out.find(std::string("\n       ") + option + " "), std::string::npos) << option;
}

// Every row must end the program at its start, with status 1 and the reason given. In "0,x1"
// neither item yields a port, which is refused in place of listening for nothing.
TEST(ProxyProgram, StartRefusesAPortListWithoutPortAndAnAllowListWithATypo) {
    const std::string at = "127.0.0.1:" + std::to_string(FreePort());
    struct Case {
        std::vector<std::string> args;
        EnvChanges env;
        // The start of the line depends on the mode: the keep-alive ends write "<E>", the others
        // "##". Some rows stop before the end of the message, as its full wording is checked in
        // the option tests.
        const char* said;
    } cases[] = {
        {{"-untunnel", "abc", at}, {}, "## No valid port in the port list abc\n"},
        {{"-untunnel", "0,x1", at}, {}, "## No valid port in the port list 0,x1\n"},
        {{"-untunnelKA", "abc", at}, {}, "<E> No valid port in the port list abc\n"},
        {{"-forwardKA", at}, {{"KVXProxyAllowedPeers", "10.0.0.1,10.0.0.x"}},
         "<E> KVXProxyAllowedPeers : 10.0.0.x is no IPv4 address\n"},
        {{"-untunnelKA", "7000", at}, {{"KVXProxyAllowedPeers", "10.0.0.256"}},
         "<E> KVXProxyAllowedPeers : 10.0.0.256 is no IPv4 address\n"},
        // A limit written wrong stops every mode that takes it.
        {{"-forward", at}, {{"KVXProxyPeerShare", "abc"}}, "## KVXProxyPeerShare : abc is no percentage from 1 to 100\n"},
        {{"-untunnel", "7000", at}, {{"KVXProxyPeerShare", "0"}},
         "## KVXProxyPeerShare : 0 is no percentage from 1 to 100\n"},
        {{"-proxyfor", at, std::to_string(FreePort())}, {{"KVXProxySendTimeout", "-1"}},
         "## KVXProxySendTimeout : -1 is no number of seconds (1 or more)\n"},
        {{"-tunnel", at, std::to_string(FreePort())}, {{"KVXProxyPeerShare", "101"}},
         "## KVXProxyPeerShare : 101 is no percentage from 1 to 100\n"},
        {{"-forwardKA", at}, {{"KVXProxySendTimeout", "30s"}},
         "<E> KVXProxySendTimeout : 30s is no number of seconds (1 or more)\n"},
        // So does a listening address that is none, rather than every address or a bind failure.
        {{"-proxyfor", at, std::to_string(FreePort())}, {{"KVXProxyListenAddress", "999.9.9.9"}},
         "## KVXProxyListenAddress : 999.9.9.9 is no IPv4 address (one of this machine's, as 127.0.0.1; unset: "
         "every address)\n"},
        {{"-forward", at}, {{"KVXProxyListenAddress", "::1"}}, "## KVXProxyListenAddress : ::1 is no IPv4 address"},
        {{"-tunnel", at, std::to_string(FreePort())}, {{"KVXProxyListenAddress", ""}},
         "## KVXProxyListenAddress : is empty (give one of this machine's IPv4 addresses, as 127.0.0.1, or 0.0.0.0 or "
         "unset it for every address)\n"},
        {{"-test", std::to_string(FreePort())}, {{"KVXProxyListenAddress", "localhost"}},
         "## KVXProxyListenAddress : localhost is no IPv4 address"},
        {{"-untunnelKA", "7000", at}, {{"KVXProxyListenAddress", "999.9.9.9"}},
         "<E> KVXProxyListenAddress : 999.9.9.9 is no IPv4 address"},
        {{"-untunnel", "7000", at}, {{"KVXProxyReadTimeout", "abc"}},
         "## KVXProxyReadTimeout : abc is no number of seconds (1 to 2147483)\n"},
        {{"-forward", at, "-timeout", "1h"}, {}, "## -timeout : 1h is no number of seconds"},
        {{"-proxyfor", at, "2147483648"}, {}, "## -proxyfor : 2147483648 is no port number (1 to 65535; 0 gives 13100)\n"},
        {{"-tunnel", at, "70000"}, {}, "## -tunnel : 70000 is no port number (1 to 65535)\n"},
        {{"-tunnel", at, "7000", "-debug", "2147483648"}, {},
         "## -debug : 2147483648 is no trace level (0 to 2147483647)\n"},
    };
    // The keep-alive ends take no peer share: a wrong one does not stop them.
    {
        // The block ends this proxy before the table runs, and its being ready is the whole check:
        // the same value stops -forward and -untunnel below.
        auto untunnelKA = StartUntunnelKA("7000", 2, {{"KVXProxyPeerShare", "abc"}});
        EXPECT_TRUE(untunnelKA->ready()) << untunnelKA->Output();
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.said);
        EnvChanges env = c.env;
        auto r = run_program(ProxyPath(), c.args, LocalEnv(env));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        // The reason alone is not enough. A proxy that complained and then announced itself as
        // ready would have started in spite of the bad setting.
        EXPECT_EQ(r.out.find("Ready for"), std::string::npos) << r.out;
    }
}

// Every mode that connects names the target it could not reach and why, at
// the default trace level: the client itself only sees its connection close.
TEST(ProxyProgram, AFailedConnectIsLoggedByEveryModeWithoutDebug) {
    const int dead = FreePort();  // nothing listens there
    const std::string target = "127.0.0.1:" + std::to_string(dead);
    const std::string refused = "Open connection on " + target + " failed (Connection refused.)\n";
    // Each mode learns its target in its own way: -proxyfor and -tunnel from the command line, the
    // others from the first bytes the client sends. The opening therefore differs per row, while
    // the target and the logged text stay the same.
    struct Case {
        const char* name;
        std::function<std::vector<std::string>(int port)> args;
        // The text that ProxyProcess waits for. The modes with a port list say "ports", those with
        // one listener "port".
        std::string ready;
        std::string opening;  // the client's first bytes
        // One for most modes; -untunnel tries five times before it gives up and logs each attempt.
        size_t lines;         // failed attempts
        std::string line;     // how each is logged
    };
    const Case cases[] = {
        {"-proxyfor", [&](int port) { return std::vector<std::string>{"-proxyfor", target, std::to_string(port)}; },
         "Listening on port ", "GET / HTTP/1.0\r\n\r\n", 1, "## " + refused},
        {"-tunnel", [&](int port) { return std::vector<std::string>{"-tunnel", target, std::to_string(port)}; },
         "Listening on ports ", "hello", 1, "## " + refused},
        {"-forward", [&](int port) { return std::vector<std::string>{"-forward", "127.0.0.1:" + std::to_string(port)}; },
         "Listening on port ", proxy::EncodeForwardHeader("127.0.0.1", dead) + "hi", 1, "## " + refused},
        {"-untunnel",
         [&](int port) {
             // The dead port is the one in the list, and the header in the client's opening names
             // it too, so the request gets as far as the connect.
             return std::vector<std::string>{"-untunnel", std::to_string(dead), "127.0.0.1:" + std::to_string(port)};
         },
         "Listening on port ", proxy::EncodeTunnelHeader(dead, false) + "hi", 5, "## " + refused},
        // The keep-alive end logs with its time stamp; it prints no ready line
        // at this level, so the client tries until the listener is there.
        {"-forwardKA",
         [&](int port) { return std::vector<std::string>{"-forwardKA", "127.0.0.1:" + std::to_string(port)}; },
         "TCP relay proxy", std::string(1, '\x09') + "127.0.0.1" + Le32(static_cast<uint32_t>(dead)) + Le32(80), 1,
         " <E> " + refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyProcess proxy(c.args, LocalEnv({{"KVXProxyTestRetryPause", "50"}}), c.ready);
        ASSERT_TRUE(proxy.ready()) << proxy.Output();
        int fd = -1;
        // The lambda keeps the socket of the attempt that worked in fd; a failed attempt leaves a
        // negative number there and is tried again.
        ASSERT_TRUE(testing_support::eventually([&] { return (fd = ConnectTo("127.0.0.1", proxy.port())) >= 0; },
                                                testing_support::scaled(10s)));
        OwnedSocket client(fd);
        ASSERT_TRUE(SendText(client.fd, c.opening));
        std::string rest;
        EXPECT_TRUE(ReadToClose(client.fd, &rest, testing_support::scaled(30s)));
        // The client may see its connection close before the log has been read, so the count is
        // waited for and not checked at once.
        EXPECT_TRUE(proxy.WaitCount(c.line, c.lines, testing_support::scaled(30s))) << proxy.Output();
        // Lines of the higher trace levels are indented by three spaces. None may appear, which
        // proves that the failure was logged without -debug.
        EXPECT_EQ(proxy.Output().find("\n   "), std::string::npos) << "only the default level: " << proxy.Output();
    }

    // -proxyfor without keep-alive connects again for each request: a target
    // gone since the last reply is named as well.
    std::atomic<int> ended{0};
    // Held by pointer so that the server can be taken down in the middle of the test while the
    // proxy and the client stay.
    auto server = std::make_unique<TestServer>([&](int sock) {
        char buf[256];
        if (::recv(sock, buf, sizeof buf, 0) <= 0) return;
        SendText(sock, "reply");
        while (::recv(sock, buf, sizeof buf, 0) > 0) {
        }
        ++ended;
    });
    // Built now, because the port can no longer be asked for once the server is gone. It stops
    // before the cause, so that any failed connect to this target is counted at the end.
    const std::string gone = "## Open connection on 127.0.0.1:" + std::to_string(server->port()) + " failed (";
    ProxyProcess proxy([&](int port) {
        return std::vector<std::string>{"-proxyfor", "127.0.0.1:" + std::to_string(server->port()),
                                        std::to_string(port)};
    }, LocalEnv({{"KVXProxyDontKeepAlive", "1"}, {"KVXProxyReadTimeout", ScaledSeconds(1s)}}));
    ASSERT_TRUE(proxy.ready()) << proxy.Output();
    OwnedSocket client(testing_support::connect_loopback(proxy.port()));
    ASSERT_TRUE(SendText(client.fd, "a"));
    EXPECT_EQ(ReadExactly(client.fd, 5), "reply");
    // The first target connection must be over before the server goes. Otherwise the proxy would
    // notice a lost connection and not a connect that fails.
    ASSERT_TRUE(testing_support::eventually([&] { return ended.load() == 1; })) << "the reply ends the target";
    server.reset();
    // The second request makes the proxy connect again, now to a port where nobody listens. The
    // client gets no reply, just the close.
    ASSERT_TRUE(SendText(client.fd, "b"));
    std::string rest;
    EXPECT_TRUE(ReadToClose(client.fd, &rest, testing_support::scaled(30s)));
    EXPECT_TRUE(proxy.WaitOutput(gone + "Connection refused.)\n", testing_support::scaled(30s))) << proxy.Output();
    // First and last place agree, so there was one failed connect: the first request did not cause
    // any, and the second was not tried repeatedly.
    EXPECT_EQ(proxy.Output().find(gone), proxy.Output().rfind(gone)) << proxy.Output();
}
