// Helpers of the proxy tests: free ports, small servers on 127.0.0.1, the
// proxy program started on a port it could bind, and socket reads with limits.
#pragma once

#include "Loopback.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace proxy_test {

using namespace std::chrono_literals;
using testing_support::EnvChanges;

// A port the system had free on every address a moment ago (bound and closed).
int FreePort();

// A TCP server on 127.0.0.1 (port 0) whose connections each run `handler`
// on a thread of their own; stops and joins them when it goes away.
class TestServer {
public:
    using Handler = std::function<void(int sock)>;
    explicit TestServer(Handler handler);
    ~TestServer();
    int port() const { return port_; }
    int connections() const { return connections_.load(); }

private:
    void run();
    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<int> sockets_;
};

// Echoes everything until the peer closes.
void Echo(int sock);

// Collects what a server received, connection by connection.
class Recorder {
public:
    TestServer::Handler handler();  // records until the peer closes
    std::vector<std::string> received() const;
    // Waits until connection `index` has received at least `bytes` bytes.
    bool WaitBytes(size_t index, size_t bytes, std::chrono::milliseconds limit = 10s) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> data_;
};

// Reads exactly `n` bytes (fewer when the peer closes or the time runs out).
std::string ReadExactly(int sock, size_t n, std::chrono::milliseconds limit = 10s);
// Reads until the peer closes; false when the time ran out first.
bool ReadToClose(int sock, std::string* into, std::chrono::milliseconds limit = 10s);
bool SendText(int sock, const std::string& bytes);

// A TCP connection to `address`:port (an IPv4 text), or -1.
int ConnectTo(const char* address, int port);

struct OwnedSocket {
    int fd = -1;
    explicit OwnedSocket(int f = -1) : fd(f) {}
    ~OwnedSocket();
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
};

// KVXRelayProxy started with `args(port)` on a port it could bind: the
// program is started again on another free port while it reports
// "Unable to bind socket". Waits for the line that holds `ready`.
class ProxyProcess {
public:
    ProxyProcess(const std::function<std::vector<std::string>(int port)>& args, const EnvChanges& env = {},
                 const std::string& ready = "Listening on port ");
    int port() const { return port_; }
    bool ready() const { return ready_; }
    testing_support::ChildProcess& child() { return *child_; }
    // Waits until the output holds `text` (anywhere, from the start).
    bool WaitOutput(const std::string& text, std::chrono::milliseconds limit = 10s);
    // Waits until the output holds `text` at least `count` times.
    bool WaitCount(const std::string& text, size_t count, std::chrono::milliseconds limit = 10s);
    std::string Output();

private:
    std::unique_ptr<testing_support::ChildProcess> child_;
    int port_ = 0;
    bool ready_ = false;
};

const char* ProxyPath();
// The environment every proxy of the tests gets: listeners on 127.0.0.1 only.
EnvChanges LocalEnv(EnvChanges more = {});

// A time-out for an end's variable, in whole seconds: `d` stretched by the
// build's time factor (testing_support::scaled), rounded up.
std::string ScaledSeconds(std::chrono::milliseconds d);

// The records of a capture file.
struct CaptureRecord {
    int type = 0;
    int32_t slot = 0;
    int32_t port = 0;  // type 1
    std::string data;  // types 3 and 4
};
std::vector<CaptureRecord> ReadCapture(const std::string& path);

}  // namespace proxy_test
