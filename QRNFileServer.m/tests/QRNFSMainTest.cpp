#include <gtest/gtest.h>

#include <sstream>

#include <chrono>

#include <pthread.h>

#include <fstream>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "Loopback.h"
#include "QRNFSError.h"
#include "QRNFSMain.h"
#include "QRNFSTask.h"
#include "QRNPFSLog.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "TempDir.h"
#include "qrnbasic.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

int parse(std::vector<std::string> args, fs_options& o) {
    args.insert(args.begin(), "QRNFileServer");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return fs_parse_options(static_cast<int>(args.size()), argv.data(), o);
}

TEST(FsOptionsTest, CommandLines) {
    using Mode = fs_options::Mode;
    struct Case {
        std::vector<std::string> args;
        int result;
        Mode mode;
        int port;
        std::string bad;
    } cases[] = {
        {{}, FS_OPTIONS_OK, Mode::Serve, 0, ""},
        // Two different modes are refused, the second one named; one mode
        // given twice is that mode.
        {{"-format", "-repair"}, FS_OPTIONS_USAGE, Mode::Format, 0, "-repair"},
        {{"-repair", "-restore", "s.sav", "-backup_reset"}, FS_OPTIONS_USAGE, Mode::Repair, 0, "-restore"},
        {{"-backup_reset", "-format"}, FS_OPTIONS_USAGE, Mode::BackupReset, 0, "-format"},
        {{"-repair", "-verbose", "-repair"}, FS_OPTIONS_OK, Mode::Repair, 0, ""},
        {{"-port", "0"}, FS_OPTIONS_OK, Mode::Serve, 0, ""},
        {{"-port", "65535"}, FS_OPTIONS_OK, Mode::Serve, 65535, ""},
        {{"-port", "abc"}, FS_OPTIONS_USAGE, Mode::Serve, 0, "-port abc"},
        {{"-port", "12x"}, FS_OPTIONS_USAGE, Mode::Serve, 0, "-port 12x"},
        {{"-port", ""}, FS_OPTIONS_USAGE, Mode::Serve, 0, "-port "},
        {{"-port", "-1"}, FS_OPTIONS_USAGE, Mode::Serve, 0, "-port -1"},
        {{"-port", "65536"}, FS_OPTIONS_USAGE, Mode::Serve, 0, "-port 65536"},
        {{"-port", "99999999999999"}, FS_OPTIONS_USAGE, Mode::Serve, 0, "-port 99999999999999"},
        {{"-port"}, FS_OPTIONS_USAGE, Mode::Serve, 0, "-port"},
        {{"-data"}, FS_OPTIONS_USAGE, Mode::Serve, 0, "-data"},
        {{"-restore"}, FS_OPTIONS_USAGE, Mode::Serve, 0, "-restore"},
        {{"-frobnicate"}, FS_OPTIONS_USAGE, Mode::Serve, 0, "-frobnicate"},
        {{"-idle_timeout", "0"}, FS_OPTIONS_USAGE, Mode::Serve, 0, "-idle_timeout 0"},
        {{"-idle_timeout", "5m"}, FS_OPTIONS_USAGE, Mode::Serve, 0, "-idle_timeout 5m"},
        {{"-idle_timeout", "86401"}, FS_OPTIONS_USAGE, Mode::Serve, 0, "-idle_timeout 86401"},
        {{"-idle_timeout"}, FS_OPTIONS_USAGE, Mode::Serve, 0, "-idle_timeout"},
        {{"-h", "-frobnicate"}, FS_OPTIONS_HELP, Mode::Serve, 0, ""},
        {{"-verbose", "-format", "-h"}, FS_OPTIONS_HELP, Mode::Format, 0, ""},
    };
    for (const auto& c : cases) {
        fs_options o;
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(parse(c.args, o), c.result) << shown;
        EXPECT_EQ(o.mode, c.mode) << shown;
        EXPECT_EQ(o.port, c.port) << shown;
        EXPECT_EQ(o.bad_argument, c.bad) << shown;
    }
    fs_options o;
    ASSERT_EQ(parse({"-data", "/d", "-files", "/f", "-bind", "127.0.0.1", "-recover", "-verbose"}, o), FS_OPTIONS_OK);
    EXPECT_EQ(o.data, "/d");
    EXPECT_EQ(o.files, "/f");
    EXPECT_EQ(o.bind, "127.0.0.1");
    EXPECT_TRUE(o.recover && o.verbose && o.have_data && o.have_files);
    EXPECT_EQ(o.idle_timeout, 300);
    ASSERT_EQ(parse({"-idle_timeout", "86400"}, o), FS_OPTIONS_OK);
    EXPECT_EQ(o.idle_timeout, 86400);
}

TEST(FsErrorTest, MessagesCarryTheirTextInTheirOwnPart) {
    err_clear();
    fs_error(__FILE__, __LINE__, FS_VAR, "QRN_FS_DATA");
    EXPECT_EQ(err_format_pending(),
              "Error: The file server cannot find its store.\n"
              "  Neither a command-line option nor the environment variable QRN_FS_DATA names the folder.\n"
              "  Name the folder with -data and -files, or set QRN_FS_DATA and QRN_FS_FILES.\n");
    err_clear();
    fs_error(__FILE__, __LINE__, FS_NOVER, "ABCDEFGHIJKLMNOPQRST");
    fs_error(__FILE__, __LINE__, FS_TASK_NOT_FOUND, "17");
    fs_error(__FILE__, __LINE__, FS_START);
    fs_error(__FILE__, __LINE__, FS_USAGEA, "prog");
    fs_error(__FILE__, __LINE__, 25, "lost");
    std::string text = err_format_pending();
    EXPECT_NE(text.find("Error: The version \"ABCDEFGHIJKLMNOPQRST\" was asked for.\n  The store holds no such"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Warning: The task 17 is not known"), std::string::npos) << text;
    EXPECT_NE(text.find("\nThe file server accepts clients.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nUsage: prog [options]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Unexpected error identifier (25)"), std::string::npos) << text;
    // Every numbered message has its texts in the catalogue.
    err_clear();
    for (int n = 0; n <= FS_USAGEA; ++n) fs_error(__FILE__, __LINE__, n, "x");
    EXPECT_EQ(err_format_pending().find("[QRNFS"), std::string::npos) << err_format_pending();
    err_clear();
}

// --- the redo log --------------------------------------------------------------

class RedoLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        err_clear();
        ASSERT_EQ(sem_start(0), 0);
        ASSERT_EQ(shm_start(0, nullptr), 0);
        ASSERT_EQ(log_format(dir_.str().c_str()), 0) << err_format_pending();
    }
    void TearDown() override {
        log_stop();
        shm_stop();
        sem_stop();
        err_clear();
    }
    // Leaves a log of type 0 with records of the given idents, as a crash would.
    void leave_log(const char* name, std::vector<int> idents) {
        ASSERT_EQ(log_start(dir_.str().c_str(), 0), 0) << err_format_pending();
        ASSERT_EQ(log_recovery(), 0);
        log_desc* log = log_create(name, 0);
        ASSERT_NE(log, nullptr);
        char data[20] = {};
        for (int ident : idents) {
            log_entry e{ident, static_cast<int32_t>(sizeof data), data};
            ASSERT_EQ(log_add(log, LOG_DATA, &e), 0);
        }
        ASSERT_EQ(log_sync(), 0);
        ASSERT_EQ(log_stop(), 0);
        ASSERT_EQ(log_start(dir_.str().c_str(), 0), 0);
        ASSERT_EQ(log_recovery(), 0);
    }
    TempDir dir_;
};

TEST_F(RedoLogTest, ANewStoreGetsANewRedoLog) {
    ASSERT_EQ(log_start(dir_.str().c_str(), 0), 0);
    ASSERT_EQ(log_recovery(), 0);
    log_desc* redo = nullptr;
    ASSERT_EQ(redo_open(&redo), 0);
    ASSERT_NE(redo, nullptr);
    EXPECT_STREQ(redo->name, "redo");
    EXPECT_EQ(redo_replay(redo), 0) << err_format_pending();
    EXPECT_EQ(log_state(redo), LOG_OPEN);
}

TEST_F(RedoLogTest, TheLogLeftByACrashIsReplayed) {
    // Kinds 0, 1, 2 and 4 go to the real tables, directory tree and deleted
    // list, which are not started here (and would refuse these zero records).
    leave_log("redo", {5, 5, 5, 5, 5, 5});
    trc_set_component("srv");
    ::testing::internal::CaptureStderr();
    log_desc* redo = nullptr;
    ASSERT_EQ(redo_open(&redo), 0);
    ASSERT_EQ(redo_replay(redo), 0) << err_format_pending();
    std::string trace = ::testing::internal::GetCapturedStderr();
    trc_clear_components();
    EXPECT_NE(trace.find("Found old REDO log"), std::string::npos) << trace;
    size_t idents = 0;
    for (size_t at = 0; (at = trace.find("IDENT ", at)) != std::string::npos; ++at) ++idents;
    EXPECT_EQ(idents, 6u) << trace;
    EXPECT_NE(trace.find("IDENT 5 20"), std::string::npos) << trace;
}

// A stop signal that comes in while the signals are blocked (as during the
// server's start-up) ends the replay with its own report.
TEST_F(RedoLogTest, AStopSignalDuringTheReplayEndsIt) {
    leave_log("redo", {5, 5, 5});
    log_desc* redo = nullptr;
    ASSERT_EQ(redo_open(&redo), 0);
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
    ASSERT_EQ(pthread_kill(pthread_self(), SIGTERM), 0);
    EXPECT_EQ(redo_replay(redo), -1);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGTERM)) << "the signal is taken";
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_NE(err_format_pending().find("A stop signal ended the recovery"), std::string::npos) << err_format_pending();
    err_clear();
    // Without a signal the next replay runs through.
    EXPECT_EQ(redo_replay(redo), 0) << err_format_pending();
}

TEST_F(RedoLogTest, ForeignLogsAndRecordsFailTheRecovery) {
    leave_log("notredo", {});
    log_desc* redo = nullptr;
    EXPECT_EQ(redo_open(&redo), -1);
    EXPECT_NE(err_format_pending().find("Wrong redo log name \"notredo\""), std::string::npos);
    log_stop();
    err_clear();

    ASSERT_EQ(log_format(dir_.str().c_str()), 0);
    leave_log("redo", {5, 3});
    ASSERT_EQ(redo_open(&redo), 0);
    EXPECT_EQ(redo_replay(redo), -1);
    EXPECT_NE(err_format_pending().find("an unknown record kind 3"), std::string::npos) << err_format_pending();
}

// --- the accept loop ------------------------------------------------------------

// A stop asked while an administrator holds the server lock: the loop releases
// the lock, so that clients and daemons waiting for the data can end.
TEST(SrvLoopTest, AStopReleasesTheServerLock) {
    err_clear();
    ASSERT_EQ(sem_start(1), 0);
    ASSERT_EQ(shm_start(1 << 20, nullptr), 0);
    ASSERT_EQ(task_table_start(), 0) << err_format_pending();
    ASSERT_EQ(sem_activate(), 0);
    int port = 0;
    int listener = msg_srv_start(&port, "127.0.0.1");
    ASSERT_GE(listener, 0);

    server_lock();
    ASSERT_TRUE(task_locked());
    srv_signal_stop();
    EXPECT_EQ(srv_loop(listener), 0);
    EXPECT_FALSE(task_locked());
    EXPECT_TRUE(task_stopping());
    data_begin(nullptr);  // free again: does not wait
    data_end(nullptr);

    msg_srv_stop(listener);
    task_table_stop();
    shm_stop();
    sem_stop();
    err_clear();
}

// --- the stop -----------------------------------------------------------------

// A failed stop does not keep the later services open: each is called in
// its order, and the first failure makes the result.
std::vector<int> g_stopped;
TEST(SrvStopTest, EveryServiceIsStoppedAfterAFailedStop) {
    g_stopped.clear();
    const int rc = srv_stop_each({[] { g_stopped.push_back(1); return 0; },
                                  [] { g_stopped.push_back(2); return -1; },
                                  [] { g_stopped.push_back(3); return -1; },
                                  [] { g_stopped.push_back(4); return 0; }});
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(g_stopped, (std::vector<int>{1, 2, 3, 4}));
    g_stopped.clear();
    EXPECT_EQ(srv_stop_each({[] { g_stopped.push_back(1); return 0; }}), 0);
    EXPECT_EQ(g_stopped, (std::vector<int>{1}));
}

// --- the program itself --------------------------------------------------------

class FileServerProgram : public ::testing::Test {
protected:
    // A new store, made by the program itself.
    void SetUp() override { format("store"); }
    void format(const std::string& store) {
        std::filesystem::create_directories(dir_.file(store + "/data"));
        std::filesystem::create_directories(dir_.file(store + "/files"));
        RunResult r = run_program(QRNFS_PROGRAM, {"-format"}, env(true, store));
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_NE(r.out.find("Creating an empty store."), std::string::npos) << r.out;
    }
    // A clean environment: no store named unless a test names one.
    EnvChanges env(bool with_store = true, const std::string& store = "store") const {
        EnvChanges e{{"QRN_FS_DATA", std::nullopt}, {"QRN_FS_FILES", std::nullopt}, {"QRN_TRACE", std::nullopt}};
        if (with_store) {
            e.emplace_back("QRN_FS_DATA", dir_.file(store + "/data"));
            e.emplace_back("QRN_FS_FILES", dir_.file(store + "/files"));
        }
        return e;
    }
    TempDir dir_;
};

TEST_F(FileServerProgram, HelpAndCommandLineErrors) {
    RunResult help = run_program(QRNFS_PROGRAM, {"-h", "-nonsense"}, env(false));
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: "), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("-data folder"), std::string::npos) << help.out;
    // Help that cannot be written is a failure, with its cause.
    for (const UnwritableOutput& output : kUnwritableOutputs) {
        RunResult r = run_program_unwritable(output, QRNFS_PROGRAM, {"-h"}, env(false));
        EXPECT_EQ(r.status, 1) << output.redirect;
        EXPECT_NE(r.err.find(std::string("cannot write the standard output: ") + output.cause), std::string::npos)
            << output.redirect << ": " << r.err;
    }
    // Every option the command line takes is in the help, with its value.
    for (const char* option : {"-data folder", "-files folder", "-port number", "-bind address", "-admin addresses",
                               "-save_dir folder", "-idle_timeout seconds", "-verbose", "-recover", "-format",
                               "-repair", "-restore save_file", "-backup_reset", "-h"}) {
        EXPECT_NE(help.out.find(std::string("  ") + option + " "), std::string::npos) << option << "\n" << help.out;
        std::vector<std::string> words{"QRNFileServer"};
        std::istringstream in(option);
        for (std::string w; in >> w;) words.push_back(w == "number" || w == "seconds" ? "5" : w);
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        fs_options o;
        EXPECT_NE(fs_parse_options(static_cast<int>(argv.size()), argv.data(), o), FS_OPTIONS_USAGE) << option;
    }

    const std::string never_formatted = dir_.file("never_formatted");
    std::filesystem::create_directories(never_formatted);
    std::filesystem::create_symlink("loop2", dir_.file("loop"));
    std::filesystem::create_symlink("loop", dir_.file("loop2"));
    const std::string plain = dir_.write("plain", "not a folder");
    struct Case {
        std::vector<std::string> args;
        bool with_store;
        std::string expected;  // in the error stream
    } cases[] = {
        {{}, false, "environment variable QRN_FS_DATA"},
        {{"-data", "/tmp"}, false, "environment variable QRN_FS_FILES"},
        // A known option is named with what it takes; an unknown one as unknown.
        {{"-port", "abc"}, true, "The option -port does not take \"abc\": give it a port number from 0 to 65535"},
        {{"-port", "99999"}, true, "The option -port does not take \"99999\": give it a port number from 0 to 65535"},
        {{"-idle_timeout", "0"}, true, "The option -idle_timeout does not take \"0\": give it whole seconds from 1 to 86400"},
        {{"-format", "-port"}, true, "The option -port needs its value after it: a port number"},
        {{"-restore"}, true, "The option -restore needs its value after it: the save file to restore"},
        {{"-data"}, true, "The option -data needs its value after it: the store's data folder"},
        {{"-bogus"}, true, "Unknown option: -bogus"},
        {{"-format", "-repair"}, true,
         "The options -format and -repair choose two different modes: give only one of them."},
        // An empty folder, file or address is no default: refused, named.
        {{"-data", ""}, true, "The option -data does not take \"\": give it the store's data folder"},
        {{"-files", ""}, true, "The option -files does not take \"\": give it the store's files folder"},
        {{"-save_dir", ""}, true, "The option -save_dir does not take \"\": give it the folder of incremental saves"},
        {{"-restore", ""}, true, "The option -restore does not take \"\": give it the save file to restore"},
        {{"-port", "0", "-bind", ""}, true,
         "The option -bind does not take \"\": give it the IPv4 address to listen on, as 127.0.0.1 (0.0.0.0: every "
         "address)"},
        {{"-data", "/" + std::string(FS_DIR_MAX, 'd')}, true, "longer than the file server can handle"},
        // No store where the data folder points: the hint is -format.
        {{"-data", "/nonexistent/store"}, true, "no store in the data folder \"/nonexistent/store\".\n  The folder does not exist"},
        {{"-data", never_formatted}, true, "no store was made there.\n  Make an empty store there with -format"},
        // A loop of links is named as such, not as an unexpected error.
        {{"-data", dir_.file("loop"), "-port", "0", "-bind", "127.0.0.1"}, true,
         "Too many levels of symbolic links: a link of the path leads back to itself."},
        {{"-recover", "-data", never_formatted}, true, "Make an empty store there with -format"},
        // The files folder is checked as the data folder is, before the
        // server says it accepts clients that it would then fail.
        {{"-recover", "-port", "0", "-bind", "127.0.0.1", "-files", dir_.file("nosuch")}, true,
         "cannot use the files folder \"" + dir_.file("nosuch") + "\".\n  The folder does not exist."},
        {{"-recover", "-port", "0", "-bind", "127.0.0.1", "-files", plain}, true,
         "cannot use the files folder \"" + plain + "\".\n  It is not a folder.\n  Name with -data and -files"},
        {{"-recover", "-port", "0", "-bind", "127.0.0.1", "-files", dir_.file("loop")}, true,
         "cannot use the files folder \"" + dir_.file("loop") +
             "\".\n  Too many levels of symbolic links: a link of the path leads back to itself."},
        {{"-recover", "-port", "0", "-bind", "127.0.0.1", "-data", plain}, true,
         "cannot use the data folder \"" + plain + "\".\n  It is not a folder."},
        // A save file that is not there is told so, with the system's words.
        {{"-restore", dir_.file("nosuch.sav")}, true,
         "Cannot open \"" + dir_.file("nosuch.sav") + "\" for reading.\n  No such file or directory"},
        {{"-restore", dir_.file("store")}, true, "It is a folder: a save file is a file that a save of the file server wrote"},
        {{"-port", "0", "-bind", "127.0.0.1", "-admin", "127.0.0.1,localhost"}, true,
         "\"localhost\" is not an IPv4 or IPv6 address"},
        {{"-port", "0", "-bind", "127.0.0.1", "-save_dir", dir_.file("store/data")}, true,
         "Give with -save_dir a folder outside the store's data and files folders"},
    };
    // Each is the user's mistake, told as such: never a program error with a
    // source file and line.
    for (const auto& c : cases) {
        RunResult r = run_program(QRNFS_PROGRAM, c.args, env(c.with_store));
        EXPECT_EQ(r.status, 1) << c.expected;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Program error"), std::string::npos) << r.err;
    }
}

// The share of the client tasks one peer may hold is a percentage from 1 to
// 100, the writer's log limit a number of bytes and its save time-out a
// number of seconds; anything else stops the start before the store is
// opened, naming the setting and the values it takes.
TEST_F(FileServerProgram, ASettingOutOfItsRangeStopsTheStart) {
    struct Case {
        const char* variable;
        const char* value;
        int status;
        const char* takes;
    };
    const char* kShare = "is not a percentage from 1 to 100";
    const char* kBytes = "is not a number of bytes from 1 to 9223372036854775807";
    const char* kSeconds = "is not a number of seconds from 1 to 86400";
    const Case cases[] = {
        {"QRN_FS_PEER_SHARE", "abc", 1, kShare},  {"QRN_FS_PEER_SHARE", "0", 1, kShare},
        {"QRN_FS_PEER_SHARE", "101", 1, kShare},  {"QRN_FS_PEER_SHARE", "-1", 1, kShare},
        {"QRN_FS_PEER_SHARE", "50%", 1, kShare},  {"QRN_FS_PEER_SHARE", " 50", 1, kShare},
        {"QRN_FS_PEER_SHARE", "1", 0, kShare},    {"QRN_FS_PEER_SHARE", "100", 0, kShare},
        {"QRN_FS_PEER_SHARE", "", 0, kShare},
        {"QRN_FS_LOG_LIMIT", "64M", 1, kBytes},   {"QRN_FS_LOG_LIMIT", "0", 1, kBytes},
        {"QRN_FS_LOG_LIMIT", "-5", 1, kBytes},    {"QRN_FS_LOG_LIMIT", "9223372036854775808", 1, kBytes},
        {"QRN_FS_LOG_LIMIT", "9223372036854775807", 0, kBytes}, {"QRN_FS_LOG_LIMIT", "1048576", 0, kBytes},
        {"QRN_FS_SAVE_TIMEOUT", "1h", 1, kSeconds}, {"QRN_FS_SAVE_TIMEOUT", "86401", 1, kSeconds},
        {"QRN_FS_SAVE_TIMEOUT", "0", 1, kSeconds},  {"QRN_FS_SAVE_TIMEOUT", "600", 0, kSeconds},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        EnvChanges e = env();
        e.emplace_back(c.variable, c.value);
        RunResult r = run_program(QRNFS_PROGRAM, {"-recover", "-port", "0", "-bind", "127.0.0.1"}, e, 60s);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string refusal = std::string(c.variable) + "=" + c.value + " " + c.takes;
        EXPECT_EQ(r.err.find(refusal) != std::string::npos, c.status == 1) << r.err;
        EXPECT_EQ(r.err.find("Program error"), std::string::npos) << r.err;
    }
}

// Every file of the store with its bytes.
std::map<std::string, std::string> StoreFiles(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        if (e.is_regular_file()) files[e.path().string()] = testing_support::read_file(e.path().string());
    return files;
}

TEST_F(FileServerProgram, MaintenanceModesEnd) {
    // -backup_reset does nothing: no recovery, no service, the store as it was.
    const auto before = StoreFiles(dir_.file("store"));
    RunResult r = run_program(QRNFS_PROGRAM, {"-backup_reset"}, env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Recovery"), std::string::npos) << r.out;
    EXPECT_TRUE(StoreFiles(dir_.file("store")) == before);

    // -recover starts the services, runs the recovery in its order and stops.
    r = run_program(QRNFS_PROGRAM, {"-recover", "-port", "0", "-bind", "127.0.0.1"}, env());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string steps[] = {"Recovery of the store begins.", "Replaying the redo log.",
                                 "The redo log has been replayed.", "Recovery of the store is done."};
    std::size_t at = 0;
    for (const std::string& step : steps) {
        at = r.out.find(step, at);
        EXPECT_NE(at, std::string::npos) << step << "\n" << r.out;
        if (at == std::string::npos) break;
    }
    // It let go of the store: a maintenance mode can take it at once.
    r = run_program(QRNFS_PROGRAM, {"-repair"}, env());
    EXPECT_EQ(r.status, 0) << r.err;
}

// A damaged page header of the log ends a recovery at once with the log's
// corruption error.
TEST_F(FileServerProgram, RecoveryOfALogWithADamagedPageHeaderEndsWithItsError) {
    const std::string log = dir_.file("store/data/log");
    {
        std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096 + 6);
        const char beyond[2] = {0x08, 0x20};  // 0x2008: past the page's 4096 bytes
        f.write(beyond, 2);
    }
    const auto started = std::chrono::steady_clock::now();
    RunResult r = run_program(QRNFS_PROGRAM, {"-recover", "-port", "0", "-bind", "127.0.0.1"}, env(), 60s);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("damaged record"), std::string::npos) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(FileServerProgram, ServesUntilASignalStopsIt) {
    for (int sig : {SIGTERM, SIGINT}) {
        ChildProcess server(QRNFS_PROGRAM, {"-port", "0", "-bind", "127.0.0.1"}, env());
        ASSERT_TRUE(server.started());
        std::optional<int> port = server.read_port();
        ASSERT_TRUE(port) << server.err();
        ASSERT_GT(*port, 0);

        // A raw connection is accepted, and its client task keeps it open.
        int sock = connect_loopback(*port);
        ASSERT_GE(sock, 0);
        std::string got;
        EXPECT_GT(read_some(sock, got, 20s), 0);
        ::close(sock);

        // A second server cannot take the same store, nor the same port.
        RunResult same_store = run_program(QRNFS_PROGRAM, {"-port", "0", "-bind", "127.0.0.1"}, env());
        EXPECT_EQ(same_store.status, 1);
        if (sig == SIGTERM) format("other");  // a store is formatted once: its files folder is then in use
        RunResult same_port =
            run_program(QRNFS_PROGRAM, {"-port", std::to_string(*port), "-bind", "127.0.0.1"}, env(true, "other"));
        EXPECT_EQ(same_port.status, 1);
        EXPECT_NE(same_port.err.find("Cannot bind"), std::string::npos) << same_port.err;

        server.signal(sig);
        std::optional<int> status = server.wait_exit(10s);
        ASSERT_TRUE(status) << "no stop within 10 s";
        EXPECT_EQ(*status, 0) << server.err();
        EXPECT_NE(server.out().find("The file server accepts clients."), std::string::npos) << server.out();
        EXPECT_NE(server.out().find("The file server no longer accepts clients."), std::string::npos);
    }
}

TEST_F(FileServerProgram, AStopWaitsForTheLastClient) {
    ChildProcess server(QRNFS_PROGRAM, {"-port", "0", "-bind", "127.0.0.1"}, env());
    std::optional<int> port = server.read_port();
    ASSERT_TRUE(port) << server.err();
    int sock = connect_loopback(*port);
    ASSERT_GE(sock, 0);
    std::string got;
    EXPECT_GT(read_some(sock, got, 20s), 0);     // the protocol version
    EXPECT_EQ(read_some(sock, got, 300ms), -1);  // then held, not closed
    server.signal(SIGTERM);
    EXPECT_FALSE(server.wait_exit(1500ms)) << "ended with a client still connected";
    ::close(sock);
    std::optional<int> status = server.wait_exit(10s);
    ASSERT_TRUE(status) << "no stop after the client left";
    EXPECT_EQ(*status, 0) << server.err();
}

TEST_F(FileServerProgram, VerboseTracesTheStart) {
    ChildProcess server(QRNFS_PROGRAM, {"-port", "0", "-bind", "127.0.0.1", "-verbose"}, env());
    ASSERT_TRUE(server.read_port());
    server.signal(SIGTERM);
    ASSERT_EQ(server.wait_exit(10s), 0);
    EXPECT_NE(server.err().find("Main task identifier: "), std::string::npos) << server.err();
    EXPECT_NE(server.err().find("Waiting server daemons ending"), std::string::npos) << server.err();
}

}  // namespace
