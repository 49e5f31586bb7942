// QRNFileServerAdmin run as a user runs it: against the file server program
// on 127.0.0.1 (a store made with -format, versions put with QRNPutVersion),
// and with bad command lines.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utime.h>
#include <vector>

#include "Eventually.h"
#include "Loopback.h"
#include "TempDir.h"

#if defined(QRNFSA_PROGRAM)

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The time zone is fixed because the listings print local times, which the tests compare with
// fixed texts.
const EnvChanges kEnv = {{"TZ", "UTC"}, {"QRN_TRACE", std::nullopt}};

// Adds no server address of its own: each caller gives -host and -port, or leaves them out to test
// just that.
RunResult admin(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 60s) {
    return run_program(QRNFSA_PROGRAM, args, kEnv, timeout);
}

// A user's mistake in what names the server is a user error that says what
// to give, never a program error with a source file and line, in the
// administration command and in the put command (get and delete share its
// address reading).
TEST(AdminCommandLine, AServerAddressMissingOrWrongIsAUserError) {
    struct Case {
        const char* program;
        std::vector<std::string> args;
        // No value stands for a variable that is not set, which is a different case from a wrong
        // value.
        std::optional<std::string> server;  // QRN_FILE_SERVER
        std::string message;
    };
    // A missing port and a port of 0 are told apart by their messages. The host with a line end
    // has a valid port beside it, so the host alone can cause the error.
    std::vector<Case> cases = {
        {QRNFSA_PROGRAM, {"-ping"}, std::nullopt, "Give the port with -port N"},
        {QRNFSA_PROGRAM, {"-port", "0", "-state"}, std::nullopt, "No file server port is given."},
        {QRNFSA_PROGRAM, {"-host", "", "-port", "5", "-ping"}, std::nullopt, "Give the host the file server runs on"},
        {QRNFSA_PROGRAM, {"-host", "127.0.0.1\nx", "-port", "5", "-ping"}, std::nullopt,
         "The host holds a line end, which no host name or address holds."},
    };
#if defined(QRN_PUT_PROGRAM)
    TempDir dir;
    const std::string in = dir.write("in", "data");
    const std::vector<std::string> put = {in, "CONTENT_1___________", "ELEMENT_1___________", "y"};
    // Each wrong value makes two cases, because a case checks one message: first the one naming
    // the mistake, then the advice on the variable. The name of 600 letters has a valid port, so
    // its length is the only fault.
    for (const auto& [value, message] : std::vector<std::pair<std::string, std::string>>{
             {"localhost", "Missing ':' character in file server identifier (\"localhost\")"},
             {"127.0.0.1:0", "File server port is incorrect (\"127.0.0.1:0\")"},
             {std::string(600, 'h') + ":5", "File server name is too long"}}) {
        cases.push_back({QRN_PUT_PROGRAM, put, value, message});
        cases.push_back({QRN_PUT_PROGRAM, put, value, "Set QRN_FILE_SERVER to host:port"});
    }
    // A mark that an editor saved before the variable's value is named.
    cases.push_back({QRN_PUT_PROGRAM, put, "\xEF\xBB\xBF" "127.0.0.1:5",
                     "The host holds a byte-order mark before the host, which no host name or address holds."});
#endif
    for (const Case& c : cases) {
        // Works on a copy of kEnv, so that the server value of one case does not reach the next.
        EnvChanges env = kEnv;
        env.push_back({"QRN_FILE_SERVER", c.server});
        RunResult r = run_program(c.program, c.args, env, 60s);
        // The status alone would not tell a user error from a program error, so the text is also
        // searched for the marks of the latter: its title and a source file name.
        EXPECT_EQ(r.status, 1) << c.message << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Program error"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(".cpp"), std::string::npos) << r.err;
    }
}

// -full_backup writes no file: the help says so, and what the user copies.
TEST(AdminCommandLine, TheHelpSaysWhatAFullBackupDoes) {
    RunResult r = admin({"-h"});
    EXPECT_EQ(r.status, 0);
    // The two streams are joined, so the test does not depend on which one the help is printed to.
    const std::string all = r.out + r.err;
    EXPECT_NE(all.find("-full_backup         flush every table to the store's files now; no file is written"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("copy the data and files folders afterwards"), std::string::npos) << all;
    // The help must not promise a file that the command does not write.
    EXPECT_EQ(all.find("write a full save file"), std::string::npos) << all;
}

TEST(AdminCommandLine, BadLinesPrintTheUsageAndExit1) {
    // The lines fail for different reasons: two commands, the same command twice, no command, an
    // unknown option after a valid command, an option left without its value at the end, and ports
    // that are no number or out of range. 70000 is above 65535, and the number of twenty nines
    // does not even fit 64 bits.
    const std::vector<std::vector<std::string>> bad = {
        {"-null", "-ping"},
        {"-port", "1", "-incr_backup"},
        {"-port", "x1", "-ping"},
        {"-port", "70000", "-ping"},
        {"-port", "99999999999999999999", "-ping"},
        {"-port", "1"},
        {},
        {"-ping", "-state"},
        {"-state", "-state"},
        {"-ping", "-frobnicate"},
        {"-ping", "-host"},
        {"-ping", "-port"},
    };
    for (const auto& args : bad) {
        // The arguments joined into one text, to tell in a failure message which line it was.
        std::string line;
        for (const auto& a : args) line += a + " ";
        RunResult r = admin(args);
        EXPECT_EQ(r.status, 1) << line << r.err;
        EXPECT_NE(r.err.find("The command line of the file-server administration command is not valid."),
                  std::string::npos)
            << line << r.err;
        EXPECT_NE(r.err.find("Give exactly one command"), std::string::npos) << line << r.err;
        // The usage names the program by the path it was started with, hence QRNFSA_PROGRAM in the
        // expected text.
        EXPECT_NE(r.err.find("Usage: " + std::string(QRNFSA_PROGRAM) + " [-host host] [-port port] command"),
                  std::string::npos)
            << line << r.err;
        // Nothing may reach standard output, so a script that reads the listing does not take the
        // usage for data.
        EXPECT_EQ(r.out, "") << line;
    }
}

// An option whose value is missing or refused is also named, with what it
// takes, below the rule.
TEST(AdminCommandLine, AnOptionsRefusedValueIsNamed) {
    const struct {
        std::vector<std::string> args;
        std::string named;
    } cases[] = {
        {{"-port", "99999", "-ping"}, "The option -port does not take \"99999\": give it the file server's port, a number from 1 to 65535."},
        {{"-port", "x1", "-ping"}, "The option -port does not take \"x1\""},
        {{"-ping", "-port"}, "The option -port needs its value after it: the file server's port"},
        {{"-ping", "-host"}, "The option -host needs its value after it: the host the file server runs on."},
        {{"-port", "1", "-incr_backup"}, "The option -incr_backup needs its value after it: the save file the server writes."},
    };
    for (const auto& c : cases) {
        RunResult r = admin(c.args);
        EXPECT_EQ(r.status, 1) << c.named;
        // Both positions are compared to check the order of the two messages. If the rule were
        // missing, its position would be npos, the largest size_t, and the comparison below would
        // fail as well.
        const size_t rule = r.err.find("Give exactly one command");
        const size_t named = r.err.find(c.named);
        EXPECT_NE(named, std::string::npos) << r.err;
        EXPECT_LT(rule, named) << r.err;
    }
}

TEST(AdminCommandLine, HelpPrintsTheActionLineAndExits0) {
    // -h wins over the rest of the line: after a command, and before an option that does not
    // exist.
    for (const auto& args : {std::vector<std::string>{"-h"}, std::vector<std::string>{"-ping", "-h", "-bogus"}}) {
        RunResult r = admin(args);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string all = r.out + r.err;
        EXPECT_NE(all.find("Usage: " + std::string(QRNFSA_PROGRAM)), std::string::npos) << all;
        EXPECT_NE(all.find("-incr_backup file"), std::string::npos) << all;
        EXPECT_EQ(all.find("is not valid"), std::string::npos) << all;
    }
}

TEST(AdminCommandLine, LettersAfterThePortDigitsAreIgnored) {
    // Port 12 of the loopback address: nothing listens there, so the
    // connection is refused (not the command line).
    RunResult r = admin({"-host", "127.0.0.1", "-port", "12ab", "-ping"});
    // The failure must come from the connection. The address in the message shows that "12ab" was
    // read as 12, whereas "x1", which starts with no digit, is refused as a command line.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("is not valid"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("127.0.0.1:12"), std::string::npos) << r.err;
}

#if defined(QRNFS_PROGRAM) && defined(QRN_PUT_PROGRAM)

// Each test gets a newly formatted store in its own temporary folder. start may be called again
// after stop on the same store, which is how a test sees what survives a restart.
class AdminServer : public ::testing::Test {
protected:
    // The store must be formatted before a server can run on it. The fatal check here keeps the
    // test body from running on a store that was not made.
    void SetUp() override {
        fs::create_directories(data_);
        fs::create_directories(files_);
        fs::create_directories(saves_);
        // Used for the format run and for every server start, so both work on the same data and
        // files folders.
        store_env_ = {{"QRN_FS_DATA", data_},         {"QRN_FS_FILES", files_}, {"QRN_TRACE", std::nullopt},
                      {"QRN_FS_TICK_MS", std::nullopt}, {"QRN_FS_CRASH", std::nullopt}, {"TZ", "UTC"}};
        RunResult f = run_program(QRNFS_PROGRAM, {"-format"}, store_env_, 60s);
        ASSERT_EQ(f.status, 0) << f.err;
    }
    // Ends a server that the test left running, also after a fatal failure. Tests that end the
    // server themselves reset server_, so nothing is signalled twice.
    void TearDown() override {
        if (server_) {
            server_->signal(SIGTERM);
            server_->wait_exit(60s);
        }
    }
    // Port 0 lets the system choose a free port, which is then read from the server's output, so
    // tests running side by side do not collide. A fatal failure in here leaves only this
    // function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    void start(const std::vector<std::string>& extra = {}, const EnvChanges& env_extra = {}) {
        std::vector<std::string> args = {"-port", "0", "-bind", "127.0.0.1", "-save_dir", saves_};
        args.insert(args.end(), extra.begin(), extra.end());
        EnvChanges env = store_env_;
        // The extra settings go after the common ones, which already name QRN_FS_TICK_MS without a
        // value: a test that sets the tick relies on the later entry winning.
        env.insert(env.end(), env_extra.begin(), env_extra.end());
        server_ = std::make_unique<ChildProcess>(QRNFS_PROGRAM, args, env);
        std::optional<int> port = server_->read_port(120s);
        ASSERT_TRUE(port) << server_->err();
        port_ = *port;
    }
    // Needs a running server. It expects a clean exit with 0 and clears server_, so that start can
    // be called again and TearDown finds nothing to end.
    void stop() {
        server_->signal(SIGTERM);
        EXPECT_EQ(server_->wait_exit(60s), 0) << server_->err();
        server_.reset();
    }
    // Puts the address before the command and uses the port of the last start, which can change
    // with a restart.
    RunResult run(const std::vector<std::string>& command) {
        std::vector<std::string> args = {"-host", "127.0.0.1", "-port", std::to_string(port_)};
        args.insert(args.end(), command.begin(), command.end());
        return admin(args);
    }
    // For commands that must succeed; `command` must not be empty, since its first word goes into
    // the message. A failure is recorded but does not end the test, and the output is returned in
    // either case.
    std::string ok(const std::vector<std::string>& command) {
        RunResult r = run(command);
        EXPECT_EQ(r.status, 0) << command[0] << "\n" << r.err << server_->err();
        return r.out;
    }
    // Stores one version through the put program. All calls use the same element, so several
    // contents still give a single element row.
    void put(const std::string& content, const std::string& bytes, bool binary, time_t mtime) {
        const std::string path = dir_.write("in-" + content, bytes);
        // The file's modification time is set because the version listing shows it: 1700000000
        // must come back as 2023/11/14 22:13:20.
        utimbuf times{mtime, mtime};
        ASSERT_EQ(::utime(path.c_str(), &times), 0);
        RunResult r = run_program(QRN_PUT_PROGRAM, {path, content, "ELEMENT_ADMIN_TEST__", binary ? "y" : "n"},
                                  {{"QRN_FILE_SERVER", "127.0.0.1:" + std::to_string(port_)}, {"QRN_TRACE", std::nullopt}},
                                  60s);
        ASSERT_EQ(r.status, 0) << r.err << server_->err();
    }
    // The version rows with the archive names (made from the clock) replaced.
    static std::string rows_without_names(const std::string& out) {
        // Matches a quoted text of exactly 8 characters that follows another quoted text. The
        // directory column has 6 characters ("   new" or "/xy/zw") and is left alone.
        return std::regex_replace(out, std::regex("\" \"[^\"]{8}\" "), "\" \"NAME____\" ");
    }

    // Declared first because the paths below are made from it. Members are destroyed in reverse
    // order, so the server object goes before the folder it works in.
    TempDir dir_;
    std::string data_ = dir_.file("data"), files_ = dir_.file("files"), saves_ = dir_.file("saves");
    EnvChanges store_env_;
    std::unique_ptr<ChildProcess> server_;
    int port_ = 0;
};

TEST_F(AdminServer, StateLockVersionsElementsTasksResourcesBackupsAndStop) {
    // The daemons sleep an hour: nothing is classified before the restart
    // (and no save is written: the writer is a daemon too).
    ASSERT_NO_FATAL_FAILURE(start({}, {{"QRN_FS_TICK_MS", "3600000"}}));
    // These commands print nothing; their success is the exit status 0 that ok checks.
    EXPECT_EQ(ok({"-ping"}), "");
    EXPECT_EQ(ok({"-null"}), "");
    // The state is read before, during and after the lock, so that both the lock and the unlock
    // are seen to work from separate connections.
    EXPECT_EQ(ok({"-state"}), "Running\n");
    EXPECT_EQ(ok({"-lock"}), "");
    EXPECT_EQ(ok({"-state"}), "Locked\n");
    EXPECT_EQ(ok({"-unlock"}), "");
    EXPECT_EQ(ok({"-state"}), "Running\n");

    // Right after the puts nothing is classified yet.
    ASSERT_NO_FATAL_FAILURE(put("ADMIN_V1____________", std::string(3000, 'a'), true, 1700000000));
    // 100 seconds after the first file, hence 22:15:00 in its row; the text is 11 bytes long.
    ASSERT_NO_FATAL_FAILURE(put("ADMIN_V2____________", "text\nlines\n", true, 1700000100));
    const std::string header = "CONTENT_ID             DIR      NAME       BIN      OFFSET       SIZE    SZ_COMP TIME\n" +
                               std::string(100, '-') + "\n";
    const std::string listed = ok({"-versions"});
    // Leaves open what the test cannot know, the offset and the compressed size, and fixes the
    // rest. It is matched against the whole text after the header, so a third row or another order
    // fails.
    const std::regex row_re("\"ADMIN_V1____________\" \"   new\" \"NAME____\" BIN  0x[0-9a-f]{8}       3000 +[0-9]+ "
                            "2023/11/14 22:13:20\n"
                            "\"ADMIN_V2____________\" \"   new\" \"NAME____\" BIN  0x[0-9a-f]{8}         11 +[0-9]+ "
                            "2023/11/14 22:15:00\n");
    // Fatal, because the next line cuts the header off, and substr throws when the text is shorter
    // than that.
    ASSERT_EQ(listed.substr(0, header.size()), header) << listed;
    EXPECT_TRUE(std::regex_match(rows_without_names(listed.substr(header.size())), row_re)) << listed;

    const std::string tasks = ok({"-tasks"});
    // 56 is the heading's 55 characters and its line end.
    EXPECT_EQ(tasks.substr(0, 56), "   ID STATE   TRANS    TIME HOST     OS    USER     PID\n") << tasks;
    // No other client program is running at this moment, yet the listing must hold a task in the
    // ADMIN state with no transaction.
    EXPECT_TRUE(std::regex_search(tasks, std::regex("\n +[0-9]+ ADMIN   NONE "))) << tasks;

    const std::string resources = ok({"-resources"});
    // rfind with position 0 looks only at the start of the text, so this is a test for the prefix.
    EXPECT_EQ(resources.rfind("Resource\t\tTotal (ko)\t Free\tUsed\n" + std::string(52, '-') + "\n", 0), 0u)
        << resources;
    // The numbers depend on the machine and the store, so only the form of the two storage rows is
    // checked. Whether a shared memory row comes before them is left open.
    EXPECT_TRUE(std::regex_search(resources, std::regex("Tables storage area\t +[0-9]+ +[0-9]+ +[0-9]+%\n")))
        << resources;
    EXPECT_TRUE(std::regex_search(resources, std::regex("Versions storage area\t +[0-9]+ +[0-9]+ +[0-9]+%\n")))
        << resources;

    // Classified once the daemons run often: the rows carry directories.
    stop();
    ASSERT_NO_FATAL_FAILURE(start({}, {{"QRN_FS_TICK_MS", "20"}}));
    // The classifier works only while no client connects: the wait watches
    // its progress on the disk (the incoming archives it empties and
    // removes), never through the server, whose every connection would put
    // the classifier back to waiting for an idle period.
    const auto incoming_archives = [&] {
        // Counts the regular files in the incoming folder. The error code keeps a folder that
        // cannot be opened from throwing; it then counts as 0 files.
        size_t n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(files_ + "/incoming", ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            n += it->is_regular_file();
        return n;
    };
    EXPECT_TRUE(testing_support::eventually([&] { return incoming_archives() == 0; }, 60s, 50ms));
    const std::string classified = ok({"-versions"});
    // A classified row shows a folder two levels down, such as "/xy/zw", which the "   new" of an
    // incoming version cannot match.
    const std::regex dir_row("\"ADMIN_V[12]____________\" \"/[^\"]{2}/[^\"]{2}\" \"[^\"]{8}\" (BIN |TEXT) ");
    // Counts the matching rows: both versions must have moved, not just one.
    EXPECT_EQ(std::distance(std::sregex_iterator(classified.begin(), classified.end(), dir_row), std::sregex_iterator()),
              2)
        << classified;
    // 43 is the heading's 42 characters and its line end. The row is searched for from the line
    // end before it, so the element must start its line.
    const std::string elements = ok({"-elements"});
    EXPECT_EQ(elements.substr(0, 43), "ELEMENT_ID             DIR      NAME      \n") << elements;
    EXPECT_TRUE(std::regex_search(elements, std::regex("\n\"ELEMENT_ADMIN_TEST__\" \"/[^\"]{2}/[^\"]{2}\" \"[^\"]{8}\"\n")))
        << elements;

    EXPECT_EQ(ok({"-full_backup"}), "");
    // The path lies in the folder given to the server with -save_dir.
    EXPECT_EQ(ok({"-incr_backup", saves_ + "/incr1"}), "");
    EXPECT_TRUE(fs::exists(saves_ + "/incr1"));
    // A path outside the save folder must be refused. run is used because ok would count the
    // expected status 1 as a failure.
    RunResult outside = run({"-incr_backup", "/etc/x"});
    EXPECT_EQ(outside.status, 1) << outside.err;
    EXPECT_NE(outside.err.find("refused or failed the request"), std::string::npos) << outside.err;
    // The refusal must come before the file is created, not after.
    EXPECT_FALSE(fs::exists("/etc/x"));

    EXPECT_EQ(ok({"-stop"}), "");
    // The server must end by itself with status 0; no signal is sent. Clearing server_ then keeps
    // TearDown from signalling a process that is gone.
    EXPECT_EQ(server_->wait_exit(60s), 0) << server_->err();
    server_.reset();
}

TEST_F(AdminServer, APeerNotNamedWithAdminIsRefused) {
    ASSERT_NO_FATAL_FAILURE(start({"-admin", "127.0.0.2"}));
    RunResult r = run({"-lock"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err, "");
    // Reading the state and the ping stay open to such a peer, which is also how the test can see
    // that the lock had no effect.
    EXPECT_EQ(ok({"-state"}), "Running\n");  // the lock was not taken
    EXPECT_EQ(ok({"-ping"}), "");
}

// An inventory that cannot be written (a full disk, a closed descriptor)
// ends as a failure naming the cause, not as a cut file and a success.
TEST_F(AdminServer, AListingThatCannotBeWrittenFailsWithTheCause) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(put("ADMIN_LISTED________", "listed\n", true, 1700000000));
    const std::vector<std::string> args = {"-host", "127.0.0.1", "-port", std::to_string(port_)};
    // Commands that print something on success; one that prints nothing would have no output to
    // lose.
    for (const char* command : {"-versions", "-elements", "-state", "-tasks"}) {
        std::vector<std::string> line = args;
        line.push_back(command);
        // Checks first that the command has output on a normal stream. Without that, a success on
        // an unwritable one would prove nothing.
        ASSERT_NE(ok({command}), "") << command;
        // Each entry pairs a redirection with the system's cause that the message must end in.
        for (const UnwritableOutput& output : kUnwritableOutputs) {
            RunResult r = run_program_unwritable(output, QRNFSA_PROGRAM, line, kEnv, 60s);
            EXPECT_EQ(r.status, 1) << command << " " << output.redirect << "\n" << r.err;
            EXPECT_NE(r.err.find(std::string("Error: cannot write the standard output: ") + output.cause),
                      std::string::npos)
                << command << " " << output.redirect << "\n" << r.err;
        }
    }
    // The failure belongs to the client alone: the server still answers and its state is
    // unchanged.
    EXPECT_EQ(ok({"-state"}), "Running\n");
}

TEST_F(AdminServer, AbortEndsTheServer) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(ok({"-abort"}), "");
    // Any exit status is accepted here, unlike after -stop, where it must be 0; what counts is
    // that the process ends in time.
    EXPECT_TRUE(server_->wait_exit(60s).has_value()) << server_->err();
    server_.reset();
}

#endif

}  // namespace

#endif
