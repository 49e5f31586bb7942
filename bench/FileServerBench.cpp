// The file server over loopback: durable puts (one transaction each: begin,
// put, commit 1, commit 2) and gets per second with 1, 4 and 16 clients, for
// versions of 4 KiB and 1 MiB; beside the physical limits measured in the same
// run: a write and fdatasync of the same bytes into a file, and a plain TCP
// copy of them over loopback.
//
//   cmake -DSUITE_BENCH=ON … && build/bench/fileserver_bench
//
// The server is the real program on a store made with -format in a temporary
// folder (TMPDIR, else /tmp); its port is read from its output.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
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

// Each of `clients` connections puts (or gets) `per_client` versions.
void run_clients(benchmark::State& state, bool gets) {
    const int clients = static_cast<int>(state.range(0));
    const size_t size = static_cast<size_t>(state.range(1));
    const int per_client = size >= (1 << 20) ? 8 : 64;
    const std::string bytes = payload(size);
    Server& s = server();
    if (s.port == 0) {
        state.SkipWithError("server did not start");
        return;
    }
    net_start();
    vm_register();
    long ops = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const int run = g_run++;
        std::vector<std::unique_ptr<Client>> conns;
        for (int c = 0; c < clients; ++c) conns.push_back(std::make_unique<Client>(s.port));
        if (gets) {
            // The versions to get are put first, outside the timing.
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
        state.ResumeTiming();
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                Client& cl = *conns[c];
                for (int n = 0; n < per_client && !failed; ++n) {
                    if (gets) {
                        if (cl.get(ident_of(run, c, n)) != static_cast<long>(size)) failed = true;
                    } else {
                        char t[24];
                        std::snprintf(t, sizeof t, "p%d_%d", run, c);
                        if (!cl.transaction(0, t) || !cl.put(ident_of(run, c, n), bytes) ||
                            !cl.transaction(1, t) || !cl.transaction(2, t))
                            failed = true;
                    }
                }
            });
        }
        for (auto& t : threads) t.join();
        state.PauseTiming();
        conns.clear();
        state.ResumeTiming();
        if (failed) {
            s.process->wait_exit(std::chrono::milliseconds(100));  // collects what the server wrote
            std::fprintf(stderr, "%s", s.process->err().c_str());
            state.SkipWithError("a request failed");
            break;
        }
        ops += static_cast<long>(clients) * per_client;
    }
    state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(ops) * static_cast<int64_t>(size));
    net_stop();
}

void BM_ServerPut(benchmark::State& state) { run_clients(state, false); }
void BM_ServerGet(benchmark::State& state) { run_clients(state, true); }

// A write of the same bytes and an fdatasync, per version.
void BM_LimitWriteSync(benchmark::State& state) {
    const std::string bytes = payload(static_cast<size_t>(state.range(0)));
    const std::string path = server().dir.file("limit");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    long ops = 0;
    for (auto _ : state) {
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fdatasync(fd) < 0) {
            state.SkipWithError("write failed");
            break;
        }
        ++ops;
    }
    ::close(fd);
    ::unlink(path.c_str());
    state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(ops) * state.range(0));
}

// The same bytes over a loopback TCP connection to a reader, per version.
void BM_LimitTcpCopy(benchmark::State& state) {
    const std::string bytes = payload(static_cast<size_t>(state.range(0)));
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    int out = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int in = ::accept(listener, nullptr, nullptr);
    // The reader answers one byte per version, as a status would.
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
    long ops = 0;
    for (auto _ : state) {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t w = ::send(out, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (w <= 0) break;
            at += static_cast<size_t>(w);
        }
        char ack;
        if (::recv(out, &ack, 1, 0) != 1) {
            state.SkipWithError("copy failed");
            break;
        }
        ++ops;
    }
    ::shutdown(out, SHUT_RDWR);
    ::close(out);
    reader.join();
    ::close(in);
    ::close(listener);
    state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(ops) * state.range(0));
}

void client_args(benchmark::internal::Benchmark* b) {
    for (int64_t size : {4096, 1 << 20})
        for (int64_t clients : {1, 4, 16}) b->Args({clients, size});
}

}  // namespace

BENCHMARK(BM_LimitWriteSync)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_LimitTcpCopy)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_ServerPut)->Apply(client_args)->UseRealTime()->Iterations(2)->ArgNames({"clients", "bytes"});
BENCHMARK(BM_ServerGet)->Apply(client_args)->UseRealTime()->Iterations(2)->ArgNames({"clients", "bytes"});

BENCHMARK_MAIN();
