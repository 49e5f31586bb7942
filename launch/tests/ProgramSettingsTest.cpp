// drs160gw end to end with its settings: DEF files, job files, the command
// line over them, and the registry, with the stand-in engine dumping the
// record it was handed.
#include "LaunchPanel.h"
#include "Loopback.h"
#include "PostData.h"
#include "PostDatabase.h"
#include "PostDbFixture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WritePostDbFixture;
using testing_support::read_file;

// What a test sees of one run. An exitCode of -1 marks a run that was killed; the note put in
// front of err then explains the failure in the test's output.
struct Outcome {
    int exitCode = -1;
    std::string err;
};

// Runs the program in the test's folder; kills it after 30 seconds.
Outcome Launch(const TempDir& dir, const std::vector<std::string>& args) {
    const testing_support::RunResult r =
        testing_support::run_program(DRS160GW_PROGRAM, args, {}, std::chrono::seconds(30), dir.str());
    return {r.status, r.status == -1 ? "(killed: the program did not end)\n" + r.err : r.err};
}

// Paths the program resolves itself appear in the dump with backslashes, while paths it was merely
// given keep their form. Tests wrap the expected value in this for the first kind only.
std::string Win(std::string s) {
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

// Gives each test its own folder, dump file and registry folder, and hands them to the program
// through the environment. Variables that could change a run are unset here, so the developer's
// own settings do not leak in; a test that needs one sets it again with a local ScopedEnv.
class ProgramSettingsTest : public ::testing::Test {
protected:
    // The value of one field in the dump of run `run` (1 first).
    std::string Field(const std::string& name, int run = 1) {
        const std::string d = read_file(dump);
        std::size_t at = d.find("run " + std::to_string(run) + "\n");
        if (at == std::string::npos) return "(no run)";
        // The search starts at the run's heading. The newline in front and the "=" behind make the
        // whole name match, so a field whose name merely ends in the same letters is passed over.
        at = d.find("\n" + name + "=", at);
        if (at == std::string::npos) return "(no field)";
        // Skips the newline, the name and the "=": for "quiet" that is 5 + 2 = 7 characters, which
        // leaves the position on the first character of the value.
        at += name.size() + 2;
        return d.substr(at, d.find('\n', at) - at);
    }
    // The hive file serves as the sign of a write: the registry folder is new for each test, so
    // the file exists only if something was saved during it.
    bool RegistryWritten() { return std::filesystem::exists(registry + "/HKCU.reg"); }

    // Must stay the first member, since the paths and environment values below are built from it.
    TempDir dir;
    std::string dump = dir.file("dump.txt");
    std::string registry = dir.file("registry");
    std::string cl = dir.write("cl/part.cl", "PARTNO/TEST\nFINI\n");
    ScopedEnv dumpEnv{"DRS160GU_DUMP", dump.c_str()};
    ScopedEnv reg{"REGISTRY_DIR", registry.c_str()};
    ScopedEnv notify{"DRS160GU_NOTIFY", nullptr};
    ScopedEnv hold{"DRS160GU_HOLD_MS", nullptr};
    ScopedEnv exitEnv{"DRS160GU_EXIT", nullptr};
    // No user interface by default. The tests that need the panel replace this with a script.
    ScopedEnv ui{"DRS160GW_UI", "none"};
    ScopedEnv param{"tolv_param", nullptr};
    ScopedEnv mode{"tolv_mode", nullptr};
    ScopedEnv dbf{"tolv_dbf", nullptr};
    ScopedEnv tolvCl{"tolv_cl", nullptr};
    ScopedEnv lst{"tolv_lst", nullptr};
    ScopedEnv tap{"tolv_tap", nullptr};
    // With neither home variable set, a DRS160.DEF in the developer's real home folder cannot be
    // picked up through them.
    ScopedEnv homeDrive{"HOMEDRIVE", nullptr};
    ScopedEnv homePath{"HOMEPATH", nullptr};
    ScopedEnv lang{"LANG", "C.UTF-8"};
};

TEST_F(ProgramSettingsTest, QuietRunTakesTheDefFile) {
    const std::string def = dir.write("site.def",
                                      "BEGIN DROVANE\n"
                                      "  LET FILE_EXT_TAPE = 'nc'\n"
                                      "  LET INPUT_WIDTH = '80'\n"
                                      "  LET VERBOSE_START = 'step'\n"
                                      "  LET WORDS = 'data/words.dat'\n"
                                      "END\n");
    // The DEF file asks for 'step' and the command line for /QUIET, so the detail field shows
    // which of the two won.
    const Outcome o = Launch(dir, {"/QUIET", "/DEF=" + def, cl});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(Field("camSettings.tapeExtension"), "nc");
    EXPECT_EQ(Field("camSettings.inputWidth"), "80");
    EXPECT_EQ(Field("detail"), "2");  // /QUIET wins over the DEF's verbosity
    EXPECT_EQ(Field("quiet"), "1");
    // The relative path in the DEF file comes out below that file's folder with backslashes, while
    // the path given with /DEF stays exactly as typed.
    EXPECT_EQ(Field("wordsFile"), Win(dir.file("data/words.dat")));
    EXPECT_EQ(Field("defFile"), def);
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(RegistryWritten());  // a quiet run writes nothing there

    // Quiet from tolv_param with /VERBOSE=P: the progress display stands over /QUIET.
    dir.write("site.def", "BEGIN DROVANE\n  LET VERBOSE_START = 'progress'\nEND\n");
    ScopedEnv p("tolv_param", "/Q /VERB=P");
    // Old dumps are removed between runs, so that Field cannot pick up values left by an earlier
    // run if the new one writes none.
    std::filesystem::remove(dump);
    EXPECT_EQ(Launch(dir, {"/DEF=" + def, cl}).exitCode, 0);
    EXPECT_EQ(Field("detail"), "1");
    EXPECT_FALSE(RegistryWritten());
}

TEST_F(ProgramSettingsTest, DefaultDefFileInTheHomeFolder) {
    // DRS160.DEF found in the home folder: its relative paths are relative to it.
    const std::string home = dir.file("home");
    dir.write("home/DRS160.DEF", "BEGIN DROVANE\n  LET INSERT = 'parts.ins'\n  LET NULL_INPUT = ZERO\nEND\n");
    // Takes the place of the fixture's unset HOMEPATH. The run folder itself holds no DRS160.DEF,
    // and no /DEF is given, so the one in the home folder is used.
    ScopedEnv h("HOMEPATH", home.c_str());
    const Outcome o = Launch(dir, {"/QUIET", cl});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(Field("insertFile"), Win(dir.file("home/parts.ins")));
    EXPECT_EQ(Field("camSettings.nullInput"), "ZERO");
}

TEST_F(ProgramSettingsTest, MissingDefFileIsReportedAndTheEngineStillRuns) {
    const Outcome o = Launch(dir, {"/QUIET", "/DEF=" + dir.file("nowhere.def"), cl});
    // A DEF file that cannot be opened is an error message but no failure: the engine still gets
    // the CL file and its exit code is returned.
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_NE(o.err.find("Error: Unable to open DEF file: \"" + dir.file("nowhere.def") + "\""), std::string::npos)
        << o.err;
    EXPECT_EQ(Field("clFile"), cl);
    // A kit whose DEF file is missing, or whose path would be too long.
    const Outcome k = Launch(dir, {"/QUIET", "/DEF=" + dir.file("nowhere.def"), "/KIT=nokit", cl});
    EXPECT_NE(k.err.find("Error: Invalid kit interface: \"nokit\""), std::string::npos) << k.err;
    const std::string longKit(300, 'k');
    // 250 characters stay within the 255 that a value may hold, so the name arrives whole and it
    // is the path built from it that gets too long.
    const Outcome l = Launch(dir, {"/QUIET", "/KIT=" + longKit.substr(0, 250), cl});
    EXPECT_NE(l.err.find("Error: Invalid kit interface"), std::string::npos) << l.err;
}

// A quiet run that fails says why on standard error; one that succeeds says nothing.
TEST_F(ProgramSettingsTest, AQuietRunThatFailsSaysWhy) {
    dir.write("DRS160.DEF", "BEGIN DROVANE\nEND\n");
    // An empty but valid DEF file named outright keeps DEF messages out of the output, which
    // matters where the whole of standard error is compared.
    const std::string def = "/DEF=" + dir.file("DRS160.DEF");
    const Outcome missing = Launch(dir, {"/QUIET", def, "missing.cl"});
    // The missing file does not stop the launch. The engine is started, ends with 1, and both the
    // cause and the exit code are reported.
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("drs160gw: Error: Unable to open CL file: \"missing.cl\"\n"), std::string::npos)
        << missing.err;
    EXPECT_NE(missing.err.find("drs160gw: The post-processor ended with exit code 1.\n"), std::string::npos)
        << missing.err;
    // The messages the panel would have shown come first.
    const Outcome bogus = Launch(dir, {"/QUIET", def, "/T", "missing.cl"});
    // The unknown qualifier is reported along with the CL file, in that order, so one mistake does
    // not hide the other.
    EXPECT_EQ(bogus.exitCode, 1);
    EXPECT_NE(bogus.err.find("drs160gw: Error: Unknown qualifier \"/T\".\ndrs160gw: Error: Unable to open CL file"),
              std::string::npos)
        << bogus.err;
    {
        ScopedEnv fail("DRS160GU_EXIT", "3");
        const Outcome engine = Launch(dir, {"/QUIET", def, cl});
        EXPECT_EQ(engine.exitCode, 3);
        EXPECT_EQ(engine.err, "drs160gw: The post-processor ended with exit code 3.\n");
    }
    const Outcome fine = Launch(dir, {"/QUIET", def, cl});
    EXPECT_EQ(fine.exitCode, 0);
    EXPECT_EQ(fine.err, "");
}

// Quiet runs given what is no CL file: a folder, a FIFO or a name the
// engine cannot be handed is refused before the engine starts; a command line past the 1024 characters that are read is
// named as too long rather than as one without a CL file.
TEST_F(ProgramSettingsTest, AQuietRunRefusesAFolderAndNamesALineTooLong) {
    dir.write("DRS160.DEF", "BEGIN DROVANE\nEND\n");
    const std::string def = "/DEF=" + dir.file("DRS160.DEF");
    std::filesystem::create_directories(dir.file("parts.cl"));
    ASSERT_EQ(::mkfifo(dir.file("fifo.cl").c_str(), 0600), 0);
    // Each link's target is relative to its own folder, so loop.cl and loop2.cl point at each
    // other and opening either one fails.
    std::filesystem::create_symlink("loop2.cl", dir.file("loop.cl"));
    std::filesystem::create_symlink("loop.cl", dir.file("loop2.cl"));
    // The byte E9 followed by a dot is not valid UTF-8. The file exists, but its name cannot be
    // turned into text, so the message shows the replacement character EF BF BD in its place.
    const std::string latin1 = dir.write("caf\xe9.cl", "PARTNO/X\nFINI\n");
    // Two endings for the same error. This one is for a line whose CL file lies past character
    // 1024 and so was not seen; the other is for a line whose CL file came before the cut.
    const std::string tooLong =
        " characters, of which only the first 1024 are read, so the CL file and the qualifiers after that were not "
        "seen. Shorten it (a name or value holds at most 255 characters).\n";
    const std::string tooLongAfterCl =
        " characters, of which only the first 1024 are read, so what follows them was not seen. Shorten it (a name or "
        "value holds at most 255 characters).\n";
    // With its five-character prefix this argument is 5005 characters long, the number used in the
    // expected lengths below.
    const std::string pid5000 = "/PID=" + std::string(5000, 'x');
    // A readable CL file whose path is longer than the 255 characters the
    // launch record holds, and an output path as long.
    std::filesystem::create_directories(dir.file(std::string(200, 'd')));
    // The folder name has 200 characters and the file name 63. Each is short enough for the file
    // system, yet together with the slash they make 264, past the record's 255 even before the
    // temporary folder is added.
    const std::string longCl = dir.write(std::string(200, 'd') + "/" + std::string(60, 'c') + ".cl", "PARTNO/X\nFINI\n");
    const std::string longTape = dir.file(std::string(200, 'd') + "/" + std::string(60, 't') + ".tap");
    // Builds the expected message for either the CL file or an output qualifier, since the two
    // differ only in what they name and in the length.
    auto recordTooLong = [](const std::string& what, std::size_t length) {
        return "drs160gw: Error: The path of " + what + " is too long for the launch record: " + std::to_string(length) +
               " characters, of which it holds 255. Give a shorter path (a relative path or a symbolic link will "
               "do).\n";
    };
    // Each case gives the arguments, the exit code, the complete standard error and whether the
    // engine ran. Expected line lengths count one space between arguments: /QUIET, the DEF
    // argument, missing.cl and the long qualifier make 6 + 1 + def.size() + 1 + 10 + 1 + 5005. The
    // tape path that just fits is the last 255 characters of longTape: 190 times d, a slash, 60
    // times t and ".tap". The last case fills the line to exactly 1024, so it must be reported as
    // lacking a CL file, not as too long.
    const struct {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        std::string err;
        bool engineRan;
    } cases[] = {
        {"a folder", {"/QUIET", def, dir.file("cl")}, 1,
         "drs160gw: Error: Unable to open CL file: \"" + dir.file("cl") +
             "\": it is a folder; give the CL file to process.\ndrs160gw: The post-processor was not started.\n",
         false},
        {"a folder with a file's name, found from the current folder", {"/QUIET", def, "parts.cl"}, 1,
         "drs160gw: Error: Unable to open CL file: \"parts.cl\": it is a folder; give the CL file to process.\n"
         "drs160gw: The post-processor was not started.\n",
         false},
        {"a FIFO", {"/QUIET", def, dir.file("fifo.cl")}, 1,
         "drs160gw: Error: Unable to open CL file: \"" + dir.file("fifo.cl") +
             "\": it is not a regular file (a FIFO, a device or a socket); give the CL file to process.\n"
             "drs160gw: The post-processor was not started.\n",
         false},
        {"a loop of links", {"/QUIET", def, dir.file("loop.cl")}, 1,
         "drs160gw: Error: Unable to open CL file: \"" + dir.file("loop.cl") +
             "\": Too many levels of symbolic links; give a CL file that can be read.\n"
             "drs160gw: The post-processor was not started.\n",
         false},
        {"a path through a file", {"/QUIET", def, dir.file("DRS160.DEF/part.cl")}, 1,
         "drs160gw: Error: Unable to open CL file: \"" + dir.file("DRS160.DEF/part.cl") +
             "\": Not a directory; give a CL file that can be read.\n"
             "drs160gw: The post-processor was not started.\n",
         false},
        {"an existing file whose name is not UTF-8", {"/QUIET", def, latin1}, 1,
         "drs160gw: Error: Unable to open CL file: \"" + dir.file("caf\xEF\xBF\xBD.cl") +
             "\": its name is not UTF-8 text, which the post-processor cannot be handed; rename the file (mv, or "
             "convmv -f latin1 -t utf8) and give the new name.\ndrs160gw: The post-processor was not started.\n",
         false},
        {"a 5000-character qualifier before the CL file", {"/QUIET", def, pid5000, cl}, 1,
         "drs160gw: Error: The command line is too long: " + std::to_string(6 + 1 + def.size() + 1 + 5005 + 1 + cl.size() + 2) +
             tooLong + "drs160gw: The post-processor ended with exit code 1.\n",
         true},
        {"a line too long after a CL file that does not open", {"/QUIET", def, "missing.cl", pid5000}, 1,
         "drs160gw: Error: Unable to open CL file: \"missing.cl\"\ndrs160gw: Error: The command line is too long: " +
             std::to_string(6 + 1 + def.size() + 1 + 10 + 1 + 5005) + tooLongAfterCl +
             "drs160gw: The post-processor ended with exit code 1.\n",
         true},
        {"a CL file whose path does not fit the launch record", {"/QUIET", def, longCl}, 1,
         recordTooLong("the CL file", longCl.size()) + "drs160gw: The post-processor was not started.\n", false},
        {"a tape file whose path does not fit the launch record", {"/QUIET", def, "/TAPE=" + longTape, cl}, 1,
         recordTooLong("/TAPE", longTape.size()) + "drs160gw: The post-processor was not started.\n", false},
        {"a path of exactly 255 characters fits", {"/QUIET", def, "/TAPE=" + longTape.substr(longTape.size() - 255), cl},
         0, "", true},
        {"exactly 1024 characters, no CL file", {"/QUIET", def, "/PID=" + std::string(1024 - 6 - 1 - def.size() - 1 - 5, 'p')}, 1,
         "drs160gw: Error: No CL file was given.\ndrs160gw: The post-processor ended with exit code 1.\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The dump is the proof that the engine ran, so one left by the case before would spoil
        // the check at the end of the loop.
        std::filesystem::remove(dump);
        const Outcome o = Launch(dir, c.args);
        EXPECT_EQ(o.exitCode, c.exitCode);
        // Compared as a whole, not searched, so an extra message fails the case as well as a
        // missing one.
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(std::filesystem::exists(dump), c.engineRan);
    }
}

TEST_F(ProgramSettingsTest, DefAndJobFilesThatAreNotRegularFilesAreNotOpened) {
    // A FIFO would hold the program until something writes to it; a folder
    // is no file at all. Each is reported as a file that cannot be opened.
    const std::string fifo = dir.file("fifo.def");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.file("folder.dwj");
    std::filesystem::create_directories(folder);
    // If the program did open the FIFO it would wait for a writer until Launch kills it, and the
    // exit code would be -1 instead of 0.
    Outcome o = Launch(dir, {"/QUIET", "/DEF=" + fifo, cl});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_NE(o.err.find("Error: Unable to open DEF file: \"" + fifo + "\""), std::string::npos) << o.err;
    EXPECT_EQ(Field("clFile"), cl);
    std::filesystem::remove(dump);
    // The same FIFO is given as DEF and as job file; this run checks the job file's message.
    o = Launch(dir, {"/QUIET", "/DEF=" + fifo, "/JOB=" + fifo, cl});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_NE(o.err.find("Error: Unable to open job file: \"" + fifo + "\""), std::string::npos) << o.err;
    std::filesystem::remove(dump);
    o = Launch(dir, {"/QUIET", "/JOB=" + folder, cl});
    EXPECT_NE(o.err.find("Error: Unable to open job file: \"" + folder + "\""), std::string::npos) << o.err;
    EXPECT_EQ(Field("clFile"), cl);
}

// The catalogue is chosen before the DEF file is read, in quiet runs too: the
// settings file's messages come with their texts.
TEST_F(ProgramSettingsTest, QuietRunShowsTheSettingsFileMessagesWithTheirTexts) {
    const std::string def = dir.write("broken.def", "BEGIN DROVANE\n  LET COMMENT = 'kept'\n  NONSENSE\nEND\n");
    const Outcome o = Launch(dir, {"/QUIET", "/DEF=" + def, cl});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_NE(o.err.find("Line 3 is neither BEGIN, LET nor END."), std::string::npos) << o.err;
    EXPECT_EQ(Field("camSettings.comment"), "kept");
}

// A post whose stored signature does not match its data: choosing it in the
// panel says so, although the panel reads it with its database's messages off.
TEST_F(ProgramSettingsTest, TamperedPostChosenInThePanelIsReported) {
    const std::string db = dir.file("signed.dbf");
    {
        // The inner block destroys the database object before the file is changed from outside, so
        // the object and the stream are never in use together.
        CPostDatabase database(0, "");
        ASSERT_EQ(CreateNewDatabase(database, CWideString(db.c_str())), 1);
        CPostData post;
        // Puts a known tape extension into the post's image, padded with spaces to the full eight
        // bytes.
        std::memcpy(post.GetImage() + kTapeExtensionOffset, "NC      ", 8);
        CWideString name("NCPOST");
        ASSERT_EQ(database.SaveEntry(name, post, 0, 0, 0, 0), 1);
    }
    {
        // The first slot's signature lies at byte 100 of the first pair's second block (block 3).
        std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
        // Blocks of 512 bytes are counted from 1, so block 3 starts at 2 * 512 = 1024 and the
        // changed byte is at 1124.
        f.seekg(2 * 512 + 100);
        char c = 0;
        f.get(c);
        // Reading moved the position on by one. A seek is also required on a file stream when
        // going from reading to writing.
        f.seekp(2 * 512 + 100);
        // Writes 'x' unless the byte already is 'x', and then 'y', so the signature is changed
        // whatever it held.
        f.put(static_cast<char>(c == 'x' ? 'y' : 'x'));
    }
    // The script selects the post and then leaves with button 2, so the message must come from the
    // selection itself. No post-processing run is needed for it.
    const std::string script = dir.write("ui.txt", "dialog 451\nselect 1018 \"NCPOST\"\nclick 2\n");
    const std::string spec = "script:" + script;
    // Replaces the fixture's "none" so that the panel opens and is driven by the script file.
    ScopedEnv shell("DRS160GW_UI", spec.c_str());
    const Outcome o = Launch(dir, {"/DBF=" + db, cl});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_NE(o.err.find("The signature of entry NCPOST.160;1 does not match its data."), std::string::npos) << o.err;
}

TEST_F(ProgramSettingsTest, JobFileOverTheCommandLine) {
    dir.write("jobs/part.cl", "FINI\n");
    // The job's paths are all relative and the job file lies in a subfolder, not in the run
    // folder. A path resolved against the wrong one of the two would show up in the fields below.
    const std::string job = dir.write("jobs/job.dwj",
                                      "BEGIN JOB\n"
                                      "  LET CL_FILE = 'part.cl'\n"
                                      "  LET POST = 'P7'\n"
                                      "  LET LOG_FILE = 'job.log'\n"
                                      "  LET USE_LOGFILE = TRUE\n"
                                      "  LET TRACE_ACTIONS = TRUE\n"
                                      "  LET FILE_EXT_LOG = 'err'\n"
                                      "  LET DEF_FILE = './site.def'\n"
                                      "END\n");
    // Reached only through the job's DEF_FILE line, as no /DEF is given; the comment field shows
    // that it was found and read.
    dir.write("jobs/site.def", "BEGIN DROVANE\n  LET COMMENT = 'from the job DEF'\nEND\n");
    Outcome o = Launch(dir, {"/QUIET", "/JOB=" + job});
    EXPECT_EQ(o.exitCode, 0) << o.err;  // the CL file resolved against the job's folder opens
    EXPECT_EQ(Field("clFile"), Win(dir.file("jobs/part.cl")));
    EXPECT_EQ(Field("postName"), "P7");
    EXPECT_EQ(Field("logFile"), Win(dir.file("jobs/job.log")));
    EXPECT_EQ(Field("traceActions"), "1");
    EXPECT_EQ(Field("camSettings.logExtension"), "err");
    EXPECT_EQ(Field("camSettings.comment"), "from the job DEF");
    // The job file's own path stays as typed, unlike the paths read from inside it.
    EXPECT_EQ(Field("jobFile"), job);

    // /EF on the command line wins over the job's log file.
    std::filesystem::remove(dump);
    o = Launch(dir, {"/QUIET", "/JOB=" + job, "/EF=mine.log"});
    // A name from the command line is not resolved against the job's folder, so it stays
    // "mine.log".
    EXPECT_EQ(Field("logFile"), "mine.log");
    EXPECT_EQ(Field("createLog"), "1");
    EXPECT_FALSE(RegistryWritten());

    // A job file that cannot be read is said so; the run goes on without it.
    std::filesystem::remove(dump);
    o = Launch(dir, {"/QUIET", "/JOB=" + dir.file("missing.dwj"), cl});
    EXPECT_NE(o.err.find("Error: Unable to open job file: \"" + dir.file("missing.dwj") + "\""), std::string::npos)
        << o.err;
    EXPECT_EQ(Field("clFile"), cl);
}

TEST_F(ProgramSettingsTest, InteractiveOkSavesAndTheNextStartLoadsTheRegistry) {
    const std::string def = dir.write("site.def", "BEGIN DROVANE\n  LET INPUT_WIDTH = '90'\nEND\n");
    // Two posts are needed so that a remembered P2 can be told apart from P1, which the panel
    // proposes when nothing is remembered.
    const std::string db =
        WritePostDbFixture(dir, "posts.dbf", R"({"entries": [{"name": "P1"}, {"name": "P2"}]})");
    ASSERT_FALSE(db.empty());
    const std::string script = dir.write("ui.txt", "dialog 451\nexpect text 1018 \"P2\"\nclick 1\n");
    const std::string spec = "script:" + script;
    ScopedEnv shell("DRS160GW_UI", spec.c_str());
    // The post is asked for in lower case and without an extension; the panel shows the stored
    // name P2, and the engine receives P2.160.
    Outcome o = Launch(dir, {"/DEF=" + def, "/DBF=" + db, "/POST=p2", "/PASSWD=s3cret", cl});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    // The dump shows just that a password arrived. The checks below make sure that its text is
    // neither saved in the registry nor printed.
    EXPECT_EQ(Field("dbPassword"), "(set)");
    EXPECT_EQ(Field("postName"), "P2.160");
    ASSERT_TRUE(RegistryWritten());
    const std::string hive = read_file(registry + "/HKCU.reg");
    EXPECT_NE(hive.find("\"Post Name\"=\"P2.160\""), std::string::npos) << hive;
    EXPECT_NE(hive.find("\"Input Width\"=\"90\""), std::string::npos) << hive;
    // Only the presence of these values is checked, because what they hold depends on the
    // temporary paths and the window.
    for (const char* value : {"\"CL MRU01\"=", "\"DBF MRU01\"=", "\"Last Position\"="})
        EXPECT_NE(hive.find(value), std::string::npos) << value << "\n" << hive;
    EXPECT_EQ(hive.find("s3cret"), std::string::npos) << hive;
    EXPECT_EQ(o.err.find("s3cret"), std::string::npos) << o.err;

    // Unchanged DEF file: the registry supplies the settings, the database included.
    std::filesystem::remove(dump);
    dir.write("script2.txt", "dialog 451\nclick 1\n");
    const std::string spec2 = "script:" + dir.file("script2.txt");
    ScopedEnv shell2("DRS160GW_UI", spec2.c_str());
    // Neither /DBF nor /POST is given this time, so the database and the post checked below can
    // come only from what the first run saved.
    o = Launch(dir, {"/DEF=" + def, cl});
    EXPECT_EQ(Field("postName"), "P2.160") << o.err;  // from the registry
    EXPECT_EQ(Field("dbFile"), db);
    EXPECT_EQ(Field("camSettings.inputWidth"), "90");

    // Touched DEF file: read again, and the registry's post is not used (the
    // panel proposes the first post).
    dir.write("site.def", "BEGIN DROVANE\n  LET INPUT_WIDTH = '100'\nEND\n");
    std::filesystem::remove(dump);
    dir.write("script2.txt", "dialog 451\nclick 1\n");
    // The database is named again here, while the post is left open. P1.160 in the result
    // therefore shows that the saved P2.160 was passed over.
    o = Launch(dir, {"/DEF=" + def, "/DBF=" + db, cl});
    EXPECT_EQ(Field("camSettings.inputWidth"), "100") << o.err;
    EXPECT_EQ(Field("postName"), "P1.160");
}

}  // namespace
