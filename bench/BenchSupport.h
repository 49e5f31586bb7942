// What every benchmark of bench/ shares: repetitions, the closing table of
// ratios (ours / reference, min and median over the repetitions, each pair
// measured side by side in the same repetition), and the corpora a user would
// store.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Process.h"

namespace bench {

using Bytes = std::vector<uint8_t>;

// Repetitions from the first argument (default `fallback`, at least 1).
inline int repetitions(int argc, char** argv, int fallback) {
    return argc > 1 ? std::max(1, std::atoi(argv[1])) : fallback;
}

inline double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A run that failed is an error of the benchmark, never a figure: it is named
// on standard error and the benchmark ends with exit code 1.
[[noreturn]] inline void run_failed(const std::string& what) {
    std::fprintf(stderr, "bench: %s failed; no figure is given for it\n", what.c_str());
    std::exit(1);
}

// The rate of `count` operations done by f (count / wall-clock seconds).
template <class F>
double rate_of(double count, F&& f) {
    const double t0 = now_seconds();
    if (!f()) run_failed("a timed run");
    return count / (now_seconds() - t0);
}

// The same on the calling thread's CPU time: for single-threaded work on a
// shared machine, where wall-clock time also counts the time other programs
// had the processor.
inline double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

template <class F>
double cpu_rate_of(double count, F&& f) {
    const double t0 = thread_cpu_seconds();
    if (!f()) run_failed("a timed run");
    return count / (thread_cpu_seconds() - t0);
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Which way a row's figures are good: speeds (more is better) or sizes such
// as memory (less is better).
enum class Better { More, Less };

// Rows of (what, ours, reference, unit), one pair per repetition. Every pair
// is printed as it is measured; print_table ends the run with the ratios:
// ours / reference, the worst repetition (the smallest ratio of a speed, the
// largest of a row where less is better) and the median. A figure of 0 or
// less is a failed run and ends the benchmark.
class RatioTable {
public:
    void add(const std::string& what, double ours, double reference, const std::string& unit,
             Better better = Better::More) {
        if (!(ours > 0)) run_failed(what + ", ours");
        if (!(reference > 0)) run_failed(what + ", reference");
        auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.what == what; });
        if (it == rows_.end()) it = rows_.insert(rows_.end(), Row{what, unit, better, {}, {}, {}});
        it->ours.push_back(ours);
        it->reference.push_back(reference);
        it->ratio.push_back(reference > 0 ? ours / reference : 0);
        std::printf("%-72s ours %12.1f  reference %12.1f %s  ratio %.3f\n", what.c_str(), ours, reference,
                    unit.c_str(), it->ratio.back());
        std::fflush(stdout);
    }

    void print_table(const char* title) const {
        char date[32];
        const std::time_t t = std::time(nullptr);
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&t));
        double load = 0;
        std::ifstream("/proc/loadavg") >> load;
        const size_t reps = rows_.empty() ? 0 : rows_.front().ratio.size();
        std::printf("\n%s: %s, %ld cores, load average %.1f at the end, %zu repetitions\n\n", title, date,
                    sysconf(_SC_NPROCESSORS_ONLN), load, reps);
        std::printf("| what | ours / reference, worst repetition | median | ours, median | reference, median |\n");
        std::printf("|---|---|---|---|---|\n");
        for (const Row& r : rows_)
            std::printf("| %s | %.2f | %.2f | %.1f %s | %.1f %s |\n", r.what.c_str(), r.worst(), median(r.ratio),
                        median(r.ours), r.unit.c_str(), median(r.reference), r.unit.c_str());
        std::fflush(stdout);
    }

private:
    struct Row {
        std::string what, unit;
        Better better;
        std::vector<double> ours, reference, ratio;
        double worst() const {
            return better == Better::Less ? *std::max_element(ratio.begin(), ratio.end())
                                          : *std::min_element(ratio.begin(), ratio.end());
        }
    };
    std::vector<Row> rows_;
};

inline Bytes read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline bool write_bytes(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(f);
}

struct Corpus {
    std::string name;
    std::string path;  // the corpus as a file in the run's folder
    Bytes bytes;
};

// A SQLite database as a user would have one: every line of `text` as a row
// (number, line) of a table with an index on the line.
inline bool make_sqlite_database(const std::string& path, const Bytes& text) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, "CREATE TABLE line(n INTEGER PRIMARY KEY, body TEXT); CREATE INDEX body_ix ON line(body);"
                           "BEGIN",
                           nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* ins = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "INSERT INTO line VALUES(?, ?)", -1, &ins, nullptr) == SQLITE_OK;
    size_t at = 0;
    for (int64_t n = 0; ok && at < text.size(); ++n) {
        size_t end = at;
        while (end < text.size() && text[end] != '\n') ++end;
        sqlite3_bind_int64(ins, 1, n);
        sqlite3_bind_text(ins, 2, reinterpret_cast<const char*>(text.data() + at), static_cast<int>(end - at),
                          SQLITE_STATIC);
        ok = sqlite3_step(ins) == SQLITE_DONE;
        sqlite3_reset(ins);
        at = end + 1;
    }
    sqlite3_finalize(ins);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// The corpora, made in `dir`: a tar of the project's source tree (without
// build folders and .git), a system binary (QRN_BENCH_BINARY, default
// /usr/bin/cmake), a SQLite database of the tar's lines, 8 MiB of zeros and
// 8 MiB of random bytes. Empty when the tar or the database cannot be made.
inline std::vector<Corpus> make_corpora(const std::string& dir) {
    std::vector<Corpus> list;
    const std::string tar = dir + "/source.tar";
    base::SpawnOptions o;
    o.argv = {"tar", "-cf", tar, "--exclude=./build", "--exclude=./.git", "-C", SUITE_SOURCE_DIR, "."};
    o.out = base::Redirect::null();
    std::string error;
    const auto code = base::run_and_wait(o, std::chrono::minutes(5), &error);
    if (!code || *code != 0) {
        std::fprintf(stderr, "tar of the source tree failed: %s\n", error.c_str());
        return {};
    }
    list.push_back({"source tar", tar, read_bytes(tar)});
    const char* binary = std::getenv("QRN_BENCH_BINARY");
    const std::string bin_path = binary && *binary ? binary : "/usr/bin/cmake";
    Bytes bin = read_bytes(bin_path);
    if (bin.empty()) bin = read_bytes("/proc/self/exe");
    list.push_back({"binary (" + bin_path.substr(bin_path.find_last_of('/') + 1) + ")", dir + "/binary", bin});
    write_bytes(list.back().path, bin);
    const std::string db = dir + "/lines.sqlite";
    ::unlink(db.c_str());
    if (!make_sqlite_database(db, list.front().bytes)) {
        std::fprintf(stderr, "the SQLite database could not be made\n");
        return {};
    }
    list.push_back({"SQLite database", db, read_bytes(db)});
    list.push_back({"zeros", dir + "/zeros", Bytes(8 << 20, 0)});
    Bytes random(8 << 20);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < random.size(); i += 8) {
        const uint64_t v = rng();
        std::copy_n(reinterpret_cast<const uint8_t*>(&v), 8, random.data() + i);
    }
    list.push_back({"random", dir + "/random", std::move(random)});
    for (size_t i = 3; i < list.size(); ++i) write_bytes(list[i].path, list[i].bytes);
    return list;
}

}  // namespace bench
