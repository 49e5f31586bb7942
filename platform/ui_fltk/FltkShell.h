// The FLTK shell: dialogs, message boxes, file choosers, pop-up menus and
// tool tips as real windows (FLTK 1.3). Only the thread that made the shell
// may use it. Linking this library registers the shell under the name
// "fltk" (ui::MakeShell), so a program needs no call of its own. A program
// that should load no window library until it shows a window opens the same
// shell as a library instead (FltkShellLibrary.h).
#pragma once

#include "Shell.h"

#include <memory>
#include <string>
#include <string_view>

namespace ui::fltk {

// Opens the display (DISPLAY) and makes the shell; nullptr with the reason
// when no display can be opened.
std::unique_ptr<Shell> MakeFltkShell(std::string_view argument, std::string* error);

// Registers "fltk" with ui::RegisterShell (done already when the library is
// linked; calling it again does no harm).
void RegisterFltkShell();

// Saves the client area of the topmost window of the shell (a dialog or a
// message box) as a PNG file; false when none is shown or the file cannot be
// written. For looking at layouts.
bool CaptureTopWindow(const std::string& pngPath);

// For tests that drive real windows from a timer: the topmost dialog shown
// (nullptr when none), and pressing a button of the message box shown now.
CDialog* TopDialog();
// The window shown without a modal loop under that name (the last one shown
// when several share it); nullptr when none is shown.
CDialog* ShownDialog(std::string_view name);
bool AnswerTopMessageBox(int answer);
// Closes the file or folder chooser shown now as if the person chose
// `hostPath` (empty: cancel).
bool AnswerTopFileChooser(const std::string& hostPath);

}  // namespace ui::fltk
