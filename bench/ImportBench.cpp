// The store import: 2000 one-version elements merged into a small store, in
// elements per second (and the time per batch commit of 100), beside the
// floor of the same moves done by hand: on a fresh copy of the same stores,
// batch by batch, the import's own moves, into the folders it moved them to
// (each folder made where it is missing, its parent synced), then one sync of
// every folder the batch touched, the moves' sources and targets.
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
#include <sys/stat.h>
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

std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Makes a folder and whatever of its parents is missing, syncing the parent
// of each folder made.
void make_folder(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return;
    const std::string parent = folder_of(folder);
    make_folder(parent);
    ::mkdir(folder.c_str(), 0777);
    sync_dir(parent);
}

// The floor: the import's moves by hand, batch by batch (FSI_BATCH moves), on
// a fresh copy of the stores. Seconds.
double replay_moves(const std::vector<std::pair<std::string, std::string>>& moves) {
    const auto t = std::chrono::steady_clock::now();
    for (size_t first = 0; first < moves.size(); first += FSI_BATCH) {
        const size_t end = std::min(moves.size(), first + FSI_BATCH);
        std::vector<std::string> folders;
        auto touched = [&folders](const std::string& path) {
            std::string folder = folder_of(path);
            if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
        };
        for (size_t i = first; i < end; ++i) make_folder(folder_of(moves[i].second));
        for (size_t i = first; i < end; ++i) {
            if (::rename(moves[i].first.c_str(), moves[i].second.c_str()) != 0) bench::run_failed("a move of the floor");
            touched(moves[i].second);
            touched(moves[i].first);
        }
        for (const std::string& folder : folders) sync_dir(folder);
    }
    return seconds_since(t);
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
    const std::string run = dir.file("run");
    // Each side starts from a copy whose files are already on the disk, so
    // that neither side's first sync writes the copy out.
    auto fresh_copy = [&] {
        fs::remove_all(run);
        fs::copy(dir.file("golden"), run, fs::copy_options::recursive);
        const int fd = ::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::syncfs(fd) != 0) bench::run_failed("the sync of the stores' copy");
        ::close(fd);
    };
    for (int r = 0; r < reps; ++r) {
        fresh_copy();
        ImportOptions o{run + "/A/data", run + "/A/files", run + "/B/data", run + "/B/files"};
        ImportStats stats;
        stats.record_moves = true;
        const auto t = std::chrono::steady_clock::now();
        if (fsi_import(o, &stats) != 0) {
            err_display();
            return 1;
        }
        const double ours = seconds_since(t);
        if (stats.moves.size() != size_t(kElements)) bench::run_failed("the import (not every element moved)");
        const double commit_ms = stats.commits ? double(stats.commit_ns) / 1e6 / stats.commits : 0;
        fresh_copy();
        const double peer = replay_moves(stats.moves);
        std::printf("rep %d: import %.3f s (%d commits, %.1f ms each, %d folder syncs after the moves), "
                    "the same moves by hand %.3f s\n",
                    r, ours, stats.commits, commit_ms, stats.folder_syncs, peer);
        table.add("QRNFileServerImport of 2000 elements / its moves by hand, each folder synced once a batch",
                  kElements / ours, kElements / peer, "elements/s");
    }
    table.print_table("import_bench");
    return 0;
}
