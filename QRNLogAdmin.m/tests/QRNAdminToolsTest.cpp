// What the five offline store tools have in common, each run as a user runs
// it: the usage of a bad line and of -h, and a store in use by a running
// server, which every command that would change it refuses while the server
// goes on serving what it held.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Loopback.h"
#include "QRNFSServedStore.h"
#include "QRNFSStoreCheck.h"
#include "TempDir.h"

#if defined(QRNLA_PROGRAM) && defined(QRNFS_PROGRAM) && defined(QRNVA_PROGRAM) && defined(QRNEA_PROGRAM) && \
    defined(QRNDA_PROGRAM) && defined(QRNAA_PROGRAM) && defined(QRN_PUT_PROGRAM) && defined(QRN_GET_PROGRAM)

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The run helper below and the unwritable-output runs share these settings, so the caller's own
// time zone and QRN_TRACE value don't decide what the tests see. The read-back of versions from a
// running server passes its own list instead, because it must also name the server.
const EnvChanges kEnv = {{"TZ", "UTC"}, {"QRN_TRACE", std::nullopt}};

RunResult run(const std::string& program, const std::vector<std::string>& args) {
    return run_program(program, args, kEnv, 120s);
}

// What one tool prints when its line is bad or help is asked for. usage_line starts with a space
// because the tests append it straight to path: the expected text is "Usage: ", the path the tool
// was started by, then this.
struct Program {
    const char* path;
    const char* cause;       // the cause of a bad line
    const char* usage_line;  // the action's first line after the program name
};
// The order matters: the bad-line test pairs entry p with group p of its own table (version,
// element, directory, archive, log). A tool added here needs a group at the same place there, or
// the loop reads past the end of that table.
const Program kPrograms[] = {
    {QRNVA_PROGRAM, "The command line of the version administration command is not valid.", " data_dir command [fields]"},
    {QRNEA_PROGRAM, "The command line of the element administration command is not valid.", " data_dir command [fields]"},
    {QRNDA_PROGRAM, "The command line of the directory administration command is not valid.",
     " [-data] data_dir -files files_dir command"},
    {QRNAA_PROGRAM, "The command line of the archive administration command is not valid.", " archive command [fields]"},
    {QRNLA_PROGRAM, "The command line of the log administration command is not valid.", " data_dir operation"},
};

// Each inner list is one faulty line, such as no words, no operation, two operations, a field
// without its value, a field given twice or an unknown word. The names d, a and f need not exist,
// since the line itself must be refused.
TEST(AdminTools, BadLinesPrintCauseTextAndActionAndExit1) {
    const std::vector<std::vector<std::vector<std::string>>> bad = {
        // version
        {{}, {"d"}, {"-print"}, {"d", "-format", "-print"}, {"d", "e", "-format"}, {"d", "-remove"},
         {"d", "-add", "ABCDEFGHIJKLMNOPQRST", "-dir", "", "-name", "AAAAAAAA"}, {"d", "-format", "-dir"},
         {"d", "-format", "-flags", "1", "-flags", "2"}, {"d", "-bogus", "-format"}},
        // element
        {{}, {"d"}, {"d", "-add", "ABCDEFGHIJKLMNOPQRST"}, {"d", "-add", "ABCDEFGHIJKLMNOPQRST", "-dir", ""},
         {"d", "-format", "-remove", "ABCDEFGHIJKLMNOPQRST"}, {"d", "-format", "-name"}, {"d", "e", "-format"}},
        // directory
        {{}, {"d", "-list"}, {"-files", "f", "-list"}, {"d", "-files", "f"}, {"d", "-files", "f", "-list", "-check"},
         {"-data", "d", "e", "-files", "f", "-list"}, {"d", "-files", "f", "-remove"}, {"d", "-files"}},
        // archive
        {{}, {"a"}, {"-list"}, {"a", "-list", "-format"}, {"a", "b", "-list"}, {"a", "-get", "0x200"},
         {"a", "-add", "f", "-bin", "1", "-ident", "ABCDEFGHIJKLMNOPQRST", "-size", "1", "-time", "1"},
         {"a", "-list", "-bin", "1", "-bin", "1"}},
        // log
        {{}, {"d"}, {"-list"}, {"d", "-list", "-format"}, {"d", "e", "-list"}, {"d", "-create", "x"},
         {"d", "-delete"}, {"d", "-create", "x", "y"}},
    };
    for (size_t p = 0; p < std::size(kPrograms); ++p)
        for (const auto& args : bad[p]) {
            // The words are quoted in the failure text so that an empty argument still shows, as
            // ''.
            std::string line = kPrograms[p].path;
            for (const auto& a : args) line += " '" + a + "'";
            RunResult r = run(kPrograms[p].path, args);
            EXPECT_EQ(r.status, 1) << line << "\n" << r.err;
            // The cause, the advice and the usage must all come on standard error. Standard output
            // has to stay empty, unlike with -h, where the usage is expected there.
            EXPECT_NE(r.err.find(kPrograms[p].cause), std::string::npos) << line << "\n" << r.err;
            EXPECT_NE(r.err.find("Give exactly one"), std::string::npos) << line << "\n" << r.err;
            EXPECT_NE(r.err.find("Usage: " + std::string(kPrograms[p].path) + kPrograms[p].usage_line),
                      std::string::npos)
                << line << "\n" << r.err;
            EXPECT_EQ(r.out, "") << line;
        }
}

// A folder or file given as the empty text names nothing: refused by what it
// is, before anything is opened (never as the root folder).
TEST(AdminTools, AnEmptyFolderOrFileIsRefusedByName) {
    // The field what is the noun that opens the expected message. For {"a", "-get", "0x200", ""}
    // that is "The file", so the empty last word must be reported rather than anything about the
    // archive a.
    const struct {
        const char* program;
        std::vector<std::string> args;
        const char* what;
    } cases[] = {
        {QRNVA_PROGRAM, {"", "-print"}, "The data folder"},
        {QRNVA_PROGRAM, {"", "-format"}, "The data folder"},
        {QRNEA_PROGRAM, {"", "-print"}, "The data folder"},
        {QRNDA_PROGRAM, {"", "-files", "f", "-list"}, "The data folder"},
        {QRNDA_PROGRAM, {"-data", "", "-files", "f", "-check"}, "The data folder"},
        {QRNDA_PROGRAM, {"d", "-files", "", "-format"}, "The files folder"},
        {QRNAA_PROGRAM, {"", "-list"}, "The archive"},
        {QRNAA_PROGRAM, {"a", "-get", "0x200", ""}, "The file"},
        {QRNLA_PROGRAM, {"", "-list"}, "The data folder"},
        {QRNLA_PROGRAM, {"", "-format"}, "The data folder"},
    };
    for (const auto& c : cases) {
        std::string line = c.program;
        for (const auto& a : c.args) line += " '" + a + "'";
        RunResult r = run(c.program, c.args);
        EXPECT_EQ(r.status, 1) << line << "\n" << r.err;
        EXPECT_NE(r.err.find(std::string(c.what) + " is given as the empty text, which names nothing (it would be "
                                                    "taken as the root folder)."),
                  std::string::npos)
            << line << "\n" << r.err;
        EXPECT_NE(r.err.find("Give its path; the current folder is \".\"."), std::string::npos) << line << "\n" << r.err;
        EXPECT_EQ(r.err.find("Program error"), std::string::npos) << line << "\n" << r.err;
        EXPECT_EQ(r.out, "") << line;
    }
}

// A store folder that is a loop of links: each tool names the loop.
TEST(AdminTools, ALoopOfLinksIsNamed) {
    TempDir dir;
    // The two links point at each other. Their targets are relative, so they resolve inside the
    // temporary folder, and the first link can be made before its target exists.
    fs::create_symlink("loop2", dir.file("loop"));
    fs::create_symlink("loop", dir.file("loop2"));
    const std::string loop = dir.file("loop");
    // The archive tool gets a path below the loop, so there the loop is met in the folder part of
    // the path; the other tools get the loop itself as their folder.
    const struct {
        const char* program;
        std::vector<std::string> args;
    } cases[] = {
        {QRNVA_PROGRAM, {loop, "-print"}},
        {QRNEA_PROGRAM, {loop, "-print"}},
        {QRNDA_PROGRAM, {loop, "-files", loop, "-list"}},
        {QRNDA_PROGRAM, {loop, "-files", loop, "-repair"}},
        {QRNAA_PROGRAM, {loop + "/archive", "-list"}},
        {QRNLA_PROGRAM, {loop, "-list"}},
    };
    for (const auto& c : cases) {
        std::string line = c.program;
        for (const auto& a : c.args) line += " '" + a + "'";
        RunResult r = run(c.program, c.args);
        EXPECT_EQ(r.status, 1) << line << "\n" << r.err;
        // This is the system's own text for ELOOP, so the tool has to pass the system's cause on.
        EXPECT_NE(r.err.find("Too many levels of symbolic links"), std::string::npos) << line << "\n" << r.err;
        EXPECT_EQ(r.err.find("Unexpected system error"), std::string::npos) << line << "\n" << r.err;
    }
}

// The second form puts -h after a stray word and an unknown option: help must win over the faults
// before it, with status 0 and no complaint about the line on either stream.
TEST(AdminTools, HelpPrintsTheActionLineAndExits0) {
    for (const Program& p : kPrograms)
        for (const auto& args : {std::vector<std::string>{"-h"}, std::vector<std::string>{"x", "-bogus", "-h"}}) {
            RunResult r = run(p.path, args);
            EXPECT_EQ(r.status, 0) << p.path << r.err;
            EXPECT_NE(r.out.find("Usage: " + std::string(p.path) + p.usage_line), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("  -h "), std::string::npos) << r.out;
            EXPECT_EQ((r.out + r.err).find("is not valid"), std::string::npos) << r.out << r.err;
        }
}

// Makes n letters from 'a' to 'w' that depend only on n and seed, so a run can be repeated
// exactly. The arithmetic is unsigned and wraps by design. The letter is taken from the bits above
// the low 16, because the low bits of such a generator repeat after short cycles. With seed 0, x
// starts at 1 and becomes 1103527590; shifted by 16 that is 16838, which leaves 2 modulo 23 and
// gives 'c'.
std::string bytes_of(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>('a' + (x >> 16) % 23);
    }
    return s;
}

// The store is filled through a server, stopped and dumped, then served again while the tools are
// tried on it. Reading the versions back shows the server still works, and a second dump after the
// last stop shows the refused commands left no trace.
TEST(AdminTools, AStoreInUseIsRefusedAndKeepsServing) {
    TempDir dir;
    // Declared after dir, so it is destroyed first and the folder outlives the object that uses
    // it.
    store_test::ServedStore s(dir.str(), QRNFS_PROGRAM);
    std::string error;
    ASSERT_TRUE(s.format(error)) << error;
    ASSERT_TRUE(s.start(error)) << error;
    std::vector<std::pair<std::string, std::string>> versions;
    for (int i = 0; i < 4; ++i) {
        std::string id = "IN_USE_VERSION_" + std::to_string(i);
        // Pads the ident to 20 characters: "IN_USE_VERSION_0" has 16 and gets four underscores.
        id.resize(20, '_');
        // The sizes are 1000, 8000, 15000 and 22000 bytes, each with its own seed, so a mix-up of
        // versions would show when they are read back.
        const std::string file = dir.write("in" + std::to_string(i), bytes_of(1000 + 7000 * size_t(i), unsigned(i)));
        ASSERT_TRUE(s.put(QRN_PUT_PROGRAM, file, id, "IN_USE_ELEMENT______", true, error)) << error;
        versions.push_back({id, file});
    }
    ASSERT_TRUE(s.wait_classified(error)) << error;
    ASSERT_TRUE(s.stop(error)) << error;
    // Taken with the server stopped, as the dump at the end is, so that the two can be compared as
    // equal texts.
    const std::string before = store_test::dump_text(s.data(), s.files());
    ASSERT_TRUE(s.start(error, "3600000")) << error;

    // A refusal comes in one of two wordings, and the operation's name alone doesn't tell which:
    // -format gives the store wording in the version, element and directory tools but the log
    // wording in the log tool.
    const std::string log_lock = "Another process holds the file open.";
    const std::string store_lock = "The store \"" + s.data() + "/log\" is in use";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string report;
    };
    // The version tool's -print is here too: even a command that only lists is refused while the
    // server runs.
    const std::vector<Case> cases = {
        {QRNVA_PROGRAM, {s.data(), "-format"}, store_lock},
        {QRNVA_PROGRAM, {s.data(), "-print"}, log_lock},
        {QRNEA_PROGRAM, {s.data(), "-format"}, store_lock},
        {QRNEA_PROGRAM, {s.data(), "-remove", "IN_USE_ELEMENT______"}, log_lock},
        {QRNDA_PROGRAM, {s.data(), "-files", s.files(), "-format"}, store_lock},
        {QRNDA_PROGRAM, {s.data(), "-files", s.files(), "-repair"}, store_lock},
        {QRNDA_PROGRAM, {s.data(), "-files", s.files(), "-add"}, log_lock},
        {QRNLA_PROGRAM, {s.data(), "-create", "x", "0"}, log_lock},
        {QRNLA_PROGRAM, {s.data(), "-delete", "redo"}, log_lock},
        {QRNLA_PROGRAM, {s.data(), "-format"}, log_lock},
    };
    // A store in use is the user's situation: an error that says what to do,
    // never a program error with a source file and line.
    for (const Case& c : cases) {
        RunResult r = run(c.program, c.args);
        EXPECT_EQ(r.status, 1) << c.program << " " << c.args.back() << "\n" << r.err;
        EXPECT_NE(r.err.find(c.report), std::string::npos) << c.program << " " << c.args.back() << "\n" << r.err;
        EXPECT_EQ(r.err.find("Program error"), std::string::npos) << c.program << " " << c.args.back() << "\n" << r.err;
        // The advice to stop the server is checked only for the store wording.
        if (c.report == store_lock) {
            EXPECT_NE(r.err.find("Stop the file server first"), std::string::npos) << c.program << "\n" << r.err;
        }
    }
    for (const auto& [id, file] : versions) {
        const std::string out = dir.file("out-" + id);
        // The port is asked from the running server, so this read goes through the same server the
        // tools were tried against.
        RunResult g = run_program(QRN_GET_PROGRAM, {id, out},
                                  {{"QRN_FILE_SERVER", "127.0.0.1:" + std::to_string(s.port())}, {"QRN_TRACE", std::nullopt}},
                                  120s);
        EXPECT_EQ(g.status, 0) << g.err;
        EXPECT_EQ(read_file(out), read_file(file)) << id;
    }
    // The check and the second dump wait for this stop, so they look at a store at rest.
    ASSERT_TRUE(s.stop(error)) << error;
    EXPECT_EQ(store_check::check(s.data(), s.files()), "");
    EXPECT_EQ(store_test::dump_text(s.data(), s.files()), before);
}

// A listing whose standard output cannot be written (a full disk, a closed
// descriptor) is a failure that names the cause, never a cut listing that
// ends as a success.
TEST(AdminTools, AListingThatCannotBeWrittenFailsWithTheCause) {
    // The same listings are run twice over: once normally, to prove they work, then against
    // outputs that can't be written.
    TempDir dir;
    store_test::ServedStore s(dir.str(), QRNFS_PROGRAM);
    std::string error;
    ASSERT_TRUE(s.format(error)) << error;
    ASSERT_TRUE(s.start(error)) << error;
    for (int i = 0; i < 3; ++i) {
        std::string id = "LISTED_VERSION_" + std::to_string(i);
        id.resize(20, '_');
        const std::string file = dir.write("in" + std::to_string(i), bytes_of(2000, unsigned(i)));
        ASSERT_TRUE(s.put(QRN_PUT_PROGRAM, file, id, "LISTED_ELEMENT______", true, error)) << error;
    }
    ASSERT_TRUE(s.wait_classified(error)) << error;
    // The server must be down before the listings, because a store in use would be refused for
    // that reason instead.
    ASSERT_TRUE(s.stop(error)) << error;
    const std::string archive = dir.file("EMPTYARC");
    // The archive stays empty, yet its listing must still print something, as the check below on
    // written.out requires.
    ASSERT_EQ(run(QRNAA_PROGRAM, {archive, "-format"}).status, 0);
    struct Listing {
        std::string program;
        std::vector<std::string> args;
    };
    const std::vector<Listing> listings = {
        {QRNVA_PROGRAM, {s.data(), "-print"}},
        {QRNEA_PROGRAM, {s.data(), "-print"}},
        {QRNDA_PROGRAM, {s.data(), "-files", s.files(), "-list"}},
        {QRNAA_PROGRAM, {archive, "-list"}},
        {QRNLA_PROGRAM, {s.data(), "-list"}},
    };
    for (const Listing& l : listings) {
        const std::string line = l.program + " " + l.args.back();
        // This plain run is the control: it shows that the command succeeds and has text to write,
        // so a later status 1 can be laid to the output. A listing without text might end without
        // any write failing.
        RunResult written = run(l.program, l.args);
        ASSERT_EQ(written.status, 0) << line << "\n" << written.err;
        ASSERT_NE(written.out, "") << line;
        for (const UnwritableOutput& output : kUnwritableOutputs) {
            RunResult r = run_program_unwritable(output, l.program, l.args, kEnv, 120s);
            EXPECT_EQ(r.status, 1) << line << " " << output.redirect << "\n" << r.err;
            // For the log tool, the "Error: " prefix and status 1 are the values its main hands to
            // finish_standard_output.
            EXPECT_NE(r.err.find(std::string("Error: cannot write the standard output: ") + output.cause),
                      std::string::npos)
                << line << " " << output.redirect << "\n" << r.err;
        }
    }
    // Neither the plain listings nor the failed ones may have damaged the store.
    EXPECT_EQ(store_check::check(s.data(), s.files()), "");
}

}  // namespace

#endif
