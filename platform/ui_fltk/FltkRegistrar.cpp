// Linking the shell library registers the shell under "fltk": the linker
// keeps this object for its anchor (see CMakeLists.txt).
#include "FltkShell.h"

namespace {
struct Registrar {
    Registrar() { ui::fltk::RegisterFltkShell(); }
};
Registrar g_registrar;
}  // namespace

extern "C" {
int ui_fltk_shell_anchor = 0;
}
