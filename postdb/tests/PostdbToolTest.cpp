// postdbtool copy, run as a program: every entry it copies loads in the
// target with its signature checked, whatever the target's byte order, owner
// and compression flag; a copy that cannot be made fails with a message.
// postdbtool create makes only a new database, of a size the format holds,
// and leaves nothing behind when it fails.
#include "DbTestSupport.h"
#include "Loopback.h"
#include "ModelData.h"
#include "PostData.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace dbtest;

namespace {

constexpr char kNative = std::endian::native == std::endian::little ? 'L' : 'B';
constexpr char kForeign = kNative == 'L' ? 'B' : 'L';

class PostdbToolTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        previous_ = SetEntryMaker(&MakeStandardEntry);
        // The tool finds the English catalogue in the installation's language folder.
        std::filesystem::create_directories(dir.file("lib/english"));
        std::filesystem::copy_file(POSTDB_CATALOG_LE, dir.file("lib/english/drs160q.lng"));
    }
    void TearDown() override {
        SetEntryMaker(previous_);
        DbTest::TearDown();
    }

    // A compressed source of owner 7: two versions of a post and a machine model.
    std::string Source() {
        const std::string path = dir.file("source.dbf");
        CPostDatabase db(1, CWideString(""));
        EXPECT_EQ(db.CreateDatabase(7, 1, path.c_str(), 5, 1), 0);
        EXPECT_EQ(db.SetFileAndReadDirectory(path.c_str(), 0), 0);
        for (const char* extension : {"NC      ", "H       "}) {
            CPostData post;
            std::memcpy(post.GetImage() + kTapeExtensionOffset, extension, 8);
            post.SetCommentsText(CWideString("a post"));
            CWideString name("MILL01");
            EXPECT_EQ(db.SaveEntry(name, post, 0, 0, 0, 0), 1);
        }
        CModelData model;
        model.SetGeometry({'<', 'g', '/', '>'}, CModelData::kGeometryXml);
        CWideString name("MODEL01");
        EXPECT_EQ(db.SaveEntry(name, model, 0, 0, 0, 0), 1);
        return path;
    }

    testing_support::RunResult Copy(const std::string& source, const std::string& target) {
        return testing_support::run_program(POSTDBTOOL_PROGRAM, {"copy", source, target},
                                            {{"tolv_lib", dir.file("lib")}, {"DRS160_SIGNATURE_KEY", "T3STK3Y!"}});
    }

    testing_support::RunResult Create(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"create"};
        all.insert(all.end(), args.begin(), args.end());
        return testing_support::run_program(POSTDBTOOL_PROGRAM, all, {{"tolv_lib", dir.file("lib")}});
    }
    // The names in the test's folder other than the installation's.
    std::vector<std::string> Names() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename() != "lib") out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Loads every entry of the target with the entry classes; the tape
    // extensions of the posts, in list order.
    std::vector<std::string> LoadAll(const std::string& path) {
        std::vector<std::string> extensions;
        CPostDatabase db(1, CWideString(""));
        EXPECT_EQ(db.SetFileAndReadDirectory(path.c_str(), 0), 0);
        int entries = 0;
        for (std::int32_t p = 0; p < db.GetPostCount(); ++p) {
            PostInfo post;
            db.GetPostInfo(p, post);
            for (std::int32_t v = 0; v < post.versions; ++v) {
                VersionInfo info;
                db.GetVersionInfo(p, v, info);
                std::unique_ptr<CData> entry;
                EXPECT_EQ(db.LoadEntry(entry, info.fullName, 0, 0), 1)
                    << Utf8(info.fullName) << " " << ::testing::PrintToString(shown);
                ++entries;
                if (entry && EntryKindOf(entry.get()) == kEntryPost)
                    extensions.push_back(Utf8(PostTapeExtension(*entry)));
            }
        }
        EXPECT_EQ(entries, 3);
        return extensions;
    }

    EntryMaker previous_ = nullptr;
    testing_support::ScopedEnv key_{"DRS160_SIGNATURE_KEY", "T3STK3Y!"};
};

TEST_F(PostdbToolTest, CopiedEntriesLoadInEveryKindOfTarget) {
    const std::string source = Source();
    struct Case {
        const char* name;
        char order;
        int owner;
        int compression;
    } cases[] = {
        {"foreign-order.dbf", kForeign, 7, 1},
        {"other-owner.dbf", kNative, 9, 1},
        {"uncompressed.dbf", kNative, 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target =
            Fixture(c.name, c.order,
                    "{\"entries\": [], \"owner\": " + std::to_string(c.owner) +
                        ", \"compression\": " + std::to_string(c.compression) + "}");
        const auto r = Copy(source, target);
        ASSERT_EQ(r.status, 0) << r.err;
        shown.clear();
        EXPECT_EQ(LoadAll(target), (std::vector<std::string>{"NC", "H"}));
        const bool compressed = testing_support::read_file(target).find("COMPDATA") != std::string::npos;
        EXPECT_EQ(compressed, c.compression == 1);
    }
    // A target that does not exist yet is created for the copy.
    const auto r = Copy(source, dir.file("new.dbf"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LoadAll(dir.file("new.dbf")), (std::vector<std::string>{"NC", "H"}));
}

TEST_F(PostdbToolTest, ACopyThatCannotBeMadeFails) {
    const std::string source = Source();
    // A locked target refuses every save.
    const std::string locked = Fixture("locked.dbf", kNative, R"({"entries": [], "owner": 7, "lock": "SECRET"})");
    auto r = Copy(source, locked);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot be opened, read or unlocked"), std::string::npos) << r.err;

    // A source entry whose stored signature no longer matches its data is not
    // copied: the first slot's signature lies at byte 100 of block 3.
    {
        std::string bytes = testing_support::read_file(source);
        bytes[2 * 512 + 100] = bytes[2 * 512 + 100] == 'x' ? 'y' : 'x';
        std::ofstream(source, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    r = Copy(source, dir.file("copy.dbf"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("could not be loaded from the source"), std::string::npos) << r.err;
}

// A file that does not open as a database is named with the cause, by every
// command, in one line, also where the installation's catalogue is missing
// (as it is when the tool runs outside an installation).
TEST_F(PostdbToolTest, AFileThatDoesNotOpenIsToldWhy) {
    std::string noise(6000, '\0');
    std::uint32_t x = 12345;
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    std::filesystem::create_directories(dir.file("folder.dbf"));
    const struct Case {
        std::string file;
        std::string cause;
    } cases[] = {
        {dir.file("missing.dbf"), "there is no such file (open result 4)"},
        {dir.file("folder.dbf"), "it is a folder, not a post database file (open result 4)"},
        {dir.write("rand.bin", noise), "it is not a post database, or a damaged one: its header lacks the post "
                                       "database's mark (open result 5)"},
        {dir.write("short.dbf", "abc"), "at 3 bytes it is shorter than a database's header (open result 5)"},
    };
    for (const Case& c : cases) {
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"list", c.file}, {"find", c.file, "MILL01"}, {"dump", c.file}, {"copy", c.file, dir.file("to.dbf")}}) {
            SCOPED_TRACE(args[0] + " " + c.file);
            for (const bool catalogue : {true, false}) {
                const auto r = testing_support::run_program(
                    POSTDBTOOL_PROGRAM, args,
                    {{"tolv_lib", catalogue ? std::optional<std::string>(dir.file("lib")) : std::nullopt}});
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err.rfind(c.file + ": cannot be ", 0), 0u) << r.err;
                EXPECT_NE(r.err.find(c.cause + "\n"), std::string::npos) << r.err;
                EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            }
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("to.dbf")));
}

// A directory whose chain of pairs breaks is told as damage, where and how,
// by list and by a find that finds nothing: never an empty list or a plain
// "not found" with exit status 0.
TEST_F(PostdbToolTest, ABrokenDirectoryIsToldAsDamage) {
    const std::string good = dir.file("good.dbf");
    {
        CPostDatabase db(1, CWideString(""));
        ASSERT_EQ(db.CreateDatabase(7, 1, good.c_str(), 5, 1), 0);
    }
    const std::string bytes = testing_support::read_file(good);
    // The pair at block b has its second block at b + 1; that block's last
    // word links to the next pair.
    auto link = [&](int pair_block, std::int32_t to) {
        std::string b = bytes;
        const std::size_t at = static_cast<std::size_t>(pair_block) * 512 + 508;
        for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>((to >> (8 * i)) & 0xFF);
        return b;
    };
    const struct Case {
        const char* name;
        std::string bytes;
        std::string damage;
    } cases[] = {
        {"cut.dbf", bytes.substr(0, 600), "the directory pair at block 2 cannot be read"},
        {"beyond.dbf", link(2, 500), "the directory pair at block 500 cannot be read"},
        {"no-end.dbf", link(2, 0), "the directory ends at block 2 without its end marker"},
        {"circle.dbf", link(8, 2), "the chain of directory pairs runs in a circle"},
    };
    for (const Case& c : cases) {
        const std::string file = dir.write(c.name, c.bytes);
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"list", file}, {"find", file, "MILL01"}}) {
            SCOPED_TRACE(args[0] + " " + c.name);
            const auto r = testing_support::run_program(POSTDBTOOL_PROGRAM, args, {{"tolv_lib", dir.file("lib")}});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, file + ": the database is damaged: " + c.damage + ", so entries past that point are not listed\n");
            EXPECT_EQ(r.out, "");
        }
    }
    // The whole database lists nothing and finds nothing, as it should.
    auto r = testing_support::run_program(POSTDBTOOL_PROGRAM, {"list", good}, {{"tolv_lib", dir.file("lib")}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = testing_support::run_program(POSTDBTOOL_PROGRAM, {"find", good, "MILL01"}, {{"tolv_lib", dir.file("lib")}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "MILL01: not found\n");
}

// A listing or dump that cannot be written (a full disk, a closed
// descriptor) fails with the cause instead of ending as a success.
TEST_F(PostdbToolTest, AListingThatCannotBeWrittenFails) {
    const std::string source = Source();
    for (const char* command : {"list", "dump"}) {
        const auto written = testing_support::run_program(POSTDBTOOL_PROGRAM, {command, source}, {{"tolv_lib", dir.file("lib")}});
        ASSERT_EQ(written.status, 0) << written.err;
        ASSERT_NE(written.out, "");
        for (const auto& output : testing_support::kUnwritableOutputs) {
            const auto r = testing_support::run_program_unwritable(output, POSTDBTOOL_PROGRAM, {command, source},
                                                                   {{"tolv_lib", dir.file("lib")}});
            EXPECT_EQ(r.status, 1) << command << " " << output.redirect << "\n" << r.err;
            EXPECT_EQ(r.err, std::string("postdbtool: cannot write the standard output: ") + output.cause + "\n")
                << command << " " << output.redirect;
        }
    }
}

// An existing file is never replaced, whatever it holds, and a pair count
// that is not a number the format can hold is refused before anything is
// written; a new name gets a whole database.
TEST_F(PostdbToolTest, CreateMakesOnlyNewDatabasesOfASizeTheFormatHolds) {
    const std::string source = Source();
    const std::string database = testing_support::read_file(source);
    const std::string other = dir.write("notes.txt", "not a database");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {source}, {source, "5"}, {other}, {dir.file("SOURCE.DBF")}}) {
        const auto r = Create(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_NE(r.err.find(" exists: create makes a new database only, and never replaces a file"), std::string::npos)
            << r.err;
    }
    EXPECT_TRUE(testing_support::read_file(source) == database);
    EXPECT_EQ(LoadAll(source), (std::vector<std::string>{"NC", "H"}));
    EXPECT_TRUE(testing_support::read_file(other) == "not a database");

    const std::string fresh = dir.file("fresh.dbf");
    for (const char* pairs : {"99999999999", "8388608", "0", "-3", "12x", "", " 7", "+7"}) {
        const auto r = Create({fresh, pairs});
        EXPECT_EQ(r.status, 1) << pairs;
        EXPECT_NE(r.err.find("is not a pair count: give a number from 1 to 8388607"), std::string::npos)
            << pairs << ": " << r.err;
    }
    EXPECT_EQ(Names(), (std::vector<std::string>{"notes.txt", "source.dbf"}));

    auto r = Create({fresh, "7"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::filesystem::file_size(fresh), 15u * 512u);
    r = Create({dir.file("default.dbf")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::filesystem::file_size(dir.file("default.dbf")), 11u * 512u);
    CPostDatabase db(1, CWideString(""));
    EXPECT_EQ(db.SetFileAndReadDirectory(fresh.c_str(), 0), 0);
    EXPECT_EQ(db.GetPostCount(), 0);
    EXPECT_EQ(Names(), (std::vector<std::string>{"default.dbf", "fresh.dbf", "notes.txt", "source.dbf"}));
}

// A create cut short (here by a file-size limit, the write failing with
// EFBIG) leaves neither the database's name nor its temporary file.
TEST_F(PostdbToolTest, ACreateThatFailsPartWayLeavesNothing) {
    const std::string target = dir.file("cut.dbf");
    const auto r = testing_support::run_program(
        "/bin/sh", {"-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=4096 \"$0\" create \"$1\" 20", POSTDBTOOL_PROGRAM,
                    target},
        {{"tolv_lib", dir.file("lib")}});
    EXPECT_EQ(r.status, 1) << r.err;
    // With the system's cause, not only the database's result number.
    EXPECT_NE(r.err.find("cut.dbf: not created: File too large (result "), std::string::npos) << r.err;
    EXPECT_TRUE(Names().empty()) << ::testing::PrintToString(Names());
}

}  // namespace
