// Dialog 451, the launch panel, in its first form: the record as it stands,
// with OK and Cancel. The panel's fields and lists replace it.
#include "StartupSteps.h"
#include "LaunchUi.h"

PanelResult RunLaunchPanelDialog(SLaunchOptions&) {
    return CurrentLaunchUi().RunModal(451, CWideString("Launch"));
}
