// QRNElementAdmin run as a user runs it, on a store made by the file server:
// the listing against the table dump, a record added, listed and removed
// again, the values the command line refuses and a new table.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Loopback.h"
#include "QRNFSServedStore.h"
#include "QRNFSStoreCheck.h"
#include "TempDir.h"

#if defined(QRNEA_PROGRAM) && defined(QRNFS_PROGRAM) && defined(QRN_PUT_PROGRAM)

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test starts the program through here, so all runs share the same environment settings.
RunResult ea(const std::vector<std::string>& args) {
    return run_program(QRNEA_PROGRAM, args, {{"TZ", "UTC"}, {"QRN_TRACE", std::nullopt}}, 120s);
}

// Must match the two header lines of -print byte for byte, trailing blanks included: columns of
// 22, 10 and 8 with a blank between them are 42 characters.
const std::string kHeader = "ELEMENT_ID             NAME       DIR     \n" + std::string(42, '-') + "\n";

// Builds the rows that -print should give from the dump's text. The dump has identifier, folder,
// name; the listing has identifier, name, folder, each in quotes.
std::string rows_of_dump(const std::string& elements) {
    std::istringstream in(elements);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string id, dir, name;
        w >> id >> dir >> name;
        // Drops the first and last character: the 8 characters of a quoted /++/+- become 6, and an
        // empty folder, two quotes, becomes an empty string.
        dir = dir.substr(1, dir.size() - 2);  // the dump quotes it
        out += "\"" + id + "\" \"" + name + "\" \"" + dir + "\"\n";
    }
    return out;
}

// The file server makes one store for the whole suite, and each test gets its own copy. A test may
// therefore change or damage its tables without touching what the next one sees.
class ElementAdmin : public ::testing::Test {
protected:
    // A failure is kept as text in golden_error_ instead of being asserted here; SetUp then
    // reports it for each test. After a failed step the later ones are skipped through `ok`.
    static void SetUpTestSuite() {
        golden_ = new TempDir;
        store_test::ServedStore s(golden_->str(), QRNFS_PROGRAM);
        std::string error;
        bool ok = s.format(error) && s.start(error);
        for (int i = 0; ok && i < 3; ++i) {
            // Three files of 300 bytes, filled with x, y and z, so their contents differ. Both
            // identifiers come to the required 20 characters: 16, the digit, and three
            // underscores.
            const std::string file = golden_->write("in" + std::to_string(i), std::string(300, 'x' + char(i)));
            ok = s.put(QRN_PUT_PROGRAM, file, "EA_TEST_VERSION_" + std::to_string(i) + "___",
                       "EA_TEST_ELEMENT_" + std::to_string(i) + "___", true, error);
        }
        // The store must be stopped before it is copied, since the command under test works on a
        // stopped store.
        ok = ok && s.wait_classified(error) && s.stop(error);
        if (!ok) golden_error_ = error.empty() ? "store not made" : error;
    }
    static void TearDownTestSuite() {
        delete golden_;
        golden_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure here keeps the test body from running on a store that was never
        // completed.
        ASSERT_EQ(golden_error_, "");
        store_test::copy_store(golden_->str(), dir_.str());
    }
    std::string dump() const { return store_test::dump_text(data_, files_); }

    static inline TempDir* golden_ = nullptr;
    static inline std::string golden_error_;
    TempDir dir_;
    // Initialised from dir_, so dir_ has to stay declared before them.
    std::string data_ = dir_.file("data"), files_ = dir_.file("files");
};

TEST_F(ElementAdmin, PrintListsWhatTheTableHolds) {
    store_check::Dump d;
    std::string error;
    ASSERT_TRUE(store_check::dump(data_, files_, d, error)) << error;
    RunResult r = ea({data_, "-print"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kHeader + rows_of_dump(d.elements));
    // Two header lines and one row for each of the three elements put by the set-up.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5);
    RunResult one = ea({data_, "-print", "EA_TEST_ELEMENT_1___"});
    EXPECT_EQ(one.status, 0) << one.err;
    // Cuts the dump from the start of element 1 to the start of element 2, which is one line as
    // long as the dump lists them in that order.
    EXPECT_EQ(one.out.substr(kHeader.size()), rows_of_dump(d.elements.substr(d.elements.find("EA_TEST_ELEMENT_1"),
                                                                                d.elements.find("EA_TEST_ELEMENT_2") -
                                                                                    d.elements.find("EA_TEST_ELEMENT_1"))));
    RunResult none = ea({data_, "-print", "NO_SUCH_ELEMENT_____"});
    EXPECT_EQ(none.status, 1);
    // The header is printed before the lookup, so it is on standard output even when the element
    // is not found and the status is 1.
    EXPECT_EQ(none.out, kHeader);
    EXPECT_NE(none.err.find("The element \"NO_SUCH_ELEMENT_____\" was asked for."), std::string::npos) << none.err;
}

TEST_F(ElementAdmin, AddedRecordIsListedAndRemovedAgain) {
    const std::string before = dump();
    RunResult a = ea({data_, "-add", "EA_ADDED_ELEMENT____", "-dir", "/++/+-", "-name", "zzzzzzzz"});
    ASSERT_EQ(a.status, 0) << a.err;
    RunResult p = ea({data_, "-print", "EA_ADDED_ELEMENT____"});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, kHeader + "\"EA_ADDED_ELEMENT____\" \"zzzzzzzz\" \"/++/+-\"\n");
    EXPECT_NE(store_check::check(data_, files_), "");  // its archive is not there
    // Same identifier but another folder, with the options in the other order: the identifier
    // alone makes it a duplicate, and the option order does not matter.
    RunResult twice = ea({data_, "-add", "EA_ADDED_ELEMENT____", "-name", "zzzzzzzz", "-dir", ""});
    EXPECT_EQ(twice.status, 1);
    EXPECT_NE(twice.err.find("Duplicate key"), std::string::npos) << twice.err;
    RunResult rm = ea({data_, "-remove", "EA_ADDED_ELEMENT____"});
    EXPECT_EQ(rm.status, 0) << rm.err;
    // Compares the dumped contents rather than the bytes of the table file, which may differ after
    // an add and a remove.
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(store_check::check(data_, files_), "");
}

// An element table damaged where its own form shows it: -print lists what it
// can read, names the table as damaged (and the element, for its fields)
// with -repair, and ends with status 1; an element asked for in a damaged
// page is never "no such element".
TEST_F(ElementAdmin, PrintTellsADamagedTable) {
    const std::string table = data_ + "/elements";
    RunResult a = ea({data_, "-add", "EA_ADDED_ELEMENT____", "-dir", "/++/+-", "-name", "S3Mo2U++"});
    ASSERT_EQ(a.status, 0) << a.err;
    // The bytes with the added record in place. Each case starts again from this copy, so damage
    // does not add up.
    const std::string sound = read_file(table);
    // The folder /++/+- belongs to the added record and serves as the mark for finding its fields
    // in the raw file.
    const size_t fields = sound.find("/++/+-");  // the folder (7 bytes), then the archive name (9)
    ASSERT_NE(fields, std::string::npos);
    // Confirms the layout that the offsets below rely on: 6 characters of folder and a zero byte
    // put the name at offset 7.
    ASSERT_EQ(sound.substr(fields + 7, 8), "S3Mo2U++");
    struct Case {
        const char* what;
        size_t at;  // in the added record's fields; npos: a key bit flipped
        std::string bytes;
    };
    // The first case writes the byte that is already there and so checks the unharmed table by the
    // same path. Offset 7 + 2 turns the name S3Mo2U++ into S3/o2U++, and a zero byte at 7 + 4
    // leaves S3Mo.
    const Case cases[] = {
        {"sound", 0, "/"},
        {"the folder's slash flipped", 0, "-"},
        {"an empty folder", 0, std::string(1, '\0')},
        {"a folder that climbs out", 0, "/../.."},
        {"an archive name with a slash", 7 + 2, "/"},
        {"an archive name cut short", 7 + 4, std::string(1, '\0')},
        {"one bit of a key flipped (keys out of order)", std::string::npos, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = sound;
        if (c.at != std::string::npos) {
            // Replaces as many bytes as it writes, so the file keeps its length and everything
            // behind the fields stays in place.
            bytes.replace(fields + c.at, c.bytes.size(), c.bytes);
        } else {
            const size_t key = bytes.find("EA_TEST_ELEMENT_0");
            ASSERT_NE(key, std::string::npos);
            // E is 0x45 and becomes 0xC5, which as an unsigned byte is above the first letter of
            // the keys that should follow it.
            bytes[key] = char(bytes[key] ^ 0x80);
        }
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the program reads it.
        std::ofstream(table, std::ios::binary | std::ios::trunc) << bytes;
        const bool damaged = bytes != sound, record = c.at != std::string::npos;
        RunResult r = ea({data_, "-print"});
        EXPECT_EQ(r.status, damaged ? 1 : 0) << r.err;
        EXPECT_EQ(r.out.find(kHeader), 0u) << r.out;
        // With damaged fields the key is still readable and the row must appear. With a damaged
        // key nothing is promised about the rows.
        if (record) {
            EXPECT_NE(r.out.find("\"EA_ADDED_ELEMENT____\""), std::string::npos) << "still listed: " << r.out;
        }
        if (!damaged) {
            EXPECT_EQ(r.err, "");
            continue;
        }
        EXPECT_NE(r.err.find("The table \"" + table + "\" is damaged."), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("-repair"), std::string::npos) << r.err;
        // Damage in the file has to be told as damage, not as an error of the program.
        EXPECT_EQ(r.err.find("Program error"), std::string::npos) << r.err;
        if (record) {
            EXPECT_NE(r.err.find("EA_ADDED_ELEMENT____"), std::string::npos) << r.err;
        }
        // For the damaged key another element is asked for, one whose own key is intact: the
        // lookup must still report the damage.
        RunResult one = ea({data_, "-print", record ? "EA_ADDED_ELEMENT____" : "EA_TEST_ELEMENT_1___"});
        EXPECT_EQ(one.status, 1) << one.out;
        EXPECT_NE(one.err.find("is damaged"), std::string::npos) << one.err;
        EXPECT_EQ(one.err.find("no such element"), std::string::npos) << one.err;
    }
}

TEST_F(ElementAdmin, RefusedValues) {
    struct Case {
        std::vector<std::string> args;
        const char* text;
    };
    // Each value breaks one rule. /abcdefg has 8 characters where 6 are allowed, and the last
    // identifier has 21. /../.. and the 7-character name are within the length limits and are
    // refused by dir_path_valid and dir_archive_name_valid.
    const Case cases[] = {
        {{"-add", "SHORT", "-dir", "", "-name", "AAAAAAAA"}, "Wrong element identifier \"SHORT\"."},
        {{"-add", "EA_X________________", "-dir", "/../..", "-name", "AAAAAAAA"}, "Wrong storage directory \"/../..\"."},
        {{"-add", "EA_X________________", "-dir", "/abcdefg", "-name", "AAAAAAAA"},
         "Wrong storage directory \"/abcdefg\"."},
        {{"-add", "EA_X________________", "-dir", "", "-name", "../x"}, "Wrong archive name \"../x\"."},
        {{"-add", "EA_X________________", "-dir", "", "-name", "AAAAAAA"}, "Wrong archive name \"AAAAAAA\"."},
        {{"-remove", "EA_TEST_ELEMENT_1____"}, "Wrong element identifier \"EA_TEST_ELEMENT_1____\"."},
    };
    const std::string before = dump();
    for (const Case& c : cases) {
        std::vector<std::string> args = {data_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = ea(args);
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_NE(r.err.find("The command line of the element administration command is not valid."),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    }
    // -print takes the word after it as an identifier, so the data folder lands there and is
    // refused for its length. This counts on a path that is not 20 characters long.
    RunResult quirk = ea({"-print", data_});
    EXPECT_EQ(quirk.status, 1);
    EXPECT_NE(quirk.err.find("Wrong element identifier \"" + data_ + "\"."), std::string::npos) << quirk.err;
    // None of the refused lines may have changed the store.
    EXPECT_EQ(dump(), before);
}

TEST_F(ElementAdmin, FormatMakesAnEmptyTable) {
    // Expecting success also shows that a store stopped in order holds no logs that would make
    // -format refuse.
    RunResult f = ea({data_, "-format"});
    EXPECT_EQ(f.status, 0) << f.err;
    RunResult p = ea({data_, "-print"});
    EXPECT_EQ(p.status, 0) << p.err;
    // An empty table is a valid listing: the header alone, with status 0.
    EXPECT_EQ(p.out, kHeader);
}

}  // namespace

#endif
