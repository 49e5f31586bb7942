// DEF files: site or kit defaults for the launch options, a settings text file
// with one block named after the product word (BEGIN DROVANE ... END).
#pragma once

#include "LaunchRecord.h"
#include "WideString.h"

// Reads the DEF file into the record: 1 after reading (and at once for an
// empty name), 0 when the file cannot be loaded. Relative paths in it are
// resolved against the folder the file was found in.
int ReadDefFile(SLaunchOptions& options, const CWideString& defFile);

// The language from "LANG" when set and not empty, else from the locale.
void DefaultLanguage(CWideString& language);

// tolv_lib + "\kit\" + kit + "\" + the default DEF name. A result of 260
// characters or more gives an empty path (the kit cannot be read).
CWideString KitDefPath(const CWideString& interfaceKit);

// Fills in or completes the five output names from the CL file, their name
// states, the folder variables and the default extensions.
void CompleteOutputNames(SLaunchOptions& options);

inline constexpr std::size_t kKitPathSize = 260;
