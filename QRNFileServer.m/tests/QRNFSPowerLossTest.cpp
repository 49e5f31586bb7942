// Power loss: a put/delete/checkpoint workload runs against a server in this
// process over the fault harness, and before every sync the disk is rebuilt
// as a power cut there could leave it (unsynced writes dropped, or kept with
// torn sectors). Every image must start (recovery) and then hold every
// acknowledged version, none acknowledged as deleted, nothing never put, and
// tables, archives and directory tree that agree.
//
// The fixed workload runs in every test run. Randomised workloads (several
// clients at once, rollbacks, deletes in and outside transactions, idle
// periods in which the classifier, the cleaner and the writer work, full and
// incremental saves) run until QRN_FS_POWERLOSS_IMAGES images (default 60)
// have been checked, from the seed QRN_FS_POWERLOSS_SEED (default 1); each
// workload's images are checked and removed before the next one starts.
//
// A recovery that does not end within its limit (QRN_FS_POWERLOSS_LIMIT_S,
// else two minutes stretched by the load) is a time-out, counted and reported
// apart from the losses. Every failing image, loss or time-out, is kept in
// $TMPDIR/qrnfs-powerloss-failed-PID, which the failure message names.
#include "FaultFs.h"
#include "Loopback.h"
#include "QRNFSStoreCheck.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "QRNFSDaemon.h"
#include "QRNFSFormat.h"
#include "QRNFSMain.h"
#include "QRNFSServer.h"
#include "QRNFSTask.h"
#include "QRNPFSFileIo.h"
#include "qrnbasic.h"

#if defined(QRN_TEST_CLIENT)

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs one script of the test client against the server on `port`. The
// server stops at every sync while its images are built, which takes long on
// a loaded machine, so the client waits for its replies as long as it must.
RunResult run_client(int port, const std::string& script) {
    return run_program(QRN_TEST_CLIENT, {"-server", "127.0.0.1:" + std::to_string(port), script},
                       {{"QRN_TEST_CLIENT_WAIT_S", "600"}}, 1800s);
}

// The bytes of every version put, by content ident, read from its source
// file as its script is made (sources are few: each is read once). After a
// recovery every acknowledged version is read back and compared with them.
class PutBytes {
public:
    void clear() {
        std::lock_guard lock(mu_);
        by_id_.clear();
        by_path_.clear();
    }
    void note(const std::string& id, const std::string& source) {
        std::lock_guard lock(mu_);
        auto& bytes = by_path_[source];
        if (!bytes) bytes = std::make_shared<const std::string>(read_file(source));
        by_id_[id] = bytes;
    }
    // The bytes of the given idents (those never noted are left out).
    std::map<std::string, std::string> of(const std::set<std::string>& ids) {
        std::lock_guard lock(mu_);
        std::map<std::string, std::string> out;
        for (const std::string& id : ids)
            if (auto it = by_id_.find(id); it != by_id_.end()) out.emplace(id, *it->second);
        return out;
    }

private:
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<const std::string>> by_id_, by_path_;
};
PutBytes g_put_bytes;

struct Model {
    std::set<std::string> present;   // acknowledged puts not deleted since
    std::set<std::string> deleted;   // acknowledged deletes
    std::set<std::string> inflight;  // sent, not acknowledged yet
};

struct Image {
    std::string dir;
    Model model;
    std::string at;
};

class ImageAtSync : public pfs_io::IoHook {
public:
    ImageAtSync(CrashRecorder& recorder, std::string dest, size_t cap)
        : recorder_(recorder), dest_(std::move(dest)), cap_(cap) {}
    int before(const pfs_io::Event& ev) override {
        if (ev.op != pfs_io::Op::sync && ev.op != pfs_io::Op::dir_sync) return 0;
        std::lock_guard lock(mu_);
        ++syncs_;
        // Every unsynced write lost; a seeded part of them kept; kept and torn.
        for (int k = 0; k < 3 && images.size() < cap_; ++k) {
            CrashRecorder::CrashOptions opts;
            opts.seed = uint32_t(images.size()) * 7919u + 13u;
            opts.lose_unsynced = k == 0;
            opts.torn = k == 2;
            static const char* const kinds[] = {" unsynced lost", " part kept", " torn"};
            Model now = model;
            for (const auto& [client, ids] : flying) now.inflight.insert(ids.begin(), ids.end());
            Image img{dest_ + "/img" + std::to_string(images.size()), now,
                      step + ", sync " + std::to_string(syncs_) + kinds[k]};
            recorder_.build_image(img.dir, opts);
            images.push_back(std::move(img));
        }
        return 0;
    }
    std::mutex mu_;
    Model model;
    std::map<int, std::set<std::string>> flying;  // per client of a concurrent workload: sent, not acknowledged
    std::string step;
    std::vector<Image> images;

private:
    CrashRecorder& recorder_;
    std::string dest_;
    size_t cap_;
    int syncs_ = 0;
};

std::string ident(const std::string& prefix, int n) {
    std::string s = prefix + std::to_string(n);
    s.resize(20, '_');
    return s;
}

std::set<std::string> version_ids(const std::string& versions) {
    std::set<std::string> ids;
    std::istringstream in(versions);
    std::string line;
    while (std::getline(in, line)) ids.insert(line.substr(0, 20));
    return ids;
}

// The time one recovery may take: QRN_FS_POWERLOSS_LIMIT_S seconds when set,
// else two minutes stretched by the machine's load per core (a loaded machine
// runs the recoveries, 24 at a time, slower).
std::chrono::milliseconds recovery_limit() {
    if (const char* v = std::getenv("QRN_FS_POWERLOSS_LIMIT_S"); v && std::atoi(v) > 0)
        return std::chrono::seconds(std::atoi(v));
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    const double cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    const double stretch = std::clamp(load / cores, 1.0, 10.0);
    return std::chrono::milliseconds(static_cast<long long>(120000 * stretch));
}

// Where failing images are kept after the test: a folder of its own beside
// the temporary folders, named in the failure message, never removed by the
// test.
std::string kept_images_folder() {
    static const std::string folder = [] {
        const fs::path p = fs::temp_directory_path() / ("qrnfs-powerloss-failed-" + std::to_string(::getpid()));
        return p.string();
    }();
    return folder;
}

// Moves a failing image into the kept folder; its new place.
std::string keep_image(const Image& img) {
    std::error_code ec;
    fs::create_directories(kept_images_folder(), ec);
    const fs::path to = fs::path(kept_images_folder()) / fs::path(img.dir).filename();
    fs::rename(img.dir, to, ec);
    if (ec) {
        ec.clear();
        fs::copy(img.dir, to, fs::copy_options::recursive, ec);
        fs::remove_all(img.dir, ec);
    }
    return to.string();
}

// Recovers every image with the server's -recover, `parallel` at a time
// (recovery mostly waits for the daemons to end). A recovery still running
// at `limit` is killed: its status is -1.
std::vector<RunResult> recover_all(const std::vector<Image>& all, int parallel,
                                   std::chrono::milliseconds limit = recovery_limit()) {
    std::vector<RunResult> recovered(all.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < parallel; ++w)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < all.size();)
                recovered[i] = run_program(QRNFS_PROGRAM, {"-recover"},
                                           {{"QRN_FS_DATA", all[i].dir + "/data"},
                                            {"QRN_FS_FILES", all[i].dir + "/files"},
                                            {"QRN_TRACE", std::nullopt}},
                                           limit);
        });
    for (auto& t : workers) t.join();
    return recovered;
}

// What the checks of a set of images found: images whose acknowledged work
// was not there after recovery (losses), and images whose recovery did not
// end within its time limit (time-outs, which say nothing about the data).
struct Failures {
    size_t losses = 0;
    size_t timeouts = 0;
    size_t all() const { return losses + timeouts; }
};

// Recovers every image with the server program and checks it against the
// model of its moment. Images that pass are removed; a failing image (a loss
// or a time-out) is kept in the kept-images folder, which its failure message
// names.
Failures check_images(const std::vector<Image>& all) {
    Failures failed;
    // Recovery of the images, several at a time; then the checks, which read
    // the stores in this process.
    const std::chrono::milliseconds limit = recovery_limit();
    const std::vector<RunResult> recovered = recover_all(all, 24, limit);
    for (size_t i = 0; i < all.size(); ++i) {
        const Image& img = all[i];
        SCOPED_TRACE(img.at + " (" + img.dir + ")");
        const std::string d = img.dir + "/data", f = img.dir + "/files";
        if (recovered[i].status == -1) {
            ++failed.timeouts;
            ADD_FAILURE() << "time-out: the recovery of the image did not end within " << limit.count() / 1000
                          << " s (not counted as a loss); the image is kept in " << keep_image(img) << "\n"
                          << recovered[i].err;
            if (failed.all() >= 5) break;
            continue;
        }
        const int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        auto lost = [&] {
            return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() > failures_before;
        };
        EXPECT_EQ(recovered[i].status, 0) << recovered[i].err;
        store_check::Dump dump;
        std::string error;
        const bool dumped = recovered[i].status == 0 && store_check::dump(d, f, dump, error);
        EXPECT_TRUE(dumped) << error;
        if (!dumped) {
            ++failed.losses;
            ADD_FAILURE() << "loss: the image did not recover; it is kept in " << keep_image(img);
            if (failed.all() >= 5) break;
            continue;
        }
        const std::set<std::string> ids = version_ids(dump.versions);
        for (const auto& id : img.model.present)
            if (!img.model.inflight.count(id)) {
                EXPECT_TRUE(ids.count(id)) << id << " lost";
            }
        for (const auto& id : img.model.deleted)
            if (!img.model.inflight.count(id)) {
                EXPECT_FALSE(ids.count(id)) << id << " back after its delete";
            }
        for (const auto& id : ids)
            EXPECT_TRUE(img.model.present.count(id) || img.model.inflight.count(id)) << id << " never acknowledged";
        // A delete cut off between the mark in its archive and the change of
        // the version table leaves the version marked but listed; that is only
        // allowed for the delete under way.
        std::set<std::string> acknowledged;
        for (const auto& id : img.model.present)
            if (!img.model.inflight.count(id)) acknowledged.insert(id);
        std::istringstream problems(store_check::check(d, f, g_put_bytes.of(acknowledged)));
        for (std::string line; std::getline(problems, line);) {
            const bool cut_delete = line.size() > 28 && img.model.inflight.count(line.substr(8, 20)) &&
                                    line.find(" deleted") != std::string::npos;
            EXPECT_TRUE(cut_delete) << line;
        }
        if (lost()) {
            ++failed.losses;
            ADD_FAILURE() << "loss: the image is kept in " << keep_image(img);
        } else {
            fs::remove_all(img.dir);
        }
        if (failed.all() >= 5) break;  // enough to look at
    }
    return failed;
}

TEST(PowerLoss, EveryCrashImageRecoversTheAcknowledgedWork) {
    TempDir root, images, src;
    g_put_bytes.clear();
    const std::string data = root.file("data"), files = root.file("files");
    fs::create_directories(data);
    fs::create_directories(files);
    ASSERT_EQ(srv_format(data.c_str(), files.c_str()), 0) << err_format_pending();
    std::vector<std::string> sources;
    for (int i = 0; i < 3; ++i) {
        sources.push_back(src.file("v" + std::to_string(i)));
        std::ofstream(sources.back(), std::ios::binary) << std::string(500 + 9000 * size_t(i), char('a' + i));
    }
    std::vector<Image> all;
    {
        daemon_set_tick_ms(20);
        CrashRecorder recorder(root.str());
        ImageAtSync trap(recorder, images.str(), 360);
        ScopedIoHook hook({&recorder, &trap});
        int port = 0;
        const int listener = srv_start(data.c_str(), files.c_str(), &port, "127.0.0.1");
        ASSERT_GE(listener, 0) << err_format_pending();
        std::thread loop([&] { srv_loop(listener); });
        auto client = [&](const std::string& step, const std::string& script, const std::set<std::string>& put,
                          const std::set<std::string>& del) {
            {
                std::lock_guard lock(trap.mu_);
                trap.step = step;
                trap.model.inflight = put;
                trap.model.inflight.insert(del.begin(), del.end());
            }
            const std::string path = src.file("script");
            std::ofstream(path) << script;
            RunResult r = run_client(port, path);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out.find("status -1"), std::string::npos) << r.out;
            std::lock_guard lock(trap.mu_);
            for (const auto& id : put) trap.model.present.insert(id), trap.model.deleted.erase(id);
            for (const auto& id : del) trap.model.present.erase(id), trap.model.deleted.insert(id);
            trap.model.inflight.clear();
        };
        int n = 0;
        for (int round = 0; round < 10; ++round) {
            std::set<std::string> put;
            std::string script = "context\nbegin t" + std::to_string(round) + "\nput";
            for (int i = 0; i < 3; ++i, ++n) {
                put.insert(ident("P", n));
                g_put_bytes.note(ident("P", n), sources[size_t(i)]);
                script += " " + ident("P", n) + ":E" + std::to_string(i) + "___________________:0:@" + sources[size_t(i)];
            }
            const std::string t = "t" + std::to_string(round);
            // The round's puts, then a delete of one of them.
            const std::string gone = ident("P", n - 2);
            client("round " + std::to_string(round),
                   script + "\ncommit1 " + t + "\ncommit2 " + t + "\ndelete " + gone + "\n", put, {gone});
            if (round % 3 == 2) client("checkpoint", "context\nadmin 5 x\n", {}, {});
        }
        task_set_stop();
        loop.join();
        {
            std::lock_guard lock(trap.mu_);
            trap.step = "stop";
        }
        EXPECT_EQ(srv_stop(listener), 0) << err_format_pending();
        std::lock_guard lock(trap.mu_);
        all = trap.images;
    }
    err_clear();
    ASSERT_GE(all.size(), 180u);  // about 80 syncs, three images each
    const Failures failed = check_images(all);
    EXPECT_EQ(failed.losses, 0u);
    EXPECT_EQ(failed.timeouts, 0u);
}


size_t env_count(const char* name, size_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    return *end == '\0' && n > 0 ? static_cast<size_t>(n) : fallback;
}

// One randomised workload on a fresh store, its images left in `dest`.
std::vector<Image> random_workload(uint32_t seed, size_t cap, const std::string& dest) {
    std::mt19937 rng(seed);
    TempDir root, src;
    g_put_bytes.clear();
    const std::string data = root.file("data"), files = root.file("files"), saves = root.file("saves");
    fs::create_directories(data);
    fs::create_directories(files);
    fs::create_directories(saves);
    fs::permissions(saves, fs::perms::owner_all);
    EXPECT_EQ(srv_format(data.c_str(), files.c_str()), 0) << err_format_pending();
    std::vector<std::string> sources;
    for (int i = 0; i < 6; ++i) {
        sources.push_back(src.file("v" + std::to_string(i)));
        const size_t size = rng() % 4 == 0 ? 0 : rng() % 40000;
        std::string bytes(size, '\0');
        for (size_t k = 0; k < size; ++k) bytes[k] = rng() % 3 ? char('a' + k % 7) : char(rng());
        std::ofstream(sources.back(), std::ios::binary) << bytes;
    }
    const int clients = 2 + int(rng() % 3), phases = 2 + int(rng() % 2);
    daemon_set_tick_ms(20);
    srv_set_save_dir(saves.c_str());
    CrashRecorder recorder(root.str());
    ImageAtSync trap(recorder, dest, cap);
    std::vector<Image> images;
    {
        ScopedIoHook hook({&recorder, &trap});
        int port = 0;
        const int listener = srv_start(data.c_str(), files.c_str(), &port, "127.0.0.1");
        EXPECT_GE(listener, 0) << err_format_pending();
        if (listener < 0) return {};
        std::thread loop([&] { srv_loop(listener); });
        std::atomic<int> scripts{0};
        // Runs one client's script; what it put and deleted counts once it
        // has ended without a failure (a rolled-back put never counts).
        auto run = [&](int client, const std::string& step, const std::string& script,
                       const std::set<std::string>& put, const std::set<std::string>& del, bool kept) {
            {
                std::lock_guard lock(trap.mu_);
                trap.step = step;
                auto& mine = trap.flying[client];
                mine = put;
                mine.insert(del.begin(), del.end());
            }
            const std::string path = src.file("script" + std::to_string(++scripts));
            std::ofstream(path) << script;
            RunResult r = run_client(port, path);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out.find("status -1"), std::string::npos) << step << "\n" << r.out;
            std::lock_guard lock(trap.mu_);
            if (kept) {
                for (const auto& id : put) trap.model.present.insert(id), trap.model.deleted.erase(id);
                for (const auto& id : del) trap.model.present.erase(id), trap.model.deleted.insert(id);
            }
            trap.flying.erase(client);
        };
        for (int phase = 0; phase < phases; ++phase) {
            std::vector<std::thread> threads;
            for (int c = 0; c < clients; ++c)
                threads.emplace_back([&, c, local_seed = uint32_t(rng())] {
                    std::mt19937 r(local_seed);
                    std::vector<std::string> mine;  // this client's versions, acknowledged and not deleted
                    const int rounds = 1 + int(r() % 3);
                    for (int round = 0; round < rounds; ++round) {
                        const std::string t = "c" + std::to_string(c) + "p" + std::to_string(phase) + "r" +
                                              std::to_string(round);
                        const std::string step = "workload " + std::to_string(seed) + " " + t;
                        const int kind = int(r() % 20);
                        if (kind < 3 && !mine.empty()) {  // a delete in a transaction
                            const std::string gone = mine.back();
                            mine.pop_back();
                            run(c, step, "context\nbegin " + t + "\ndelete " + gone + "\ncommit1 " + t + "\ncommit2 " +
                                             t + "\n", {}, {gone}, true);
                            continue;
                        }
                        std::set<std::string> put;
                        std::string script = "context\nbegin " + t + "\nput";
                        const int items = 1 + int(r() % 4);
                        for (int i = 0; i < items; ++i) {
                            const std::string id = ident("c" + std::to_string(c) + "p" + std::to_string(phase) + "n",
                                                         round * 10 + i);
                            put.insert(id);
                            const std::string& source = sources[r() % sources.size()];
                            g_put_bytes.note(id, source);
                            script += " " + id + ":E" + std::to_string(r() % 4) + "___________________:" +
                                      std::to_string(r() % 2) + ":@" + source;
                        }
                        if (kind < 6) {  // rolled back
                            run(c, step + " rollback", script + "\nrollback " + t + "\n", put, {}, false);
                            continue;
                        }
                        script += "\ncommit1 " + t + "\ncommit2 " + t + "\n";
                        std::set<std::string> del;
                        if (kind < 10 && !mine.empty()) {  // and a delete outside a transaction
                            del.insert(mine.front());
                            script += "delete " + mine.front() + "\n";
                            mine.erase(mine.begin());
                        }
                        run(c, step, script, put, del, true);
                        mine.insert(mine.end(), put.begin(), put.end());
                    }
                });
            for (auto& t : threads) t.join();
            // Idle: the classifier, the cleaner and the writer take their turns.
            {
                std::lock_guard lock(trap.mu_);
                trap.step = "workload " + std::to_string(seed) + " idle " + std::to_string(phase);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 500));
            if (rng() % 2)
                run(-1, "save", "context\nadmin 6 s" + std::to_string(phase) + "\n", {}, {}, true);
            else
                run(-1, "checkpoint", "context\nadmin 5 x\n", {}, {}, true);
        }
        task_set_stop();
        loop.join();
        {
            std::lock_guard lock(trap.mu_);
            trap.step = "stop";
        }
        EXPECT_EQ(srv_stop(listener), 0) << err_format_pending();
        std::lock_guard lock(trap.mu_);
        images = trap.images;
    }
    srv_set_save_dir(nullptr);
    daemon_set_tick_ms(0);
    return images;
}

TEST(PowerLoss, RandomisedWorkloadsRecoverTheAcknowledgedWork) {
    const size_t wanted = env_count("QRN_FS_POWERLOSS_IMAGES", 60);
    const uint32_t seed = static_cast<uint32_t>(env_count("QRN_FS_POWERLOSS_SEED", 1));
    // Images per workload: enough syncs for every phase of it.
    const size_t cap = std::min<size_t>(wanted, 360);
    size_t checked = 0;
    Failures failed;
    int workloads = 0;
    while (checked < wanted && failed.all() == 0) {
        TempDir images;
        const uint32_t workload_seed = seed * 1000003u + uint32_t(workloads++);
        std::vector<Image> all = random_workload(workload_seed, std::min(cap, wanted - checked), images.str());
        err_clear();
        ASSERT_FALSE(all.empty()) << "workload " << workload_seed << " made no image";
        const Failures f = check_images(all);
        failed.losses += f.losses;
        failed.timeouts += f.timeouts;
        checked += all.size();
        if (HasFailure()) break;
    }
    std::printf("power loss: %zu images of %d randomised workloads (seed %u), losses: %zu, recovery time-outs: %zu\n",
                checked, workloads, seed, failed.losses, failed.timeouts);
    EXPECT_EQ(failed.losses, 0u);
    EXPECT_EQ(failed.timeouts, 0u) << "recoveries killed at their time limit; the images are in "
                                   << kept_images_folder();
}

// Four clients put at once, so that their commits share log syncs: before
// every sync the disk is imaged, and every image must recover with every put
// acknowledged by then.
TEST(PowerLoss, ConcurrentClientsSharingSyncsKeepEveryAcknowledgedPut) {
    TempDir root, images, src;
    g_put_bytes.clear();
    const std::string data = root.file("data"), files = root.file("files");
    fs::create_directories(data);
    fs::create_directories(files);
    ASSERT_EQ(srv_format(data.c_str(), files.c_str()), 0) << err_format_pending();
    constexpr int kClients = 4, kRounds = 4;
    std::vector<Image> all;
    {
        daemon_set_tick_ms(20);
        CrashRecorder recorder(root.str());
        ImageAtSync trap(recorder, images.str(), 150);
        ScopedIoHook hook({&recorder, &trap});
        int port = 0;
        const int listener = srv_start(data.c_str(), files.c_str(), &port, "127.0.0.1");
        ASSERT_GE(listener, 0) << err_format_pending();
        std::thread loop([&] { srv_loop(listener); });
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([&, c] {
                const std::string source = src.file("v" + std::to_string(c));
                std::ofstream(source, std::ios::binary) << std::string(700 + 3000 * size_t(c), char('k' + c));
                for (int round = 0; round < kRounds; ++round) {
                    const std::string t = "c" + std::to_string(c) + "r" + std::to_string(round);
                    std::set<std::string> put;
                    std::string script = "context\nbegin " + t + "\nput";
                    for (int i = 0; i < 2; ++i) {
                        const std::string id = ident("C" + std::to_string(c) + "_" + std::to_string(round) + "_", i);
                        put.insert(id);
                        g_put_bytes.note(id, source);
                        script += " " + id + ":E" + std::to_string(c) + std::to_string(i) + "__________________:0:@" + source;
                    }
                    script += "\ncommit1 " + t + "\ncommit2 " + t + "\n";
                    {
                        std::lock_guard lock(trap.mu_);
                        trap.step = "concurrent puts";
                        trap.model.inflight.insert(put.begin(), put.end());
                    }
                    const std::string path = src.file("script" + std::to_string(c));
                    std::ofstream(path) << script;
                    RunResult r = run_client(port, path);
                    EXPECT_EQ(r.status, 0) << r.err;
                    EXPECT_EQ(r.out.find("status -1"), std::string::npos) << r.out;
                    std::lock_guard lock(trap.mu_);
                    for (const auto& id : put) {
                        trap.model.present.insert(id);
                        trap.model.inflight.erase(id);
                    }
                }
            });
        for (auto& t : clients) t.join();
        task_set_stop();
        loop.join();
        EXPECT_EQ(srv_stop(listener), 0) << err_format_pending();
        std::lock_guard lock(trap.mu_);
        all = trap.images;
    }
    daemon_set_tick_ms(0);
    err_clear();
    ASSERT_GE(all.size(), 60u);
    const std::chrono::milliseconds limit = recovery_limit();
    const std::vector<RunResult> recovered = recover_all(all, 16, limit);
    for (size_t i = 0; i < all.size(); ++i) {
        const Image& img = all[i];
        SCOPED_TRACE(img.at + " (" + img.dir + ")");
        const std::string d = img.dir + "/data", f = img.dir + "/files";
        if (recovered[i].status == -1) {
            ADD_FAILURE() << "time-out: the recovery of the image did not end within " << limit.count() / 1000
                          << " s (not counted as a loss); the image is kept in " << keep_image(img);
            break;
        }
        const bool failed_before = HasFailure();
        EXPECT_EQ(recovered[i].status, 0) << recovered[i].err;
        store_check::Dump dump;
        std::string error;
        const bool dumped = recovered[i].status == 0 && store_check::dump(d, f, dump, error);
        EXPECT_TRUE(dumped) << error;
        if (dumped) {
            const std::set<std::string> ids = version_ids(dump.versions);
            for (const auto& id : img.model.present) EXPECT_TRUE(ids.count(id)) << id << " lost";
            for (const auto& id : ids)
                EXPECT_TRUE(img.model.present.count(id) || img.model.inflight.count(id)) << id << " never acknowledged";
            EXPECT_EQ(store_check::check(d, f, g_put_bytes.of(img.model.present)), "");
        }
        if (!failed_before && HasFailure()) {
            ADD_FAILURE() << "loss: the image is kept in " << keep_image(img);
            break;
        }
        fs::remove_all(img.dir);
        if (HasFailure()) break;
    }
}

}  // namespace

#endif
