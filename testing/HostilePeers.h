// Hostile peers for the daemons' tests: N connections to 127.0.0.1:port that
// each misbehave in one way while a legitimate client is tried beside them.
// The connections live on a thread of their own and are closed when the
// object goes (or stop() is called).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sys/types.h>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct HostileMode {
    enum class Kind {
        silent,        // connect, then send nothing
        partial,       // send the first `prefix.size()` bytes, then nothing
        drip,          // send `prefix`, then one byte of `drip_byte` every `interval`
        stop_reading,  // send `prefix` (a whole request) and never read the reply
        // send `prefix` (a whole request) and close at once, before any
        // answer: counted as closed from the start; the constructor returns
        // once each has left a time-wait entry (its end acknowledged)
        send_and_close,
    };
    Kind kind = Kind::silent;
    std::string prefix;   // bytes sent first (a greeting's answer, a header, a request)
    char drip_byte = 'x';
    std::chrono::milliseconds interval{1000};
    // Bytes to read and throw away right after connecting (a server's
    // greeting), before the prefix is sent; 0 reads nothing.
    size_t read_first = 0;
    // Shrinks the socket's receive buffer (stop_reading), so that the
    // server's send blocks soon.
    bool small_receive_buffer = true;
    // The local address the connections come from (another loopback address
    // such as "127.0.0.2", so that a daemon's per-address share can be tried
    // beside a client on 127.0.0.1); empty: the system's choice.
    std::string source;
    // With `source` an IPv4 address: the connections come in turn from this
    // many consecutive addresses starting at it (127.0.0.2, 127.0.0.3, ...),
    // as one local user rotating its source would make them.
    size_t spread = 1;
    // The connections come from IPv6 sockets that connect to the IPv4
    // loopback address, so that both of their ends are IPv4-mapped
    // (::ffff:127.0.0.1, from ::ffff:`source` when one is given).
    bool v4_mapped = false;
    // The local user owning the connections (a test that runs as root), so
    // that another local user's loopback peer can be tried beside ours; unset:
    // the test's own user.
    std::optional<uid_t> owner;
};

// Stops a process (SIGSTOP) until the object goes, waiting until every
// thread of it is stopped: connections made meanwhile wait in its listener's
// queue, so that a peer may close before the process has looked at it.
class PausedProcess {
public:
    explicit PausedProcess(pid_t pid);
    ~PausedProcess();
    PausedProcess(const PausedProcess&) = delete;
    PausedProcess& operator=(const PausedProcess&) = delete;
    // Whether every thread was seen stopped.
    bool stopped() const noexcept { return stopped_; }
    // Lets it run again now.
    void resume();

private:
    pid_t pid_;
    bool stopped_ = false;
    bool resumed_ = false;
};

class HostilePeers {
public:
    // Opens `count` connections; those the server refuses or closes are
    // counted as closed.
    HostilePeers(int port, size_t count, HostileMode mode);
    ~HostilePeers();
    HostilePeers(const HostilePeers&) = delete;
    HostilePeers& operator=(const HostilePeers&) = delete;

    // Connections that were established.
    size_t opened() const noexcept { return opened_; }
    // Connections the server has closed so far (seen by a read or a send).
    size_t closed() const noexcept { return closed_.load(); }
    void stop();

private:
    void run();
    static void wait_closed(int port, const std::vector<uint16_t>& ports);
    HostileMode mode_;
    std::vector<int> socks_;
    size_t opened_ = 0;
    std::atomic<size_t> closed_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A crowd of local users that keep reopening what a server closes: each user
// is a child process that drops to a uid of its own (first_uid, first_uid + 1,
// ...) before it makes a socket, holds `per_user` connections to
// 127.0.0.1:port and reopens each one the server closes, at most
// `reopens_per_s` a second, until the object goes or `lifetime` is over. The
// connections send nothing; what the server sends is read and thrown away.
// Run as root.
class ChurningCrowd {
public:
    ChurningCrowd(int port, unsigned users, unsigned per_user, unsigned reopens_per_s,
                  std::chrono::milliseconds lifetime, uid_t first_uid = kFirstUid);
    ~ChurningCrowd();
    ChurningCrowd(const ChurningCrowd&) = delete;
    ChurningCrowd& operator=(const ChurningCrowd&) = delete;
    size_t users() const noexcept { return children_.size(); }
    // Waits until every user has had each of its `per_user` connections
    // established (accepted, or waiting in the server's listen queue), each
    // reopened whenever it goes; false when that did not happen within
    // `limit`.
    bool all_at_full_count(std::chrono::milliseconds limit);
    static constexpr uid_t kFirstUid = 61000;
    static constexpr unsigned kMostPerUser = 1024;

private:
    std::vector<pid_t> children_;
    int ready_ = -1;  // a byte from each user once it holds its full count
    size_t ready_seen_ = 0;
};

}  // namespace testing_support
