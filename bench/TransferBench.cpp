// The transfer manager's file transfer over loopback beside the machine's own
// limits, measured side by side in every repetition of one run, like with
// like:
//   - PUT of 1 MiB and 200 MiB files with 1 and 8 parallel clients (each its
//     own file) lands through a temporary file that is synced, renamed and
//     its folder synced; so do the references: a plain loopback TCP copy
//     whose reader writes the bytes to a file landed the same way, and `cp`
//     of the same file followed by the same syncs and rename;
//   - GET of the same files writes what it receives to a file (not synced);
//     so do the references: the loopback TCP copy's reader and `cp`;
//   - the manager's resident memory while three local users (as root: child
//     processes that take uids of their own) hold a GET of a 200 MiB file
//     that they never read on every connection the manager gives them,
//     beside the same manager once they have gone;
//   - the manager's peak resident memory while 20 clients GET 25,000,000
//     bytes each / 20 blocks of 10,000,000 bytes (one buffer per transfer),
//     and while 20 clients send headers that announce 999999999999 payload
//     bytes / the manager's resident memory when idle. In these rows less is
//     better: their worst repetition is the largest ratio, not the min.
// It ends with one table of ratios (ours / reference, the worst repetition,
// and median); a failed run of either side ends the benchmark,
// a failed GET or a header the manager does not refuse in the memory rows
// too.
//
//   scripts/build bench --target transfer_bench && build/bench/bench/transfer_bench [repetitions]
//
// The manager is the real program, started on a site of a temporary folder
// (TMPDIR, else /tmp) on a port of its own.
#include "BenchSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Loopback.h"
#include "QRNTMMessage.h"
#include "QRNTransferCommon.h"
#include "TempDir.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t BLOCK = 10'000'000;

int free_port() {
    int port = 0;
    const int s = listen_loopback(&port);
    if (s >= 0) ::close(s);
    return port;
}

// One manager on a site of its own.
struct Manager {
    TempDir dir;
    std::unique_ptr<ChildProcess> proc;
    int port = 0;
    Manager() {
        dir.write("user/admin/qrn_transfer_ch_ws.sh", "#!/bin/sh\n");
        fs::create_directories(dir.path() / "tmp");
        port = free_port();
        proc = std::make_unique<ChildProcess>(
            QRNTM_PROGRAM, std::vector<std::string>{"-port", std::to_string(port), "-verb"},
            EnvChanges{{"QRN_PATH", "/prod"},
                       {"QRN_USER_PATH", dir.str() + "/user"},
                       {"QRN_TMP", tmp()},
                       {"QRN_TM_LISTEN_ADDRESS", "127.0.0.1"},
                       {"QRN_DEBUG", std::nullopt}});
        if (!proc->wait_for("Server ready\n", std::chrono::seconds(60))) port = 0;
    }
    ~Manager() {
        if (port > 0) {
            const int s = connect_loopback(port);
            qrntm::get_message(s, false);
            qrntm::MessagePtr m = qrntm::new_message(qrntm::MSG_STOP, qrntm::ROUTE_NONE, nullptr, 0);
            m->socket = s;
            qrntm::send_message(*m, false);
            ::close(s);
        }
        proc->wait_exit(std::chrono::seconds(60));
    }
    std::string tmp() const { return dir.str() + "/tmp"; }
    // A field of /proc/PID/status in MB (VmRSS, VmHWM).
    double memory_mb(const char* field) const {
        std::ifstream in("/proc/" + std::to_string(proc->pid()) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field) + 1) / 1024.0;
        return 0;
    }
    void drain() { proc->wait_for("\x01never\x01", std::chrono::milliseconds(1)); }
};

struct Client {
    int sock = -1;
    explicit Client(int port) {
        qrn_set_io_timeout(600000);
        sock = connect_loopback(port);
        if (sock >= 0 && !qrntm::get_message(sock, false)) {
            ::close(sock);
            sock = -1;
        }
    }
    ~Client() {
        if (sock >= 0) ::close(sock);
    }
    bool send(int type, const void* data, uint64_t size, int code = 0) {
        qrntm::MessagePtr m = qrntm::new_message(type, qrntm::ROUTE_NONE, data, size);
        m->socket = sock;
        m->code = code;
        m->client_id = "bench";
        return qrntm::send_message(*m, false) == 0;
    }
};

// PUT of the file `src` to `dst`, read and sent 10,000,000 bytes at a time.
bool put(int port, const std::string& src, const std::string& dst) {
    Client c(port);
    if (c.sock < 0) return false;
    const std::string head = qrntm::text_payload("420 1600000000 0 " + dst);
    if (!c.send(qrntm::MSG_PUT, head.data(), head.size(), 1)) return false;
    const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string buf(BLOCK, '\0');
    bool ok = true;
    while (ok) {
        const int64_t n = read_file(fd, buf.data(), BLOCK);
        if (n <= 0) break;
        ok = c.send(qrntm::ACK, buf.data(), static_cast<uint64_t>(n));
    }
    ::close(fd);
    ok = ok && c.send(qrntm::ACK, nullptr, 0);
    qrntm::MessagePtr reply = ok ? qrntm::get_message(c.sock, false) : nullptr;
    return reply && reply->code == 0;
}

// Ends a file written through `fd` under the temporary name `tmp`: with
// `sync`, as a PUT lands it (the file synced, renamed, its folder synced),
// else only renamed.
bool land(int fd, const std::string& tmp, const std::string& dst, bool sync) {
    bool ok = fd >= 0;
    if (ok && sync) ok = ::fsync(fd) == 0;
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    ok = ok && ::rename(tmp.c_str(), dst.c_str()) == 0;
    if (ok && sync) {
        const int dir = ::open(fs::path(dst).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = dir >= 0 && ::fsync(dir) == 0;
        if (dir >= 0) ::close(dir);
    }
    return ok;
}

// The temporary file a received copy is written to before `land` renames it
// into place: always a new file (a leftover of an earlier run is removed
// first), never one reached through a link.
int create_out(const std::string& tmp) {
    ::unlink(tmp.c_str());
    return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// GET of `path` into the file `out` (written, not synced): the bytes
// received, or -1.
int64_t get(int port, const std::string& path, const std::string& out) {
    Client c(port);
    if (c.sock < 0) return -1;
    const std::string p = qrntm::text_payload(path);
    qrntm::MessagePtr m = qrntm::new_message(qrntm::MSG_GET, qrntm::ROUTE_NONE, p.data(), p.size());
    m->socket = c.sock;
    m->value = 0;
    if (qrntm::send_message(*m, false) != 0) return -1;
    qrntm::MessagePtr st = qrntm::get_message(c.sock, false);
    if (!st || st->code != 0) return -1;
    const std::string tmp = out + ".tmp";
    const int fd = create_out(tmp);
    if (fd < 0) return -1;
    int64_t total = 0;
    while (qrntm::MessagePtr b = qrntm::get_message(c.sock, false)) {
        if (b->code != 0) break;
        if (b->size() == 0) return land(fd, tmp, out, false) ? total : -1;
        if (write_file(fd, b->payload.data(), b->size()) != 0) break;
        total += static_cast<int64_t>(b->size());
    }
    ::close(fd);
    return -1;
}

// Local users that each open `per_user` connections to the manager, send
// the request `wire` on each and never read a byte: children that drop to a
// uid of their own before they make a socket, until the object goes.
class UnreadGets {
public:
    UnreadGets(int port, const std::string& wire, unsigned users, unsigned per_user) {
        for (unsigned u = 0; u < users; ++u) {
            const pid_t pid = ::fork();
            if (pid == 0) run(port, wire, static_cast<uid_t>(62000 + u), per_user);
            if (pid > 0) children_.push_back(pid);
        }
    }
    ~UnreadGets() {
        for (pid_t pid : children_) ::kill(pid, SIGKILL);
        for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
    }
    UnreadGets(const UnreadGets&) = delete;
    UnreadGets& operator=(const UnreadGets&) = delete;

private:
    // In the child: system calls only.
    [[noreturn]] static void run(int port, const std::string& wire, uid_t uid, unsigned per_user) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(2);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (unsigned i = 0; i < per_user; ++i) {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int small = 4096;
            ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) continue;
            [[maybe_unused]] const ssize_t n = ::send(s, wire.data(), wire.size(), MSG_NOSIGNAL);
        }
        for (;;) ::pause();
    }
    std::vector<pid_t> children_;
};

// Waits until `value` has stopped growing (by less than a MiB over two
// seconds, at most a minute), and returns it.
double settled(const std::function<double()>& value) {
    double last = value();
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double now = value();
        if (now < last + 1) return std::max(now, last);
        last = now;
    }
    return last;
}

// A plain loopback copy: `n` connections, each sends the file's bytes to a
// reader that writes them to a file of `out_dir` (landed as `land` says).
bool tcp_copy(const std::string& src, int n, const std::string& out_dir, bool sync) {
    int port = 0;
    const int ls = listen_loopback(&port);
    if (ls < 0) return false;
    std::vector<std::thread> readers, writers;
    std::atomic<bool> ok{true};
    for (int i = 0; i < n; ++i)
        readers.emplace_back([&, ls, i] {
            const int s = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
            const std::string dst = out_dir + "/tcp" + std::to_string(i);
            const int fd = create_out(dst + ".tmp");
            std::string buf(1 << 20, '\0');
            ssize_t got = 0;
            while (s >= 0 && fd >= 0 && (got = ::read(s, buf.data(), buf.size())) > 0)
                if (write_file(fd, buf.data(), static_cast<uint64_t>(got)) != 0) ok = false;
            if (s < 0 || got < 0 || !land(fd, dst + ".tmp", dst, sync)) ok = false;
            if (s >= 0) ::close(s);
        });
    for (int i = 0; i < n; ++i)
        writers.emplace_back([&, port] {
            const int s = connect_loopback(port);
            const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
            std::string buf(BLOCK, '\0');
            while (s >= 0 && fd >= 0) {
                const int64_t got = read_file(fd, buf.data(), BLOCK);
                if (got <= 0) break;
                if (::send(s, buf.data(), static_cast<size_t>(got), MSG_NOSIGNAL) != got) ok = false;
            }
            if (s < 0 || fd < 0) ok = false;
            if (fd >= 0) ::close(fd);
            if (s >= 0) ::close(s);
        });
    for (auto& t : writers) t.join();
    for (auto& t : readers) t.join();
    ::close(ls);
    return ok;
}

// `n` runs of cp at once, each to a file of its own, then landed as `land`
// says (with `sync`, the copy is synced as a PUT is).
bool cp_copies(const std::string& src, const std::string& dir, int n, bool sync) {
    std::vector<std::thread> ts;
    std::atomic<bool> ok{true};
    for (int i = 0; i < n; ++i)
        ts.emplace_back([&, i] {
            const std::string dst = dir + "/cp" + std::to_string(i);
            base::SpawnOptions o;
            o.argv = {"cp", src, dst + ".tmp"};
            std::string error;
            const auto code = base::run_and_wait(o, std::chrono::minutes(10), &error);
            if (!code || *code != 0 || !land(::open((dst + ".tmp").c_str(), O_RDONLY | O_CLOEXEC), dst + ".tmp", dst, sync))
                ok = false;
        });
    for (auto& t : ts) t.join();
    return ok;
}

template <class F>
bool parallel(int n, F&& f) {
    std::vector<std::thread> ts;
    std::atomic<bool> ok{true};
    for (int i = 0; i < n; ++i)
        ts.emplace_back([&, i] {
            if (!f(i)) ok = false;
        });
    for (auto& t : ts) t.join();
    return ok;
}

void make_file(const std::string& path, uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 rng(size);
    std::vector<uint64_t> chunk(1 << 17);
    for (uint64_t done = 0; done < size;) {
        for (auto& v : chunk) v = rng();
        const uint64_t n = std::min<uint64_t>(size - done, chunk.size() * 8);
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = bench::repetitions(argc, argv, 3);
    bench::RatioTable table;
    Manager m;
    if (m.port <= 0) {
        std::fprintf(stderr, "the transfer manager did not start\n%s%s", m.proc->out().c_str(), m.proc->err().c_str());
        return 1;
    }
    TempDir work;
    struct Size {
        const char* name;
        uint64_t bytes;
    };
    const Size sizes[] = {{"1 MiB", 1ull << 20}, {"200 MiB", 200ull << 20}};
    for (const Size& s : sizes) make_file(work.file(s.name), s.bytes);

    for (int r = 0; r < reps; ++r) {
        for (const Size& s : sizes) {
            for (int n : {1, 8}) {
                const std::string src = work.file(s.name);
                const double mb = double(s.bytes) * n / 1e6;
                const std::string what = std::string(s.name) + ", " + std::to_string(n) + " client" + (n > 1 ? "s" : "");
                const double put_rate = bench::rate_of(mb, [&] {
                    return parallel(n, [&](int i) { return put(m.port, src, m.tmp() + "/f" + std::to_string(i)); });
                });
                const double tcp_sync_rate = bench::rate_of(mb, [&] { return tcp_copy(src, n, work.str(), true); });
                const double cp_sync_rate = bench::rate_of(mb, [&] { return cp_copies(src, work.str(), n, true); });
                const double get_rate = bench::rate_of(mb, [&] {
                    return parallel(n, [&](int i) {
                        return get(m.port, m.tmp() + "/f" + std::to_string(i), work.file("g" + std::to_string(i))) ==
                               static_cast<int64_t>(s.bytes);
                    });
                });
                const double tcp_rate = bench::rate_of(mb, [&] { return tcp_copy(src, n, work.str(), false); });
                const double cp_rate = bench::rate_of(mb, [&] { return cp_copies(src, work.str(), n, false); });
                table.add("PUT " + what + " (synced) / loopback TCP copy to a synced file", put_rate, tcp_sync_rate,
                          "MB/s");
                table.add("PUT " + what + " (synced) / cp and the same syncs", put_rate, cp_sync_rate, "MB/s");
                table.add("GET " + what + " to a file / loopback TCP copy to a file", get_rate, tcp_rate, "MB/s");
                table.add("GET " + what + " to a file / cp", get_rate, cp_rate, "MB/s");
                for (int i = 0; i < n; ++i) {
                    for (const char* stem : {"/tcp", "/cp", "/g"}) fs::remove(work.str() + stem + std::to_string(i));
                    fs::remove(m.tmp() + "/f" + std::to_string(i));
                }
                m.drain();
            }
        }
        // Memory: a fresh manager each time, so that its peak is this load's.
        {
            Manager g;
            make_file(g.tmp() + "/g25", 25'000'000);
            const double idle = g.memory_mb("VmRSS:");
            // A GET that fails holds no buffer to the end: the peak would flatter.
            if (!parallel(20, [&](int i) {
                    return get(g.port, g.tmp() + "/g25", work.file("m" + std::to_string(i))) == 25'000'000;
                }))
                bench::run_failed("a GET of the memory row");
            table.add("peak memory (less is better), 20 parallel GETs of 25,000,000 bytes / 20 x 10,000,000 bytes",
                      g.memory_mb("VmHWM:") - idle, 20 * double(BLOCK) / (1 << 20), "MiB", bench::Better::Less);
        }
        if (::geteuid() == 0) {
            Manager u;
            make_file(u.tmp() + "/g200", 200ull << 20);
            const std::string p = qrntm::text_payload(u.tmp() + "/g200");
            qrntm::MessagePtr msg = qrntm::new_message(qrntm::MSG_GET, qrntm::ROUTE_NONE, p.data(), p.size());
            msg->value = 0;
            const std::string wire = *qrntm::format_header(*msg, false) + std::string(1, '\0') + p;  // the header ends with a zero byte
            const double idle = u.memory_mb("VmRSS:");
            double during = 0;
            {
                // More connections than the manager has: each user holds what
                // its share gives it.
                UnreadGets users(u.port, wire, 3, 40);
                during = settled([&] {
                    u.drain();
                    return u.memory_mb("VmRSS:");
                });
            }
            const double after = settled([&] {
                u.drain();
                return -u.memory_mb("VmRSS:");
            });
            std::printf("3 users holding unread GETs of 200 MiB: %.1f MiB resident during, %.1f MiB after (idle %.1f)\n",
                        during, -after, idle);
            table.add("memory (less is better), 3 users holding unread GETs on every connection / the manager after them",
                      during, -after, "MiB", bench::Better::Less);
        }
        {
            Manager h;
            const double idle = h.memory_mb("VmRSS:");
            if (!parallel(20, [&](int) {
                    Client c(h.port);
                    qrntm::MessagePtr msg = qrntm::new_message(qrntm::MSG_PUT, qrntm::ROUTE_NONE, nullptr, 0);
                    std::string header = *qrntm::format_header(*msg, false);
                    header.replace(2, 12, "999999999999");
                    if (send_msg(c.sock, header, nullptr, 0) != 0) return false;
                    std::string got;
                    return read_some(c.sock, got, std::chrono::seconds(60)) == 0;
            }))
                bench::run_failed("a refused header of the memory row");
            table.add("peak memory (less is better), 20 headers announcing 999999999999 bytes / idle manager",
                      h.memory_mb("VmHWM:"), idle, "MiB", bench::Better::Less);
        }
    }
    table.print_table("Transfer manager over loopback");
    return 0;
}
