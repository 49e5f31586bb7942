// Failures injected into B-tree operations: the k-th call of log_add,
// pc_get (and pc_get_marked, through which the trees pin their pages),
// pc_modify or pc_extend made after arming fails (this program wraps them at
// link time), for every k until the operation gets through. Each
// failed operation must leave the tree as it was, the log cut back to the
// operation's start and the engine working; the operations cover leaf,
// internal and root splits, growing replaces, page deletions and the root
// shrinking, each started right after a sync and a checkpoint so that page
// images and the filler before the mark are exercised.
#include "../BTreeTestSupport.h"

#include "QRNError.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

struct pc_file;
struct log_desc;
struct log_entry;

namespace bt_fault {
int g_countdown = 0;  // 0: disarmed; n: the nth wrapped call from now fails
}
namespace {
using bt_fault::g_countdown;
int g_fired = 0;
bool fire(const char* what) {
    if (g_countdown == 0 || --g_countdown != 0) return false;
    ++g_fired;
    err_prog(__FILE__, __LINE__, "Injected failure of %s", what);
    return true;
}
}  // namespace

extern "C" {
int __real__Z7log_addP8log_desciPK9log_entry(log_desc*, int, const log_entry*);
void* __real__Z6pc_getP7pc_fileii(pc_file*, int, int);
void* __real__Z13pc_get_markedP7pc_fileiiPPi(pc_file*, int, int, int**);
int __real__Z9pc_modifyP7pc_filei(pc_file*, int);
int __real__Z9pc_extendP7pc_file(pc_file*);

int __wrap__Z7log_addP8log_desciPK9log_entry(log_desc* log, int type, const log_entry* e) {
    return fire("log_add") ? -1 : __real__Z7log_addP8log_desciPK9log_entry(log, type, e);
}
void* __wrap__Z6pc_getP7pc_fileii(pc_file* f, int page, int fresh) {
    return fire("pc_get") ? nullptr : __real__Z6pc_getP7pc_fileii(f, page, fresh);
}
void* __wrap__Z13pc_get_markedP7pc_fileiiPPi(pc_file* f, int page, int fresh, int** mark) {
    return fire("pc_get") ? nullptr : __real__Z13pc_get_markedP7pc_fileiiPPi(f, page, fresh, mark);
}
int __wrap__Z9pc_modifyP7pc_filei(pc_file* f, int page) {
    return fire("pc_modify") ? -1 : __real__Z9pc_modifyP7pc_filei(f, page);
}
int __wrap__Z9pc_extendP7pc_file(pc_file* f) { return fire("pc_extend") ? -1 : __real__Z9pc_extendP7pc_file(f); }
}

namespace {

using namespace bt_test;

class BTreeFault : public TreeFixture {
protected:
    // Runs `op` with the kth wrapped call failing, for k = 1, 2, ... until it
    // succeeds; `apply` then brings the model along. Returns the failures seen.
    int every_step(const std::string& what, const std::function<int()>& op, const std::function<void()>& apply) {
        EXPECT_EQ(checkpoint(), 0) << errors();  // every page clean: page images are logged
        for (int k = 1; k < 100000; ++k) {
            EXPECT_EQ(log_sync(), 0) << errors();  // the operation starts a new sync group
            const auto records = redo_records();
            const int root = tree->root;
            err_clear();
            g_fired = 0;
            g_countdown = k;
            const int rc = op();
            g_countdown = 0;
            if (rc == 0) {
                EXPECT_EQ(g_fired, 0) << what << ": step " << k << " failed but the operation succeeded";
                apply();
                if (std::getenv("BT_FAULT_VERBOSE")) std::printf("%s: %d steps\n", what.c_str(), k - 1);
                EXPECT_EQ(contents(tree), model) << what;
                EXPECT_EQ(check(), "") << what;
                return k - 1;
            }
            const std::string why = errors();
            EXPECT_EQ(g_fired, 1) << what << " step " << k << ": " << why;
            EXPECT_FALSE(bt_broken()) << what << " step " << k << ": " << why;
            EXPECT_EQ(g_fail_stops, 0) << what << " step " << k << ": " << why;
            if (bt_broken() || g_fired != 1) return -1;
            err_clear();
            EXPECT_EQ(tree->root, root) << what << " step " << k;
            EXPECT_EQ(contents(tree), model) << what << " step " << k;
            EXPECT_EQ(check(), "") << what << " step " << k;
            EXPECT_EQ(redo_records(), records) << what << " step " << k << ": the log was not cut back";
            if (::testing::Test::HasFailure()) return -1;
        }
        return -1;
    }
    int insert(const std::string& k, const std::string& d, int replace = 0) {
        return every_step(
            "insert " + k.substr(0, 12), [&] { return put(k, d, replace); }, [&] { model[k] = d; });
    }
    int remove(const std::string& k) {
        return every_step(
            "remove " + k.substr(0, 12), [&] { return del(k); }, [&] { model.erase(k); });
    }
    // Fills the tree without injected failures.
    void fill(const std::string& k, const std::string& d) {
        ASSERT_EQ(put(k, d), 0) << errors();
        model[k] = d;
    }
    Model model;
};

std::string key(int i, int width = 150) {
    char num[16];
    std::snprintf(num, sizeof num, "%06d", i);
    return std::string(size_t(width), 'k') + num;
}

TEST_F(BTreeFault, LeafSplitsAndRootSplit) {
    EXPECT_GT(insert(key(0), std::string(300, 'a')), 0);  // into the empty root leaf
    // Fill the root leaf until a big item no longer fits: the root splits.
    int i = 1;
    while (info(tree->root).used < 3300) fill(key(10 * i++), std::string(300, 'a'));
    const int root = tree->root;
    // Its last step is the root change: failing there undoes the whole split
    // (items of the new root, both new pages, the moves) and the header.
    EXPECT_GT(insert(key(5), std::string(800, 'b')), 0);
    EXPECT_NE(tree->root, root) << "the root leaf did not split";
    EXPECT_EQ(info(tree->root).leaf, 0);
    // A plain leaf split below the root, then a split by a replace that grows.
    for (int round = 0; round < 2; ++round) {
        const int pages = pages_in_use();
        int j = 0;
        while (pages_in_use() == pages && j < 40) {
            const std::string k = key(10 * (j % 8) + 1 + j / 8);
            if (round == 0) {
                EXPECT_GE(insert(k, std::string(500, 'c')), 0);
            } else {
                // grow the items of the first leaf one after the other
                const std::string& first = model.begin()->first;
                auto it = model.begin();
                std::advance(it, j % std::min<size_t>(model.size(), 4));
                (void)first;
                const std::string kk = it->first;
                EXPECT_GE(insert(kk, std::string(std::min<size_t>(it->second.size() + 200, 860), 'd'), 1), 0);
            }
            if (::testing::Test::HasFailure()) return;
            ++j;
        }
        EXPECT_EQ(pages_in_use(), pages + 1) << "round " << round << ": no leaf split";
    }
}

TEST_F(BTreeFault, InternalSplitsAndRootShrinking) {
    // Long keys: an internal page holds ten items. Fill until the root is
    // internal and full, then insert until it splits.
    int i = 0;
    while (info(tree->root).leaf != 0 || info(tree->root).n < 10) fill(key(4 * i++, 380), std::string(250, 'v'));
    ASSERT_EQ(check(), "");
    const int root = tree->root;
    for (int j = 0; tree->root == root && j < 40; ++j) {
        ASSERT_GE(insert(key(4 * j + 1, 380), std::string(500, 'w')), 0);
        ASSERT_GE(insert(key(4 * j + 2, 380), std::string(500, 'w')), 0);
    }
    ASSERT_NE(tree->root, root) << "the internal root did not split";
    // Remove everything; the last removes delete leaves and shrink the root.
    const Model left = model;
    size_t n = left.size();
    int shrinks = 0;
    for (auto& [k, v] : left) {
        (void)v;
        const int before = tree->root;
        if (n-- > 12) {
            ASSERT_EQ(del(k), 0) << errors();
            model.erase(k);
        } else {
            ASSERT_GE(remove(k), 0);
        }
        shrinks += tree->root != before;
    }
    EXPECT_GT(shrinks, 0);
    EXPECT_EQ(contents(tree).size(), 0u);
    EXPECT_EQ(pages_in_use(), 1);
}

TEST_F(BTreeFault, ADuplicateRightAfterASyncFailsCleanly) {
    fill("id1", "first");
    ASSERT_EQ(log_sync(), 0);
    EXPECT_EQ(put("id1", "again"), -1);
    EXPECT_NE(errors().find("Duplicate key"), std::string::npos);
    err_clear();
    ASSERT_EQ(put("id2", "second"), 0) << errors();
    ASSERT_EQ(log_sync(), 0);
    EXPECT_EQ(del("nothing"), -1);
    err_clear();
    ASSERT_EQ(del("id1"), 0) << errors();
    EXPECT_EQ(contents(tree), (Model{{"id2", "second"}}));
    EXPECT_FALSE(bt_broken());
}

}  // namespace
