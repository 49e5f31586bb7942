// drs160gw: the launch panel of the post-processor engine.
#include <string>
#include <vector>

#include "LaunchApp.h"
#include "CommandLine.h"
#ifdef DRS160GW_SHELL_LIBRARY
#include "FltkShellLibrary.h"
#endif

int main(int argc, char** argv) {
    SetProgramPath(argc > 0 && argv[0] ? argv[0] : "");
    SetProgramArguments(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
#ifdef DRS160GW_SHELL_LIBRARY
    // Windows come from the shell library beside the program, opened when
    // the first one is shown.
    ui::fltk::RegisterFltkShellLibrary();
#endif
    CLaunchApp& app = TheLaunchApp();
    app.InitInstance();
    return app.ExitInstance();
}
