// The FLTK shell as a library opened the first time a program needs windows,
// so that a program that shows none (a quiet run) loads neither FLTK nor X11.
// The library (kFltkShellLibrary) is built and installed beside the program;
// it resolves the window layer's functions against the program, which must
// export them (ENABLE_EXPORTS) and link all of them (see ui_fltk's
// CMakeLists.txt). The program links platform_ui_fltk_library, not the shell.
#pragma once

#include "Shell.h"

#include <memory>
#include <string>
#include <string_view>

// The C-linkage entry point of the library:
//   ui::Shell* ui_fltk_shell_create(const char* argument, std::size_t size, std::string* error)
// makes the shell as ui::fltk::MakeFltkShell does (nullptr with the reason).
#define UI_FLTK_SHELL_ENTRY "ui_fltk_shell_create"

namespace ui::fltk {

// The library's file name.
inline constexpr const char kFltkShellLibrary[] = "ui_fltk_shell.so";

// The library beside the running program (the folder of /proc/self/exe).
std::string FltkShellLibraryPath();

// Opens the library at `path` (once per process; it stays loaded) and makes
// its shell; nullptr with the reason when the library cannot be opened (its
// file name and the loader's message), lacks the entry point, or cannot make
// the shell.
std::unique_ptr<Shell> MakeShellFromLibrary(const std::string& path, std::string_view argument, std::string* error);

// Registers "fltk" with ui::RegisterShell as the library beside the program,
// opened when the first shell is made. Leaves a "fltk" registered already
// (the shell linked in) as it is.
void RegisterFltkShellLibrary();

}  // namespace ui::fltk
