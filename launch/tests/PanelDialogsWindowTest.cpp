// The Options and CAM interface kit dialogs in real windows (FLTK under
// Xvfb): each dialog opens with its values, a screenshot is taken (to
// $UI_SCREENSHOT_DIR/options-dialog.png and cam-interface-dialog.png when
// that is set) and the dialog is closed by OK. Skipped when Xvfb is not
// installed.
#include "CamInterfaceDlg.h"
#include "OptionsDlg.h"

#include "DefFile.h"
#include "FltkShell.h"
#include "LaunchOptions.h"
#include "Registry.h"
#include "Settings.h"
#include "Shell.h"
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

// Opens the dialog, takes its picture after a moment and presses OK.
template <class Dialog>
bool Shoot(SLaunchOptions& options, const std::string& shot) {
    bool captured = false;
    After(0.6, [&] {
        captured = ui::fltk::CaptureTopWindow(shot);
        if (ui::CDialog* top = ui::fltk::TopDialog()) top->UserClick(ui::IDOK);
    });
    Dialog dialog(&options);
    EXPECT_EQ(dialog.DoModal(), ui::IDOK);
    return captured;
}

TEST(PanelDialogsWindowTest, DialogsInRealWindows) {
    if (!testing_support::XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    TempDir dir;
    ScopedEnv registry("REGISTRY_DIR", dir.file("registry").c_str());
    ScopedEnv lib("tolv_lib", dir.str().c_str());
    ScopedEnv tap("tolv_tap", nullptr);
    ScopedEnv lst("tolv_lst", nullptr);
    SetupRegistryKey();
    dir.write("kit/CATIA/DRS160.DEF", "BEGIN DROVANE\nLET INPUT_FORMAT = 'APT'\nEND\n");
    dir.write("kit/UG/DRS160.DEF", "BEGIN DROVANE\nEND\n");

    testing_support::XvfbServer server;
    std::string error;
    ASSERT_TRUE(testing_support::StartFltkShell(server, &error)) << error;

    SCamSettings cam;
    SLaunchOptions options;
    options.camSettings = &cam;
    SetCurrentOptions(&options);
    ResetLaunchOptions();
    options.clFile = "\\work\\cl\\part7.apt";
    options.createLog = 1;
    options.traceCl = 1;
    options.interfaceKit = "CATIA";
    options.macrosBefore = "\\work\\mac\\start.obj";
    cam.comment = "$";
    cam.camCustomized = 1;
    cam.inputWidth = "80";
    cam.circles = "SEGMENTED";
    CompleteOutputNames(options);

    EXPECT_TRUE(Shoot<COptionsDlg>(options, ShotPath(dir, "options-dialog.png")));
    EXPECT_EQ(options.optionsAccepted, 1);
    EXPECT_TRUE(Shoot<CCamInterfaceDlg>(options, ShotPath(dir, "cam-interface-dialog.png")));
    EXPECT_EQ(WideToNarrow(options.interfaceKit.View()), "CATIA");
    EXPECT_EQ(WideToNarrow(cam.inputWidth.View()), "80");
    SetCurrentOptions(nullptr);
    ui::TakeShell();
}

}  // namespace
