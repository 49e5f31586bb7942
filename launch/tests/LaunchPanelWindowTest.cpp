// The launch panel in real windows (FLTK under Xvfb) on a fixture database:
// the post list is filled, MILL is chosen, and a screenshot is taken
// (to $UI_SCREENSHOT_DIR/launch-panel-posts.png when that is set). Skipped
// when Xvfb is not installed.
#include "LaunchPanel.h"

#include "FltkShell.h"
#include "Settings.h"
#include "Shell.h"
#include "StartupSteps.h"
#include "PostDbFixture.h"
#include "TempDir.h"
#include "WindowSteps.h"
#include "Xvfb.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testing_support::After;
using testing_support::ShotPath;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// RunLaunchPanelDialog does not return until the dialog ends, so the checks on the open window run
// from a timer set up beforehand. The callback stores what it sees in local variables, takes the
// picture and presses OK; the expectations follow afterwards.
TEST(LaunchPanelWindowTest, PostListInRealWindows) {
    if (!testing_support::XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    TempDir dir;
    ScopedEnv registry("REGISTRY_DIR", dir.file("registry").c_str());
    ScopedEnv dbf("tolv_dbf", dir.file("default.dbf").c_str());
    SetupRegistryKey();
    const std::string db = testing_support::WritePostDbFixture(dir, "posts.dbf", R"({"entries": [
      {"name": "MILL", "version": "01", "machine": "FANUC 0M", "description": "3-axis mill"},
      {"name": "MILL", "version": "02", "machine": "FANUC 0M", "description": "3-axis mill, tool changer",
       "date": "17-Mar-2009", "time": " 14:05:59.10"},
      {"name": "LATHE", "version": "01", "machine": "OKUMA LB", "description": "two-axis lathe"},
      {"name": "WIRE", "version": "01", "second": 1, "description": "dedicated wire EDM"}]})");
    ASSERT_FALSE(db.empty());

    // Has to be up before the FLTK shell starts, since the shell opens its windows on this server.
    testing_support::XvfbServer server;
    std::string error;
    ASSERT_TRUE(testing_support::StartFltkShell(server, &error)) << error;

    const std::string shot = ShotPath(dir, "launch-panel-posts.png");
    SCamSettings cam;
    SLaunchOptions options;
    options.camSettings = &cam;
    options.clFile = CWideString(dir.write("part7.apt", "FINI\n").c_str());
    options.dbFile = CWideString(db.c_str());
    // The bare name is enough to preselect the post; the stored result is the full "MILL.160".
    options.postName = "MILL";
    options.pid = "4711";
    bool captured = false;
    // Stays -1 if the callback finds no dialog or no post list, which a real count cannot be.
    int posts = -1;
    std::string selected;
    // Captures locals by reference. That works because the modal call below runs the callback
    // while this function is still active.
    After(0.8, [&] {
        if (ui::CDialog* top = ui::fltk::TopDialog()) {
            if (auto* post = top->GetDlgItemAs<ui::CComboBox>(panel::kPostList)) {
                posts = post->GetCount();
                selected = ui::ToUtf8(post->GetLBText(post->GetCurSel()));
            }
        }
        captured = ui::fltk::CaptureTopWindow(shot);
        // Ends the modal loop. Without this click the call below would keep waiting.
        if (ui::CDialog* top = ui::fltk::TopDialog()) top->UserClick(ui::IDOK);
    });
    EXPECT_EQ(RunLaunchPanelDialog(options), PanelResult::Ok);
    EXPECT_TRUE(captured);
    EXPECT_EQ(posts, 4);  // the MACHIN entry and three posts
    EXPECT_EQ(selected, "MILL");
    EXPECT_EQ(WideToNarrow(options.postName.View()), "MILL.160");
    // Takes the shell down while the X server is still running, since the server object is
    // destroyed only at the end of the test.
    ui::TakeShell();
}

}  // namespace
