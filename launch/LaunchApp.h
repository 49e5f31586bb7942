// The application object of drs160gw: start-up, the panel, the engine launch
// and the wait for the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "LaunchRecord.h"
#include "StartupSteps.h"

class CLaunchApp {
public:
    CLaunchApp();

    // The whole start-up; always 0 (the program never runs a message loop).
    int InitInstance();
    // The process exit code: the engine thread's last exit code, else 0.
    int ExitInstance();

    // What the launch loop calls; tests put their own engine and panel here.
    struct Seams {
        std::function<win::HANDLE(SLaunchOptions*)> startEngine = Start_Molte;
        std::function<PanelResult(SLaunchOptions*)> bringPanel;  // empty: BringLaunchPanel
    };
    // Steps 15 to 24 of the start-up: panel (unless quiet), launch, wait, and
    // again when the engine asks. Returns 0.
    int LaunchLoop(const Seams& seams);

    std::int32_t exitCode = 0;
    SLaunchOptions options;
    SCamSettings camSettings;
};

CLaunchApp& TheLaunchApp();
// The path of the job or DEF file last read or written.
CWideString& BaseFilePath();

// Shows the panel on the record: 1 for OK (settings saved), 0 otherwise.
// Exported by the program under this C name.
extern "C" int BringLaunchPanel(SLaunchOptions* options);
PanelResult BringLaunchPanelResult(SLaunchOptions* options);

// Chooses the language's resources, message catalogue, locale and help file;
// choosing the language chosen last again changes nothing.
int SelectLanguage(const char* language);
// SelectLanguage with the record's language, else the default one (LANG).
void SelectRecordLanguage(const SLaunchOptions& options);
// Locale identifier of the language chosen last (9 English, 7 German, 12 French, 17 Japanese).
int CurrentLanguageId();
const CWideString& HelpFilePath();
const CWideString& LanguageResourcePath();

// The program's own path as started (argv[0]).
void SetProgramPath(std::string path);
const std::string& ProgramPath();

// Sets "tolv_lib" to the program's folder, found from argv[0] (through PATH
// for a bare name, else /proc/self/exe).
void SetupEnvironment(const char* argv0);
// The folder rule alone: program path, current folder and PATH in, folder out
// ("" when the program cannot be found).
std::string ProgramFolder(const std::string& argv0, const std::string& currentDir, const char* pathVariable,
                          const char* tolvMode);

// Text before the last "\" of a path text ("" when there is none).
CWideString PathFolder(const CWideString& path);
int ToolTipsEnabled();
// The process-wide tool-tip switch (the Options dialog's check box).
void SetToolTipsEnabled(int enabled);
