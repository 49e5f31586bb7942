/*
 * Gives the two panel dialogs their resource strings, tool tips and record switching. Strings and
 * tip texts pass through DialogString, which triggers the one-time resource load, so callers need
 * no set-up call of their own. Mouse messages reach the tool tip by two paths: the filtered relay,
 * and the help path, which makes up a mouse move.
 */
#include "PanelDialogs.h"

#include <string>

#include "LaunchApp.h"
#include "LaunchOptions.h"
#include "LaunchPanel.h"
#include "Resources.h"
#include "Shell.h"

bool LoadPanelDialogResources(ui::Resources& resources, std::string* error);

void EnsurePanelDialogResources() {
    // The CAM dialog's insert-file browse uses the panel's CL file filter.
    EnsureLaunchPanelResources();
    // The static initialiser runs once even when loading fails, so the error box appears a single
    // time and no later call tries again.
    static const bool loaded = [] {
        std::string error;
        const bool ok = LoadPanelDialogResources(ui::AppResources(), &error);
        if (!ok) ui::AfxMessageBox(ui::FromUtf8("Error: the launch panel's dialog resources are damaged: " + error));
        return ok;
    }();
    (void)loaded;
}

CWideString DialogString(std::uint32_t id) {
    EnsurePanelDialogResources();
    return ToWide(ui::LoadString(id));
}

// The old record is read before the new one is set; nested objects therefore unwind in reverse
// order.
ScopedCurrentOptions::ScopedCurrentOptions(SLaunchOptions* options) : m_previous(CurrentOptions()) {
    SetCurrentOptions(options);
}

ScopedCurrentOptions::~ScopedCurrentOptions() { SetCurrentOptions(m_previous); }

void SetUpDialogToolTips(ui::CDialog& dialog, ui::CToolTipCtrl& tip, std::initializer_list<int> controls) {
    tip.Create(&dialog, ui::TTS_ALWAYSTIP | ui::TTS_NOPREFIX | ui::TTS_BALLOON);
    tip.SetMaxTipWidth(400);
    tip.SetDelayTime(ui::TTDT_AUTOPOP, 0x7FFF);
    for (int id : controls) tip.AddTool(id);
    tip.Activate(true);
}

void RelayDialogMouse(ui::CDialog& dialog, ui::CToolTipCtrl& tip, const ui::Message& msg, bool relayComboEdit) {
    const bool mouse =
        msg.message == ui::WM_MOUSEMOVE || msg.message == ui::WM_LBUTTONDOWN || msg.message == ui::WM_LBUTTONUP;
    if (!ToolTipsEnabled() || !mouse || !tip.IsCreated()) return;
    bool relayed = false;
    // Target 0 is the dialog itself. If that relay finds nothing to do, the move still goes to the
    // tool tip below.
    if (msg.message == ui::WM_MOUSEMOVE && msg.target == 0) relayed = ui::RelayToolTipForDisabledChild(msg, dialog, tip);
    if (!relayed && (relayComboEdit || !msg.editPart)) tip.RelayEvent(msg);
}

bool ShowHelpToolTip(ui::CDialog& dialog, ui::CToolTipCtrl& tip, const ui::HelpInfo& info) {
    if (!tip.IsCreated() || info.ctrlId == 0) return true;
    const ui::RECT r = dialog.ControlRect(info.ctrlId);
    ui::Message msg;
    msg.message = ui::WM_MOUSEMOVE;
    // Sent directly, so help is not subject to the ToolTipsEnabled test of RelayDialogMouse.
    msg.target = info.ctrlId;
    msg.pt = {r.Width() / 2, r.Height() / 2};
    tip.RelayEvent(msg);
    return true;
}

CWideString FolderOfPath(const CWideString& path) {
    const std::int32_t at = path.ReverseFind('\\');
    return at < 0 ? CWideString() : path.Left(at);
}

bool DialogTipText(std::span<const DialogTip> tips, int id, ui::Text& keep, ui::Text& text) {
    for (const DialogTip& t : tips) {
        if (t.id != id) continue;
        keep = ToText(DialogString(t.string));
        text = keep;
        return true;
    }
    return false;
}
