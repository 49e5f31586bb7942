// drs160gw: the launch panel of the post-processor engine.
#include <string>
#include <vector>

#include "LaunchApp.h"
#include "CommandLine.h"

int main(int argc, char** argv) {
    SetProgramPath(argc > 0 && argv[0] ? argv[0] : "");
    SetProgramArguments(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    CLaunchApp& app = TheLaunchApp();
    app.InitInstance();
    return app.ExitInstance();
}
