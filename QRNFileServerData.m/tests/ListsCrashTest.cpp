// Crash images of the directory tree and the deleted list: a fixed workload
// of allocations, deleted-list changes, writer flushes and a journal clear
// runs over the fault harness, and before every sync (of a file or of a
// folder) the disk is rebuilt as a crash there could leave it. Every image
// must start again: the tree consistent with its folders on disk and holding
// at least the allocations whose log reached the disk, the deleted list
// exactly as of the last completed sync or of the sync under way.
#include "StoreListsSupport.h"

#include "FaultFs.h"
#include "QRNPFSFileIo.h"

#include <set>

namespace {

using namespace store_lists_test;
using testing_support::CrashRecorder;
using testing_support::ScopedIoHook;

using Archives = std::set<std::string>;  // directory + " " + name

struct Model {
    int files = 0;
    Archives deleted;
};

struct Image {
    std::string dir;
    Model acked;    // as of the last completed sync
    Model current;  // what the sync under way would make durable
    std::string at;
};

// Builds crash images before every sync.
class ImageAtSync : public pfs_io::IoHook {
public:
    ImageAtSync(CrashRecorder& recorder, const std::string& dest, const Model& acked, const Model& current,
                const std::string& step)
        : recorder_(recorder), dest_(dest), acked_(acked), current_(current), step_(step) {}
    int before(const pfs_io::Event& ev) override {
        if (ev.op != pfs_io::Op::sync && ev.op != pfs_io::Op::dir_sync) return 0;
        for (int k = 0; k < 2; ++k) {
            CrashRecorder::CrashOptions opts;
            opts.seed = uint32_t(images.size()) * 7919u + 13u;
            opts.lose_unsynced = k == 0;
            opts.torn = k == 1;
            Image img{dest_ + "/img" + std::to_string(images.size()), acked_, current_,
                      step_ + ", sync " + std::to_string(syncs_)};
            recorder_.build_image(img.dir, opts);
            images.push_back(img);
        }
        ++syncs_;
        return 0;
    }
    std::vector<Image> images;

private:
    CrashRecorder& recorder_;
    std::string dest_;
    const Model& acked_;
    const Model& current_;
    const std::string& step_;
    int syncs_ = 0;
};

class ListsCrashTest : public StoreFixture {};

TEST_F(ListsCrashTest, EveryImageRecoversAConsistentTreeAndList) {
    ASSERT_EQ(dir_format(data.c_str(), files.c_str()), 0);
    log_stop();
    testing_support::TempDir images;
    Model acked, current;
    std::string step;
    std::vector<Image> all;
    {
        CrashRecorder recorder(root.str());
        ImageAtSync trap(recorder, images.str(), acked, current, step);
        ScopedIoHook hook({&recorder, &trap});
        ASSERT_EQ(open_log(), 0);
        ASSERT_EQ(dir_start(data.c_str(), files.c_str(), redo), 0);
        ASSERT_EQ(del_start(redo, data.c_str()), 0);
        auto synced = [&] { acked = current; };
        auto alloc = [&](int n) {
            step = "allocate " + std::to_string(n);
            for (int i = 0; i < n; ++i) {
                ASSERT_NE(dir_alloc(), nullptr) << errors();
                ++current.files;
            }
            ASSERT_EQ(log_sync(), 0);
            synced();
            ASSERT_EQ(dir_sync(), 0) << errors();  // the classifier makes the folders after its sync
        };
        auto change = [&](std::vector<std::pair<bool, std::string>> ops) {
            step = "deleted list";
            for (auto& [add, name] : ops) {
                ASSERT_EQ(add ? del_add("/++/++", name.c_str()) : del_remove("/++/++", name.c_str()), 0);
                if (add) current.deleted.insert("/++/++ " + name);
                else current.deleted.erase("/++/++ " + name);
            }
            ASSERT_EQ(log_sync(), 0);
            synced();
        };
        auto flush = [&] {
            step = "writer flush";
            ASSERT_EQ(writer_flush(), 0) << errors();
            synced();
        };
        alloc(2);
        change({{true, "AAAAAAAA"}, {true, "BBBBBBBB"}});
        flush();
        alloc(3);
        change({{false, "AAAAAAAA"}, {true, "CCCCCCCC"}, {true, "AAAAAAAA"}, {false, "AAAAAAAA"}});
        flush();
        change({{false, "BBBBBBBB"}, {false, "CCCCCCCC"}});
        step = "journal clear";
        ASSERT_EQ(del_count(), 0);
        ASSERT_EQ(del_clear(), 0);
        synced();
        alloc(4);
        change({{true, "DDDDDDDD"}});
        flush();
        dir_stop();
        del_stop();
        ASSERT_EQ(log_stop(), 0);
        all = trap.images;
    }
    ASSERT_GT(all.size(), 40u);
    for (const Image& img : all) {
        SCOPED_TRACE(img.at + " (" + img.dir + ")");
        const std::string d = img.dir + "/data", f = img.dir + "/files";
        err_clear();
        ASSERT_EQ(log_start(d.c_str(), 0), 0) << errors();
        ASSERT_EQ(log_recovery(), 0) << errors();
        // Right after a checkpoint the redo log may be gone with everything
        // else; start-up then makes a new one.
        log_desc* r = log_find("redo");
        if (!r) r = log_create("redo", 0);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(dir_start(d.c_str(), f.c_str(), r), 0) << errors();
        ASSERT_EQ(del_start(r, d.c_str()), 0) << errors();
        ASSERT_EQ(replay_redo(r), 0) << errors();
        ASSERT_EQ(dir_sync(), 0) << errors();
        EXPECT_EQ(tree_fault(f), "");
        const int n = dir_lookup("")->nfiles;
        EXPECT_GE(n, img.acked.files);
        EXPECT_LE(n, img.current.files);
        Archives got;
        del_iterator it;
        for (del_record* e = del_first(&it); e; e = del_next(&it)) got.insert(std::string(e->dir) + " " + e->name);
        EXPECT_TRUE(got == img.acked.deleted || got == img.current.deleted);
        // The recovered store takes a writer's flush and starts again the same.
        ASSERT_EQ(writer_flush(), 0) << errors();
        dir_stop();
        del_stop();
        ASSERT_EQ(log_stop(), 0);
        ASSERT_EQ(open_log_at(d), 0);
        ASSERT_EQ(dir_start(d.c_str(), f.c_str(), redo), 0) << errors();
        ASSERT_EQ(del_start(redo, d.c_str()), 0) << errors();
        EXPECT_EQ(dir_lookup("")->nfiles, n);
        EXPECT_EQ(del_count(), int(got.size()));
        dir_stop();
        del_stop();
        log_stop();
        if (HasFatalFailure()) return;
    }
}

}  // namespace
