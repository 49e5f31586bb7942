// Dialog 451, the launch panel, in its first form: the CL file of the record
// and OK / Cancel. The panel's fields and lists replace it.
#include "StartupSteps.h"

#include "Dialog.h"
#include "Resources.h"
#include "Shell.h"

namespace {

constexpr int kLaunchPanelId = 451;
// Gives the file name text an id so that OnInitDialog can fill it; the label uses -1 because
// nothing looks it up.
constexpr int kClFileText = 1000;

void AddPlaceholderTemplate() {
    ui::Resources& res = ui::AppResources();
    // A template already registered under this id is kept, so repeated calls do not add a second
    // one.
    if (res.FindDialog(kLaunchPanelId)) return;
    ui::DialogTemplate t;
    t.id = kLaunchPanelId;
    t.caption = u"Molte";
    t.cx = 296;
    t.cy = 60;
    t.contextHelp = true;
    t.controls.push_back({-1, ui::Kind::Static, u"CL File:", {7, 9, 50, 8}, 0});
    // NoPrefix shows an ampersand in a file name literally instead of underlining the next
    // character.
    t.controls.push_back({kClFileText, ui::Kind::Static, u"", {60, 9, 229, 8}, ui::style::NoPrefix});
    t.controls.push_back({ui::IDOK, ui::Kind::PushButton, u"OK", {184, 38, 50, 14}, ui::style::Default});
    t.controls.push_back({ui::IDCANCEL, ui::Kind::PushButton, u"Cancel", {239, 38, 50, 14}, 0});
    res.AddDialog(std::move(t));
}

class CLaunchPlaceholderDlg final : public ui::CDialog {
public:
    explicit CLaunchPlaceholderDlg(const SLaunchOptions& options) : CDialog(kLaunchPanelId), m_options(options) {}

    bool OnInitDialog() override {
        const bool focus = CDialog::OnInitDialog();
        // The text is set after the base class call, once the control exists.
        SetDlgItemText(kClFileText, m_options.clFile.View());
        return focus;
    }

private:
    // Held by reference, so the record must outlive the dialog; RunLaunchPanelDialog ensures this
    // by running it modally.
    const SLaunchOptions& m_options;
};

}  // namespace

PanelResult RunLaunchPanelDialog(SLaunchOptions& options) {
    AddPlaceholderTemplate();
    CLaunchPlaceholderDlg dialog(options);
    const std::intptr_t result = dialog.DoModal();
    if (result == ui::IDOK) return PanelResult::Ok;
    return result == -1 ? PanelResult::Unavailable : PanelResult::Cancel;
}
