// Helpers of the keep-alive tunnel tests: socat echo targets and relays, the
// two ends started on ports they could bind, applications that send the
// connection data, and a peer that speaks the commands to an untunnelling end
// itself.
#pragma once

#include "ProxyFormats.h"
#include "ProxyTestSupport.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace proxy_test {

// A program of the PATH, by name (the name itself when none is found).
std::string FindProgram(const std::string& name);

// socat listening on 127.0.0.1 on a port of its own; `args` after the
// TCP-LISTEN address (PIPE for an echo, TCP:127.0.0.1:N for a relay).
class Socat {
public:
    explicit Socat(const std::string& second);
    ~Socat();
    int port() const { return port_; }
    bool ready() const { return ready_; }
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    // The children that carry connections, oldest first.
    std::vector<pid_t> Children() const;
    void Kill();  // the listener and every child

private:
    std::unique_ptr<testing_support::ChildProcess> child_;
    int port_ = 0;
    bool ready_ = false;
};

// A relay in the middle written for the tests: every connection is carried
// to 127.0.0.1:target by two pumping threads. Armed, the connection numbered
// `index` (from 0, in accept order) swallows the next bytes it reads towards
// the target and then drops both its sockets.
class SwallowingRelay {
public:
    explicit SwallowingRelay(int target);
    ~SwallowingRelay();
    int port() const { return server_->port(); }
    int connections() const { return server_->connections(); }
    void SwallowNext(int index) { swallow_ = index; }
    bool Swallowed() const { return swallowed_; }

private:
    int target_;
    std::atomic<int> swallow_{-1};
    std::atomic<bool> swallowed_{false};
    std::atomic<int> next_{0};
    std::unique_ptr<TestServer> server_;
};

// A target that echoes and, told so, writes on its own first.
class TalkingEcho {
public:
    TalkingEcho();
    int port() const { return server_.port(); }
    // Writes `text` on the newest connection.
    bool Say(const std::string& text);

private:
    std::atomic<int> last_{-1};
    TestServer server_;
};

// Starts the children's start times, so the newest can be told apart.
uint64_t StartTime(pid_t pid);

// The environment of the keep-alive ends in the tests.
EnvChanges KeepAliveEnv(EnvChanges more = {});

// -untunnelKA `allowed` 127.0.0.1:port and -forwardKA :port, at `debug`.
std::unique_ptr<ProxyProcess> StartUntunnelKA(const std::string& allowed, int debug = 2, const EnvChanges& env = {});
std::unique_ptr<ProxyProcess> StartForwardKA(int debug = 2, std::vector<std::string> more = {},
                                             const EnvChanges& env = {});

// An application connection to a forwarding end: connected, the connection
// data (host, peerPort, targetPort) sent; -1 on failure.
int OpenApplication(int forwardPort, const std::string& host, int peerPort, int targetPort);

// Sends `data` while reading the same number of bytes back; true when they
// came back identical.
bool EchoRoundTrip(int sock, const std::string& data, std::chrono::milliseconds limit = 120s);

// The same in steps of `step` bytes, each echoed before the next is sent:
// socat's PIPE echo blocks for good when its own pipe fills while its
// output waits, so large transfers through it go in steps.
bool EchoSteps(int sock, const std::string& data, size_t step = 256 * 1024, std::chrono::milliseconds limit = 60s);

std::string RandomBytes(size_t n, uint32_t seed);

// Open descriptors of a process.
int DescriptorCount(pid_t pid);

// Speaks the keep-alive commands to an untunnelling end itself.
struct FakeForwarder {
    // A new connection from `source` (an IPv4 text) to 127.0.0.1:port.
    static int Connect(int port, const char* source = "127.0.0.1");
    // KA_ASK_OPEN; the control id of the KA_OPEN_ACK, or nullopt.
    static std::optional<proxy::ConnectionId> Open(int sock, int port);
    // KA_ASK_CONNECT; the tube id of the KA_CONNECT_ACK, or nullopt.
    static std::optional<proxy::ConnectionId> Connect(int sock, const proxy::ConnectionId& control, int targetPort);
};

}  // namespace proxy_test
