/*
 * Wraps IPv4 stream sockets in two families over shared helpers: `blocking` calls wait for a peer
 * within time limits, `nonblocking` calls report "not yet" and leave the waiting to a poll over
 * many sockets. Failures become Winsock-style codes in g_lastError, which the next call may
 * overwrite. Listen address, allowed peers and time-outs are process-wide variables without a
 * lock, so they have to be set before the sockets they affect are made. A connect is started first
 * and finished by a later call, FinishConnect in one family and CompleteConnect in the other.
 */
#include "ProxySockets.h"

#include "WinError.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace proxy {

namespace {

struct ErrorText {
    int code;
    const char* text;
};

constexpr ErrorText kErrorTexts[] = {
    {10004, "Interrupted function call."},
    {10013, "Permission denied."},
    {10014, "Bad address."},
    {10022, "Invalid argument."},
    {10024, "Too many open files."},
    {10035, "Resource temporarily unavailable."},
    {10036, "Operation now in progress."},
    {10037, "Operation already in progress."},
    {10038, "Socket operation on nonsocket."},
    {10039, "Destination address required."},
    {10040, "Message too long."},
    {10041, "Protocol wrong type for socket."},
    {10042, "Bad protocol option."},
    {10043, "Protocol not supported."},
    {10044, "Socket type not supported."},
    {10045, "Operation not supported."},
    {10046, "Protocol family not supported."},
    {10047, "Address family not supported by protocol family."},
    {10048, "Address already in use."},
    {10049, "Cannot assign requested address."},
    {10050, "Network is down."},
    {10052, "Network dropped connection on reset."},
    {10053, "Software caused connection abort."},
    {10054, "Connection reset by peer."},
    {10055, "No buffer space available."},
    {10056, "Socket is already connected."},
    {10057, "Socket is not connected."},
    {10058, "Cannot send after socket shutdown."},
    {10060, "Connection timed out."},
    {10061, "Connection refused."},
    {10064, "Host is down."},
    {10065, "No route to host."},
    {10067, "Too many processes."},
    {10091, "Network subsystem is unavailable."},
    {10092, "Winsock.dll version out of range."},
    {10093, "Successful WSAStartup not yet performed."},
    {10101, "Graceful shutdown in progress."},
    {10109, "Class type not found."},
    {11001, "Host not found."},
    {11002, "Nonauthoritative host not found."},
    {11003, "This is a nonrecoverable error."},
};
// Adding or removing an entry means changing this count with it.
static_assert(std::size(kErrorTexts) == 41);

// One variable for the whole process, not one per thread: calls made from two threads would
// overwrite each other's code.
int g_lastError = 0;
// Kept in network byte order, as inet_pton writes them and accept reports a peer.
std::vector<uint32_t> g_allowedPeers;
// While this is true g_listenAddress is not looked at.
bool g_listenAll = true;
in_addr g_listenAddress{};

int g_readTimeout = 1;
int g_sendTimeout = 30;
int g_connectTimeout = 75;

using Clock = std::chrono::steady_clock;

// Has to come before any other call that may change errno. The -1 lets callers fail with a single
// return statement.
int fail_errno() {
    g_lastError = base::sock_code_from_errno(errno);
    return -1;
}

void ok() { g_lastError = 0; }

// Never negative, because poll takes a negative time-out as a wait without end.
int remaining_ms(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// poll on one socket, EINTR retried; the revents, 0 on a time-out, -1 on error.
int poll_one(int sock, short events, int timeoutMs) {
    // Fixed before the loop so that signals cannot stretch the wait: interrupted after 400 of 1000
    // ms, poll goes on with about 600.
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        pollfd p{sock, events, 0};
        int n = ::poll(&p, 1, timeoutMs);
        // Also taken for an error or a hang-up, which poll reports without being asked; the
        // caller's next call on the socket shows which.
        if (n > 0) return p.revents;
        if (n == 0) return 0;
        if (errno != EINTR) return -1;
        timeoutMs = remaining_ms(end);
    }
}

void set_stream_options(int sock, bool sendTimeout) {
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // All zero means lingering is off: close returns at once and the system still tries to deliver
    // what is queued.
    linger off{};
    ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    // SendAll depends on this limit to get out of a send to a peer that stopped reading. Sockets
    // that stay non-blocking do without it.
    if (sendTimeout) {
        timeval tv{};
        tv.tv_sec = g_sendTimeout;
        ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
}

// Port 0 passes: bind takes it as "any free port".
bool port_valid(int port) { return port >= 0 && port <= 65535; }

int open_listener(int port, int backlog) {
    if (!port_valid(port)) {
        g_lastError = 10049;
        return -1;
    }
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return fail_errno();
    // Lets a restarted process bind its port while connections of the previous one are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // g_listenAddress is in network order already, so only the constant is converted.
    addr.sin_addr.s_addr = g_listenAll ? htonl(INADDR_ANY) : g_listenAddress.s_addr;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(sock, backlog) < 0) {
        // Before the close, which could change errno.
        fail_errno();
        ::close(sock);
        return -1;
    }
    ok();
    return sock;
}

int accept_one(int listener, sockaddr_in* peer, int flags) {
    while (true) {
        // Set again for each try, since accept4 writes the length back.
        socklen_t len = sizeof *peer;
        int sock = ::accept4(listener, reinterpret_cast<sockaddr*>(peer), &len, SOCK_CLOEXEC | flags);
        if (sock >= 0) return sock;
        if (errno != EINTR) return fail_errno();
    }
}

// Takes the first IPv4 address found and waits as long as the system's lookup does. On success
// g_lastError is left for the caller to clear.
bool resolve(const char* host, sockaddr_in* addr, int port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0 || !res) {
        // An empty result without an error code is treated as an unknown name. errno goes along
        // because EAI_SYSTEM points to it.
        g_lastError = base::sock_code_from_gai(rc ? rc : EAI_NONAME, errno);
        if (res) ::freeaddrinfo(res);
        return false;
    }
    *addr = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
    addr->sin_port = htons(static_cast<uint16_t>(port));
    ::freeaddrinfo(res);
    return true;
}

}  // namespace

// Null for a code that is not in the table; LastErrorText turns that into an empty text, so it can
// be printed directly.
const char* SocketErrorText(int code) {
    for (const auto& e : kErrorTexts)
        if (e.code == code) return e.text;
    return nullptr;
}

int LastError() { return g_lastError; }

const char* LastErrorText() {
    const char* text = SocketErrorText(g_lastError);
    return text ? text : "";
}

void SetLastError(int code) { g_lastError = code; }

// Ignoring SIGPIPE makes a write to a closed connection fail with an error instead of ending the
// process. The soft descriptor limit is then raised to the hard one. The result is the limit in
// force, the old one when raising failed, and 0 when it could not be read.
uint64_t PrepareProcess() {
    ::signal(SIGPIPE, SIG_IGN);
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return lim.rlim_cur;
}

// Null, an empty text and an unreadable address all select every address without a word;
// ReadProxyEnvironment words the complaint about a wrong setting.
void SetListenAddress(const char* address) {
    g_listenAll = true;
    if (address && *address && ::inet_pton(AF_INET, address, &g_listenAddress) == 1) g_listenAll = false;
}

std::vector<std::string> SetAllowedPeers(const char* list) {
    g_allowedPeers.clear();
    std::vector<std::string> invalid;
    std::string text = list ? list : "";
    size_t pos = 0;
    while (pos <= text.size() && !text.empty()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(pos, comma - pos);
        in_addr a{};
        if (::inet_pton(AF_INET, item.c_str(), &a) == 1)
            g_allowedPeers.push_back(a.s_addr);
        else if (!item.empty())
            invalid.push_back(item);
        pos = comma + 1;
    }
    return invalid;
}

bool PeerAllowed(uint32_t address) {
    if ((ntohl(address) >> 24) == 127) return true;
    for (uint32_t a : g_allowedPeers)
        if (a == address) return true;
    return false;
}

std::string AddressText(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// The port of 0 only fills the parameter; the address alone is used.
bool ResolveHost(const char* host, uint32_t* address) {
    sockaddr_in addr{};
    if (!resolve(host, &addr, 0)) return false;
    *address = addr.sin_addr.s_addr;
    ok();
    return true;
}

// Asks no name server and so does not wait. inet_aton also takes short forms that inet_pton
// refuses: "127.1" reads as 127.0.0.1.
bool NumericAddress(const std::string& host, uint32_t* address) {
    in_addr a{};
    if (host.empty() || ::inet_aton(host.c_str(), &a) == 0) return false;
    *address = a.s_addr;
    return true;
}

// The same lookup as `resolve`, but the error goes to `*code` and g_lastError stays untouched, so
// a lookup made on another thread does not disturb the code of other socket calls.
bool LookupHost(const std::string& host, uint32_t* address, int* code) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
        *code = base::sock_code_from_gai(rc ? rc : EAI_NONAME, errno);
        if (res) ::freeaddrinfo(res);
        return false;
    }
    *address = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(res);
    *code = 0;
    return true;
}

void CloseSocket(int& sock) {
    if (sock >= 0) ::close(sock);
    // Marks the caller's variable as closed, so a second call does nothing and cannot hit a new
    // socket that was given the same number.
    sock = -1;
}

namespace blocking {

void SetReadTimeout(int seconds) { g_readTimeout = seconds < 1 ? 1 : seconds; }
int ReadTimeout() { return g_readTimeout; }
// The value is copied into each socket when its options are set; sockets made earlier keep the old
// one. Below 1 gives 30, whereas a read time-out below 1 gives 1.
void SetSendTimeout(int seconds) { g_sendTimeout = seconds < 1 ? 30 : seconds; }
void SetConnectTimeout(int seconds) { g_connectTimeout = seconds < 1 ? 75 : seconds; }

int OpenListener(int port) { return open_listener(port, SOMAXCONN); }

int AcceptClient(int listener, bool localOnly) {
    sockaddr_in peer{};
    int sock = accept_one(listener, &peer, 0);
    if (sock < 0) return -1;
    if (localOnly) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
            local.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
            ::close(sock);
            // With this code the -1 means one client was turned away; the listener itself can go
            // on accepting.
            g_lastError = 10013;
            return -1;
        }
    }
    set_stream_options(sock, true);
    ok();
    return sock;
}

int AcceptClientFrom(int listener, uint32_t* address) {
    sockaddr_in peer{};
    int sock = accept_one(listener, &peer, 0);
    if (sock < 0) return -1;
    if (address) *address = peer.sin_addr.s_addr;
    set_stream_options(sock, true);
    ok();
    return sock;
}

int StartConnectTo(const char* host, int port) {
    // Checked before the lookup, so a bad port costs no wait for a name server.
    if (port < 1 || port > 65535) {
        g_lastError = 10049;
        return -1;
    }
    sockaddr_in addr{};
    if (!resolve(host, &addr, port)) return -1;
    return StartConnectToAddress(addr.sin_addr.s_addr, port);
}

// The socket returned is non-blocking and as a rule still connecting: wait until it is writable,
// then call FinishConnect.
int StartConnectToAddress(uint32_t address, int port) {
    if (port < 1 || port > 65535) {
        g_lastError = 10049;
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = address;
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0) return fail_errno();
    set_stream_options(sock, true);
    int rc = ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // EINPROGRESS is the normal answer, and a connect interrupted by a signal goes on in the
    // background, so both count as started.
    if (rc < 0 && errno != EINPROGRESS && errno != EINTR) {
        fail_errno();
        ::close(sock);
        return -1;
    }
    return sock;
}

// Gives 0 when connected, 1 when failed, with the socket closed and `sock` set to -1, and 2 when
// still under way. The wait of 0 ms only looks, so it can be called repeatedly.
int FinishConnect(int& sock) {
    int ev = poll_one(sock, POLLOUT, 0);
    if (ev == 0) return 2;
    // A refused connect makes the socket writable too; only SO_ERROR tells it from a connected
    // one.
    int err = 0;
    socklen_t len = sizeof err;
    if (ev < 0)
        err = errno;
    else if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err != 0) {
        g_lastError = base::sock_code_from_errno(err);
        ::close(sock);
        sock = -1;
        return 1;
    }
    // From here on the socket blocks, which SendAll needs: on a non-blocking one it would give up
    // as soon as the send buffer is full.
    int flags = ::fcntl(sock, F_GETFL);
    ::fcntl(sock, F_SETFL, flags & ~O_NONBLOCK);
    set_stream_options(sock, true);
    ok();
    return 0;
}

int ConnectTimeout() { return g_connectTimeout; }

int ConnectTo(const char* host, int port) {
    int sock = StartConnectTo(host, port);
    if (sock < 0) return -1;
    // Seconds to milliseconds, 75 giving 75000. An error of the poll is no time-out and goes on to
    // FinishConnect, which looks for the cause.
    if (poll_one(sock, POLLOUT, g_connectTimeout * 1000) == 0) {
        g_lastError = base::sock_code_from_errno(ETIMEDOUT);
        ::close(sock);
        return -1;
    }
    return FinishConnect(sock) == 0 ? sock : -1;
}

// Waits once and returns what has arrived, which may be less than `capacity`. The capacity must be
// above 0, since a receive of no bytes returns 0 and would be taken for the peer's close.
long ReadWithin(int sock, void* buffer, size_t capacity) {
    int ev = poll_one(sock, POLLIN, g_readTimeout * 1000);
    if (ev == 0) {
        g_lastError = 10060;
        return -1;
    }
    if (ev < 0) return fail_errno();
    while (true) {
        ssize_t r = ::recv(sock, buffer, capacity, 0);
        if (r > 0) {
            ok();
            return static_cast<long>(r);
        }
        if (r == 0) {
            // Time-out and orderly close both return -1; the codes 10060 and 10101 tell them
            // apart.
            g_lastError = 10101;
            return -1;
        }
        if (errno != EINTR) return fail_errno();
    }
}

bool ReadExactWithin(int sock, void* buffer, size_t length) {
    // One time limit for the whole length, not one for each piece.
    return ReadExactBefore(sock, buffer, length, Clock::now() + std::chrono::seconds(g_readTimeout));
}

bool ReadExactBefore(int sock, void* buffer, size_t length, std::chrono::steady_clock::time_point end) {
    auto* p = static_cast<uint8_t*>(buffer);
    size_t have = 0;
    // A length of 0 succeeds without touching the socket.
    while (have < length) {
        // Each wait gets only what is left, so a peer that sends byte by byte cannot start the
        // time again. Past the end the wait is 0, which still takes bytes that have already
        // arrived.
        int ev = poll_one(sock, POLLIN, remaining_ms(end));
        if (ev == 0) {
            g_lastError = 10060;
            return false;
        }
        // The comma matters: fail_errno gives -1, which would convert to true.
        if (ev < 0) return fail_errno(), false;
        ssize_t r = ::recv(sock, p + have, length - have, 0);
        if (r == 0) {
            g_lastError = 10101;
            return false;
        }
        if (r < 0) {
            // poll can report data that the receive then does not find; going round again keeps
            // the same end time.
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail_errno(), false;
        }
        have += static_cast<size_t>(r);
    }
    ok();
    return true;
}

// The send time-out applies to each send, so the whole call may last longer while the peer keeps
// taking bytes. After false an unknown part has gone out, so sending the data again would repeat
// bytes in the stream.
bool SendAll(int sock, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        ssize_t r = ::send(sock, p, length, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // A send time-out without progress reports EAGAIN.
            if (r < 0) fail_errno();
            return false;
        }
        p += r;
        length -= static_cast<size_t>(r);
    }
    ok();
    return true;
}

}  // namespace blocking

namespace nonblocking {

// Asks for a very long queue; the system cuts the number down to its own limit.
int OpenListener(int port) { return open_listener(port, 65536); }

int AcceptClient(int listener) { return AcceptClient(listener, nullptr); }

int AcceptClient(int listener, uint32_t* address) {
    sockaddr_in peer{};
    int sock = accept_one(listener, &peer, SOCK_NONBLOCK);
    if (sock < 0) return -1;
    // In network byte order; null when the caller does not need it.
    if (address) *address = peer.sin_addr.s_addr;
    set_stream_options(sock, false);
    ok();
    return sock;
}

// `*result` has the values of CompleteConnect. A socket may come back even with result 1, and the
// caller then has to close it; after a failed lookup the return value is -1.
int StartConnect(const char* host, int port, int* result) {
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0) {
        fail_errno();
        if (result) *result = 1;
        return -1;
    }
    int r = CompleteConnect(sock, host, port);
    if (result) *result = r;
    return sock;
}

// Meant to be called again on the same socket while it gives 2. Each call works out from the
// socket's own state whether it is connected (0), still connecting (2), failed (1) or not yet
// started, and starts it in the last case.
int CompleteConnect(int& sock, const char* host, int port) {
    if (sock < 0) {
        g_lastError = 10038;
        return 1;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // A socket has a peer name only once it is connected.
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        set_stream_options(sock, false);
        ok();
        return 0;
    }
    // A connect in progress shows neither writability nor an error; a fresh
    // socket and a finished one do.
    int ev = poll_one(sock, POLLOUT, 0);
    if (ev == 0) {
        g_lastError = 10037;
        return 2;
    }
    int err = 0;
    len = sizeof err;
    // The outcome of an earlier attempt shows up here. Without this test a refused connect would
    // be taken for a fresh socket and started again.
    if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
        g_lastError = base::sock_code_from_errno(err);
        return 1;
    }
    if (port < 1 || port > 65535) {
        g_lastError = 10049;
        return 1;
    }
    sockaddr_in addr{};
    // The one failure that closes the socket and sets `sock` to -1; after the others it is still
    // the caller's to close.
    if (!resolve(host, &addr, port)) {
        int code = g_lastError;
        CloseSocket(sock);
        g_lastError = code;
        return 1;
    }
    int rc;
    do {
        rc = ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    // EISCONN means that the connect was completed in the meantime, for example after a signal
    // interrupted the first try.
    if (rc == 0 || errno == EISCONN) {
        set_stream_options(sock, false);
        ok();
        return 0;
    }
    fail_errno();
    // EALREADY comes when the retry after a signal finds the first connect still running.
    if (errno == EINPROGRESS || errno == EALREADY || errno == EAGAIN) return 2;
    return 1;
}

long PollRead(int sock, void* buffer, size_t capacity) {
    // A receive that does not wait is the zero-wait readiness test and the
    // read in one call.
    while (true) {
        ssize_t r = ::recv(sock, buffer, capacity, MSG_DONTWAIT);
        if (r > 0) {
            ok();
            return static_cast<long>(r);
        }
        if (r == 0) {
            g_lastError = 10101;
            return -1;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The -1 with this code only means nothing has arrived yet, and the connection is to
            // be kept; 10101 is the peer's close.
            g_lastError = 10035;
            return -1;
        }
        return fail_errno();
    }
}

// To be asked after a poll reported the socket readable, since an open but silent connection gives
// true as well. MSG_PEEK leaves the byte in place for the next read.
bool PeerClosed(int sock) {
    char c;
    while (true) {
        ssize_t r = ::recv(sock, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r > 0) {
            ok();
            return false;
        }
        if (r < 0 && errno == EINTR) continue;
        // Nothing to read (not readable), the peer's close, or an error.
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) fail_errno();
        return true;
    }
}

// Gives 0 when all went out, 2 when the socket takes no more for now and 1 on failure; `*sent` is
// set in each case. Of 1000 bytes with room for 600 it gives 2 and 600, and the caller offers the
// other 400 once the socket is writable.
int SendSome(int sock, const void* data, size_t length, size_t* sent) {
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    int result = 0;
    while (done < length) {
        ssize_t r = ::send(sock, p + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            g_lastError = 10035;
            result = 2;
        } else {
            if (r < 0)
                fail_errno();
            else
                g_lastError = 10058;
            result = 1;
        }
        break;
    }
    if (result == 0) ok();
    if (sent) *sent = done;
    return result;
}

int WaitReadable(std::vector<pollfd>& set, int milliseconds) {
    // Overwrites what the caller asked for; WaitReady keeps `events` as they are, for sets that
    // also wait for writability.
    for (auto& p : set) p.events = POLLIN;
    return WaitReady(set, milliseconds);
}

int WaitReady(std::vector<pollfd>& set, int milliseconds) {
    // Cleared first so that results of the previous round are not read as new ones when the poll
    // fails.
    for (auto& p : set) p.revents = 0;
    auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (true) {
        int n = ::poll(set.data(), static_cast<nfds_t>(set.size()), milliseconds);
        if (n >= 0) {
            ok();
            return n;
        }
        if (errno != EINTR) return fail_errno();
        // Only the rest of the time is waited after a signal.
        milliseconds = remaining_ms(end);
    }
}

}  // namespace nonblocking

}  // namespace proxy
