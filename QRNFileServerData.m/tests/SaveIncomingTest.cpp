// The save file (backup and restore) and the incoming directory.
#include "StoreListsSupport.h"

#include "FaultFs.h"
#include "QRNFSDElement.h"
#include "QRNFSDIncoming.h"
#include "QRNFSDSave.h"
#include "QRNFSDVersion.h"
#include "QRNPFSFileSystem.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <utime.h>

namespace {

using namespace store_lists_test;
using testing_support::read_file;

// Builds one record header: kind, area and size as little-endian words at offsets 0, 4 and 8, and
// the name from offset 12. The string starts as zeros, so a shorter name ends in a zero, while a
// 500-byte name fills the whole field and leaves none.
std::string header(int32_t kind, int32_t area, int32_t size, const std::string& name) {
    std::string h(SAVE_HEADER_SIZE, '\0');
    base::store_u32le(h.data(), uint32_t(kind));
    base::store_u32le(h.data() + 4, uint32_t(area));
    base::store_u32le(h.data() + 8, uint32_t(size));
    name.copy(h.data() + 12, std::min<size_t>(name.size(), 500));
    return h;
}

// Every regular file under a folder with its content.
std::map<std::string, std::string> tree_of(const std::string& dir) {
    // Keys are paths relative to the folder. Folders themselves leave no entry, so a test that
    // cares about empty folders has to look for them separately.
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path().string());
    return out;
}

// The fixture starts and stops the log but not the version and element tables. A test that starts
// those must stop them itself before TearDown compares the shared region's total with its free
// size.
class SaveTest : public StoreFixture {};

TEST_F(SaveTest, SaveThenRestoreGivesTheTablesByteForByte) {
    // A store with a tree, versions and elements, flushed as the writer does.
    ASSERT_EQ(dir_format(data.c_str(), files.c_str()), 0);
    // SetUp has formatted only the log and the deleted list, so the tree and both tables are
    // formatted here before they are started.
    ASSERT_EQ(ver_format(data.c_str()), 0) << errors();
    ASSERT_EQ(elem_format(data.c_str()), 0) << errors();
    ASSERT_EQ(dir_start(data.c_str(), files.c_str(), redo), 0);
    ASSERT_EQ(ver_start(data.c_str(), redo), 0) << errors();
    ASSERT_EQ(elem_start(data.c_str(), redo), 0) << errors();
    auto id_of = [](int i) {
        std::string id = "V" + std::to_string(1000000 + i);
        // Pads to the 20 characters of an identifier: 123 gives V1000123 and twelve underscores.
        return id + std::string(20 - id.size(), '_');
    };
    for (int i = 0; i < 400; ++i) {  // tables of several pages
        dir_node* leaf = dir_alloc();
        ASSERT_NE(leaf, nullptr);
        ver_record* v = ver_new(id_of(i).c_str());
        ASSERT_NE(v, nullptr);
        std::memcpy(v->dir, leaf->path, std::strlen(leaf->path) + 1);  // at most 6 characters
        const std::string name = "A" + std::to_string(1000000 + i);
        std::memcpy(v->name, name.c_str(), name.size() + 1);
        // The size doubles as a mark: after the restore, the record found for id_of(123) must have
        // size 123.
        v->size = i;
        ASSERT_EQ(ver_add(v), 0) << errors();
        // ver_add leaves the record with the caller, so it is freed on each round.
        ver_free(v);
    }
    int cleaned = 0;
    // The save is compared below with the table files on disk, so all changes must have reached
    // those files first.
    ASSERT_EQ(dir_flush(), 0);
    ASSERT_EQ(ver_flush(), 0) << errors();
    ASSERT_EQ(elem_flush(), 0) << errors();
    ASSERT_EQ(del_flush(), 0);
    ASSERT_EQ(log_clean(1, &cleaned), 0);

    const std::string save = root.file("store.save");
    const int h = save_open(save.c_str());
    ASSERT_GE(h, 0) << errors();
    // The order of these calls fixes the order of the records: dir_save writes dir0 and dir1, then
    // versions and elements follow.
    ASSERT_EQ(dir_save(h, save.c_str()), 0) << errors();
    ASSERT_EQ(ver_save(h, save.c_str()), 0) << errors();
    ASSERT_EQ(elem_save(h, save.c_str()), 0) << errors();
    ASSERT_EQ(save_close(h, save.c_str()), 0);

    // The layout: records back to back, nothing else.
    std::map<std::string, std::string> want;
    std::string expected;
    for (const char* name : {"dir0", "dir1", "versions", "elements"}) {
        want[name] = read_file(data + "/" + name);
        // The expected save is rebuilt from the files on disk, each behind a header of kind 1 and
        // area 0 that carries its exact length.
        expected += header(1, 0, int32_t(want[name].size()), name) + want[name];
    }
    EXPECT_GT(want["versions"].size(), 32768u) << "more than one copy piece";
    const std::string s = read_file(save);
    EXPECT_TRUE(s == expected);

    // Restored into another store (over older files), every file comes back
    // byte for byte, and the tables answer from it.
    const std::string data2 = root.file("data2"), files2 = root.file("files2");
    fs::create_directories(data2);
    // This older file is shorter than the real table and must be replaced completely, or the
    // comparison of the whole tree fails.
    write_bytes(data2 + "/versions", "old contents");
    ASSERT_EQ(save_unpack(save.c_str(), data2.c_str(), files2.c_str()), 0) << errors();
    EXPECT_TRUE(tree_of(data2) == want);
    // No record in this save has area 1, so unpacking has no reason to create the files directory.
    EXPECT_FALSE(fs::exists(files2));
    ver_stop();
    // The table is started again on the restored directory, with no redo log, so the lookup can
    // only be answered from the unpacked file.
    ASSERT_EQ(ver_start(data2.c_str(), nullptr), 0) << errors();
    ver_record* found = nullptr;
    ASSERT_EQ(ver_lookup(id_of(123).c_str(), &found), 0) << errors();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->size, 123);
    // A looked-up record belongs to the caller. Left allocated, it would fail the fixture's check
    // in TearDown.
    ver_free(found);
    ver_stop();
    elem_stop();
}

TEST_F(SaveTest, BadSaveFilesWriteNothing) {
    // The writer's save: the data directory's four table files, each once.
    auto record = [](const std::string& name, const std::string& bytes, int32_t area = 0) {
        return header(1, area, int32_t(bytes.size()), name) + bytes;
    };
    const std::string dir0 = record("dir0", "t0"), dir1 = record("dir1", "t1"), versions = record("versions", "abc"),
                      elements = record("elements", "el");
    const std::string good = dir0 + dir1 + versions + elements;
    // Flips bits of one byte in an otherwise good save, so that a case differs from it in a single
    // header field.
    auto flipped = [&](size_t at, uint8_t bit) {
        std::string s = good;
        s[at] = char(s[at] ^ bit);
        return s;
    };
    // Start of the versions record. With 512-byte headers, dir0 and dir1 take 514 bytes each, so
    // it is 1028; the area word is at 1032 and the name at 1040. Bit 0x02 turns the r at 1042 into
    // a p.
    const size_t versions_at = dir0.size() + dir1.size();
    // Each case gives the bytes of a save and a text its error must contain. Many cases put the
    // bad record after four good ones, so unpacking has to judge the whole save before it writes
    // the first file.
    struct Case {
        const char* what;
        std::string bytes;
        const char* report;
    } cases[] = {
        {"a name that climbs out", good + header(1, 0, 2, "../escape") + "xy", "not a save file"},
        {"a name deep that climbs out", good + header(1, 1, 2, "++/../../escape") + "xy", "not a save file"},
        {"an absolute name", good + header(1, 0, 2, "/tmp/escape") + "xy", "not a save file"},
        {"a backslash", good + header(1, 0, 2, "..\\escape") + "xy", "not a save file"},
        {"an empty name", good + header(1, 0, 2, "") + "xy", "not a save file"},
        {"a name without its zero", good + header(1, 0, 2, std::string(500, 'n')) + "xy", "not a save file"},
        {"a folder name too long", good + header(1, 1, 2, "++/" + std::string(256, 'f') + "/x") + "xy",
         "not a save file"},
        {"a file name too long", good + header(1, 1, 2, "++/" + std::string(250, 'f')) + "xy", "not a save file"},
        {"kind 2", good + header(2, 0, 2, "elements") + "xy", "not a save file"},
        {"a negative size", good + header(1, 0, -2, "elements"), "not a save file"},
        {"ends in a header", good + header(1, 0, 2, "elements").substr(0, 100), "could not be read completely"},
        {"ends in the data", good + header(1, 0, 20, "elements") + "xy", "could not be read completely"},
        // Whole records that are not the writer's set.
        {"a flipped area bit", flipped(versions_at + 4, 0x01), "not a save file"},
        {"a flipped name bit", flipped(versions_at + 12 + 2, 0x02), "not a save file"},  // "vepsions"
        {"cut at a record boundary", dir0 + dir1 + versions, "not a save file"},
        {"a record named log", good + record("log", "LOG"), "not a save file"},
        {"the log in place of a table", dir0 + dir1 + versions + record("log", "LOG"), "not a save file"},
        {"a record twice", dir0 + dir1 + versions + versions + elements, "not a save file"},
        {"a table twice in place of another", dir0 + dir0 + versions + elements, "not a save file"},
        {"a record missing", dir0 + versions + elements, "not a save file"},
        {"a table of the files directory", good + record("++/++/AAAAAAAA", "arch", 1), "not a save file"},
        {"only one table", versions, "not a save file"},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string save = root.file("bad" + std::to_string(k) + ".save");
        // The counter moves on only here, after the save's name has used it, so a save and its
        // target share a number.
        const std::string target = root.file("target" + std::to_string(k++));
        write_bytes(save, c.bytes);
        // The target already holds a table and a log, so a partial restore would show as a changed
        // or additional file.
        write_bytes(target + "/data/versions", "kept");
        write_bytes(target + "/data/log", "the log");
        fs::create_directories(target + "/files");
        // Drops the errors of the previous case, which could otherwise satisfy the search for the
        // report.
        err_clear();
        EXPECT_EQ(save_unpack(save.c_str(), (target + "/data").c_str(), (target + "/files").c_str()), -1);
        EXPECT_NE(errors().find(c.report), std::string::npos) << errors();
        // The comparison covers the whole target, not just its data folder: from target/data, the
        // name ../escape would lead to target/escape and appear here.
        EXPECT_TRUE(tree_of(target) ==
                    (std::map<std::string, std::string>{{"data/versions", "kept"}, {"data/log", "the log"}}));
        EXPECT_TRUE(fs::is_empty(target + "/files")) << "no folder is made for a bad save file";
        EXPECT_FALSE(fs::exists(root.file("escape")));
    }
    // The writer's four records, in any order, are a whole save.
    const std::string log = read_file(data + "/log");
    // The second round holds the same records in reverse and unpacks over the files of the first.
    // The log was read beforehand, because a restore must leave it as it was.
    for (const std::string& bytes : {good, elements + versions + dir1 + dir0}) {
        write_bytes(root.file("ok.save"), bytes);
        EXPECT_EQ(save_unpack(root.file("ok.save").c_str(), data.c_str(), files.c_str()), 0) << errors();
        EXPECT_EQ(read_file(data + "/dir0"), "t0");
        EXPECT_EQ(read_file(data + "/dir1"), "t1");
        EXPECT_EQ(read_file(data + "/versions"), "abc");
        EXPECT_EQ(read_file(data + "/elements"), "el");
        EXPECT_TRUE(read_file(data + "/log") == log);
    }
}

TEST_F(SaveTest, RestoreOfOneFile) {
    // Files of the files directory may lie in folders that do not exist yet.
    const std::string save = root.file("one.save");
    // The header promises 5 bytes but 9 follow it. The restore must stop after hello and leave the
    // handle at rest.
    write_bytes(save, header(1, 1, 5, "++/+-/ARCHIVE1") + "hello" + "rest");
    int h = -1;
    ASSERT_EQ(fs_handle_open(save.c_str(), 0, &h), 0);
    ASSERT_EQ(fs_handle_seek(h, save.c_str(), SAVE_HEADER_SIZE, 0), SAVE_HEADER_SIZE);
    const std::string target = files + "/++/+-/ARCHIVE1";
    ASSERT_EQ(file_restore(h, save.c_str(), 5, target.c_str(), files.c_str()), 0) << errors();
    EXPECT_EQ(read_file(target), "hello");
    // Fewer bytes left than asked for: the partial target goes.
    EXPECT_EQ(file_restore(h, save.c_str(), 10, (files + "/short").c_str(), files.c_str()), -1);
    EXPECT_NE(errors().find("could not be read completely"), std::string::npos) << errors();
    EXPECT_FALSE(fs::exists(files + "/short"));
    // A write that fails removes the partial target too.
    err_clear();
    // The failed read used up the data, so the handle goes back to hello. Otherwise the next
    // restore would fail for lack of input rather than on the write.
    ASSERT_EQ(fs_handle_seek(h, save.c_str(), SAVE_HEADER_SIZE, 0), SAVE_HEADER_SIZE);
    testing_support::FaultInjector faults;
    // Only the first write to a path containing full fails, with ENOSPC. Reading the save file is
    // not affected, and the hook ends with the inner scope.
    faults.only_paths_containing("full").fail_nth(pfs_io::Op::write, 1, ENOSPC);
    {
        testing_support::ScopedIoHook hook({&faults});
        EXPECT_EQ(file_restore(h, save.c_str(), 5, (files + "/full").c_str(), files.c_str()), -1);
    }
    EXPECT_FALSE(fs::exists(files + "/full"));
    fs_handle_close(h, save.c_str());

    EXPECT_TRUE(save_name_valid("versions"));
    EXPECT_TRUE(save_name_valid("++/+-/S3Mo2U++"));
    // The longest parts accepted are a 255-character folder and a 236-character file name. The
    // next two lines go one over each limit.
    EXPECT_TRUE(save_name_valid((std::string(255, 'd') + "/" + std::string(236, 'f')).c_str()));
    EXPECT_FALSE(save_name_valid((std::string(256, 'd') + "/f").c_str()));
    EXPECT_FALSE(save_name_valid(("d/" + std::string(237, 'f')).c_str()));
    for (const char* bad : {"", "/x", "x/", "a//b", ".", "..", "a/./b", "a/../b", "a\\b", "c:x"})
        EXPECT_FALSE(save_name_valid(bad)) << bad;
    EXPECT_EQ(save_add((data + "/deleted").c_str(), "../deleted", 0, 0, "x"), -1);
}

TEST_F(SaveTest, IncomingScanSkipsDotFilesAndFolders) {
    ASSERT_EQ(ic_format(files.c_str()), 0);
    ASSERT_EQ(ic_format(files.c_str()), 0) << "an existing folder is accepted";
    ASSERT_EQ(ic_start(files.c_str()), 0);
    EXPECT_EQ(std::string(ic_path()), files + "/incoming");
    write_bytes(files + "/incoming/AAAAAAAA", "1");
    write_bytes(files + "/incoming/BBBBBBBB", "2");
    write_bytes(files + "/incoming/.x", "3");
    fs::create_directories(files + "/incoming/sub");
    // The first value is the access time and the second the modification time. The scan must
    // report 1000, so it is the access time that reaches the callback.
    struct utimbuf times{1000, 2000};
    ASSERT_EQ(::utime((files + "/incoming/AAAAAAAA").c_str(), &times), 0);
    std::map<std::string, int64_t> seen;
    auto collect = [](const char* name, int64_t time, void* user) {
        (*static_cast<std::map<std::string, int64_t>*>(user))[name] = time;
        return 0;
    };
    // Four entries exist but two are reported: .x and the folder sub are left out.
    ASSERT_EQ(ic_scan(collect, &seen), 0) << errors();
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen["AAAAAAAA"], 1000);
    EXPECT_GT(seen["BBBBBBBB"], 1000);
    int calls = 0;
    // The callback returns -1 on its first call. The scan must stop there and pass the -1 on, so
    // the second file is never offered.
    EXPECT_EQ(ic_scan([](const char*, int64_t, void* u) { return ++*static_cast<int*>(u) > 0 ? -1 : 0; }, &calls), -1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ic_stop(), 0);
    // Starting on a folder that does not exist succeeds; the failure appears only when the scan
    // tries to read it.
    ASSERT_EQ(ic_start(root.file("missing").c_str()), 0);
    EXPECT_EQ(ic_scan(collect, &seen), -1);
    EXPECT_NE(errors().find("*.*"), std::string::npos) << errors();
}

}  // namespace
