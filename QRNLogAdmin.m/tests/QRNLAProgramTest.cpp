// QRNLogAdmin run as a user runs it, on stores made by the file server: the
// listing, creating and deleting a named log (and what the table tools and
// the server then make of the store), a log file that cannot be read, and a
// failed sync, run in this process under the store's fault hook.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "FaultFs.h"
#include "Loopback.h"
#include "QRNFSServedStore.h"
#include "QRNFSStoreCheck.h"
#include "QRNLACommand.h"
#include "TempDir.h"
#include "qrnbasic.h"

#if defined(QRNLA_PROGRAM) && defined(QRNFS_PROGRAM) && defined(QRNVA_PROGRAM) && defined(QRNEA_PROGRAM) && \
    defined(QRNDA_PROGRAM) && defined(QRN_PUT_PROGRAM)

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const EnvChanges kEnv = {{"TZ", "UTC"}, {"QRN_TRACE", std::nullopt}};

RunResult run(const char* program, const std::vector<std::string>& args) {
    return run_program(program, args, kEnv, 120s);
}

const std::string kHeader = "IDENT NAME" + std::string(19, ' ') + "LEVEL STATE" + std::string(9, ' ') + "FIRST" +
                            std::string(8, ' ') + "POS\n" + std::string(65, '-') + "\n";

// A store formatted by the server, made once and copied for each test.
class LogAdmin : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        golden_ = new TempDir;
        store_test::ServedStore s(golden_->str(), QRNFS_PROGRAM);
        std::string error;
        if (!s.format(error)) golden_error_ = error;
    }
    static void TearDownTestSuite() {
        delete golden_;
        golden_ = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(golden_error_, "");
        store_test::copy_store(golden_->str(), dir_.str());
    }
    std::string log_bytes() const { return read_file(data_ + "/log"); }

    static inline TempDir* golden_ = nullptr;
    static inline std::string golden_error_;
    TempDir dir_;
    std::string data_ = dir_.file("data"), files_ = dir_.file("files");
};

TEST_F(LogAdmin, ListOfANewStoreIsTheHeaderAlone) {
    RunResult r = run(QRNLA_PROGRAM, {data_, "-list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kHeader);
}

TEST_F(LogAdmin, ACreatedLogStopsEveryTableToolAndTheServerUntilItIsDeleted) {
    const std::string before = store_test::dump_text(data_, files_);
    RunResult c = run(QRNLA_PROGRAM, {data_, "-create", "x", "0"});
    ASSERT_EQ(c.status, 0) << c.err;
    RunResult l = run(QRNLA_PROGRAM, {"-list", data_});
    EXPECT_EQ(l.status, 0) << l.err;
    ASSERT_EQ(l.out.substr(0, kHeader.size()), kHeader);
    EXPECT_TRUE(std::regex_match(l.out.substr(kHeader.size()),
                                 std::regex(" +[0-9]+ \"x {19}\"     0 START    0x[0-9a-f]{8,} 0x[0-9a-f]{8,}\n")))
        << l.out;

    // A second log of that name is refused.
    RunResult again = run(QRNLA_PROGRAM, {data_, "-create", "x", "3"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("Log \"x\" already exists"), std::string::npos) << again.err;

    // Each table tool refuses the store with its LOG message and changes nothing.
    const std::string log_before = log_bytes();
    struct Tool {
        const char* program;
        std::vector<std::string> args;
    };
    const Tool tools[] = {
        {QRNVA_PROGRAM, {data_, "-print"}},
        {QRNVA_PROGRAM, {data_, "-format"}},
        {QRNVA_PROGRAM, {data_, "-remove", "ABCDEFGHIJKLMNOPQRST"}},
        {QRNEA_PROGRAM, {data_, "-print"}},
        {QRNEA_PROGRAM, {data_, "-format"}},
        {QRNDA_PROGRAM, {data_, "-files", files_, "-list"}},
        {QRNDA_PROGRAM, {data_, "-files", files_, "-add"}},
        {QRNDA_PROGRAM, {data_, "-files", files_, "-repair"}},
    };
    for (const Tool& t : tools) {
        RunResult r = run(t.program, t.args);
        EXPECT_EQ(r.status, 1) << t.program << " " << t.args[1];
        EXPECT_NE(r.err.find("The store's log file still holds logs"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("CONTENT_ID"), std::string::npos) << r.out;
    }
    EXPECT_EQ(log_bytes(), log_before);
    EXPECT_EQ(store_test::dump_text(data_, files_), before);

    // Nor does the server start on it.
    RunResult server = run_program(QRNFS_PROGRAM, {"-port", "0", "-bind", "127.0.0.1"},
                                   {{"QRN_FS_DATA", data_}, {"QRN_FS_FILES", files_}, {"QRN_TRACE", std::nullopt}}, 120s);
    EXPECT_NE(server.status, 0);
    EXPECT_NE(server.err.find("Wrong redo log name \"x\""), std::string::npos) << server.err;

    RunResult d = run(QRNLA_PROGRAM, {data_, "-delete", "x"});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(run(QRNLA_PROGRAM, {data_, "-list"}).out, kHeader);
    RunResult p = run(QRNVA_PROGRAM, {data_, "-print"});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(store_check::check(data_, files_), "");
}

TEST_F(LogAdmin, DeletingAMissingLogFailsAndLeavesTheFile) {
    ASSERT_EQ(run(QRNLA_PROGRAM, {data_, "-create", "keep", "2"}).status, 0);
    const std::string before = log_bytes();
    RunResult r = run(QRNLA_PROGRAM, {data_, "-delete", "nothere"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("The log \"nothere\" was to be deleted."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("The log file holds no log of that name."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("List the logs with -list"), std::string::npos) << r.err;
    EXPECT_EQ(log_bytes(), before);
}

// A name the log file cannot hold is refused as the user's mistake, naming
// the limit, and the file is left as it was; the longest name is taken.
TEST_F(LogAdmin, ALogNameTooLongIsRefusedNamingTheLimit) {
    const std::string before = log_bytes();
    const std::string name(24, 'n');
    RunResult r = run(QRNLA_PROGRAM, {data_, "-create", name, "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("The log \"" + name + "\" was to be created."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("at most 23 characters"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Program error"), std::string::npos) << r.err;
    EXPECT_EQ(log_bytes(), before);
    r = run(QRNLA_PROGRAM, {data_, "-create", name.substr(1), "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run(QRNLA_PROGRAM, {data_, "-list"});
    EXPECT_NE(r.out.find("\"" + name.substr(1, 20) + "\""), std::string::npos) << r.out;
}

TEST_F(LogAdmin, AnUnreadableLogFilePrintsTheHeaderAndFails) {
    fs::resize_file(data_ + "/log", 100);
    RunResult r = run(QRNLA_PROGRAM, {data_, "-list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kHeader);
    EXPECT_NE(r.err, "");
    EXPECT_EQ(fs::file_size(data_ + "/log"), 100u);  // -list writes nothing

    // -format makes a new empty log file in its place.
    RunResult f = run(QRNLA_PROGRAM, {data_, "-format"});
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(run(QRNLA_PROGRAM, {data_, "-list"}).out, kHeader);
    EXPECT_EQ(fs::status(data_ + "/log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(LogAdmin, ListShowsTheLogsAKilledServerLeft) {
    store_test::ServedStore s(dir_.str(), QRNFS_PROGRAM);
    std::string error;
    ASSERT_TRUE(s.start(error, "3600000")) << error;
    const std::string input = dir_.write("in", "some text\n");
    ASSERT_TRUE(s.put(QRN_PUT_PROGRAM, input, "KILLED_SERVER_V1____", "KILLED_SERVER_E1____", true, error)) << error;
    s.kill();
    RunResult r = run(QRNLA_PROGRAM, {data_, "-list"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.substr(0, kHeader.size()), kHeader);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n +[0-9]+ \"redo {16}\"     0 (START|REDO) +0x"))) << r.out;
    // A table tool refuses such a store.
    RunResult v = run(QRNVA_PROGRAM, {data_, "-print"});
    EXPECT_EQ(v.status, 1);
    EXPECT_NE(v.err.find("stopped abnormally"), std::string::npos) << v.err;
}

// The command in this process, its output captured.
struct InProcess {
    int status;
    std::string err;
};
InProcess la(const std::vector<std::string>& args) {
    std::vector<std::string> words = {"QRNLogAdmin"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    const int status = la_main(int(words.size()), argv.data());
    ::testing::internal::GetCapturedStdout();
    return {status, ::testing::internal::GetCapturedStderr()};
}

TEST_F(LogAdmin, AFailedSyncStillClosesTheLogAndFails) {
    for (const char* op : {"-create", "-delete"}) {
        if (std::string(op) == "-delete") {
            ASSERT_EQ(la({data_, "-create", "x", "0"}).status, 0);
        }
        FaultInjector faults;
        faults.only_paths_containing("/log").fail_nth(pfs_io::Op::sync, 1, EIO);
        pfs_io::set_hook(&faults);
        InProcess r = std::string(op) == "-create" ? la({data_, op, "x", "0"}) : la({data_, op, "x"});
        pfs_io::set_hook(nullptr);
        EXPECT_EQ(r.status, 1) << op;
        EXPECT_GE(faults.failed(), 1) << op;
        EXPECT_NE(r.err, "") << op;
        // The log file was let go: it opens again, and the run after it works.
        InProcess list = la({data_, "-list"});
        EXPECT_EQ(list.status, 0) << op << list.err;
        if (std::string(op) == "-create") {
            // Whether the log reached the disk is not known: it is made sure of.
            la({data_, "-delete", "x"});
        }
    }
    EXPECT_EQ(la({data_, "-create", "y", "1"}).status, 0);
    EXPECT_EQ(la({data_, "-delete", "y"}).status, 0);
}

TEST_F(LogAdmin, BadLevelsAreBadLines) {
    for (const char* level : {"abc", "", "-1", "99999999999", "2147483648"}) {
        RunResult r = run(QRNLA_PROGRAM, {data_, "-create", "x", level});
        EXPECT_EQ(r.status, 1) << level;
        EXPECT_NE(r.err.find("The command line of the log administration command is not valid."), std::string::npos)
            << r.err;
    }
    // The level is the digits it starts with.
    EXPECT_EQ(run(QRNLA_PROGRAM, {data_, "-create", "x", "7abc"}).status, 0);
    EXPECT_NE(run(QRNLA_PROGRAM, {data_, "-list"}).out.find("\"     7 START"), std::string::npos);
}

}  // namespace

#endif
