// The launch-options record: defaults, copy, and the option setter through
// which the command line stores what it recognised.
#pragma once

#include <cstdint>

#include "LaunchRecord.h"

// Makes `options` the record that ApplyLaunchOption and ResetLaunchOptions act on.
void SetCurrentOptions(SLaunchOptions* options);
SLaunchOptions* CurrentOptions();

void ResetLaunchOptions();
// The start state of a process: the next /MB and /MA each replace their list
// once again (their later ones append). For tests that run in one process.
void ResetMacroListSwitches();
SLaunchOptions& CopyLaunchOptions(SLaunchOptions& destination, const SLaunchOptions& source);

// Stores one option (code table of the qualifiers) into the current record;
// `text` holds `length` narrow characters. Always returns 0.
int ApplyLaunchOption(int code, const char* text, std::int32_t length);

void SetQuietExtensions(const SLaunchOptions& options);

// Name-state bits of the output file names.
constexpr std::int32_t kNameGiven = 1;
constexpr std::int32_t kNameHasDot = 2;
