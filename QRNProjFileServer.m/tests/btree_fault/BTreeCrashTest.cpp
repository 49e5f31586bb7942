// Crash images of B-tree checkpoints: a seeded workload of inserts, replaces
// and removes (some of them failing part-way through and rolled back) runs
// between checkpoints; at every write and sync inside a checkpoint (the log
// sync, the tree's page writes and sync, the log's emptying) the disk is
// rebuilt as a crash could leave it, pages whole or torn. Every image must
// recover, by replaying the redo log into the tree, to the contents of the
// last completed sync.
//
// BT_CRASH_ROUNDS (default 3) sets the number of checkpoints.
#include "../BTreeTestSupport.h"

#include "FaultFs.h"
#include "QRNPFSFileIo.h"

#include <cstdlib>
#include <random>

namespace bt_fault {
extern int g_countdown;
}

namespace {

using namespace bt_test;
using testing_support::CrashRecorder;
using testing_support::ScopedIoHook;

// Builds an image before every write and sync while armed.
class CheckpointTrap : public pfs_io::IoHook {
public:
    CheckpointTrap(CrashRecorder& rec, testing_support::TempDir& images) : rec_(rec), images_(images) {}
    struct Image {
        std::string dir;
        bool log_synced;  // the checkpoint's log sync had completed
        int round;
    };
    int before(const pfs_io::Event& ev) override {
        if (!armed || (ev.op != pfs_io::Op::write && ev.op != pfs_io::Op::sync && ev.op != pfs_io::Op::truncate))
            return 0;
        CrashRecorder::CrashOptions opts;
        opts.seed = uint32_t(images.size()) * 7919u + 1;
        opts.torn = images.size() % 2 == 1;
        const std::string dest = images_.file("img" + std::to_string(images.size()));
        rec_.build_image(dest, opts);
        images.push_back({dest, log_synced, round});
        return 0;
    }
    void after(const pfs_io::Event& ev) override {
        if (armed && ev.op == pfs_io::Op::sync && ev.path && std::string(ev.path).ends_with("/log")) log_synced = true;
    }
    bool armed = false;
    bool log_synced = false;
    int round = 0;
    std::vector<Image> images;

private:
    CrashRecorder& rec_;
    testing_support::TempDir& images_;
};

class BTreeCrash : public TreeFixture {};

// Replays the image's redo log into its tree; the contents, or an error text.
std::string recover(const std::string& image, Model* out) {
    if (log_start(image.c_str(), 0) != 0 || log_recovery() != 0) return "log start: " + err_format_pending();
    std::string problem;
    bt_desc* t = bt_open((image + "/t.bt").c_str(), 0, KIND);
    if (!t) {
        problem = "tree open: " + err_format_pending();
    } else {
        if (log_desc* redo = log_find("redo")) {
            bt_set_log(t, redo);
            if (log_set_state(redo, LOG_REPLAYING) != 0) problem = "replay: " + err_format_pending();
            log_entry e{};
            int err = 0, n = 0;
            while (problem.empty() && log_read(redo, &e, &err) == 1) {
                ++n;
                if (bt_redo(t, &e) != 0) problem = "redo of record " + std::to_string(n) + ": " + err_format_pending();
            }
            if (problem.empty() && err) problem = "log read: " + err_format_pending();
        }
        if (problem.empty()) {
            *out = contents(t);
            const std::string bad = Checker(t).check();
            if (!bad.empty()) problem = "structure: " + bad;
        }
        pc_discard(t->file, 0);
        bt_set_log(t, nullptr);
        bt_close(t);
    }
    log_stop();
    err_clear();
    return problem;
}

TEST_F(BTreeCrash, ImagesInsideACheckpointRecoverTheLastSync) {
    const char* env = std::getenv("BT_CRASH_ROUNDS");
    const int rounds = env ? std::max(1, std::atoi(env)) : 3;
    testing_support::TempDir images;
    CrashRecorder recorder(dir.str());
    CheckpointTrap trap(recorder, images);
    ScopedIoHook hook({&recorder, &trap});
    std::mt19937 rng(99);
    Model model;
    std::vector<Model> synced;  // per round: the model of the sync before the checkpoint
    std::vector<Model> current;  // per round: the model the checkpoint's own sync covers
    int failed_ops = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < 300; ++i) {
            const std::string k = "key" + std::to_string(rng() % 600);
            const std::string d(size_t(rng() % 300), char('a' + rng() % 26));
            const bool inject = rng() % 10 == 0;
            if (inject) bt_fault::g_countdown = 1 + int(rng() % 60);
            const bool remove = model.count(k) != 0 && rng() % 3 == 0;
            const int rc = remove ? del(k) : put(k, d, 1);
            const bool fired = inject && bt_fault::g_countdown == 0;
            bt_fault::g_countdown = 0;
            if (rc != 0) {
                ASSERT_TRUE(fired) << errors();
                ASSERT_FALSE(bt_broken()) << errors();
                err_clear();
                ++failed_ops;
                continue;
            }
            if (remove)
                model.erase(k);
            else
                model[k] = d;
            if (i == 200) {
                ASSERT_EQ(log_sync(), 0) << errors();
                synced.resize(size_t(round) + 1);
                synced[size_t(round)] = model;
            }
        }
        ASSERT_EQ(contents(tree), model);
        current.push_back(model);
        trap.round = round;
        trap.log_synced = false;
        trap.armed = true;
        ASSERT_EQ(checkpoint(), 0) << errors();
        trap.armed = false;
    }
    EXPECT_GT(failed_ops, 0);
    ASSERT_EQ(bt_close(tree), 0) << errors();
    tree = nullptr;
    log_stop();
    ASSERT_GT(trap.images.size(), size_t(3 * rounds));
    for (size_t i = 0; i < trap.images.size(); ++i) {
        const auto& img = trap.images[i];
        Model got;
        const std::string problem = recover(img.dir, &got);
        ASSERT_EQ(problem, "") << "image " << i << " (round " << img.round << ")";
        const Model& now = current[size_t(img.round)];
        const Model& before = synced[size_t(img.round)];
        if (img.log_synced)
            EXPECT_TRUE(got == now) << "image " << i << " (round " << img.round << ") lost synced changes";
        else
            EXPECT_TRUE(got == now || got == before) << "image " << i << " (round " << img.round << ")";
    }
}

}  // namespace
