/*
 * Gives the keep-alive tunnel tests their surroundings: echo targets, relays, the two proxy ends
 * and clients that check what comes back. A test typically starts a target, then the untunnelling
 * and forwarding ends, opens an application socket through the forwarder and runs an echo check
 * over it. FakeForwarder takes the forwarder's place: Open yields a control id, which its
 * three-argument Connect then presents to obtain a tube id. Socket helpers hand plain descriptors
 * to the caller, and the /proc readers let a test watch processes from outside.
 */
#include "KeepAliveTestSupport.h"

#include "Eventually.h"

#include <arpa/inet.h>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace proxy_test {

// A program of the PATH, by name.
std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    // The first match in PATH order wins, and empty entries are skipped.
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return name;
}

Socat::~Socat() { Kill(); }

// Each attempt takes a new port, since another process may grab one between FreePort and socat's
// own bind. If the process cannot be started at all there is no retry, and ready() stays false.
Socat::Socat(const std::string& second) {
    for (int attempt = 0; attempt < 10 && !ready_; ++attempt) {
        port_ = FreePort();
        child_ = std::make_unique<testing_support::ChildProcess>(
            FindProgram("socat"), std::vector<std::string>{"TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork",
                                              second});
        if (!child_->started()) return;
        // Ready once it accepts; a probe connection that closes at once costs a child that ends.
        ready_ = testing_support::eventually(
            [&] {
                int s = ConnectTo("127.0.0.1", port_);
                if (s < 0) return false;
                ::close(s);
                return true;
            },
            std::chrono::seconds(5), std::chrono::milliseconds(20));
        if (!ready_) {
            // The failed listener is killed and reaped before the next attempt replaces child_.
            child_->signal(SIGKILL);
            child_->wait_exit(5s);
        }
    }
    // The probe's child ends by itself; wait so that Children() sees only real ones.
    testing_support::eventually([&] { return Children().empty(); }, std::chrono::seconds(5));
}

std::vector<pid_t> Socat::Children() const {
    std::vector<pid_t> out;
    if (!child_) return out;
    // With the fork option socat serves each connection in a child process, so the listener's
    // child list in /proc is its list of live connections.
    std::ifstream in("/proc/" + std::to_string(child_->pid()) + "/task/" + std::to_string(child_->pid()) + "/children");
    pid_t p;
    while (in >> p) out.push_back(p);
    std::sort(out.begin(), out.end());
    return out;
}

void Socat::Kill() {
    if (!child_) return;
    // The children go first: their list is read from the listener's /proc entry, which is lost
    // once the listener dies, and killing the listener alone would leave them running.
    for (pid_t p : Children()) ::kill(p, SIGKILL);
    child_->signal(SIGKILL);
    child_->wait_exit(10s);
}

EnvChanges KeepAliveEnv(EnvChanges more) { return LocalEnv(std::move(more)); }

std::unique_ptr<ProxyProcess> StartUntunnelKA(const std::string& allowed, int debug, const EnvChanges& env) {
    return std::make_unique<ProxyProcess>(
        [&](int port) {
            return std::vector<std::string>{"-untunnelKA", allowed, "127.0.0.1:" + std::to_string(port), "-debug",
                                            std::to_string(debug)};
        },
        KeepAliveEnv(env));
}

std::unique_ptr<ProxyProcess> StartForwardKA(int debug, std::vector<std::string> more, const EnvChanges& env) {
    return std::make_unique<ProxyProcess>(
        [&](int port) {
            // With port 8123 and debug 2 this gives -forwardKA :8123 -debug 2, followed by
            // whatever `more` holds.
            std::vector<std::string> a = {"-forwardKA", ":" + std::to_string(port), "-debug", std::to_string(debug)};
            a.insert(a.end(), more.begin(), more.end());
            return a;
        },
        KeepAliveEnv(env));
}

// Success means only that the connection data was sent; no reply is read here. The caller closes
// the returned socket.
int OpenApplication(int forwardPort, const std::string& host, int peerPort, int targetPort) {
    int s = ConnectTo("127.0.0.1", forwardPort);
    if (s < 0) return -1;
    if (!SendText(s, proxy::EncodeConnectionData({host, peerPort, targetPort}))) {
        ::close(s);
        return -1;
    }
    return s;
}

bool EchoSteps(int sock, const std::string& data, size_t step, std::chrono::milliseconds limit) {
    // `step` must be above zero, as it alone advances the loop. With 600 KiB and a step of 256 KiB
    // the pieces are 256, 256 and 88 KiB, and `limit` applies to each piece separately.
    for (size_t at = 0; at < data.size(); at += step) {
        std::string piece = data.substr(at, step);
        if (!SendText(sock, piece) || ReadExactly(sock, piece.size(), limit) != piece) return false;
    }
    return true;
}

bool EchoRoundTrip(int sock, const std::string& data, std::chrono::milliseconds limit) {
    std::string back;
    // Reading starts before sending, because an echo that nobody drains fills the socket buffers
    // and would block a large send. The join must come before `back` is compared.
    std::thread reader([&] { back = ReadExactly(sock, data.size(), limit); });
    bool sent = SendText(sock, data);
    reader.join();
    return sent && back == data;
}

// The same seed gives the same bytes. Only whole groups of four are filled: for n = 10, bytes 0 to
// 7 are random and the last two stay zero.
std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i + 4 <= n; i += 4) {
        uint32_t v = rng();
        std::memcpy(&s[i], &v, 4);
    }
    return s;
}

// Returns -1 when the directory cannot be opened, for instance because the process is gone.
// Counting the calling process includes the descriptor opendir itself holds.
int DescriptorCount(pid_t pid) {
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

int FakeForwarder::Connect(int port, const char* source) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    // The port in `from` is left at zero, so the kernel picks a free one and only the source
    // address is fixed.
    if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(s);
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

std::optional<proxy::ConnectionId> FakeForwarder::Open(int sock, int port) {
    proxy::KaCommand open;
    open.code = proxy::KA_ASK_OPEN;
    open.port = port;
    if (!SendText(sock, proxy::EncodeKaCommand(open, proxy::KaContext::NewConnection))) return std::nullopt;
    std::string ack = ReadExactly(sock, 41);
    proxy::KaCommand parsed;
    // The acknowledgement counts only if the parser consumes all 41 bytes and finds the expected
    // code. On failure `sock` stays open and remains the caller's to close.
    if (proxy::ParseKaCommand(reinterpret_cast<const uint8_t*>(ack.data()), ack.size(), proxy::KaContext::Established,
                              &parsed) != 41 ||
        parsed.code != proxy::KA_OPEN_ACK)
        return std::nullopt;
    return parsed.id;
}

std::optional<proxy::ConnectionId> FakeForwarder::Connect(int sock, const proxy::ConnectionId& control,
                                                          int targetPort) {
    proxy::KaCommand connect;
    connect.code = proxy::KA_ASK_CONNECT;
    connect.id = control;
    connect.port = targetPort;
    if (!SendText(sock, proxy::EncodeKaCommand(connect, proxy::KaContext::NewConnection))) return std::nullopt;
    std::string ack = ReadExactly(sock, 41);
    proxy::KaCommand parsed;
    if (proxy::ParseKaCommand(reinterpret_cast<const uint8_t*>(ack.data()), ack.size(), proxy::KaContext::Established,
                              &parsed) != 41 ||
        parsed.code != proxy::KA_CONNECT_ACK)
        return std::nullopt;
    return parsed.id;
}

SwallowingRelay::SwallowingRelay(int target) : target_(target) {
    server_ = std::make_unique<TestServer>([this](int client) {
        // The number is taken before connecting to the target, so a connection whose target is
        // unreachable still uses one up.
        const int index = next_++;
        int upstream = ConnectTo("127.0.0.1", target_);
        if (upstream < 0) return;
        std::thread back([&] {
            char buf[65536];
            while (true) {
                ssize_t r = ::recv(upstream, buf, sizeof buf, 0);
                if (r <= 0 || !SendText(client, std::string(buf, static_cast<size_t>(r)))) break;
            }
            ::shutdown(client, SHUT_RDWR);
        });
        char buf[65536];
        while (true) {
            ssize_t r = ::recv(client, buf, sizeof buf, 0);
            if (r <= 0) break;
            if (swallow_ == index) {
                // These bytes never reach the target; the link goes.
                swallow_ = -1;
                swallowed_ = true;
                break;
            }
            if (!SendText(upstream, std::string(buf, static_cast<size_t>(r)))) break;
        }
        ::shutdown(upstream, SHUT_RDWR);
        ::shutdown(client, SHUT_RDWR);
        // The shutdowns above wake the other thread out of a blocked recv or send. Upstream is
        // closed only after the join, so its number cannot be reused while that thread still holds
        // it.
        back.join();
        ::close(upstream);
    });
}

// The server goes first, while the atomics its handlers use still exist.
SwallowingRelay::~SwallowingRelay() { server_.reset(); }

TalkingEcho::TalkingEcho()
    : server_([this](int sock) {
          // Stored before Echo occupies the handler, so Say can write while the echo is running.
          last_ = sock;
          Echo(sock);
      }) {}

bool TalkingEcho::Say(const std::string& text) { return last_ >= 0 && SendText(last_, text); }

uint64_t StartTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name may itself contain spaces and parentheses, so the last one is searched for:
    // in "42 (a) b) S 1" the fields then start at S. A process that is gone yields empty text and
    // the result 0.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Fields after the name start at 3 (state); the start time is field 22.
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22) return std::stoull(field);
    return 0;
}

}  // namespace proxy_test
