// The Simulation dialog (903) driven by the scripted shell over a fixture
// database with machine models.
#include "SimulationDlg.h"

#include "LaunchApp.h"
#include "PostDbFixture.h"
#include "Registry.h"
#include "ScriptShell.h"
#include "Settings.h"
#include "Shell.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

std::string N(const CWideString& s) { return WideToNarrow(s.View()); }
CWideString W(const std::string& s) { return CWideString(NarrowToWide(s).c_str()); }
// Quotes a path or name for use as one argument of a script line, so that it can be spliced
// between the literal lines below.
std::string Q(const std::string& s) { return ui::Quote(ui::FromUtf8(s)); }

// MILL5X with revisions 1 to 3, a dedicated model, a model whose only
// version has machine number 1 (not listed) and a post (never listed).
constexpr const char* kModels = R"({"entries": [
  {"name": "MILL5X", "version": "01", "kind": 1, "machine": "5 axis", "description": "first five axis"},
  {"name": "MILL5X", "version": "02", "kind": 1, "machine": "5 axis", "description": "second five axis"},
  {"name": "MILL5X", "version": "03", "kind": 1, "machine": "5 axis", "description": "third five axis"},
  {"name": "DEDMOD", "version": "01", "kind": 1, "second": 1, "description": "dedicated model"},
  {"name": "ODDMOD", "version": "01", "kind": 1, "machine_number": 1},
  {"name": "POST", "version": "01", "description": "a post"}
]})";

// Runs the dialog against a private folder, registry and environment, so that a test starts with
// no recent lists or settings of another one. dir is declared first because the initialisers of
// registry and lib read it, and members are built in order of declaration.
class SimulationDlgTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv registry{"REGISTRY_DIR", dir.file("registry").c_str()};
    ScopedEnv lib{"tolv_lib", dir.str().c_str()};
    ScopedEnv cl{"tolv_cl", nullptr};
    SCamSettings cam;
    SLaunchOptions options;
    // Borrowed: the installed shell owns the object, and every Run replaces it.
    ui::ScriptShell* script = nullptr;
    std::string models;
    std::string empty;

    void SetUp() override {
        SetupRegistryKey();
        options.camSettings = &cam;
        models = testing_support::WritePostDbFixture(dir, "models.dbf", kModels);
        // Holds one post and no model, so a dialog opened on it has an existing database but
        // nothing to list.
        empty = testing_support::WritePostDbFixture(dir, "posts.dbf", R"({"entries": [{"name": "P1"}]})");
        // An empty path means that the fixture could not be written; a fatal failure in SetUp also
        // keeps the test body from running.
        ASSERT_FALSE(models.empty());
        ASSERT_FALSE(empty.empty());
    }
    void TearDown() override { ui::TakeShell(); }

    // Plays the script lines on a fresh shell and dialog and returns the result of DoModal. The
    // options record is not reset between calls, so a second Run in the same test opens on what
    // the first one stored. A failed expect line shows up here with the whole transcript.
    std::intptr_t Run(const std::string& lines) {
        auto shell = ui::ScriptShell::FromText(lines);
        // The raw pointer must be taken before the move, which leaves shell empty.
        script = shell.get();
        ui::SetShell(std::move(shell));
        CSimulationDlg dialog(&options);
        const std::intptr_t result = dialog.DoModal();
        EXPECT_EQ(script->Failures(), 0) << script->Transcript();
        return result;
    }
};

TEST_F(SimulationDlgTest, ListsModelsOfThePostDatabaseAndStoresTheChoice) {
    // No model database yet: the post database stands in.
    options.dbFile = W(models);
    options.simulation = 1;
    // The revision in the name does not choose the opening one: the script still finds 3 and
    // selects 2 by hand. The ;2 expected after OK therefore comes from that selection.
    options.modelName = W("MILL5X.160;2");
    // Six entries give two list items: the three MILL5X revisions share one, DEDMOD is the other,
    // and ODDMOD and POST are left out. The items come in name order, not file order.
    EXPECT_EQ(Run("dialog 903\nexpect caption \"Simulation\"\n"
                  "expect text 1032 " + Q(models) + "\n"
                  "expect count 1059 2\nexpect item 1059 0 \"DEDMOD\"\nexpect item 1059 1 \"MILL5X\"\n"
                  // the named model with its newest revision
                  "expect text 1059 \"MILL5X\"\nexpect count 1069 3\nexpect text 1069 \"3\"\n"
                  "expect checked 1060\nexpect enabled 1\nexpect visible 1004\n"
                  "select 1069 \"2\"\nclick 1\n"),
              ui::IDOK);
    EXPECT_EQ(N(options.modelName), "MILL5X.160;2");
    // This field was empty before; OK writes the path that the dialog had taken over from dbFile.
    EXPECT_EQ(N(options.modelDbFile), models);
    EXPECT_EQ(options.simulation, 1);
    EXPECT_EQ(options.vswAccepted, 1);
    EXPECT_EQ(N(LoadRecentList(RecentList::ModelDbf).at(0)), models);

    // The newest revision stores the bare name; the verification file is kept.
    options.vswAccepted = 0;
    // Opens on the stored MILL5X.160;2 and again shows revision 3, so OK without a selection drops
    // the suffix.
    EXPECT_EQ(Run("dialog 903\nexpect text 1059 \"MILL5X\"\nexpect text 1069 \"3\"\n"
                  "text 1026 \"setup.vsw\"\nclick 1\n"),
              ui::IDOK);
    EXPECT_EQ(N(options.modelName), "MILL5X");
    EXPECT_EQ(N(options.vswFile), "setup.vsw");
    EXPECT_EQ(options.vswAccepted, 1);
}

TEST_F(SimulationDlgTest, OkNeedsAModelWhileSimulationIsOnAndCancelKeepsTheRecord) {
    options.dbFile = W(models);
    // A model database that is set wins over dbFile, so MILL5X is not found although dbFile has
    // it.
    options.modelDbFile = W(empty);  // lists no model
    options.simulation = 1;
    options.modelName = W("MILL5X");
    // A named model that is not there clears the check box at opening.
    EXPECT_EQ(Run("dialog 903\nexpect count 1059 0\nexpect unchecked 1060\nexpect enabled 1\n"
                  "expect disabled 1059\nexpect disabled 1035\nexpect enabled 1026\n"
                  "click 1060\nexpect disabled 1\nexpect enabled 1059\n"
                  "text 1032 " + Q(models) + "\nleave 1032\n"
                  "expect count 1059 2\nexpect selection 1059 -1\nexpect disabled 1\n"
                  "select 1059 \"DEDMOD\"\nexpect enabled 1\nexpect count 1069 1\n"
                  "click 2\n"),
              ui::IDCANCEL);
    EXPECT_EQ(N(options.modelDbFile), empty);
    EXPECT_EQ(N(options.modelName), "MILL5X");
    // Still 1 although the dialog opened with the box unchecked: opening changes the controls, and
    // only OK writes the record.
    EXPECT_EQ(options.simulation, 1);
    EXPECT_EQ(options.vswAccepted, 0);
}

TEST_F(SimulationDlgTest, ResetBringsBackTheOpeningState) {
    options.modelDbFile = W(models);
    options.simulation = 1;
    options.modelName = W("MILL5X");
    options.vswFile = W("first.vsw");
    // Changes model, database, check box and verification file, then clicks 1000. The database
    // must come back too, since the other one has no MILL5X to select. OK then stores the opening
    // values, not the edits.
    EXPECT_EQ(Run("dialog 903\nexpect text 1059 \"MILL5X\"\n"
                  "select 1059 \"DEDMOD\"\nexpect count 1069 1\n"
                  "text 1032 " + Q(empty) + "\nleave 1032\nexpect count 1059 0\n"
                  "click 1060\nexpect unchecked 1060\ntext 1026 \"other.vsw\"\n"
                  "click 1000\n"
                  "expect text 1032 " + Q(models) + "\nexpect text 1059 \"MILL5X\"\nexpect count 1069 3\n"
                  "expect text 1069 \"3\"\nexpect checked 1060\nexpect enabled 1059\nexpect visible 1004\n"
                  "expect text 1026 \"first.vsw\"\nclick 1\n"),
              ui::IDOK);
    EXPECT_EQ(N(options.modelName), "MILL5X");
    EXPECT_EQ(N(options.vswFile), "first.vsw");
}

}  // namespace
