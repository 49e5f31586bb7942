// Steps of the window tests (the FLTK shell under the test X server): the
// shell started on the program's Xvfb server, steps run later from FLTK's
// event loop (to look at or close the dialog a test has opened), and where a
// screenshot goes.
#pragma once

#include "TempDir.h"
#include "Xvfb.h"

#include <functional>
#include <string>

namespace testing_support {

// Starts the X server (see XvfbServer::Start) and makes the FLTK shell the
// process's shell; false with the reason when either fails.
bool StartFltkShell(XvfbServer& server, std::string* error);

// Runs `step` once from FLTK's event loop after `seconds`.
void After(double seconds, std::function<void()> step);

// Where a window test writes its screenshot `name`: into $UI_SCREENSHOT_DIR
// (created when missing) when that is set, else into the test's folder.
std::string ShotPath(const TempDir& dir, const std::string& name);

}  // namespace testing_support
