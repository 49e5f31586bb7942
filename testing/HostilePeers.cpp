#include "HostilePeers.h"

#include "Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace testing_support {

namespace {

// Reads up to n bytes, waiting at most 2 s; false when the peer closed.
bool read_greeting(int s, size_t n) {
    std::string got;
    while (got.size() < n) {
        if (read_some(s, got, std::chrono::seconds(2)) <= 0) return false;
    }
    return true;
}

bool send_all(int s, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::send(s, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// A connection to 127.0.0.1:port from `source` (empty: any address), or -1.
int connect_from(int port, const std::string& source) {
    if (source.empty()) return connect_loopback(port);
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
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
    if (mode.spread <= 1 || ::inet_pton(AF_INET, mode.source.c_str(), &first) != 1) return mode.source;
    in_addr a{};
    a.s_addr = htonl(ntohl(first.s_addr) + static_cast<uint32_t>(i % mode.spread));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

}  // namespace

HostilePeers::HostilePeers(int port, size_t count, HostileMode mode) : mode_(std::move(mode)) {
    // A socket belongs to the file-system user of the thread that makes it,
    // which this thread alone takes on for the while.
    const int own_fsuid = mode_.owner ? ::setfsuid(*mode_.owner) : -1;
    for (size_t i = 0; i < count; ++i) {
        const int s = connect_from(port, source_of(mode_, i));
        if (s < 0) {
            closed_++;
            continue;
        }
        if (mode_.kind == HostileMode::Kind::stop_reading && mode_.small_receive_buffer) {
            int size = 4096;
            ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        bool alive = mode_.read_first == 0 || read_greeting(s, mode_.read_first);
        if (alive && mode_.kind != HostileMode::Kind::silent) alive = send_all(s, mode_.prefix);
        if (!alive) {
            ::close(s);
            closed_++;
            continue;
        }
        socks_.push_back(s);
        ++opened_;
    }
    if (mode_.owner) ::setfsuid(static_cast<uid_t>(own_fsuid));
    thread_ = std::thread([this] { run(); });
}

HostilePeers::~HostilePeers() { stop(); }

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
        if (!fds.empty()) ::poll(fds.data(), fds.size(), 50);
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (const pollfd& p : fds) {
            if (!(p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) continue;
            bool gone = (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
            if (!gone) {
                char buf[4096];
                const ssize_t r = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
                gone = r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR);
            }
            if (gone) {
                auto it = std::find(socks_.begin(), socks_.end(), p.fd);
                ::close(p.fd);
                *it = -1;
                closed_++;
            }
        }
        if (mode_.kind == HostileMode::Kind::drip && std::chrono::steady_clock::now() >= next_drip) {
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

}  // namespace testing_support
