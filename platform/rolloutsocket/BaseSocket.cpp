/*
 * Carries length-prefixed texts and raw bytes over IPv4 TCP, with a time limit on each connect,
 * write, read and accept. Connecting, listening and accepting each put a descriptor into fd_,
 * which the object owns and closes; -1 means closed. Waits share one pattern: a deadline is fixed
 * once, then poll runs with the time that is left, so interruptions and partial transfers do not
 * extend it. Failures pass through fail or fail_text, which store the message and return 1. The
 * connect and write time-outs are shared by the whole process.
 */
#include "BaseSocket.h"

#include "BaseString.h"
#include "FairShare.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Seconds. Atomic because any thread may change them while sockets in other threads are reading
// them.
std::atomic<int> g_blocking_connect_timeout{75};
std::atomic<int> g_write_timeout{900};

// The setting holds for the whole process, not for one socket, and is made once however many
// sockets are built.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

struct OwnHost {
    std::string name;
    std::string address;
};

// ROLLOUT_TEST_OWN_HOST = "name,address"
std::optional<OwnHost> test_own_host() {
    const char* v = std::getenv("ROLLOUT_TEST_OWN_HOST");
    if (!v || !*v) return std::nullopt;
    std::string s(v);
    size_t comma = s.find(',');
    if (comma == std::string::npos || comma == 0 || comma + 1 >= s.size()) return std::nullopt;
    return OwnHost{s.substr(0, comma), s.substr(comma + 1)};
}

// Folds only the ASCII letters, so the result does not depend on the locale.
bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string address_text(const in_addr& a) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// Resolves a host name or address text to an IPv4 address.
bool resolve(const std::string& host, in_addr& out, std::string& why) {
    if (host.empty()) {
        why = "empty host name";
        return false;
    }
    // The configured own name wins over the system's lookup. If its address does not parse, the
    // name goes through the ordinary steps below.
    if (auto own = test_own_host(); own && equal_nocase(host, own->name)) {
        if (::inet_pton(AF_INET, own->address.c_str(), &out) == 1) return true;
    }
    if (::inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0 || !result) {
        // EAI_SYSTEM only says that the real reason is in errno; other codes have their own texts.
        why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        return false;
    }
    // Takes the first address of the list, and copies it before the list is freed.
    out = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
    ::freeaddrinfo(result);
    return true;
}

// The end of a wait of `seconds`, shortened by the test time scale.
Clock::time_point deadline(int seconds) {
    // Zero or negative seconds become a deadline of now, so a wait still polls once. Widening to
    // 64 bits comes before the multiplication: 3,000,000 s would be 3,000,000,000 ms, too much for
    // an int.
    return Clock::now() + std::chrono::milliseconds(
                              BaseString::ScaledMilliseconds(static_cast<std::int64_t>(seconds > 0 ? seconds : 0) * 1000));
}

// Keeps the value within poll's int and never negative, since poll takes a negative time-out as
// "wait for ever".
int remaining_ms(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1000000000 ? 1000000000 : static_cast<int>(left);
}

}  // namespace

BaseSocket::BaseSocket() { ignore_sigpipe(); }

BaseSocket::~BaseSocket() { CloseBaseSocket(); }

BaseSocket::BaseSocket(BaseSocket&& other) noexcept
    : fd_(other.fd_), peer_(std::move(other.peer_)), lastError_(std::move(other.lastError_)) {
    // Leaves the source closed; otherwise both destructors would close the same descriptor.
    other.fd_ = -1;
}

BaseSocket& BaseSocket::operator=(BaseSocket&& other) noexcept {
    // Without this test a self-move would close the object's own connection.
    if (this != &other) {
        CloseBaseSocket();
        fd_ = other.fd_;
        peer_ = std::move(other.peer_);
        lastError_ = std::move(other.lastError_);
        other.fd_ = -1;
    }
    return *this;
}

// A value of zero or less brings back the default of 75 s.
void BaseSocket::SetBlockingConnectTimeOut(int seconds) { g_blocking_connect_timeout = seconds > 0 ? seconds : 75; }
int BaseSocket::GetBlockingConnectTimeOut() { return g_blocking_connect_timeout; }
void BaseSocket::SetWriteTimeOut(int seconds) { g_write_timeout = seconds > 0 ? seconds : 900; }

int BaseSocket::fail(const std::string& what, int err) { return fail_text(what, std::strerror(err)); }

int BaseSocket::fail_text(const std::string& what, const std::string& why) {
    // Successful calls do not clear this text, so it says something only after a call that failed.
    lastError_ = what + " failed : " + why;
    return 1;
}

void BaseSocket::AttachDescriptor(int fd, std::string peer) {
    // The object owns the new descriptor from here on, and the one it held before is closed first.
    CloseBaseSocket();
    fd_ = fd;
    peer_ = std::move(peer);
}

// May be called repeatedly. peer_ is kept, so later messages can still name the former peer.
int BaseSocket::CloseBaseSocket() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    return 0;
}

int BaseSocket::AbortBaseSocket() {
    if (fd_ >= 0) {
        // Must be set before close: a zero linger time drops unsent data and sends a reset.
        linger l{};
        l.l_onoff = 1;
        l.l_linger = 0;
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd_);
        fd_ = -1;
    }
    return 0;
}

int BaseSocket::OpenConnectionToServer(const KVXUnicodeString& host, int port, KVXUnicodeString* address) {
    return connect_to(host, port, g_blocking_connect_timeout, address);
}

int BaseSocket::OpenConnectionToServerNonBlocking(const KVXUnicodeString& host, int port, int timeout,
                                                  KVXUnicodeString* address) {
    // "NonBlocking" concerns the limited wait only; the connected descriptor is in blocking mode,
    // as with the other form.
    return connect_to(host, port, timeout > 0 ? timeout : g_blocking_connect_timeout.load(), address);
}

int BaseSocket::connect_to(const KVXUnicodeString& host, int port, int timeout, KVXUnicodeString* address) {
    // The old connection ends first, so even a call refused for a bad port leaves the object
    // closed.
    CloseBaseSocket();
    std::string target = host + ":" + std::to_string(port);
    if (port < 1 || port > 65535) return fail_text("connect to " + target, "bad port");
    in_addr ip{};
    std::string why;
    if (!resolve(host, ip, why)) return fail_text("connect to " + target, why);
    // From here on messages name the resolved address instead of the host name.
    peer_ = address_text(ip) + ":" + std::to_string(port);
    if (address) *address = KVXUnicodeString(address_text(ip));
    std::string what = "connect to " + peer_;

    // Non-blocking, so that connect returns at once and the wait can be limited by poll; a
    // blocking connect would follow the system's own time-out.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(what, errno);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr = ip;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (rc != 0 && errno != EINPROGRESS) {
        // Saved first, because close may change errno.
        int e = errno;
        ::close(fd);
        return fail(what, e);
    }
    if (rc != 0) {
        auto end = deadline(timeout);
        while (true) {
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, remaining_ms(end));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int e = errno;
                ::close(fd);
                return fail(what, e);
            }
            if (n == 0) {
                ::close(fd);
                return fail_text(what, "no connection within " + std::to_string(timeout) + " s");
            }
            break;
        }
        // poll also reports the descriptor as ready when the attempt failed; SO_ERROR tells which
        // of the two happened.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            ::close(fd);
            return fail(what, err);
        }
    }
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // Sends small texts at once instead of holding them back to be merged with later data.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set only after full success, so every failure above leaves the object closed.
    fd_ = fd;
    return 0;
}

bool BaseSocket::write_all(const char* data, size_t size, const std::string& what) {
    // One deadline covers the whole buffer, however many sends it takes. A size of 0 succeeds
    // without touching the socket.
    auto end = deadline(g_write_timeout.load());
    while (size > 0) {
        pollfd p{fd_, POLLOUT, 0};
        int n = ::poll(&p, 1, remaining_ms(end));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fail(what, errno);
            return false;
        }
        if (n == 0) {
            fail_text(what, "time-out after " + std::to_string(g_write_timeout.load()) + " s");
            return false;
        }
        // Writable means room for some bytes, not for all. Without MSG_DONTWAIT a large send could
        // block past the deadline; with it, send takes what fits and the loop goes on from there.
        ssize_t w = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            fail(what, errno);
            return false;
        }
        data += w;
        size -= static_cast<size_t>(w);
    }
    return true;
}

int BaseSocket::WriteToBaseSocket(const std::string& text) {
    std::string what = "write to " + peer_;
    if (fd_ < 0) return fail_text(what, "not connected");
    if (text.size() > kMaxTextBytes)
        return fail_text(what, "text of " + std::to_string(text.size()) + " bytes is above the limit of " +
                                   std::to_string(kMaxTextBytes));
    // "hello" goes out as 0000000005hello. The limit, 67108864, has 8 digits, so the padded number
    // is always exactly 10 characters wide. Header and text share one buffer and pass through a
    // single write_all under one deadline.
    char header[16];
    std::snprintf(header, sizeof header, "%010u", static_cast<unsigned>(text.size()));
    std::string frame;
    frame.reserve(10 + text.size());
    frame.append(header, 10);
    frame += text;
    return write_all(frame.data(), frame.size(), what) ? 0 : 1;
}

// Failure is -1 here, so the 1 returned by fail_text is dropped. A count of 0 succeeds.
int BaseSocket::WriteBinaryFileToBaseSocket(const char* bytes, std::int64_t count) {
    std::string what = "write to " + peer_;
    if (fd_ < 0) {
        fail_text(what, "not connected");
        return -1;
    }
    if (count < 0) {
        fail_text(what, "negative byte count");
        return -1;
    }
    return write_all(bytes, static_cast<size_t>(count), what) ? 0 : -1;
}

int BaseSocket::ReadFromBaseSocketNonBlocking(KVXUnicodeString& text, int timeout) {
    text.clear();
    std::string what = "read from " + peer_;
    if (fd_ < 0) return fail_text(what, "not connected");
    auto end = deadline(timeout);
    std::string buffer;
    // The loop runs in two phases: it first collects the 10 header digits, then want becomes the
    // length of the text and the buffer starts again from empty.
    size_t want = 10;
    bool have_header = false;
    while (buffer.size() < want) {
        pollfd p{fd_, POLLIN, 0};
        int n = ::poll(&p, 1, remaining_ms(end));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(what, errno);
        if (n == 0) return fail_text(what, "time-out after " + std::to_string(timeout) + " s");
        // Never asks for more than the current phase lacks, so bytes of a following text stay in
        // the socket for the next call. Steps of at most 1 MiB keep the buffer's growth gradual.
        size_t chunk = std::min<size_t>(want - buffer.size(), 1 << 20);
        size_t old = buffer.size();
        buffer.resize(old + chunk);
        ssize_t r = ::recv(fd_, buffer.data() + old, chunk, MSG_DONTWAIT);
        if (r < 0) {
            // The buffer's size doubles as the count of bytes received, so the unused room must go
            // before the loop tries again.
            buffer.resize(old);
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return fail(what, errno);
        }
        buffer.resize(old + static_cast<size_t>(r));
        if (r == 0)
            return fail_text(what, buffer.empty() ? "connection closed without an answer"
                                                  : "connection closed inside a text");
        // The flag matters because a longer body also passes through a size of 10 and must not be
        // parsed as a header.
        if (!have_header && buffer.size() == 10) {
            std::uint64_t length = 0;
            for (char c : buffer) {
                if (c < '0' || c > '9') return fail_text(what, "bad length header");
                length = length * 10 + static_cast<std::uint64_t>(c - '0');
            }
            // Ten digits can announce up to 9,999,999,999 bytes, so the length is checked before
            // any memory is reserved for it.
            if (length > kMaxTextBytes)
                return fail_text(what, "text of " + std::to_string(length) + " bytes is above the limit of " +
                                           std::to_string(kMaxTextBytes));
            have_header = true;
            buffer.clear();
            // With length 0 the loop ends here and the call succeeds with an empty text.
            want = static_cast<size_t>(length);
            buffer.reserve(want);
        }
    }
    text = KVXUnicodeString(std::move(buffer));
    return 0;
}

int BaseSocket::OpenServerSocket(int port, int /*unused*/, int backlog) {
    CloseBaseSocket();
    std::string what = "listen on port " + std::to_string(port);
    if (port < 0 || port > 65535) return fail_text(what, "bad port");
    in_addr ip{};
    ip.s_addr = htonl(INADDR_ANY);
    if (auto own = test_own_host()) {
        if (::inet_pton(AF_INET, own->address.c_str(), &ip) != 1) return fail_text(what, "bad ROLLOUT_TEST_OWN_HOST");
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(what, errno);
    // Lets a restarted listener bind its port while old connections on it are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr = ip;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog > 0 ? backlog : 50) != 0) {
        int e = errno;
        ::close(fd);
        return fail(what, e);
    }
    // Must come before GetLocalPort, which asks the kernel through fd_. With port 0 the kernel
    // picks a free port, and that number then appears in peer_.
    fd_ = fd;
    peer_ = "port " + std::to_string(GetLocalPort());
    return 0;
}

int BaseSocket::AcceptConnectionFromClientWithTimeOut(BaseSocket& connection, KVXUnicodeString& peerAddress,
                                                      int timeout, int /*unused*/) {
    std::string what = "accept on " + peer_;
    if (fd_ < 0) return fail_text(what, "not listening");
    auto end = deadline(timeout);
    while (true) {
        pollfd p{fd_, POLLIN, 0};
        int n = ::poll(&p, 1, remaining_ms(end));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(what, errno);
        // A quiet period is no error, so lastError_ stays untouched.
        if (n == 0) return 2;
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            // A client that gave up before being accepted does not end the call; the wait goes on
            // under the same deadline.
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            return fail(what, errno);
        }
        peerAddress = KVXUnicodeString(address_text(sa.sin_addr));
        // Closes whatever connection held before, so one object can serve for accept after accept.
        connection.AttachDescriptor(fd, peerAddress + ":" + std::to_string(ntohs(sa.sin_port)));
        connection.lastError_.clear();
        return 0;
    }
}

int BaseSocket::GetHostName(KVXUnicodeString& name, const KVXUnicodeString* address) {
    name.clear();
    auto own = test_own_host();
    if (!address) {
        if (own) {
            name = KVXUnicodeString(own->name);
            return 0;
        }
        // The last byte is never handed out and stays zero, because a truncated name may come back
        // without a terminator.
        char buf[256] = {};
        if (::gethostname(buf, sizeof buf - 1) != 0) return fail("get host name", errno);
        name = KVXUnicodeString(buf);
        return 0;
    }
    std::string what = "get host name of " + *address;
    if (own && *address == own->address) {
        name = KVXUnicodeString(own->name);
        return 0;
    }
    in_addr ip{};
    if (::inet_pton(AF_INET, address->c_str(), &ip) != 1) return fail_text(what, "not an IPv4 address");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = ip;
    char host[NI_MAXHOST] = {};
    // NI_NAMEREQD turns a missing name into an error; otherwise the address text would come back
    // as if it were a name.
    int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    if (rc != 0) return fail_text(what, rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
    name = KVXUnicodeString(host);
    return 0;
}

int BaseSocket::GetHostAddress(KVXUnicodeString& address, const KVXUnicodeString& name) {
    // Cleared first, so a failed lookup leaves an empty address and not the caller's old value.
    address.clear();
    in_addr ip{};
    std::string why;
    if (!resolve(name, ip, why)) return fail_text("get address of " + name, why);
    address = KVXUnicodeString(address_text(ip));
    return 0;
}

int BaseSocket::GetLocalPort() const {
    if (fd_ < 0) return 0;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // Descriptors of another family, such as an attached Unix socket pair, have no port and give
    // 0.
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return 0;
    return ntohs(sa.sin_port);
}

// nullopt covers both a closed socket and a peer whose uid was not found, so callers must treat it
// as unknown.
std::optional<uid_t> BaseSocket::GetPeerUid() const {
    if (fd_ < 0) return std::nullopt;
    if (const std::optional<uint32_t> uid = base::local_peer_uid(fd_)) return static_cast<uid_t>(*uid);
    return std::nullopt;
}
