// What the launch panel's Options and CAM interface kit dialogs share: their
// resources (dialogs 450 and 452, menu 905 and their strings), the tool-tip
// set-up and relay, and the file-dialog helpers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "Dialog.h"
#include "LaunchRecord.h"
#include "ToolTip.h"
#include "WideString.h"

// Reads the dialogs' resources into the program's resources once.
void EnsurePanelDialogResources();

// A string of those resources ("" when unknown).
CWideString DialogString(std::uint32_t id);

// Makes the record current for as long as the object lives, then puts back
// the record that was current before.
class ScopedCurrentOptions {
public:
    explicit ScopedCurrentOptions(SLaunchOptions* options);
    ~ScopedCurrentOptions();
    ScopedCurrentOptions(const ScopedCurrentOptions&) = delete;
    ScopedCurrentOptions& operator=(const ScopedCurrentOptions&) = delete;

private:
    SLaunchOptions* m_previous;
};

// A scratch record with its own empty SCamSettings.
struct ScratchOptions {
    SCamSettings cam;
    SLaunchOptions options;
    ScratchOptions() { options.camSettings = &cam; }
    ScratchOptions(const ScratchOptions&) = delete;
    ScratchOptions& operator=(const ScratchOptions&) = delete;
};

// The tool tip of the two dialogs: always-tip, no-prefix, balloon, 400 pixels
// wide, shown for 32767 milliseconds, with a tool for each control.
void SetUpDialogToolTips(ui::CDialog& dialog, ui::CToolTipCtrl& tip, std::initializer_list<int> controls);
// The pre-translation of the two dialogs after the accelerators: while tool
// tips are on, mouse messages go to the tool tip (a move over the dialog
// itself through the relay for disabled controls). `relayComboEdit` false
// keeps messages on the edit part of a combo box from the tool tip.
void RelayDialogMouse(ui::CDialog& dialog, ui::CToolTipCtrl& tip, const ui::Message& msg, bool relayComboEdit);
// A control and the string of its tool tip.
struct DialogTip {
    int id;
    std::uint32_t string;
};
// The tool-tip text of control `id` from `tips`: the string is kept in `keep`
// (it must outlive the tool tip's use of `text`). False for a control without
// a tip.
bool DialogTipText(std::span<const DialogTip> tips, int id, ui::Text& keep, ui::Text& text);
// WM_HELP: a mouse move on the control asked about goes to the tool tip.
bool ShowHelpToolTip(ui::CDialog& dialog, ui::CToolTipCtrl& tip, const ui::HelpInfo& info);

// The text before the last "\" of a path ("" when there is none).
CWideString FolderOfPath(const CWideString& path);

// Conversions between the record's texts and the dialogs' texts.
inline CWideString ToWide(ui::TextView text) { return CWideString(text.data(), static_cast<std::int32_t>(text.size())); }
inline ui::Text ToText(const CWideString& text) { return ui::Text(text.View()); }
