// Smoke test of the launch panel's windows under Xvfb: the launch panel is
// shown in the FLTK shell and cancelled, and every dialog template known so
// far opens and closes. The panel's screenshot goes to $UI_SCREENSHOT_DIR
// when that is set. Skipped when Xvfb is not installed.
#include "StartupSteps.h"

#include "Dialog.h"
#include "FltkShell.h"
#include "Resources.h"
#include "Shell.h"
#include "TempDir.h"
#include "WindowSteps.h"
#include "Xvfb.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testing_support::After;
using testing_support::ShotPath;

TEST(WindowSmokeTest, LaunchPanelAndEveryTemplateOpenAndClose) {
    if (!testing_support::XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    testing_support::XvfbServer server;
    std::string error;
    ASSERT_TRUE(testing_support::StartFltkShell(server, &error)) << error;

    testing_support::TempDir tmp;
    const std::string shot = ShotPath(tmp, "launch-panel.png");
    SLaunchOptions options;
    options.clFile = "\\work\\cl\\part7.apt";
    bool captured = false;
    After(0.5, [&] {
        captured = ui::fltk::CaptureTopWindow(shot);
        if (ui::CDialog* top = ui::fltk::TopDialog()) top->UserClose();
    });
    EXPECT_EQ(RunLaunchPanelDialog(options), PanelResult::Cancel);
    EXPECT_TRUE(captured);

    // Every template the program has registered by now.
    for (int id : ui::AppResources().DialogIds()) {
        const ui::DialogTemplate* t = ui::AppResources().FindDialog(id);
        if (!t || t->child) continue;
        ui::CDialog dlg(id);
        After(0.1, [] {
            if (ui::CDialog* top = ui::fltk::TopDialog()) top->UserClose();
        });
        EXPECT_EQ(dlg.DoModal(), ui::IDCANCEL) << "dialog " << id;
    }
    ui::TakeShell();
}

}  // namespace
