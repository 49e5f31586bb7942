// Clients that try to wear the server down: messages it drops without a
// reply, connections that stay silent, bursts of short connections. Each runs
// the server program on a formatted store.
#include "Eventually.h"
#include "HostilePeers.h"
#include "Loopback.h"
#include "QRNFCSMessage.h"
#include "TempDir.h"
#include "TestTime.h"
#include "qrnbasic.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <future>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

#ifdef QRN_TEST_CLIENT

namespace {

// The tasks a server holds besides its clients: the writer, the classifier
// and the cleaner, out of 200.
constexpr int kClientTasks = 197;

// A frame of subtype 5 (the protocol version, which only the server sends):
// length 16, message type 0, set version 9, subtype 5, version 6.
const std::string kServerOnlyFrame = "00000010000000000000000900000005" "00000006";

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

int thread_count(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

size_t incoming_files(const std::string& files) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(files + "/incoming")) n += e.is_regular_file();
    return n;
}

class HostileClients : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = dir_.file("data");
        files_ = dir_.file("files");
        fs::create_directories(data_);
        fs::create_directories(files_);
        env_ = {{"QRN_FS_DATA", data_}, {"QRN_FS_FILES", files_}, {"QRN_TRACE", std::nullopt},
                {"QRN_FS_TICK_MS", std::nullopt}, {"QRN_FS_IDLE_MS", std::nullopt},
                {"QRN_FS_MESSAGE_MS", std::nullopt}, {"QRN_FS_SEND_MS", std::nullopt},
                {"QRN_FS_PEER_SHARE", std::nullopt}};
        RunResult r = run_program(QRNFS_PROGRAM, {"-format"}, env_);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void TearDown() override {
        if (server_) stop();
    }
    void start(const EnvChanges& extra = {}, const std::vector<std::string>& options = {}) {
        EnvChanges env = env_;
        env.insert(env.end(), extra.begin(), extra.end());
        std::vector<std::string> args{"-port", "0", "-bind", "127.0.0.1"};
        args.insert(args.end(), options.begin(), options.end());
        server_ = std::make_unique<ChildProcess>(QRNFS_PROGRAM, args, env);
        std::optional<int> port = server_->read_port();
        ASSERT_TRUE(port) << server_->err();
        port_ = *port;
    }
    // Stops the server; returns what it wrote on its error stream.
    std::string stop() {
        server_->signal(SIGTERM);
        EXPECT_EQ(server_->wait_exit(60s), 0) << server_->err();
        std::string err = server_->err();
        server_.reset();
        return err;
    }
    std::vector<std::string> client_args(const std::string& script) {
        const std::string path = dir_.file("script" + std::to_string(++scripts_));
        std::ofstream(path) << script;
        return {"-server", "127.0.0.1:" + std::to_string(port_), path};
    }
    RunResult client(const std::string& script) { return run_program(QRN_TEST_CLIENT, client_args(script), {}, 60s); }
    // A connection that has received the protocol version (so the server has
    // given it a task).
    int open_connection() {
        const int sock = connect_loopback(port_);
        EXPECT_GE(sock, 0);
        std::string got;
        EXPECT_GT(read_some(sock, got, 20s), 0);
        return sock;
    }
    // Whether the server closes the connection before the time given.
    static bool closed_by_server(int sock, std::chrono::steady_clock::time_point until) {
        std::string got;
        while (std::chrono::steady_clock::now() < until) {
            const long n = read_some(sock, got, 1s);
            if (n == 0) return true;
        }
        return false;
    }

    TempDir dir_;
    std::string data_, files_;
    EnvChanges env_;
    std::unique_ptr<ChildProcess> server_;
    int port_ = 0;
    int scripts_ = 0;
};

}  // namespace

TEST_F(HostileClients, DroppedMessagesAreReportedOnceAndARunOfThemClosesTheConnection) {
    start();
    // Ten dropped messages (nine of a server's subtype, one unknown request
    // kind), then a request the server takes: served. Then a run of them.
    std::string script = "context\n";
    for (int i = 0; i < 9; ++i) script += "send-raw " + kServerOnlyFrame + "\n";
    script += "send-request 7 1 X___________________\nadmin 3\n";
    for (int i = 0; i < 64; ++i) script += "send-raw " + kServerOnlyFrame + "\n";
    script += "wait-close\n";
    RunResult r = client(script);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("> admin 3\n< status 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("< status -1\n< closed"), std::string::npos) << r.out;

    // Another client is served as before.
    r = client("context\nadmin 3\n");
    EXPECT_NE(r.out.find("> admin 3\n< status 0"), std::string::npos) << r.out;

    const std::string err = stop();
    EXPECT_EQ(count_of(err, " dropped: "), 1u) << err;
    EXPECT_NE(err.find("dropped: subtype 5 is not a request"), std::string::npos) << err;
    EXPECT_NE(err.find("64 messages in a row dropped"), std::string::npos) << err;
    EXPECT_NE(err.find(": 74 messages dropped in all"), std::string::npos) << err;
    EXPECT_EQ(err.find("Wrong version message subtype"), std::string::npos) << err;
}

TEST_F(HostileClients, SilentConnectionsAreClosedAndTheServerServesAgain) {
    // One address may hold every task here, so that the silent connections
    // take the whole table.
    // Limits of a second, stretched by the build's time factor.
    const std::string limit = std::to_string(scaled(1s).count());
    start({{"QRN_FS_IDLE_MS", limit}, {"QRN_FS_MESSAGE_MS", limit}, {"QRN_FS_PEER_SHARE", "100"}});
    const int quiet = thread_count(server_->pid());
    // Every client task the server has, taken by connections that send nothing.
    std::vector<int> idle;
    for (int i = 0; i < kClientTasks; ++i) idle.push_back(open_connection());
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (int sock : idle) {
        EXPECT_TRUE(closed_by_server(sock, until));
        ::close(sock);
    }
    RunResult r = client("context\nadmin 3\n");
    EXPECT_NE(r.out.find("> admin 3\n< status 0"), std::string::npos) << r.out;

    // A client that stops inside a put: closed, and its put dropped as for a
    // lost client, while it is still connected.
    const std::string Y = "Y___________________";
    ChildProcess stalled(QRN_TEST_CLIENT,
                         client_args("context\nbegin t\nsend-request 2 1 " + Y + "\nsend-header " + Y +
                                     " E1______________________________________ 1 100 0\nsend-data 50 0 #50\n"
                                     "sleep 30000\n"));
    bool opened = false, cleaned = false;
    testing_support::eventually(
        [&] {
            const size_t n = incoming_files(files_);
            opened = opened || n == 1;
            cleaned = opened && n == 0;
            return cleaned;
        },
        60s, 20ms);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(cleaned);
    // Its task ends once it has also finished the client's transaction.
    EXPECT_TRUE(eventually([&] { return thread_count(server_->pid()) <= quiet; }, 60s, 20ms));
    r = client("context\nbegin t\nrollback t\nstat " + Y + "\n");
    EXPECT_EQ(r.out.find("status -1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("size -1"), std::string::npos) << r.out;
    stalled.signal(SIGKILL);
    stalled.wait_exit(10s);

    // One that stops in the middle of a message.
    const int sock = open_connection();
    const std::string part = std::string("\x00\x00\x00\x64\x00\x00\x00\x00", 8);
    ASSERT_EQ(::send(sock, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    EXPECT_TRUE(closed_by_server(sock, std::chrono::steady_clock::now() + 30s));
    ::close(sock);

    const std::string err = stop();
    EXPECT_NE(err.find("closed: nothing received for " + limit + " ms"), std::string::npos) << err.substr(0, 2000);
}

TEST_F(HostileClients, ClientAfterABurstOfShortConnectionsIsServed) {
    // The accept loop's own 10-second wait: nothing reaps in between.
    start({{"QRN_FS_PEER_SHARE", "100"}});
    const int quiet = thread_count(server_->pid());
    std::vector<int> burst;
    for (int i = 0; i < kClientTasks; ++i) burst.push_back(open_connection());
    for (int sock : burst) ::close(sock);
    // Every client task has ended (its thread is gone) but none is reaped yet.
    testing_support::eventually([&] { return thread_count(server_->pid()) <= quiet; });
    ASSERT_LE(thread_count(server_->pid()), quiet);
    RunResult r = client("context\nadmin 3\n");
    EXPECT_NE(r.out.find("> context\n< status 0\n> admin 3\n< status 0"), std::string::npos) << r.out;
}

namespace {

// The bytes of one version message as a client sends it.
std::string frame_of(const vm_message& m) {
    EXPECT_EQ(vm_register(), 0);
    unsigned char* frame = nullptr;
    size_t size = 0;
    EXPECT_EQ(msg_encode(&m, &frame, &size), 0);
    std::string bytes(reinterpret_cast<const char*>(frame), size);
    mem_free(frame);
    return bytes;
}

std::string context_frame() {
    vm_message m;
    m.subtype = VM_CONTEXT;
    m.context = {"host", "linux", "user", 1, 0};
    return frame_of(m);
}

std::string get_frame(const std::string& name) {
    std::string copy = name;
    char* names[] = {copy.data(), nullptr};
    vm_message m;
    m.subtype = VM_REQUEST;
    m.request = {VM_REQ_GET, 1, names};
    return frame_of(m);
}

// Reads exactly n bytes (the socket's receive time-out bounds each wait).
bool read_bytes(int sock, std::string& into, size_t n) {
    into.resize(n);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(sock, into.data() + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// The subtype and status of the next message from the server; false when
// the server closed the connection or sent nothing for 10 s.
bool next_message(int sock, int32_t& subtype, int32_t& status) {
    std::string head, rest;
    if (!read_bytes(sock, head, 4)) return false;
    const uint32_t length = (uint32_t(uint8_t(head[0])) << 24) | (uint32_t(uint8_t(head[1])) << 16) |
                            (uint32_t(uint8_t(head[2])) << 8) | uint32_t(uint8_t(head[3]));
    if (length > MSG_FRAME_MAX || !read_bytes(sock, rest, length)) return false;
    const std::string frame = head + rest;
    auto* m = static_cast<vm_message*>(
        msg_decode(reinterpret_cast<const unsigned char*>(frame.data()), frame.size(), "server"));
    if (!m) return false;
    subtype = m->subtype;
    status = m->subtype == VM_STATUS ? m->status.status : 0;
    mem_free(m);
    return true;
}

// A client in this process, connected from `source`, that sends its
// context and gets one version: whether the server answered it whole.
bool version_got(int port, const char* source, const std::string& name) {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return false;
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    timeval wait{10, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    bool ok = ::bind(sock, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
              ::connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    int32_t subtype = -1, status = -1;
    ok = ok && next_message(sock, subtype, status) && subtype == VM_VERSION;
    const std::string request = context_frame() + get_frame(name);
    ok = ok && ::send(sock, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    ok = ok && next_message(sock, subtype, status) && subtype == VM_STATUS && status == 0;
    bool header = false;
    while (ok && next_message(sock, subtype, status) && subtype != VM_STATUS) header = header || subtype == VM_HEADER;
    ok = ok && header && subtype == VM_STATUS && status == 0;
    ::close(sock);
    err_clear();
    return ok;
}

// Bytes that the sockets of local port `port` (the server's ends of its
// connections) hold unsent or unacknowledged: what a peer that stopped
// reading has left in the server's send buffers.
size_t unsent_from_port(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the titles
    size_t total = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues) || state != "01") continue;  // established
        const size_t colon = local.find(':'), split = queues.find(':');
        if (colon == std::string::npos || split == std::string::npos) continue;
        if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
        total += std::stoul(queues.substr(0, split), nullptr, 16);
    }
    return total;
}

int fd_count(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

}  // namespace

// While peers misbehave in each of the ways below, a client that asks for a
// version is answered within a few of the attack's limits (which the test
// settings shorten to half a second, stretched by the build's time factor;
// unshortened they are 30 s and more), and once the attack ends every task
// and descriptor it took is free again. The attackers come from 127.0.0.1 and
// open as many connections as the server has client tasks; the legitimate
// client from 127.0.0.1 too, except where one address opens more than its
// share: then the legitimate one comes from 127.0.0.2.
TEST_F(HostileClients, MisbehavingPeersNeverKeepAClientWaiting) {
    const std::string V = "V___________________", BIG = "B___________________";
    const std::string E = "E1______________________________________";
    const std::string header = std::string("\x00\x00\x01\x00\x00\x00\x00\x00", 8);
    using Kind = HostileMode::Kind;
    auto mode = [](Kind kind, std::string prefix = {}, std::chrono::milliseconds interval = 1s) {
        HostileMode m;
        m.kind = kind;
        m.prefix = std::move(prefix);
        m.interval = interval;
        m.read_first = 20;  // the protocol version the server greets with
        return m;
    };
    // Connections of another local user (the tests run as root), from
    // `spread` loopback addresses in turn.
    auto other_user = [](HostileMode m, size_t spread) {
        m.owner = 65534;
        m.source = "127.0.0.2";
        m.spread = spread;
        return m;
    };
    // The same from IPv6 sockets holding IPv4-mapped addresses.
    auto mapped = [](HostileMode m) {
        m.v4_mapped = true;
        return m;
    };
    const std::string limit = std::to_string(scaled(500ms).count()), send_limit = std::to_string(scaled(1s).count());
    // The legitimate client's longest wait: a server that kept the attackers
    // past their shortened limits (to the unshortened ones of 30 s or more)
    // misses it.
    const auto prompt = scaled(8s);
    struct Case {
        const char* what;
        EnvChanges settings;
        size_t count;
        HostileMode mode;
        const char* source;  // of the legitimate client
        bool refused = false;  // the attack holds one user's share at once
        // The line the server says of the attackers when it evicts one for
        // the legitimate client; empty: it need not.
        std::string evicted = {};
    } cases[] = {
        {"slow payload", {{"QRN_FS_MESSAGE_MS", limit}}, kClientTasks, mode(Kind::drip, header, 100ms), "127.0.0.1"},
        {"partial headers", {{"QRN_FS_MESSAGE_MS", limit}}, kClientTasks, mode(Kind::partial, std::string(2, '\0')),
         "127.0.0.1"},
        {"silent at the connection limit", {{"QRN_FS_IDLE_MS", limit}, {"QRN_FS_PEER_SHARE", "100"}}, kClientTasks,
         mode(Kind::silent), "127.0.0.1"},
        {"one user over 100 addresses past its share", {}, 300, other_user(mode(Kind::silent), 100), "127.0.0.1",
         true},
        // An IPv6 socket that connects to 127.0.0.1 is its user as well.
        {"one user on IPv4-mapped sockets past its share", {}, 300, mapped(other_user(mode(Kind::silent), 100)),
         "127.0.0.1", true},
        {"two addresses trickling on every task",
         {{"QRN_FS_PEER_SHARE", "100"}, {"QRN_FS_MESSAGE_MS", std::to_string(scaled(60s).count())}}, kClientTasks,
         other_user(mode(Kind::drip, header, 500ms), 2), "127.0.0.1", false, "closed a connection of local user 65534"},
        {"readers that stop reading", {{"QRN_FS_SEND_MS", send_limit}}, 20,
         mode(Kind::stop_reading, context_frame() + get_frame(BIG)), "127.0.0.1"},
        // Gets whose reply is never taken, on every task, within a send
        // limit longer than the client may wait: one gives up its task.
        {"readers that stop reading on every task",
         {{"QRN_FS_PEER_SHARE", "100"}, {"QRN_FS_SEND_MS", std::to_string((prompt + scaled(4s)).count())}},
         kClientTasks, other_user(mode(Kind::stop_reading, context_frame() + get_frame(BIG)), 3), "127.0.0.1", false,
         "closed a connection of local user 65534"},
    };
    // A version to ask for, and one too large for the socket buffers of a
    // reader that stops reading.
    std::string big(12 << 20, '\0');
    std::mt19937 rng(7);
    for (char& c : big) c = static_cast<char>(rng());
    const std::string big_file = dir_.file("big");
    std::ofstream(big_file, std::ios::binary) << big;
    start();
    RunResult r = client("context\nbegin t\nput " + V + ":" + E + ":1:hello " + BIG + ":" + E + ":1:@" + big_file +
                         "\ncommit1 t\ncommit2 t\n");
    ASSERT_EQ(r.out.find("status -1"), std::string::npos) << r.out;
    stop();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.mode.owner && ::geteuid() != 0) {
            std::printf("[ SKIPPED  ] %s: connections of another local user need a test run as root\n", c.what);
            continue;
        }
        start(c.settings);
        const int quiet_threads = thread_count(server_->pid()), quiet_fds = fd_count(server_->pid());
        auto served = [&] { return version_got(port_, c.source, V); };
        {
            HostilePeers attack(port_, c.count, c.mode);
            EXPECT_GT(attack.opened(), 0u);
            const auto begun = std::chrono::steady_clock::now();
            bool ok = false;
            while (!ok && std::chrono::steady_clock::now() < begun + scaled(30s)) {
                ok = served();
                if (!ok) std::this_thread::sleep_for(50ms);
            }
            const auto waited = std::chrono::steady_clock::now() - begun;
            // Kept in the test's record (--gtest_output) for comparing builds.
            ::testing::Test::RecordProperty(
                std::string("ms beside ") + c.what,
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
            EXPECT_TRUE(ok);
            EXPECT_LT(waited, prompt) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                                      << " ms";
            if (c.mode.kind == Kind::stop_reading && c.evicted.empty()) {
                // Their tasks end by the send limit, while they still hold
                // their connections (by the unshortened one, too late).
                EXPECT_TRUE(eventually([&] { return thread_count(server_->pid()) <= quiet_threads; }, prompt, 50ms));
            }
        }
        EXPECT_TRUE(eventually(
            [&] { return thread_count(server_->pid()) <= quiet_threads && fd_count(server_->pid()) <= quiet_fds; },
            scaled(60s), 50ms));
        EXPECT_TRUE(served());
        const std::string err = stop();
        if (c.refused) {
            EXPECT_NE(err.find("refused: local user 65534 holds 98 client tasks already"), std::string::npos)
                << err.substr(0, 3000);
        }
        if (!c.evicted.empty()) {
            EXPECT_NE(err.find(c.evicted), std::string::npos) << err.substr(0, 3000);
        }
        // Whatever the attack, no task was taken from our own user.
        EXPECT_EQ(err.find("closed a connection of local user " + std::to_string(::geteuid()) + " "), std::string::npos)
            << err.substr(0, 3000);
    }
}

namespace {

// Whether the server's memory tells what it holds: ThreadSanitizer keeps its
// own record of every thread that ever ran, which is never given back.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMemoryTells = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kMemoryTells = false;
#else
constexpr bool kMemoryTells = true;
#endif
#else
constexpr bool kMemoryTells = true;
#endif

// The server's resident memory, in kB (0 when it cannot be read).
long resident_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// A connection to the server from `source` (a loopback address), or -1;
// every read on it waits at most 10 s.
int connect_from(int port, const char* source) {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    timeval wait{10, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::bind(sock, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(sock);
        return -1;
    }
    return sock;
}

// Whether the server gave the connection a task: it greets it with the
// protocol version (a refused one is closed without a word).
bool greeted(int sock) {
    EXPECT_EQ(vm_register(), 0);  // the codec of what the server sends
    int32_t subtype = -1, status = -1;
    return next_message(sock, subtype, status) && subtype == VM_VERSION;
}

bool send_bytes(int sock, const std::string& bytes) {
    return ::send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string request_frame(int32_t kind, const std::string& name) {
    std::string copy = name;
    char* names[] = {copy.data(), nullptr};
    vm_message m;
    m.subtype = VM_REQUEST;
    m.request = {kind, 1, names};
    return frame_of(m);
}

std::string admin_frame(int32_t operation) {
    vm_message m;
    m.subtype = VM_ADMIN;
    m.admin = {operation, ""};
    return frame_of(m);
}

std::string status_frame(int32_t status) {
    vm_message m;
    m.subtype = VM_STATUS;
    m.status = {status, nullptr};
    return frame_of(m);
}

// The next message is a status of `want`.
bool status_got(int sock, int32_t want) {
    int32_t subtype = -1, status = -1;
    return next_message(sock, subtype, status) && subtype == VM_STATUS && status == want;
}

// Who attacks: `count` connections from `source` (empty: 127.0.0.1) and the
// `spread - 1` addresses after it in turn, owned by `owner` when set
// (another local user), that send `begun` (the start of a message) and then
// nothing.
struct Attacker {
    std::string source;
    size_t count;
    std::optional<uid_t> owner;
    std::string begun;
    size_t spread = 1;
};

struct ShareCase {
    const char* what;
    EnvChanges settings;
    std::vector<Attacker> attackers;
    // The start of the peer the server names as giving up a task to the
    // legitimate client; empty: the client finds a task free.
    std::string evicted;
};

class SharedTasks : public HostileClients {
protected:
    // While the attackers hold their connections, a client from 127.0.0.1
    // (this test's user) asks for a version and is answered; then the attack
    // ends and every task, descriptor and byte it took is free again.
    void expect_served_beside(const ShareCase& c) {
        SCOPED_TRACE(c.what);
        const std::string V = "V___________________", E = "E1______________________________________";
        start(c.settings);
        if (!stored_) {
            RunResult r = client("context\nbegin t\nput " + V + ":" + E + ":1:hello\ncommit1 t\ncommit2 t\n");
            ASSERT_EQ(r.out.find("status -1"), std::string::npos) << r.out;
            stored_ = true;
        }
        ASSERT_TRUE(eventually([&] { return version_got(port_, "127.0.0.1", V); }, scaled(60s), 50ms));
        const int quiet_threads = thread_count(server_->pid()), quiet_fds = fd_count(server_->pid());
        const long quiet_kb = resident_kb(server_->pid());
        {
            std::vector<std::unique_ptr<HostilePeers>> attack;
            for (const Attacker& a : c.attackers) {
                HostileMode mode;
                mode.kind = a.begun.empty() ? HostileMode::Kind::silent : HostileMode::Kind::partial;
                mode.prefix = a.begun;
                mode.read_first = 20;  // the protocol version the server greets with
                mode.source = a.source;
                mode.spread = a.spread;
                mode.owner = a.owner;
                attack.push_back(std::make_unique<HostilePeers>(port_, a.count, mode));
                EXPECT_GT(attack.back()->opened(), 0u) << a.source;
            }
            // Unshortened, the attackers' connections would hold their tasks
            // for the idle limit of 5 minutes: ten times longer than this.
            EXPECT_TRUE(eventually([&] { return version_got(port_, "127.0.0.1", V); }, scaled(30s), 50ms));
        }
        EXPECT_TRUE(eventually(
            [&] { return thread_count(server_->pid()) <= quiet_threads && fd_count(server_->pid()) <= quiet_fds; },
            scaled(60s), 50ms));
        if (kMemoryTells) {
            EXPECT_TRUE(eventually([&] { return resident_kb(server_->pid()) <= 2 * quiet_kb; }, scaled(60s), 50ms))
                << resident_kb(server_->pid()) << " kB against " << quiet_kb << " kB idle";
        }
        EXPECT_TRUE(version_got(port_, "127.0.0.1", V));
        const std::string err = stop();
        const std::string us = "local user " + std::to_string(::geteuid());
        if (!c.evicted.empty()) {
            EXPECT_NE(err.find("closed a connection of " + c.evicted), std::string::npos) << err.substr(0, 3000);
            EXPECT_NE(err.find(") to serve " + us), std::string::npos) << err.substr(0, 3000);
        }
        // No peer ever took a task from ours.
        EXPECT_EQ(err.find("closed a connection of " + us + " "), std::string::npos) << err.substr(0, 3000);
        // The refusals and evictions are operators' lines, not a developer's.
        EXPECT_EQ(err.find("Program warning"), std::string::npos) << err.substr(0, 3000);
    }

    bool stored_ = false;  // the version asked for is in the store
};

}  // namespace

// One local user that spreads its connections over many loopback addresses
// is one peer: past its share it is refused whichever address it uses, and
// holding every task it gives one up to another user's newcomer, its
// connection idle the longest (or its message waiting the longest) closed.
TEST_F(SharedTasks, OneUserOverManyAddressesNeverKeepsAClientOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "connections owned by another local user need a test run as root";
    const uid_t nobody = 65534;
    const std::string them = "local user " + std::to_string(nobody);
    const std::string begun(2, '\0');  // half a length field
    const ShareCase cases[] = {
        {"one user over 100 addresses holding every task",
         {{"QRN_FS_PEER_SHARE", "100"}},
         {{"127.0.0.2", 220, nobody, "", 100}},
         them},
        // At the default share of half the tasks (98), whatever the address.
        {"one user over three addresses at its share", {}, {{"127.0.0.2", 198, nobody, "", 3}}, ""},
        // Messages begun and never finished, whose own limit is out of reach:
        // the connection whose message has waited longest gives up its task.
        {"one user over three addresses with messages begun",
         {{"QRN_FS_MESSAGE_MS", "600000"}, {"QRN_FS_PEER_SHARE", "100"}},
         {{"127.0.0.2", 198, nobody, begun, 3}},
         them},
    };
    for (const ShareCase& c : cases) expect_served_beside(c);
}

// Every local user connects from 127.0.0.1: another user's connections are
// another peer than ours, however many it opens.
TEST_F(SharedTasks, AnotherLocalUserNeverKeepsOurClientOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "connections owned by another local user need a test run as root";
    const uid_t nobody = 65534;
    const std::string them = "local user " + std::to_string(nobody);
    const ShareCase cases[] = {
        // Its share of the tasks, which left no task to any other local
        // client while loopback was one peer.
        {"another local user at its share", {}, {{"", 98, nobody, ""}}, ""},
        {"another local user holding every task", {{"QRN_FS_PEER_SHARE", "100"}}, {{"", 200, nobody, ""}}, them},
    };
    for (const ShareCase& c : cases) expect_served_beside(c);
}

// A crowd of local users that keeps reopening the connections the server
// closes for one another keeps every task taken and the server evicting all
// the time, and each user wants as many connections as its cap, many times
// the tasks in all. Each eviction gives the newcomer its task at once,
// without waiting for the task it displaced to finish closing, and what the
// tasks cannot take is turned away as it comes instead of queueing ahead of
// the next client: another user's request beside the crowd is answered
// within its time on a quiet server plus a second.
TEST_F(HostileClients, ACrowdChurningEvictionsKeepsNoNewcomerWaiting) {
    if (::geteuid() != 0) GTEST_SKIP() << "connections owned by other local users need a test run as root";
    const std::string V = "V___________________", E = "E1______________________________________";
    struct Crowd {
        const char* what;
        unsigned users, reopens_per_s;
    } const crowds[] = {
        {"32 users reopening what is evicted", 32, 100},
    };
    start();
    RunResult r = client("context\nbegin t\nput " + V + ":" + E + ":1:hello\ncommit1 t\ncommit2 t\n");
    ASSERT_EQ(r.out.find("status -1"), std::string::npos) << r.out;
    ASSERT_TRUE(eventually([&] { return version_got(port_, "127.0.0.1", V); }, scaled(60s), 50ms));
    // A request from this test's user, timed; the server's error stream is
    // taken in meanwhile, so that its eviction lines never fill the pipe.
    auto timed_request = [&] {
        const auto begun = std::chrono::steady_clock::now();
        auto got = std::async(std::launch::async, [&] { return version_got(port_, "127.0.0.1", V); });
        while (got.wait_for(0ms) != std::future_status::ready) server_->wait_for("\x01", 10ms, true);
        return std::make_pair(got.get(), std::chrono::steady_clock::now() - begun);
    };
    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    for (const Crowd& c : crowds) {
        SCOPED_TRACE(c.what);
        std::chrono::steady_clock::duration quiet{};
        for (int i = 0; i < 3; ++i) {
            const auto [ok, took] = timed_request();
            ASSERT_TRUE(ok);
            quiet = std::max(quiet, took);
        }
        const int quiet_threads = thread_count(server_->pid());
        {
            // Each user wants as many connections as one peer may hold (its
            // cap, half the tasks), so that the crowd wants many times the
            // tasks there are and its surplus fills the listen queue ahead of
            // the newcomer, unless the server turns it away as fast as it
            // comes.
            const unsigned per_user = kClientTasks / 2;
            testing_support::ChurningCrowd crowd(port_, c.users, per_user, c.reopens_per_s, scaled(120s));
            ASSERT_EQ(crowd.users(), c.users);
            // Every user at its count: what the tasks cannot hold waits in
            // the listen queue, or has been turned away.
            ASSERT_TRUE(crowd.all_at_full_count(scaled(60s)));
            // The crowd holds every task and evicts all the time.
            const size_t before = count_of(server_->err(), "closed a connection of local user 61");
            ASSERT_TRUE(eventually(
                [&] {
                    server_->wait_for("\x01", 10ms, true);
                    return count_of(server_->err(), "closed a connection of local user 61") >= before + 200;
                },
                scaled(60s), 1ms));
            for (int i = 0; i < 3; ++i) {
                const size_t evicted = count_of(server_->err(), "closed a connection of local user 61");
                const auto [ok, took] = timed_request();
                EXPECT_TRUE(ok);
                EXPECT_LT(took, quiet + scaled(1s)) << ms(took) << " ms beside the crowd, " << ms(quiet) << " ms quiet";
                ::testing::Test::RecordProperty(std::string("ms beside ") + c.what, static_cast<int>(ms(took)));
                // Still churning while the request waited.
                EXPECT_GT(count_of(server_->err(), "closed a connection of local user 61"), evicted);
            }
        }
        // The crowd gone, every task it took ends.
        EXPECT_TRUE(eventually(
            [&] {
                server_->wait_for("\x01", 10ms, true);
                return thread_count(server_->pid()) <= quiet_threads;
            },
            scaled(60s), 50ms));
        EXPECT_TRUE(version_got(port_, "127.0.0.1", V));
    }
    const std::string err = stop();
    EXPECT_EQ(err.find("Program warning"), std::string::npos) << err.substr(0, 2000);
}

// When every task is taken, a peer above its fair share gives up its
// connection that waits for its client first, and then one whose request is
// being worked on: being at work protects a task only up to the fair share.
// An administrator of our user locks the store, so that the requests of
// another local user wait for it while they hold every task but two.
TEST_F(SharedTasks, ATaskAtWorkGoesOnlyWhenItsPeerIsAboveItsShare) {
    if (::geteuid() != 0) GTEST_SKIP() << "connections owned by another local user need a test run as root";
    start({{"QRN_FS_PEER_SHARE", "100"}}, {"-verbose"});
    const std::string V = "V___________________";
    // Closed however the test ends: the server's stop waits for its clients.
    struct Sockets {
        std::vector<int> fds;
        ~Sockets() {
            for (int fd : fds) ::close(fd);
        }
    } socks;
    // A socket belongs to the file-system user of the thread that makes it.
    auto open_from = [&](const char* source, std::optional<uid_t> owner = std::nullopt) {
        const int own = owner ? ::setfsuid(*owner) : -1;
        const int sock = connect_from(port_, source);
        if (owner) ::setfsuid(static_cast<uid_t>(own));
        if (sock >= 0) socks.fds.push_back(sock);
        return sock;
    };
    const uid_t nobody = 65534;
    const int admin = open_from("127.0.0.1");
    ASSERT_TRUE(admin >= 0 && greeted(admin));
    ASSERT_TRUE(send_bytes(admin, context_frame()) && status_got(admin, 0));
    ASSERT_TRUE(send_bytes(admin, admin_frame(2)) && status_got(admin, 0));  // lock
    ASSERT_TRUE(send_bytes(admin, status_frame(0)));
    // The longest idle connection of the other user, then its stats, from
    // two addresses in turn.
    const int idle = open_from("127.0.0.2", nobody);
    ASSERT_TRUE(idle >= 0 && greeted(idle));
    constexpr int kWorking = 195;
    std::vector<int> working;
    for (int i = 0; i < kWorking; ++i) {
        const int sock = open_from(i % 2 ? "127.0.0.2" : "127.0.0.3", nobody);
        ASSERT_TRUE(sock >= 0 && greeted(sock)) << i;
        ASSERT_TRUE(send_bytes(sock, context_frame() + request_frame(VM_REQ_STAT, V)) && status_got(sock, 0)) << i;
        working.push_back(sock);
        // What the server traces is taken in now and then, so that its
        // error stream never fills.
        if (i % 32 == 31) server_->wait_for("\x01", 1ms, true);
    }
    // Every stat has reached the store, where it waits for the lock.
    ASSERT_TRUE(eventually(
        [&] {
            server_->wait_for("\x01", 20ms, true);  // takes in what the server wrote
            return count_of(server_->err(), ": stat(1)\n") == size_t{kWorking};
        },
        scaled(60s), 20ms))
        << count_of(server_->err(), ": stat(1)\n");

    // Every task is taken: our newcomer takes the idle one.
    const int first = open_from("127.0.0.4");
    ASSERT_GE(first, 0);
    EXPECT_TRUE(greeted(first));
    std::string got;
    EXPECT_EQ(read_some(idle, got, 20s), 0) << "the idle connection was not closed";
    // The next one takes a task at work: the other user still holds 195 of
    // 197, above its fair share of half. (Its connection is shut down at
    // once; its task record comes free when the task next reaches the
    // connection, here once the store is unlocked.)
    const int second = open_from("127.0.0.5");
    ASSERT_GE(second, 0);
    EXPECT_TRUE(eventually(
        [&] {
            server_->wait_for("\x01", 20ms, true);
            return server_->err().find("(which held 195) to serve") != std::string::npos;
        },
        scaled(20s), 20ms))
        << server_->err().substr(0, 3000);

    // Unlocked, every request still at work is answered whole; the one
    // whose task was taken was closed.
    ASSERT_TRUE(send_bytes(admin, admin_frame(10)) && status_got(admin, 0));
    int answered = 0, closed = 0;
    for (int sock : working) {
        int32_t subtype = -1, status = -1;
        if (next_message(sock, subtype, status) && subtype == VM_HEADER && status_got(sock, 0)) ++answered;
        else ++closed;
    }
    EXPECT_EQ(answered, kWorking - 1);
    EXPECT_EQ(closed, 1);
    for (int sock : socks.fds) ::close(sock);
    socks.fds.clear();
    const std::string err = stop();
    const std::string us = "local user " + std::to_string(::geteuid());
    EXPECT_NE(err.find("closed a connection of local user 65534 (which held 196) to serve " + us), std::string::npos)
        << err.substr(0, 3000);
    EXPECT_NE(err.find("closed a connection of local user 65534 (which held 195) to serve " + us), std::string::npos)
        << err.substr(0, 3000);
    EXPECT_EQ(count_of(err, "closed a connection of "), 2u);
}

// An administrator's listing that its peer stops reading holds up that peer
// alone: the rows are sent after the data lock is released, so a client's
// get is served at once while the listing's send waits on the stalled peer.
TEST_F(HostileClients, AListingItsPeerStopsReadingKeepsNoClientWaiting) {
    const std::string V = "V___________________";
    const std::string E = "E1______________________________________";
    start();
    // Enough versions (60000) that their listing overflows the socket
    // buffers of a peer that reads nothing, the server's send buffer grown
    // to its largest (4 MB by default) included.
    std::string script = "context\nbegin t\nput " + V + ":" + E + ":1:hello\ncommit1 t\ncommit2 t\n";
    constexpr int kBatches = 240, kPerBatch = 250;
    for (int b = 0; b < kBatches; ++b) {
        const std::string t = "t" + std::to_string(b);
        script += "begin " + t + "\nput";
        for (int i = 0; i < kPerBatch; ++i) {
            char id[32];
            std::snprintf(id, sizeof id, "L%019d", b * kPerBatch + i);
            script += std::string(" ") + id + ":" + E + ":1:x";
        }
        script += "\ncommit1 " + t + "\ncommit2 " + t + "\n";
    }
    RunResult r = run_program(QRN_TEST_CLIENT, client_args(script), {}, scaled(180s));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.find("status -1"), std::string::npos) << r.out.substr(0, 2000);
    // Served once the classifier has taken in the new versions.
    ASSERT_TRUE(eventually([&] { return version_got(port_, "127.0.0.1", V); }, scaled(120s), 200ms));

    vm_message admin;
    admin.subtype = VM_ADMIN;
    admin.admin = {11, ""};  // the version table
    HostileMode stall;
    stall.kind = HostileMode::Kind::stop_reading;
    stall.prefix = context_frame() + frame_of(admin);
    stall.read_first = 20;  // the protocol version the server greets with
    HostilePeers peer(port_, 1, stall);
    ASSERT_EQ(peer.opened(), 1u);
    // The listing is under way, its send blocked on the full buffers: more
    // of it waits in the server's send buffer than the peer's small receive
    // buffer takes in.
    ASSERT_TRUE(eventually([&] { return unsent_from_port(port_) >= 4096; }, scaled(60s), 20ms))
        << unsent_from_port(port_) << " bytes unsent";
    // A get that waited for the listing's send would wait for its send limit
    // of 30 s.
    for (int i = 0; i < 3; ++i) {
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_TRUE(version_got(port_, "127.0.0.1", V));
        const auto waited = std::chrono::steady_clock::now() - begun;
        EXPECT_LT(waited, scaled(5s)) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                                      << " ms";
    }
}

namespace {

std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool private_save_file(const std::string& path) {
    return fs::is_regular_file(fs::symlink_status(path)) &&
           (fs::status(path).permissions() & fs::perms::all) == (fs::perms::owner_read | fs::perms::owner_write) &&
           read_all(path).compare(12, 5, std::string("dir0\0", 5)) == 0;
}

}  // namespace

TEST_F(HostileClients, SavesReplaceTheirNameAndTouchNothingElse) {
    const std::string saves = dir_.file("saves"), outside = dir_.file("outside");
    fs::create_directories(saves);
    fs::create_directories(outside);
    fs::permissions(saves, fs::perms::owner_all);
    std::ofstream(outside + "/victim") << "keep";
    start({{"QRN_FS_TICK_MS", "50"}}, {"-save_dir", saves});
    const std::string E = "E1______________________________________";
    std::string put = "context\nbegin t\nput";
    for (int i = 0; i < 3; ++i) put += " V" + std::to_string(i) + "__________________:" + E + ":1:version" + std::to_string(i);
    RunResult r = client(put + "\ncommit1 t\ncommit2 t\nadmin 5\n");
    ASSERT_EQ(r.out.find("status -1"), std::string::npos) << r.out;

    // A hard link to a table of the store, an older save, a symbolic link.
    const std::string elements = data_ + "/elements";
    fs::create_hard_link(elements, saves + "/hard");
    std::ofstream(saves + "/older") << "older save";
    fs::permissions(saves + "/older", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                          fs::perms::others_read);
    fs::create_symlink(outside + "/victim", saves + "/soft");
    r = client("context\nadmin 6 hard\nadmin 6 older\nadmin 6 soft\n");
    EXPECT_EQ(r.out.find("status -1"), std::string::npos) << r.out;
    for (const char* name : {"hard", "older", "soft"}) EXPECT_TRUE(private_save_file(saves + "/" + name)) << name;
    // The table was never written through the link (the daemons may change
    // it meanwhile, but never into a save file).
    EXPECT_NE(read_all(elements).compare(12, 5, std::string("dir0\0", 5)), 0);
    EXPECT_EQ(fs::hard_link_count(elements), 1u);
    EXPECT_EQ(read_all(outside + "/victim"), "keep");

    // The store starts again and serves every version.
    stop();
    start();
    const std::string got = dir_.file("got");
    fs::create_directories(got);
    RunResult g = run_program(QRN_TEST_CLIENT,
                              client_args("context\nget V0__________________ V1__________________ V2__________________\n"),
                              {{"QRN_TEST_CLIENT_SAVE", got}}, 60s);
    EXPECT_EQ(g.out.find("status -1"), std::string::npos) << g.out;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(read_all(got + "/V" + std::to_string(i) + "__________________"), "version" + std::to_string(i));
    stop();

    // Save folders the server refuses to start with.
    fs::permissions(saves, fs::perms::group_write, fs::perm_options::add);
    for (const std::string& folder : {data_, files_, data_ + "/x", saves}) {
        fs::create_directories(folder);
        RunResult bad = run_program(QRNFS_PROGRAM, {"-port", "0", "-bind", "127.0.0.1", "-save_dir", folder}, env_, 60s);
        EXPECT_EQ(bad.status, 1) << folder;
        EXPECT_NE(bad.err.find("Save folder"), std::string::npos) << bad.err;
    }
}

#endif
