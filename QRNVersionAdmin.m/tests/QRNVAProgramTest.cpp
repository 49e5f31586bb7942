// QRNVersionAdmin run as a user runs it, on stores made by the file server:
// the listing against the table dump, a record added, listed and removed
// again, the values the command line refuses (and the quirks it keeps), a new
// table, and a store open that fails after the tool's log was made (run in
// this process under the store's fault hook).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "FaultFs.h"
#include "Loopback.h"
#include "QRNFSServedStore.h"
#include "QRNFSStoreCheck.h"
#include "QRNPFSLog.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "QRNVACommand.h"
#include "TempDir.h"
#include "qrnbasic.h"

#if defined(QRNVA_PROGRAM) && defined(QRNFS_PROGRAM) && defined(QRN_PUT_PROGRAM)

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The tool prints local time while rows_of_dump formats with gmtime_r; the two agree only because
// TZ is UTC here.
const EnvChanges kEnv = {{"TZ", "UTC"}, {"QRN_TRACE", std::nullopt}};

RunResult va(const std::vector<std::string>& args) { return run_program(QRNVA_PROGRAM, args, kEnv, 120s); }

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before the next program run reads it.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Repeats print_header's output character for character, so a changed column width there must be
// changed here and in rows_of_dump as well.
const std::string kHeader =
    "CONTENT_ID             DIR      NAME       BIN     OFFSET       SIZE    SZ_COMP       TIME TIME\n" +
    std::string(110, '-') + "\n";

// The rows -print must give for the dump's version lines.
std::string rows_of_dump(const std::string& versions) {
    std::istringstream in(versions);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string id, dir, name;
        unsigned flags = 0;
        long offset = 0, size = 0, stored = 0, time = 0;
        w >> id >> dir >> name >> flags >> offset >> size >> stored >> time;
        // The quotes let an empty folder be read as one word, "\"\"", which becomes an empty
        // string here; without them the following fields would shift by one.
        if (dir.size() >= 2) dir = dir.substr(1, dir.size() - 2);  // the dump quotes it
        const std::time_t t = time;
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        char row[256];
        // Bit 2 of the flags replaces the folder by "new" and bit 1 sets BIN, the same choices
        // print_row makes.
        std::snprintf(row, sizeof row, "\"%s\" \"%s\" \"%s\" %s 0x%08lx %10ld %10ld %10ld %04d/%02d/%02d %02d:%02d:%02d\n",
                      id.c_str(), (flags & 2) ? "   new" : dir.c_str(), name.c_str(), (flags & 1) ? "  1" : "  0",
                      offset, size, stored, time, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec);
        out += row;
    }
    return out;
}

// Starts the log in the test's own process and asks whether anything is left to recover. The
// answer begins as true, so a log that cannot be started counts as holding logs and fails the
// test. The error messages are cleared at the end so that they do not remain for later calls in
// this process.
bool holds_logs(const std::string& data) {
    sem_start(0);
    shm_start(0, nullptr);
    bool logs = true;
    if (log_start(data.c_str(), 1) == 0) {
        logs = log_recovery() != 0 || log_count() != 0;
        log_stop();
    }
    shm_stop();
    sem_stop();
    err_clear();
    return logs;
}

// A store with a few classified versions, made once and copied for each test.
class VersionAdmin : public ::testing::Test {
protected:
    // Each step runs only while ok holds, so the first failure skips the rest and its text is kept
    // for SetUp. The inputs have 100, 5100 and 10100 bytes, and "VA_TEST_VERSION_0", 17 characters
    // long, is padded with three '_' to the required 20. The server is stopped before any test
    // copies the store.
    static void SetUpTestSuite() {
        golden_ = new TempDir;
        store_test::ServedStore s(golden_->str(), QRNFS_PROGRAM);
        std::string error;
        bool ok = s.format(error) && s.start(error);
        for (int i = 0; ok && i < 3; ++i) {
            std::string id = "VA_TEST_VERSION_" + std::to_string(i);
            id.resize(20, '_');
            const std::string file = golden_->write("in" + std::to_string(i), std::string(100 + 5000 * size_t(i), 'a' + char(i)));
            ok = s.put(QRN_PUT_PROGRAM, file, id, "VA_TEST_ELEMENT_____", true, error);
        }
        ok = ok && s.wait_classified(error) && s.stop(error);
        if (!ok) golden_error_ = error.empty() ? "store not made" : error;
    }
    static void TearDownTestSuite() {
        delete golden_;
        golden_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a store that could not be
        // made is reported with its cause instead of as many unrelated failures.
        ASSERT_EQ(golden_error_, "");
        // Tests add, remove and damage records, so each works on its own copy and the shared store
        // stays as it was made.
        store_test::copy_store(golden_->str(), dir_.str());
    }
    std::string dump() const { return store_test::dump_text(data_, files_); }
    // Callers change values by position: index 4 is the folder, 6 the archive name and 8 the
    // flags. Flags 3 sets both the "new" and the binary bit, which goes with the empty folder.
    std::vector<std::string> add_line(const std::string& id) const {
        return {data_, "-add", id, "-dir", "", "-name", "AAAAAAAA", "-flags", "3", "-offset", "0x200",
                "-size", "10", "-size_comp", "20", "-time", "1700000000"};
    }

    static inline TempDir* golden_ = nullptr;
    static inline std::string golden_error_;
    // Declared before data_ and files_ because their initialisers call it, and members are
    // initialised in the order of declaration.
    TempDir dir_;
    std::string data_ = dir_.file("data"), files_ = dir_.file("files");
};

TEST_F(VersionAdmin, PrintListsWhatTheTableHolds) {
    store_check::Dump d;
    std::string error;
    ASSERT_TRUE(store_check::dump(data_, files_, d, error)) << error;
    RunResult r = va({data_, "-print"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kHeader + rows_of_dump(d.versions));
    // Two header lines and three versions; this keeps the comparison above from passing on two
    // empty listings.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5);

    // One version by its identifier; the data folder comes first then.
    RunResult one = va({data_, "-print", "VA_TEST_VERSION_1___"});
    EXPECT_EQ(one.status, 0) << one.err;
    // Cuts the line of version 1 out of the dump, from its identifier up to that of version 2;
    // this relies on the dump listing the versions in key order.
    EXPECT_EQ(one.out.substr(kHeader.size()), rows_of_dump(d.versions.substr(d.versions.find("VA_TEST_VERSION_1"),
                                                                                d.versions.find("VA_TEST_VERSION_2") -
                                                                                    d.versions.find("VA_TEST_VERSION_1"))));
    RunResult none = va({data_, "-print", "NO_SUCH_VERSION_____"});
    EXPECT_EQ(none.status, 1);
    // The header is printed before the lookup, so it appears even when no version is found.
    EXPECT_EQ(none.out, kHeader);
    EXPECT_NE(none.err.find("The version \"NO_SUCH_VERSION_____\" was asked for."), std::string::npos) << none.err;
    EXPECT_NE(none.err.find("The version table holds no such version."), std::string::npos) << none.err;
    EXPECT_FALSE(holds_logs(data_));
}

TEST_F(VersionAdmin, AddedRecordIsListedAndRemovedAgain) {
    const std::string before = dump();
    RunResult a = va(add_line("VA_ADDED_VERSION____"));
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, "");
    RunResult p = va({data_, "-print", "VA_ADDED_VERSION____"});
    EXPECT_EQ(p.status, 0) << p.err;
    // Flags 3 give "new" and BIN 1, offset 0x200 is padded to eight digits, and 1700000000 seconds
    // are 2023/11/14 22:13:20 in UTC.
    EXPECT_EQ(p.out, kHeader + "\"VA_ADDED_VERSION____\" \"   new\" \"AAAAAAAA\"   1 0x00000200         10         20 "
                               "1700000000 2023/11/14 22:13:20\n");
    EXPECT_NE(dump(), before);
    EXPECT_NE(store_check::check(data_, files_), "");  // the record names no archive that holds it

    // A second -add with the same identifier must fail and not overwrite the record.
    RunResult twice = va(add_line("VA_ADDED_VERSION____"));
    EXPECT_EQ(twice.status, 1);
    EXPECT_NE(twice.err.find("Duplicate key"), std::string::npos) << twice.err;

    RunResult rm = va({data_, "-remove", "VA_ADDED_VERSION____"});
    EXPECT_EQ(rm.status, 0) << rm.err;
    // The dump's text is compared and not the table file's bytes, so the test does not demand that
    // the pages return to their former layout.
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(store_check::check(data_, files_), "");
    RunResult again = va({data_, "-remove", "VA_ADDED_VERSION____"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err, "");
    EXPECT_FALSE(holds_logs(data_));
}

// A table damaged where its own form shows it: -print still lists what it can
// read, names the table as damaged (and the record, for its fields) with
// -repair, and ends with status 1; a version asked for by its identifier in a
// damaged page is never "no such version". A sound record added is listed
// with status 0.
TEST_F(VersionAdmin, PrintTellsADamagedTable) {
    const std::string table = data_ + "/versions";
    {
        std::vector<std::string> line = add_line("VA_ADDED_VERSION____");
        // A real folder and archive name with flags 0, so that the listing shows the folder and
        // both strings can be found in the table file and altered there.
        line[4] = "/++/+-", line[6] = "S3Mo2U++", line[8] = "0";
        RunResult a = va(line);
        ASSERT_EQ(a.status, 0) << a.err;
    }
    const std::string sound = read_file(table);
    const size_t fields = sound.find("/++/+-");  // the folder (7 bytes), then the archive name (9)
    ASSERT_NE(fields, std::string::npos);
    // Confirms the layout that the offsets below depend on: six folder characters and a zero byte,
    // then the name.
    ASSERT_EQ(sound.substr(fields + 7, 8), "S3Mo2U++");
    // Makes a function that writes a changed copy of the sound table, so the changes of different
    // cases never add up. `change` is captured by value because the returned function outlives
    // this parameter; the table's path and bytes are locals of the test and may be referred to.
    const auto edit = [&](const std::function<void(std::string&)>& change) {
        return [&, change] {
            std::string bytes = sound;
            change(bytes);
            write_file(table, bytes);
        };
    };
    // `at` counts from the start of the folder, so 7 + 2 is the third character of the archive
    // name. As many bytes are replaced as are written, which keeps the file's size and all other
    // positions.
    const auto field = [&](size_t at, const std::string& text) {
        return edit([=](std::string& b) { b.replace(fields + at, text.size(), text); });
    };
    struct Case {
        const char* what;
        std::function<void()> damage;
        bool damaged, record;  // told as damaged; for the added record's fields
    };
    const Case cases[] = {
        {"sound", [] {}, false, false},
        {"the folder's slash flipped", field(0, "-"), true, true},
        {"a folder one level short", field(3, std::string(3, '\0')), true, true},
        {"a folder that climbs out", field(0, "/../.."), true, true},
        {"an archive name with a slash", field(7 + 2, "/"), true, true},
        {"an archive name with a byte outside the alphabet", field(7 + 5, "\xAB"), true, true},
        {"one bit of a key flipped (keys out of order)",
         edit([](std::string& b) {
             // Flipping the top bit turns 'V', 0x56, into 0xD6, which as a byte sorts after the
             // first letters of the other keys, although it stands before them.
             const size_t at = b.find("VA_TEST_VERSION_0");
             ASSERT_NE(at, std::string::npos);
             b[at] = char(b[at] ^ 0x80);
         }),
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes the damage of the preceding case; the sound case relies on it too, since its own
        // damage function does nothing.
        write_file(table, sound);
        c.damage();
        RunResult r = va({data_, "-print"});
        EXPECT_EQ(r.status, c.damaged ? 1 : 0) << r.err;
        EXPECT_EQ(r.out.find(kHeader), 0u) << r.out;
        if (c.record) {
            EXPECT_NE(r.out.find("\"VA_ADDED_VERSION____\""), std::string::npos) << "still listed: " << r.out;
        }
        if (!c.damaged) {
            EXPECT_EQ(r.err, "");
            continue;
        }
        EXPECT_NE(r.err.find("The table \"" + table + "\" is damaged."), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("-repair"), std::string::npos) << r.err;
        // Damage in the file must be told as damage of the table and not as a fault of the
        // program.
        EXPECT_EQ(r.err.find("Program error"), std::string::npos) << r.err;
        if (c.record) {
            EXPECT_NE(r.err.find("VA_ADDED_VERSION____"), std::string::npos) << r.err;
        }
        // For the flipped key an undamaged neighbour is asked for: even its lookup must report the
        // damage and must not claim that the version is absent.
        const std::string one_id = c.record ? "VA_ADDED_VERSION____" : "VA_TEST_VERSION_1___";
        RunResult one = va({data_, "-print", one_id});
        EXPECT_EQ(one.status, 1) << one.out;
        EXPECT_NE(one.err.find("is damaged"), std::string::npos) << one.err;
        EXPECT_EQ(one.err.find("no such version"), std::string::npos) << one.err;
        EXPECT_FALSE(holds_logs(data_));
    }
}

TEST_F(VersionAdmin, FieldValuesRefusedOrReadAsTheToolReadsThem) {
    struct Case {
        const char* option;
        const char* value;
        const char* refused;   // the message's text, or null: accepted
        const char* listed;    // accepted: what the row then holds
    };
    // The limits are tried one past the end: 2147483648 is INT32_MAX + 1 and 4294967296 is
    // UINT32_MAX + 1. "0x4a0zz" and "1junk" are accepted because reading stops at the first
    // character that is no digit. "/../.." has six characters, so it passes the length test and is
    // refused by dir_path_valid, while "/ab/cd/" with seven already fails on length.
    const Case cases[] = {
        {"-offset", "0x", "Wrong data offset \"0x\".", nullptr},
        {"-offset", "200", "Wrong data offset \"200\".", nullptr},
        {"-offset", "0xzz", "Wrong data offset \"0xzz\".", nullptr},
        {"-offset", "0x100000000", "Wrong data offset \"0x100000000\".", nullptr},
        {"-offset", "0x80000000", "Wrong data offset \"0x80000000\".", nullptr},
        {"-offset", "0x4a0zz", nullptr, " 0x000004a0 "},
        {"-flags", "99999999999", "Wrong flags \"99999999999\".", nullptr},
        {"-flags", "x3", "Wrong flags \"x3\".", nullptr},
        {"-flags", "1junk", nullptr, "\"/ab/cd\" \"AAAAAAAA\"   1 "},
        {"-flags", "0", nullptr, "\"/ab/cd\" \"AAAAAAAA\"   0 "},
        {"-size", "2147483648", "Wrong size \"2147483648\".", nullptr},
        {"-size_comp", "abc", "Wrong compressed size \"abc\".", nullptr},
        {"-time", "4294967296", "Wrong time \"4294967296\".", nullptr},
        {"-time", "-5", "Wrong time \"-5\".", nullptr},
        {"-dir", "/../..", "Wrong storage directory \"/../..\".", nullptr},
        {"-dir", "/ab/cd/", "Wrong storage directory \"/ab/cd/\".", nullptr},
        {"-dir", "ab", "Wrong storage directory \"ab\".", nullptr},
        {"-name", "../x", "Wrong archive name \"../x\".", nullptr},
        {"-name", "AAAAAAAAA", "Wrong archive name \"AAAAAAAAA\".", nullptr},
        {"-name", "AAAA/AAA", "Wrong archive name \"AAAA/AAA\".", nullptr},
    };
    const std::string before = dump();
    for (const Case& c : cases) {
        std::vector<std::string> args = {data_, "-add", "VA_FIELD_VERSION____", "-dir", "/ab/cd", "-name", "AAAAAAAA",
                                         "-flags", "1", "-offset", "0x200", "-size", "1", "-size_comp", "1", "-time", "0"};
        // Positions 0 to 2 hold the data folder, -add and the identifier; from 3 on, options stand
        // at the odd positions with their values after them.
        for (size_t i = 3; i + 1 < args.size(); i += 2)
            if (args[i] == c.option) args[i + 1] = c.value;
        RunResult r = va(args);
        if (c.refused) {
            EXPECT_EQ(r.status, 1) << c.option << " " << c.value;
            EXPECT_NE(r.err.find("The command line of the version administration command is not valid."),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find(c.refused), std::string::npos) << c.option << " " << c.value << "\n" << r.err;
            // A refused value must leave the table untouched.
            EXPECT_EQ(dump(), before) << c.option << " " << c.value;
            continue;
        }
        EXPECT_EQ(r.status, 0) << c.option << " " << c.value << "\n" << r.err;
        RunResult p = va({data_, "-print", "VA_FIELD_VERSION____"});
        EXPECT_NE(p.out.find(c.listed), std::string::npos) << c.option << " " << c.value << "\n" << p.out;
        // The accepted cases share one identifier, so without this removal the next -add would
        // fail as a duplicate.
        EXPECT_EQ(va({data_, "-remove", "VA_FIELD_VERSION____"}).status, 0);
    }
    // -print takes what follows it as the identifier, the data folder too.
    RunResult quirk = va({"-print", data_});
    // The path fails the identifier's length check, which supposes that it is not itself 20
    // characters long.
    EXPECT_EQ(quirk.status, 1);
    EXPECT_NE(quirk.err.find("Wrong content identifier \"" + data_ + "\"."), std::string::npos) << quirk.err;
    EXPECT_EQ(dump(), before);
}

TEST_F(VersionAdmin, FormatMakesAnEmptyTable) {
    RunResult f = va({data_, "-format"});
    EXPECT_EQ(f.status, 0) << f.err;
    RunResult p = va({data_, "-print"});
    EXPECT_EQ(p.status, 0) << p.err;
    // The three versions of the copied store are gone, and an empty table is listed with status 0,
    // not reported as an error.
    EXPECT_EQ(p.out, kHeader);
    // A new store without a log file yet.
    const std::string fresh = dir_.file("fresh");
    fs::create_directories(fresh);
    EXPECT_EQ(va({fresh, "-format"}).status, 0);
    EXPECT_EQ(fs::status(fresh + "/versions").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(VersionAdmin, AnOpenThatFailsAfterItsLogWasMadeLeavesNoLog) {
    const std::string before = dump();
    std::vector<std::string> words = {"QRNVersionAdmin", data_, "-print"};
    std::vector<char*> argv;
    // The pointers refer to the buffers of `words`, which must not change from here on; the
    // closing null follows the convention for main's argv and is not counted in argc.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    FaultInjector faults;
    // Every read of the version table fails from the first one on, while files under other names,
    // the log among them, work normally.
    faults.only_paths_containing("/versions").fail_from(pfs_io::Op::read, 1, EIO);
    // The hook acts only inside this process, which is why va_main is called directly here and not
    // through va(), which starts the program separately.
    pfs_io::set_hook(&faults);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = va_main(int(words.size()), argv.data());
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Taken off before the checks below, since holds_logs works on the store within this process
    // as well.
    pfs_io::set_hook(nullptr);
    EXPECT_EQ(status, 1);
    // Shows that the fault was really met; otherwise the failing status could have had another
    // cause.
    EXPECT_GE(faults.failed(), 1);
    EXPECT_NE(err, "");
    EXPECT_FALSE(holds_logs(data_));
    // A run without the fault must succeed, so the failed open left nothing behind that blocks the
    // next one.
    EXPECT_EQ(va({data_, "-print"}).status, 0);
    EXPECT_EQ(dump(), before);
}

}  // namespace

#endif
