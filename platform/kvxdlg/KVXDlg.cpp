/*
 * Implements the wizard's windows and controls on top of the ui layer. A window creates its ui
 * dialog from the template on first use, while a control keeps just its window and its name and
 * looks its ui counterpart up again at each call. Clicks, selection changes and closing run under
 * a counter of active handlers, so a window given to KVXDlgDeleteLater inside one lives until the
 * outermost has finished. Controls write mostly through the ui widget and read text and check
 * state back from the dialog's model. Missing templates and controls end in a fatal error, except
 * for the standard buttons, which a template may leave out.
 */
#include "KVXDlg.h"

#include <algorithm>

#include "Dialog.h"
#include "KVXSystem.h"
#include "Shell.h"
#include "Window.h"

namespace {

// Returns a reference, so the constructor and destructor can assign the pointer through it. Being
// local to the function, it is ready even for an application made during static initialisation.
KVXInteractiveApplication*& current_application() {
    static KVXInteractiveApplication* app = nullptr;
    return app;
}

ui::Text ToText(std::string_view s) { return ui::FromUtf8(s); }
KVXUnicodeString FromText(const ui::Text& t) { return KVXUnicodeString(ui::ToUtf8(t)); }

// Lines of a multi-line editor, as its model holds them ("\r\n").
std::vector<std::string> SplitLines(const std::string& text) {
    // A trailing line break yields an empty last line: "a\r\n" gives "a" and "", while "a\r\nb"
    // gives "a" and "b". Empty text gives no lines at all.
    std::vector<std::string> lines;
    if (text.empty()) return lines;
    size_t start = 0;
    while (true) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Lines may end in "\n" or "\r\n"; the search stops at "\n", so the "\r" before it is
        // still attached here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// The break goes between lines and not after the last, so "a" and "" give "a\r\n", which
// SplitLines turns back into the same two. A single empty line gives empty text, which splits into
// none.
std::string JoinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) text += "\r\n";
        text += lines[i];
    }
    return text;
}

// Handlers running now, and the windows to free once none does.
struct Dispatch {
    int depth = 0;
    std::vector<std::unique_ptr<KVXDlgWindow>> dropped;
};
Dispatch& dispatch() {
    static Dispatch d;
    return d;
}

// Counts a handler as running for as long as the object lives. Using the destructor keeps the
// count right when a handler throws.
class Handling {
public:
    Handling() { ++dispatch().depth; }
    ~Handling() {
        Dispatch& d = dispatch();
        // Handlers nest when one pumps events, so an inner one ending at depth 1 or more must
        // leave the list alone: the outer one may still be using those windows.
        if (--d.depth == 0) {
            // Freeing may drop more windows; they join the list meanwhile.
            ++d.depth;
            // The batch is moved out first because a destructor may push onto d.dropped while
            // windows are being freed. If freeing A drops B, B lands in the emptied list and goes
            // in the next turn. The depth held at 1 keeps a handler run meanwhile from starting
            // this loop again.
            while (!d.dropped.empty()) {
                auto batch = std::move(d.dropped);
                d.dropped.clear();
                batch.clear();
            }
            --d.depth;
        }
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;
};

// A handler run under the guard.
std::function<void()> Guarded(std::function<void()> handler) {
    // The guard is made before the handler runs and goes after it, so a window dropped by its own
    // button's handler exists until that handler is done.
    return [handler = std::move(handler)] {
        Handling guard;
        handler();
    };
}

// Since this does not return, callers use the looked-up pointer right afterwards without another
// check. The reported file and line are those of this helper, so the text has to say which
// resource is concerned.
[[noreturn]] void ResourceFault(const std::string& what) { KVXFatalError(what, __FILE__, __LINE__); }

}  // namespace

// Takes ownership either way. With no handler running, the parameter frees the window on return;
// otherwise the list keeps it for the outermost Handling. Null is dropped early, so the list holds
// real windows only.
void KVXDlgDeleteLater(std::unique_ptr<KVXDlgWindow> window) {
    if (!window) return;
    Dispatch& d = dispatch();
    if (d.depth == 0) return;  // freed here
    d.dropped.push_back(std::move(window));
}

// ---- the application -------------------------------------------------------

KVXInteractiveApplication::KVXInteractiveApplication(std::string name, KVXInteractiveApplication* parentCommand)
    : name_(std::move(name)), parent_(parentCommand) {
    current_application() = this;
}

KVXInteractiveApplication::~KVXInteractiveApplication() {
    // Steps back to the parent command, not to whichever application was current before. With B
    // made under A, destroying B makes A current again; destroying A first leaves B current.
    if (current_application() == this) current_application() = parent_;
}

KVXInteractiveApplication* KVXInteractiveApplication::Current() noexcept { return current_application(); }

int KVXInteractiveApplication::Run() {
    Start();
    // Start may already have called Destroy, for instance when there is nothing to show; the loop
    // must then not be entered. The exit code is asked for last, so it can depend on what happened
    // in the loop.
    if (!destroyed_) {
        ui::RunApplicationLoop();
        // A shell that ends its loop by itself (no loop, or a script whose
        // lines ran out) ends the application too.
        destroyed_ = true;
    }
    return GetExitCode();
}

// The flag is set before the loop is told to end, so repeated calls, or one after Run has
// finished, do nothing.
void KVXInteractiveApplication::Destroy() {
    if (destroyed_) return;
    destroyed_ = true;
    ui::EndApplicationLoop(0);
}

// Handlers may run inside this call, even when it is itself called from a handler. That nesting is
// why Dispatch holds a depth and not a flag.
void KVXInteractiveApplication::UpdateDisplay() { ui::PumpEvents(); }

// ---- windows ---------------------------------------------------------------

class KVXDlgWindow::Host final : public ui::CDialog {
public:
    Host(KVXDlgWindow& owner, int templateId, ui::CWnd* parent) : CDialog(templateId, parent), owner_(owner) {}
    // Leaves the closing to the owner's callback, which decides whether the window is hidden,
    // dropped or kept.
    void OnClose() override { owner_.Closed(); }
    // The standard buttons are never IDOK/IDCANCEL; these only run for a
    // template that uses those ids, and then mean a click like any other.
    void OnOK() override {}
    void OnCancel() override {}
    void Handle(ui::Event event, int id, std::function<void()> handler) { Map(event, id, std::move(handler)); }

private:
    KVXDlgWindow& owner_;
};

KVXDlgWindow::KVXDlgWindow(KVXDlgWindow* parent, std::string name, uint32_t style, std::string templateName)
    : parent_(parent), name_(std::move(name)), templateName_(std::move(templateName)), style_(style) {
    // Nothing is built yet: during construction a virtual call would not reach the subclass's
    // GetResourceFilename.
    if (templateName_.empty()) templateName_ = name_;
}

KVXDlgWindow::~KVXDlgWindow() {
    // A window that was never used has no host and nothing to destroy.
    if (host_) host_->DestroyWindow();
}

KVXUnicodeString KVXDlgWindow::GetResourceFilename(int) const { return {}; }

// Every accessor that needs the ui dialog comes through here, so it must be cheap and harmless to
// repeat.
void KVXDlgWindow::Build() {
    if (host_) return;
    const ui::DialogTemplate* t = ui::AppResources().FindDialog(templateName_);
    if (!t)
        ResourceFault("no dialog " + templateName_ + " in the resources of " + std::string(GetResourceFilename(0)));
    // Asking for the parent's dialog builds the parent first, and so on up to the top window. The
    // parent is a plain pointer and has to be alive at this point.
    ui::CWnd* parentWindow = parent_ ? &parent_->Dialog() : nullptr;
    // host_ is set before Create runs, so a call back into this window during creation finds it
    // and does not build a second one.
    host_ = std::make_unique<Host>(*this, t->id, parentWindow);
    host_->SetWindowName(name_);
    if (!host_->Create()) ResourceFault("the window " + name_ + " cannot be made on the " +
                                        std::string(ui::CurrentShell().Name()) + " shell");
}

ui::CDialog& KVXDlgWindow::Dialog() {
    Build();
    return *host_;
}

// Any value but 2 hides. The call is skipped only when both the last request and the real state
// agree, so a window hidden by other means can be shown again.
void KVXDlgWindow::SetVisibility(int visibility) {
    Build();
    bool show = visibility == KVXDlgShown;
    if (show == visible_ && host_->IsShown() == show) return;
    visible_ = show;
    host_->ShowWindow(show ? ui::SW_SHOW : ui::SW_HIDE);
}

void KVXDlgWindow::SetTitle(const KVXUnicodeString& title) { Dialog().SetWindowText(ToText(title)); }
KVXUnicodeString KVXDlgWindow::GetTitle() { return FromText(Dialog().GetWindowText()); }

bool KVXDlgWindow::HasControl(std::string_view name) { return Dialog().FindControl(name) != nullptr; }

// Never returns without a control; use HasControl first for one the template may lack.
ui::Control& KVXDlgWindow::ControlNamed(std::string_view name) {
    ui::Control* c = Dialog().FindControl(name);
    if (!c) ResourceFault("no control " + std::string(name) + " in the dialog " + templateName_);
    return *c;
}

int KVXDlgWindow::ControlId(std::string_view name) { return ControlNamed(name).id; }

void KVXDlgWindow::OnClicked(int id, std::function<void()> handler) {
    Build();
    host_->Handle(ui::Event::Clicked, id, Guarded(std::move(handler)));
}

void KVXDlgWindow::OnChanged(int id, std::function<void()> handler) {
    Build();
    host_->Handle(ui::Event::SelChange, id, Guarded(std::move(handler)));
}

void KVXDlgWindow::Closed() {
    // Made before the copy of the callback and destroyed after it, so a callback that drops this
    // very window does not pull it away while running.
    Handling guard;
    if (close_) {
        // The callback may replace itself; run a copy.
        auto callback = close_;
        callback();
    }
}

KVXDlgDocument::KVXDlgDocument(KVXInteractiveApplication* application, std::string name, uint32_t style)
    : KVXDlgWindow(nullptr, std::move(name), style), application_(application) {}

KVXDlgDialog::KVXDlgDialog(KVXDlgWindow* parent, std::string name, uint32_t style, std::string templateName)
    : KVXDlgWindow(parent, std::move(name), style, std::move(templateName)) {}

// The click handler is registered when the slot is empty; while it is filled, a new callback just
// replaces the old one, because the handler reads the slot at each click. The slot must be a
// member of the dialog, as the handler keeps a reference to it. Without such a button the callback
// is stored but no handler is registered.
void KVXDlgDialog::Bind(const char* button, std::function<void()>& slot, std::function<void()> callback) {
    bool first = !slot;
    slot = std::move(callback);
    if (!first || !HasControl(button)) return;
    OnClicked(ControlId(button), [&slot] {
        if (slot) {
            // Runs a copy, since the callback may set a new one and so overwrite the function
            // being executed.
            auto run = slot;
            run();
        }
    });
}

void KVXDlgDialog::SetOKCallback(std::function<void()> callback) { Bind("OK", ok_, std::move(callback)); }
void KVXDlgDialog::SetCANCELCallback(std::function<void()> callback) { Bind("CANCEL", cancel_, std::move(callback)); }
void KVXDlgDialog::SetAPPLYCallback(std::function<void()> callback) { Bind("APPLY", apply_, std::move(callback)); }

void KVXDlgDialog::Sensitivity(const char* button, int sensitivity) {
    if (!HasControl(button)) return;
    if (auto* w = Dialog().GetDlgItem(button)) w->EnableWindow(sensitivity != KVXDlgInsensitive);
}

void KVXDlgDialog::SetOKSensitivity(int sensitivity) { Sensitivity("OK", sensitivity); }
void KVXDlgDialog::SetCANCELSensitivity(int sensitivity) { Sensitivity("CANCEL", sensitivity); }
void KVXDlgDialog::SetAPPLYSensitivity(int sensitivity) { Sensitivity("APPLY", sensitivity); }

void KVXDlgDialog::SetDefaultButton(int code) {
    // Any code other than 1024 or 4096 selects CANCEL.
    const char* name = code == OKCode ? "OK" : code == APPLYCode ? "APPLY" : "CANCEL";
    for (const char* b : {"OK", "CANCEL", "APPLY"}) {
        if (!HasControl(b)) continue;
        ui::Control& c = ControlNamed(b);
        // The string_view makes this compare characters; two plain char pointers would compare
        // addresses.
        bool want = std::string_view(b) == name;
        bool is = (c.style & ui::style::Default) != 0;
        // Visits all three buttons so that the old default loses its flag, but redraws only those
        // that change. Going from OK to 4096 clears OK, skips CANCEL and sets APPLY.
        if (want == is) continue;
        c.style = want ? (c.style | ui::style::Default) : (c.style & ~ui::style::Default);
        Dialog().ControlChanged(c.id, ui::change::Redraw);
    }
}

// ---- controls --------------------------------------------------------------

KVXDlgControl::KVXDlgControl(KVXDlgContainer* parent, std::string name, uint32_t style)
    : window_(parent->ContainerWindow()), name_(std::move(name)), style_(style) {
    // This also builds the window if nothing has used it yet.
    window_.ControlNamed(name_);  // a control the resources lack is a fault
}

// Looked up by name each time instead of being cached, so no reference to the model is held
// between calls.
ui::Control& KVXDlgControl::Model() const { return window_.ControlNamed(name_); }
int KVXDlgControl::Id() const { return Model().id; }
// Needed after writing to the model's fields directly, as SetReadOnly does; setters that go
// through the widget do not call it.
void KVXDlgControl::Changed(unsigned what) const { window_.Dialog().ControlChanged(Id(), what); }

void KVXDlgControl::SetTitle(const KVXUnicodeString& text) {
    if (auto* w = window_.Dialog().GetDlgItem(name_)) w->SetWindowText(ToText(text));
}

KVXUnicodeString KVXDlgControl::GetTitle() const { return FromText(Model().text); }

void KVXDlgControl::SetVisibility(int visibility) {
    if (auto* w = window_.Dialog().GetDlgItem(name_)) w->ShowWindow(visibility == KVXDlgShown ? ui::SW_SHOW : ui::SW_HIDE);
}

void KVXDlgControl::SetSensitivity(int sensitivity) {
    if (auto* w = window_.Dialog().GetDlgItem(name_)) w->EnableWindow(sensitivity != KVXDlgInsensitive);
}

void KVXDlgLabel::SetIcon(std::string_view iconName) {
    // The cast gives null both for a missing widget and for one that is not a static control, and
    // either ends in the fatal error below.
    auto* s = dynamic_cast<ui::CStatic*>(Window().Dialog().GetDlgItem(GetName()));
    if (!s || !s->SetImage(iconName)) KVXFatalError("no image " + std::string(iconName) + " in the resources", __FILE__, __LINE__);
}

KVXDlgEditor::KVXDlgEditor(KVXDlgContainer* parent, std::string name, uint32_t style)
    : KVXDlgControl(parent, std::move(name), style) {
    // ReadOnlyStyle has two bits, 0x4000000 and 0x80000, and both must be set: a style of 0x80000
    // alone leaves the editor writable.
    if ((style & ReadOnlyStyle) == ReadOnlyStyle) SetReadOnly(true);
}

void KVXDlgEditor::ClearLines() { SetText({}); }

// Splits and rewrites the whole text for each line, so the cost grows with the length; for many
// lines, one SetText is cheaper.
void KVXDlgEditor::AddLine(const KVXUnicodeString& line) {
    auto lines = SplitLines(ui::ToUtf8(Model().text));
    lines.push_back(line);
    auto* w = Window().Dialog().GetDlgItem(GetName());
    if (w) w->SetWindowText(ToText(JoinLines(lines)));
}

int KVXDlgEditor::GetNbLines() const { return static_cast<int>(SplitLines(ui::ToUtf8(Model().text)).size()); }

KVXUnicodeString KVXDlgEditor::GetLine(int index) const {
    auto lines = SplitLines(ui::ToUtf8(Model().text));
    // Lines count from 0. An index out of range gives the same empty string as a blank line, so
    // check GetNbLines to tell them apart.
    if (index < 0 || index >= static_cast<int>(lines.size())) return {};
    return KVXUnicodeString(lines[static_cast<size_t>(index)]);
}

// Splitting and joining turns either kind of break into "\r\n": "a\nb" is stored as "a\r\nb". A
// single-line editor gets the text unaltered.
void KVXDlgEditor::SetText(const KVXUnicodeString& text) {
    // The model keeps "\r\n" between the lines of a multi-line editor.
    std::string t = (Model().style & ui::style::Multiline) ? JoinLines(SplitLines(text)) : std::string(text);
    if (auto* w = Window().Dialog().GetDlgItem(GetName())) w->SetWindowText(ToText(t));
}

KVXUnicodeString KVXDlgEditor::GetText() const {
    std::string t = ui::ToUtf8(Model().text);
    // Undoes the conversion of SetText, so callers see "a\nb" again for a stored "a\r\nb".
    if (Model().style & ui::style::Multiline) {
        auto lines = SplitLines(t);
        t.clear();
        for (size_t i = 0; i < lines.size(); ++i) t += (i ? "\n" : "") + lines[i];
    }
    return KVXUnicodeString(t);
}

void KVXDlgEditor::SetReadOnly(bool readOnly) {
    ui::Control& c = Model();
    bool is = (c.style & ui::style::ReadOnly) != 0;
    if (is == readOnly) return;
    c.style = readOnly ? (c.style | ui::style::ReadOnly) : (c.style & ~ui::style::ReadOnly);
    Changed(ui::change::Redraw);
}

bool KVXDlgEditor::IsReadOnly() const { return (Model().style & ui::style::ReadOnly) != 0; }

void KVXDlgEditor::SetFirstVisible(int line, int column) {
    if (line == 0 && column == 0)
        if (auto* e = dynamic_cast<ui::CEdit*>(Window().Dialog().GetDlgItem(GetName()))) e->SetSel(0, 0);
}

void KVXDlgPushButton::SetCallback(std::function<void()> callback) { Window().OnClicked(Id(), std::move(callback)); }

void KVXDlgRadioButton::SetState(int state) {
    auto* b = dynamic_cast<ui::CButton*>(Window().Dialog().GetDlgItem(GetName()));
    if (!b) return;
    if (state == On) {
        // One of its group: the others go off.
        ui::CDialog& d = Window().Dialog();
        // A group runs from a control with the Group style up to the next one that has it, in
        // template order. For R1 (Group), R2, R3, OK (Group), setting R3 walks back to R1, clears
        // R1 and R2 and stops at OK.
        const auto& controls = d.Controls();
        auto it = std::find_if(controls.begin(), controls.end(), [&](const auto& p) { return p->name == GetName(); });
        auto first = it;
        while (first != controls.begin() && !((*first)->style & ui::style::Group)) --first;
        for (auto k = first; k != controls.end(); ++k) {
            // The first control carries the Group style itself and must not end the walk.
            if (k != first && ((*k)->style & ui::style::Group)) break;
            if ((*k)->kind == ui::Kind::RadioButton && k != it) d.CheckDlgButton((*k)->id, ui::BST_UNCHECKED);
        }
        // Checked after the others are cleared, so two buttons of the group are not on at once.
        b->SetCheck(ui::BST_CHECKED);
    } else {
        // Touches this button alone, which can leave its group with none chosen.
        b->SetCheck(ui::BST_UNCHECKED);
    }
}

int KVXDlgRadioButton::GetState() const { return Model().check == ui::BST_CHECKED ? On : Off; }

// Listens for clicks, unlike the list, which listens for selection changes.
void KVXDlgRadioButton::SetChangeCallback(std::function<void()> callback) {
    Window().OnClicked(Id(), std::move(callback));
}

namespace {
// Null when the control is missing or is not a list box; callers then do nothing or answer with an
// empty result.
ui::CListBox* ListOf(KVXDlgWindow& window, const std::string& name) {
    return dynamic_cast<ui::CListBox*>(window.Dialog().GetDlgItem(name));
}
}  // namespace

void KVXDlgSelectorList::ClearLines() {
    // Position i here and in the list box must mean the same line, so both are emptied together.
    attributes_.clear();
    if (auto* l = ListOf(Window(), GetName())) l->ResetContent();
}

void KVXDlgSelectorList::AddLine(const KVXUnicodeString& line, int attribute) {
    if (auto* l = ListOf(Window(), GetName())) {
        l->AddString(ToText(line));
        // Stored only when the list box took part, to keep the two in step.
        attributes_.push_back(attribute);
    }
}

int KVXDlgSelectorList::GetNbLines() const {
    auto* l = ListOf(Window(), GetName());
    return l ? l->GetCount() : 0;
}

int KVXDlgSelectorList::GetLineAttribute(int index) const {
    // An unknown index answers 0, which is also the default attribute of a line.
    return index >= 0 && index < static_cast<int>(attributes_.size()) ? attributes_[static_cast<size_t>(index)] : 0;
}

void KVXDlgSelectorList::SetSelect(int index, bool chosen) {
    if (auto* l = ListOf(Window(), GetName())) l->SetSel(index, chosen);
}

std::vector<int> KVXDlgSelectorList::GetSelect() const {
    auto* l = ListOf(Window(), GetName());
    return l ? l->GetSelItems() : std::vector<int>{};
}

void KVXDlgSelectorList::SetFirstVisible(int, int) { Changed(ui::change::Redraw); }

void KVXDlgSelectorList::SetChangeCallback(std::function<void()> callback) {
    Window().OnChanged(Id(), std::move(callback));
}

namespace {
ui::CProgressCtrl* ProgressOf(KVXDlgWindow& window, const std::string& name) {
    return dynamic_cast<ui::CProgressCtrl*>(window.Dialog().GetDlgItem(name));
}
}  // namespace

void KVXDlgProgress::SetRange(int low, int high) {
    if (auto* p = ProgressOf(Window(), GetName())) p->SetRange(low, high);
}

void KVXDlgProgress::SetPosition(int position) {
    // Repeating the current position is skipped, so frequent progress reports cost no needless
    // update.
    if (auto* p = ProgressOf(Window(), GetName()); p && p->GetPos() != position) p->SetPos(position);
}

int KVXDlgProgress::GetPosition() const {
    auto* p = ProgressOf(Window(), GetName());
    return p ? p->GetPos() : 0;
}

// ---- notifications ---------------------------------------------------------

KVXDlgNotify::KVXDlgNotify(KVXDlgWindow* parent, std::string name, uint32_t style, Buttons buttons)
    : parent_(parent), name_(std::move(name)), style_(style), buttons_(buttons) {}

KVXDlgNotify::~KVXDlgNotify() = default;

int KVXDlgNotify::DisplayBlocked() {
    // The button set also picks the icon: a question for Yes/No, an exclamation for OK/Cancel, a
    // hand for OK alone.
    std::uint32_t type = buttons_ == Buttons::YesNo      ? (ui::MB_YESNO | ui::MB_ICONQUESTION)
                         : buttons_ == Buttons::OKCancel ? (ui::MB_OKCANCEL | ui::MB_ICONEXCLAMATION)
                                                         : (ui::MB_OK | ui::MB_ICONHAND);
    ui::CWnd* owner = parent_ ? &parent_->Dialog() : nullptr;
    int answer = ui::MessageBox(owner, ToText(text_), ToText(title_), type);
    switch (answer) {
    case ui::IDYES: return YesCode;
    case ui::IDNO: return NoCode;
    // A box with only OK may still report a cancel when it is closed; callers then get 1, not a
    // code for a button they never offered.
    case ui::IDCANCEL: return buttons_ == Buttons::OK ? OKCode : CancelCode;
    default: return OKCode;
    }
}

void KVXDlgNotify::Display() {
    // The window is made at the first call, taking the title and text of that moment, and is
    // reused later. Its template has to be called "Notification"; the "Text" control is optional.
    if (!window_) {
        window_ = std::make_unique<KVXDlgDialog>(parent_, name_, style_, "Notification");
        window_->SetTitle(title_);
        if (window_->HasControl("Text")) {
            if (auto* w = window_->Dialog().GetDlgItem("Text")) w->SetWindowText(ToText(text_));
        }
        KVXDlgDialog* w = window_.get();
        // The plain pointer suffices because the callbacks belong to the dialog it points to. They
        // hide the window instead of freeing it, which lets Display show it again.
        w->SetOKCallback([w] { w->SetVisibility(KVXDlgHidden); });
        w->SetCloseCallback([w] { w->SetVisibility(KVXDlgHidden); });
    }
    window_->SetVisibility(KVXDlgShown);
}

void KVXDlgNotify::SetVisibility(int visibility) {
    if (visibility == KVXDlgShown) {
        Display();
    } else if (window_) {
        // Hiding a notification that was never displayed makes no window.
        window_->SetVisibility(KVXDlgHidden);
    }
}

int KVXDlgNotify::GetVisibility() const { return window_ ? window_->GetVisibility() : KVXDlgHidden; }

// ---- the folder chooser ----------------------------------------------------

KVXDlgStdFile::KVXDlgStdFile(KVXDlgWindow* parent, std::string name, uint32_t style)
    : parent_(parent), name_(std::move(name)), style_(style) {}

// Blocks until the chooser is answered; a request to hide does nothing. The path goes in as the
// starting folder and comes back as the choice, while folder_ keeps its value for the next
// opening.
void KVXDlgStdFile::SetVisibility(int visibility) {
    if (visibility != KVXDlgShown) return;
    ui::Text path = ToText(folder_);
    ui::CWnd* owner = parent_ ? &parent_->Dialog() : nullptr;
    if (ui::ChooseFolder(owner, ToText(title_), path)) {
        if (ok_) ok_(FromText(path));
    } else if (cancel_) {
        cancel_();
    }
}
