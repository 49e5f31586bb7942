// The sample installer's in-process copy of a unit's tree (the XCopy command
// of kitinstutil, which ends with the tree flushed to disk) beside `cp -a` of
// the same tree, and beside `cp -a` followed by `sync -f` on the destination,
// in every repetition (the order of the two turns each repetition). The tree
// is what a user's sample set holds: many small files, some of a few MiB and
// a few large ones, in nested folders, 1 GiB in all by default.
//   samples_copy_bench [repetitions] [MiB]
// The size may also come from SMP_COPY_BENCH_MIB (the argument wins). The
// tree is made in a temporary folder beside the benchmark's program and
// removed at the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "BenchSupport.h"
#include "KitInstUtil.h"
#include "Process.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1ull << 20;

struct Tree {
    uint64_t files = 0;
    uint64_t bytes = 0;
};

bool write_random_file(const std::string& path, uint64_t size, std::mt19937_64& rng) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<uint64_t> chunk(1 << 16);
    for (uint64_t done = 0; done < size;) {
        for (auto& v : chunk) v = rng();
        const uint64_t n = std::min<uint64_t>(size - done, chunk.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
        done += n;
    }
    return static_cast<bool>(out);
}

// A sample set of `total` bytes under `root`: a quarter in small files
// (1 to 64 KiB: scripts, parameter and text files), nearly half in files of
// 1 to 8 MiB (models, images), and the rest in three large files (datasets).
// Sixteen sets of eight folders each; a few files are executable scripts.
bool make_tree(const std::string& root, uint64_t total, Tree& tree) {
    std::mt19937_64 rng(46);
    const uint64_t large = total * 3 / 10;
    const uint64_t medium = total * 45 / 100;
    const uint64_t small = total - large - medium;
    std::vector<uint64_t> sizes;
    for (uint64_t sum = 0; sum < small;) {
        const uint64_t s = std::min<uint64_t>(small - sum, 1024 + rng() % (63 * 1024));
        sizes.push_back(s);
        sum += s;
    }
    for (uint64_t sum = 0; sum < medium;) {
        const uint64_t s = std::min<uint64_t>(medium - sum, kMiB + rng() % (7 * kMiB));
        sizes.push_back(s);
        sum += s;
    }
    for (int i = 0; i < 3; ++i) sizes.push_back(i < 2 ? large / 3 : large - 2 * (large / 3));
    std::shuffle(sizes.begin(), sizes.end(), rng);
    std::error_code ec;
    for (size_t i = 0; i < sizes.size(); ++i) {
        char folder[64], name[32];
        std::snprintf(folder, sizeof folder, "/set%02zu/part%zu", i % 16, (i / 16) % 8);
        std::snprintf(name, sizeof name, "/unit%06zu.%s", i, i % 97 == 0 ? "sh" : "dat");
        const std::string dir = root + folder;
        fs::create_directories(dir, ec);
        if (ec || !write_random_file(dir + name, sizes[i], rng)) return false;
        if (i % 97 == 0) ::chmod((dir + name).c_str(), 0755);
        ++tree.files;
        tree.bytes += sizes[i];
    }
    return true;
}

// Files and bytes of a copied tree, to see that a copy is whole.
Tree measure(const std::string& root) {
    Tree t;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec)) {
            ++t.files;
            t.bytes += it->file_size(ec);
        }
    return t;
}

bool run(const std::vector<std::string>& argv) {
    base::SpawnOptions o;
    o.argv = argv;
    std::string error;
    const auto code = base::run_and_wait(o, std::chrono::minutes(30), &error);
    if (!code || *code != 0) {
        std::fprintf(stderr, "%s failed: %s\n", argv.front().c_str(), error.c_str());
        return false;
    }
    return true;
}

std::string program_folder() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}

uint64_t tree_mib(int argc, char** argv) {
    const char* env = std::getenv("SMP_COPY_BENCH_MIB");
    const char* text = argc > 2 ? argv[2] : (env && *env ? env : nullptr);
    const long long v = text ? std::atoll(text) : 1024;
    return v > 0 ? static_cast<uint64_t>(v) : 1024;
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = bench::repetitions(argc, argv, 3);
    const uint64_t mib = tree_mib(argc, argv);
    std::string work = program_folder() + "/samples_copy_bench.XXXXXX";
    if (!::mkdtemp(work.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    struct Cleanup {
        std::string path;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } cleanup{work};

    const std::string src = work + "/source";
    Tree tree;
    if (!make_tree(src, mib * kMiB, tree)) {
        std::fprintf(stderr, "the tree could not be made in %s\n", work.c_str());
        return 1;
    }
    std::printf("tree of %llu files, %.1f MiB, in %s\n", static_cast<unsigned long long>(tree.files),
                double(tree.bytes) / double(kMiB), work.c_str());
    const double mb = double(tree.bytes) / 1e6;
    const std::string ours_dst = work + "/ours";
    const std::string cp_dst = work + "/cp";
    bench::RatioTable table;
    int status = 0;

    // Nothing left from the tree's making or from the previous copy's removal
    // may be flushed inside a timed copy.
    const auto settle = [&] { return run({"sync", "-f", work}); };
    const auto whole = [&](const std::string& dst) {
        const Tree t = measure(dst);
        if (t.files == tree.files && t.bytes == tree.bytes) return true;
        std::fprintf(stderr, "%s holds %llu files, %llu bytes\n", dst.c_str(), static_cast<unsigned long long>(t.files),
                     static_cast<unsigned long long>(t.bytes));
        return false;
    };

    for (int r = 0; r < reps && status == 0; ++r) {
        double ours = 0, cp = 0, cp_sync = 0;
        const auto copy_ours = [&] {
            if (!settle()) return false;
            std::string output;
            const double t0 = bench::now_seconds();
            if (KVXInsCommande({"XCopy", "/Q", "/E", "/I", "/S", src, ours_dst}, output) != 1) {
                std::fprintf(stderr, "XCopy failed: %s\n", output.c_str());
                return false;
            }
            ours = mb / (bench::now_seconds() - t0);
            return whole(ours_dst);
        };
        const auto copy_cp = [&] {
            if (!settle()) return false;
            const double t0 = bench::now_seconds();
            if (!run({"cp", "-a", src, cp_dst})) return false;
            const double t1 = bench::now_seconds();
            if (!run({"sync", "-f", cp_dst})) return false;
            const double t2 = bench::now_seconds();
            cp = mb / (t1 - t0);
            cp_sync = mb / (t2 - t0);
            return whole(cp_dst);
        };
        const bool ok = r % 2 == 0 ? copy_ours() && copy_cp() : copy_cp() && copy_ours();
        std::error_code ec;
        fs::remove_all(ours_dst, ec);
        fs::remove_all(cp_dst, ec);
        if (!ok) {
            status = 1;
            break;
        }
        const std::string what = "copy of " + std::to_string(mib) + " MiB, " + std::to_string(tree.files) + " files";
        table.add(what + ", flushed: XCopy / cp -a + sync -f", ours, cp_sync, "MB/s");
        table.add(what + ": XCopy (flushed) / cp -a (not flushed)", ours, cp, "MB/s");
    }
    if (status == 0) table.print_table("sample installer copy beside cp -a");
    return status;
}
