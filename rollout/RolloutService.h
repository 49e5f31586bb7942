// The Windows service shell of the agent: installation, removal and the
// service dispatcher.
#pragma once

#include "RolloutMain.h"

// 1 when the service was installed.
int InstallService(const ServiceInstallArguments& arguments);
// 1 when the service was removed.
int RemoveService();
// Hands the process to the service manager; 1 when the service ran and ended.
int StartBaseService();

// 1 when the service's stop event exists and is signalled, else 0 (no
// running service: never).
int IsStopRequested();
// Signals the stop event when it exists.
void RequestStop();
