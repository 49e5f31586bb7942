// The entry point of the shell library a program opens at run time (see
// FltkShellLibrary.h). The library holds only the shell: the window layer it
// builds on is the program's own, so both share one set of resources, one
// current shell and one dialog model.
#include "FltkShell.h"
#include "FltkShellLibrary.h"

#include <cstddef>
#include <string>
#include <string_view>

extern "C" __attribute__((visibility("default"))) ui::Shell* ui_fltk_shell_create(const char* argument,
                                                                                   std::size_t size,
                                                                                   std::string* error) {
    return ui::fltk::MakeFltkShell(std::string_view(argument ? argument : "", argument ? size : 0), error)
        .release();
}

// The name the program looks for must be this one.
static_assert(std::string_view(UI_FLTK_SHELL_ENTRY) == "ui_fltk_shell_create");
