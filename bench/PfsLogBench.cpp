// Speed of the write-ahead log on the file system of TMPDIR (default /tmp),
// each beside the plain file operation it comes down to, measured side by side
// in every repetition:
//   - commits (one 64-byte record and log_sync) / an in-place 4 KiB pwrite +
//     fdatasync loop on one file, the most syncs one file can make there;
//   - appends of 4112-byte records with a sync every 1024 / appending writes
//     of the same bytes with an fdatasync every 1024;
//   - the scan of a restart over a log of 16 MiB of records (log_start,
//     log_recovery and reading every record back) / a plain read of the same
//     log file, eight of each interleaved per repetition, in the thread's CPU
//     time; once with 4112-byte records (split over sectors) and once with
//     64-byte records (dozens to a page, as the tables' redo records are).
// The run ends with one table of ratios (ours / plain, min and median).
//
//   scripts/build bench && build/bench/bench/pfs_log_bench [repetitions]
#include "QRNError.h"
#include "QRNPFSLog.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "TempDir.h"

#include "BenchSupport.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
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

bool fail(const char* what) {
    err_display();
    std::fprintf(stderr, "%s failed\n", what);
    return false;
}

constexpr int kCommits = 400;
constexpr int kAppends = 8192;
constexpr int kRecord = 4112;
constexpr int kSmallRecord = 64;
constexpr int kScanRounds = 8;

// Commits per second: one 64-byte record and a sync each.
double commit_rate() {
    Engine engine;
    testing_support::TempDir dir;
    if (log_format(dir.str().c_str()) != 0 || log_start(dir.str().c_str(), 0) != 0) return fail("start");
    log_desc* log = log_create("redo", 0);
    std::vector<char> data(64, 's');
    log_entry entry{0, 64, data.data()};
    const double r = bench::rate_of(kCommits, [&] {
        for (int i = 0; i < kCommits; ++i)
            if (log_add(log, LOG_DATA, &entry) != 0 || log_sync() != 0) return fail("sync");
        return true;
    });
    log_stop();
    return r;
}

// The plain limit: an in-place 4 KiB pwrite + fdatasync loop on one file.
double raw_sync_rate() {
    testing_support::TempDir dir;
    const std::string path = dir.file("raw");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail("open");
    std::vector<char> page(4096, 'p');
    if (::pwrite(fd, page.data(), page.size(), 0) != 4096 || ::fsync(fd) != 0) return fail("pwrite");
    const double r = bench::rate_of(kCommits, [&] {
        for (int i = 0; i < kCommits; ++i)
            if (::pwrite(fd, page.data(), page.size(), 0) != 4096 || ::fdatasync(fd) != 0) return fail("pwrite");
        return true;
    });
    ::close(fd);
    return r;
}

// MB/s of 4112-byte records appended to the log, a sync every 1024.
double append_rate() {
    Engine engine;
    testing_support::TempDir dir;
    if (log_format(dir.str().c_str()) != 0 || log_start(dir.str().c_str(), 0) != 0) return fail("start");
    log_desc* log = log_create("redo", 0);
    std::vector<char> data(kRecord, 'r');
    log_entry entry{0, kRecord, data.data()};
    const double r = bench::rate_of(double(kAppends) * kRecord / 1e6, [&] {
        for (int i = 0; i < kAppends; ++i) {
            entry.ident = i;
            if (log_add(log, LOG_DATA, &entry) != 0) return fail("log_add");
            if ((i + 1) % 1024 == 0 && log_sync() != 0) return fail("log_sync");
        }
        return true;
    });
    log_stop();
    return r;
}

// MB/s of the same bytes appended with write, an fdatasync every 1024.
double raw_append_rate() {
    testing_support::TempDir dir;
    const int fd = ::open(dir.file("raw").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail("open");
    std::vector<char> data(kRecord, 'r');
    const double r = bench::rate_of(double(kAppends) * kRecord / 1e6, [&] {
        for (int i = 0; i < kAppends; ++i) {
            if (::write(fd, data.data(), data.size()) != kRecord) return fail("write");
            if ((i + 1) % 1024 == 0 && ::fdatasync(fd) != 0) return fail("fdatasync");
        }
        return true;
    });
    ::close(fd);
    return r;
}

// MB/s of a restart over a log of 16 MiB of `record`-byte records: finding
// the end, rebuilding the list of logs and reading every record back; and of
// a plain read of the same log file. Both count the log file's bytes.
void recovery_rates(int record, double* ours, double* plain) {
    *ours = *plain = 0;
    Engine engine;
    testing_support::TempDir dir;
    if (log_format(dir.str().c_str()) != 0 || log_start(dir.str().c_str(), 0) != 0) return void(fail("start"));
    std::vector<char> data(size_t(record), 'v');
    log_entry entry{0, record, data.data()};
    log_desc* log = log_create("redo", 0);
    const int64_t bytes = int64_t(16) << 20;
    // A sync every 4 MiB of records.
    const int64_t per_sync = (int64_t(4) << 20) / record;
    int64_t records = 0;
    for (int64_t written = 0; written < bytes; written += record) {
        entry.ident = int32_t(records);
        if (log_add(log, LOG_DATA, &entry) != 0) return void(fail("log_add"));
        if (++records % per_sync == 0 && log_sync() != 0) return void(fail("log_sync"));
    }
    if (log_stop() != 0) return void(fail("log_stop"));
    // The reference reads the log file itself, so that both read the same bytes.
    const std::string plain_path = dir.str() + "/log";
    struct stat st {};
    if (::stat(plain_path.c_str(), &st) != 0) return void(fail("stat"));
    const double file_mb = double(st.st_size) / 1e6;
    // A scan takes a few milliseconds: eight of each, interleaved (a restart,
    // then a plain read), so that both meet the machine in the same state,
    // timed in the thread's CPU time (both are one thread's work on files in
    // the page cache; the machine may be shared).
    double ours_secs = 0, plain_secs = 0;
    for (int round = 0; round < kScanRounds; ++round) {
        double t0 = bench::thread_cpu_seconds();
        if (log_start(dir.str().c_str(), 0) != 0 || log_recovery() != 0) return void(fail("restart"));
        log_desc* redo = log_find("redo");
        if (!redo || log_set_state(redo, LOG_REPLAYING) != 0) return void(fail("replay"));
        log_entry got{};
        int error = 0;
        int64_t read = 0;
        while (log_read(redo, &got, &error) == 1) {
            if (got.length != record || got.ident != int32_t(read)) return void(fail("log_read (a record out of order)"));
            ++read;
        }
        if (error || read != records) return void(fail("log_read"));
        ours_secs += bench::thread_cpu_seconds() - t0;
        if (log_set_state(redo, LOG_OPEN) != 0 || log_stop() != 0) return void(fail("log_stop"));
        t0 = bench::thread_cpu_seconds();
        const int fd = ::open(plain_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return void(fail("open"));
        std::vector<char> buf(1 << 16);
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
        ::close(fd);
        plain_secs += bench::thread_cpu_seconds() - t0;
    }
    *ours = kScanRounds * file_mb / ours_secs;
    *plain = kScanRounds * file_mb / plain_secs;
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = bench::repetitions(argc, argv, 5);
    bench::RatioTable table;
    for (int r = 0; r < reps; ++r) {
        std::printf("repetition %d\n", r + 1);
        table.add("commits (64-byte record + log_sync) / in-place 4 KiB pwrite+fdatasync", commit_rate(),
                  raw_sync_rate(), "per s");
        table.add("appends of 4112-byte records, a sync every 1024 / write, fdatasync every 1024", append_rate(),
                  raw_append_rate(), "MB/s");
        double ours = 0, plain = 0;
        recovery_rates(kRecord, &ours, &plain);
        table.add("restart scan, 16 MiB of 4112-byte records / plain read of the log file", ours, plain, "MB/s");
        recovery_rates(kSmallRecord, &ours, &plain);
        table.add("restart scan, 16 MiB of 64-byte records / plain read of the log file", ours, plain, "MB/s");
    }
    table.print_table("write-ahead log");
    return 0;
}
