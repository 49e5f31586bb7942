// Start-up steps that read and write settings: registry, DEF files, job
// files (declared in their own headers), and the launch panel.
#pragma once

#include <cstdint>

#include "DefFile.h"
#include "JobFile.h"
#include "LaunchRecord.h"
#include "Settings.h"

// Outcome of running the launch panel modally.
enum class PanelResult { Ok, Cancel, Unavailable };
// Runs the launch panel (dialog 451) on the record.
PanelResult RunLaunchPanelDialog(SLaunchOptions& options);
