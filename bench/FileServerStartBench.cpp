// The file server's start on a store of 10^6 versions beside `cat` of the
// store's data files to /dev/null, in every repetition of one run:
//   - the real QRNFileServer program started on the store until it answers a
//     first connection (its version message), and until its ready line
//     ("listening on ... port N", printed once the start is done);
//   - on two stores: one filled offline (below), copied once a run into the
//     work folder and timed warm (every file in the system's cache); and one
//     written through the protocol (see fill_through_protocol), used in
//     place, since its table files lie on the disk and in the system's cache
//     as the server wrote them, page by page, which a copy would undo; it is
//     timed warm and cold (before each side of a cold turn every data file
//     is synced and dropped from the system's cache);
//   - the read system calls the start makes on the two table files, per 8
//     pages of those files: counted once a run, on a start of its own under
//     `strace -f -y` (every read, pread64, readv, preadv and preadv2 whose
//     descriptor is the version or the element table, up to the server's
//     end; a stop after the ready line reads no table page), and in every
//     timed start the process's read calls of all its files up to its ready
//     line (`syscr` of /proc/PID/io), the log's and the folder tree's too.
// The anchor is the code before the start checked both tables, when
// QRNFS_BEFORE names a QRNFileServer program built from it: it is started in
// the same turns, on a copy of the offline store of its own and on the
// written store in place, and the goal is a start of at most 1.5 times its
// start. On the written store the goal is also a start of at most 1.5 times
// the `cat`, cold and warm. Without QRNFS_BEFORE, `cat` of the data files is
// the anchor (goal 2x on the offline store); those rows are printed in both
// cases. The goal for the reads is fewer than 1 read call per 8 table pages.
// The sides of a turn change their order from one repetition to the next;
// 15 repetitions by default, for medians that hold still from run to run.
//
//   scripts/build bench --target fileserver_start_bench &&
//   [QRNFS_BEFORE=../before/build/bench/QRNFileServer.m/QRNFileServer]
//   build/bench/bench/fileserver_start_bench [repetitions] [versions]
//
// The code before the table check is built in a folder of its own:
//   mkdir ../before && git archive db2fabf | tar -x -C ../before &&
//   (cd ../before && scripts/build bench --target QRNFileServer)
//
// The stores (default 10^6 versions, 10 to an element, so 10^5 elements)
// are made once and kept in `fileserver_start_store_N` and
// `fileserver_start_protocol_store_N` beside the program; remove a folder to
// make it anew. The offline store is filled through the data layer the
// server uses, without the protocol: the store made with -format, then the
// server's own start order (shared region, log, recovery, redo log, folder
// tree, incoming folder, both tables, the deleted list), and the tables filled as the import enters an
// element: a leaf folder from the folder tree (dir_alloc), a free archive
// name in it, the element record, then each of its versions classified into
// that archive (folder, name, offset, sizes, time). Identifiers are 20
// hexadecimal digits of random bits, as uuid_gen gives them, in random order.
// Every 1000 versions the log is synced, every 50,000 the store is
// checkpointed as the writer does (data_flush), and at the end every table
// and list is flushed, the redo log deleted and the log stopped as the
// server's stop does. The archive files themselves are not written: the
// start reads no archive.
#include "BenchSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "QRNError.h"
#include "QRNFCSIdent.h"
#include "QRNFCSMessage.h"
#include "QRNFCSServer.h"
#include "QRNFSDArchiveName.h"
#include "QRNFSDDeleted.h"
#include "QRNFSDDirectory.h"
#include "QRNFSDElement.h"
#include "QRNFSDIncoming.h"
#include "QRNFSDVersion.h"
#include "QRNFSDVersionArchive.h"
#include "QRNFSMain.h"
#include "QRNFSWriter.h"
#include "QRNPFSLog.h"
#include "QRNPFSMemPool.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "qrnbasic.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr int kVersionsPerElement = 10;
constexpr int kSyncEvery = 1000;
constexpr int kCheckpointEvery = 50000;

struct Store {
    std::string root, data, files;
    EnvChanges env() const {
        return {{"QRN_FS_DATA", data}, {"QRN_FS_FILES", files}, {"QRN_TRACE", std::nullopt}, {"TZ", "UTC"}};
    }
};

// 20 hexadecimal digits of random bits.
void random_ident(std::mt19937_64& rng, char* id) {
    static const char digits[] = "0123456789abcdef";
    uint64_t a = rng(), b = rng();
    for (int i = 0; i < 16; ++i, a >>= 4) id[i] = digits[a & 15];
    for (int i = 16; i < 20; ++i, b >>= 4) id[i] = digits[b & 15];
    id[20] = 0;
}

bool fail(const char* what) {
    std::fprintf(stderr, "filling the store: %s failed\n", what);
    err_display();
    return false;
}

// The offline fill described at the top, in this process.
bool fill_store(const Store& s, int versions) {
    const RunResult formatted = run_program(QRNFS_PROGRAM, {"-format"}, s.env(), std::chrono::seconds(60));
    if (formatted.status != 0) {
        std::fprintf(stderr, "-format failed: %s%s\n", formatted.out.c_str(), formatted.err.c_str());
        return false;
    }
    ErrorProcessingStart();
    const char* data = s.data.c_str();
    const char* files = s.files.c_str();
    pool_start();
    if (sem_start(1) < 0) return fail("sem_start");
    if (shm_start(FS_SHARED_REGION_SIZE, nullptr) < 0) return fail("shm_start");
    if (fn_start() < 0) return fail("fn_start");
    if (log_start(data, 0) < 0 || log_recovery() < 0) return fail("the log's start");
    log_desc* redo = nullptr;
    if (redo_open(&redo) < 0) return fail("redo_open");
    if (dir_start(data, files, redo) < 0 || ic_start(files) < 0 || ver_start(data, redo) < 0 ||
        elem_start(data, redo) < 0 || del_start(redo, data) < 0)
        return fail("the tables' start");

    std::mt19937_64 rng(20261217);
    const uint32_t first_time = 1700000000;
    int done = 0;
    while (done < versions) {
        dir_node* node = dir_alloc();
        if (!node) return fail("dir_alloc");
        const char* name = fn_alloc_free(dir_full_path(node));
        if (!name) return fail("fn_alloc_free");
        char elem_id[IDENT_SIZE];
        random_ident(rng, elem_id);
        elem_record* e = elem_new(elem_id, node->path, name);
        if (!e || elem_add(e) < 0) return fail("elem_add");
        ver_record v{};
        std::snprintf(v.dir, sizeof v.dir, "%s", e->dir);
        std::snprintf(v.name, sizeof v.name, "%s", e->name);
        elem_free(e);
        int64_t offset = arch_empty_size();
        const bool binary = rng() % 4 == 0;
        for (int k = 0; k < kVersionsPerElement && done < versions; ++k) {
            random_ident(rng, v.id);
            v.flags = binary ? VER_FLAG_BINARY : 0;
            v.size = static_cast<int32_t>(256 + rng() % 65536);
            v.stored = v.size / 3 + 16;
            v.offset = static_cast<int32_t>(offset);
            offset += v.stored + 64;
            v.time = first_time + static_cast<uint32_t>(done) * 30;
            if (ver_add(&v) < 0) return fail("ver_add");
            ++done;
            if (done % kSyncEvery == 0 && log_sync() < 0) return fail("log_sync");
            if (done % kCheckpointEvery == 0) {
                if (data_flush(nullptr, 0) < 0) return fail("the checkpoint");
                std::printf("filled %d versions\n", done);
                std::fflush(stdout);
            }
        }
    }
    const bool flushed =
        ver_flush() == 0 && elem_flush() == 0 && dir_flush() == 0 && del_flush() == 0 && log_sync() == 0;
    if (!flushed) return fail("the final flush");
    if (del_stop() < 0 || elem_stop() < 0 || ver_stop() < 0 || ic_stop() < 0 || dir_stop() < 0)
        return fail("the tables' stop");
    if (log_delete(redo) < 0 || log_stop() < 0) return fail("the log's stop");
    fn_stop();
    if (shm_stop() < 0 || sem_stop() < 0) return fail("the shared region's stop");
    pool_stop();
    return true;
}

// A client connection that waits for each request's status.
class Client {
public:
    explicit Client(int port) {
        c_ = msg_clnt_start("127.0.0.1", port, dispatch);
        if (!c_ || !receive_until_status(true)) return;
        vm_message m;
        m.subtype = VM_CONTEXT;
        m.context = {"bench", "LINUX", "bench", static_cast<int32_t>(::getpid()), 0};
        ok_ = send(m) && receive_until_status();
    }
    ~Client() {
        if (c_) msg_clnt_stop(c_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool ok() const { return ok_; }

    bool transaction(int op, const char* name) {
        vm_message m;
        m.subtype = VM_TRANSACTION;
        m.transaction = {op, name};
        return send(m) && receive_until_status();
    }
    // One put of several versions of one element, each with its own bytes.
    bool put(const std::vector<std::string>& idents, const char* element, const std::vector<std::string>& bytes) {
        std::vector<char*> names;
        for (const std::string& id : idents) names.push_back(const_cast<char*>(id.c_str()));
        names.push_back(nullptr);
        vm_message r;
        r.subtype = VM_REQUEST;
        r.request = {VM_REQ_PUT, static_cast<int32_t>(idents.size()), names.data()};
        if (!send(r)) return false;
        for (size_t i = 0; i < idents.size(); ++i) {
            const std::string& b = bytes[i];
            if (vm_send_header(c_, idents[i].c_str(), element, 0, static_cast<uint32_t>(b.size()), 0) < 0 ||
                vm_send_data(c_, static_cast<int32_t>(b.size()), static_cast<int32_t>(b.size()), 1, b.data()) < 0)
                return false;
        }
        vm_message st;
        st.subtype = VM_STATUS;
        st.status = {0, nullptr};
        return send(st) && receive_until_status();
    }

private:
    static void dispatch(void* message, void* user) {
        auto* m = static_cast<vm_message*>(message);
        auto* self = static_cast<Client*>(user);
        self->last_subtype_ = m->subtype;
        if (m->subtype == VM_STATUS) self->last_status_ = m->status.status;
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
};

// The store written through the protocol: the real server on a store made
// with -format, kClients connections putting at once, each put the
// kVersionsPerElement versions of one new element (random identifiers, 64
// to 319 bytes of data each) in a transaction of its own (begin, the put,
// commit 1, commit 2), as the clients do; then the server is stopped. The
// server's writer and its stop wrote the tables, page by page, as they do
// in use. The classifier, which files the new archives only while no client
// is connected, has not run: the versions stay in the incoming folder.
constexpr int kClients = 8;

bool fill_through_protocol(const Store& s, int versions) {
    const RunResult formatted = run_program(QRNFS_PROGRAM, {"-format"}, s.env(), std::chrono::seconds(60));
    if (formatted.status != 0) {
        std::fprintf(stderr, "-format failed: %s%s\n", formatted.out.c_str(), formatted.err.c_str());
        return false;
    }
    ChildProcess server(QRNFS_PROGRAM, {"-port", "0", "-bind", "127.0.0.1"}, s.env());
    const int port = server.read_port(std::chrono::seconds(120)).value_or(0);
    if (!port) {
        std::fprintf(stderr, "the server did not start: %s%s\n", server.out().c_str(), server.err().c_str());
        return false;
    }
    const int puts = (versions + kVersionsPerElement - 1) / kVersionsPerElement;
    std::atomic<int> next{0}, done{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            Client cl(port);
            if (!cl.ok()) {
                failed = true;
                return;
            }
            std::mt19937_64 rng(20261218 + uint64_t(c));
            std::vector<std::string> ids, bytes;
            for (int n; !failed && (n = next.fetch_add(1)) < puts;) {
                const int count = std::min(kVersionsPerElement, versions - n * kVersionsPerElement);
                ids.assign(size_t(count), std::string());
                bytes.assign(size_t(count), std::string());
                char id[IDENT_SIZE];
                for (int k = 0; k < count; ++k) {
                    random_ident(rng, id);
                    ids[size_t(k)] = id;
                    bytes[size_t(k)].resize(64 + rng() % 256);
                    for (char& b : bytes[size_t(k)]) b = char(rng());
                }
                char element[LONG_IDENT_SIZE];
                random_ident(rng, element);
                random_ident(rng, element + IDENT_LEN);
                std::snprintf(element + 2 * IDENT_LEN, 3, "%02d", c);
                char t[32];
                std::snprintf(t, sizeof t, "fill%d_%d", c, n);
                if (!cl.transaction(0, t) || !cl.put(ids, element, bytes) || !cl.transaction(1, t) ||
                    !cl.transaction(2, t)) {
                    failed = true;
                    return;
                }
                const int d = done.fetch_add(count) + count;
                if (d / 50000 != (d - count) / 50000) {
                    std::printf("put %d versions\n", d);
                    std::fflush(stdout);
                }
            }
        });
    }
    for (std::thread& t : clients) t.join();
    server.signal(SIGTERM);
    const auto code = server.wait_exit(std::chrono::seconds(600));
    if (failed || !code || *code != 0) {
        std::fprintf(stderr, "the puts failed: %s%s\n", server.out().c_str(), server.err().c_str());
        return false;
    }
    return true;
}

// The store of `versions` versions beside the program, made when it is not
// there yet (the file "made" is written last).
bool prepare_store(Store& s, const std::string& program_dir, int versions, bool protocol) {
    s.root = program_dir + (protocol ? "/fileserver_start_protocol_store_" : "/fileserver_start_store_") +
             std::to_string(versions);
    s.data = s.root + "/data";
    s.files = s.root + "/files";
    const std::string made = s.root + "/made";
    if (fs::exists(made)) return true;
    std::printf("making the store of %d versions in %s\n", versions, s.root.c_str());
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(s.root, ec);
    fs::create_directories(s.data);
    fs::create_directories(s.files);
    const double t0 = bench::now_seconds();
    if (!(protocol ? fill_through_protocol(s, versions) : fill_store(s, versions))) return false;
    std::ofstream(made) << versions << "\n";
    std::printf("store made in %.1f s\n", bench::now_seconds() - t0);
    return true;
}

std::vector<std::string> data_files(const Store& s) {
    std::vector<std::string> list;
    for (const auto& entry : fs::directory_iterator(s.data))
        if (entry.is_regular_file()) list.push_back(entry.path().string());
    std::sort(list.begin(), list.end());
    return list;
}

int64_t table_pages(const Store& s) {
    return int64_t((fs::file_size(s.data + "/versions") + fs::file_size(s.data + "/elements")) / 4096);
}

// Seconds of `cat` of the data files to /dev/null (a process of its own).
double cat_seconds(const std::vector<std::string>& list) {
    base::SpawnOptions o;
    o.argv = {"cat"};
    o.argv.insert(o.argv.end(), list.begin(), list.end());
    o.out = base::Redirect::null();
    const double t0 = bench::now_seconds();
    const auto code = base::run_and_wait(o, std::chrono::minutes(5));
    const double t = bench::now_seconds() - t0;
    if (!code || *code != 0) bench::run_failed("cat of the data files");
    return t;
}

// Waits for the server's first message on a new connection (its version).
bool first_answer(int port) {
    struct State {
        int subtype = -1;
    } st;
    msg_connection* c = msg_clnt_start(
        "127.0.0.1", port,
        [](void* message, void* user) {
            static_cast<State*>(user)->subtype = static_cast<vm_message*>(message)->subtype;
            mem_free(message);
        });
    if (!c) return false;
    bool ok = false;
    while (msg_recv(c, &st, 1) > 0)
        if (st.subtype == VM_VERSION) {
            ok = true;
            break;
        }
    msg_clnt_stop(c);
    return ok;
}

int64_t read_calls_of(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    int64_t value = 0;
    while (io >> key >> value)
        if (key == "syscr:") return value;
    return -1;
}

// A start that says more than a sound start of a clean store does (a damaged
// table, a recovered transaction), or that ends badly, is no figure.
void stop_server(ChildProcess& p, const char* what) {
    p.signal(SIGTERM);
    const auto code = p.wait_exit(std::chrono::seconds(120));
    static const char* const kSound[] = {
        "QRNFileServer listening on 127.0.0.1 port ", "Recovery of the store begins.", "Replaying the redo log.",
        "The redo log has been replayed.",            "Recovery of the store is done.", "The file server accepts clients.",
        "The file server no longer accepts clients."};
    bool sound = code && *code == 0 && p.err().empty();
    std::istringstream out(p.out());
    for (std::string line; sound && std::getline(out, line);)
        sound = std::any_of(std::begin(kSound), std::end(kSound),
                            [&](const char* s) { return line.rfind(s, 0) == 0; });
    if (!sound) {
        std::fprintf(stderr, "%s%s", p.out().c_str(), p.err().c_str());
        bench::run_failed(what);
    }
}

struct StartTimes {
    double ready = 0, answered = 0;
    int64_t read_calls = 0;
};

StartTimes timed_start(const Store& s, const std::string& program = QRNFS_PROGRAM) {
    StartTimes t;
    const double t0 = bench::now_seconds();
    ChildProcess p(program, {"-port", "0", "-bind", "127.0.0.1"}, s.env());
    const int port = p.read_port(std::chrono::seconds(120)).value_or(0);
    t.ready = bench::now_seconds() - t0;
    t.read_calls = port ? read_calls_of(p.pid()) : -1;
    if (!port || !first_answer(port)) {
        stop_server(p, "the server's start");
        bench::run_failed("the server's start");
    }
    t.answered = bench::now_seconds() - t0;
    stop_server(p, "the server's stop");
    return t;
}

// The read calls on the two table files of one start under strace, until the
// server's end after its ready line.
int64_t traced_table_reads(const Store& s, const std::string& work) {
    const std::string trace = work + "/start.strace";
    ChildProcess p("/usr/bin/strace", {"-f", "-qq", "-y", "-e", "trace=read,pread64,readv,preadv,preadv2", "-o", trace,
                              QRNFS_PROGRAM, "-port", "0", "-bind", "127.0.0.1"},
                   s.env());
    if (!p.read_port(std::chrono::seconds(300))) bench::run_failed("the start under strace");
    // The server is strace's child: it gets the stop signal itself.
    pid_t server = -1;
    std::ifstream(std::string("/proc/") + std::to_string(p.pid()) + "/task/" + std::to_string(p.pid()) +
                  "/children") >>
        server;
    if (server <= 0) bench::run_failed("finding the traced server");
    ::kill(server, SIGTERM);
    const auto code = p.wait_exit(std::chrono::seconds(300));
    if (!code || *code != 0) bench::run_failed("the traced server's stop");
    std::ifstream in(trace);
    const std::string versions = s.data + "/versions>", elements = s.data + "/elements>";
    int64_t n = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("resumed>") != std::string::npos) continue;  // the second half of a call counted already
        if (line.find(versions) != std::string::npos || line.find(elements) != std::string::npos) ++n;
    }
    return n;
}

// Out of the system's cache: every data file of the store synced (a stop
// leaves nothing unwritten there, so this writes nothing) and its cached
// pages dropped (POSIX_FADV_DONTNEED), as after a reboot, without touching
// what other programs have cached.
void drop_from_cache(const std::vector<std::string>& list) {
    for (const std::string& f : list) {
        const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) bench::run_failed("opening a data file");
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// One turn of each side (ours, `cat`, the code before when named) in an
// order that turns each repetition; `cold`: each side starts with the data
// files out of the system's cache; warm: they are all read first (a cold
// turn before leaves in the cache only what its last side read).
struct Turns {
    StartTimes ours, before;
    double cat = 0;
};

Turns take_turns(const Store& s, const Store& before_store, const std::string& before, bool cold, int r) {
    Turns t;
    const std::vector<std::string> list = data_files(s), before_list = data_files(before_store);
    const int turns = before.empty() ? 2 : 3;
    if (!cold) {
        cat_seconds(list);
        if (!before.empty()) cat_seconds(before_list);
    }
    for (int i = 0; i < turns; ++i) {
        const int side = (i + r) % turns;
        if (cold) drop_from_cache(side == 2 ? before_list : list);
        switch (side) {
        case 0: t.cat = cat_seconds(list); break;
        case 1: t.ours = timed_start(s); break;
        default: t.before = timed_start(before_store, before); break;
        }
    }
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = bench::repetitions(argc, argv, 15);
    const int versions = argc > 2 ? std::max(1000, std::atoi(argv[2])) : 1000000;
    net_start();
    vm_register();
    const std::string program_dir = fs::canonical("/proc/self/exe").parent_path().string();
    Store made, written;
    if (!prepare_store(made, program_dir, versions, false) || !prepare_store(written, program_dir, versions, true))
        return 1;
    const char* tmp = std::getenv("TMPDIR");
    const std::string work = std::string(tmp && *tmp ? tmp : "/tmp") + "/fileserver_start_bench." +
                             std::to_string(::getpid());
    fs::create_directories(work);
    const auto copy_of = [&](const std::string& name) {
        Store c;
        c.root = work + "/" + name;
        c.data = c.root + "/data";
        c.files = c.root + "/files";
        fs::copy(made.root, c.root, fs::copy_options::recursive);
        return c;
    };
    const Store s = copy_of("store");
    const int64_t pages = table_pages(s);
    for (const Store* st : {&s, static_cast<const Store*>(&written)}) {
        std::printf("store: %s (%s), %lld table pages (versions %lld bytes, elements %lld bytes), data files:",
                    st->root.c_str(), st == &s ? ("copied from " + made.root).c_str() : "used in place",
                    static_cast<long long>(table_pages(*st)),
                    static_cast<long long>(fs::file_size(st->data + "/versions")),
                    static_cast<long long>(fs::file_size(st->data + "/elements")));
        for (const std::string& f : data_files(*st))
            std::printf(" %s (%lld)", f.c_str() + st->data.size() + 1, static_cast<long long>(fs::file_size(f)));
        std::printf("\n");
    }
    std::fflush(stdout);

    // The code before the table check, when named, starts on a copy of the
    // offline store of its own, and on the store written through the
    // protocol in place, as ours does.
    const char* before_env = std::getenv("QRNFS_BEFORE");
    const std::string before = before_env ? before_env : "";
    Store old_s;
    if (!before.empty()) {
        old_s = copy_of("before_store");
        std::printf("the code before the table check: %s\n", before.c_str());
    }
    // Warm: every data file and the programs in the system's cache.
    cat_seconds(data_files(s));
    cat_seconds(data_files(written));
    timed_start(s);
    timed_start(written);
    if (!before.empty()) {
        timed_start(old_s, before);
        timed_start(written, before);
    }
    const int64_t traced = traced_table_reads(s, work);
    std::printf("table reads of one start under strace: %lld on %lld table pages\n",
                static_cast<long long>(traced), static_cast<long long>(pages));

    const std::string n = versions == 1000000 ? "10^6" : std::to_string(versions);
    const std::string answer_row = "the server's start on a store of " + n +
                                   " versions, until it answers a connection / `cat` of its data files" +
                                   (before.empty() ? " (the code before the table check is not built: `cat` is "
                                                     "the anchor; goal 2x)"
                                                   : " (goal 2x)");
    const std::string before_answer_row = "the server's start on a store of " + n +
                                          " versions, until it answers a connection / the code before the table "
                                          "check, the same (the anchor; goal 1.5x)";
    const std::string before_ready_row = "the server's start on a store of " + n +
                                         " versions, until its ready line / the code before the table check, the "
                                         "same";
    const std::string ready_row = "the server's start on a store of " + n +
                                  " versions, until its ready line / `cat` of its data files";
    const std::string reads_row = "the start's read calls on the table files per 8 table pages (strace; less is "
                                  "better)";
    const std::string syscr_row = "the start's read calls on all its files per 8 table pages, until its ready line "
                                  "(/proc/PID/io syscr; less is better)";
    const auto written_row = [&](bool cold, bool vs_before) {
        return "the server's start on a store of " + n + " versions written through the protocol, " +
               (cold ? "cold" : "warm") + ", until it answers a connection / " +
               (vs_before ? "the code before the table check, the same" : "`cat` of its data files, the same (goal 1.5x)");
    };
    bench::RatioTable table;
    for (int r = 0; r < reps; ++r) {
        std::printf("repetition %d\n", r + 1);
        const Turns t = take_turns(s, old_s.root.empty() ? s : old_s, before, false, r);
        std::printf("offline store, warm: start: ready line %.1f ms, first answer %.1f ms, %lld read calls until "
                    "ready; cat %.1f ms\n",
                    t.ours.ready * 1e3, t.ours.answered * 1e3, static_cast<long long>(t.ours.read_calls),
                    t.cat * 1e3);
        if (!before.empty()) {
            std::printf("the code before the table check: ready line %.1f ms, first answer %.1f ms\n",
                        t.before.ready * 1e3, t.before.answered * 1e3);
            table.add(before_answer_row, 1 / t.ours.answered, 1 / t.before.answered, "per s");
            table.add(before_ready_row, 1 / t.ours.ready, 1 / t.before.ready, "per s");
        }
        table.add(answer_row, 1 / t.ours.answered, 1 / t.cat, "per s");
        table.add(ready_row, 1 / t.ours.ready, 1 / t.cat, "per s");
        table.add(reads_row, 8.0 * double(traced) / double(pages), 1, "", bench::Better::Less);
        table.add(syscr_row, 8.0 * double(t.ours.read_calls) / double(pages), 1, "", bench::Better::Less);
        for (const bool cold : {false, true}) {
            const Turns w = take_turns(written, written, before, cold, r);
            std::printf("written through the protocol, %s: first answer %.1f ms, cat %.1f ms", cold ? "cold" : "warm",
                        w.ours.answered * 1e3, w.cat * 1e3);
            if (!before.empty()) std::printf(", the code before the table check %.1f ms", w.before.answered * 1e3);
            std::printf("\n");
            if (!before.empty()) table.add(written_row(cold, true), 1 / w.ours.answered, 1 / w.before.answered, "per s");
            table.add(written_row(cold, false), 1 / w.ours.answered, 1 / w.cat, "per s");
        }
        std::fflush(stdout);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    table.print_table((("the file server's start on a store of " + n + " versions beside ") +
                       (before.empty() ? "cat of its data files" : "the code before the table check and cat of its data files"))
                          .c_str());
    net_stop();
    return 0;
}
