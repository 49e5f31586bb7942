// The file server's start on a store of 10^6 versions beside `cat` of the
// store's data files to /dev/null, in every repetition of one run, both warm
// (every file in the system's cache):
//   - the real QRNFileServer program started on the store until it answers a
//     first connection (its version message), and until its ready line
//     ("listening on ... port N", printed once the start is done);
//   - the read system calls the start makes on the two table files, per 8
//     pages of those files: counted once a run, on a start of its own under
//     `strace -f -y` (every read, pread64, readv, preadv and preadv2 whose
//     descriptor is the version or the element table, up to the server's
//     end; a stop after the ready line reads no table page), and in every
//     timed start the process's read calls of all its files up to its ready
//     line (`syscr` of /proc/PID/io), the log's and the folder tree's too.
// Both programs and `cat` work on copies of the store made once a run in the
// work folder, the same way (a stop may write on the store, and the files as
// the fill wrote them, page by page, read markedly slower from the system's
// cache than the same files copied whole: 32 against 17 ms for `cat`).
// The anchor is the code before the start checked both tables, when
// QRNFS_BEFORE names a QRNFileServer program built from it: it is started in
// the same turns on a copy of the store of its own, and the goal is a start
// of at most 1.5 times its start.
// Without it, `cat` of the data files (both tables, the log, the folder
// tree's files and the deleted list) is the anchor, with the goal of a start
// of at most 2 times the `cat`; that row is printed in both cases. The goal
// for the reads is fewer than 1 read call per 8 table pages. The three (or
// two) turns of a repetition change their order from one repetition to the
// next.
//
//   scripts/build bench --target fileserver_start_bench &&
//   [QRNFS_BEFORE=../before/build/bench/QRNFileServer.m/QRNFileServer]
//   build/bench/bench/fileserver_start_bench [repetitions] [versions]
//
// The code before the table check is built in a worktree of its own:
//   git worktree add --detach ../before db2fabf &&
//   (cd ../before && scripts/build bench --target QRNFileServer)
//
// The store (default 10^6 versions, 10 to an element, so 10^5 elements) is
// made once and kept in `fileserver_start_store_N` beside the program; remove
// that folder to make it anew. Putting 10^6 versions through the protocol
// would take hours, so it is filled offline through the data layer the server
// uses: the store made with -format, then the server's own start order
// (shared region, log, recovery, redo log, folder tree, incoming folder, both
// tables, the deleted list), and the tables filled as the import enters an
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

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The store of `versions` versions beside the program, made when it is not
// there yet (the file "made" is written last).
bool prepare_store(Store& s, const std::string& program_dir, int versions) {
    s.root = program_dir + "/fileserver_start_store_" + std::to_string(versions);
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
    if (!fill_store(s, versions)) return false;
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

}  // namespace

int main(int argc, char** argv) {
    const int reps = bench::repetitions(argc, argv, 3);
    const int versions = argc > 2 ? std::max(1000, std::atoi(argv[2])) : 1000000;
    net_start();
    vm_register();
    const std::string program_dir = fs::canonical("/proc/self/exe").parent_path().string();
    Store made;
    if (!prepare_store(made, program_dir, versions)) return 1;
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
    const std::vector<std::string> list = data_files(s);
    const int64_t pages = table_pages(s);
    std::printf("store: %s (copied from %s), %lld table pages (versions %lld bytes, elements %lld bytes), data files:",
                s.root.c_str(), made.root.c_str(), static_cast<long long>(pages),
                static_cast<long long>(fs::file_size(s.data + "/versions")),
                static_cast<long long>(fs::file_size(s.data + "/elements")));
    for (const std::string& f : list) std::printf(" %s (%lld)", f.c_str() + s.data.size() + 1,
                                                   static_cast<long long>(fs::file_size(f)));
    std::printf("\n");
    std::fflush(stdout);

    // The code before the table check, when named, starts on a copy of the
    // store of its own.
    const char* before_env = std::getenv("QRNFS_BEFORE");
    const std::string before = before_env ? before_env : "";
    Store old_s;
    if (!before.empty()) {
        old_s = copy_of("before_store");
        std::printf("the code before the table check: %s\n", before.c_str());
    }
    // Warm: every data file and the programs in the system's cache.
    cat_seconds(list);
    timed_start(s);
    if (!before.empty()) timed_start(old_s, before);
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
    bench::RatioTable table;
    for (int r = 0; r < reps; ++r) {
        std::printf("repetition %d\n", r + 1);
        // The order turns each repetition.
        double cat = 0;
        StartTimes t, old_t;
        const int turns = before.empty() ? 2 : 3;
        for (int i = 0; i < turns; ++i) {
            switch ((i + r) % turns) {
            case 0: cat = cat_seconds(list); break;
            case 1: t = timed_start(s); break;
            default: old_t = timed_start(old_s, before); break;
            }
        }
        std::printf("start: ready line %.1f ms, first answer %.1f ms, %lld read calls until ready; cat %.1f ms\n",
                    t.ready * 1e3, t.answered * 1e3, static_cast<long long>(t.read_calls), cat * 1e3);
        if (!before.empty()) {
            std::printf("the code before the table check: ready line %.1f ms, first answer %.1f ms\n",
                        old_t.ready * 1e3, old_t.answered * 1e3);
            table.add(before_answer_row, 1 / t.answered, 1 / old_t.answered, "per s");
            table.add(before_ready_row, 1 / t.ready, 1 / old_t.ready, "per s");
        }
        table.add(answer_row, 1 / t.answered, 1 / cat, "per s");
        table.add(ready_row, 1 / t.ready, 1 / cat, "per s");
        table.add(reads_row, 8.0 * double(traced) / double(pages), 1, "", bench::Better::Less);
        table.add(syscr_row, 8.0 * double(t.read_calls) / double(pages), 1, "", bench::Better::Less);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    table.print_table((("the file server's start on a store of " + n + " versions beside ") +
                       (before.empty() ? "cat of its data files" : "the code before the table check and cat of its data files"))
                          .c_str());
    net_stop();
    return 0;
}
