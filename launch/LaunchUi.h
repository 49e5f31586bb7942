// What the launcher asks of a person: message boxes and the modal launch
// panel. Chosen by DRS160GW_UI:
//   none         no display: messages go to stderr and take their default
//                answer; the panel cannot be shown (a clear message, exit 1)
//   script:FILE  answers come from FILE, one "dialog ID OK|CANCEL" line per
//                modal dialog in order; a transcript goes to FILE.out
// Unset: "none" (the windowed shell is not part of this build yet).
#pragma once

#include <memory>
#include <string>

#include "LaunchRecord.h"
#include "StartupSteps.h"

enum class MessageIcon { None, Stop, Warning, Information };

class LaunchUi {
public:
    virtual ~LaunchUi() = default;
    // A message box with an OK button.
    virtual void ShowMessage(const CWideString& text, MessageIcon icon) = 0;
    // Runs a modal dialog with OK and Cancel; `caption` names it in transcripts.
    virtual PanelResult RunModal(int dialogId, const CWideString& caption) = 0;
};

// The interface chosen by DRS160GW_UI (made on first use).
LaunchUi& CurrentLaunchUi();
// Replaces it (tests); nullptr goes back to the environment's choice.
void SetLaunchUi(std::unique_ptr<LaunchUi> ui);
std::unique_ptr<LaunchUi> MakeLaunchUi(const std::string& spec);
