// Power loss: a put/delete/checkpoint workload runs against a server in this
// process over the fault harness, and before every sync the disk is rebuilt
// as a power cut there could leave it (unsynced writes dropped, or kept with
// torn sectors). Every image must start (recovery) and then hold every
// acknowledged version, none acknowledged as deleted, nothing never put, and
// tables, archives and directory tree that agree.
#include "FaultFs.h"
#include "Loopback.h"
#include "QRNFSStoreCheck.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QRNFSDaemon.h"
#include "QRNFSFormat.h"
#include "QRNFSMain.h"
#include "QRNFSTask.h"
#include "QRNPFSFileIo.h"
#include "qrnbasic.h"

#if defined(QRN_TEST_CLIENT)

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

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
            Image img{dest_ + "/img" + std::to_string(images.size()), model,
                      step + ", sync " + std::to_string(syncs_) + kinds[k]};
            recorder_.build_image(img.dir, opts);
            images.push_back(std::move(img));
        }
        return 0;
    }
    std::mutex mu_;
    Model model;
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

TEST(PowerLoss, EveryCrashImageRecoversTheAcknowledgedWork) {
    TempDir root, images, src;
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
            RunResult r = run_program(QRN_TEST_CLIENT, {"-server", "127.0.0.1:" + std::to_string(port), path}, {}, 60s);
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
    // Recovery of the images, several at a time; then the checks, which read
    // the stores in this process.
    std::vector<RunResult> recovered(all.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 24; ++w)  // recovery mostly waits for the daemons to end
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < all.size();)
                recovered[i] = run_program(QRNFS_PROGRAM, {"-recover"},
                                           {{"QRN_FS_DATA", all[i].dir + "/data"},
                                            {"QRN_FS_FILES", all[i].dir + "/files"},
                                            {"QRN_TRACE", std::nullopt}},
                                           60s);
        });
    for (auto& t : workers) t.join();
    for (size_t i = 0; i < all.size(); ++i) {
        const Image& img = all[i];
        SCOPED_TRACE(img.at + " (" + img.dir + ")");
        const std::string d = img.dir + "/data", f = img.dir + "/files";
        ASSERT_EQ(recovered[i].status, 0) << recovered[i].err;
        store_check::Dump dump;
        std::string error;
        ASSERT_TRUE(store_check::dump(d, f, dump, error)) << error;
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
        std::istringstream problems(store_check::check(d, f));
        for (std::string line; std::getline(problems, line);) {
            const bool cut_delete = line.size() > 28 && img.model.inflight.count(line.substr(8, 20)) &&
                                    line.find(" deleted") != std::string::npos;
            EXPECT_TRUE(cut_delete) << line;
        }
        fs::remove_all(img.dir);
        if (HasFailure()) break;
    }
}

// Four clients put at once, so that their commits share log syncs: before
// every sync the disk is imaged, and every image must recover with every put
// acknowledged by then.
TEST(PowerLoss, ConcurrentClientsSharingSyncsKeepEveryAcknowledgedPut) {
    TempDir root, images, src;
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
                    RunResult r =
                        run_program(QRN_TEST_CLIENT, {"-server", "127.0.0.1:" + std::to_string(port), path}, {}, 60s);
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
    std::vector<RunResult> recovered(all.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 16; ++w)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < all.size();)
                recovered[i] = run_program(QRNFS_PROGRAM, {"-recover"},
                                           {{"QRN_FS_DATA", all[i].dir + "/data"},
                                            {"QRN_FS_FILES", all[i].dir + "/files"},
                                            {"QRN_TRACE", std::nullopt}},
                                           60s);
        });
    for (auto& t : workers) t.join();
    for (size_t i = 0; i < all.size(); ++i) {
        const Image& img = all[i];
        SCOPED_TRACE(img.at + " (" + img.dir + ")");
        const std::string d = img.dir + "/data", f = img.dir + "/files";
        ASSERT_EQ(recovered[i].status, 0) << recovered[i].err;
        store_check::Dump dump;
        std::string error;
        ASSERT_TRUE(store_check::dump(d, f, dump, error)) << error;
        const std::set<std::string> ids = version_ids(dump.versions);
        for (const auto& id : img.model.present) EXPECT_TRUE(ids.count(id)) << id << " lost";
        for (const auto& id : ids)
            EXPECT_TRUE(img.model.present.count(id) || img.model.inflight.count(id)) << id << " never acknowledged";
        EXPECT_EQ(store_check::check(d, f), "");
        fs::remove_all(img.dir);
        if (HasFailure()) break;
    }
}

}  // namespace

#endif
