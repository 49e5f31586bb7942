/*
 * Runs the proxy program as a child process and surrounds it with in-process TCP servers and
 * socket reads with deadlines, so that a test can play both the application and the target. A
 * server's accept loop hands each connection to a handler on its own thread, and the recorder's
 * handlers share their data under a lock. The process wrapper picks a port, starts the child and
 * answers the tests by searching the output gathered so far. Waits fix their end time on the
 * steady clock first, so partial progress does not extend them.
 */
#include "ProxyTestSupport.h"

#include "TempDir.h"
#include "TestTime.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace proxy_test {

namespace {
using Clock = std::chrono::steady_clock;

// Clamped at 0 because a negative time-out would make poll() wait for ever, while 0 still picks up
// data that is already there.
int remaining(Clock::time_point end) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

// Each byte goes through uint8_t because char may be signed: 0xF0 would otherwise widen to
// 0xFFFFFFF0 and spoil the upper bytes. The bytes 10 27 00 00 (hex) give 10000. The caller must
// have checked that four bytes exist at `off`.
uint32_t le32(const std::string& s, size_t off) {
    return uint32_t(uint8_t(s[off])) | uint32_t(uint8_t(s[off + 1])) << 8 | uint32_t(uint8_t(s[off + 2])) << 16 |
           uint32_t(uint8_t(s[off + 3])) << 24;
}
}  // namespace

// The zeroed sin_port lets the system choose, and getsockname() reads the choice back. Nothing
// reserves the port after the close, so another process may take it first; ProxyProcess retries
// for that case.
int FreePort() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // All addresses: a port the system gives for them is in use on none
    // (another loopback address's connections, and their TIME_WAIT, count),
    // so that a listener on every address can take it too.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// The socket listens before the constructor returns, so a client may connect at once and wait in
// the backlog. The thread starts last because run() uses the listener and the pipe.
TestServer::TestServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::pipe2(wake_, O_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

void TestServer::run() {
    while (true) {
        // The pipe sits beside the listener so that one byte from the destructor ends a poll()
        // that has no time-out.
        pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        int sock = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock < 0) continue;
        ++connections_;
        std::lock_guard lock(mutex_);
        sockets_.push_back(sock);
        // The worker shuts the socket down but leaves the descriptor open. The peer sees the end
        // at once, while the number stays taken, so the destructor's shutdown() and close() cannot
        // hit a newer socket that reused it.
        workers_.emplace_back([this, sock] { handler_(sock); ::shutdown(sock, SHUT_RDWR); });
    }
}

// The order matters: once the accept thread is joined, no socket or worker can be added; the
// shutdown then wakes handlers blocked in recv(), and descriptors are closed only after their
// handlers have ended.
TestServer::~TestServer() {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    {
        std::lock_guard lock(mutex_);
        for (int s : sockets_) ::shutdown(s, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    for (int s : sockets_) ::close(s);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void Echo(int sock) {
    char buf[65536];
    while (true) {
        ssize_t r = ::recv(sock, buf, sizeof buf, 0);
        if (r <= 0) return;
        if (!SendText(sock, std::string(buf, static_cast<size_t>(r)))) return;
    }
}

// The handler keeps a pointer to this Recorder, which must therefore outlive the server that runs
// it.
TestServer::Handler Recorder::handler() {
    return [this](int sock) {
        size_t index;
        {
            std::lock_guard lock(mutex_);
            // An index, not a reference: a later connection's emplace_back() may move the strings.
            index = data_.size();
            data_.emplace_back();
        }
        char buf[65536];
        while (true) {
            ssize_t r = ::recv(sock, buf, sizeof buf, 0);
            if (r <= 0) return;
            // Locked for the append only; holding the lock across recv() would block received()
            // and WaitBytes() while the peer is silent.
            std::lock_guard lock(mutex_);
            data_[index].append(buf, static_cast<size_t>(r));
        }
    };
}

std::vector<std::string> Recorder::received() const {
    std::lock_guard lock(mutex_);
    return data_;
}

// With `bytes` 0 this waits just until the connection's handler has made its entry.
bool Recorder::WaitBytes(size_t index, size_t bytes, std::chrono::milliseconds limit) const {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        {
            std::lock_guard lock(mutex_);
            if (data_.size() > index && data_[index].size() >= bytes) return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::string ReadExactly(int sock, size_t n, std::chrono::milliseconds limit) {
    std::string out;
    auto end = Clock::now() + limit;
    char buf[65536];
    while (out.size() < n) {
        pollfd p{sock, POLLIN, 0};
        if (::poll(&p, 1, remaining(end)) <= 0) break;
        // Never asks for more than is still missing, so bytes after the first `n` stay in the
        // socket for the next read.
        ssize_t r = ::recv(sock, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

bool ReadToClose(int sock, std::string* into, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    char buf[65536];
    while (true) {
        pollfd p{sock, POLLIN, 0};
        if (::poll(&p, 1, remaining(end)) <= 0) return false;
        ssize_t r = ::recv(sock, buf, sizeof buf, 0);
        // A reset counts as a close: a peer that closes with unread input sends one instead of an
        // orderly end.
        if (r < 0 && errno == ECONNRESET) return true;
        if (r <= 0) return r == 0;
        if (into) into->append(buf, static_cast<size_t>(r));
    }
}

bool SendText(int sock, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test program.
        ssize_t r = ::send(sock, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

int ConnectTo(const char* address, int port) {
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        ::close(sock);
        return -1;
    }
    return sock;
}

OwnedSocket::~OwnedSocket() {
    if (fd >= 0) ::close(fd);
}

// The arguments are built afresh for each attempt because they contain the port. A failure other
// than the bind message ends the loop with ready_ false, and child_ is kept so that Output() can
// show what happened.
ProxyProcess::ProxyProcess(const std::function<std::vector<std::string>(int port)>& args, const EnvChanges& env,
                           const std::string& ready) {
    for (int attempt = 0; attempt < 10 && !ready_; ++attempt) {
        port_ = FreePort();
        child_ = std::make_unique<testing_support::ChildProcess>(ProxyPath(), args(port_), env);
        if (child_->wait_line(ready, 20s)) {
            ready_ = true;
            break;
        }
        child_->wait_exit(5s);
        if (child_->out().find("Unable to bind socket") == std::string::npos) break;
    }
}

bool ProxyProcess::WaitOutput(const std::string& text, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (child_->out().find(text) != std::string::npos) return true;
        // Reading for a line that never comes drains the output meanwhile.
        child_->wait_line("\x01", 50ms);
    }
    // A last look catches text that arrived during the final wait.
    return child_->out().find(text) != std::string::npos;
}

bool ProxyProcess::WaitCount(const std::string& text, size_t count, std::chrono::milliseconds limit) {
    auto seen = [&] {
        size_t n = 0;
        // Moves on by one character, so overlapping matches count too: "aa" is found twice in
        // "aaa".
        for (size_t at = child_->out().find(text); at != std::string::npos; at = child_->out().find(text, at + 1)) ++n;
        return n >= count;
    };
    auto end = Clock::now() + limit;
    while (!seen()) {
        if (Clock::now() >= end) return false;
        child_->wait_line("\x01", 50ms);
    }
    return true;
}

std::string ProxyProcess::Output() {
    child_->wait_line("\x01", 10ms);
    return child_->out();
}

const char* ProxyPath() { return KVXRELAYPROXY_PATH; }

std::string ScaledSeconds(std::chrono::milliseconds d) {
    const long long ms = testing_support::scaled(d).count();
    // 1200 ms become 2 and 1000 ms stay 1; zero or less gives 1, so the result is never "0".
    return std::to_string(ms <= 0 ? 1 : (ms + 999) / 1000);
}

EnvChanges LocalEnv(EnvChanges more) {
    EnvChanges env = {{"KVXProxyListenAddress", "127.0.0.1"},
                      {"KVXProxyProcessingLibrary", std::nullopt},
                      {"KVXProxyProcessingFunction", std::nullopt},
                      {"KVXProxyProcessingHosts", std::nullopt},
                      {"KVXProxyDontKeepAlive", std::nullopt}};
    // The caller's entries follow the defaults, so a variable can be in the list twice, as in the
    // plug-in tests; those need the later entry to win.
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// A record is a type byte and a 4-byte slot, then a port for type 1, or a length and that many
// bytes for types 3 and 4; type 3 with 3 bytes of data takes 1 + 4 + 4 + 3 = 12. A record cut
// short or of another type ends the reading, and the whole records before it are returned.
std::vector<CaptureRecord> ReadCapture(const std::string& path) {
    std::string s = testing_support::read_file(path);
    std::vector<CaptureRecord> out;
    size_t pos = 0;
    while (pos + 5 <= s.size()) {
        CaptureRecord r;
        r.type = uint8_t(s[pos]);
        r.slot = static_cast<int32_t>(le32(s, pos + 1));
        pos += 5;
        if (r.type == 1) {
            if (pos + 4 > s.size()) break;
            r.port = static_cast<int32_t>(le32(s, pos));
            pos += 4;
        } else if (r.type == 3 || r.type == 4) {
            if (pos + 4 > s.size()) break;
            uint32_t len = le32(s, pos);
            pos += 4;
            if (pos + len > s.size()) break;
            r.data = s.substr(pos, len);
            pos += len;
        } else if (r.type != 2) {
            break;
        }
        out.push_back(r);
    }
    return out;
}

}  // namespace proxy_test
