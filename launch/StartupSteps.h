// Start-up steps that read and write settings: registry, DEF files, job files.
// Each is declared here with the contract the launcher relies on; the ones
// not built yet are in PendingSteps.cpp and do nothing.
#pragma once

#include <cstdint>

#include "LaunchRecord.h"

// Registry key and profile of the application.
void SetupRegistryKey();
// An integer value of the application's registry profile.
std::int32_t GetProfileInt(const char* section, const char* entry, std::int32_t defaultValue);
// 1 when the DEF file and the kit's DEF file are unchanged since the last save.
int DefFilesUnchanged(const CWideString& defFile, const CWideString& interfaceKit, std::int32_t kitUsed);
// Fills the record from the registry.
void LoadSettings(SLaunchOptions& options);
// Writes the record to the registry (after OK on the panel).
void SaveSettings(SLaunchOptions& options);
// Reads a DEF file into the record: 1 on success, 0 when it cannot be read.
int ReadDefFile(const CWideString& defFile, SLaunchOptions& options);
// Path of the DEF file of a CAM interface kit.
CWideString KitDefPath(const CWideString& interfaceKit);
// Takes the job file's DEF file and interface kit into the record.
void ReadJobDefAndKit(const CWideString& jobFile, SLaunchOptions& options);
// Reads the whole job file into the record.
void ReadJobFile(const CWideString& jobFile, SLaunchOptions& options);

// Outcome of running the launch panel modally.
enum class PanelResult { Ok, Cancel, Unavailable };
// Runs the launch panel (dialog 451) on the record.
PanelResult RunLaunchPanelDialog(SLaunchOptions& options);
