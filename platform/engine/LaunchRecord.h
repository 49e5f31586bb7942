// The launch-options record handed to the engine library, and the engine's
// entry. Both the launcher and the engine include this one header: the field
// order and widths are the interface between them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Threads.h"
#include "WideString.h"

struct SCamSettings {
    CWideString language;
    CWideString nullInput;
    CWideString circleDirection;
    CWideString circles;
    CWideString comment;
    CWideString inputWidth;
    CWideString plotExtension;
    CWideString listingExtension;
    CWideString tapeExtension;
    CWideString logExtension;
    CWideString vswExtension;
    CWideString postTapeExtension;
    std::int32_t camCustomized = 0;
    std::int32_t memoryDatabase = 0;
    std::int32_t postGiven = 0;
    std::int32_t doNotSaveDbNames = 0;
    std::int32_t parentWindow = 0;
    std::int32_t launcherThreadId = 0;
};

struct SLaunchOptions {
    CWideString modelDbFile;
    CWideString modelName;
    CWideString vmPlayer;
    CWideString jobFile;
    CWideString dbPassword;
    CWideString clFile;
    CWideString dbFile;
    CWideString postName;
    CWideString pid;
    CWideString tapeFile;
    CWideString listingFile;
    CWideString wordsFile;
    CWideString plotFile;
    CWideString logFile;
    CWideString macrosBefore;
    CWideString macrosAfter;
    CWideString inputFormat;
    CWideString insertFile;
    CWideString defFile;
    CWideString vswFile;
    CWideString userParameters;
    CWideString interfaceKit;
    CWideString verifyOption;
    std::int32_t reservedA = 0;
    std::int32_t detail = 0;
    std::int32_t traceCl = 0;
    std::int32_t traceErrors = 0;
    std::int32_t traceMacros = 0;
    std::int32_t traceBaMacros = 0;
    std::int32_t createLog = 0;
    std::int32_t showOriginal = 0;
    std::int32_t showLookAhead = 0;
    std::int32_t quiet = 0;
    std::int32_t noDebug = 0;
    std::int32_t kitUsed = 0;
    std::int32_t background = 0;
    std::int32_t simulation = 0;
    std::int32_t traceActions = 0;
    std::int32_t reservedB = 0;
    std::int32_t debugErrorFile = 0;
    std::int32_t noVm = 0;
    SCamSettings* camSettings = nullptr;
    std::int32_t tapeNameState = 0;
    std::int32_t listingNameState = 0;
    std::int32_t plotNameState = 0;
    std::int32_t logNameState = 0;
    std::int32_t vswNameState = 0;
    std::int32_t optionsAccepted = 0;
    std::int32_t kitAccepted = 0;
    std::int32_t vswAccepted = 0;
};

// The x86_64 layout (the 32-bit original had 24-byte strings and 4-byte pointers).
static_assert(sizeof(CWideString) == 40);
static_assert(offsetof(SCamSettings, postTapeExtension) == 11 * 40);
static_assert(offsetof(SCamSettings, camCustomized) == 12 * 40);
static_assert(offsetof(SCamSettings, launcherThreadId) == 12 * 40 + 5 * 4);
static_assert(sizeof(SCamSettings) == 504);
static_assert(offsetof(SLaunchOptions, verifyOption) == 22 * 40);
static_assert(offsetof(SLaunchOptions, reservedA) == 23 * 40);
static_assert(offsetof(SLaunchOptions, noVm) == 23 * 40 + 17 * 4);
static_assert(offsetof(SLaunchOptions, camSettings) == 23 * 40 + 18 * 4);
static_assert(offsetof(SLaunchOptions, tapeNameState) == 23 * 40 + 18 * 4 + 8);
static_assert(offsetof(SLaunchOptions, vswAccepted) == 23 * 40 + 18 * 4 + 8 + 7 * 4);
static_assert(sizeof(SLaunchOptions) == 1032);

// Thread message the engine posts to camSettings->launcherThreadId: lParam 0 =
// the run is over; any other lParam = show the panel again and launch anew.
// After posting a non-zero lParam the engine no longer touches the record.
constexpr win::UINT WM_ENGINE_NOTIFY = 0x8026;

// Returns a new engine thread, created suspended, that reads the record in
// place; nullptr when no thread could be made.
extern "C" win::HANDLE Start_Molte(SLaunchOptions* options);
