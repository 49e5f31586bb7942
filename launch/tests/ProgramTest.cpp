// The drs160gw program end to end, with the stand-in engine beside it.
#include "Loopback.h"
#include "PostDbFixture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WritePostDbFixture;
using testing_support::read_file;

struct Outcome {
    int exitCode = -1;  // what a shell sees; -1 when killed or not started
    std::string err;
};

// Runs the program with the current environment; kills it after `limit` so
// that a hang fails the test instead of blocking it.
Outcome RunProgram(const TempDir&, const std::vector<std::string>& args,
                   std::chrono::seconds limit = std::chrono::seconds(30)) {
    const testing_support::RunResult r = testing_support::run_program(DRS160GW_PROGRAM, args, {}, limit);
    return {r.status, r.status == -1 ? "(killed: the program did not end)\n" + r.err : r.err};
}

const std::string kSample = std::string(SAMPLES_DIR) + "/part.cl";

class ProgramTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string dump = dir.file("dump.txt");
    ScopedEnv dumpEnv{"DRS160GU_DUMP", dump.c_str()};
    ScopedEnv notify{"DRS160GU_NOTIFY", nullptr};
    ScopedEnv hold{"DRS160GU_HOLD_MS", nullptr};
    ScopedEnv exitEnv{"DRS160GU_EXIT", nullptr};
    ScopedEnv ui{"DRS160GW_UI", nullptr};
    // Quiet runs report to standard error; a display would make their
    // message boxes wait for a click.
    ScopedEnv display{"DISPLAY", nullptr};
    ScopedEnv transcript{"DRS160GW_UI_TRANSCRIPT", nullptr};
    ScopedEnv param{"tolv_param", nullptr};
    ScopedEnv mode{"tolv_mode", nullptr};
    ScopedEnv lib{"tolv_lib", "/somewhere/else"};
    std::string registry = dir.file("registry");
    ScopedEnv reg{"REGISTRY_DIR", registry.c_str()};  // an OK on the panel saves the settings
};

TEST_F(ProgramTest, QuietRunEndsWithTheEngineCode) {
    ScopedEnv code("DRS160GU_EXIT", "7");
    const Outcome o = RunProgram(dir, {"/QUIET", kSample});
    EXPECT_EQ(o.exitCode, 7) << o.err;
    const std::string d = read_file(dump);
    const std::string folder = std::filesystem::path(DRS160GW_PROGRAM).parent_path().string();
    for (const std::string& line :
         {"clFile=" + kSample, std::string("quiet=1"), std::string("detail=2"), std::string("inputFormat=APT"),
          std::string("camSettings.plotExtension=bkp"), std::string("camSettings.listingExtension=lst"),
          std::string("camSettings.tapeExtension=tap"), std::string("camSettings.logExtension=log"),
          std::string("camSettings.vswExtension=vsw"), std::string("dbPassword=(empty)"),
          "env.tolv_lib=" + folder, "wordsFile=" + folder + "\\dwords.dat"})
        EXPECT_NE(d.find("\n" + line + "\n"), std::string::npos) << line << "\n" << d;
}

TEST_F(ProgramTest, DefaultCodeFollowsTheClFile) {
    EXPECT_EQ(RunProgram(dir, {"/QUIET", kSample}).exitCode, 0);
    EXPECT_EQ(RunProgram(dir, {"/QUIET", dir.file("missing.cl")}).exitCode, 1);
    // Linux keeps 8 bits of an exit code.
    ScopedEnv code("DRS160GU_EXIT", "259");
    EXPECT_EQ(RunProgram(dir, {"/QUIET", kSample}).exitCode, 3);
}

// A record dumped to a standard output that takes nothing is a failed run,
// with the cause, even when the engine would have ended with 0.
TEST_F(ProgramTest, ADumpThatCannotBeWrittenFailsTheRun) {
    ScopedEnv toStdout{"DRS160GU_DUMP", "-"};
    for (const auto& output : testing_support::kUnwritableOutputs) {
        const auto r = testing_support::run_program_unwritable(output, DRS160GW_PROGRAM, {"/QUIET", kSample});
        EXPECT_EQ(r.status, 1) << output.redirect << ": " << r.err;
        EXPECT_NE(r.err.find(std::string("drs160gu: cannot write the dump to the standard output: ") + output.cause),
                  std::string::npos)
            << output.redirect << ": " << r.err;
    }
}

// A CL file whose name is not ASCII reaches the engine unchanged.
TEST_F(ProgramTest, Utf8FileNames) {
    const std::string cl = dir.write("pi\xc3\xa8" "ce \xe2\x82\xac/part.cl", "FINI\n");
    EXPECT_EQ(RunProgram(dir, {"/QUIET", cl}).exitCode, 0);
    EXPECT_NE(read_file(dump).find("\nclFile=" + cl + "\n"), std::string::npos) << read_file(dump);
}

TEST_F(ProgramTest, RelaunchThroughTheScriptedShell) {
    // The panel shows the CL file and the database's post; OK on both panels.
    const std::string db = WritePostDbFixture(dir, "posts.dbf", R"({"entries": [{"name": "MILL"}]})");
    ScopedEnv dbf("tolv_dbf", db.c_str());
    const std::string panel =
        "dialog 451\nexpect text 1038 \"" + kSample + "\"\nexpect text 1018 \"MILL\"\nclick 1\n";
    const std::string script = dir.write("ui.txt", panel + panel);
    const std::string spec = "script:" + script;
    ScopedEnv shell("DRS160GW_UI", spec.c_str());
    ScopedEnv n("DRS160GU_NOTIFY", "1,0");
    ScopedEnv code("DRS160GU_EXIT", "4,9");
    const Outcome o = RunProgram(dir, {kSample});
    EXPECT_EQ(o.exitCode, 9) << o.err;
    const std::string d = read_file(dump);
    EXPECT_NE(d.find("run 1\n"), std::string::npos);
    EXPECT_NE(d.find("run 2\n"), std::string::npos);
    const std::string transcript = read_file(script + ".transcript");
    std::size_t shown = 0;
    for (std::size_t at = transcript.find("dialog 451 \"Molte\""); at != std::string::npos;
         at = transcript.find("dialog 451 \"Molte\"", at + 1))
        ++shown;
    EXPECT_EQ(shown, 2u) << transcript;
    EXPECT_EQ(transcript.find("expected"), std::string::npos) << transcript;
}

TEST_F(ProgramTest, InteractiveWithoutDisplayEndsClearly) {
    const Outcome o = RunProgram(dir, {kSample}, std::chrono::seconds(20));
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_NE(o.err.find("needs a display"), std::string::npos) << o.err;
    EXPECT_EQ(read_file(dump), "");  // nothing was launched
}

}  // namespace
