// Waiting on network peers without letting one peer hold up another.
//
// Every daemon of the suite reads a request whole against a deadline that is
// counted from the request's first byte (never one that restarts at each
// byte) and closes connections that stay silent past an idle limit. The
// pieces here are the shared shape of that:
//   - Deadline: a point in time on the steady clock;
//   - read_exact / write_exact: blocking transfers bounded by a Deadline
//     (poll with the time that is left, EINTR handled, no SIGPIPE);
//   - RequestClock: for non-blocking loops, when a connection's request began
//     and when it was last idle, and whether either limit has passed.
// How peers share a daemon's connection slots is in FairShare.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace base {

using SteadyClock = std::chrono::steady_clock;

class Deadline {
public:
    // No deadline at all: waits until the peer acts.
    Deadline() = default;
    explicit Deadline(SteadyClock::time_point at) : at_(at) {}
    static Deadline after(std::chrono::milliseconds wait) { return Deadline(SteadyClock::now() + wait); }
    static Deadline never() { return Deadline(); }

    bool bounded() const noexcept { return at_.has_value(); }
    bool passed() const noexcept { return at_ && SteadyClock::now() >= *at_; }
    // What is left for poll(): -1 without a deadline, 0 once it has passed.
    int poll_ms() const noexcept;
    // The earlier of the two.
    Deadline sooner(const Deadline& other) const noexcept;
    std::optional<SteadyClock::time_point> at() const noexcept { return at_; }

private:
    std::optional<SteadyClock::time_point> at_;
};

enum class IoStatus {
    ok,         // everything transferred
    closed,     // the peer closed the connection (reads only)
    timed_out,  // the deadline passed first
    failed,     // a socket error; errno holds it
};

// Reads exactly n bytes (a blocking or non-blocking socket alike). *got, when
// given, receives the count read before the result.
IoStatus read_exact(int fd, void* buf, size_t n, const Deadline& deadline, size_t* got = nullptr);
// Writes exactly n bytes, with MSG_NOSIGNAL.
IoStatus write_exact(int fd, const void* buf, size_t n, const Deadline& deadline, size_t* sent = nullptr);
// Waits until fd is readable (or closed). ok, timed_out or failed.
IoStatus wait_readable(int fd, const Deadline& deadline);

// Sets or clears O_NONBLOCK; false on failure.
bool set_nonblocking(int fd, bool on = true);

// For a loop over non-blocking connections: the idle limit runs while the
// connection holds no part of a request and, from a request's first byte,
// until its length or header is whole (when the clock is made with
// `bound_header`); then the request limit, counted from the first byte, until
// the request is whole. Without `bound_header` the request limit runs from
// the first byte.
class RequestClock {
public:
    RequestClock(std::chrono::milliseconds request_limit, std::chrono::milliseconds idle_limit,
                 bool bound_header = false);
    // Bytes of a request arrived (starts the request clock at the first).
    void bytes_arrived();
    // The request's length or header is whole: from now on the request limit
    // bounds it.
    void length_known();
    // The request is whole and handed on: the connection is idle again.
    void request_done();
    bool in_request() const noexcept { return started_.has_value(); }
    // Which limit has passed, if any.
    enum class Expiry { none, request, idle };
    Expiry expired(SteadyClock::time_point now = SteadyClock::now()) const noexcept;
    // When the next limit falls due (for the loop's poll time-out).
    SteadyClock::time_point due() const noexcept;

private:
    std::chrono::milliseconds request_limit_;
    std::chrono::milliseconds idle_limit_;
    SteadyClock::time_point idle_since_;
    std::optional<SteadyClock::time_point> started_;
    bool header_limited_ = false;
    bool length_known_ = false;
};

// The numeric address of a connected socket's peer ("127.0.0.1", "::1"), or
// an empty string.
std::string peer_address(int fd);

// Gives memory that freed requests left behind back to the system (after a
// large request ends).
void release_free_memory() noexcept;

}  // namespace base
