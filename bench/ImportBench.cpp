// The store import: 2000 one-version elements merged into a small store, in
// elements per second (and the time per batch commit of 100), beside the
// plain floor of the same moves: 2000 files of the same sizes renamed between
// two folders of the same file system, with a sync of both folders every 100.
// The closing table is bench::RatioTable's: ratio = our speed / the floor's,
// min = the worst repetition.
//
//   cmake -DSUITE_BENCH=ON … && build/bench/import_bench [repetitions]
//
// The two stores are made once through the file server program (a store
// made with -format, versions put with the test client, classified by the
// daemons); every repetition imports a fresh copy of them in this process.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BenchSupport.h"
#include "Loopback.h"
#include "QRNFSIImport.h"
#include "TempDir.h"
#include "qrnbasic.h"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kElements = 2000;

std::string ident(const std::string& prefix, int n) {
    std::string s = prefix + std::to_string(n);
    s.resize(20, '_');
    return s;
}

size_t size_of(int i) { return 1000 + size_t(i % 13) * 700; }

bool make_store(const std::string& root, int elements, const std::string& prefix) {
    const std::string data = root + "/data", files = root + "/files";
    fs::create_directories(data);
    fs::create_directories(files);
    const EnvChanges env = {{"QRN_FS_DATA", data}, {"QRN_FS_FILES", files}, {"QRN_TRACE", std::nullopt},
                            {"QRN_FS_TICK_MS", "20"}};
    if (run_program(QRNFS_PROGRAM, {"-format"}, env, 60s).status != 0) return false;
    ChildProcess server(QRNFS_PROGRAM, {"-port", "0", "-bind", "127.0.0.1"}, env);
    const std::optional<int> port = server.read_port(120s);
    if (!port) return false;
    std::mt19937 rng(3);
    for (int first = 0; first < elements; first += 200) {
        std::string script = "context\nbegin t\nput";
        for (int i = first; i < std::min(elements, first + 200); ++i) {
            const std::string path = root + "/src" + std::to_string(i);
            std::string bytes(size_of(i), '\0');
            for (auto& c : bytes) c = char(rng() % 23 + 'a');
            std::ofstream(path, std::ios::binary) << bytes;
            script += " " + ident(prefix + "V", i) + ":" + ident(prefix + "E", i) + ":1:@" + path;
        }
        const std::string path = root + "/script";
        std::ofstream(path) << script << "\ncommit1 t\ncommit2 t\n";
        RunResult r = run_program(QRN_TEST_CLIENT, {"-server", "127.0.0.1:" + std::to_string(*port), path}, {}, 600s);
        if (r.status != 0) return false;
    }
    for (int i = 0; i < 12000; ++i) {
        bool empty = true;
        for (const auto& e : fs::directory_iterator(files + "/incoming"))
            if (e.is_regular_file()) empty = false;
        if (empty) break;
        std::this_thread::sleep_for(50ms);
    }
    server.signal(SIGTERM);
    return server.wait_exit(300s) == 0;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void sync_dir(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The floor: the same number of renames between two folders, both folders
// synced every 100 moves.
double rename_loop(const std::string& root) {
    const std::string from = root + "/from", to = root + "/to";
    fs::create_directories(from);
    fs::create_directories(to);
    for (int i = 0; i < kElements; ++i) std::ofstream(from + "/f" + std::to_string(i)) << std::string(size_of(i), 'x');
    sync_dir(from);
    const auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < kElements; ++i) {
        const std::string n = "/f" + std::to_string(i);
        ::rename((from + n).c_str(), (to + n).c_str());
        if ((i + 1) % 100 == 0) {
            sync_dir(to);
            sync_dir(from);
        }
    }
    sync_dir(to);
    sync_dir(from);
    const double s = seconds_since(t);
    fs::remove_all(from);
    fs::remove_all(to);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    ErrorProcessingStart();
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    TempDir dir;
    std::printf("making the stores (%d elements)...\n", kElements);
    if (!make_store(dir.file("golden/A"), 5, "A") || !make_store(dir.file("golden/B"), kElements, "B")) {
        std::fprintf(stderr, "the stores could not be made\n");
        return 1;
    }
    bench::RatioTable table;
    for (int r = 0; r < reps; ++r) {
        const std::string run = dir.file("run");
        fs::remove_all(run);
        fs::copy(dir.file("golden"), run, fs::copy_options::recursive);
        ImportOptions o{run + "/A/data", run + "/A/files", run + "/B/data", run + "/B/files"};
        ImportStats stats;
        const auto t = std::chrono::steady_clock::now();
        if (fsi_import(o, &stats) != 0) {
            err_display();
            return 1;
        }
        const double ours = seconds_since(t);
        const double commit_ms = stats.commits ? double(stats.commit_ns) / 1e6 / stats.commits : 0;
        const double peer = rename_loop(dir.file("peer"));
        std::printf("rep %d: import %.3f s (%d commits, %.1f ms each, %d folder syncs after the moves), renames %.3f s\n",
                    r, ours, stats.commits, commit_ms, stats.folder_syncs, peer);
        table.add("QRNFileServerImport of 2000 elements / renames + folder syncs of the same files", kElements / ours,
                  kElements / peer, "elements/s");
    }
    table.print_table("import_bench");
    return 0;
}
