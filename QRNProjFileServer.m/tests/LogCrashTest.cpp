// Crash simulation of the log: a seeded workload is stopped in the middle of
// a sync (after the group's pages were written, before the fdatasync) and the
// disk is rebuilt as a crash could leave it: the log file as of its last sync
// plus a random subset of the later writes, whole or torn at 512-byte sectors.
// Every image must recover exactly the records of the synced groups, in
// order, plus at most the whole group whose sync was under way; some images
// are then written again and crashed a second time.
//
// PFS_CRASH_SEEDS (default 1) runs more workloads for a longer local run.
#include "LogTestSupport.h"

#include "FaultFs.h"
#include "QRNPFSFileIo.h"
#include "QRNPFSPageCache.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <random>

namespace {

using namespace log_test;
namespace fs = std::filesystem;
using testing_support::CrashRecorder;
using testing_support::ScopedIoHook;
using testing_support::TempDir;

// Calls `at_sync` before the nth sync from now, then fails that sync.
class SyncTrap : public pfs_io::IoHook {
public:
    SyncTrap(int n, std::function<void()> at_sync) : n_(n), at_sync_(std::move(at_sync)) {}
    int before(const pfs_io::Event& ev) override {
        if (ev.op != pfs_io::Op::sync || ++seen_ != n_) return 0;
        at_sync_();
        return EIO;
    }
    bool fired() const { return seen_ >= n_; }

private:
    int n_;
    int seen_ = 0;
    std::function<void()> at_sync_;
};

// What a workload did: the records of every synced group, and what the sync
// under way at the crash would have added.
struct Outcome {
    Logs acked;
    Logs pending;
    bool crashed = false;
};

// Seeded appends to a few named logs with a sync after each batch; stops at
// the first failed sync. `logs` holds the records already in the log.
Outcome run_workload(uint32_t seed, int batches, Logs logs, const std::string& prefix) {
    Outcome out;
    std::mt19937 rng(seed);
    std::map<std::string, log_desc*> open;
    for (auto& [name, recs] : logs) open[name] = log_find(name.c_str());
    out.acked = logs;
    for (int b = 0; b < batches; ++b) {
        const int op = int(rng() % 10);
        if (op == 9) {
            // A checkpoint: every record is gone once its page 1 is on the disk;
            // the open logs come back only with the next sync.
            int cleaned = 0;
            Logs emptied;
            for (auto& [name, recs] : logs) emptied[name];
            if (log_clean(1, &cleaned) != 0) {
                out.pending = {};
                out.crashed = true;
                return out;
            }
            logs = emptied;
            out.acked = {};
            continue;
        }
        int mine = 0;
        for (auto& [name, d] : open) mine += name.rfind(prefix, 0) == 0;
        if (op == 0 || mine < 2) {
            std::string name = prefix + std::to_string(b);
            log_desc* d = log_create(name.c_str(), int(rng() % 4));
            EXPECT_NE(d, nullptr) << err_format_pending();
            if (!d) return out;
            open[name] = d;
            logs[name];
        } else if (op == 1 && mine > 2) {
            for (auto it = open.begin(); it != open.end(); ++it) {
                if (it->first.rfind(prefix, 0) == 0 && rng() % 2) {
                    EXPECT_EQ(log_delete(it->second), 0);
                    logs.erase(it->first);
                    open.erase(it);
                    break;
                }
            }
        }
        // Logs of an earlier run are being replayed: records go to this run's logs only.
        std::vector<std::map<std::string, log_desc*>::iterator> own;
        for (auto it = open.begin(); it != open.end(); ++it)
            if (it->first.rfind(prefix, 0) == 0) own.push_back(it);
        const int records = 1 + int(rng() % 6);
        for (int r = 0; r < records && !own.empty(); ++r) {
            auto it = own[rng() % own.size()];
            const int size_class = int(rng() % 8);  // small, medium and up to the largest record
            const int len = size_class < 4 ? int(rng() % 65) : size_class < 7 ? 400 + int(rng() % 1200)
                                                                               : 4000 + int(rng() % 4193);
            std::string bytes = payload(rng(), len);
            const int32_t ident = int32_t(rng());
            EXPECT_TRUE(add(it->second, ident, bytes)) << err_format_pending();
            logs[it->first].emplace_back(ident, bytes);
        }
        if (op == 8 && !own.empty()) {
            // An atomic operation that fails: marked, logged, read back
            // newest first and cut back to the mark; its records never count.
            auto it = own[rng() % own.size()];
            const std::string before = payload(rng(), int(rng() % 200));
            EXPECT_TRUE(add(it->second, 7, before));
            logs[it->first].emplace_back(7, before);
            EXPECT_EQ(log_mark(it->second, 1), 0);
            std::vector<Record> undone;
            for (int k = 0, n = 1 + int(rng() % 3); k < n; ++k) {
                undone.emplace_back(int32_t(rng()), payload(rng(), int(rng() % 6000)));
                EXPECT_TRUE(add(it->second, undone.back().first, undone.back().second));
            }
            EXPECT_EQ(log_set_state(it->second, LOG_ROLLING_BACK), 0);
            std::vector<Record> back = read_all(it->second);
            std::reverse(back.begin(), back.end());
            EXPECT_EQ(back, undone);
            EXPECT_EQ(log_set_state(it->second, LOG_OPEN), 0) << err_format_pending();
        }
        if (log_sync() != 0) {
            out.pending = logs;
            out.crashed = true;
            return out;
        }
        out.acked = logs;
    }
    out.pending = logs;
    return out;
}

// Copies a file into a new file through the file layer, synced.
bool copy_through_layer(const std::string& from, const std::string& to) {
    const std::string bytes = testing_support::read_file(from);
    int fd = pfs_io::open_file(to.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = pfs_io::write_at(fd, bytes.data(), int64_t(bytes.size()), 0) == int64_t(bytes.size()) &&
              pfs_io::sync_data(fd) == 0;
    return pfs_io::close_file(fd) == 0 && ok;
}

class LogCrash : public LogFixture {
protected:
    // The test holds the page-cache layer for its whole length, so that the
    // thousand starts and stops of the log recycle their frames instead of
    // mapping and unmapping them each time.
    void SetUp() override {
        LogFixture::SetUp();
        ASSERT_EQ(pc_start(), 0);
    }
    void TearDown() override {
        log_stop();
        pc_stop();
        LogFixture::TearDown();
    }

    // Starts the log on an image and checks that it recovered `a` or `b`;
    // the log stays started. Which one, or -1.
    int recover_and_check(const std::string& image, const Logs& a, const Logs& b, const std::string& what) {
        if (log_start(image.c_str(), 0) != 0 || log_recovery() != 0) {
            ADD_FAILURE() << what << ": the image does not start\n" << err_format_pending();
            return -1;
        }
        Logs got = replay_all();
        if (got == a) return 0;
        if (got == b) return 1;
        std::string detail;
        for (const auto& [name, recs] : got) {
            detail += name + ":" + std::to_string(recs.size()) + " (acked " +
                      std::to_string(a.count(name) ? a.at(name).size() : 0) + ", pending " +
                      std::to_string(b.count(name) ? b.at(name).size() : 0) + ") ";
        }
        ADD_FAILURE() << what << ": recovered something else: " << detail;
        return -1;
    }
};

TEST_F(LogCrash, EveryImageRecoversTheSyncedGroupsAndNothingElse) {
    int seeds = 1;
    if (const char* env = std::getenv("PFS_CRASH_SEEDS")) seeds = std::max(1, std::atoi(env));
    constexpr int kBatches = 20;
    constexpr int kImagesPerCrash = 50;
    // The disk is simulated by the recorder, so the folders may live in memory.
    const char* old_tmp = std::getenv("TMPDIR");
    testing_support::ScopedEnv tmp("TMPDIR", fs::is_directory("/dev/shm") ? "/dev/shm" : old_tmp);
    TempDir work, images;
    const std::string data = work.str();
    int built = 0, double_crashes = 0, with_pending = 0;
    for (uint32_t seed = 1; seed <= uint32_t(seeds); ++seed) {
        for (int crash_at = 1; crash_at <= kBatches; ++crash_at) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", crash at sync " + std::to_string(crash_at));
            fs::remove_all(data);
            fs::create_directories(data);
            std::vector<std::string> image_dirs;
            Outcome run;
            {
                // Recorded from an empty folder on: the recorder learns the
                // formatted file from its own writes.
                CrashRecorder recorder(data);
                SyncTrap trap(crash_at + 1, [&] {  // the format syncs once first
                    for (int i = 0; i < kImagesPerCrash; ++i) {
                        std::string dest = images.file("img" + std::to_string(built++));
                        CrashRecorder::CrashOptions opts;
                        opts.seed = seed * 7919u + uint32_t(crash_at) * 131u + uint32_t(i);
                        opts.torn = i % 2 == 1;
                        opts.lose_unsynced = i == 0;
                        recorder.build_image(dest, opts);
                        image_dirs.push_back(dest);
                    }
                });
                ScopedIoHook hook({&recorder, &trap});
                ASSERT_EQ(log_format(data.c_str()), 0);
                ASSERT_EQ(log_start(data.c_str(), 0), 0);
                ASSERT_EQ(log_recovery(), 0);
                run = run_workload(seed, crash_at, {}, "w");
                ASSERT_TRUE(run.crashed);
                ASSERT_TRUE(trap.fired());
                // Fail-stop: the handler ran once, and the log takes nothing more.
                EXPECT_EQ(g_fail_stops, 1);
                EXPECT_TRUE(log_failed());
                g_fail_stops = 0;
                log_desc* any = nullptr;
                if (log_desc* first = log_first(-1, &any)) {
                    EXPECT_FALSE(add(first, 1, "late"));
                }
                EXPECT_EQ(log_create("late", 0), nullptr);
                EXPECT_EQ(log_sync(), -1);
                int cleaned = 0;
                EXPECT_EQ(log_clean(1, &cleaned), -1);
                EXPECT_EQ(log_stop(), -1);
                err_clear();
            }
            for (size_t i = 0; i < image_dirs.size(); ++i) {
                const std::string& image = image_dirs[i];
                const int which = recover_and_check(image, run.acked, run.pending, "image " + std::to_string(i));
                if (which < 0) {
                    log_stop();
                    return;
                }
                if (i == 0) {
                    EXPECT_EQ(which, 0) << "nothing unsynced was kept";
                }
                with_pending += which;
                // Every eighth image is written again and crashes a second time.
                if (i % 8 == 1) {
                    const Logs first_recovery = which ? run.pending : run.acked;
                    Outcome again;
                    std::string second;
                    {
                        // The recovered log, written again under a recorder.
                        const std::string copy = image + "_copy";
                        fs::create_directories(copy);
                        CrashRecorder recorder(copy);
                        ScopedIoHook watch({&recorder});
                        ASSERT_EQ(log_stop(), 0);
                        ASSERT_TRUE(copy_through_layer(image + "/log", copy + "/log"));
                        ASSERT_EQ(log_start(copy.c_str(), 0), 0);
                        ASSERT_EQ(log_recovery(), 0);
                        (void)replay_all();
                        const int at = 1 + int(i / 8 % 3);
                        SyncTrap trap(at, [&] {
                            second = image + "_again";
                            CrashRecorder::CrashOptions opts;
                            opts.seed = uint32_t(i) * 31u + seed;
                            opts.torn = (i / 8) % 2 == 0;
                            recorder.build_image(second, opts);
                        });
                        ScopedIoHook hook({&recorder, &trap});
                        again = run_workload(seed * 1000u + uint32_t(i), at, first_recovery, "x");
                        ASSERT_TRUE(again.crashed);
                    }
                    log_stop();
                    err_clear();
                    g_fail_stops = 0;
                    if (recover_and_check(second, again.acked, again.pending, "second crash of image " +
                                                                                  std::to_string(i)) < 0) {
                        log_stop();
                        return;
                    }
                    ++double_crashes;
                    fs::remove_all(second);
                    fs::remove_all(image + "_copy");
                }
                ASSERT_EQ(log_stop(), 0) << err_format_pending();
                fs::remove_all(image);
            }
        }
    }
    EXPECT_GE(built, 1000 * seeds);
    EXPECT_GT(with_pending, 0) << "no image kept a whole group of the sync under way";
    EXPECT_GT(double_crashes, 0);
    RecordProperty("images", built);
}

// With the default handler a failed write or sync ends the process at once,
// with a message that names the log, the cause the disk gave and what to do
// (a user's error to mend, not a program error).
TEST(LogCrashDeathTest, AFailedSyncStopsTheProcessNamingTheCause) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using ::testing::HasSubstr;
    using ::testing::Not;
    const struct {
        pfs_io::Op op;
        int err;
        const char* cause;
        const char* advice;
    } cases[] = {
        {pfs_io::Op::write, ENOSPC, "No space is left on the disk that holds the store.", "Make room on that disk"},
        {pfs_io::Op::sync, ENOSPC, "No space is left on the disk that holds the store.", "Make room on that disk"},
        {pfs_io::Op::write, EDQUOT, "No space is left on the disk that holds the store.", "Make room on that disk"},
        {pfs_io::Op::write, EROFS, "was remounted read-only", "make the disk writable again"},
        {pfs_io::Op::sync, EACCES, "is not writable for the account that runs the program", "write access"},
        {pfs_io::Op::sync, EIO, "reported an error: Input/output error.", "Check the disk and its connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(pfs_io::op_name(c.op)) + " " + std::strerror(c.err));
        TempDir dir;
        EXPECT_EXIT(
            {
                sem_start(0);
                shm_start(0, nullptr);
                log_set_fail_stop(nullptr);
                if (log_format(dir.str().c_str()) != 0 || log_start(dir.str().c_str(), 0) != 0) std::_Exit(3);
                log_desc* d = log_create("redo", 0);
                testing_support::FaultInjector faults;
                faults.fail_nth(c.op, 1, c.err);
                ScopedIoHook hook({&faults});
                add(d, 1, "x");
                log_sync();
                std::_Exit(4);  // not reached
            },
            ::testing::ExitedWithCode(1),
            ::testing::AllOf(HasSubstr("could not be written to the disk"), HasSubstr(c.cause), HasSubstr(c.advice),
                             Not(HasSubstr("Program error")), Not(HasSubstr(".cpp"))));
    }
}

}  // namespace
