// The file server over loopback beside the machine's own limits, measured
// side by side in every repetition of one run:
//   - durable 4 KiB puts (one transaction each: begin, put, commit 1,
//     commit 2) with 1 and 16 clients / one in-place 4 KiB write+fdatasync
//     loop per client, each in its own thread on its own file; the appending
//     loop (a new block every time) is measured beside it;
//   - durable 1 MiB puts, 1 client / write+fdatasync of the same bytes;
//   - durable 4 KiB and 1 MiB puts, 1 client / the three syncs such a put
//     makes, by hand, interleaved put by put with ours (median put of each);
//   - 1 MiB gets, 1 client / a loopback TCP copy of the same bytes, and / the
//     same protocol messages over loopback TCP without the store;
//   - puts through the real client (the QRNPutVersion program, which
//     compresses) of each corpus a user would store and of a 64 MiB file (the
//     tar of this source tree and the system binary, repeated) / `gzip -1` of
//     the same file into a new file plus its fdatasync;
//   - the get of that 64 MiB file through the real client (the QRNGetVersion
//     program, which writes a new file and syncs it) / `cat` of the same file
//     into a new file plus its fdatasync.
// It ends with one table of ratios (ours / limit, min and median over the
// repetitions).
//
//   scripts/build bench && build/bench/bench/fileserver_bench [repetitions] [only]
//
// `only`, when given, keeps the rows whose text holds it (for example
// "1 MiB" or "QRNPutVersion"); the others are not measured.
//
// The server is the real program on a store made with -format in a temporary
// folder (TMPDIR, else /tmp); its port is read from its output. The protocol
// payload is random bytes (the bench client sends them as they are).
#include "BenchSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Loopback.h"
#include "QRNFCSMessage.h"
#include "QRNFCSServer.h"
#include "TempDir.h"
#include "qrnbasic.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

std::string payload(size_t n) {
    std::mt19937 rng(7);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

// One running server on a fresh store for the whole run.
struct Server {
    Server() {
        ErrorProcessingStart();
        data = dir.file("data");
        files = dir.file("files");
        fs::create_directories(data);
        fs::create_directories(files);
        env = {{"QRN_FS_DATA", data}, {"QRN_FS_FILES", files}, {"QRN_TRACE", std::nullopt}};
        run_program(QRNFS_PROGRAM, {"-format"}, env);
        process = std::make_unique<ChildProcess>(QRNFS_PROGRAM, std::vector<std::string>{"-port", "0", "-bind", "127.0.0.1"},
                                                 env);
        port = process->read_port().value_or(0);
    }
    ~Server() {
        process->signal(SIGTERM);
        process->wait_exit(std::chrono::seconds(60));
    }
    TempDir dir;
    std::string data, files;
    EnvChanges env;
    std::unique_ptr<ChildProcess> process;
    int port = 0;
};

Server& server() {
    static Server s;
    return s;
}

// A client connection that waits for each request's status.
class Client {
public:
    explicit Client(int port) {
        c_ = msg_clnt_start("127.0.0.1", port, dispatch);
        if (!c_) return;
        receive_until_status(true);
        vm_message m;
        m.subtype = VM_CONTEXT;
        m.context = {"bench", "LINUX", "bench", static_cast<int32_t>(::getpid()), 0};
        ok_ = send(m) && receive_until_status();
    }
    ~Client() {
        if (c_) msg_clnt_stop(c_);
    }
    bool ok() const { return ok_; }

    bool transaction(int op, const char* name) {
        vm_message m;
        m.subtype = VM_TRANSACTION;
        m.transaction = {op, name};
        return send(m) && receive_until_status();
    }
    bool put(const std::string& ident, const std::string& bytes) {
        char* names[2] = {const_cast<char*>(ident.c_str()), nullptr};
        vm_message r;
        r.subtype = VM_REQUEST;
        r.request = {VM_REQ_PUT, 1, names};
        if (!send(r)) return false;
        static const std::string element(42, 'E');
        if (vm_send_header(c_, ident.c_str(), element.c_str(), 1, static_cast<uint32_t>(bytes.size()), 0) < 0) return false;
        constexpr size_t kBlock = 32768;
        size_t at = 0;
        do {
            const size_t n = std::min(kBlock, bytes.size() - at);
            vm_message d;
            d.subtype = VM_DATA;
            d.data = {static_cast<int32_t>(n), static_cast<int32_t>(n), at + n >= bytes.size() ? 1u : 0u, bytes.data() + at};
            if (!send(d)) return false;
            at += n;
        } while (at < bytes.size());
        vm_message s;
        s.subtype = VM_STATUS;
        s.status = {0, nullptr};
        return send(s) && receive_until_status();
    }
    // Bytes received for the version, or -1.
    long get(const std::string& ident) {
        char* names[2] = {const_cast<char*>(ident.c_str()), nullptr};
        vm_message r;
        r.subtype = VM_REQUEST;
        r.request = {VM_REQ_GET, 1, names};
        bytes_ = 0;
        if (!send(r) || !receive_until_status()) return -1;
        vm_message s;
        s.subtype = VM_STATUS;
        s.status = {0, nullptr};
        return send(s) ? bytes_ : -1;
    }

private:
    static void dispatch(void* message, void* user) {
        auto* m = static_cast<vm_message*>(message);
        auto* self = static_cast<Client*>(user);
        self->last_subtype_ = m->subtype;
        if (m->subtype == VM_STATUS) self->last_status_ = m->status.status;
        if (m->subtype == VM_DATA) self->bytes_ += m->data.length;
        mem_free(message);
    }
    bool send(const vm_message& m) { return c_ && msg_send(&m, c_, 1) >= 0; }
    bool receive_until_status(bool version_only = false) {
        for (;;) {
            if (!c_ || msg_recv(c_, this, 1) <= 0) return false;
            if (version_only && last_subtype_ == VM_VERSION) return true;
            if (last_subtype_ == VM_STATUS) return last_status_ == 0;
        }
    }
    msg_connection* c_ = nullptr;
    bool ok_ = false;
    int last_subtype_ = -1;
    int last_status_ = 0;
    long bytes_ = 0;
};

std::atomic<int> g_run{0};

std::string ident_of(int run, int client, int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "R%03dC%02dN%012d", run % 1000, client, n);
    return std::string(buf, 20);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

const std::string& random_payload() {
    static const std::string random = payload(1 << 20);
    return random;
}

// Operations per second of `clients` connections that each put (or get)
// `per_client` versions of `size` bytes; 0 on a failure.
double server_rate(int clients, size_t size, int per_client, bool gets) {
    const std::string bytes = random_payload().substr(0, size);
    Server& s = server();
    if (s.port == 0) return 0;
    const int run = g_run++;
    std::vector<std::unique_ptr<Client>> conns;
    for (int c = 0; c < clients; ++c) conns.push_back(std::make_unique<Client>(s.port));
    if (gets) {
        for (int c = 0; c < clients; ++c) {
            char t[24];
            std::snprintf(t, sizeof t, "b%d_%d", run, c);
            conns[c]->transaction(0, t);
            for (int n = 0; n < per_client; ++n) conns[c]->put(ident_of(run, c, n), bytes);
            conns[c]->transaction(1, t);
            conns[c]->transaction(2, t);
        }
    }
    std::atomic<bool> failed{false};
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Client& cl = *conns[c];
            for (int n = 0; n < per_client && !failed; ++n) {
                if (gets) {
                    if (cl.get(ident_of(run, c, n)) != static_cast<long>(size)) failed = true;
                } else {
                    char t[24];
                    std::snprintf(t, sizeof t, "p%d_%d_%d", run, c, n);
                    if (!cl.transaction(0, t) || !cl.put(ident_of(run, c, n), bytes) || !cl.transaction(1, t) ||
                        !cl.transaction(2, t))
                        failed = true;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    const double secs = seconds_since(t0);
    if (failed) {
        std::fprintf(stderr, "a request failed\n");
        return 0;
    }
    return static_cast<double>(clients) * per_client / secs;
}

// Writes+fdatasyncs per second of `threads` loops, each on its own file: in
// place (the same block every time, written and synced before the loop) or
// appending (a new block every time).
double write_sync_rate(int threads, size_t size, int per_thread, bool in_place) {
    const std::string bytes = random_payload().substr(0, size);
    std::vector<int> fds;
    for (int t = 0; t < threads; ++t) {
        const std::string path = server().dir.file("limit" + std::to_string(t));
        // A new file each run, in the benchmark's own folder.
        ::unlink(path.c_str());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return 0;
        fds.push_back(fd);
        if (in_place && (::pwrite(fd, bytes.data(), size, 0) != static_cast<ssize_t>(size) || ::fsync(fd) != 0)) return 0;
    }
    std::atomic<bool> failed{false};
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> loops;
    for (int t = 0; t < threads; ++t)
        loops.emplace_back([&, t] {
            for (int n = 0; n < per_thread; ++n) {
                const off_t at = in_place ? 0 : static_cast<off_t>(n) * static_cast<off_t>(size);
                if (::pwrite(fds[t], bytes.data(), size, at) != static_cast<ssize_t>(size) || ::fdatasync(fds[t]) != 0)
                    failed = true;
            }
        });
    for (auto& l : loops) l.join();
    const double secs = seconds_since(t0);
    for (int t = 0; t < threads; ++t) {
        ::close(fds[t]);
        ::unlink(server().dir.file("limit" + std::to_string(t)).c_str());
    }
    return failed ? 0 : static_cast<double>(threads) * per_thread / secs;
}

// Both ends of one loopback TCP connection; the listener is left open in
// `listener` for the caller to close with the ends.
std::pair<int, int> loopback_connection(int& listener) {
    int port = 0;
    listener = listen_loopback(&port, 1);
    const int near = connect_loopback(port);
    const int far = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return {near, far};
}

// Copies per second of `size` bytes over a loopback TCP connection to a
// reader that answers one byte per copy, as a status would.
double tcp_copy_rate(size_t size, int count) {
    const std::string bytes = random_payload().substr(0, size);
    int listener = -1;
    const std::pair<int, int> ends = loopback_connection(listener);
    const int out = ends.first, in = ends.second;
    std::thread reader([in, n = bytes.size()] {
        std::vector<char> buf(65536);
        size_t got = 0;
        for (;;) {
            const ssize_t r = ::recv(in, buf.data(), buf.size(), 0);
            if (r <= 0) return;
            got += static_cast<size_t>(r);
            while (got >= n) {
                got -= n;
                const char ack = 1;
                if (::send(in, &ack, 1, MSG_NOSIGNAL) != 1) return;
            }
        }
    });
    bool ok = true;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count && ok; ++i) {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t w = ::send(out, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (w <= 0) break;
            at += static_cast<size_t>(w);
        }
        char ack;
        ok = ::recv(out, &ack, 1, 0) == 1;
    }
    const double secs = seconds_since(t0);
    ::shutdown(out, SHUT_RDWR);
    ::close(out);
    reader.join();
    ::close(in);
    ::close(listener);
    return ok ? count / secs : 0;
}

// The syncs a durable put of `size` bytes makes, done by hand in the
// benchmark's own folder beside the store (the same file system): the new
// file's bytes written and fdatasynced, its folder fsynced, then a 4 KiB log
// page written in place and fdatasynced. This is what the store's ordering
// asks for, without the rest of the server.
class HandSyncs {
public:
    explicit HandSyncs(size_t size) : bytes_(random_payload().substr(0, size)), folder_(server().dir.file("syncs")) {
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        log_ = ::open((folder_ + "/log").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        dir_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok_ = log_ >= 0 && dir_ >= 0 && ::pwrite(log_, bytes_.data(), 4096, 0) == 4096 && ::fsync(log_) == 0 &&
              ::fsync(dir_) == 0;
    }
    ~HandSyncs() {
        if (log_ >= 0) ::close(log_);
        if (dir_ >= 0) ::close(dir_);
        fs::remove_all(folder_);
    }
    bool ok() const { return ok_; }
    // One put's syncs, on the next new file.
    bool one() {
        const std::string path = folder_ + "/f" + std::to_string(n_++);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ok_ = ok_ && fd >= 0 && ::pwrite(fd, bytes_.data(), bytes_.size(), 0) == static_cast<ssize_t>(bytes_.size()) &&
              ::fdatasync(fd) == 0 && ::fsync(dir_) == 0 && ::pwrite(log_, bytes_.data(), 4096, 0) == 4096 &&
              ::fdatasync(log_) == 0;
        if (fd >= 0) ::close(fd);
        return ok_;
    }

private:
    std::string bytes_, folder_;
    int log_ = -1, dir_ = -1, n_ = 0;
    bool ok_ = false;
};

// Durable puts of `size` bytes from one client, and the same puts' syncs by
// hand, per second, interleaved one by one (a put, then its syncs by hand):
// both meet the disk in the same state, so that the hand loop is a floor
// that moves with the machine rather than a figure from another moment. The
// rates are those of the median put and the median hand step; one untimed
// pair first. False on a failure.
bool interleaved_put_rates(size_t size, int count, double* ours, double* hand) {
    *ours = *hand = 0;
    const std::string bytes = random_payload().substr(0, size);
    Server& s = server();
    if (s.port == 0) return false;
    const int run = g_run++;
    Client cl(s.port);
    HandSyncs syncs(size);
    if (!syncs.ok()) return false;
    std::vector<double> ours_secs, hand_secs;
    for (int n = 0; n <= count; ++n) {
        char t[24];
        std::snprintf(t, sizeof t, "i%d_%d", run, n);
        const auto t0 = std::chrono::steady_clock::now();
        if (!cl.transaction(0, t) || !cl.put(ident_of(run, 0, n), bytes) || !cl.transaction(1, t) ||
            !cl.transaction(2, t)) {
            std::fprintf(stderr, "a request failed\n");
            return false;
        }
        const auto t1 = std::chrono::steady_clock::now();
        if (!syncs.one()) return false;
        if (n == 0) continue;  // the untimed pair
        ours_secs.push_back(std::chrono::duration<double>(t1 - t0).count());
        hand_secs.push_back(seconds_since(t1));
    }
    // The median put of each: one sync that stalls on a shared disk moves
    // neither figure.
    *ours = 1 / bench::median(ours_secs);
    *hand = 1 / bench::median(hand_secs);
    return true;
}

namespace frames {

bool send_all(int sock, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(sock, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool recv_all(int sock, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(sock, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A frame: its 4-byte length, then `body` bytes.
std::vector<uint8_t> frame(size_t body) {
    std::vector<uint8_t> f(4 + body, 0);
    const uint32_t n = static_cast<uint32_t>(body);
    f[0] = uint8_t(n >> 24), f[1] = uint8_t(n >> 16), f[2] = uint8_t(n >> 8), f[3] = uint8_t(n);
    return f;
}

// Reads one message as the message layer must: the length word, then the body.
bool recv_frame(int sock, std::vector<uint8_t>& body) {
    uint8_t head[4];
    if (!recv_all(sock, head, 4)) return false;
    const size_t n = size_t(head[0]) << 24 | size_t(head[1]) << 16 | size_t(head[2]) << 8 | head[3];
    body.resize(n);
    return recv_all(sock, body.data(), n);
}

}  // namespace frames

// Gets per second of `size` bytes in the protocol's shape over a loopback TCP
// connection, without the store: the client sends a request message; the
// other side answers with a header message, the bytes in data messages of at
// most 32 KiB (each with its fields, made before the timing) and a status
// message; the client reads every message apart and answers with a status.
double framed_get_rate(size_t size, int count) {
    const std::string bytes = random_payload().substr(0, size);
    int listener = -1;
    const std::pair<int, int> ends = loopback_connection(listener);
    const int client = ends.first, served = ends.second;
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(served, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The messages' sizes as the protocol has them: request 44, header 94,
    // data 24 + bytes, status 20 (bodies).
    const std::vector<uint8_t> request = frames::frame(44), header = frames::frame(94), status = frames::frame(20);
    std::vector<std::vector<uint8_t>> data;
    for (size_t at = 0; at < size; at += 32768) {
        const size_t n = std::min<size_t>(32768, size - at);
        std::vector<uint8_t> f = frames::frame(24 + n);
        std::memcpy(f.data() + 28, bytes.data() + at, n);
        data.push_back(std::move(f));
    }
    std::thread server_side([&] {
        std::vector<uint8_t> body;
        for (int i = 0; i < count; ++i) {
            if (!frames::recv_frame(served, body) || !frames::send_all(served, header.data(), header.size())) return;
            for (const auto& f : data)
                if (!frames::send_all(served, f.data(), f.size())) return;
            if (!frames::send_all(served, status.data(), status.size()) || !frames::recv_frame(served, body)) return;
        }
    });
    bool ok = true;
    std::vector<uint8_t> body;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count && ok; ++i) {
        ok = frames::send_all(client, request.data(), request.size());
        for (size_t m = 0; ok && m < data.size() + 2; ++m) ok = frames::recv_frame(client, body);
        ok = ok && frames::send_all(client, status.data(), status.size());
    }
    const double secs = seconds_since(t0);
    ::shutdown(client, SHUT_RDWR);
    server_side.join();
    ::close(client);
    ::close(served);
    ::close(listener);
    return ok ? count / secs : 0;
}

EnvChanges client_env() {
    return {{"QRN_FILE_SERVER", "127.0.0.1:" + std::to_string(server().port)}, {"QRN_TRACE", std::nullopt}};
}

// MB/s of one put of `path` through the QRNPutVersion program (one process,
// one transaction, compressed on the way), or 0. *content, when given,
// receives the content identifier the version was stored under.
double client_put_rate(const std::string& path, size_t size, std::string* content = nullptr) {
    static int n = 0;
    char id[32];
    std::snprintf(id, sizeof id, "Q%05dP%06d________", ::getpid() % 100000, n++);
    const std::string element(20, 'E');
    const auto t0 = std::chrono::steady_clock::now();
    RunResult r = run_program(QRNPV_PROGRAM, {path, std::string(id, 20), element, "y"}, client_env(),
                              std::chrono::minutes(10));
    const double secs = seconds_since(t0);
    if (r.status != 0) {
        std::fprintf(stderr, "QRNPutVersion failed (%d): %s\n", r.status, r.err.c_str());
        return 0;
    }
    if (content) *content = std::string(id, 20);
    return double(size) / 1e6 / secs;
}

// MB/s of one get of the version `content` through the QRNGetVersion program
// into a new file (which it syncs), or 0. The output must equal `expected`.
double client_get_rate(const std::string& content, const bench::Bytes& expected) {
    const std::string out = server().dir.file("get.out");
    ::unlink(out.c_str());
    const auto t0 = std::chrono::steady_clock::now();
    RunResult r = run_program(QRNGV_PROGRAM, {content, out}, client_env(), std::chrono::minutes(10));
    const double secs = seconds_since(t0);
    const bool same = r.status == 0 && bench::read_bytes(out) == expected;
    ::unlink(out.c_str());
    if (r.status != 0) {
        std::fprintf(stderr, "QRNGetVersion failed (%d): %s\n", r.status, r.err.c_str());
        return 0;
    }
    if (!same) {
        std::fprintf(stderr, "QRNGetVersion gave other bytes than were put\n");
        return 0;
    }
    return double(expected.size()) / 1e6 / secs;
}

// MB/s of `argv` (which writes `path`'s bytes, transformed or not, to its
// standard output) into a new file and an fdatasync of it, or 0.
double command_sync_rate(std::vector<std::string> argv, size_t size) {
    const std::string out = server().dir.file("command.out");
    ::unlink(out.c_str());
    const std::string name = argv.front();
    base::SpawnOptions o;
    o.argv = std::move(argv);
    o.out = base::Redirect::file(out, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
    const auto t0 = std::chrono::steady_clock::now();
    std::string error;
    const auto code = base::run_and_wait(o, std::chrono::minutes(10), &error);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
    const bool ok = code && *code == 0 && fd >= 0 && ::fdatasync(fd) == 0;
    const double secs = seconds_since(t0);
    if (fd >= 0) ::close(fd);
    ::unlink(out.c_str());
    if (!ok) {
        std::fprintf(stderr, "%s failed: %s\n", name.c_str(), error.c_str());
        return 0;
    }
    return double(size) / 1e6 / secs;
}

// MB/s of `gzip -1` of `path` into a new file and an fdatasync of it, or 0.
double gzip_sync_rate(const std::string& path, size_t size) {
    return command_sync_rate({"gzip", "-1", "-c", path}, size);
}

// MB/s of `cat` of `path` into a new file and an fdatasync of it, or 0.
double cat_sync_rate(const std::string& path, size_t size) { return command_sync_rate({"cat", path}, size); }

}  // namespace

int main(int argc, char** argv) {
    const int reps = bench::repetitions(argc, argv, 3);
    const std::string only = argc > 2 ? argv[2] : "";
    auto want = [&](const std::string& what) { return only.empty() || what.find(only) != std::string::npos; };
    net_start();
    vm_register();
    if (server().port == 0) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    const std::string k1in = "durable 4 KiB puts, 1 client / in-place 4 KiB write+fdatasync";
    const std::string k1app = "durable 4 KiB puts, 1 client / appending 4 KiB write+fdatasync";
    const std::string k16in = "durable 4 KiB puts, 16 clients / 16 in-place loops on 16 files";
    const std::string k16app = "durable 4 KiB puts, 16 clients / 16 appending loops on 16 files";
    const std::string k16k1 = "durable 4 KiB puts, 16 clients / 1 client";
    const std::string m1put = "durable 1 MiB puts, 1 client / write+fdatasync of the same bytes";
    const std::string m1syncs =
        "durable 1 MiB puts, 1 client / the put's three syncs by hand (new file, its folder, a 4 KiB log page)";
    const std::string k1syncs =
        "durable 4 KiB puts, 1 client / the put's three syncs by hand (new file, its folder, a 4 KiB log page)";
    const std::string m1get = "1 MiB gets, 1 client / loopback TCP copy";
    const std::string m1frames = "1 MiB gets, 1 client / the same messages over loopback TCP without the store";
    const std::string get64 = "QRNGetVersion of 64 MiB (source tar and binary, repeated) / cat + write+fdatasync";
    std::vector<bench::Corpus> corpora;
    // The corpora are made when a put or get through the real client is
    // wanted: no `only`, or one that names none of the rows above.
    bool fixed_rows = false;
    for (const std::string* what : {&k1in, &k1app, &k1syncs, &k16in, &k16app, &k16k1, &m1put, &m1syncs, &m1get, &m1frames})
        fixed_rows = fixed_rows || want(*what);
    if (only.empty() || !fixed_rows) {
        corpora = bench::make_corpora(server().dir.str());
        if (corpora.empty()) return 1;
        // 64 MiB: the tar of the tree and the system binary, repeated.
        bench::Corpus big{"64 MiB (source tar and binary, repeated)", server().dir.file("big"), {}};
        while (big.bytes.size() < (size_t(64) << 20))
            for (int i = 0; i < 2; ++i) big.bytes.insert(big.bytes.end(), corpora[i].bytes.begin(), corpora[i].bytes.end());
        big.bytes.resize(size_t(64) << 20);
        bench::write_bytes(big.path, big.bytes);
        corpora.push_back(std::move(big));
    }
    bench::RatioTable table;
    for (int r = 0; r < reps; ++r) {
        std::printf("repetition %d\n", r + 1);
        double put4k = 0, put4k16 = 0;
        if (want(k1in) || want(k1app) || want(k16k1)) put4k = server_rate(1, 4096, 200, false);
        if (want(k1in)) table.add(k1in, put4k, write_sync_rate(1, 4096, 200, true), "per s");
        if (want(k1app)) table.add(k1app, put4k, write_sync_rate(1, 4096, 200, false), "per s");
        if (want(k1syncs)) {
            double ours = 0, hand = 0;
            interleaved_put_rates(4096, 200, &ours, &hand);
            table.add(k1syncs, ours, hand, "per s");
        }
        if (want(k16in) || want(k16app) || want(k16k1)) put4k16 = server_rate(16, 4096, 40, false);
        if (want(k16in)) table.add(k16in, put4k16, write_sync_rate(16, 4096, 40, true), "per s");
        if (want(k16app)) table.add(k16app, put4k16, write_sync_rate(16, 4096, 40, false), "per s");
        if (want(k16k1)) table.add(k16k1, put4k16, put4k, "per s");
        if (want(m1put) || want(m1syncs)) {
            if (want(m1put))
                table.add(m1put, server_rate(1, 1 << 20, 16, false), write_sync_rate(1, 1 << 20, 16, false), "per s");
            if (want(m1syncs)) {
                double ours = 0, hand = 0;
                interleaved_put_rates(1 << 20, 32, &ours, &hand);
                table.add(m1syncs, ours, hand, "per s");
            }
        }
        if (want(m1get) || want(m1frames)) {
            const double get1m = server_rate(1, 1 << 20, 16, true);
            if (want(m1get)) table.add(m1get, get1m, tcp_copy_rate(1 << 20, 64), "per s");
            if (want(m1frames)) table.add(m1frames, get1m, framed_get_rate(1 << 20, 64), "per s");
        }
        for (size_t i = 0; i < corpora.size(); ++i) {
            const bench::Corpus& c = corpora[i];
            const std::string what = "QRNPutVersion of " + c.name + " / gzip -1 + write+fdatasync";
            const bool get = i + 1 == corpora.size() && want(get64);  // the 64 MiB file
            std::string content;
            if (want(what) || get) {
                const double put = client_put_rate(c.path, c.bytes.size(), &content);
                if (want(what)) table.add(what, put, gzip_sync_rate(c.path, c.bytes.size()), "MB/s");
                else if (put <= 0) bench::run_failed("the put before the get");
            }
            if (get) table.add(get64, client_get_rate(content, c.bytes), cat_sync_rate(c.path, c.bytes.size()), "MB/s");
        }
    }
    table.print_table("file server over loopback and puts through the real client");
    net_stop();
    return 0;
}
