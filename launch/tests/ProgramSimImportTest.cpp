// The drs160gw program end to end with the stand-in engine: the new-files
// check at start, the import, the Simulation dialog, and what the engine and
// the registry file receive over two runs.
#include "Loopback.h"
#include "PostDbFixture.h"
#include "Settings.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::read_file;

// Runs the program; kills it after 30 seconds.
int RunProgram(const TempDir&, const std::vector<std::string>& args, std::string* err) {
    // The third argument is empty, so the settings of a run reach the program through the
    // ScopedEnv objects alive at the time of the call.
    const testing_support::RunResult r =
        testing_support::run_program(DRS160GW_PROGRAM, args, {}, std::chrono::seconds(30));
    *err = r.status == -1 ? "(killed: the program did not end)\n" + r.err : r.err;
    return r.status;
}

// The line breaks on both sides make this a whole-line match: "simulation=1" is not found in
// "simulation=10". The very first line of the text has no line break before it, so it never
// matches.
bool HasLine(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
}

// Joins the raw text of the regular files below the folder. The directory iterator promises no
// order, so callers may only search the result for single pieces of text.
std::string RegistryText(const std::string& folder) {
    std::string all;
    // The iterator would throw on a missing folder; an empty text lets the caller's expectation
    // fail with a message instead.
    if (!std::filesystem::exists(folder)) return all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) all += read_file(entry.path().string());
    return all;
}

// Both runs share one registry folder, one database and one dump path. The order matters: the
// registry and the import folder are prepared before the first run, and the second run depends on
// what the first one stored.
TEST(ProgramSimImportTest, NewFilesImportedAndTheModelChosenSurviveTheRun) {
    TempDir dir;
    const std::string dump = dir.file("dump.txt");
    ScopedEnv dumpEnv("DRS160GU_DUMP", dump.c_str());
    ScopedEnv notify("DRS160GU_NOTIFY", nullptr);
    ScopedEnv hold("DRS160GU_HOLD_MS", nullptr);
    ScopedEnv exitEnv("DRS160GU_EXIT", nullptr);
    ScopedEnv transcriptEnv("DRS160GW_UI_TRANSCRIPT", nullptr);
    ScopedEnv param("tolv_param", nullptr);
    ScopedEnv mode("tolv_mode", nullptr);
    ScopedEnv lib("tolv_lib", dir.str().c_str());
    const std::string registry = dir.file("registry");
    // Has to be in place before SetupRegistryKey and SaveBrowseFolder below, which write from the
    // test's own process into the registry that the program then reads.
    ScopedEnv reg("REGISTRY_DIR", registry.c_str());
    // MILL5X is there in two versions, so the script has to pick a version as well as a name.
    const std::string db = testing_support::WritePostDbFixture(dir, "posts.dbf", R"({"entries": [
      {"name": "MILL", "version": "01"},
      {"name": "MILL5X", "version": "01", "kind": 1},
      {"name": "MILL5X", "version": "02", "kind": 1}]})");
    ASSERT_FALSE(db.empty());
    ScopedEnv dbf("tolv_dbf", db.c_str());
    const std::string cl = dir.write("part.cl", "FINI\n");

    // A dedicated post file waits in the import folder (the program sets
    // tolv_lib to its own folder, so the work folder is not the test's).
    std::filesystem::create_directories(dir.file("work"));
    SetupRegistryKey();
    SaveBrowseFolder(BrowseFolder::Import, CWideString(dir.file("work").c_str()));
    const std::string spec = dir.write("lathe.json", R"({"posts": [
      {"name": "LATHE01.160;1", "release": 16.0, "sections": [{"name": "GDESC", "words": {"208": 3}, "size": 624}]}]})");
    // Built from the place of this source file, so the current directory of the test run does not
    // matter.
    const std::string writer =
        (std::filesystem::path(suite_source_path(__FILE__)).parent_path() / "../../postdb/tests/dpfixture.py").lexically_normal().string();
    // The script has to end with 0, or there would be no file to import and the steps below would
    // fail for the wrong reason.
    ASSERT_EQ(std::system(("/usr/bin/python3 '" + writer + "' '" + dir.file("work/lathe.dp") + "' '" + spec + "'").c_str()),
              0);

    // The steps follow the order in which the dialogs open: the offer 907 is answered above the
    // panel 451, the panel's list is checked for the new post, then dialog 903 takes the model,
    // its version and the VSW file. The last two steps are back on the panel, which is left with
    // OK.
    const std::string first = dir.write("first.txt",
                                        "dialog 451\ndialog 907\nclick 1064\n"
                                        "expect count 1018 3\nexpect item 1018 1 \"LATHE01\"\n"
                                        "click 1057\ndialog 903\nclick 1060\nselect 1059 \"MILL5X\"\nselect 1069 \"1\"\n"
                                        "text 1026 \"setup.vsw\"\nclick 1\n"
                                        "select 1018 \"MILL\"\nclick 1\n");
    std::string err;
    {
        // A named string, since the ScopedEnv below is given a pointer into it. The block ends
        // both before the second run sets its own script.
        const std::string ui = "script:" + first;
        ScopedEnv shell("DRS160GW_UI", ui.c_str());
        EXPECT_EQ(RunProgram(dir, {cl}, &err), 0) << err;
    }
    const std::string transcript = read_file(first + ".transcript");
    EXPECT_EQ(transcript.find("line "), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("Generated Post-processors : 1"), std::string::npos) << transcript;
    std::string d = read_file(dump);
    // Name, release and version in one: entry "MILL5X" with version "01" gives "MILL5X.160;1", so
    // version "02" was not taken.
    EXPECT_TRUE(HasLine(d, "modelName=MILL5X.160;1")) << d;
    EXPECT_TRUE(HasLine(d, "modelDbFile=" + db)) << d;
    EXPECT_TRUE(HasLine(d, "simulation=1")) << d;
    EXPECT_TRUE(HasLine(d, "vswFile=setup.vsw")) << d;
    const std::string saved = RegistryText(registry);
    for (const char* value : {"Last Import TimeStampHI", "Last Import TimeStampLO", "MODEL DBF MRU01", "MILL5X.160;1"})
        EXPECT_NE(saved.find(value), std::string::npos) << value << "\n" << saved;

    // The next run offers no files and starts with the stored model.
    const std::string second = dir.write("second.txt", "dialog 451\nclick 1\n");
    {
        const std::string ui = "script:" + second;
        ScopedEnv shell("DRS160GW_UI", ui.c_str());
        EXPECT_EQ(RunProgram(dir, {cl}, &err), 0) << err;
    }
    const std::string again = read_file(second + ".transcript");
    // The second script has no step for dialog 907, and its number must not turn up in the
    // transcript either.
    EXPECT_EQ(again.find("907"), std::string::npos) << again;
    d = read_file(dump);
    // This script only pressed OK on the panel, so the model and the simulation switch can only
    // come from what the first run saved.
    EXPECT_TRUE(HasLine(d, "modelName=MILL5X.160;1")) << d;
    EXPECT_TRUE(HasLine(d, "simulation=1")) << d;
}

}  // namespace
