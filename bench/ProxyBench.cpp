// KVXRelayProxy's keep-alive pair (-forwardKA, -untunnelKA) beside two chained
// socat relays carrying the same bytes, and beside the direct loopback
// transfer: MB/s of one stream and of 16 parallel streams, 1 GiB in all per
// measurement, into a sink that discards what it reads.
//
//   proxy_bench [repetitions] [MiB per measurement]
#include "BenchSupport.h"
#include "Loopback.h"
#include "ProxyFormats.h"

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;

int listen_loopback(int* port) { return testing_support::listen_loopback(port, 256); }

int free_port() {
    int port = 0;
    ::close(listen_loopback(&port));
    return port;
}

// Reads and discards every connection; counts the bytes.
class Sink {
public:
    Sink() : listener_(listen_loopback(&port_)) {
        thread_ = std::thread([this] {
            while (true) {
                int s = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (s < 0) return;
                std::lock_guard lock(mutex_);
                readers_.emplace_back([this, s] {
                    std::vector<char> buf(1 << 20);
                    ssize_t r;
                    while ((r = ::recv(s, buf.data(), buf.size(), 0)) > 0) {
                        std::lock_guard l(mutex_);
                        bytes_ += static_cast<uint64_t>(r);
                        if (bytes_ >= want_) done_.notify_all();
                    }
                    ::close(s);
                });
            }
        });
    }
    ~Sink() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
        std::lock_guard lock(mutex_);
        for (auto& t : readers_) t.join();
    }
    int port() const { return port_; }
    void Expect(uint64_t bytes) {
        std::lock_guard lock(mutex_);
        bytes_ = 0;
        want_ = bytes;
    }
    bool Wait(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, limit, [&] { return bytes_ >= want_; });
    }

private:
    int port_ = 0;
    int listener_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<std::thread> readers_;
    uint64_t bytes_ = 0, want_ = UINT64_MAX;
};

int connect_to(int port) { return testing_support::connect_loopback(port); }

// MB/s of `total` bytes sent over `streams` connections opened by `open`.
template <typename Open>
double measure(Sink& sink, Open open, int streams, uint64_t total) {
    static const std::vector<char> chunk = [] {
        std::vector<char> c(1 << 20);
        std::mt19937 rng(7);
        for (auto& b : c) b = static_cast<char>(rng());
        return c;
    }();
    sink.Expect(total);
    std::atomic<bool> failed{false};
    const double t0 = bench::now_seconds();
    std::vector<std::thread> senders;
    for (int i = 0; i < streams; ++i) {
        senders.emplace_back([&, i] {
            int s = open();
            if (s < 0) {
                failed = true;
                return;
            }
            uint64_t left = total / streams + (i == 0 ? total % streams : 0);
            while (left > 0) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
                ssize_t r = ::send(s, chunk.data(), n, MSG_NOSIGNAL);
                if (r <= 0) {
                    failed = true;
                    break;
                }
                left -= static_cast<uint64_t>(r);
            }
            // Keep the connection until everything has arrived: an end that
            // sees the application go closes the tube at once.
            sink.Wait(600s);
            ::close(s);
        });
    }
    bool arrived = sink.Wait(600s);
    const double seconds = bench::now_seconds() - t0;
    for (auto& t : senders) t.join();
    if (failed || !arrived) return 0;
    return double(total) / 1e6 / seconds;
}

bool wait_listening(int port) {
    for (int i = 0; i < 200; ++i) {
        int s = connect_to(port);
        if (s >= 0) {
            ::close(s);
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const int reps = bench::repetitions(argc, argv, 3);
    const uint64_t total = (argc > 2 ? std::max(1, std::atoi(argv[2])) : 1024) * uint64_t(1 << 20);
    Sink sink;
    const testing_support::EnvChanges env = {{"KVXProxyListenAddress", "127.0.0.1"}};
    const int untunnelPort = free_port(), forwardPort = free_port();
    ChildProcess untunnel(KVXRELAYPROXY_PATH,
                          {"-untunnelKA", std::to_string(sink.port()), "127.0.0.1:" + std::to_string(untunnelPort)},
                          env);
    ChildProcess forward(KVXRELAYPROXY_PATH, {"-forwardKA", ":" + std::to_string(forwardPort)}, env);
    const int socatB = free_port(), socatA = free_port();
    auto socat = [](int listen, int to) {
        return std::make_unique<ChildProcess>(
            "/usr/bin/socat", std::vector<std::string>{"TCP-LISTEN:" + std::to_string(listen) + ",bind=127.0.0.1,reuseaddr,fork",
                                                       "TCP:127.0.0.1:" + std::to_string(to)});
    };
    auto second = socat(socatB, sink.port());
    auto first = socat(socatA, socatB);
    if (!wait_listening(untunnelPort) || !wait_listening(forwardPort) || !wait_listening(socatA) ||
        !wait_listening(socatB)) {
        std::fprintf(stderr, "a relay did not start\n");
        return 1;
    }
    // The probes above were refused or closed at once by the relays; let them go.
    std::this_thread::sleep_for(500ms);

    auto viaPair = [&] {
        int s = connect_to(forwardPort);
        std::string data = proxy::EncodeConnectionData({"127.0.0.1", untunnelPort, sink.port()});
        if (s >= 0 && ::send(s, data.data(), data.size(), MSG_NOSIGNAL) != ssize_t(data.size())) {
            ::close(s);
            return -1;
        }
        return s;
    };
    auto viaSocat = [&] { return connect_to(socatA); };
    auto direct = [&] { return connect_to(sink.port()); };

    bench::RatioTable table;
    const std::string size = std::to_string(total >> 20) + " MiB";
    for (int r = 0; r < reps; ++r) {
        double pair1 = measure(sink, viaPair, 1, total);
        double socat1 = measure(sink, viaSocat, 1, total);
        double direct1 = measure(sink, direct, 1, total);
        table.add("one stream of " + size + ": keep-alive pair / two chained socats (goal 0.90)", pair1, socat1, "MB/s");
        table.add("one stream of " + size + ": keep-alive pair / direct loopback", pair1, direct1, "MB/s");
        double pair16 = measure(sink, viaPair, 16, total);
        double socat16 = measure(sink, viaSocat, 16, total);
        table.add("16 streams, " + size + " in all: keep-alive pair / two chained socats (a process per connection)",
                  pair16, socat16, "MB/s");
    }
    table.print_table("KVXRelayProxy keep-alive pair");
    return 0;
}
