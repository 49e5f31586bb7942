// B-tree pages and operations: layout of a new file, key limits, inserts,
// replaces, removes, lookups and walks.
#include "BTreeTestSupport.h"

#include "QRNTrace.h"

#include <cstring>
#include <random>

namespace {

using namespace bt_test;

// Each test starts from the empty tree that TreeFixture::SetUp opened and works through its
// helpers: put, del and get handle one key, contents walks the tree into a std::map, and check
// compares pages and bitmap with the layout. Sizes follow one rule: a string takes (length + 7) &
// ~3 bytes, and a leaf item adds 4 directory bytes, within the 4084 usable bytes of a page. A test
// that closes the tree itself must set tree to nullptr, or TearDown closes it a second time.
class BTree : public TreeFixture {};

TEST_F(BTree, NewFileLayout) {
    EXPECT_EQ(tree->root, BT_FIRST_ROOT);
    bt_close(tree);
    tree = nullptr;
    const std::string f = testing_support::read_file(path);
    // The file size is a multiple of 64 pages of 4096 bytes.
    ASSERT_EQ(f.size() % 0x40000, 0u);
    EXPECT_EQ(base::load_u32le(f.data()), 1u);
    EXPECT_EQ(base::load_u32le(f.data() + 4), 9u);
    // Pages 0-9 in use: bits 31..22 of word 0 clear, everything else free.
    EXPECT_EQ(base::load_u32le(f.data() + 4096), 0x003FFFFFu);
    EXPECT_EQ(base::load_u32le(f.data() + 4096 + 4), 0xFFFFFFFFu);
    EXPECT_EQ(base::load_u32le(f.data() + 8 * 4096 + 4092), 0xFFFFFFFFu);
    // Page 9, the first root, is an empty leaf: no items, free end at the very end of the item
    // area, leaf flag 1.
    EXPECT_EQ(base::load_u32le(f.data() + 9 * 4096), 0u);
    EXPECT_EQ(base::load_u32le(f.data() + 9 * 4096 + 4), 4084u);
    EXPECT_EQ(base::load_u32le(f.data() + 9 * 4096 + 8), 1u);
}

TEST_F(BTree, KeyAndItemLimits) {
    // The limits apply to padded sizes. A 508-byte key takes 512 bytes and passes, one of 509
    // takes 516 and fails. In the last case one more data byte pads the data string from 1020 to
    // 1024, 1032 with the key.
    struct Case {
        size_t key, data;
        bool ok;
        const char* message;
    } cases[] = {
        {0, 5, true, nullptr},
        {508, 10, true, nullptr},
        {509, 10, false, "Key is too long"},
        {4, BT_DATA_MAX - 4, true, nullptr},  // key string 8 + data string 1020 = 1028
        {4, BT_DATA_MAX - 3, false, "Item is too big"},
    };
    for (const Case& c : cases) {
        err_clear();
        // The letter depends on the data length, so the two 4-byte keys differ and the last case
        // cannot fail as a duplicate of the one before it.
        const std::string k(c.key, char('a' + c.data % 26)), d(c.data, 'd');
        EXPECT_EQ(put(k, d) == 0, c.ok) << c.key << "/" << c.data << ": " << errors();
        if (c.message) {
            EXPECT_NE(errors().find(c.message), std::string::npos) << errors();
        }
        if (c.ok) {
            EXPECT_EQ(get(k), d);
        }
    }
    EXPECT_EQ(check(), "");
}

TEST_F(BTree, InsertLookupDuplicateReplace) {
    ASSERT_EQ(put("b", "2"), 0) << errors();
    ASSERT_EQ(put("a", "1"), 0) << errors();
    ASSERT_EQ(put("", "empty"), 0) << errors();
    EXPECT_EQ(get("a"), "1");
    EXPECT_EQ(get(""), "empty");
    EXPECT_EQ(get("c"), "<absent>");
    // Without the replace flag an existing key is an error, and the lookup below shows that the
    // old data stays.
    EXPECT_EQ(put("a", "again"), -1);
    EXPECT_NE(errors().find("Duplicate key (\"a\")"), std::string::npos) << errors();
    err_clear();
    EXPECT_EQ(get("a"), "1");
    ASSERT_EQ(put("a", "longer data", 1), 0) << errors();
    EXPECT_EQ(get("a"), "longer data");
    ASSERT_EQ(put("new", "x", 1), 0) << errors();  // replace of a missing key adds it
    EXPECT_EQ(contents(tree), (Model{{"", "empty"}, {"a", "longer data"}, {"b", "2"}, {"new", "x"}}));
    EXPECT_EQ(check(), "");
    int found = -1;
    auto k = S("b");
    EXPECT_EQ(bt_exists(tree, k.data(), &found), 0);
    EXPECT_EQ(found, 1);
}

TEST_F(BTree, LookupChecksTheBufferSize) {
    ASSERT_EQ(put("k", std::string(100, 'v')), 0);
    auto k = S("k");
    // The string form of 100 bytes needs 4 + 100 = 104 bytes, so 103 is one short and 104 fits
    // exactly.
    std::vector<unsigned char> buf(104);
    int found = -1;
    EXPECT_EQ(bt_lookup(tree, k.data(), buf.data(), 103, &found), -1);
    EXPECT_NE(errors().find("too small"), std::string::npos) << errors();
    err_clear();
    EXPECT_EQ(bt_lookup(tree, k.data(), buf.data(), 104, &found), 0) << errors();
    EXPECT_EQ(found, 1);
    EXPECT_EQ(bt_string_length(buf.data()), 100);
}

TEST_F(BTree, FirstSplitCreatesPageTenAndARoot) {
    // An item takes 4 + 12 + 104 = 120 bytes. 34 of them fill 4080 of 4084, so the loop ends with
    // the 35th insert at the latest.
    int i = 0;
    while (tree->root == BT_FIRST_ROOT) ASSERT_EQ(put("key" + std::to_string(1000 + i++), std::string(100, 'x')), 0);
    EXPECT_EQ(tree->root, 11);  // page 10 took the upper half, page 11 is the new root
    EXPECT_EQ(check(), "");
    Model m = contents(tree);
    EXPECT_EQ(int(m.size()), i);
}

TEST_F(BTree, ReplaceThatGrowsSplitsTheLeaf) {
    // Seven items of 4 + 8 + 504 = 516 bytes make 3612, which still fits in one leaf. Growing the
    // data string of k3 from 504 to 1004 needs 4112 bytes, more than the 4084 available, so the
    // replace has to split.
    for (int i = 0; i < 7; ++i) ASSERT_EQ(put("k" + std::to_string(i), std::string(500, char('a' + i))), 0);
    ASSERT_EQ(tree->root, BT_FIRST_ROOT);
    ASSERT_EQ(put("k3", std::string(1000, 'Z'), 1), 0) << errors();
    EXPECT_NE(tree->root, BT_FIRST_ROOT);
    EXPECT_EQ(get("k3"), std::string(1000, 'Z'));
    EXPECT_EQ(contents(tree).size(), 7u);
    EXPECT_EQ(check(), "");
}

TEST_F(BTree, RemovesShrinkTheTree) {
    ASSERT_EQ(put("only", "1"), 0);
    ASSERT_EQ(del("only"), 0) << errors();
    // The root stays in place as an empty leaf when its last item goes.
    EXPECT_EQ(tree->root, BT_FIRST_ROOT);
    EXPECT_EQ(contents(tree).size(), 0u);
    EXPECT_EQ(del("only"), -1);
    EXPECT_NE(errors().find("Unknown key"), std::string::npos);
    err_clear();
    // Two leaves under a root: emptying the upper leaf leaves the lower one as root.
    std::vector<std::string> keys;
    while (tree->root == BT_FIRST_ROOT) {
        keys.push_back("k" + std::to_string(100 + keys.size()));
        ASSERT_EQ(put(keys.back(), std::string(200, 'v')), 0);
    }
    EXPECT_EQ(check(), "");
    // The test i-- > 0 compares before it decrements, so the body sees size - 1 down to 0 without
    // the unsigned index wrapping. Going from the highest key down empties the upper leaf first.
    for (size_t i = keys.size(); i-- > 0;) {
        ASSERT_EQ(del(keys[i]), 0) << errors();
        ASSERT_EQ(check(), "") << "after removing " << keys[i];
    }
    EXPECT_EQ(tree->root, BT_FIRST_ROOT);
    EXPECT_EQ(contents(tree).size(), 0u);
}

TEST_F(BTree, RemoveNeedsALog) {
    ASSERT_EQ(put("a", "1"), 0);
    bt_set_log(tree, nullptr);
    EXPECT_EQ(del("a"), -1);
    EXPECT_NE(errors().find("No log"), std::string::npos);
    bt_set_log(tree, redo);
}

TEST_F(BTree, PrefixWalks) {
    // The family takes 80 bytes an item (4 directory, 12 key, 64 data), 16000 in all, so it needs
    // at least four leaves.
    Model m;
    // A family of long keys with a shared prefix, so that its run spans leaves.
    for (int i = 0; i < 200; ++i) m["fam" + std::to_string(1000 + i)] = std::string(60, 'f');
    for (int i = 0; i < 50; ++i) m["a" + std::to_string(i)] = "a";
    for (int i = 0; i < 50; ++i) m["z" + std::to_string(i)] = "z";
    // These two keys are themselves prefixes of other keys, so a walk must return the exact match
    // together with the longer ones.
    m["fa"] = "short";
    m["fam"] = "exact";
    for (auto& [k, v] : m) ASSERT_EQ(put(k, v), 0) << errors();
    ASSERT_EQ(check(), "");
    // The expected result: keys sharing a prefix are contiguous in the map and start at
    // lower_bound of the prefix.
    auto range = [&](const std::string& p) {
        Model r;
        for (auto it = m.lower_bound(p); it != m.end() && it->first.compare(0, p.size(), p) == 0; ++it) r.insert(*it);
        return r;
    };
    // Some prefixes match nothing: "0" lies before the first key, "zz" after the last, and "fam12"
    // just past fam1199. An empty match still has to return 0.
    for (const std::string p : {"", "fam", "fam1", "fam11", "fam1199", "fam12", "f", "a", "z4", "zz", "0", "fa"}) {
        int rc = -1;
        EXPECT_EQ(contents(tree, p, &rc), range(p)) << "prefix \"" << p << "\"";
        EXPECT_EQ(rc, 0);
    }
    // A run that starts at the first key of a leaf: every leaf's first key as prefix.
    for (auto& [k, v] : m) {
        (void)v;
        EXPECT_EQ(contents(tree, k), range(k)) << k;
    }
    // A negative result of the function ends the walk with -1.
    auto p = S("fam");
    int calls = 0;
    EXPECT_EQ(bt_walk(
                  tree, p.data(),
                  [](const void*, const void*, void* u) { return ++*static_cast<int*>(u) == 3 ? -1 : 0; }, &calls),
              -1);
    // The third call returned -1, and no further item may be visited after it.
    EXPECT_EQ(calls, 3);
}

TEST_F(BTree, UnsignedKeyOrder) {
    // The explicit lengths matter for "\xff\x00", which would otherwise end at its zero byte.
    // Bytes from 0x80 up must sort after "A", and a key before its own extensions.
    const std::vector<std::string> keys = {std::string("\x80", 1), std::string("\x01", 1), std::string("\xff\x00", 2),
                                           std::string("\xff", 1), "", "A"};
    for (auto& k : keys) ASSERT_EQ(put(k, "v"), 0);
    std::vector<std::string> got;
    for (auto& [k, v] : contents(tree)) got.push_back(k), (void)v;
    EXPECT_EQ(got, (std::vector<std::string>{"", std::string("\x01", 1), "A", std::string("\x80", 1),
                                              std::string("\xff", 1), std::string("\xff\x00", 2)}));
}

TEST_F(BTree, ReopenKeepsTheTree) {
    // 500 items of 20 bytes do not fit in one leaf, so the reopened tree must take its root from
    // the file header.
    for (int i = 0; i < 500; ++i) ASSERT_EQ(put("k" + std::to_string(i), std::to_string(i)), 0);
    const Model before = contents(tree);
    ASSERT_EQ(bt_close(tree), 0) << errors();
    tree = nullptr;
    ASSERT_TRUE(open_tree()) << errors();
    EXPECT_EQ(contents(tree), before);
    EXPECT_EQ(check(), "");
}

TEST_F(BTree, StatAndPrint) {
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(bt_stat(tree), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "bt_stat: NNODE 1 SIZE 0 MIN 0 MAX 0 AVERAGE 0.00\n");
    ASSERT_EQ(put("a", "1"), 0);
    // The unprintable byte 0x01 appears as a dot in the output of bt_print, while the space in the
    // data is printed as it is.
    ASSERT_EQ(put(std::string("b\x01", 2), "x y"), 0);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(bt_stat(tree), 0);
    ASSERT_EQ(bt_print(tree), 0);
    // Two items: directory 8, strings 8 + 8 and 8 + 8.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "bt_stat: NNODE 1 SIZE 40 MIN 40 MAX 40 AVERAGE 40.00\n"
              "bt_print:\nPage 9:\na 1\nb. x y\n");
}

TEST_F(BTree, ChangesNeedAnOpenLog) {
    ASSERT_EQ(put("a", "1"), 0);
    ASSERT_EQ(log_set_state(redo, LOG_REPLAYING), 0);
    EXPECT_EQ(put("b", "2"), -1);
    EXPECT_NE(errors().find("Wrong state (4)"), std::string::npos) << errors();
    // A refused insert is an ordinary error: the tree is not marked broken, and the same key goes
    // in once the log is open again.
    EXPECT_FALSE(bt_broken());
    err_clear();
    ASSERT_EQ(log_set_state(redo, LOG_OPEN), 0);
    EXPECT_EQ(put("b", "2"), 0) << errors();
}

TEST_F(BTree, VersionAtOrBelowZeroIsRefused) {
    bt_close(tree);
    tree = nullptr;
    std::string f = testing_support::read_file(path);
    // Zeroes the version field in the first four bytes of the header and leaves the rest of the
    // file as it was.
    base::store_u32le(&f[0], 0);
    dir.write("t.bt", f);
    EXPECT_EQ(bt_open(path.c_str(), 0, KIND), nullptr);
    EXPECT_NE(errors().find("no valid version"), std::string::npos) << errors();
}

}  // namespace
