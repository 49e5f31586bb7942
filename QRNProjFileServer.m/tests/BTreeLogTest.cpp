// B-tree logged operations: redo after a restart, undo of failed operations,
// the checks that refuse a change made twice, the broken engine, and bounded
// random corruption of pages and records.
#include "BTreeTestSupport.h"

#include "QRNPFSPageCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

namespace {

using namespace bt_test;

class BTreeLog : public TreeFixture {
protected:
    int add_record(const std::vector<unsigned char>& bytes, int32_t ident = KIND) {
        log_entry e{ident, int32_t(bytes.size()), const_cast<unsigned char*>(bytes.data())};
        return log_add(redo, LOG_DATA, &e);
    }
    int redo_record(const std::vector<unsigned char>& bytes, int32_t ident = KIND) {
        log_entry e{ident, int32_t(bytes.size()), const_cast<unsigned char*>(bytes.data())};
        return bt_redo(tree, &e);
    }
    static std::vector<unsigned char> record(int op, int page, int third, int fourth,
                                             const std::vector<std::string>& strings = {}) {
        std::vector<unsigned char> r(16);
        base::store_u32le(r.data(), uint32_t(op));
        base::store_u32le(r.data() + 4, uint32_t(page));
        base::store_u32le(r.data() + 8, uint32_t(third));
        base::store_u32le(r.data() + 12, uint32_t(fourth));
        for (const auto& s : strings) {
            auto b = bt_string(s);
            b.resize(size_t(bt_string_size(int(s.size()))), 0);
            r.insert(r.end(), b.begin(), b.end());
        }
        return r;
    }
    static std::vector<unsigned char> internal_record(int op, int page, int child, const std::string& key) {
        std::vector<unsigned char> r = record(op, page, 0, 0);
        r.resize(20);
        base::store_u32le(r.data() + 16, uint32_t(child));
        auto b = bt_string(key);
        b.resize(size_t(bt_string_size(int(key.size()))), 0);
        r.insert(r.end(), b.begin(), b.end());
        return r;
    }
    Model fill(int n, int size = 60) {
        Model m;
        for (int i = 0; i < n; ++i) {
            const std::string k = "key" + std::to_string(100000 + i * 7 % n);
            m[k] = std::string(size_t(size), char('a' + i % 26));
            EXPECT_EQ(put(k, m[k]), 0) << errors();
        }
        return m;
    }
};

TEST_F(BTreeLog, RedoFromTheLastCheckpoint) {
    Model m = fill(300);
    ASSERT_EQ(checkpoint(), 0) << errors();
    // Changes after the checkpoint: splits, replaces, removes; then a sync.
    for (int i = 0; i < 300; ++i) {
        const std::string k = "more" + std::to_string(i);
        m[k] = std::string(size_t(i % 200), 'm');
        ASSERT_EQ(put(k, m[k]), 0) << errors();
    }
    for (int i = 0; i < 100; ++i) {
        const std::string k = "key" + std::to_string(100000 + i);
        m.erase(k);
        ASSERT_EQ(del(k), 0) << errors();
    }
    ASSERT_EQ(put("more7", std::string(700, 'R'), 1), 0);
    m["more7"] = std::string(700, 'R');
    ASSERT_EQ(log_sync(), 0);
    // A clean stop of the log syncs what came after.
    ASSERT_EQ(put("at stop", "x"), 0);
    m["at stop"] = "x";
    ASSERT_EQ(restart_and_replay(), "");
    EXPECT_EQ(contents(tree), m);
    EXPECT_EQ(check(), "");
    // The replayed tree takes changes and survives the next restart.
    ASSERT_EQ(put("after", "replay"), 0) << errors();
    m["after"] = "replay";
    ASSERT_EQ(log_sync(), 0);
    ASSERT_EQ(restart_and_replay(), "");
    EXPECT_EQ(contents(tree), m);
}

TEST_F(BTreeLog, RedoOverPagesThatReachedTheDisk) {
    ASSERT_EQ(checkpoint(), 0);
    Model m = fill(400);
    // The pages are written (and the log synced first), but the log is not
    // emptied: the replay starts each page again from its image.
    ASSERT_EQ(bt_flush(tree), 0) << errors();
    ASSERT_EQ(restart_and_replay(), "");
    EXPECT_EQ(contents(tree), m);
    EXPECT_EQ(check(), "");
}

TEST_F(BTreeLog, RedoGrowsAFileThatWasCutBack) {
    ASSERT_EQ(checkpoint(), 0);
    const std::string small = testing_support::read_file(path);
    ASSERT_EQ(small.size(), 0x40000u);  // 64 pages
    Model m;
    for (int i = 0; i < 400; ++i) {
        const std::string k = "grow" + std::to_string(1000 + i);
        m[k] = std::string(600, 'g');
        ASSERT_EQ(put(k, m[k]), 0) << errors();
    }
    ASSERT_GT(pc_pages(tree->file), 64);
    ASSERT_EQ(log_sync(), 0);
    // The disk lost the growth: the file is as long as at the checkpoint.
    pc_discard(tree->file, 0);
    bt_set_log(tree, nullptr);
    bt_close(tree);
    tree = nullptr;
    dir.write("t.bt", small);
    ASSERT_TRUE(open_tree());
    ASSERT_EQ(restart_and_replay(), "");
    EXPECT_EQ(contents(tree), m);
    EXPECT_EQ(check(), "");
}

TEST_F(BTreeLog, FlushSyncsTheLogFirst) {
    ASSERT_EQ(put("a", "1"), 0);
    ASSERT_FALSE(log_group_pending());
    ASSERT_EQ(bt_flush(tree), 0);
    EXPECT_TRUE(log_group_pending()) << "the log was not synced before the pages were written";
}

TEST_F(BTreeLog, ChangesFoundAlreadyMadeAreRefused) {
    ASSERT_EQ(put("k", "v"), 0);
    struct Case {
        std::vector<unsigned char> rec;
        const char* message;
    } cases[] = {
        {record(BT_OP_PAGE_CREATE, 9, 0, 1), "Already done"},
        {record(BT_OP_PAGE_DELETE, 12, 0, 1), "Already done"},
        {record(BT_OP_ROOT_CHANGE, 9, 9, 0), "Already done"},
        {record(BT_OP_ROOT_CHANGE, 12, 13, 0), "Wrong root page (9, 12)"},
        {record(BT_OP_LEAF_CHANGE, 9, 0, 0), "Already done"},
        {record(BT_OP_ITEM_ADD, 9, 0, 1, {"k", "v"}), "Already done"},
        {record(BT_OP_ITEM_ADD, 9, 0, 0, {}), "Corrupt log record"},
        {record(BT_OP_ITEM_REMOVE, 9, 0, 1, {"absent", "v"}), "Already done"},
        {internal_record(BT_OP_ITEM_REMOVE, 9, 10, "k"), "Wrong node type"},
        {record(BT_OP_ITEM_REPLACE, 9, 0, 1, {"absent", "a", "b"}), "Key not found"},
        {record(BT_OP_ITEM_REPLACE, 9, 0, 0, {"k", "a", "b"}), "Replace on internal node"},
        {record(9, 9, 0, 0), "Unknown operation 9"},
        {record(BT_OP_PAGE_CHANGE, 9, 0, 0), "Corrupt log record"},
        {record(BT_OP_ITEM_ADD, 300000, 0, 1, {"k", "v"}), "Corrupt log record"},
    };
    for (const auto& c : cases) {
        err_clear();
        EXPECT_EQ(redo_record(c.rec), -1) << c.message;
        EXPECT_NE(errors().find(c.message), std::string::npos) << c.message << ": " << errors();
    }
    err_clear();
    EXPECT_EQ(redo_record(record(BT_OP_PAGE_CREATE, 9, 0, 1), KIND + 1), -1);
    EXPECT_NE(errors().find("Wrong record identifier (8)"), std::string::npos) << errors();
    err_clear();
    EXPECT_EQ(redo_record(record(BT_OP_FILLER, 0, 0, 0)), 0) << errors();
    EXPECT_EQ(contents(tree), (Model{{"k", "v"}}));
    EXPECT_FALSE(bt_broken());
}

TEST_F(BTreeLog, AFailedRollbackBreaksTheEngine) {
    struct Case {
        std::vector<unsigned char> rec;
        int32_t ident;
        const char* message;
    } cases[] = {
        {record(BT_OP_PAGE_CREATE, 30, 0, 1), 99, "Wrong record identifier (99)"},
        {record(BT_OP_ITEM_REPLACE, 9, 0, 0, {"k", "a", "b"}), KIND, "Replace on internal node"},
        {record(BT_OP_PAGE_CREATE, 30, 0, 1), KIND, "Already done"},  // page 30 is free already
    };
    ASSERT_EQ(put("k", "v"), 0);
    ASSERT_EQ(checkpoint(), 0);
    const std::string on_disk = testing_support::read_file(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        bt_reset_broken();
        ASSERT_EQ(restart_and_replay(), "");  // a fresh log: the previous case broke it
        g_fail_stops = 0;
        ASSERT_EQ(put("m", "1"), 0);  // a page changed since the checkpoint
        ASSERT_EQ(log_mark(redo, 1), 0);
        ASSERT_EQ(add_record(c.rec, c.ident), 0);
        err_clear();
        EXPECT_EQ(bt_rollback(tree), -1);
        EXPECT_NE(errors().find(c.message), std::string::npos) << errors();
        EXPECT_NE(errors().find("broken"), std::string::npos) << errors();
        EXPECT_TRUE(bt_broken());
        EXPECT_EQ(g_fail_stops, 1);
        // Nothing more is changed or written.
        EXPECT_EQ(put("n", "2"), -1);
        EXPECT_EQ(bt_flush(tree), -1);
        EXPECT_EQ(log_sync(), -1);
        EXPECT_TRUE(log_failed());
        err_clear();
        EXPECT_EQ(del("m"), -1);
        err_clear();
        // The next start recovers the last sync.
        bt_close(tree);
        tree = nullptr;
        EXPECT_EQ(testing_support::read_file(path), on_disk) << "a broken engine wrote the tree";
        ASSERT_TRUE(open_tree());
    }
}

TEST_F(BTreeLog, NoFreePageRefusesASplit) {
    for (const char* k : {"a", "b", "c", "d"}) ASSERT_EQ(put(k, std::string(1000, k[0])), 0);
    ASSERT_EQ(checkpoint(), 0);
    // Every page in use: clear the bitmap by hand (logged like any change, so
    // that the rollback can take it back).
    for (int bp = 1; bp <= 8; ++bp) {
        auto* f = static_cast<unsigned char*>(pc_get(tree->file, bp, 0));
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(pc_modify(tree->file, bp), 0);
        std::memset(f, 0, 4096);
        pc_release(tree->file, bp);
    }
    const Model before = contents(tree);
    EXPECT_EQ(put("e", std::string(1000, 'e')), -1);
    EXPECT_NE(errors().find("No free page"), std::string::npos) << errors();
    err_clear();
    EXPECT_FALSE(bt_broken());
    EXPECT_EQ(contents(tree), before);
    EXPECT_EQ(tree->root, BT_FIRST_ROOT);
    EXPECT_EQ(put("e", ""), 0) << errors();  // what fits still goes in
}

// A page damaged in ways its own layout shows (keys out of order, a count or
// a length that does not fit, a key outside its parent's range, a page in use
// marked free): every lookup, walk, insert and remove that meets it reports
// the table as damaged, naming its file, the page and -repair, and never
// answers that a key is absent; the full check finds each of them; nothing
// is changed and the engine stays whole. The other leaves are still read.
TEST_F(BTreeLog, DamagedPagesAreReportedAsADamagedTable) {
    fill(300, 40);
    ASSERT_EQ(checkpoint(), 0);
    ASSERT_EQ(check(), "");
    const std::string good = testing_support::read_file(path);
    const auto u16 = [&](const std::string& img, size_t at) { return base::load_u16le(img.data() + at); };
    const auto u32 = [&](const std::string& img, size_t at) { return base::load_u32le(img.data() + at); };
    const size_t root = u32(good, 4);
    ASSERT_EQ(u32(good, root * 4096 + 8), 0u) << "the root is internal";
    ASSERT_GE(u32(good, root * 4096), 3u);
    // The second leaf (a lower bound from its separator, an upper one from the next).
    const size_t leaf = u32(good, root * 4096 + 12 + u16(good, root * 4096 + 12 + 2));
    const size_t lp = leaf * 4096;
    const int n = int(u32(good, lp));
    ASSERT_GE(n, 6);
    const auto key_at = [&](const std::string& img, int i) {
        const size_t off = lp + 12 + u16(img, lp + 12 + 4 * size_t(i));
        return std::pair<size_t, std::string>(off + 4, img.substr(off + 4, u32(img, off)));
    };
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back(key_at(good, i).second);
    const std::string other_leaf_key = "key100000";
    ASSERT_EQ(std::count(keys.begin(), keys.end(), other_leaf_key), 0);

    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
        bool read_fails;  // lookups and walks of this leaf fail (else only the full check sees it)
    };
    const Case cases[] = {
        {"two directory entries swapped",
         [&](std::string& img) {
             for (int b = 0; b < 4; ++b) std::swap(img[lp + 12 + 4 * 2 + size_t(b)], img[lp + 12 + 4 * 3 + size_t(b)]);
         },
         true},
        {"one bit of a key flipped", [&](std::string& img) { img[key_at(img, 2).first] ^= char(0x80); }, true},
        {"the last key's bit that keeps the page in order, past the next separator",
         [&](std::string& img) { img[key_at(img, n - 1).first] ^= char(0x80); }, false},
        {"the first key below its separator", [&](std::string& img) { img[key_at(img, 0).first] = 'a'; }, false},
        {"one item more in the count", [&](std::string& img) { base::store_u32le(img.data() + lp, uint32_t(n + 1)); },
         true},
        {"a key length four longer",
         [&](std::string& img) {
             const size_t at = key_at(img, 3).first - 4;
             base::store_u32le(img.data() + at, u32(img, at) + 4);
         },
         true},
        {"the free end moved by one item",
         [&](std::string& img) { base::store_u32le(img.data() + lp + 4, u32(img, lp + 4) - 8); }, true},
        {"a data offset naming its neighbour's data (the sizes still fill the area)",
         [&](std::string& img) {
             const size_t at = lp + 12 + 4 * 2 + 2;
             base::store_u16le(img.data() + at, u16(img, lp + 12 + 4 * 3 + 2));
         },
         true},
        {"a key offset two bytes off its 4-byte unit",
         [&](std::string& img) {
             const size_t at = lp + 12 + 4 * 4;
             base::store_u16le(img.data() + at, uint16_t(u16(img, at) + 2));
         },
         true},
        {"a data offset inside the directory",
         [&](std::string& img) { base::store_u16le(img.data() + lp + 12 + 4 * 1 + 2, uint16_t(4 * n - 4)); }, true},
        {"the lowest data string left to no item, its item naming another's data (the sizes still fill the area)",
         [&](std::string& img) {
             const uint32_t fe = u32(img, lp + 4);
             int x = 0;
             while (x < n && u16(img, lp + 12 + 4 * size_t(x) + 2) != fe) ++x;
             ASSERT_LT(x, n) << "an item's data lies at the free end";
             const int y = x == 0 ? 1 : 0;
             base::store_u16le(img.data() + lp + 12 + 4 * size_t(x) + 2, u16(img, lp + 12 + 4 * size_t(y) + 2));
         },
         true},
        {"the page marked free in the bitmap",
         [&](std::string& img) {
             const size_t word = 4096 + 4 * (leaf / 32);
             base::store_u32le(img.data() + word, u32(img, word) | 1u << (31 - leaf % 32));
         },
         false},
    };
    bt_close(tree);
    tree = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bad = good;
        c.damage(bad);
        dir.write("t.bt", bad);
        ASSERT_TRUE(open_tree()) << errors();
        const auto expect_damaged = [&](const char* op) {
            const std::string e = errors();
            EXPECT_NE(e.find("\"" + path + "\" is damaged"), std::string::npos) << op << ": " << e;
            EXPECT_NE(e.find("page " + std::to_string(leaf)), std::string::npos) << op << ": " << e;
            EXPECT_NE(e.find("-repair"), std::string::npos) << op << ": " << e;
            EXPECT_EQ(e.find("Program error"), std::string::npos) << op << ": " << e;
            err_clear();
        };
        EXPECT_EQ(bt_check(tree), -1);
        expect_damaged("check");
        // The same with the leaf cached (read, not yet checked): the check
        // meets it in the cache instead of reading it past the cache.
        ASSERT_NE(pc_get(tree->file, int(leaf), 0), nullptr);
        pc_release(tree->file, int(leaf));
        EXPECT_EQ(bt_check(tree), -1);
        expect_damaged("check of the cached leaf");
        EXPECT_EQ(get(other_leaf_key), std::string(40, 'a')) << errors();
        if (c.read_fails) {
            for (const std::string& k : {keys[1], keys[3], keys[size_t(n) - 2]}) {
                EXPECT_EQ(get(k), "<error>") << k;
                expect_damaged("lookup");
            }
            int rc = 0;
            contents(tree, "", &rc);
            EXPECT_EQ(rc, -1);
            expect_damaged("walk");
            EXPECT_EQ(put(keys[1] + "x", "new"), -1);
            expect_damaged("insert");
            EXPECT_EQ(del(keys[1]), -1);
            expect_damaged("remove");
        }
        EXPECT_FALSE(bt_broken());
        EXPECT_EQ(g_fail_stops, 0);
        bt_close(tree);
        tree = nullptr;
        if (c.read_fails) {
            EXPECT_TRUE(testing_support::read_file(path) == bad) << "nothing written";
        }
        err_clear();
    }
    dir.write("t.bt", good);
    ASSERT_TRUE(open_tree());
    EXPECT_EQ(bt_check(tree), 0) << errors();
}

// Internal pages whose own layout is sound but whose children do not make a
// tree: a leaf or an internal page named twice, a page that names the root,
// a child past the end of the file or at the highest page number a table
// may have. Only the full check sees these; it reports the page it meets a
// second time or cannot take as a child, and the engine stays whole.
TEST_F(BTreeLog, TheFullCheckRefusesChildrenThatMakeNoTree) {
    fill(6000, 1000);  // three levels: the root, internal pages, leaves
    ASSERT_EQ(checkpoint(), 0);
    const std::string good = testing_support::read_file(path);
    const auto u16 = [&](const std::string& img, size_t at) { return base::load_u16le(img.data() + at); };
    const auto u32 = [&](const std::string& img, size_t at) { return base::load_u32le(img.data() + at); };
    // Where the child word of entry i of internal page p lies.
    const auto child_at = [&](size_t p, size_t i) { return p * 4096 + 12 + u16(good, p * 4096 + 12 + 2 * i); };
    const auto child = [&](size_t p, size_t i) { return u32(good, child_at(p, i)); };
    const size_t root = u32(good, 4);
    ASSERT_EQ(u32(good, root * 4096 + 8), 0u) << "the root is internal";
    ASSERT_GE(u32(good, root * 4096), 3u);
    const size_t first = child(root, 0), second = child(root, 1);
    ASSERT_EQ(u32(good, first * 4096 + 8), 0u) << "the root's children are internal";
    ASSERT_GE(u32(good, second * 4096), 4u);
    ASSERT_EQ(u32(good, size_t(child(second, 0)) * 4096 + 8), 1u) << "their children are leaves";
    const uint32_t pages = uint32_t(good.size() / 4096);

    struct Case {
        const char* what;
        size_t page, entry;  // the child word changed
        uint32_t to;         // and the page it then names, the one reported
        const char* why;
    };
    // A leaf named twice lies outside the range of one of its parents' entries
    // as well: the check is to tell the page met a second time first.
    const char* twice = "(page reached twice)";
    const char* unused = "(page marked free in the allocation bitmap)";
    const Case cases[] = {
        {"an internal page names one leaf twice", second, 2, child(second, 1), twice},
        {"an internal page names a leaf of another internal page", second, 3, child(first, 1), twice},
        {"an internal page names an internal page met before", second, 0, uint32_t(first), twice},
        {"an internal page names the root", second, 1, uint32_t(root), twice},
        {"an internal page names a page past the end of the file", second, 3, pages + 50, unused},
        {"an internal page names the highest page a table may have", second, 3, uint32_t(BT_MAX_PAGES - 1), unused},
    };
    bt_close(tree);
    tree = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bad = good;
        base::store_u32le(bad.data() + child_at(c.page, c.entry), c.to);
        dir.write("t.bt", bad);
        ASSERT_TRUE(open_tree()) << errors();
        EXPECT_EQ(bt_check(tree), -1);
        const std::string e = errors();
        EXPECT_NE(e.find("\"" + path + "\" is damaged"), std::string::npos) << e;
        EXPECT_NE(e.find("page " + std::to_string(c.to) + " "), std::string::npos) << c.to << ": " << e;
        EXPECT_NE(e.find(c.why), std::string::npos) << e;
        EXPECT_EQ(e.find("Program error"), std::string::npos) << e;
        err_clear();
        bt_close(tree);
        tree = nullptr;
        EXPECT_FALSE(bt_broken());
    }
    dir.write("t.bt", good);
    ASSERT_TRUE(open_tree());
    EXPECT_EQ(bt_check(tree), 0) << errors();
}

// The full check of a table of thousands of leaves, whose leaves not cached
// are read past the cache and checked in shares on several threads: with
// several leaves damaged, on disk or in the cache, it reports the first of
// them in the order of the file, as a check of one leaf after the other
// would; a leaf that is cached is checked as the cache holds it, not as the
// disk does; and a table cut short reports the read that comes up short.
// All of it holds for a table in the system's cache and for one out of it
// (which the check first reads through, checking the leaves as they pass).
TEST_F(BTreeLog, TheFullCheckReportsTheFirstDamagedLeafOfTheFile) {
    fill(6000, 1000);  // two or three items a leaf
    ASSERT_EQ(checkpoint(), 0);
    const std::string good = testing_support::read_file(path);
    const auto u32 = [](const std::string& img, size_t at) { return base::load_u32le(img.data() + at); };
    // No item was removed: every page past the bitmap that holds items is in use.
    std::vector<int> leaves;
    int last_internal = 0;
    for (int p = 9; p < int(good.size() / 4096); ++p) {
        if (u32(good, size_t(p) * 4096) == 0) continue;
        if (u32(good, size_t(p) * 4096 + 8) == 1)
            leaves.push_back(p);
        else
            last_internal = p;
    }
    ASSERT_GE(leaves.size(), 4 * 512u) << "enough leaves for four shares";
    const std::string first_key = "key100000";
    const auto holds_first_key = [&](int p) {
        return good.find(first_key, size_t(p) * 4096) < size_t(p + 1) * 4096;
    };
    // The leaf at a fraction of the way through the file (never the leftmost
    // leaf, which has no lower bound).
    const auto leaf_at = [&](double at) {
        size_t i = size_t(at * double(leaves.size() - 1));
        if (holds_first_key(leaves[i])) ++i;
        return leaves[i];
    };
    enum Kind { COUNT, BELOW };  // one item more in the count; the first key below its range
    const auto damage = [](unsigned char* f, Kind k) {
        if (k == COUNT) {
            base::store_u32le(f, base::load_u32le(f) + 1);
        } else {
            f[12 + base::load_u16le(f + 12) + 4] = 'a';  // "key..." -> "aey...", still before the next key
        }
    };
    enum Where { DISK, CACHE, DISK_CACHED_GOOD };
    struct Damage {
        double at;
        Kind kind;
        Where where;
    };
    struct Case {
        const char* what;
        std::vector<Damage> damages;
        int reported;  // index into damages of the leaf reported; -1: the check passes
    };
    const Case cases[] = {
        {"one leaf near the end", {{0.95, COUNT, DISK}}, 0},
        {"one leaf out of its range near the start", {{0.05, BELOW, DISK}}, 0},
        {"two leaves in different shares, the first out of range", {{0.3, BELOW, DISK}, {0.8, COUNT, DISK}}, 0},
        {"two leaves in different shares, named last first", {{0.9, BELOW, DISK}, {0.15, COUNT, DISK}}, 1},
        {"two leaves in one share", {{0.6, COUNT, DISK}, {0.55, BELOW, DISK}}, 1},
        {"a cached leaf before a leaf on disk", {{0.4, COUNT, CACHE}, {0.7, COUNT, DISK}}, 0},
        {"a leaf on disk before a cached leaf", {{0.2, BELOW, DISK}, {0.7, COUNT, CACHE}}, 0},
        {"a cached leaf alone", {{0.8, BELOW, CACHE}}, 0},
        {"a leaf damaged on disk whose cached copy is sound", {{0.5, COUNT, DISK_CACHED_GOOD}}, -1},
        {"a leaf damaged on disk and cached sound, before one damaged on disk",
         {{0.35, COUNT, DISK_CACHED_GOOD}, {0.75, BELOW, DISK}},
         1},
    };
    bt_close(tree);
    tree = nullptr;
    // The table file written and, for `cold`, dropped from the system's cache.
    const auto put_table = [&](const std::string& bytes, bool cold) {
        dir.write("t.bt", bytes);
        if (!cold) return;
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fdatasync(fd), 0);
        ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
        ::close(fd);
    };
    for (const bool cold : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (cold ? ", out of the system's cache" : ""));
            std::string bad = good;
            for (const Damage& d : c.damages)
                if (d.where != CACHE)
                    damage(reinterpret_cast<unsigned char*>(bad.data()) + size_t(leaf_at(d.at)) * 4096, d.kind);
            put_table(bad, cold);
            ASSERT_TRUE(open_tree()) << errors();
            // A file system that keeps every file in memory has no cache to leave.
            if (cold && pc_in_system_cache(tree->file)) GTEST_SKIP() << "the table stays in the system's cache";
            // A change made in the cache alone, as if a recovery had made it and
            // not yet written it: the change callback is off, nothing is logged.
            pc_set_callback(tree->file, nullptr);
            for (const Damage& d : c.damages) {
                if (d.where == DISK) continue;
                const int p = leaf_at(d.at);
                auto* f = static_cast<unsigned char*>(pc_get(tree->file, p, 0));
                ASSERT_NE(f, nullptr) << errors();
                ASSERT_EQ(pc_modify(tree->file, p), 0) << errors();
                if (d.where == CACHE)
                    damage(f, d.kind);
                else
                    std::memcpy(f, good.data() + size_t(p) * 4096, 4096);
                pc_release(tree->file, p);
            }
            err_clear();
            if (c.reported < 0) {
                EXPECT_EQ(bt_check(tree), 0) << errors();
            } else {
                EXPECT_EQ(bt_check(tree), -1);
                const std::string e = errors();
                const int want = leaf_at(c.damages[size_t(c.reported)].at);
                EXPECT_NE(e.find("\"" + path + "\" is damaged"), std::string::npos) << e;
                EXPECT_NE(e.find("page " + std::to_string(want) + " "), std::string::npos) << want << ": " << e;
                for (const Damage& d : c.damages) {
                    if (leaf_at(d.at) != want) {
                        EXPECT_EQ(e.find("page " + std::to_string(leaf_at(d.at)) + " "), std::string::npos) << e;
                    }
                }
            }
            err_clear();
            pc_discard(tree->file, 0);  // the cache's changes never reach the disk
            bt_close(tree);
            tree = nullptr;
            EXPECT_FALSE(bt_broken());
        }
    }
    // Cut short: the file ends (on a boundary of its growth, as an open
    // leaves it) past its last internal page but before its last leaves.
    const size_t cut = (size_t(last_internal) / 64 + 1) * 64;
    ASSERT_LT(cut, size_t(leaves.back())) << "leaves lie past the cut";
    for (const bool cold : {false, true}) {
        SCOPED_TRACE(cold ? "out of the system's cache" : "in the system's cache");
        put_table(good.substr(0, cut * 4096), cold);
        ASSERT_TRUE(open_tree()) << errors();
        EXPECT_EQ(bt_check(tree), -1);
        const std::string e = errors();
        EXPECT_NE(e.find(path), std::string::npos) << e;
        EXPECT_NE(e.find("Cannot read a page of"), std::string::npos) << e;
        EXPECT_EQ(e.find("Program error"), std::string::npos) << e;
        err_clear();
        bt_close(tree);
        tree = nullptr;
        put_table(good, cold);
        ASSERT_TRUE(open_tree());
        EXPECT_EQ(bt_check(tree), 0) << errors();
        bt_close(tree);
        tree = nullptr;
    }
    ASSERT_TRUE(open_tree());
}

// A leaf whose strings lie otherwise than inserts leave them, each item's
// data just below its key, is sound while they still tile its area: two
// items of the same data size with their data offsets swapped read each
// other's data, and neither the lookups nor the full check find a fault.
TEST_F(BTreeLog, LeafWithTwoDataStringsSwappedIsSound) {
    Model m = fill(300, 40);
    ASSERT_EQ(checkpoint(), 0);
    bt_close(tree);
    tree = nullptr;
    std::string img = testing_support::read_file(path);
    const size_t root = base::load_u32le(img.data() + 4) * 4096;
    ASSERT_EQ(base::load_u32le(img.data() + root + 8), 0u) << "the root is internal";
    const size_t lp = size_t(base::load_u32le(img.data() + root + 12 + base::load_u16le(img.data() + root + 12 + 2))) * 4096;
    ASSERT_GE(base::load_u32le(img.data() + lp), 6u);
    const auto key = [&](int i) {
        const size_t off = lp + 12 + base::load_u16le(img.data() + lp + 12 + 4 * size_t(i));
        return img.substr(off + 4, base::load_u32le(img.data() + off));
    };
    const std::string k2 = key(2), k3 = key(3), k4 = key(4);
    ASSERT_NE(m[k2], m[k3]);
    for (int b = 0; b < 2; ++b) std::swap(img[lp + 12 + 4 * 2 + 2 + size_t(b)], img[lp + 12 + 4 * 3 + 2 + size_t(b)]);
    dir.write("t.bt", img);
    ASSERT_TRUE(open_tree()) << errors();
    EXPECT_EQ(get(k2), m[k3]);
    EXPECT_EQ(get(k3), m[k2]);
    EXPECT_EQ(get(k4), m[k4]);
    EXPECT_EQ(bt_check(tree), 0);
    EXPECT_EQ(errors(), "");
}

// A leaf crowded with small items (200 items of empty data): two items whose
// data name the same bytes are found as in any other leaf, and the sound leaf
// still passes.
TEST_F(BTreeLog, CrowdedLeafWithTwoItemsOnTheSameBytesIsDamaged) {
    for (int i = 0; i < 200; ++i) ASSERT_EQ(put("k" + std::to_string(1000 + i), ""), 0) << errors();
    ASSERT_EQ(checkpoint(), 0);
    const std::string good = testing_support::read_file(path);
    const size_t root = base::load_u32le(good.data() + 4), lp = root * 4096;
    ASSERT_EQ(base::load_u32le(good.data() + lp + 8), 1u) << "one leaf holds them all";
    ASSERT_EQ(base::load_u32le(good.data() + lp), 200u);
    EXPECT_EQ(bt_check(tree), 0) << errors();
    bt_close(tree);
    tree = nullptr;
    std::string bad = good;
    base::store_u16le(bad.data() + lp + 12 + 4 * 5 + 2, base::load_u16le(bad.data() + lp + 12 + 4 * 6 + 2));
    dir.write("t.bt", bad);
    ASSERT_TRUE(open_tree()) << errors();
    EXPECT_EQ(get("k1100"), "<error>");
    EXPECT_NE(errors().find("page " + std::to_string(root)), std::string::npos) << errors();
    err_clear();
    EXPECT_EQ(bt_check(tree), -1);
    err_clear();
}

// Bounded random corruption: pages of a tree and records given to redo are
// mutated; every operation must fail cleanly or succeed, never read out of
// bounds (ASan watches).
TEST_F(BTreeLog, RandomCorruptionIsReportedNotFollowed) {
    Model m = fill(600, 40);
    ASSERT_EQ(checkpoint(), 0);
    const std::string good = testing_support::read_file(path);
    bt_close(tree);
    tree = nullptr;
    std::mt19937 rng(4242);
    const int pages = int(good.size() / 4096);
    int failures = 0;
    for (int round = 0; round < 120; ++round) {
        std::string bad = good;
        const int page = 9 + int(rng() % uint32_t(std::min(pages - 9, 40)));
        for (int n = 1 + int(rng() % 6); n > 0; --n) {
            const size_t at = size_t(page) * 4096 + (rng() % 2 ? rng() % 64 : rng() % 4096);
            bad[at] = char(rng() % 4 == 0 ? 0xFF : rng());
        }
        dir.write("t.bt", bad);
        ASSERT_TRUE(open_tree());
        int rc = 0;
        contents(tree, "", &rc);
        failures += rc != 0;
        get("key100007");
        put("key100003", std::string(50, 'z'), 1);
        del("key100011");
        put("new" + std::to_string(round), "n");
        err_clear();
        bt_reset_broken();
        pc_discard(tree->file, 0);
        bt_close(tree);
        tree = nullptr;
        // A broken engine stops the log: start it again for the next round.
        if (log_failed()) {
            log_stop();
            ASSERT_EQ(start_log(), 0);
            redo = log_find("redo");
        }
        err_clear();
    }
    EXPECT_GT(failures, 0);
    dir.write("t.bt", good);
    ASSERT_TRUE(open_tree());
    // Mutated records given to redo.
    const std::vector<unsigned char> base_rec = record(BT_OP_ITEM_ADD, 9, 0, 1, {"kk", "data"});
    for (int round = 0; round < 2000; ++round) {
        std::vector<unsigned char> r = base_rec;
        const int op = int(rng() % 9);
        base::store_u32le(r.data(), uint32_t(op));
        if (op == 0) r.resize(16 + 4096, 0);
        for (int n = 1 + int(rng() % 4); n > 0; --n) r[rng() % r.size()] = uint8_t(rng());
        if (rng() % 4 == 0) r.resize(rng() % r.size());
        redo_record(r);
        err_clear();
    }
    bt_reset_broken();
    (void)m;
}

}  // namespace
