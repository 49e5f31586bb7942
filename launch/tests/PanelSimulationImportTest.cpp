// The launch panel's SIM and Import buttons and its start-up check for new
// post files, driven by the scripted shell over fixture databases.
#include "LaunchPanel.h"

#include "LaunchApp.h"
#include "NewFiles.h"
#include "PostDbFixture.h"
#include "Registry.h"
#include "ScriptShell.h"
#include "Settings.h"
#include "Shell.h"
#include "StartupSteps.h"
#include "TempDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

std::string N(const CWideString& s) { return WideToNarrow(s.View()); }
CWideString W(const std::string& s) { return CWideString(NarrowToWide(s).c_str()); }
std::string Q(const std::string& s) { return ui::Quote(ui::FromUtf8(s)); }
std::string Win(std::string s) {
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

// MILL5X is stored in two versions of kind 1, so the SIM test can check that one name gives one
// row in the model list and that the version is picked separately.
constexpr const char* kDatabase = R"({"entries": [
  {"name": "MILL", "version": "01", "description": "a mill"},
  {"name": "MILL5X", "version": "01", "kind": 1, "description": "first model"},
  {"name": "MILL5X", "version": "02", "kind": 1, "description": "second model"}
]})";

class PanelSimulationImportTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so dir must stay ahead of the ScopedEnv members,
    // whose values are paths inside it. The environment is therefore in place before SetUp first
    // touches the registry.
    TempDir dir;
    ScopedEnv registry{"REGISTRY_DIR", dir.file("registry").c_str()};
    ScopedEnv dbf{"tolv_dbf", dir.file("default.dbf").c_str()};
    ScopedEnv lib{"tolv_lib", dir.str().c_str()};
    ScopedEnv cl{"tolv_cl", nullptr};
    SCamSettings cam;
    SLaunchOptions options;
    // Borrowed pointer: the shell installed by Run owns the object. It is null until the first Run
    // and is replaced by each later one, so InTranscript looks at the latest run.
    ui::ScriptShell* script = nullptr;
    std::string database;
    std::string folder;

    void SetUp() override {
        SetupRegistryKey();
        options.camSettings = &cam;
        options.clFile = W(dir.write("part.cl", "FINI\n"));
        database = testing_support::WritePostDbFixture(dir, "posts.dbf", kDatabase);
        ASSERT_FALSE(database.empty());
        options.dbFile = W(database);
        folder = dir.file("import");
        std::filesystem::create_directories(folder);
        // Saved in backslash form. DedicatedPost puts its files in this same folder, which is how
        // the start-up check comes to find them.
        SaveBrowseFolder(BrowseFolder::Import, W(Win(folder)));
    }
    // Takes the last script out of the global shell slot, so it does not carry over into the next
    // test.
    void TearDown() override { ui::TakeShell(); }

    // Plays the script lines against the panel and checks that they fitted exactly: no failed
    // expectation, nothing unexpected and no line left unused. The panel writes its choices back
    // into options, which the tests read afterwards.
    PanelResult Run(const std::string& lines) {
        auto shell = ui::ScriptShell::FromText(lines);
        script = shell.get();
        ui::SetShell(std::move(shell));
        const PanelResult result = RunLaunchPanelDialog(options);
        EXPECT_EQ(script->Failures(), 0) << script->Transcript();
        EXPECT_EQ(script->Transcript().find("not expected"), std::string::npos) << script->Transcript();
        EXPECT_EQ(script->Transcript().find("unused:"), std::string::npos) << script->Transcript();
        return result;
    }
    bool InTranscript(const std::string& text) const { return script->Transcript().find(text) != std::string::npos; }
    // Builds a post file holding one post, LATHE01, by running the Python fixture script on a JSON
    // description. The description goes to the root of the temporary folder and the result into
    // the import folder. Returns the path of the result.
    std::string DedicatedPost(const std::string& name) {
        const std::string spec = dir.write(name + ".json", R"({"posts": [
          {"name": "LATHE01.160;1", "release": 16.0, "sections": [{"name": "GDESC", "words": {"208": 3}, "size": 624}]}]})");
        const std::string path = folder + "/" + name;
        const std::string script =
            (std::filesystem::path(suite_source_path(__FILE__)).parent_path() / "../../postdb/tests/dpfixture.py").lexically_normal().string();
        EXPECT_EQ(std::system(("/usr/bin/python3 '" + script + "' '" + path + "' '" + spec + "'").c_str()), 0);
        return path;
    }
};

TEST_F(PanelSimulationImportTest, SimButtonChoosesTheModelOfThePanelsDatabase) {
    // Ticking 1060 with no model chosen leaves button 1 disabled; the script then picks a name in
    // 1059 and a version in 1069. Version "1" is taken although "02" exists, hence the ;1 in the
    // result.
    EXPECT_EQ(Run("dialog 451\nclick 1057\n"
                  "dialog 903\nexpect text 1032 " + Q(database) + "\nexpect count 1059 1\n"
                  "expect selection 1059 -1\nexpect unchecked 1060\nclick 1060\nexpect disabled 1\n"
                  "select 1059 \"MILL5X\"\nselect 1069 \"1\"\nclick 1\n"
                  "hover 1057\nclick 1\n"),
              PanelResult::Ok);
    EXPECT_EQ(N(options.modelName), "MILL5X.160;1");
    EXPECT_EQ(N(options.modelDbFile), database);
    EXPECT_EQ(options.simulation, 1);
    EXPECT_TRUE(InTranscript("Simvara is enabled using the MILL5X.160;1 model.")) << script->Transcript();
}

TEST_F(PanelSimulationImportTest, NewFilesAtStartAreImportedAndListed) {
    DedicatedPost("lathe.dp");
    // The check runs while the panel opens, before its own lines.
    EXPECT_EQ(Run("dialog 451\ndialog 907\nexpect text 1081 " + Q(database) + "\nclick 1064\n"
                  "expect count 1018 3\nexpect item 1018 1 \"LATHE01\"\nclick 2\n"),
              PanelResult::Cancel);
    EXPECT_TRUE(InTranscript("Generated Post-processors : 1")) << script->Transcript();
    // The next start offers nothing.
    EXPECT_EQ(Run("dialog 451\nclick 2\n"), PanelResult::Cancel);
    // Run has replaced the script, so this searches the second start alone; the first one did open
    // dialog 907.
    EXPECT_FALSE(InTranscript("907")) << script->Transcript();
}

TEST_F(PanelSimulationImportTest, ImportButtonUsesTheChooser) {
    // With automatic import left on, the start-up check would open dialog 907 for this file before
    // the button could be tried.
    win::WriteProfileInt(u"Settings", u"Use Auto Import", 0);
    const std::string dp = DedicatedPost("lathe.dp");
    EXPECT_EQ(Run("dialog 451\nexpect count 1018 2\nclick 1064\nexpect unchecked 1080\nfile " + Q(dp) + "\n"
                  "expect count 1018 3\nclick 2\n"),
              PanelResult::Cancel);
    EXPECT_TRUE(InTranscript("flags=0x")) << script->Transcript();
    EXPECT_TRUE(InTranscript("Generated Post-processors : 1")) << script->Transcript();
}

}  // namespace
