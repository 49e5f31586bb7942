// KVXRelayProxy beside socat and the direct loopback transfer, MB/s into a
// sink that discards what it reads, 1 GiB in all per measurement:
//   - -proxyfor and -forward, one stream each, beside one socat relay with
//     -b 131072 and beside the direct connection;
//   - the keep-alive pair (-forwardKA, -untunnelKA), one stream and 16
//     parallel streams, beside two chained socat relays with -b 131072 (the
//     same anchor as the single-hop rows: at socat's default 8 KiB buffer the
//     ratio swings with the machine's load alone) and the direct connection.
// A run that fails (a connection refused or reset, bytes missing) ends the
// benchmark with its name on stderr: it is never a figure.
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

// MB/s of `total` bytes sent over `streams` connections opened by `open`;
// a run that fails ends the benchmark, naming `what`.
template <typename Open>
double measure(const std::string& what, Sink& sink, Open open, int streams, uint64_t total) {
    static const std::vector<char> chunk = [] {
        std::vector<char> c(1 << 20);
        std::mt19937 rng(7);
        for (auto& b : c) b = static_cast<char>(rng());
        return c;
    }();
    sink.Expect(total);
    std::atomic<bool> failed{false}, refused{false};
    const double t0 = bench::now_seconds();
    std::vector<std::thread> senders;
    for (int i = 0; i < streams; ++i) {
        senders.emplace_back([&, i] {
            int s = open();
            if (s < 0) {
                refused = true;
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
    bool arrived = !refused && sink.Wait(600s);
    const double seconds = bench::now_seconds() - t0;
    // The other senders still wait for their bytes: the process ends beside them.
    if (refused) bench::run_failed(what + ": a connection could not be opened");
    for (auto& t : senders) t.join();
    if (failed) bench::run_failed(what + ": a send failed (connection reset)");
    if (!arrived) bench::run_failed(what + ": not every byte arrived within 600 s");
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
    const int proxyforPort = free_port();
    ChildProcess proxyfor(KVXRELAYPROXY_PATH,
                          {"-proxyfor", "127.0.0.1:" + std::to_string(sink.port()), std::to_string(proxyforPort)}, env);
    const int forwarderPort = free_port();
    ChildProcess forwarder(KVXRELAYPROXY_PATH, {"-forward", "127.0.0.1:" + std::to_string(forwarderPort)}, env);
    const int socatB = free_port(), socatA = free_port(), socatOne = free_port();
    // socat's own listen backlog is 5, which resets connections when many
    // come at once: give it the system's.
    auto socat = [](int listen, int to, std::vector<std::string> options) {
        options.push_back("TCP-LISTEN:" + std::to_string(listen) + ",bind=127.0.0.1,reuseaddr,fork,backlog=4096");
        options.push_back("TCP:127.0.0.1:" + std::to_string(to));
        return std::make_unique<ChildProcess>("/usr/bin/socat", options);
    };
    auto second = socat(socatB, sink.port(), {"-b", "131072"});
    auto first = socat(socatA, socatB, {"-b", "131072"});
    auto one = socat(socatOne, sink.port(), {"-b", "131072"});
    if (!wait_listening(untunnelPort) || !wait_listening(forwardPort) || !wait_listening(proxyforPort) ||
        !wait_listening(forwarderPort) ||
        !wait_listening(socatA) || !wait_listening(socatB) || !wait_listening(socatOne)) {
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
    auto viaProxyfor = [&] { return connect_to(proxyforPort); };
    auto viaForward = [&] {
        int s = connect_to(forwarderPort);
        std::string header = proxy::EncodeForwardHeader("127.0.0.1", sink.port());
        if (s >= 0 && ::send(s, header.data(), header.size(), MSG_NOSIGNAL) != ssize_t(header.size())) {
            ::close(s);
            return -1;
        }
        return s;
    };
    auto viaOneSocat = [&] { return connect_to(socatOne); };
    auto direct = [&] { return connect_to(sink.port()); };

    bench::RatioTable table;
    const std::string size = std::to_string(total >> 20) + " MiB";
    for (int r = 0; r < reps; ++r) {
        const double direct1 = measure("one stream, direct", sink, direct, 1, total);
        const double proxyfor1 = measure("one stream through -proxyfor", sink, viaProxyfor, 1, total);
        const double oneSocat1 = measure("one stream through socat -b 131072", sink, viaOneSocat, 1, total);
        table.add("one stream of " + size + ": -proxyfor / one socat -b 131072 (goal 1.2)", proxyfor1, oneSocat1,
                  "MB/s");
        table.add("one stream of " + size + ": -proxyfor / direct loopback (goal 0.6)", proxyfor1, direct1, "MB/s");
        const double forward1 = measure("one stream through -forward", sink, viaForward, 1, total);
        table.add("one stream of " + size + ": -forward / one socat -b 131072 (goal 1.2)", forward1, oneSocat1, "MB/s");
        table.add("one stream of " + size + ": -forward / direct loopback (goal 0.6)", forward1, direct1, "MB/s");
        const double pair1 = measure("one stream through the keep-alive pair", sink, viaPair, 1, total);
        const double socat1 = measure("one stream through two chained socats -b 131072", sink, viaSocat, 1, total);
        table.add("one stream of " + size + ": keep-alive pair / two chained socats -b 131072 (goal 1.0)", pair1, socat1, "MB/s");
        table.add("one stream of " + size + ": keep-alive pair / direct loopback", pair1, direct1, "MB/s");
        const double pair16 = measure("16 streams through the keep-alive pair", sink, viaPair, 16, total);
        const double socat16 = measure("16 streams through two chained socats -b 131072", sink, viaSocat, 16, total);
        table.add("16 streams, " + size + " in all: keep-alive pair / two chained socats -b 131072 (a process per connection)",
                  pair16, socat16, "MB/s");
    }
    table.print_table("KVXRelayProxy -proxyfor and keep-alive pair");
    return 0;
}
