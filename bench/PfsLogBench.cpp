// Speed of the write-ahead log on the file system of TMPDIR (default /tmp):
// appends of 64-byte and 4112-byte records, syncs, the scan of a restart
// (log_start, log_recovery and reading every record back), and beside them a
// plain loop of 4 KB pwrite + fdatasync on the same file system, the most
// syncs one file can make there.
//
//   pfs_log_bench [--benchmark_filter=...]
#include "QRNError.h"
#include "QRNPFSLog.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "TempDir.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Engine {
    Engine() {
        ErrorProcessingStart();
        sem_start(0);
        shm_start(int64_t(64) << 20, nullptr);
    }
    ~Engine() {
        shm_stop();
        sem_stop();
    }
};

void fail(benchmark::State& state, const char* what) {
    err_display();
    state.SkipWithError(what);
}

// Appends of one record size; a sync closes every 1024 records (pages stay in
// memory until then), and is counted in the time.
void BM_LogAppend(benchmark::State& state) {
    Engine engine;
    testing_support::TempDir dir;
    if (log_format(dir.str().c_str()) != 0 || log_start(dir.str().c_str(), 0) != 0) return fail(state, "start");
    log_desc* log = log_create("redo", 0);
    std::vector<char> data(size_t(state.range(0)), 'r');
    log_entry entry{0, int32_t(data.size()), data.data()};
    int64_t n = 0;
    for (auto _ : state) {
        entry.ident = int32_t(n);
        if (log_add(log, LOG_DATA, &entry) != 0) return fail(state, "log_add");
        if (++n % 1024 == 0 && log_sync() != 0) return fail(state, "log_sync");
        // Checkpoint now and then, as the server's writer does, so the file stays small.
        if (n % (1 << 16) == 0) {
            state.PauseTiming();
            int cleaned = 0;
            if (log_clean(1, &cleaned) != 0) return fail(state, "log_clean");
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(n);
    state.SetBytesProcessed(n * state.range(0));
    state.counters["appends/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
    log_stop();
}
BENCHMARK(BM_LogAppend)->Arg(64)->Arg(4112)->UseRealTime();

// One 64-byte record and a sync: what a commit costs.
void BM_LogSync(benchmark::State& state) {
    Engine engine;
    testing_support::TempDir dir;
    if (log_format(dir.str().c_str()) != 0 || log_start(dir.str().c_str(), 0) != 0) return fail(state, "start");
    log_desc* log = log_create("redo", 0);
    std::vector<char> data(64, 's');
    log_entry entry{0, 64, data.data()};
    int64_t n = 0;
    for (auto _ : state) {
        if (log_add(log, LOG_DATA, &entry) != 0 || log_sync() != 0) return fail(state, "sync");
        ++n;
    }
    state.counters["syncs/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
    log_stop();
}
BENCHMARK(BM_LogSync)->UseRealTime()->MinTime(2.0);

// The physical limit: 4 KB pwrite + fdatasync in a loop on one file.
void BM_RawPwriteFdatasync(benchmark::State& state) {
    testing_support::TempDir dir;
    const std::string path = dir.file("raw");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return fail(state, "open");
    std::vector<char> page(4096, 'p');
    int64_t n = 0;
    for (auto _ : state) {
        if (::pwrite(fd, page.data(), page.size(), off_t((n % 64) * 4096)) != 4096 || ::fdatasync(fd) != 0) {
            ::close(fd);
            return fail(state, "pwrite/fdatasync");
        }
        ++n;
    }
    ::close(fd);
    state.counters["syncs/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawPwriteFdatasync)->UseRealTime()->MinTime(2.0);

// A restart over a log of range(0) MB: finding the end, rebuilding the list of
// logs and reading every record back.
void BM_RecoveryScan(benchmark::State& state) {
    Engine engine;
    testing_support::TempDir dir;
    if (log_format(dir.str().c_str()) != 0 || log_start(dir.str().c_str(), 0) != 0) return fail(state, "start");
    std::vector<char> data(4112, 'v');
    log_entry entry{0, int32_t(data.size()), data.data()};
    log_desc* log = log_create("redo", 0);
    const int64_t bytes = state.range(0) << 20;
    for (int64_t written = 0; written < bytes; written += int64_t(data.size())) {
        if (log_add(log, LOG_DATA, &entry) != 0) return fail(state, "log_add");
        if ((written / int64_t(data.size())) % 1024 == 1023 && log_sync() != 0) return fail(state, "log_sync");
    }
    if (log_stop() != 0) return fail(state, "log_stop");
    int64_t records = 0;
    for (auto _ : state) {
        if (log_start(dir.str().c_str(), 0) != 0 || log_recovery() != 0) return fail(state, "restart");
        log_desc* redo = log_find("redo");
        if (!redo || log_set_state(redo, LOG_REPLAYING) != 0) return fail(state, "replay");
        log_entry got{};
        int error = 0;
        while (log_read(redo, &got, &error) == 1) ++records;
        if (error) return fail(state, "log_read");
        state.PauseTiming();
        // Put the log back as it was (open), outside the timing.
        log_set_state(redo, LOG_OPEN);
        log_stop();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    state.counters["records"] = double(records) / double(state.iterations());
}
BENCHMARK(BM_RecoveryScan)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
