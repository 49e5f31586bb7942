// MigrateDataDomainT6R11 on a SQLite folder: the command line, the scripts
// and the trace of a small fixture against golden files, the password
// prompt under a pseudo-terminal, and the failures only the layer can show
// (a result column that is not there, a count query without a row).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "DataDomainCommandLine.h"
#include "DbFixture.h"
#include "Loopback.h"
#include "Migrateur.h"
#include "TempDir.h"

using testing_support::read_file;
using testing_support::run_program;
using testing_support::RunResult;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// Runs the MigrateDataDomainT6R11 program and its classes against throw-away SQLite databases and
// compares exit codes, messages, scripts and traces with fixed texts. Command-line tests build an
// SqliteFixture, start the program as a child process and read the columns back through the
// sqlite3 client. The prompt test drives the program through a pseudo-terminal. The layer tests
// link the migrators in-process and override their lookup and query methods to force failures that
// a real database would not give. A run without -f or -F changes the fixture's database, so checks
// that it is untouched must come before such a run.
const std::string kTests = DATADOMAIN_TESTS;
const std::string kGolden = kTests + "/golden/";

std::string tool(const std::string& name) { return testing_support::Tool(name); }

// A SQLite folder holding the fixture (small or full).
class SqliteFixture {
public:
    // Builds the fixture in two steps: fixture.py writes the SQL, the dictionary and the expected
    // values into fx, then sqlite3 loads the SQL into db/PDM.sqlite. The checks are EXPECT because
    // a constructor returns nothing and gtest's ASSERT macros need a function they can return
    // from.
    explicit SqliteFixture(bool small, const std::string& variant = "") {
        std::vector<std::string> args = {kTests + "/fixture.py", dir_.file("fx")};
        if (small) args.push_back("--small");
        if (!variant.empty()) args.insert(args.end(), {"--variant", variant});
        const auto made = run_program(tool("python3"), args);
        EXPECT_EQ(made.status, 0) << made.err;
        // The sqlite3 client creates a missing database file but not its folder, so the folder has
        // to exist first.
        std::filesystem::create_directories(dir_.file("db"));
        // The file is named after the schema: the tests pass -o PDM, and the alias names only the
        // folder that holds SCHEMA.sqlite files. With -bail the client stops at the first failing
        // statement, so a half-loaded fixture shows as a non-zero status.
        const auto r = run_program(tool("sqlite3"), {"-bail", dir_.file("db/PDM.sqlite"), ".read " + dir_.file("fx/sqlite.sql")});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    std::string alias() const { return "sqlite:" + dir_.file("db"); }
    std::string dictionary() const { return dir_.file("fx/dic"); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // Reads the migrated columns back with the engine's own client, not with the program's
    // database layer, so a mistake in that layer cannot hide itself.
    std::string check() const {
        const auto r = run_program(tool("sqlite3"), {dir_.file("db/PDM.sqlite"), ".read " + dir_.file("fx/check_sqlite.sql")});
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        // The rows are sorted because neither the check query nor an update promises an order; the
        // expected files have to be in the same byte order to compare equal.
        std::sort(lines.begin(), lines.end());
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }
    std::string expected(int mode) const { return read_file(dir_.file("fx/expected_mode" + std::to_string(mode) + ".txt")); }
    RunResult run(std::vector<std::string> args) const {
        return run_program(MIGRATE_DATADOMAIN, args, {{"QDM_DICTIONARY_PATH", dictionary()}}, std::chrono::seconds(60));
    }
    // The options of a complete run. -p is included so that no run waits at the password prompt;
    // tests append further options behind these.
    std::vector<std::string> base(const char* vendor = "oracle") const {
        return {"-v", vendor, "-d", alias(), "-o", "PDM", "-u", "u", "-p", "pw"};
    }

private:
    TempDir dir_;
};

// Appends options to a copy of the base list. The first argument is taken by value, so one base
// list can serve several cases.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Traces or a usage that cannot be written (a full disk, a closed
// descriptor) end with exit code 2 and the cause, not with 0.
TEST(DataDomainCommandLine, TracesThatCannotBeWrittenFail) {
    SqliteFixture fx(true);
    // -t and -h are the two ways of making the program write to standard output: the trace during
    // a run, and the usage in place of one. Both must notice a failed write.
    for (const std::vector<std::string>& args : {fx.base() + std::vector<std::string>{"-t"}, std::vector<std::string>{"-h"}}) {
        for (const auto& output : testing_support::kUnwritableOutputs) {
            const auto r = testing_support::run_program_unwritable(output, MIGRATE_DATADOMAIN, args,
                                                                   {{"QDM_DICTIONARY_PATH", fx.dictionary()}},
                                                                   std::chrono::seconds(60));
            EXPECT_EQ(r.status, 2) << args.back() << " " << output.redirect << "\n" << r.err;
            EXPECT_EQ(r.err, std::string("cannot write the standard output: ") + output.cause + "\n")
                << args.back() << " " << output.redirect;
        }
    }
}

TEST(DataDomainCommandLine, UsageAndOptionErrors) {
    SqliteFixture fx(true);
    const std::string usage = read_file(kGolden + "usage.txt");
    // An empty usage text would mean that the golden file could not be read, and every comparison
    // below would then be meaningless.
    ASSERT_FALSE(usage.empty());
    // Every option the program accepts is described on a line of its own.
    for (const char* option : {"-v", "-d", "-o", "-u", "-p", "-t", "-n", "-force_a_NULL", "-f", "-F", "-s", "-m", "-h"})
        EXPECT_NE(usage.find(std::string("\n ") + option + "  "), std::string::npos) << option;
    const auto base = fx.base();
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    // Words are taken in order and the first decisive one ends the reading: -h before a bad vendor
    // gives 0, while the unknown -x before -h gives 5.
    const Case cases[] = {
        {{}, 5},
        {{"-h", "-v", "nonsense"}, 0},
        {{"-x", "-h"}, 5},
        {{"-v", "Oracle", "-d", fx.alias(), "-o", "PDM", "-u", "u"}, 5},  // mixed case
        {{"-v", "oracle", "-d", fx.alias(), "-o", "PDM", "-p", "pw"}, 5},  // no -u
        {{"-v", "oracle", "-d", fx.alias(), "-u", "u", "-o"}, 5},          // -o is the last word
        {base + std::vector<std::string>{"-s", "A", "-s", "B"}, 5},
        {base + std::vector<std::string>{"-m", "-m"}, 5},
        {base + std::vector<std::string>{"extra"}, 5},
    };
    for (const Case& c : cases) {
        const auto r = fx.run(c.args);
        EXPECT_EQ(r.status, c.code) << testing::PrintToString(c.args);
        // The usage text is the same in both outcomes; only the stream differs. Asked for, it goes
        // to standard output, and after an error to standard error, with the other stream left
        // empty.
        EXPECT_EQ(c.code == 0 ? r.out : r.err, usage);
        EXPECT_EQ(c.code == 0 ? r.err : r.out, "");
    }
    // The last value wins; -s followed by an option gives an empty list (so
    // the package of QD0ADMIN is looked for).
    auto r = fx.run({"-v", "db2", "-d", "elsewhere", "-o", "X", "-u", "u", "-p", "a", "-v", "oracle", "-d", fx.alias(),
                     "-o", "PDM", "-s", "-t"});
    EXPECT_EQ(r.status, 0) << r.err;  // the small fixture has no QD0ADMIN package row
    EXPECT_NE(r.out.find("Init Database Connection\n"), std::string::npos);
    SqliteFixture full(false);
    // An empty -s list replaces the default one, so QD0ADMIN is no longer skipped. The full
    // fixture has a row for that package but no package to load, hence code 12; the small fixture
    // above has no such row and succeeds.
    r = full.run(full.base() + std::vector<std::string>{"-s", "-t"});
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.err, "Problem to LoadPackage : \"QD0ADMIN\"\n");
    // Naming QD0ADMIN explicitly skips it again. The unknown schema "Other" in the list does no
    // harm.
    r = full.run(full.base() + std::vector<std::string>{"-s", "QD0ADMIN", "Other", "-t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(full.check(), full.expected(0));
    EXPECT_NE(r.out.find("Migrate Entity Tables\n"), std::string::npos);
    // The dump runs from the last type description to the first.
    std::vector<std::string> retrieved, dumped;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        // The prefix is 19 characters long, and a 16-byte identifier is written as 32 hexadecimal
        // digits, hence substr(19, 32).
        if (line.rfind("  Retrieved type : ", 0) == 0) retrieved.push_back(line.substr(19, 32));
        // The prefix takes 9 characters and the identifier 32, so a type's dump line has its "("
        // at index 9 + 32 = 41. Lines that start with "Dump" but have another layout are passed
        // over.
        if (line.rfind("  Dump : ", 0) == 0 && line.find('(') == 41) dumped.push_back(line.substr(9, 32));
    }
    std::reverse(dumped.begin(), dumped.end());
    // Tolerance (51…) belongs to the ignored metadata Tol: no description.
    ASSERT_EQ(retrieved.size(), 5u);
    EXPECT_EQ(retrieved.back(), "51515151515151515151515151515151");
    retrieved.pop_back();
    EXPECT_EQ(dumped, retrieved);
}

TEST(DataDomainCommandLine, ScriptFilesAreCreatedAsSoonAsNamed) {
    SqliteFixture fx(true);
    const std::string header = "-- -- \n-- -- Generated File For DataDomain Columns Migration (T6R10 -> T6R11)\n-- -- \n";
    // A later error still leaves the file, holding its header.
    auto r = fx.run({"-f", fx.file("early.sql"), "-bad"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(read_file(fx.file("early.sql")), header);
    // Only the last sink is used; the earlier one is not written (no script
    // of only a header under its name), and a file there stays as it was.
    r = fx.run(fx.base() + std::vector<std::string>{"-f", fx.file("a.sql"), "-F", fx.file("b.sql")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(fx.file("a.sql")));
    EXPECT_NE(r.err.find("The script \"" + fx.file("a.sql") + "\" is not written: a later -F names the script of this run"),
              std::string::npos)
        << r.err;
    // The script of the last option is compared with the same golden file as a run with a single
    // -F, which shows that the dropped -f left no trace in it, neither in its header nor in its
    // line breaks.
    EXPECT_EQ(read_file(fx.file("b.sql")), read_file(kGolden + "oracle_mode0_F.sql"));
    std::ofstream(fx.file("kept.sql")) << "-- an earlier script\n";
    r = fx.run(fx.base() + std::vector<std::string>{"-f", fx.file("kept.sql"), "-f", fx.file("c.sql")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(fx.file("kept.sql")), "-- an earlier script\n");
    // Nor is a temporary file of the dropped script left beside it.
    for (const auto& entry : std::filesystem::directory_iterator(fx.file("")))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    // Not a regular file: exit 2.
    r = fx.run(fx.base() + std::vector<std::string>{"-F", "/dev/null"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Impossible to open file \"/dev/null\" (in write mode)\n");
}

TEST(DataDomainCommandLine, DictionaryFailuresEndWithTheirCodes) {
    SqliteFixture fx(true);
    struct Case {
        const char* operation;
        int code;
        const char* message;
    };
    // QDM_FAIL names the one dictionary call that is to fail. Three different calls share code 22
    // and its message, so each is listed to show that its result is checked.
    const Case cases[] = {
        {"GetQDMIDicMgr", 6, "Problem to get QDMIDicMgr \n"},
        {"QDMIDicMgr.Init", 7, "Problem to Init QDMIDicMgr : \n"},
        {"QDMIDicMgr.LoadPackage", 12, "Problem to LoadPackage : \"Mech\"\n"},
        {"QDMIDicMgr.GetElement", 21,
         "Impossible to find element 21212121212121212121212121212121 (\"Part\") of schema Mech in metadata files\n"},
        {"QDMIDicElement.GetPackage", 22, "probleme\n"},
        {"QDMIDicPackage.GetName", 22, "probleme\n"},
        {"QDMIDicElement.GetName", 22, "probleme\n"},
    };
    for (const Case& c : cases) {
        const auto r = run_program(MIGRATE_DATADOMAIN, fx.base(),
                                   {{"QDM_DICTIONARY_PATH", fx.dictionary()}, {"QDM_FAIL", c.operation}});
        EXPECT_EQ(r.status, c.code) << c.operation;
        // rfind with position 0 tests for a prefix. Codes 6 and 7 add details after the message,
        // so only the start can be compared here; the other codes are compared in full below.
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        // The manager's own failures say where the dictionary was looked for.
        if (c.code <= 7) EXPECT_NE(r.err.find("QDM_DICTIONARY_PATH=\"" + fx.dictionary() + "\""), std::string::npos) << r.err;
        else EXPECT_EQ(r.err, c.message);
    }
}

// The sample database that the program's page migrates
// (samples/data/make-t6r10-db): every data-domain column the migration
// knows of is filled, the reference pair with the referred type's domain.
TEST(DataDomainSample, TheSampleDatabaseGetsEveryDataDomain) {
    TempDir dir;
    // The path is derived from this source file, so the test does not depend on the current
    // directory. lexically_normal removes the ".." parts as text, without asking the file system.
    const std::string maker =
        (std::filesystem::path(suite_source_path(__FILE__)).parent_path() / "../../samples/data/make-t6r10-db")
            .lexically_normal()
            .string();
    const auto made = run_program(maker, {dir.file("pdm")});
    ASSERT_EQ(made.status, 0) << made.err;
    // The same, run through a link to the samples folder.
    const std::filesystem::path linked = dir.file("samples");
    // Two steps up from make-t6r10-db is the samples folder. Started through the link, the script
    // sees another path to itself and must still find what it needs beside it.
    std::filesystem::create_directory_symlink(std::filesystem::path(maker).parent_path().parent_path(), linked);
    const auto through = run_program((linked / "data/make-t6r10-db").string(), {dir.file("linked")});
    ASSERT_EQ(through.status, 0) << through.err;
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("linked/PDM.sqlite")));
    const auto r = run_program(MIGRATE_DATADOMAIN,
                               {"-v", "oracle", "-d", "sqlite:" + dir.file("pdm"), "-o", "PDM", "-u", "pdm", "-p", ""},
                               {{"QDM_DICTIONARY_PATH", dir.file("pdm/dictionary")}}, std::chrono::seconds(60));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // GROUP BY 3 refers to the hexadecimal value, so each distinct value gives one line. A single
    // row left unfilled would split "PART|18" into two lines and fail the comparison. The last
    // query prints a line for each helper object that remains; the expected text holds none.
    const auto q = run_program(
        tool("sqlite3"),
        {dir.file("pdm/PDM.sqlite"),
         "SELECT 'PART', COUNT(*), hex(DATADOMAIN), hex(OWNER_DD) FROM ENT_PART GROUP BY 3, 4;"
         "SELECT 'WIRE', COUNT(*), hex(DATADOMAIN) FROM ENT_WIRE GROUP BY 3;"
         "SELECT 'EXT', COUNT(*), hex(DATADOMAIN) FROM T607ELECFUNCTIONALPRODUCT GROUP BY 3;"
         "SELECT 'AGG', COUNT(*), hex(\"OID#\") FROM AGG_PARTS GROUP BY 3;"
         "SELECT 'LEFT', name FROM sqlite_master WHERE name LIKE 'RDBTMP%';"});
    ASSERT_EQ(q.status, 0) << q.err;
    // Each text is 32 digits, the hexadecimal form of a 16-byte domain identifier. The parts carry
    // the first as their own domain and the second as that of their owner.
    const std::string d1 = "D1D1D1D1D1D1D1D1D1D1D1D1D1D1D1D1", d2 = "D2D2D2D2D2D2D2D2D2D2D2D2D2D2D2D2";
    EXPECT_EQ(q.out, "PART|18|" + d1 + "|" + d2 + "\nWIRE|18|" + d2 + "\nEXT|3|" + d2 + "\nAGG|2|" + d1 + "\n");
}

TEST(DataDomainScripts, SmallFixtureScriptsAndTraceMatchTheirGoldenFiles) {
    SqliteFixture fx(true);
    // Taken before the first run, because the script runs below must leave the database exactly
    // like this.
    const std::string before = fx.check();
    for (const char* vendor : {"oracle", "db2"}) {
        for (int mode = 0; mode < 2; ++mode) {
            for (const char* split : {"f", "F"}) {
                // Two vendors, two modes and two splits give eight scripts, named like their
                // golden files, for example oracle_mode1_F.sql for "-v oracle -n -F".
                const std::string name = std::string(vendor) + "_mode" + std::to_string(mode) + "_" + split + ".sql";
                auto args = fx.base(vendor) + std::vector<std::string>{std::string("-") + split, fx.file(name)};
                if (mode == 1) args.push_back("-n");
                const auto r = fx.run(args);
                ASSERT_EQ(r.status, 0) << r.err;
                const std::string script = read_file(fx.file(name));
                EXPECT_EQ(script, read_file(kGolden + name)) << name;
                // No performance index in a script.
                EXPECT_EQ(script.find("RDBTMPDDMIGR112I"), std::string::npos);
                if (*split == 'f') {
                    // Every line of an order but its last holds 80 characters or more.
                    std::istringstream in(script);
                    for (std::string line, next; std::getline(in, line);) {
                        // Comments are never split, and the last line of an order ends in ";" and
                        // may be short. What is left are lines that were broken off in the middle
                        // of an order.
                        if (line.empty() || line.rfind("--", 0) == 0 || line.back() == ';') continue;
                        // An order is broken at the first blank at index 80 or later. With a blank
                        // exactly at index 80 the line keeps characters 0 to 79, which is the
                        // smallest possible length of 80.
                        EXPECT_GE(line.size(), 80u) << line;
                    }
                }
            }
        }
    }
    // Mode 2 still creates and fills the temporary table.
    auto nulls = fx.run(fx.base() + std::vector<std::string>{"-force_a_NULL", "-F", fx.file("null.sql")});
    ASSERT_EQ(nulls.status, 0) << nulls.err;
    const std::string null_script = read_file(fx.file("null.sql"));
    EXPECT_NE(null_script.find("INSERT INTO \"PDM\".RDBTMPDDMIGR11 (TYPE, DATADOMAIN) VALUES (hextoraw("), std::string::npos);
    EXPECT_NE(null_script.find("UPDATE \"PDM\".ENT_PART T SET CA = NULL, DATADOMAIN = NULL, BASEDD = NULL;\n"),
              std::string::npos);
    // This comparison covers all nine script runs above. It must stay before the -t run, which has
    // no script and therefore updates the database.
    EXPECT_EQ(fx.check(), before);
    const auto r = fx.run(fx.base() + std::vector<std::string>{"-t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, read_file(kGolden + "trace_oracle_small.txt"));
    // The password given by base() is "pw", so a trace that printed its options or the connection
    // data would be caught here.
    EXPECT_EQ(r.out.find("pw"), std::string::npos);
    EXPECT_EQ(fx.check(), fx.expected(0));
}

// The program under a pseudo-terminal without -p: `typed` is typed at the
// prompt. What the terminal showed, the exit status and whether echo is on
// again afterwards.
struct PtyRun {
    // Everything the terminal displayed: standard output, standard error and any echo of the typed
    // text, in the order they arrived.
    std::string shown;
    // Stays -1 when the program did not end through a normal exit, for example when a signal ended
    // it.
    int status = -1;
    bool echo_after = false;
};

// Forks the program on a new pseudo-terminal, waits for the prompt, types the text and collects
// the output until the program has ended. The strings for the child are built before the fork, so
// the child has nothing to do but exec.
PtyRun run_with_prompt(const SqliteFixture& fx, const std::string& typed) {
    PtyRun out;
    const std::string program = MIGRATE_DATADOMAIN;
    const std::string alias = fx.alias();
    const std::string dic = "QDM_DICTIONARY_PATH=" + fx.dictionary();
    int master = -1;
    // The child gets the terminal as its standard input, output and error and as its controlling
    // terminal; the parent holds the master side, where it reads the screen and types.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // Without -p the program has to ask for the password. The environment holds the dictionary
        // variable alone, so nothing of the test's own environment reaches the program.
        const char* argv[] = {program.c_str(), "-v", "oracle", "-d", alias.c_str(), "-o", "PDM", "-u", "u", nullptr};
        const char* envp[] = {dic.c_str(), nullptr};
        ::execve(program.c_str(), const_cast<char**>(argv), const_cast<char**>(envp));
        ::_exit(127);
    }
    // The parent keeps the slave side open as well. Otherwise the terminal would hang up when the
    // child ends, reads on the master would fail on Linux, and the echo setting could not be asked
    // for afterwards. O_NOCTTY keeps it from becoming the test's own controlling terminal.
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Appends what arrives within the given milliseconds. False means that nothing came in time or
    // that the read failed, and ends the draining loop below.
    const auto read_some = [&](int ms) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) return false;
        out.shown.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Typing has to wait for the prompt: text sent earlier could meet a terminal that still
    // echoes, and would then appear in the collected output.
    while (out.shown.find("Enter the password : ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        read_some(100);
    EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) read_some(50);
    // Output written just before the exit may still be in the terminal's buffer, so it is read
    // until 50 ms pass without any.
    while (read_some(50)) {
    }
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    termios t{};
    ::tcgetattr(slave, &t);
    out.echo_after = (t.c_lflag & ECHO) != 0;
    ::close(slave);
    ::close(master);
    return out;
}

TEST(DataDomainPrompt, PasswordTypedWithoutEchoAtMostSixtyThreeCharacters) {
    SqliteFixture fx(true);
    const std::string p63(63, 'k');
    // "\r" is what the Enter key sends; the terminal's usual input mode turns it into the line end
    // the program waits for.
    auto r = run_with_prompt(fx, p63 + "\r");
    EXPECT_EQ(r.status, 0) << r.shown;
    // Equality, not a search: an echoed character, even a line end, would make the shown text
    // longer.
    EXPECT_EQ(r.shown, "Enter the password : ");
    EXPECT_TRUE(r.echo_after);
    EXPECT_EQ(fx.check(), fx.expected(0));

    // 65 characters are two over the limit, and the password is refused, not cut to 63. Echo must
    // be restored on this path as well.
    r = run_with_prompt(fx, p63 + "kk\r");
    EXPECT_EQ(r.status, 10);
    // Neither the prompt nor the error message contains a "k", so a single one in the output could
    // only be an echoed character of the password.
    EXPECT_EQ(r.shown.find('k'), std::string::npos) << r.shown;
    EXPECT_NE(r.shown.find("password too long ; give the password as an input argument"), std::string::npos);
    EXPECT_TRUE(r.echo_after);
}

// The layer's own failures, reached in-process through the migrator's
// seams: the Nth column looked up is missing, or a query gives no row.
class SeamMigrateur : public migration::datadomain::OracleMigrateur {
public:
    // `missing_lookup` counts from 1 over all the lookups of this object; 0 never matches and
    // gives a migrator that behaves normally.
    SeamMigrateur(const std::string& alias, int missing_lookup, bool no_rows_for_counts = false)
        : OracleMigrateur(0, "PDM", nullptr, nullptr, migration::datadomain::DefaultSchemaIgnoreList(),
                          migration::datadomain::DefaultMetadataIgnoreList(), alias, "u", std::string("pw")),
          missing_lookup_(missing_lookup),
          no_rows_(no_rows_for_counts) {}

protected:
    int LookUpColumn(KVXDbCursor& cursor, const std::string& name) override {
        // The answer 0 stands for "no such column". Every other lookup goes to the real method, so
        // the run reaches the wanted step through genuine queries.
        return ++lookups_ == missing_lookup_ ? 0 : OracleMigrateur::LookUpColumn(cursor, name);
    }
    void RunQuery(const migration::SqlQuery& query, std::initializer_list<Column> columns, int sql_code,
                  const std::function<void(const Row&)>& on_row) override {
        if (no_rows_ && query.Statement().find("SYSCAT") != std::string::npos) return;
        OracleMigrateur::RunQuery(query, columns, sql_code, on_row);
    }

private:
    int missing_lookup_;
    bool no_rows_;
    int lookups_ = 0;
};

class Db2CountSeam : public migration::datadomain::Db2Migrateur {
public:
    explicit Db2CountSeam(const std::string& alias)
        : Db2Migrateur(0, "PDM", nullptr, nullptr, {}, migration::datadomain::DefaultMetadataIgnoreList(), alias, "u",
                       std::string("pw")) {}

protected:
    void RunQuery(const migration::SqlQuery& query, std::initializer_list<Column> columns, int sql_code,
                  const std::function<void(const Row&)>& on_row) override {
        // Returning without calling `on_row` is how a query with an empty result looks to the
        // caller. Only the counts on the DB2 catalog are cut off; the steps before them run
        // normally.
        if (query.Statement().find("SYSCAT") != std::string::npos) return;  // no row
        Db2Migrateur::RunQuery(query, columns, sql_code, on_row);
    }
};

TEST(DataDomainLayer, MissingResultColumnsEndWithTheStepsCodes) {
    SqliteFixture fx(true);
    // The migrator runs inside this process and reads the process environment, so the variable is
    // set here and not passed to a child program.
    ScopedEnv dic("QDM_DICTIONARY_PATH", fx.dictionary().c_str());
    struct Case {
        int lookup;
        const char* shown;
        int code;
    };
    // The lookups in the order the steps make them on the small fixture.
    const Case cases[] = {
        {1, "ENTITYNAME", 11}, {2, "METADATA", 14},  {3, "DATADOMAIN", 15},    {4, "ENTITYUUID", 18},
        {5, "ENTITYNAME", 19}, {6, "SCHEMANAME", 20}, {7, "MAPPINGW", 27},     {8, "ATTRIBUTENAME", 29},
        {9, "COLUMNNAME", 30}, {11, "COLUMNNAME", 33},
    };
    for (const Case& c : cases) {
        // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test
        // program. Each case builds its own migrator, and its lookup count starts from zero.
        EXPECT_EXIT(SeamMigrateur(fx.alias(), c.lookup).Run(), ::testing::ExitedWithCode(c.code),
                    std::string("impossible to bind column \"") + c.shown + "\"\n")
            << c.lookup;
    }
    // The message is matched as a regular expression, which is why the parentheses and the star of
    // COUNT(*) are escaped.
    EXPECT_EXIT(Db2CountSeam(fx.alias()).Run(), ::testing::ExitedWithCode(38),
                "ERROR : no rows selected for query \"SELECT COUNT\\(\\*\\) FROM SYSCAT.COLUMNS WHERE TABSCHEMA='PDM'");
    // The two column lists are paired by position, so lists of different length are refused; the
    // case below shows that two empty lists are refused too, since they would give an UPDATE that
    // sets nothing.
    EXPECT_EXIT(SeamMigrateur(fx.alias(), 0).BuildUpdateOrder("T", {"A"}, {}), ::testing::ExitedWithCode(26),
                "Migrateur::BuildUpdateOrder : Bad Inputs\n");
    EXPECT_EXIT(SeamMigrateur(fx.alias(), 0).BuildUpdateOrder("T", {}, {}), ::testing::ExitedWithCode(26), "Bad Inputs");
}

TEST(DataDomainLayer, CommandLinePasswordIsBlankedInTheArgumentList) {
    SqliteFixture fx(true);
    ScopedEnv dic("QDM_DICTIONARY_PATH", fx.dictionary().c_str());
    std::vector<std::string> words = {"MigrateDataDomainT6R11", "-v", "oracle", "-d", fx.alias(), "-o", "PDM",
                                      "-u", "u", "-p", "Sec'ret"};
    std::vector<char*> argv;
    // The pointers lead into the strings themselves, so the parser can overwrite them as it would
    // a real argument list. `words` must not change its size after this.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    auto command = migration::datadomain::ParseCommandLine(static_cast<int>(words.size()), argv.data());
    ASSERT_TRUE(command.migrator);
    // Index 10 is the word after -p. The string keeps its size of 7, so the next check can show
    // that every character of "Sec'ret" was overwritten and not only the first.
    EXPECT_EQ(std::string(argv[10]), "");
    EXPECT_EQ(words[10], std::string(7, '\0'));
}

TEST(DataDomainLayer, OrderTexts) {
    SqliteFixture fx(true);
    ScopedEnv dic("QDM_DICTIONARY_PATH", fx.dictionary().c_str());
    SeamMigrateur m(fx.alias(), 0);
    // Column i of the first list is looked up to fill column i of the second: CB gives CA, TYPE
    // gives DATADOMAIN, BASETYPE gives BASEDD. A table name with a blank or a quote is put in
    // quotes and its own quotes are doubled; the plain names below stay bare.
    EXPECT_EQ(m.BuildUpdateOrder("ENT \"X\"", {"CB", "TYPE", "BASETYPE"}, {"CA", "DATADOMAIN", "BASEDD"}),
              "UPDATE \"PDM\".\"ENT \"\"X\"\"\" T SET CA = (SELECT M.DATADOMAIN FROM \"PDM\".RDBTMPDDMIGR11 M WHERE "
              "M.TYPE = T.CB), DATADOMAIN = (SELECT M.DATADOMAIN FROM \"PDM\".RDBTMPDDMIGR11 M WHERE M.TYPE = T.TYPE), "
              "BASEDD = (SELECT M.DATADOMAIN FROM \"PDM\".RDBTMPDDMIGR11 M WHERE M.TYPE = T.BASETYPE)");
    // The two blanks after CREATE belong to the text; the warning about a failed helper index
    // quotes the order in the same form.
    EXPECT_EQ(m.CreateIndexOrder("PDM", "T", "I", "C", false), "CREATE  INDEX \"PDM\".I ON \"PDM\".T (C)");
    EXPECT_EQ(m.GrantOrder("T"), "GRANT ALL ON \"PDM\".T TO PUBLIC");
    EXPECT_EQ(m.DropIndexOrder("I"), "DROP INDEX \"PDM\".I");
    KVXDbBinary id;
    // The identifier is given in lower case and must come back in upper case. ASSERT, because the
    // literal below means nothing if the text was not converted.
    ASSERT_TRUE(KVXDbBinary::FromHexaValue("00112233445566778899aabbccddeeff", id));
    EXPECT_EQ(m.BinaryLiteral(id), "hextoraw('00112233445566778899AABBCCDDEEFF')");
}

}  // namespace
