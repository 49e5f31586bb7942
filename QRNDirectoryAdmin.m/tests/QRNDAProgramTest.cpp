// QRNDirectoryAdmin run as a user runs it, on a store made by the file
// server: the listing and the check against the archives on disk, a file
// counted without its archive (which the check finds and -remove mends), the
// directories the command line refuses, a repair and a new tree.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "Loopback.h"
#include "QRNFSServedStore.h"
#include "QRNFSStoreCheck.h"
#include "TempDir.h"

#if defined(QRNDA_PROGRAM) && defined(QRNFS_PROGRAM) && defined(QRN_PUT_PROGRAM)

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fixed time zone and no value for QRN_TRACE keep the caller's environment from changing the
// output the tests compare.
RunResult da(const std::vector<std::string>& args) {
    return run_program(QRNDA_PROGRAM, args, {{"TZ", "UTC"}, {"QRN_TRACE", std::nullopt}}, 120s);
}

struct Listed {
    int depth, files, dirs;
};
// The rows of a listing by directory, after its first line.
std::map<std::string, Listed> parse_list(const std::string& out, std::string& first) {
    std::istringstream in(out);
    std::getline(in, first);
    std::map<std::string, Listed> rows;
    // The leading tabs give the depth: two tabs, then "/ab/cd": NFILES 3 NDIR 0, become depth 2,
    // files 3, dirs 0. A negative file count is accepted, so it shows up as a wrong number and not
    // as a bad line.
    const std::regex row("(\t*)\"([^\"]*)\": NFILES (-?[0-9]+) NDIR ([0-9]+)");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) {
            // Kept under a key no directory has, so a malformed line stays visible in the map with
            // zero counts.
            rows["bad line: " + line] = {};
            continue;
        }
        rows[m[2]] = {int(m[1].length()), std::stoi(m[3]), std::stoi(m[4])};
    }
    return rows;
}

// The store is made once for the suite, because that needs a running server. Each test then works
// on its own copy, so a test may damage the tree without affecting the next one.
class DirectoryAdmin : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        golden_ = new TempDir;
        store_test::ServedStore s(golden_->str(), QRNFS_PROGRAM);
        std::string error;
        // Each step runs only if the ones before it succeeded, so error still holds the text of
        // the first failure.
        bool ok = s.format(error) && s.start(error);
        for (int i = 0; ok && i < 3; ++i) {
            // The three inputs are 300 bytes of 'x', 'y' and 'z', so no two have the same content.
            const std::string file = golden_->write("in" + std::to_string(i), std::string(300, 'x' + char(i)));
            ok = s.put(QRN_PUT_PROGRAM, file, "DA_TEST_VERSION_" + std::to_string(i) + "___",
                       "DA_TEST_ELEMENT_" + std::to_string(i) + "___", true, error);
        }
        // The server is stopped only after the wait has succeeded; the copies are taken from a
        // stopped store, as the command needs.
        ok = ok && s.wait_classified(error) && s.stop(error);
        // SetUp takes an empty string for success, so a failure without a text must be given one.
        if (!ok) golden_error_ = error.empty() ? "store not made" : error;
    }
    static void TearDownTestSuite() {
        delete golden_;
        golden_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure here ends SetUp before the copy, and the test body is not run.
        ASSERT_EQ(golden_error_, "");
        store_test::copy_store(golden_->str(), dir_.str());
    }
    RunResult run(const std::vector<std::string>& command) {
        std::vector<std::string> args = {data_, "-files", files_};
        args.insert(args.end(), command.begin(), command.end());
        return da(args);
    }

    static inline TempDir* golden_ = nullptr;
    static inline std::string golden_error_;
    TempDir dir_;
    // dir_ must stay declared above these two, since members are initialised in order of
    // declaration and both paths are built from it.
    std::string data_ = dir_.file("data"), files_ = dir_.file("files");
};

TEST_F(DirectoryAdmin, ListAndCheckAgreeWithTheArchivesOnDisk) {
    RunResult r = run({"-list"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string first;
    const auto rows = parse_list(r.out, first);
    EXPECT_TRUE(std::regex_match(first, std::regex("Max\\. files per level: [0-9]+ [0-9]+ [0-9]+ "))) << first;
    // The root is listed with an empty name, so its key is the empty string.
    ASSERT_TRUE(rows.count("")) << r.out;
    EXPECT_EQ(rows.at("").depth, 0);
    // The root counts the files of the whole tree, here the three put by SetUpTestSuite.
    EXPECT_EQ(rows.at("").files, 3) << r.out;
    store_check::Dump d;
    std::string error;
    ASSERT_TRUE(store_check::dump(data_, files_, d, error)) << error;
    std::istringstream elems(d.elements);
    for (std::string line; std::getline(elems, line);) {
        std::istringstream w(line);
        std::string id, dir, name;
        w >> id >> dir >> name;
        // Drops the first and last character, the marks around the directory, so that it can be
        // compared with the keys of rows.
        dir = dir.substr(1, dir.size() - 2);
        ASSERT_TRUE(rows.count(dir)) << dir << "\n" << r.out;
        EXPECT_EQ(rows.at(dir).depth, 2) << dir;
        // A leaf counts the archives it holds.
        int on_disk = 0;
        for (const auto& e : fs::directory_iterator(files_ + dir)) on_disk += e.is_regular_file();
        EXPECT_EQ(rows.at(dir).files, on_disk) << dir;
        // The parent must be listed as well: for "/ab/cd" the first three characters give "/ab".
        EXPECT_TRUE(rows.count(dir.substr(0, 3))) << r.out;
    }
    RunResult c = run({"-check"});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, "");
    // -data names the data folder too.
    RunResult named = da({"-files", files_, "-list", "-data", data_});
    EXPECT_EQ(named.status, 0) << named.err;
    // The order of the options makes no difference to the listing.
    EXPECT_EQ(named.out, r.out);
}

TEST_F(DirectoryAdmin, AFileCountedWithoutItsArchiveIsFoundByTheCheckAndRemoved) {
    const std::string before = run({"-list"}).out;
    // With no directory given, the program chooses the leaf itself, so the test has to find it by
    // comparing the two listings.
    RunResult a = run({"-add"});
    ASSERT_EQ(a.status, 0) << a.err;
    const std::string after = run({"-list"}).out;
    std::string first;
    auto rows_before = parse_list(before, first), rows_after = parse_list(after, first);
    EXPECT_EQ(rows_after.at("").files, rows_before.at("").files + 1) << after;
    std::string grown;
    // The leaf that grew is either new in the second listing or has another count than in the
    // first.
    for (const auto& [path, l] : rows_after)
        if (l.depth == 2 && (!rows_before.count(path) || rows_before.at(path).files != l.files)) grown = path;
    ASSERT_NE(grown, "") << before << after;

    // The leaf now counts one file more than it holds on disk, which the check must report.
    RunResult c = run({"-check"});
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.err, "");
    RunResult rm = run({"-remove", grown});
    EXPECT_EQ(rm.status, 0) << rm.err;
    EXPECT_EQ(run({"-check"}).status, 0);
    EXPECT_EQ(store_check::check(data_, files_), "");

    // A directory named: counted there, then taken off again.
    ASSERT_EQ(run({"-add", grown}).status, 0);
    // The removal above undid the first -add, so adding again must reach the same count as after
    // that one, not one more.
    EXPECT_EQ(parse_list(run({"-list"}).out, first).at(grown).files, rows_after.at(grown).files);
    ASSERT_EQ(run({"-remove", grown}).status, 0);
    EXPECT_EQ(run({"-check"}).status, 0);
}

// A folder the check cannot read is named with its cause: it is neither a
// tree that does not match nor a reason to rebuild the store.
TEST_F(DirectoryAdmin, AFolderThatCannotBeReadIsNamedNotARepair) {
    std::string first;
    const auto rows = parse_list(run({"-list"}).out, first);
    std::string level1, leaf;
    for (const auto& [path, l] : rows) {
        if (l.depth == 1 && level1.empty()) level1 = path;
        if (l.depth == 2 && leaf.empty()) leaf = path;
    }
    ASSERT_NE(level1, "");
    ASSERT_NE(leaf, "");
    // Two links that point at each other: resolving either one fails with "Too many levels of
    // symbolic links", for root too.
    fs::create_symlink("loop2", dir_.file("loop"));
    fs::create_symlink("loop", dir_.file("loop2"));
    // The cause must be named, and none of the texts for a damaged tree may appear, since a
    // rebuild would be the wrong advice for an unreadable folder.
    auto expect_named = [&](const RunResult& r, const std::string& said) {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("-repair"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("does not match"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("differs from the tree"), std::string::npos) << r.err;
    };
    // The files folder itself, a loop of links.
    expect_named(da({data_, "-files", dir_.file("loop"), "-check"}),
                 "Cannot get the status of \"" + dir_.file("loop") + level1.substr(0, 3) +
                     "\".\n  Too many levels of symbolic links");
    // A folder of the tree replaced by a loop of links.
    fs::rename(files_ + level1, dir_.file("moved"));
    // The real folder was moved aside, not deleted, so its archives can be put back below.
    fs::create_symlink(dir_.file("loop"), files_ + level1);
    expect_named(run({"-check"}), "Cannot get the status of \"" + files_ + level1 + "\".\n  Too many levels of symbolic links");
    // Removes the link itself, not what it points at, and frees the name for the folder to return
    // to.
    fs::remove(files_ + level1);
    fs::rename(dir_.file("moved"), files_ + level1);
    // With the folder back the check passes again, so the failed checks changed nothing in the
    // tree.
    EXPECT_EQ(run({"-check"}).status, 0);
    // A leaf that may not be listed (root lists every folder).
    if (::geteuid() != 0) {
        fs::permissions(files_ + leaf, fs::perms::none);
        expect_named(run({"-check"}), "Cannot list the folder \"" + files_ + leaf + "\".\n  Permission denied");
        // Access is given back so that the folder can be read and deleted with the test's
        // directory.
        fs::permissions(files_ + leaf, fs::perms::owner_all);
    }
}

TEST_F(DirectoryAdmin, DirectoriesRefusedOrNotThere) {
    const std::string before = run({"-list"}).out;
    struct Case {
        std::vector<std::string> args;
        const char* text;
    };
    // The first, third and fourth are refused for their form, "/abcdefg" for its length, all
    // before the store is opened. The last two are well formed and fail only when they are looked
    // up in the tree.
    const Case cases[] = {
        {{data_, "-files", files_, "-remove", "/../.."}, "Wrong storage directory \"/../..\"."},
        {{data_, "-files", files_, "-add", "/abcdefg"}, "Wrong storage directory \"/abcdefg\"."},
        {{data_, "-files", files_, "-add", "x"}, "Wrong storage directory \"x\"."},
        // -add takes what follows it, "-data" too.
        {{"-files", files_, "-add", "-data", data_}, "Wrong storage directory \"-data\"."},
        {{data_, "-files", files_, "-add", "/zz"}, "The directory \"/zz\" was asked for."},
        {{data_, "-files", files_, "-remove", "/zz/zz"}, "The directory \"/zz/zz\" was asked for."},
    };
    for (const Case& c : cases) {
        RunResult r = da(c.args);
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    }
    // A refused command must leave every count as it was.
    EXPECT_EQ(run({"-list"}).out, before);
    EXPECT_EQ(run({"-check"}).status, 0);
}

TEST_F(DirectoryAdmin, RepairRebuildsTheTreeAndFormatNeedsAnEmptyFilesFolder) {
    // Without these two files the tree cannot be listed, yet -repair still works because it does
    // not open the store.
    fs::remove(data_ + "/dir0");
    fs::remove(data_ + "/dir1");
    EXPECT_NE(run({"-list"}).status, 0);
    RunResult r = run({"-repair"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run({"-check"}).status, 0);
    std::string first;
    // The count of three comes back from the archives, the only place it is left after the
    // removal.
    EXPECT_EQ(parse_list(run({"-list"}).out, first).at("").files, 3);
    EXPECT_EQ(store_check::check(data_, files_), "");

    // The files folder still holds archives, so -format must fail and leave the repaired tree in
    // place, as the next check shows.
    RunResult f = run({"-format"});
    EXPECT_EQ(f.status, 1);
    EXPECT_NE(f.err, "");
    EXPECT_EQ(run({"-check"}).status, 0);

    // A new store: the tree of an empty files folder.
    const std::string data2 = dir_.file("new/data"), files2 = dir_.file("new/files");
    // Both folders are made beforehand and left empty; the data folder has no log yet, which
    // -format must accept.
    fs::create_directories(data2);
    fs::create_directories(files2);
    RunResult nf = da({data2, "-files", files2, "-format"});
    EXPECT_EQ(nf.status, 0) << nf.err;
    EXPECT_TRUE(fs::exists(data2 + "/dir0"));
}

}  // namespace

#endif
