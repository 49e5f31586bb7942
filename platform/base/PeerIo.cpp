/*
 * Moves bytes over sockets under a deadline and keeps the time limits of a connection's requests.
 * The transfers try the socket first and enter poll only when it would block; each wait is given
 * the time still left, so neither partial progress nor a signal restarts the limit. The request
 * clock does no input or output itself: its owner reports the first bytes, the known length and
 * the end of each request, and asks which limit has passed or when the next one falls due.
 */
#include "PeerIo.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "Sanitizers.h"

namespace base {

int Deadline::poll_ms() const noexcept {
    if (!at_) return -1;
    const auto now = SteadyClock::now();
    if (now >= *at_) return 0;
    // Rounding up matters: with 0.4 ms left, rounding down would give poll a zero wait and report
    // a time-out before the deadline. The cap keeps a distant deadline within poll's int argument.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*at_ - now).count();
    return static_cast<int>(std::min<long long>(left, INT_MAX));
}

Deadline Deadline::sooner(const Deadline& other) const noexcept {
    if (!at_) return other;
    if (!other.at_) return *this;
    return Deadline(std::min(*at_, *other.at_));
}

namespace {

// Waits for `events` on fd; ok when ready (or hung up), timed_out, failed.
IoStatus wait_for(int fd, short events, const Deadline& deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, deadline.poll_ms());
        // An error or hang-up also makes poll return a positive count; the caller's next recv or
        // send then finds out which it was.
        if (rc > 0) return IoStatus::ok;
        if (rc == 0) return IoStatus::timed_out;
        if (errno != EINTR) return IoStatus::failed;
        if (deadline.passed()) return IoStatus::timed_out;
    }
}

}  // namespace

IoStatus wait_readable(int fd, const Deadline& deadline) { return wait_for(fd, POLLIN, deadline); }

IoStatus read_exact(int fd, void* buf, size_t n, const Deadline& deadline, size_t* got) {
    auto* p = static_cast<char*>(buf);
    size_t done = 0;
    IoStatus status = IoStatus::ok;
    while (done < n) {
        // MSG_DONTWAIT keeps even a blocking socket from waiting here, so the only wait is the
        // poll below, which the deadline bounds. Bytes already queued are taken without consulting
        // the deadline.
        const ssize_t r = ::recv(fd, p + done, n - done, MSG_DONTWAIT);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (r == 0) {
            status = IoStatus::closed;
            break;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            status = IoStatus::failed;
            break;
        }
        status = wait_for(fd, POLLIN, deadline);
        if (status != IoStatus::ok) break;
    }
    // Set on every outcome, so after a failure the caller can tell a partial transfer from one
    // that never began.
    if (got) *got = done;
    return status;
}

IoStatus write_exact(int fd, const void* buf, size_t n, const Deadline& deadline, size_t* sent) {
    const auto* p = static_cast<const char*>(buf);
    size_t done = 0;
    IoStatus status = IoStatus::ok;
    while (done < n) {
        const ssize_t r = ::send(fd, p + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            status = IoStatus::failed;
            break;
        }
        status = wait_for(fd, POLLOUT, deadline);
        if (status != IoStatus::ok) break;
    }
    if (sent) *sent = done;
    return status;
}

bool set_nonblocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    const int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    // The second system call is skipped when the flag already stands as wanted.
    return want == flags || ::fcntl(fd, F_SETFL, want) == 0;
}

RequestClock::RequestClock(std::chrono::milliseconds request_limit, std::chrono::milliseconds idle_limit,
                           bool bound_header)
    : request_limit_(request_limit), idle_limit_(idle_limit), idle_since_(SteadyClock::now()),
      header_limited_(bound_header) {}

void RequestClock::bytes_arrived() {
    // Later bytes leave the start alone; otherwise a peer sending one byte at a time could push
    // its limit back forever.
    if (!started_) started_ = SteadyClock::now();
}

void RequestClock::length_known() { length_known_ = true; }

void RequestClock::request_done() {
    started_.reset();
    length_known_ = false;
    idle_since_ = SteadyClock::now();
}

// Example with a bounded header, an idle limit of 10 s and a request limit of 60 s: a first byte
// at 100 s expires as idle at 110 s unless the length is known by then. If it is, the request
// expires at 160 s, still counted from the first byte.
RequestClock::Expiry RequestClock::expired(SteadyClock::time_point now) const noexcept {
    if (started_ && header_limited_ && !length_known_)
        return now >= *started_ + idle_limit_ ? Expiry::idle : Expiry::none;
    if (started_) return now >= *started_ + request_limit_ ? Expiry::request : Expiry::none;
    return now >= idle_since_ + idle_limit_ ? Expiry::idle : Expiry::none;
}

// Must choose the same limit as expired(), or a loop sleeping until this time would wake and find
// nothing expired, or wake too late.
SteadyClock::time_point RequestClock::due() const noexcept {
    if (started_ && header_limited_ && !length_known_) return *started_ + idle_limit_;
    return started_ ? *started_ + request_limit_ : idle_since_ + idle_limit_;
}

std::string peer_address(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return {};
    } else if (ss.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        if (!::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return {};
    } else {
        return {};
    }
    return text;
}

void release_free_memory() noexcept {
    // Under a sanitizer that serves every allocation the C library's own heap
    // is never set up: malloc_trim would set it up without a lock, and two
    // threads doing so at once crash.  Nothing of ours lives in that heap, so
    // there is nothing to give back.
#if !BASE_HEAP_SANITIZED
    ::malloc_trim(0);
#endif
}

}  // namespace base
