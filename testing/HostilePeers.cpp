/*
 * Opens TCP connections to a server on the loopback address and treats it as troublesome clients
 * do: staying silent, never reading, dripping single bytes, or closing at once. HostilePeers
 * connects in its constructor, on the caller's thread, then hands the open sockets to one
 * background thread that counts the connections that end, until stop() joins it. ChurningCrowd
 * works in forked children instead, one user id to each, which reopen lost connections and report
 * their full count over a shared pipe. PausedProcess stops another process and waits until /proc
 * shows the stop has taken effect.
 */
#include "HostilePeers.h"

#include "Loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <grp.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

namespace testing_support {

namespace {

// Reads up to n bytes, waiting at most 2 s; false when the peer closed.
bool read_greeting(int s, size_t n) {
    // The bytes are only counted, not examined. The 2 s apply to each read, so a greeting that
    // trickles in can take longer in all, and any read result of zero or less ends the wait with
    // false.
    std::string got;
    while (got.size() < n) {
        if (read_some(s, got, std::chrono::seconds(2)) <= 0) return false;
    }
    return true;
}

// send may take only part of the bytes, so the loop goes on from `done`; an empty string succeeds
// without a call. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
// SIGPIPE that would end the test program.
bool send_all(int s, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::send(s, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// A connection from an IPv6 socket to ::ffff:127.0.0.1:port, from
// ::ffff:`source` when given, or -1.
int connect_mapped(int port, const std::string& source) {
    const int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    const int off = 0;
    // The port stays 0, so that binding fixes the source address and leaves the choice of a free
    // port to the system.
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<uint16_t>(port));
    // IPV6_V6ONLY has to be off before the bind for an IPv6 socket to use IPv4-mapped addresses.
    // The chain stops at the first step that fails, and one place closes the socket for all of
    // them.
    if (::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
        (!source.empty() && (::inet_pton(AF_INET6, ("::ffff:" + source).c_str(), &local.sin6_addr) != 1 ||
                             ::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)) ||
        ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr) != 1 ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// A connection to 127.0.0.1:port from `source` (empty: any address), or -1.
int connect_from(int port, const std::string& source, bool v4_mapped) {
    if (v4_mapped) return connect_mapped(port, source);
    if (source.empty()) return connect_loopback(port);
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // Binding before connecting is what sets the source address; connect alone would let the
    // system pick it.
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        ::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr) != 1 ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// The source address of the i-th connection: `source`, or the one `i`
// places after it (modulo `spread`).
std::string source_of(const HostileMode& mode, size_t i) {
    in_addr first{};
    // A spread of 0 or 1, or a source that is not an IPv4 address (the empty one included), is
    // returned as it is. This also keeps the modulo below from dividing by zero.
    if (mode.spread <= 1 || ::inet_pton(AF_INET, mode.source.c_str(), &first) != 1) return mode.source;
    in_addr a{};
    // The sum is made in host byte order, so that it carries into the next part of the address.
    // With a spread of 3, connections 0, 1, 2 and 3 get the source plus 0, 1, 2 and 0.
    a.s_addr = htonl(ntohl(first.s_addr) + static_cast<uint32_t>(i % mode.spread));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

}  // namespace

namespace {

// Whether every thread of the process is stopped ("T" in its stat line).
bool all_stopped(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return false;
    // `any` keeps a process with no readable thread from counting as stopped, since `all` starts
    // out true.
    bool all = true, any = false;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(tasks + "/" + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The name in parentheses may itself hold spaces or a ")", so the last ")" is the one to
        // find. In "12 (a) b) T 1" the state letter stands two characters after it.
        const size_t close = stat.rfind(')');
        // A thread that ended after the folder was listed has no stat to read, and is passed over.
        if (close == std::string::npos || close + 2 >= stat.size()) continue;
        any = true;
        all = all && stat[close + 2] == 'T';
    }
    ::closedir(dir);
    return any && all;
}

// Whether any of the connections from `ports` to `port` of 127.0.0.1 is
// still established or waits for the acknowledgement of its end (FIN_WAIT1),
// as /proc/net/tcp lists them (and /proc/net/tcp6 those of IPv6 sockets).
bool any_still_closing(int port, const std::vector<uint16_t>& ports) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the titles
        while (std::getline(in, line)) {
            char local[64] = {}, remote[64] = {};
            unsigned state = 0;
            // The skipped first field is the entry number; then come the local and the remote
            // address with their ports, and the state in hex. The widths leave room for the
            // terminating zero.
            if (std::sscanf(line.c_str(), "%*s %63s %63s %x", local, remote, &state) != 3) continue;
            if (state != 0x01 && state != 0x04) continue;
            const char* lp = std::strchr(local, ':');
            const char* rp = std::strchr(remote, ':');
            // The ports are hex digits after the colon, 1F90 being 8080. Asking for the server's
            // port on the remote side picks the client's entry; the server's end of the same
            // connection is listed with the two the other way round.
            if (!lp || !rp || std::strtoul(rp + 1, nullptr, 16) != static_cast<unsigned long>(port)) continue;
            if (std::find(ports.begin(), ports.end(), std::strtoul(lp + 1, nullptr, 16)) != ports.end()) return true;
        }
    }
    return false;
}

}  // namespace

// A connection closed before its peer has read it lingers in FIN_WAIT1, an
// orphaned socket, until the server's end acknowledges the close (which it
// may delay): waits until each has become a time-wait entry, as a peer
// that closed a while ago leaves it.
void HostilePeers::wait_closed(int port, const std::vector<uint16_t>& ports) {
    if (ports.empty()) return;
    // After 60 s the wait ends without an error, even if entries are still closing.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (any_still_closing(port, ports) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// kill returns before the threads have come to rest, so the constructor polls until they have. If
// the signal cannot be sent, it returns without waiting.
PausedProcess::PausedProcess(pid_t pid) : pid_(pid) {
    if (::kill(pid_, SIGSTOP) != 0) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The assignment in the condition keeps the last answer in stopped_, which stays false if the
    // limit passes first.
    while (!(stopped_ = all_stopped(pid_)) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

PausedProcess::~PausedProcess() { resume(); }

// The flag lets a test resume early and the destructor call this again without a second SIGCONT.
void PausedProcess::resume() {
    if (resumed_) return;
    resumed_ = true;
    ::kill(pid_, SIGCONT);
}

HostilePeers::HostilePeers(int port, size_t count, HostileMode mode) : mode_(std::move(mode)) {
    // A socket belongs to the file-system user of the thread that makes it,
    // which this thread alone takes on for the while.
    const int own_fsuid = mode_.owner ? ::setfsuid(*mode_.owner) : -1;
    std::vector<uint16_t> closing;  // the local ports of the connections closed at once
    for (size_t i = 0; i < count; ++i) {
        const int s = connect_from(port, source_of(mode_, i), mode_.v4_mapped);
        if (s < 0) {
            // A connection that could not be made counts as closed but not as opened.
            closed_++;
            continue;
        }
        // A small receive buffer fills after few bytes, so a server writing to a peer that never
        // reads is held up sooner.
        if (mode_.kind == HostileMode::Kind::stop_reading && mode_.small_receive_buffer) {
            int size = 4096;
            ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        bool alive = mode_.read_first == 0 || read_greeting(s, mode_.read_first);
        // Silent peers skip the prefix. For the others a failed send counts the connection as
        // closed, like a greeting that did not come.
        if (alive && mode_.kind != HostileMode::Kind::silent) alive = send_all(s, mode_.prefix);
        if (!alive) {
            ::close(s);
            closed_++;
            continue;
        }
        if (mode_.kind == HostileMode::Kind::send_and_close) {
            sockaddr_storage own{};
            socklen_t len = sizeof own;
            // The local port has to be asked for before the close, as the socket is gone
            // afterwards; wait_closed finds the connection by it. Such connections never enter
            // socks_, so run() does not count them again.
            if (::getsockname(s, reinterpret_cast<sockaddr*>(&own), &len) == 0)
                closing.push_back(ntohs(own.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(own).sin6_port
                                                                  : reinterpret_cast<sockaddr_in&>(own).sin_port));
            ::close(s);
            ++opened_;
            closed_++;
            continue;
        }
        socks_.push_back(s);
        ++opened_;
    }
    // Put back before the background thread starts, since a new thread takes over the identity of
    // the one that makes it.
    if (mode_.owner) ::setfsuid(static_cast<uid_t>(own_fsuid));
    wait_closed(port, closing);
    // Started last, when socks_ is complete: from here until stop() has joined it, the list
    // belongs to the thread.
    thread_ = std::thread([this] { run(); });
}

HostilePeers::~HostilePeers() { stop(); }

// The join comes before the closing, because run() polls and changes socks_ until it ends. A
// second call finds no thread to join and an empty list, so the destructor may follow an explicit
// stop().
void HostilePeers::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int s : socks_)
        if (s >= 0) ::close(s);
    socks_.clear();
}

void HostilePeers::run() {
    auto next_drip = std::chrono::steady_clock::now() + mode_.interval;
    while (!stop_) {
        // Notice the connections the server closed: a hang-up or a read of 0
        // (stop_reading peers never read, so only a hang-up or error counts).
        std::vector<pollfd> fds;
        for (int s : socks_)
            if (s >= 0) fds.push_back({s, mode_.kind == HostileMode::Kind::stop_reading ? short(POLLRDHUP) : short(POLLIN), 0});
        // The 50 ms bound how long an idle pass takes to notice stop_. The sleep does the same
        // once no connection is left, where the loop would otherwise spin.
        if (!fds.empty()) ::poll(fds.data(), fds.size(), 50);
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (const pollfd& p : fds) {
            if (!(p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) continue;
            bool gone = (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
            if (!gone) {
                // What the server sends is read and dropped; left unread, it would make every
                // later poll return at once.
                char buf[4096];
                const ssize_t r = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
                gone = r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR);
            }
            if (gone) {
                // The slot is set to -1 rather than erased, and the passes over socks_ skip it.
                // This way a descriptor number the system hands out again is not mistaken for this
                // peer.
                auto it = std::find(socks_.begin(), socks_.end(), p.fd);
                ::close(p.fd);
                *it = -1;
                closed_++;
            }
        }
        if (mode_.kind == HostileMode::Kind::drip && std::chrono::steady_clock::now() >= next_drip) {
            // Counted from the planned time, not from now, so delays do not add up: with an
            // interval of 100 ms, a drip sent at 130 ms is still followed by one due at 200 ms.
            next_drip += mode_.interval;
            for (int& s : socks_) {
                if (s < 0) continue;
                if (::send(s, &mode_.drip_byte, 1, MSG_NOSIGNAL) != 1) {
                    ::close(s);
                    s = -1;
                    closed_++;
                }
            }
        }
    }
}

namespace {

// The monotonic clock does not jump when the system time is set. Parts of a millisecond are cut
// off: 2 s and 5999999 ns give 2005.
int64_t monotonic_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// One user of a ChurningCrowd, in the child: system calls only (the parent
// may have threads). Connects without blocking, so that a full listen queue
// holds up only the connection that waits for it.
[[noreturn]] void churn(int port, uid_t uid, unsigned per_user, unsigned reopens_per_s,
                        std::chrono::milliseconds lifetime, int ready) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Room for the connections, whatever the parent's soft limit.
    rlimit files{};
    // Raises the soft limit only when it is too low, and never above the hard limit, which needs
    // no privilege.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < per_user + 16) {
        files.rlim_cur = std::min<rlim_t>(per_user + 16, files.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // The groups go first: once the user id is given up, the process may no longer change them. A
    // child that cannot become its user exits without writing to the pipe.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(2);
    // Static storage of fixed size, so that the child allocates no memory after the fork; each
    // child has its own copy.
    static pollfd fds[ChurningCrowd::kMostPerUser];
    static bool connecting[ChurningCrowd::kMostPerUser];
    static bool made[ChurningCrowd::kMostPerUser];  // established once
    unsigned filled = 0;                               // how many are
    per_user = std::min(per_user, ChurningCrowd::kMostPerUser);
    // poll ignores entries with a negative descriptor, so empty slots can stay in the array.
    for (unsigned i = 0; i < per_user; ++i) fds[i] = {-1, 0, 0};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int64_t end = monotonic_ms() + lifetime.count();
    // The least time between two opens: 4 a second gives 250 ms, above 1000 a second gives 0, and
    // a rate of 0 is taken as 1.
    const int64_t gap = 1000 / std::max(1u, reopens_per_s);
    int64_t next_open = 0;
    unsigned cursor = 0;  // where the next look for a connection to reopen starts, in turn
    bool told = false;
    while (monotonic_ms() < end) {
        for (unsigned k = 0; k < per_user; ++k) {
            const unsigned i = (cursor + k) % per_user;
            // The gap holds for the first connections as well as for reopened ones, so reaching 20
            // connections at 10 a second takes about 2 s.
            if (fds[i].fd >= 0 || monotonic_ms() < next_open) continue;
            cursor = (i + 1) % per_user;
            const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (sock < 0) continue;
            if (::connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
                fds[i] = {sock, POLLIN, 0};
                connecting[i] = false;
                if (!made[i]) ++filled;
                made[i] = true;
            } else if (errno == EINPROGRESS) {
                // A connect still under way is reported by poll as writable once it has ended,
                // well or badly.
                fds[i] = {sock, POLLOUT, 0};
                connecting[i] = true;
            } else {
                ::close(sock);
                continue;
            }
            next_open = monotonic_ms() + gap;
        }
        ::poll(fds, per_user, 5);
        for (unsigned i = 0; i < per_user; ++i) {
            if (fds[i].fd < 0) continue;
            if (connecting[i]) {
                if (fds[i].revents & (POLLOUT | POLLHUP | POLLERR)) {
                    int error = 0;
                    socklen_t len = sizeof error;
                    // Writable alone does not mean connected; SO_ERROR holds the outcome. After a
                    // failure the slot is empty again and is retried by the loop above.
                    if (::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
                        ::close(fds[i].fd);
                        fds[i].fd = -1;
                        continue;
                    }
                    connecting[i] = false;
                    fds[i].events = POLLIN;
                    fds[i].revents = 0;
                    // Counts a slot the first time it is established and never takes it back, so
                    // the full count means that each slot has been connected once, not that all
                    // are at this moment.
                    if (!made[i]) ++filled;
                    made[i] = true;
                }
            } else if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[256];
                const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                }
            }
        }
        // One byte for each child, sent once; if the write fails, `told` stays false and the next
        // pass tries again.
        if (!told && filled == per_user) {
            const char byte = 1;
            told = ::write(ready, &byte, 1) == 1;
        }
    }
    ::_exit(0);
}

}  // namespace

ChurningCrowd::ChurningCrowd(int port, unsigned users, unsigned per_user, unsigned reopens_per_s,
                             std::chrono::milliseconds lifetime, uid_t first_uid) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    ready_ = pipe_fds[0];
    for (unsigned u = 0; u < users; ++u) {
        const pid_t pid = ::fork();
        // churn does not return, so a child never goes on with this loop and forks no children of
        // its own.
        if (pid == 0) churn(port, static_cast<uid_t>(first_uid + u), per_user, reopens_per_s, lifetime, pipe_fds[1]);
        // A failed fork only makes the crowd smaller: all_at_full_count expects as many reports as
        // there are children here.
        if (pid > 0) children_.push_back(pid);
    }
    ::close(pipe_fds[1]);
}

ChurningCrowd::~ChurningCrowd() {
    // All are killed before the first is waited for, so none runs on while another is being
    // reaped.
    for (pid_t pid : children_) ::kill(pid, SIGKILL);
    for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
    if (ready_ >= 0) ::close(ready_);
}

bool ChurningCrowd::all_at_full_count(std::chrono::milliseconds limit) {
    const int64_t until = monotonic_ms() + limit.count();
    // The count is a member, so a call after one that ran out of time goes on from the reports
    // already seen.
    while (ready_seen_ < children_.size()) {
        const int64_t left = until - monotonic_ms();
        if (left <= 0) return false;
        pollfd p{ready_, POLLIN, 0};
        // A timeout or an interrupted poll leads back to the top, where the time left is worked
        // out again and ends the wait if none remains.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char bytes[64];
        // One read may take the reports of several children at once, a byte from each, so the
        // number of bytes is what is added.
        const ssize_t n = ::read(ready_, bytes, sizeof bytes);
        if (n <= 0) return false;  // every user ended
        ready_seen_ += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace testing_support
