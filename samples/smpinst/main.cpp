// smpinst: the installation wizard.
//
// The window shell is chosen by SMPINST_UI (fltk, script:FILE or none).
#include <iostream>

#include "Resources.h"
#include "Shell.h"
#include "SmpInst.h"

bool LoadSmpInstResources(ui::Resources& resources, std::string* error);

int main() {
    samples::SetInstallerForm(samples::InstallerForm::Wizard());
    std::string error;
    if (!LoadSmpInstResources(ui::AppResources(), &error)) {
        std::cerr << "smpinst: the built-in resources cannot be read: " << error << std::endl;
        return 70;
    }
    ui::SetShell(ui::MakeShellFromEnvironment("SMPINST_UI"));
    int code = smpinst::Application().Run();
    smpinst::Application().ReleaseWindows();
    ui::TakeShell();
    return code;
}
