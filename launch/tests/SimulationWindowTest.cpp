// The Simulation dialog (903) and the new-files dialog (907) in real windows
// (FLTK under Xvfb), with screenshots (to $UI_SCREENSHOT_DIR/simulation.png and
// new-files.png when that is set). Skipped when Xvfb is not installed.
#include "NewFiles.h"
#include "SimulationDlg.h"

#include "FltkShell.h"
#include "PostDbFixture.h"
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

// Opens both dialogs one after the other in real windows, each closed by a timed callback that
// first takes its picture.
TEST(SimulationWindowTest, SimulationAndNewFilesDialogsInRealWindows) {
    if (!testing_support::XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    TempDir dir;
    ScopedEnv registry("REGISTRY_DIR", dir.file("registry").c_str());
    SetupRegistryKey();
    const std::string db = testing_support::WritePostDbFixture(dir, "models.dbf", R"({"entries": [
      {"name": "MILL5X", "version": "01", "kind": 1, "machine": "DMU 50", "description": "five-axis mill"},
      {"name": "MILL5X", "version": "02", "kind": 1, "machine": "DMU 50", "description": "five-axis mill, B table",
       "date": "17-Mar-2009", "time": " 14:05:59.10"},
      {"name": "LATHE", "version": "01", "kind": 1, "second": 1, "description": "dedicated lathe model"}]})");
    ASSERT_FALSE(db.empty());

    // Must run before the shell starts, as the shell opens its windows on it, and lives until the
    // end of the test.
    testing_support::XvfbServer server;
    std::string error;
    ASSERT_TRUE(testing_support::StartFltkShell(server, &error)) << error;

    SCamSettings cam;
    SLaunchOptions options;
    options.camSettings = &cam;
    options.dbFile = CWideString(db.c_str());
    options.modelName = "MILL5X";
    options.simulation = 1;
    bool captured = false;
    // Scheduled before DoModal, which does not return until the dialog closes. The callback writes
    // to captured by reference, so that variable has to outlive the modal loop.
    After(0.8, [&] {
        // The picture comes before the click, because the click closes the window.
        captured = ui::fltk::CaptureTopWindow(ShotPath(dir, "simulation.png"));
        if (ui::CDialog* top = ui::fltk::TopDialog()) top->UserClick(ui::IDOK);
    });
    {
        CSimulationDlg dialog(&options);
        EXPECT_EQ(dialog.DoModal(), ui::IDOK);
    }
    EXPECT_TRUE(captured);
    EXPECT_EQ(WideToNarrow(options.modelName.View()), "MILL5X");

    const FileList files = {CWideString("C:\\TOLV\\work\\mill5x.dp"), CWideString("C:\\TOLV\\work\\lathe.dp"),
                            CWideString("C:\\TOLV\\work\\models.dmp")};
    // Cleared so that the second check cannot pass on the picture of the first dialog.
    captured = false;
    After(0.8, [&] {
        captured = ui::fltk::CaptureTopWindow(ShotPath(dir, "new-files.png"));
        if (ui::CDialog* top = ui::fltk::TopDialog()) top->UserClick(new_files::kCancel);
    });
    {
        CNewFilesDlg dialog;
        // The files are handed over before DoModal, so the window opens with its list.
        dialog.SetFiles(files, CWideString(db.c_str()));
        // Clicking kCancel is expected to end this dialog with the result 3.
        EXPECT_EQ(dialog.DoModal(), 3);
    }
    EXPECT_TRUE(captured);
    // Takes the shell out while the X server is still there; server is destroyed only when the
    // test returns.
    ui::TakeShell();
}

}  // namespace
