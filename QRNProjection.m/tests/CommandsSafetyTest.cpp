// What the commands refuse to read or write (inputs and outputs that are not
// regular files, a file that changes while it is put) and how they end when
// the server does not answer: a listener that accepts and says nothing, one
// that stops after the protocol version, one whose queue is full.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "FakeServer.h"
#include "Loopback.h"
#include "MemoryOps.h"
#include "QRNPProtocol.h"
#include "TempDir.h"
#include "TestTime.h"
#include "qrnbasic.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string C1 = "CONTENT_1___________";
const std::string E1 = "ELEMENT_1___________";

std::string frame(const std::vector<uint32_t>& words) {
    std::string out;
    auto put = [&out](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
    };
    put(static_cast<uint32_t>(words.size() * 4));
    for (uint32_t w : words) put(w);
    return out;
}
// Message type 0, set version 9, then the subtype and its fields.
const std::string kVersionFrame = frame({0, 9, 5, 6});
const std::string kStatusZero = frame({0, 9, 9, 0, 0});  // status 0, empty text

bool read_exactly(int sock, size_t n, std::string& into) {
    into.assign(n, '\0');
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(sock, into.data() + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}
bool read_frame(int sock) {
    std::string head, body;
    if (!read_exactly(sock, 4, head)) return false;
    const uint32_t n = (uint32_t(uint8_t(head[0])) << 24) | (uint32_t(uint8_t(head[1])) << 16) |
                       (uint32_t(uint8_t(head[2])) << 8) | uint32_t(uint8_t(head[3]));
    return n <= (1u << 20) && read_exactly(sock, n, body);
}

// A listener on 127.0.0.1 that accepts and then, by its mode, says nothing,
// sends only the protocol version, or answers the context at once and every
// later request after a delay.
class QuietServer {
public:
    enum class Mode { Silent, VersionOnly, SlowAnswers };
    explicit QuietServer(Mode mode, std::chrono::milliseconds delay = 0ms, int backlog = SOMAXCONN)
        : mode_(mode), delay_(delay) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener_, backlog) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        if (backlog != 0) thread_ = std::thread([this] { run(); });
    }
    ~QuietServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int s : accepted_) ::close(s);
        ::close(listener_);
    }
    QuietServer(const QuietServer&) = delete;
    QuietServer& operator=(const QuietServer&) = delete;
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

private:
    void run() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int s = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0) continue;
            accepted_.push_back(s);
            if (mode_ == Mode::Silent) continue;
            ::send(s, kVersionFrame.data(), kVersionFrame.size(), MSG_NOSIGNAL);
            if (mode_ == Mode::VersionOnly) continue;
            if (!read_frame(s)) continue;  // the context
            ::send(s, kStatusZero.data(), kStatusZero.size(), MSG_NOSIGNAL);
            while (!stop_ && read_frame(s)) {
                std::this_thread::sleep_for(delay_);
                ::send(s, kStatusZero.data(), kStatusZero.size(), MSG_NOSIGNAL);
            }
        }
    }
    Mode mode_;
    std::chrono::milliseconds delay_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<int> accepted_;
    std::thread thread_;
};

class CommandSafety : public ::testing::Test {
protected:
    static EnvChanges env(const std::string& server) {
        return {{"QRN_FILE_SERVER", server}, {"QRN_TRACE", std::nullopt}, {"QRN_REPLY_TIMEOUT", "1"},
                {"QRN_CONNECT_TIMEOUT", "1"}};
    }
    std::vector<std::string> files_in_dir() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    fake::Server server_;
    TempDir dir_;
};

}  // namespace

#if defined(QRN_PUT_PROGRAM) && defined(QRN_GET_PROGRAM) && defined(QRN_DELETE_PROGRAM)

TEST_F(CommandSafety, PutRefusesWhatIsNotARegularFileBeforeConnecting) {
    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string input, message;
    } cases[] = {
        {"/dev/zero", "is not a regular file (a device)"},
        {"/dev/urandom", "is not a regular file (a device)"},
        {fifo, "is not a regular file (a FIFO)"},
        {dir_.str(), "is not a regular file (a folder)"},
        {"/proc/self/status", "holds more than its size of 0 bytes"},
    };
    for (const Case& k : cases) {
        RunResult r = run_program(QRN_PUT_PROGRAM, {k.input, C1, E1, "y"}, env(server_.address()));
        EXPECT_EQ(r.status, 1) << k.input << "\n" << r.err;
        EXPECT_NE(r.err.find("File \"" + k.input + "\" " + k.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(server_.accepted(), 0);
    EXPECT_TRUE(server_.versions().empty());
}

TEST_F(CommandSafety, GetWritesOnlyARegularFileAndKeepsItsMode) {
    server_.store(C1, memops::noise(70000, 5));
    const std::string fifo = dir_.file("fifo"), victim = dir_.write("victim", "keep"), link = dir_.file("link");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(victim, link);
    std::vector<std::string> refused{fifo, link, dir_.str()};
    const std::string device = dir_.file("device");
    if (::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0) refused.push_back(device);  // as root only
    for (const std::string& out : refused) {
        RunResult r = run_program(QRN_GET_PROGRAM, {C1, out}, env(server_.address()));
        EXPECT_EQ(r.status, 1) << out << "\n" << r.err;
        EXPECT_NE(r.err.find("Output \"" + out + "\" is not a regular file"), std::string::npos) << r.err;
    }
    EXPECT_EQ(server_.accepted(), 0);
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(victim), "keep");

    // An existing file keeps its mode; a new one gets 0666 less the umask.
    const std::string mine = dir_.write("mine", "older");
    fs::permissions(mine, fs::perms::owner_read | fs::perms::owner_write);
    RunResult r = run_program(QRN_GET_PROGRAM, {C1, mine}, env(server_.address()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(mine) == memops::noise(70000, 5));
    EXPECT_EQ(fs::status(mine).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const std::string fresh = dir_.file("fresh");
    r = run_program(QRN_GET_PROGRAM, {C1, fresh}, env(server_.address()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(static_cast<mode_t>(fs::status(fresh).permissions() & fs::perms::all), 0666 & ~mask);
}

// A file changed while the put reads it fails the put, and nothing is
// committed: rewritten in place with the same size (only its change time
// tells), or replaced by another file under its name. The server stops
// reading after the first data blocks, so that the put is held inside its read
// of a file far larger than what the connection can buffer; the file is
// changed then, and the server reads on.
TEST_F(CommandSafety, AFileChangedWhileItIsPutIsNotStored) {
    const size_t size = size_t(24) << 20;
    const std::string before = memops::noise(size, 7), after = memops::noise(size, 8);
    struct Case {
        const char* what;
        void (*change)(const std::string& path, const std::string& bytes);
        std::string message;
    };
    const Case cases[] = {
        {"rewritten in place",
         [](const std::string& path, const std::string& bytes) {
             const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
             ::close(fd);
         },
         "changed while it was read"},
        {"replaced under its name",
         [](const std::string& path, const std::string& bytes) {
             {
                 std::ofstream(path + ".new", std::ios::binary) << bytes;
             }
             fs::rename(path + ".new", path);
         },
         "was replaced while it was read"},
    };
    int made = 0;
    for (const Case& k : cases) {
        const std::string in = dir_.write("big" + std::to_string(++made), before);
        // File times come from a clock that moves in ticks: wait for the next
        // tick, so that a change made from now on gives the file another
        // change time.
        struct stat first {};
        ASSERT_EQ(::stat(in.c_str(), &first), 0);
        const std::string probe = dir_.file("probe");
        ASSERT_TRUE(eventually(
            [&] {
                std::ofstream(probe) << "tick";
                struct stat st {};
                return ::stat(probe.c_str(), &st) == 0 && (st.st_ctim.tv_sec != first.st_ctim.tv_sec ||
                                                           st.st_ctim.tv_nsec != first.st_ctim.tv_nsec);
            },
            scaled(std::chrono::seconds(10)), std::chrono::milliseconds(0)));

        fake::Server server;
        server.receive_buffer = 64 << 10;
        server.hold_at_data = 2;
        RunResult put;
        std::thread client([&] {
            put = run_program(QRN_PUT_PROGRAM, {in, C1, E1, "y"},
                              {{"QRN_FILE_SERVER", server.address()}, {"QRN_TRACE", std::nullopt}},
                              scaled(std::chrono::seconds(120)));
        });
        const bool held = server.wait_held(scaled(std::chrono::seconds(60)));
        if (held) k.change(in, after);
        server.release();
        client.join();
        ASSERT_TRUE(held) << k.what << ": the put sent no data\n" << put.err;
        EXPECT_NE(put.status, 0) << k.what;
        EXPECT_NE(put.err.find("File \"" + in + "\" " + k.message + ": it is not put"), std::string::npos)
            << k.what << ": " << put.err;
        EXPECT_TRUE(server.versions().empty()) << k.what;
        for (const std::string& line : server.log()) EXPECT_NE(line.rfind("trans 1 ", 0), 0u) << k.what << ": committed";
        fs::remove(in);
    }
}

TEST_F(CommandSafety, AServerThatDoesNotAnswerEndsEveryCommandWith255) {
    const std::string in = dir_.write("in", memops::noise(50000, 2));
    const std::string out = dir_.file("out");
    QuietServer silent(QuietServer::Mode::Silent), version_only(QuietServer::Mode::VersionOnly);
    // A listener whose queue is full: the connection itself is never made.
    QuietServer full(QuietServer::Mode::Silent, 0ms, 0);
    std::vector<int> queued;
    for (int i = 0; i < 4; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(full.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        queued.push_back(s);
    }
    std::this_thread::sleep_for(100ms);  // lets the queue fill; nothing is asserted on it
    struct Case {
        const QuietServer* server;
        std::string message;
    } cases[] = {{&silent, "did not answer within 1 seconds"},
                 {&version_only, "did not answer within 1 seconds"},
                 {&full, "Connection timed out"}};
    for (const Case& k : cases) {
        const auto started = std::chrono::steady_clock::now();
        RunResult p = run_program(QRN_PUT_PROGRAM, {in, C1, E1, "y"}, env(k.server->address()));
        RunResult g = run_program(QRN_GET_PROGRAM, {C1, out}, env(k.server->address()));
        RunResult d = run_program(QRN_DELETE_PROGRAM, {C1}, env(k.server->address()));
        for (const RunResult* r : {&p, &g, &d}) {
            EXPECT_EQ(r->status, 255) << k.message << "\n" << r->err;
            EXPECT_NE(r->err.find(k.message), std::string::npos) << r->err;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 50s);
    }
    for (int s : queued) ::close(s);
    EXPECT_EQ(files_in_dir(), std::vector<std::string>{"in"});  // no output, no partial file
}

#endif

// A save is answered only once it is done: it waits the longer of the save
// wait and the reply wait, every other request the reply wait.
TEST(ProtocolWaits, ASaveWaitsLongerThanOtherRequests) {
    QuietServer slow(QuietServer::Mode::SlowAnswers, 2500ms);
    ::setenv("QRN_REPLY_TIMEOUT", "1", 1);
    ::setenv("QRN_FS_SAVE_TIMEOUT", "20", 1);
    err_clear();
    ASSERT_EQ(proto_start(0), 0);
    ProjectionConnection* c = proto_open("127.0.0.1", slow.port(), "slow");
    ASSERT_NE(c, nullptr) << err_format_pending();
    EXPECT_EQ(proto_admin(c, 5, "", nullptr, nullptr), 0) << err_format_pending();
    EXPECT_FALSE(proto_timed_out());
    EXPECT_EQ(proto_admin(c, 3, "", nullptr, nullptr), -1);
    EXPECT_TRUE(proto_timed_out());
    EXPECT_NE(err_format_pending().find("The file server \"slow\" did not answer within 1 seconds"), std::string::npos)
        << err_format_pending();
    proto_close(c);
    proto_stop();
    err_clear();
    ::unsetenv("QRN_REPLY_TIMEOUT");
    ::unsetenv("QRN_FS_SAVE_TIMEOUT");
}
