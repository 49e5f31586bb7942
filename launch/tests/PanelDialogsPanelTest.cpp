// The panel's Options, CAM and JOB buttons end to end: the scripted shell
// drives the panel (dialog 451) over a fixture database written from the file
// layout alone (postdb/tests/dbfixture.py), opens the dialogs and the job menu,
// and saves and loads a job file.
#include "JobMenu.h"
#include "LaunchPanel.h"

#include "LaunchApp.h"
#include "LaunchOptions.h"
#include "Registry.h"
#include "ScriptShell.h"
#include "Settings.h"
#include "Shell.h"
#include "StartupSteps.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::read_file;

// Runs the launch panel on scripted input and checks the options, the registry strings and the job
// file it leaves behind. Before the test body, the fixture makes one options record current,
// writes a post database with a Python script and points the record at it. Run then installs a
// shell made from the script lines, opens the panel on that record and reports script lines that
// failed. Options and registry last through a test, so a second panel starts from what the first
// left.
std::string N(const CWideString& s) { return WideToNarrow(s.View()); }
CWideString W(const std::string& s) { return CWideString(NarrowToWide(s).c_str()); }
std::string Win(std::string s) {
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}
std::string Q(const std::string& s) { return ui::Quote(ui::FromUtf8(s)); }

constexpr const char* kPosts = R"({"entries": [
  {"name": "MILL", "version": "01", "description": "first mill"},
  {"name": "MILL", "version": "02", "description": "second mill"},
  {"name": "LATHE", "version": "01", "description": "lathe"}
]})";

class PanelButtonsTest : public ::testing::Test {
protected:
    // Declared first because members are built in order: registry and lib take their paths from
    // dir, which must exist by then.
    TempDir dir;
    ScopedEnv registry{"REGISTRY_DIR", dir.file("registry").c_str()};
    ScopedEnv dbf{"tolv_dbf", nullptr};
    ScopedEnv lib{"tolv_lib", dir.str().c_str()};
    ScopedEnv cl{"tolv_cl", nullptr};
    ScopedEnv tap{"tolv_tap", nullptr};
    ScopedEnv lst{"tolv_lst", nullptr};
    ScopedEnv lang{"LANG", "english"};
    SCamSettings cam;
    SLaunchOptions options;
    // Not owned: Run hands the shell to ui::SetShell, so the pointer is good only while that shell
    // stays installed.
    ui::ScriptShell* script = nullptr;
    std::string db;

    void SetUp() override {
        SetupRegistryKey();
        options.camSettings = &cam;
        SetCurrentOptions(&options);
        ResetLaunchOptions();
        const std::string spec = dir.write("posts.json", kPosts);
        db = dir.file("posts.dbf");
        // Goes from this source file to the script by path alone:
        // launch/tests/../../postdb/tests/dbfixture.py becomes postdb/tests/dbfixture.py.
        const std::string fixture =
            (std::filesystem::path(suite_source_path(__FILE__)).parent_path() / "../../postdb/tests/dbfixture.py").lexically_normal().string();
        const std::string command = "/usr/bin/python3 " + fixture + " write " + db + " L " + spec;
        // A failure here is fatal, so GoogleTest skips the test body but still calls TearDown.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        options.dbFile = W(db);
        options.clFile = W(dir.write("cl/part7.apt", "FINI\n"));
    }
    void TearDown() override {
        ui::TakeShell();
        SetCurrentOptions(nullptr);
    }
    PanelResult Run(const std::string& lines) {
        auto shell = ui::ScriptShell::FromText(lines);
        script = shell.get();
        ui::SetShell(std::move(shell));
        const PanelResult result = RunLaunchPanelDialog(options);
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which this function's
        // return type forbids.
        EXPECT_EQ(script->Failures(), 0) << script->Transcript();
        return result;
    }
    std::string Transcript() const { return script ? script->Transcript() : std::string(); }
};

TEST_F(PanelButtonsTest, OptionsAndCamButtonsOpenTheirDialogs) {
    dir.write("kit/CATIA/DRS160.DEF", "BEGIN DROVANE\nLET INPUT_FORMAT = 'APT'\nEND\n");
    // Each inner dialog has to be closed by its own click 1 before the script can go on with the
    // panel; the last click 1 closes the panel.
    Run("dialog 451\n"
        "click 1001\ndialog 450\ntext 1011 \"mine.tap\"\nclick 1\n"
        "click 1002\ndialog 452\nselect 1005 \"CATIA\"\nclick 1\n"
        "hover 1002\n"
        "click 1\n");
    EXPECT_EQ(N(options.tapeFile), "mine.tap");
    EXPECT_EQ(options.optionsAccepted, 1);
    EXPECT_EQ(N(options.interfaceKit), "CATIA");
    EXPECT_EQ(N(options.inputFormat), "APT");
    EXPECT_NE(Transcript().find("Currently using CATIA interface kit."), std::string::npos) << Transcript();
}

TEST_F(PanelButtonsTest, JobSavedThenLoadedFromTheMenu) {
    const std::string job = dir.file("jobs/x.dwj");
    std::filesystem::create_directories(dir.file("jobs"));
    // The file is given without an extension, yet the job lands in jobs/x.dwj. Click 2 cancels the
    // panel, which does not undo the save.
    Run("dialog 451\nselect 1018 \"MILL\"\nselect 1071 \"1\"\ntext 1009 \"4711\"\n"
        "click 1058\nmenu 40002\nfile " + Q(dir.file("jobs/x")) + "\n"
        "click 2\n");
    EXPECT_NE(Transcript().find("\"part7.dwj\""), std::string::npos) << Transcript();  // the proposed name
    const std::string text = read_file(job);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.find("MILL.160;1"), std::string::npos) << text;
    EXPECT_NE(text.find("CL_FILE = \"$tolv_lib\\cl\\part7.apt\""), std::string::npos) << text;  // below the installation
    EXPECT_NE(text.find("4711"), std::string::npos) << text;
    EXPECT_EQ(WideToNarrow(win::GetProfileString(u"Settings", u"JOB MRU01", u"")), Win(job));
    EXPECT_EQ(WideToNarrow(win::GetProfileString(u"Browse", u"Last JOB directory", u"")), Win(dir.file("jobs")));

    // Another panel: the menu lists x.dwj; choosing it brings the job back.
    options.pid = "";
    // Emptied so that the values checked below can come only from the loaded job.
    options.postName = "";
    options.clFile = W(dir.write("other.apt", "FINI\n"));
    // 5000 is the first recent job. The stored $tolv_lib\cl\part7.apt is expected to come back as
    // the full path below the temporary folder.
    Run("dialog 451\nexpect text 1009 \"\"\n"
        "click 1058\nmenu 5000\n"
        "expect text 1009 \"4711\"\nexpect text 1018 \"MILL\"\n"
        "expect text 1038 " + Q(Win(dir.file("cl/part7.apt"))) + "\n"
        "click 2\n");
    EXPECT_NE(Transcript().find("5000 \"x.dwj\""), std::string::npos) << Transcript();

    // Loading writes straight into options: the name is there although the panel was closed by
    // Cancel.
    EXPECT_EQ(N(options.postName), "MILL.160;1");

    // A job that cannot be read says so and still goes first in the list.
    options.pid = "";
    Run("dialog 451\nclick 1058\nmenu 40001\nfile " + Q(dir.file("jobs/gone.dwj")) + "\nanswer ok\n"
        "expect text 1009 \"\"\nclick 2\n");
    EXPECT_NE(Transcript().find("Unable to open job file"), std::string::npos) << Transcript();
    EXPECT_EQ(WideToNarrow(win::GetProfileString(u"Settings", u"JOB MRU01", u"")), Win(dir.file("jobs/gone.dwj")));
    EXPECT_EQ(WideToNarrow(win::GetProfileString(u"Settings", u"JOB MRU02", u"")), Win(job));
}

}  // namespace
