// The storage directory tree: format, allocation, tree files, redo, repair,
// check and listing.
#include "StoreListsSupport.h"

#include "FaultFs.h"
#include "QRNFSDSave.h"
#include "QRNPFSFileSystem.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>

namespace {

using namespace store_lists_test;
using testing_support::read_file;

// Nothing is formatted in advance: some tests begin with format_and_start, others write dir0 and
// dir1 by hand and start from those.
class DirectoryTest : public StoreFixture {
protected:
    // A failed ASSERT in here returns from this helper only, and the calling test keeps running.
    void format_and_start() {
        ASSERT_EQ(dir_format(data.c_str(), files.c_str()), 0) << errors();
        ASSERT_EQ(dir_start(data.c_str(), files.c_str(), redo), 0) << errors();
    }
    // Paths are copied into strings, so they stay usable after the tree is stopped. A failed
    // allocation adds "?", which keeps the result at n elements.
    std::vector<std::string> alloc(int n) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) {
            dir_node* leaf = dir_alloc();
            EXPECT_NE(leaf, nullptr) << errors();
            out.push_back(leaf ? leaf->path : "?");
        }
        return out;
    }
    // Puts n plain files into a leaf folder on disk.
    void put_files(const std::string& rel, int n) {
        // The files go straight to the disk past the tree, whose counts do not follow until a
        // repair.
        for (int i = 0; i < n; ++i) write_bytes(files + rel + "/f" + std::to_string(i), "x");
    }
};

TEST_F(DirectoryTest, HashBucketsAndShapes) {
    EXPECT_EQ(dir_hash(""), 0);
    EXPECT_EQ(dir_hash("/++"), 2069);
    EXPECT_EQ(dir_hash("/++/++"), 794);
    // A path is empty for the root, or has one or two parts of a slash and two name characters.
    // Dots, backslashes, spaces, a slash inside a part, a trailing slash and a third level are
    // refused, which keeps a stored path from leading out of the files directory.
    struct Case {
        const char* text;
        bool path;
    } cases[] = {
        {"", true},       {"/++", true},     {"/zz/-+", true},   {"/++/++/++", false}, {"/+", false},
        {"++", false},    {"/../x", false},  {"/..", false},     {"/+/", false},        {"/++/", false},
        {"/a\\b", false}, {"//++", false},   {"/+ ", false},
    };
    for (const Case& c : cases) EXPECT_EQ(dir_path_valid(c.text), c.path) << c.text;
    // An archive name has exactly 8 characters: 7 and 9 are refused, and so are dots and slashes
    // at the right length.
    EXPECT_TRUE(dir_archive_name_valid("S3Mo2U++"));
    EXPECT_FALSE(dir_archive_name_valid("S3Mo2U+"));
    EXPECT_FALSE(dir_archive_name_valid("../../xy"));
    EXPECT_FALSE(dir_archive_name_valid("S3Mo2U+++"));
}

TEST_F(DirectoryTest, FormatMakesOneLeafInBothTreeFiles) {
    ASSERT_EQ(dir_format(data.c_str(), files.c_str()), 0) << errors();
    EXPECT_TRUE(fs::is_directory(files + "/++/++"));
    const std::string d0 = read_file(data + "/dir0"), d1 = read_file(data + "/dir1");
    // A tree file has a 16-byte head that starts with the time word, then 15 bytes for each node,
    // here the root, "/++" and "/++/++": 16 + 45 = 61 bytes.
    ASSERT_EQ(d0.size(), 16u + 3 * 15);
    ASSERT_EQ(d1.size(), d0.size());
    // The first 4 bytes hold the time and differ between the two saves, so the comparison starts
    // behind them.
    EXPECT_EQ(d0.substr(4), d1.substr(4));
    EXPECT_EQ(d0.substr(4), tree_file(0, 1, {{"", 1, 0}, {"/++", 1, 0}, {"/++/++", 0, 0}}).substr(4));
    const uint32_t t0 = time_word(data + "/dir0"), t1 = time_word(data + "/dir1");
    // dir1 must be strictly newer: on equal times a start picks dir0. It also means that the first
    // save after a format goes to dir0.
    EXPECT_GT(t1, t0);
    EXPECT_LE(t1 - t0, 2u);

    // A files directory that holds anything but dot files is refused.
    write_bytes(root.file("other/.keep"), "");
    EXPECT_EQ(dir_format(data.c_str(), root.file("other").c_str()), 0) << errors();
    write_bytes(root.file("busy/x"), "");
    EXPECT_EQ(dir_format(data.c_str(), root.file("busy").c_str()), -1);
    EXPECT_NE(errors().find("is not empty"), std::string::npos) << errors();
}

TEST_F(DirectoryTest, AllocationSequenceFromAFreshFormat) {
    format_and_start();
    // With growth g a leaf takes g files, a folder g leaves and the root g folders, so the tree
    // holds g * g * g files. Growth 1 is full after one allocation and growth 2 after 2 * 2 * 2 =
    // 8, which is why the 2nd and the 9th allocation raise it. Names are handed out in the order
    // "++", "+-", "+0".
    const std::vector<std::string> expected = {"/++/++", "/++/++", "/++/+-", "/++/+-", "/+-/++", "/+-/++",
                                               "/+-/+-", "/+-/+-", "/++/++", "/++/+-", "/+-/++", "/++/+0"};
    const int growth_after[] = {1, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3};
    for (size_t i = 0; i < expected.size(); ++i) {
        dir_node* leaf = dir_alloc();
        ASSERT_NE(leaf, nullptr) << errors();
        EXPECT_EQ(std::string(leaf->path), expected[i]) << "allocation " << i + 1;
        EXPECT_EQ(dir_growth(), growth_after[i]) << "allocation " << i + 1;
    }
    EXPECT_TRUE(dir_changed());
    // New folders reach the disk only with dir_sync.
    EXPECT_FALSE(fs::exists(files + "/+-"));
    ASSERT_EQ(dir_sync(), 0) << errors();
    for (const char* p : {"/++/+-", "/+-/++", "/+-/+-", "/++/+0"}) EXPECT_TRUE(fs::is_directory(files + p)) << p;
    EXPECT_EQ(tree_fault(files), "");
    const Listing l = list_tree();
    EXPECT_EQ(l.text.substr(0, l.text.find('\n')), "Max. files per level: 27 9 3 ");
    // The root counts all 12 files. "/++" has 7 of them, from allocations 1 to 4, 9, 10 and 12,
    // and "/++/+0" only the last one.
    EXPECT_EQ(l.nodes.at("").nfiles, 12);
    EXPECT_EQ(l.nodes.at("/++").nfiles, 7);
    EXPECT_EQ(l.nodes.at("/++/+0").nfiles, 1);
    EXPECT_NE(l.text.find("\t\t\"/++/++\": NFILES 3 NDIR 0\n"), std::string::npos) << l.text;

    // The tree survives a flush and a restart without any redo.
    ASSERT_EQ(writer_flush(), 0) << errors();
    const std::string before = l.text;
    ASSERT_EQ(restart(), 0) << errors();
    EXPECT_EQ(list_tree().text, before);
    EXPECT_EQ(dir_growth(), 3);

    ::testing::internal::CaptureStdout();
    // The tree has 8 nodes, the root, 2 folders and 5 leaves, spread over 4096 buckets: 4096 - 8 =
    // 4088 are empty and no bucket holds more than one.
    dir_statistics();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Directory statistics: number 8 max 1 (0) null 4088\n");
}

// The folders dir_sync makes are on the disk when it returns (an image of a
// crash right then holds them all), and so are the folders it made before a
// later one failed.
TEST_F(DirectoryTest, FoldersMadeBySyncAreDurable) {
    using testing_support::CrashRecorder;
    using testing_support::FaultInjector;
    using testing_support::ScopedIoHook;
    // A fresh tree and allocations enough for several new level-1 folders
    // and leaves below them: the paths of the folders dir_sync has to make.
    auto fresh = [&](std::vector<std::string>& made) {
        // dir_format refuses a files directory with folders in it, so the old tree is stopped and
        // its folders are removed first. The same 60 allocations follow, so each round asks
        // dir_sync for the same folders.
        dir_stop();
        fs::remove_all(files);
        fs::create_directories(files);
        format_and_start();
        // Several allocations share a leaf, and the set reduces them to one path each.
        std::set<std::string> leaves;
        for (const std::string& leaf : alloc(60)) leaves.insert(leaf);
        made.clear();
        for (const std::string& leaf : leaves) {
            if (!fs::exists(files + leaf)) made.push_back(leaf);
            // The first three characters are the level-1 folder: "/+-/++" gives "/+-". It is added
            // once, however many leaves lie below it. A leaf can come before its parent in made,
            // so the order of made is not the order of creation.
            const std::string level1 = leaf.substr(0, 3);
            if (!fs::exists(files + level1) && std::find(made.begin(), made.end(), level1) == made.end())
                made.push_back(level1);
        }
    };
    std::vector<std::string> made;
    fresh(made);
    // Six or more folders keep the failing positions 2, 4 and last apart in the second half of the
    // test.
    ASSERT_GE(made.size(), 6u);
    const std::string image = root.file("image");
    {
        CrashRecorder recorder(files);
        ScopedIoHook hook({&recorder});
        ASSERT_EQ(dir_sync(), 0) << errors();
        fs::remove_all(image);
        // The image is rebuilt from the recorded operations without those that were not synced, so
        // a folder whose creation was not made durable does not appear in it.
        recorder.build_image(image, {.lose_unsynced = true});
    }
    for (const std::string& folder : made) EXPECT_TRUE(fs::is_directory(image + folder)) << folder;

    // The kth folder fails: the ones made before it are durable all the same.
    for (int k : {2, 4, int(made.size())}) {
        SCOPED_TRACE("mkdir " + std::to_string(k) + " fails");
        fresh(made);
        CrashRecorder recorder(files);
        FaultInjector faults;
        // Counting starts afresh with each injector, so k refers to the kth folder this dir_sync
        // makes.
        faults.fail_nth(pfs_io::Op::mkdir, k, EIO);
        {
            ScopedIoHook hook({&faults, &recorder});
            EXPECT_EQ(dir_sync(), -1);
            fs::remove_all(image);
            recorder.build_image(image, {.lose_unsynced = true});
        }
        err_clear();
        int durable = 0;
        // Only folders that exist on the live disk are expected in the image. dir_sync stops at
        // the first failure, so there are exactly k - 1 of them; with k = 4, three.
        for (const std::string& folder : made)
            if (fs::is_directory(files + folder)) {
                EXPECT_TRUE(fs::is_directory(image + folder)) << folder;
                ++durable;
            }
        EXPECT_EQ(durable, k - 1);
    }
}

TEST_F(DirectoryTest, AddAndRemoveFileCountAlongThePath) {
    format_and_start();
    dir_node* leaf = dir_lookup("/++/++");
    ASSERT_NE(leaf, nullptr);
    ASSERT_EQ(dir_add_file(leaf), 0);
    ASSERT_EQ(dir_add_file(leaf), 0);
    ASSERT_EQ(dir_remove_file(leaf), 0);
    // Two adds and one removal leave 1, and the same 1 must appear in the leaf, its folder and the
    // root, because a change is counted on the whole path up.
    EXPECT_EQ(leaf->nfiles, 1);
    EXPECT_EQ(dir_lookup("/++")->nfiles, 1);
    EXPECT_EQ(dir_lookup("")->nfiles, 1);
    EXPECT_EQ(dir_lookup("/zz"), nullptr);
    EXPECT_EQ(std::string(dir_files_path()), files);
    EXPECT_EQ(std::string(dir_full_path(leaf)), files + "/++/++");
}

// Which tree file restore picks, and where the next save goes.
TEST_F(DirectoryTest, RestorePicksTheNewerFileAndSavesIntoTheOther) {
    ASSERT_EQ(dir_format(data.c_str(), files.c_str()), 0);
    // The two trees differ only in their file counts, 0 and 4, so the root's count tells which
    // file was loaded.
    const std::string body0 = tree_file(0, 1, {{"", 1, 0}, {"/++", 1, 0}, {"/++/++", 0, 0}});
    const std::string body1 = tree_file(0, 1, {{"", 1, 4}, {"/++", 1, 4}, {"/++/++", 0, 4}});
    struct Case {
        uint32_t t0, t1;
        int picked;  // -1: none valid
    } cases[] = {{0, 5, 1}, {7, 7, 0}, {9, 3, 0}, {0, 0, -1}};
    // A time of 0 marks a file that must not be used: {0, 5} picks dir1 and {0, 0} leaves nothing
    // to start from. Otherwise the higher time wins, and the tie {7, 7} goes to dir0.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.t0) + " " + std::to_string(c.t1));
        std::string f0 = body0, f1 = body1;
        base::store_u32le(f0.data(), c.t0);
        base::store_u32le(f1.data(), c.t1);
        write_bytes(data + "/dir0", f0);
        write_bytes(data + "/dir1", f1);
        err_clear();
        if (c.picked < 0) {
            EXPECT_EQ(dir_start(data.c_str(), files.c_str(), redo), -1);
            EXPECT_NE(errors().find("Neither tree file"), std::string::npos) << errors();
            continue;
        }
        ASSERT_EQ(dir_start(data.c_str(), files.c_str(), redo), 0) << errors();
        EXPECT_EQ(dir_lookup("")->nfiles, c.picked == 0 ? 0 : 4);
        // The allocation changes the tree, so that dir_flush has something to save.
        ASSERT_NE(dir_alloc(), nullptr);
        ASSERT_EQ(dir_flush(), 0) << errors();
        const int other = 1 - c.picked;
        const uint32_t kept = c.picked == 0 ? c.t0 : c.t1;
        EXPECT_EQ(time_word(data + "/dir" + std::to_string(c.picked)), kept) << "the picked file is left alone";
        // The new save needs a higher time than the file it was loaded from, or the next start
        // would pick the older tree again.
        EXPECT_GT(time_word(data + "/dir" + std::to_string(other)), kept);
        dir_stop();
    }
}

// The clock steps back: the next save still outranks the file it replaces.
TEST_F(DirectoryTest, ClockGoingBackKeepsTheNewestSave) {
    ASSERT_EQ(dir_format(data.c_str(), files.c_str()), 0);
    // Both files are stamped about eleven days ahead, so a save stamped with the plain clock would
    // rank below them and be ignored by the next start.
    const uint32_t future = uint32_t(std::time(nullptr)) + 1000000;
    std::string f0 = tree_file(future, 1, {{"", 1, 0}, {"/++", 1, 0}, {"/++/++", 0, 0}});
    std::string f1 = tree_file(future - 10, 1, {{"", 1, 0}, {"/++", 1, 0}, {"/++/++", 0, 0}});
    write_bytes(data + "/dir0", f0);
    write_bytes(data + "/dir1", f1);
    ASSERT_EQ(dir_start(data.c_str(), files.c_str(), redo), 0) << errors();
    for (int round = 0; round < 3; ++round) {
        ASSERT_NE(dir_alloc(), nullptr);
        ASSERT_EQ(writer_flush(), 0) << errors();
        const int files_now = round + 1;
        ASSERT_EQ(restart(), 0) << errors();
        // writer_flush leaves no redo records to make up for a wrong choice, so the count is right
        // only if the start picked the file saved in this round.
        EXPECT_EQ(dir_lookup("")->nfiles, files_now) << "round " << round;
    }
    // Saves alternate: round 0 goes to dir1, round 1 to dir0, round 2 to dir1. dir0 was therefore
    // rewritten once, with a time above that of dir1, which was already above future.
    EXPECT_GT(time_word(data + "/dir0"), future);
}

TEST_F(DirectoryTest, BadTreeFilesAreReportedNotRead) {
    ASSERT_EQ(dir_format(data.c_str(), files.c_str()), 0);
    // Nodes are stored parent first, and a child count says how many follow, so a root with 2
    // children and one stored runs into the end of the file. The cut at 50 bytes lands 4 bytes
    // into the third node, since 16 + 2 * 15 = 46. A folder with one child must call it "++", so
    // "/+-" there is damage.
    struct Case {
        const char* what;
        std::string bytes;
        const char* report;
    } cases[] = {
        {"cut in a node", tree_file(5, 1, {{"", 1, 0}, {"/++", 1, 0}, {"/++/++", 0, 0}}).substr(0, 50), "could not be read completely"},
        {"more children than stored", tree_file(5, 1, {{"", 2, 0}, {"/++", 1, 0}, {"/++/++", 0, 0}}), "could not be read completely"},
        {"a child below a leaf", tree_file(5, 1, {{"", 1, 0}, {"/++", 1, 0}, {"/++/++", 1, 0}, {"/++/++", 0, 0}}),
         "tree file is damaged"},
        {"path outside the shape", tree_file(5, 1, {{"", 1, 0}, {"/..", 1, 0}, {"/../++", 0, 0}}), "tree file is damaged"},
        {"path of another parent", tree_file(5, 1, {{"", 1, 0}, {"/++", 1, 0}, {"/+-/++", 0, 0}}), "tree file is damaged"},
        {"a child named past its parent's count", tree_file(5, 1, {{"", 1, 0}, {"/+-", 1, 0}, {"/+-/++", 0, 0}}),
         "tree file is damaged"},
        {"a path twice", tree_file(5, 1, {{"", 2, 0}, {"/++", 0, 0}, {"/++", 0, 0}}), "tree file is damaged"},
        {"negative count", tree_file(5, 1, {{"", -1, 0}}), "tree file is damaged"},
        {"limits that do not fit", tree_file(5, 0, {{"", 0, 0}}), "tree file is damaged"},
        {"shorter than its limits", tree_file(5, 1, {}).substr(0, 10), "could not be read completely"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(data + "/dir0", c.bytes);
        // The time 0 rules dir1 out, so the start cannot fall back on it and has to report the
        // damage in dir0.
        write_bytes(data + "/dir1", tree_file(0, 1, {{"", 0, 0}}));
        err_clear();
        EXPECT_EQ(dir_start(data.c_str(), files.c_str(), redo), -1);
        EXPECT_NE(errors().find(c.report), std::string::npos) << errors();
        dir_stop();
    }
}

// The records of the allocations, replayed over the tree they were made on,
// give the same tree; replayed once more they change nothing.
TEST_F(DirectoryTest, RedoReplaysOnceAndOnlyOnce) {
    format_and_start();
    alloc(12);
    const std::string after = list_tree().text;
    // Not flushed: the tree files still hold the formatted tree.
    dir_stop();
    ASSERT_EQ(restart(), 0) << errors();
    EXPECT_EQ(list_tree().text, after);
    EXPECT_TRUE(fs::is_directory(files + "/++/+0")) << "replay makes the folders";
    // The records meet a tree that already contains them. They carry counts and paths that are
    // checked against the tree, so a change already made is noticed and not applied again.
    ASSERT_EQ(replay_redo(redo), 0) << errors();
    EXPECT_EQ(list_tree().text, after);
    EXPECT_EQ(tree_fault(files), "");

    // The same after a flush that saved the tree without a checkpoint.
    ASSERT_EQ(dir_flush(), 0);
    ASSERT_EQ(restart(), 0) << errors();
    EXPECT_EQ(list_tree().text, after);
}

TEST_F(DirectoryTest, RedoRecordsAreChecked) {
    format_and_start();
    auto record = [](int32_t op, int32_t count, const char* path, const char* parent) {
        // The operation is at byte 0, the count at 4, the path at 8 and the parent at 15. Path and
        // parent take at most 7 bytes, so "/++/++/" fills its field and leaves no closing zero.
        std::string r(DIR_RECORD_SIZE, '\0');
        base::store_u32le(r.data(), uint32_t(op));
        base::store_u32le(r.data() + 4, uint32_t(count));
        std::string(path).copy(r.data() + 8, 7);
        std::string(parent).copy(r.data() + 15, 7);
        return r;
    };
    // The string is taken by value and lives until dir_redo returns, which the pointer in the
    // entry relies on. The length comes from the string, so a shortened record reports its real
    // size.
    auto redo_of = [](std::string r) {
        log_entry e{DIR_LOG_IDENT, int32_t(r.size()), r.data()};
        return dir_redo(&e);
    };
    // A count that does not match only warns.
    EXPECT_EQ(redo_of(record(DIR_OP_FILE_ADDED, 5, "/++/++", "")), 0);
    EXPECT_EQ(dir_lookup("/++/++")->nfiles, 0);
    EXPECT_NE(errors().find("Already created in \"/++/++\" (5, 0)"), std::string::npos) << errors();
    EXPECT_EQ(redo_of(record(DIR_OP_FILE_REMOVED, 0, "/++/++", "")), 0);
    EXPECT_EQ(dir_lookup("")->nfiles, 0) << "no count goes below 0";
    err_clear();
    // Creating a folder that exists is normal in a repeated replay and only warns. A parent or
    // leaf unknown to the tree cannot come from a repeat, so the two records after this one fail.
    EXPECT_EQ(redo_of(record(DIR_OP_CREATED, 0, "/++", "")), 0);
    EXPECT_NE(errors().find("Already created \"/++\""), std::string::npos) << errors();
    err_clear();
    EXPECT_EQ(redo_of(record(DIR_OP_CREATED, 0, "/+-/++", "/+-")), -1);
    EXPECT_NE(errors().find("names a folder that the directory tree does not hold"), std::string::npos) << errors();
    err_clear();
    EXPECT_EQ(redo_of(record(DIR_OP_FILE_ADDED, 0, "/zz/zz", "")), -1);
    EXPECT_NE(errors().find("names a folder that the directory tree does not hold"), std::string::npos);
    struct Bad {
        std::string rec;
        const char* report;
    } bad[] = {
        {record(DIR_OP_FILE_ADDED, 0, "/++/++", "").substr(0, 20), "Wrong log record size (20)"},
        {record(9, 0, "/++/++", ""), "Undefined operation (9)"},
        {record(DIR_OP_CREATED, 0, "/../..", ""), "Wrong directory"},
        {record(DIR_OP_CREATED, 0, "/++/++/", "/++/++"), "Wrong directory"},
    };
    for (const Bad& b : bad) {
        err_clear();
        EXPECT_EQ(redo_of(b.rec), -1);
        EXPECT_NE(errors().find(b.report), std::string::npos) << errors();
    }
    // Delete: the folder goes, and a second replay only warns.
    err_clear();
    ASSERT_EQ(redo_of(record(DIR_OP_CREATED, 0, "/++/+-", "/++")), 0) << errors();
    // Replay makes and removes folders on the disk at once, unlike dir_alloc, whose folders wait
    // for dir_sync.
    EXPECT_TRUE(fs::is_directory(files + "/++/+-"));
    ASSERT_EQ(redo_of(record(DIR_OP_DELETED, 0, "/++/+-", "")), 0) << errors();
    EXPECT_EQ(dir_lookup("/++/+-"), nullptr);
    EXPECT_FALSE(fs::exists(files + "/++/+-"));
    ASSERT_EQ(redo_of(record(DIR_OP_DELETED, 0, "/++/+-", "")), 0) << errors();
    EXPECT_NE(errors().find("Already deleted \"/++/+-\""), std::string::npos) << errors();
}

// The repair callback has no argument for user data, so the results go through this global, which
// has to be emptied before each repair.
std::vector<std::string> g_found;
int collect(const char* leaf_path, const char* rel, const char* name) {
    g_found.push_back(std::string(rel) + " " + name + " " + leaf_path);
    return std::string(name) == "stop" ? -1 : 0;
}

TEST_F(DirectoryTest, RepairRebuildsFromTheDisk) {
    // Level-1 folders "++" and "+0" (no "+-"): "+0" is not part of the tree.
    put_files("/++/++", 2);
    put_files("/++/+-", 3);
    put_files("/++/+0", 1);
    put_files("/+0/++", 5);
    write_bytes(files + "/++/++/.hidden", "");
    fs::create_directories(files + "/incoming");
    g_found.clear();
    ASSERT_EQ(dir_repair(data.c_str(), files.c_str(), collect), 0) << errors();
    // The 2 + 3 + 1 files below "/++" are reported. The hidden file, the "incoming" folder and the
    // 5 files below "/+0" are not.
    EXPECT_EQ(g_found.size(), 6u);
    EXPECT_NE(std::find(g_found.begin(), g_found.end(), "/++/+- f2 " + files + "/++/+-"), g_found.end());
    ASSERT_EQ(dir_start(data.c_str(), files.c_str(), redo), 0) << errors();
    const Listing l = list_tree();
    EXPECT_EQ(l.text.substr(0, l.text.find('\n')), "Max. files per level: 27 9 3 ");
    // The root, "/++" and its three leaves. Children must follow the name order without a gap:
    // "/++" has "++", "+-" and "+0" and keeps all three, while the root has no "+-" and stops
    // after "++".
    EXPECT_EQ(l.nodes.size(), 5u);
    EXPECT_EQ(l.nodes.at("").nfiles, 6);
    EXPECT_EQ(l.nodes.at("").nchild, 1);
    EXPECT_EQ(l.nodes.at("/++").nchild, 3);
    EXPECT_EQ(l.nodes.count("/+0"), 0u);
    EXPECT_EQ(dir_check(), 0) << errors();
    dir_stop();

    // A negative callback result aborts the repair.
    write_bytes(files + "/++/+-/stop", "");
    g_found.clear();
    EXPECT_EQ(dir_repair(data.c_str(), files.c_str(), collect), -1);
}

TEST_F(DirectoryTest, CheckReportsEachDifference) {
    struct Case {
        const char* what;
        std::vector<FileNode> tree;
        std::vector<std::pair<std::string, int>> disk;  // leaf folder, files in it
        std::vector<const char*> reports;
    } cases[] = {
        {"agrees", {{"", 1, 2}, {"/++", 1, 2}, {"/++/++", 0, 2}}, {{"/++/++", 2}}, {}},
        {"folder on disk not in the tree",
         {{"", 1, 0}, {"/++", 1, 0}, {"/++/++", 0, 0}},
         {{"/++/++", 0}, {"/+-/++", 0}},
         {"is not in the directory tree", "number of folders"}},
        {"folder in the tree not on disk",
         {{"", 1, 0}, {"/++", 2, 0}, {"/++/+-", 0, 0}, {"/++/++", 0, 0}},
         {{"/++/++", 0}},
         {"number of folders"}},
        {"file count", {{"", 1, 1}, {"/++", 1, 1}, {"/++/++", 0, 1}}, {{"/++/++", 3}}, {"number of files below"}},
        {"leaf above its limit", {{"", 1, 2}, {"/++", 1, 2}, {"/++/++", 0, 2}}, {{"/++/++", 2}}, {"unexpected number of archives"}},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own files directory, so that folders of an earlier case do not count
        // as differences.
        const std::string f = root.file("files" + std::to_string(k++));
        fs::create_directories(f);
        for (const auto& [leaf, n] : c.disk) {
            fs::create_directories(f + leaf);
            for (int i = 0; i < n; ++i) write_bytes(f + leaf + "/a" + std::to_string(i), "");
        }
        // This is the limit of files in a leaf. With 3 the two files of the first case fit; with 1
        // the same tree and disk agree with each other but exceed the limit, so that report comes
        // from the limit alone.
        const int32_t a = std::string(c.what) == "leaf above its limit" ? 1 : 3;
        write_bytes(data + "/dir0", tree_file(5, a, c.tree));
        write_bytes(data + "/dir1", tree_file(0, 1, {}));
        err_clear();
        // The start succeeds even where tree and disk differ; the comparison with the disk is left
        // to dir_check.
        ASSERT_EQ(dir_start(data.c_str(), f.c_str(), redo), 0) << errors();
        EXPECT_EQ(dir_check(), c.reports.empty() ? 0 : -1);
        for (const char* r : c.reports) EXPECT_NE(errors().find(r), std::string::npos) << r << ": " << errors();
        dir_stop();
    }
}

TEST_F(DirectoryTest, FailedSaveLeavesTheOtherFileInCharge) {
    format_and_start();
    alloc(3);
    // dir1 got the second save of the format: the next save goes to dir0.
    testing_support::FaultInjector faults;
    // The second write to dir0 fails, so the save breaks off after its first write has reached the
    // file.
    faults.only_paths_containing("dir0").fail_nth(pfs_io::Op::write, 2, ENOSPC);
    {
        testing_support::ScopedIoHook hook({&faults});
        EXPECT_EQ(dir_flush(), -1);
    }
    EXPECT_EQ(time_word(data + "/dir0"), 0u) << "a save cut short is never picked";
    // The tree still counts as changed after the failed save, so a later flush does not skip it.
    EXPECT_TRUE(dir_changed());
    err_clear();
    ASSERT_EQ(restart(), 0) << errors();
    // The restart loads the formatted tree from dir1, which has no files, and replays the three
    // allocations from the redo log: 0 + 3 = 3.
    EXPECT_EQ(dir_lookup("")->nfiles, 3) << "dir1 and the redo log";
}

}  // namespace
