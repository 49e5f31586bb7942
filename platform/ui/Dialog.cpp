/*
 * Runs a dialog without a native window: Open() copies a template into Control records, an
 * optional view is told of changes, and the User... methods play what a person does. User input
 * moves the focus, changes the record, tells the view through ControlChanged(), then calls mapped
 * handlers through Notify(). A handler may move the focus, change the map or end the dialog, so
 * the code after it tests m_ended or looks the control up again. The order of life is Open(),
 * InitDialog(), input, Close(); DoModal() and Create() start it with the help of the Shell.
 */
#include "Dialog.h"

#include "Shell.h"
#include "ToolTip.h"

#include <algorithm>

namespace ui {

const char* EventName(Event event) noexcept {
    switch (event) {
    case Event::Clicked: return "clicked";
    case Event::DoubleClicked: return "double-clicked";
    case Event::SelChange: return "selection-change";
    case Event::SelEndOk: return "selection-end-ok";
    case Event::SelEndCancel: return "selection-end-cancel";
    case Event::DropDown: return "drop-down";
    case Event::CloseUp: return "close-up";
    case Event::EditChange: return "edit-change";
    case Event::EditUpdate: return "edit-update";
    case Event::SetFocus: return "set-focus";
    case Event::KillFocus: return "kill-focus";
    case Event::Destroy: return "destroy";
    }
    // Reached only by a value that is none of the cases above.
    return "?";
}

CDialog::CDialog(int templateId, CWnd* parent) : m_templateId(templateId), m_pParent(parent) {}

// The tool tips are moved to a local list first, so the loop does not walk m_toolTips while
// UnregisterToolTip() may be erasing from it.
CDialog::~CDialog() {
    if (m_modeless) DestroyWindow();
    if (m_open) Close();
    std::vector<CToolTipCtrl*> tips;
    tips.swap(m_toolTips);
    for (CToolTipCtrl* t : tips) t->DestroyWindow();
}

std::intptr_t CDialog::DoModal() {
    if (m_open) return -1;  // already running
    if (!Open()) return -1;
    m_shown = true;
    bool shown = CurrentShell().RunModal(*this);
    m_shown = false;
    // When the shell could not show the dialog, the result is -1, unless EndDialog() had already
    // set one.
    if (!shown && !m_ended) m_result = -1;
    Close();
    return m_result;
}

// Builds the control records afresh from the template and resets caption, focus and result.
// Nothing is created if the template is not found. No handler runs here; that starts with
// InitDialog().
bool CDialog::Open() {
    m_template = AppResources().FindDialog(m_templateId);
    if (!m_template) return false;
    m_controls.clear();
    for (const ControlTemplate& t : m_template->controls) {
        auto c = std::make_unique<Control>();
        c->id = t.id;
        c->name = t.name;
        c->kind = t.kind;
        c->style = t.style;
        c->rect = t.rect;
        // The template's text is not taken over for list kinds, whose text comes from the entry
        // chosen or typed later.
        if (!c->IsList()) c->text = t.text;
        c->enabled = !(t.style & style::Disabled);
        c->visible = !(t.style & style::Hidden);
        m_controls.push_back(std::move(c));
    }
    // An up-down with an automatic buddy takes the control before it, and
    // when it is aligned right it moves inside the buddy's right edge.
    for (std::size_t i = 0; i < m_controls.size(); ++i) {
        Control& c = *m_controls[i];
        if (c.kind != Kind::UpDown || !(c.style & style::AutoBuddy) || i == 0) continue;
        Control& b = *m_controls[i - 1];
        c.buddy = b.id;
        if (c.style & style::AlignRight) {
            // Example: a buddy at x 10, 40 wide, with an up-down 10 wide. The buddy shrinks to 30
            // and the up-down goes to x 40, so together they cover the old width. A buddy no wider
            // than the up-down keeps its size, and the arrows then stand to its right.
            int w = c.rect.cx > 0 ? c.rect.cx : 10;
            if (b.rect.cx > w) b.rect.cx -= w;
            c.rect = {b.rect.x + b.rect.cx, b.rect.y, w, b.rect.cy};
        }
    }
    m_caption = m_template->caption;
    m_focus = 0;
    m_open = true;
    m_ended = false;
    m_result = 0;
    return true;
}

// Runs OnInitDialog() once for each opening. The flag is set before the call, so a nested call
// returns false instead of starting over.
bool CDialog::InitDialog() {
    if (!m_open || m_initialised) return false;
    m_initialised = true;
    bool defaultFocus = OnInitDialog();
    // The first usable control gets the focus only if OnInitDialog() returned true and did not
    // place it itself. This sets m_focus directly, so no SetFocus handler runs.
    if (defaultFocus && m_focus == 0 && !m_ended) {
        for (const auto& c : m_controls) {
            if (c->kind == Kind::Static || c->kind == Kind::GroupBox || !Usable(c.get())) continue;
            m_focus = c->id;
            if (m_view) m_view->FocusChanged(m_focus);
            break;
        }
    }
    return true;
}

// The order matters: Destroy handlers and OnDestroy() run while the controls still exist, then the
// control objects are detached, and only then are the records freed. A dialog that never got
// through InitDialog() sends no destroy events.
void CDialog::Close() {
    if (!m_open) return;
    for (CToolTipCtrl* t : m_toolTips) t->Pop();
    if (m_initialised) {
        Notify(Event::Destroy, 0);
        for (const auto& c : m_controls)
            if (c->subclass) c->subclass->OnDestroy();
    }
    for (const auto& c : m_controls)
        if (c->subclass) c->subclass->UnsubclassWindow();
    // The handles GetDlgItem gave out stay valid (naming nothing) while the
    // dialog object lives.
    m_controls.clear();
    m_open = false;
    m_initialised = false;
    m_view = nullptr;
}

bool CDialog::OnInitDialog() {
    UpdateData(false);
    return true;
}

void CDialog::DoDataExchange(CDataExchange*) {}

// When the exchange fails, the dialog stays open and the user can correct the entry.
void CDialog::OnOK() {
    if (!UpdateData(true)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

// Closing the window counts as a click on Cancel: a handler mapped to IDCANCEL takes the place of
// OnCancel().
void CDialog::OnClose() {
    if (!Notify(Event::Clicked, IDCANCEL)) OnCancel();
}

bool CDialog::Create() {
    if (m_open) return false;
    if (!Open()) return false;
    // Set before the shell is called, so that DestroyWindow() and EndDialog() already treat the
    // dialog as modeless during creation. It is taken back if creation fails.
    m_modeless = true;
    if (!CurrentShell().CreateModeless(*this)) {
        m_modeless = false;
        Close();
        return false;
    }
    return true;
}

bool CDialog::DestroyWindow() {
    if (!m_modeless) return false;
    // Cleared first: a destroy handler that asks again finds nothing to do.
    m_modeless = false;
    if (Shell* shell = ExistingShell()) shell->DestroyModeless(*this);
    m_shown = false;
    // Dropped before Close(), so changes made by destroy handlers no longer reach the view.
    m_view = nullptr;
    Close();
    return true;
}

const std::string& CDialog::WindowName() const noexcept {
    // The function returns a reference, so the empty answer needs an object that outlives the
    // call.
    static const std::string none;
    if (m_hasName) return m_name;
    const DialogTemplate* t = m_template ? m_template : AppResources().FindDialog(m_templateId);
    return t ? t->name : none;
}

bool CDialog::PreTranslateMessage(Message&) { return false; }

// Only records the result and stops further input; the controls remain until DoModal() calls
// Close() after the shell returns.
void CDialog::EndDialog(std::intptr_t result) {
    if (m_modeless) return;  // such a window is hidden or destroyed instead
    m_result = result;
    m_ended = true;
}

// Runs DoDataExchange() in one direction and tells whether it passed; a dialog that is not open
// gives false. Nested calls are allowed, and only the outermost one clears m_inDataExchange, so
// the flag stays set until the whole exchange is over.
bool CDialog::UpdateData(bool saveAndValidate) {
    if (!m_open) return false;
    CDataExchange dx(this, saveAndValidate);
    bool outer = !m_inDataExchange;
    m_inDataExchange = true;
    DoDataExchange(&dx);
    if (outer) m_inDataExchange = false;
    return !dx.m_bFailed;
}

Control* CDialog::FindControl(int id) noexcept {
    // The id -1 stands for no particular control and is never found. If several controls share
    // another id, the first in template order is returned.
    if (id == -1) return nullptr;
    for (const auto& c : m_controls)
        if (c->id == id) return c.get();
    return nullptr;
}

const Control* CDialog::FindControl(int id) const noexcept {
    if (id == -1) return nullptr;
    for (const auto& c : m_controls)
        if (c->id == id) return c.get();
    return nullptr;
}

Control* CDialog::FindControl(std::string_view name) noexcept {
    if (name.empty()) return nullptr;
    for (const auto& c : m_controls)
        if (c->name == name) return c.get();
    return nullptr;
}

const Control* CDialog::FindControl(std::string_view name) const noexcept {
    if (name.empty()) return nullptr;
    for (const auto& c : m_controls)
        if (c->name == name) return c.get();
    return nullptr;
}

CWnd* CDialog::GetDlgItem(std::string_view name) {
    const Control* c = FindControl(name);
    return c ? GetDlgItem(c->id) : nullptr;
}

// Gives the attached control object if there is one, otherwise a handle of the class that fits the
// kind. The handle is made at the first request and kept in m_handles under the id, so repeated
// calls return the same pointer. The dialog owns it; callers must not delete it.
CWnd* CDialog::GetDlgItem(int id) {
    Control* c = FindControl(id);
    if (!c) return nullptr;
    if (c->subclass) return c->subclass;
    auto& h = m_handles[id];
    if (!h) {
        switch (c->kind) {
        case Kind::PushButton:
        case Kind::CheckBox:
        case Kind::RadioButton:
        case Kind::GroupBox: h = std::make_unique<CButton>(); break;
        case Kind::Edit: h = std::make_unique<CEdit>(); break;
        case Kind::ComboBox: h = std::make_unique<CComboBox>(); break;
        case Kind::ListBox: h = std::make_unique<CListBox>(); break;
        case Kind::UpDown: h = std::make_unique<CSpinButtonCtrl>(); break;
        case Kind::Progress: h = std::make_unique<CProgressCtrl>(); break;
        case Kind::Static: h = std::make_unique<CStatic>(); break;
        }
        h->Bind(this, id);
    }
    return h.get();
}

void CDialog::SetDlgItemText(int id, TextView text) {
    if (CWnd* w = GetDlgItem(id)) w->CWnd::SetWindowText(text);
}

Text CDialog::GetDlgItemText(int id) const {
    const Control* c = FindControl(id);
    if (!c) return {};
    // A box without an edit part reports its chosen entry, and an empty text if the selection
    // names none.
    if (c->kind == Kind::ComboBox && (c->style & style::DropDownList)) {
        if (c->selection >= 0 && c->selection < static_cast<int>(c->items.size()))
            return c->items[static_cast<std::size_t>(c->selection)].text;
        return {};
    }
    return c->text;
}

// Changes the state without a Clicked event, so a handler may call it without starting itself
// again. An unchanged state is not reported to the view.
void CDialog::CheckDlgButton(int id, int state) {
    Control* c = FindControl(id);
    if (!c || c->check == state) return;
    c->check = state;
    ControlChanged(id, change::Check);
}

int CDialog::IsDlgButtonChecked(int id) const {
    const Control* c = FindControl(id);
    return c ? c->check : 0;
}

void CDialog::GotoDlgCtrl(int id) { MoveFocus(id); }

void CDialog::SetWindowText(TextView caption) {
    m_caption.assign(caption);
    if (m_view) m_view->CaptionChanged();
}

// Returns whether the dialog was shown before the call. A modeless dialog is shown or hidden
// through the shell, and only if that changes something; for a modal one, SW_HIDE has no effect.
bool CDialog::ShowWindow(int showCommand) {
    bool was = m_shown;
    if (m_modeless) {
        bool show = showCommand != SW_HIDE;
        if (show != m_shown) {
            if (Shell* shell = ExistingShell()) shell->ShowModeless(*this, show);
        }
        return was;
    }
    if (showCommand != SW_HIDE && m_view) m_view->Show();
    return was;
}

Text CDialog::GetWindowText() const {
    // While the dialog is closed, the template's caption is given, even if SetWindowText() was
    // called before.
    if (m_open) return m_caption;
    const DialogTemplate* t = m_template ? m_template : AppResources().FindDialog(m_templateId);
    return t ? t->caption : Text{};
}

SIZE CDialog::WindowSize() const {
    const DialogTemplate* t = m_template ? m_template : AppResources().FindDialog(m_templateId);
    if (!t) return {};
    // The template measures the client area in dialog units; frame and caption are added in
    // pixels. GetClientRect() takes the same amounts off again, so the two must change together.
    return {DluToPixelsX(t->cx) + 2 * kFrameWidth, DluToPixelsY(t->cy) + kCaptionHeight + 2 * kFrameWidth};
}

void CDialog::GetWindowRect(RECT* rect) const {
    if (!rect) return;
    SIZE s = WindowSize();
    POINT p = m_position;
    if (!m_hasPosition) {
        SIZE d = CurrentShell().DesktopSize();
        // Until a position is set, the dialog counts as centred: on a desktop 800 wide, a dialog
        // of 300 starts at x 250. One wider than the desktop starts at 0, not at a negative place.
        p = {std::max(0, (d.cx - s.cx) / 2), std::max(0, (d.cy - s.cy) / 2)};
    }
    *rect = {p.x, p.y, p.x + s.cx, p.y + s.cy};
}

void CDialog::GetClientRect(RECT* rect) const {
    if (!rect) return;
    SIZE s = WindowSize();
    *rect = {0, 0, s.cx - 2 * kFrameWidth, s.cy - kCaptionHeight - 2 * kFrameWidth};
}

void CDialog::SetWindowPos(int x, int y) {
    m_position = {x, y};
    m_hasPosition = true;
    if (m_view) m_view->Moved();
}

// Stores the position like SetWindowPos(), but without calling Moved(), so a view that reports its
// own move is not called back.
void CDialog::NoteWindowPos(int x, int y) {
    m_position = {x, y};
    m_hasPosition = true;
}

RECT CDialog::ControlRect(int id) const {
    const Control* c = FindControl(id);
    if (!c) return {};
    return PixelRect(*c);
}

// Shifts all four edges by the screen position of the client area's origin, so the size stays the
// same.
void CDialog::ClientToScreen(RECT* rect) const {
    if (!rect) return;
    POINT p{0, 0};
    ClientToScreen(&p);
    rect->left += p.x;
    rect->right += p.x;
    rect->top += p.y;
    rect->bottom += p.y;
}

void CDialog::ClientToScreen(POINT* point) const {
    if (!point) return;
    RECT w;
    GetWindowRect(&w);
    point->x += w.left + kFrameWidth;
    point->y += w.top + kFrameWidth + kCaptionHeight;
}

void CDialog::WinHelp(std::uint32_t context) { CurrentShell().ShowHelp(HelpFile(), context); }

bool CDialog::LoadAccelerators(int tableId) {
    m_accelerators = AppResources().FindAccelerators(tableId);
    return m_accelerators != nullptr;
}

bool CDialog::TranslateAccelerator(const Message& msg) {
    if (!m_accelerators || msg.message != WM_KEYDOWN) return false;
    for (const Accelerator& a : m_accelerators->entries) {
        if (a.virtualKey == msg.wParam) {
            // The command takes the way of a button click, including the defaults for IDOK and
            // IDCANCEL. The key counts as used even if no handler is mapped.
            UserCommand(a.command);
            return true;
        }
    }
    return false;
}

// ---- message map ---------------------------------------------------------------

void CDialog::Map(Event event, int id, std::function<void()> handler) {
    m_map.push_back({event, id, id, [h = std::move(handler)](int) { h(); }});
}

void CDialog::MapRange(Event event, int first, int last, std::function<void(int)> handler) {
    m_map.push_back({event, first, last, std::move(handler)});
}

void CDialog::MapHelp(std::function<bool(const HelpInfo&)> handler) { m_help = std::move(handler); }

void CDialog::MapToolTipText(int first, int last, std::function<bool(int, Text&)> handler) {
    m_tips.push_back({first, last, std::move(handler)});
}

// Calls the first entry that fits, in the order of mapping, and no other: an earlier range hides a
// later entry for the same id. The result tells whether a handler was found, not what it did.
bool CDialog::Notify(Event event, int id) {
    for (const MapEntry& e : m_map) {
        if (e.event == event && id >= e.first && id <= e.last) {
            // A copy: the handler may change the map.
            auto handler = e.handler;
            handler(id);
            return true;
        }
    }
    return false;
}

bool CDialog::RequestToolTipText(int id, Text& text) {
    text.clear();
    for (const TipEntry& e : m_tips) {
        if (id >= e.first && id <= e.last) {
            auto handler = e.handler;
            // The first range that holds the id decides, even if its handler returns false; later
            // ranges are not asked.
            return handler(id, text);
        }
    }
    return false;
}

bool CDialog::NotifyHelp(const HelpInfo& info) {
    if (!m_help) return false;
    auto handler = m_help;
    return handler(info);
}

// Tells the view alone; mapped handlers are called separately through Notify().
void CDialog::ControlChanged(int id, unsigned what) {
    if (m_view) m_view->ControlChanged(id, what);
}

void CDialog::RegisterToolTip(CToolTipCtrl* tip) {
    // A tip is listed once, however often it registers, so one UnregisterToolTip() is enough.
    if (std::find(m_toolTips.begin(), m_toolTips.end(), tip) == m_toolTips.end()) m_toolTips.push_back(tip);
}

void CDialog::UnregisterToolTip(CToolTipCtrl* tip) noexcept { std::erase(m_toolTips, tip); }

// ---- what a person does ------------------------------------------------------------

bool CDialog::Usable(const Control* c) const noexcept { return c && c->enabled && c->visible; }

// Moves the focus and returns whether it is still there after the handlers have run. m_focus
// changes before KillFocus is sent; if that handler moves the focus on or ends the dialog,
// SetFocus for this id is left out. Callers must test the result and m_ended, and find their
// control again.
bool CDialog::MoveFocus(int id) {
    if (!m_open) return false;
    if (id == m_focus) return true;
    int old = m_focus;
    m_focus = id;
    if (m_view) m_view->FocusChanged(id);
    if (old != 0) Notify(Event::KillFocus, old);
    if (m_focus == id && id != 0 && !m_ended) Notify(Event::SetFocus, id);
    return m_focus == id;
}

// Changes the check state first and sends the click last, so the handler already sees the new
// state. Buttons without the automatic style change nothing by themselves.
void CDialog::DefaultClick(Control& c) {
    int id = c.id;
    if ((c.style & style::Auto) && c.kind == Kind::CheckBox) {
        c.check = c.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
        ControlChanged(id, change::Check);
    } else if ((c.style & style::Auto) && c.kind == Kind::RadioButton) {
        // The group runs from the control with the group style before (or
        // at) this one to the next control with the group style.
        auto it = std::find_if(m_controls.begin(), m_controls.end(), [&](const auto& p) { return p.get() == &c; });
        auto first = it;
        while (first != m_controls.begin() && !((*first)->style & style::Group)) --first;
        for (auto k = first; k != m_controls.end(); ++k) {
            if (k != first && ((*k)->style & style::Group)) break;
            if ((*k)->kind != Kind::RadioButton) continue;
            int state = k->get() == &c ? BST_CHECKED : BST_UNCHECKED;
            // Only buttons whose state differs are reported: moving from the first to the third of
            // three reports two changes.
            if ((*k)->check != state) {
                (*k)->check = state;
                ControlChanged((*k)->id, change::Check);
            }
        }
    }
    UserCommand(id);
}

bool CDialog::UserClick(int id) {
    if (m_ended) return false;
    Control* c = FindControl(id);
    if (!Usable(c)) return false;
    // A plain click on an up-down counts as one step up and leaves the focus where it was.
    if (c->kind == Kind::UpDown) return UserSpin(id, 1);
    if (!MoveFocus(id) || m_ended) return false;
    // Focus handlers may have disabled, hidden or removed the control.
    c = FindControl(id);
    if (!Usable(c)) return false;
    if (c->IsButtonKind()) DefaultClick(*c);
    return true;
}

// Replaces the whole text as if typed. Read-only controls refuse it, and a number field refuses
// the entire text if one character is not a digit. An equal text returns true without any event.
bool CDialog::UserSetText(int id, TextView text) {
    if (m_ended) return false;
    Control* c = FindControl(id);
    if (!Usable(c) || !c->HasEdit() || (c->style & style::ReadOnly)) return false;
    if (c->style & style::Number) {
        for (char16_t ch : text)
            if (ch < u'0' || ch > u'9') return false;
    }
    if (!MoveFocus(id) || m_ended) return false;
    c = FindControl(id);
    if (!c) return false;
    Text t(text);
    // Text that is too long is cut, not refused: with a limit of 3, "12345" becomes "123".
    if (c->textLimit > 0 && static_cast<int>(t.size()) > c->textLimit) t.resize(static_cast<std::size_t>(c->textLimit));
    if (c->text == t) return true;
    c->text = std::move(t);
    unsigned what = change::Text;
    // Typing in a combo box's edit part leaves no list entry chosen unless
    // the text is that entry's.
    if (c->kind == Kind::ComboBox && c->selection >= 0 &&
        c->items[static_cast<std::size_t>(c->selection)].text != c->text) {
        c->selection = -1;
        what |= change::Selection;
    }
    ControlChanged(id, what);
    // EditUpdate comes before EditChange, and the second is left out if the first handler ends the
    // dialog.
    Notify(Event::EditUpdate, id);
    if (!m_ended) Notify(Event::EditChange, id);
    return true;
}

// Chooses an entry as if by mouse. SelChange is sent even if that entry was already chosen. A
// combo box then sends SelEndOk and, if its list was open, closes it and sends CloseUp.
bool CDialog::UserSelect(int id, int index) {
    if (m_ended) return false;
    Control* c = FindControl(id);
    if (!Usable(c) || !c->IsList()) return false;
    if (index < 0 || index >= static_cast<int>(c->items.size())) return false;
    if (!MoveFocus(id) || m_ended) return false;
    c = FindControl(id);
    // The index is tested again because a focus handler may have shortened the list.
    if (!c || index >= static_cast<int>(c->items.size())) return false;
    if (c->kind == Kind::ListBox && (c->style & style::MultipleSel)) {
        // A Ctrl-click: the entry is chosen or no longer chosen; the
        // selection marks the entry last clicked.
        auto& item = c->items[static_cast<std::size_t>(index)];
        item.selected = !item.selected;
        c->selection = index;
        ControlChanged(id, change::Selection);
        Notify(Event::SelChange, id);
        return true;
    }
    c->selection = index;
    if (c->kind == Kind::ComboBox) c->text = c->items[static_cast<std::size_t>(index)].text;
    ControlChanged(id, change::Selection | change::Text);
    Notify(Event::SelChange, id);
    c = FindControl(id);
    if (c && c->kind == Kind::ComboBox && !m_ended) {
        Notify(Event::SelEndOk, id);
        c = FindControl(id);
        if (c && c->dropped) {
            c->dropped = false;
            ControlChanged(id, change::DropDown);
            if (!m_ended) Notify(Event::CloseUp, id);
        }
    }
    return true;
}

bool CDialog::UserFocus(int id) {
    if (m_ended) return false;
    Control* c = FindControl(id);
    if (!Usable(c) || c->kind == Kind::Static || c->kind == Kind::GroupBox) return false;
    return MoveFocus(id);
}

// Offers a key in a fixed order: PreTranslateMessage(), then Escape and Enter for the dialog, then
// the attached control object, and last the built-in keys of lists and up-downs. The first to take
// it ends the search. An id of 0 means that no control has the focus.
bool CDialog::UserKey(int id, unsigned virtualKey) {
    if (m_ended) return false;
    Control* c = FindControl(id);
    if (id != 0 && !Usable(c)) return false;
    if (id != 0 && (!MoveFocus(id) || m_ended)) return false;
    Message msg{WM_KEYDOWN, id, virtualKey, {}};
    if (PreTranslateMessage(msg) || m_ended) return true;
    if (virtualKey == VK_ESCAPE) {
        UserClose();
        return true;
    }
    // In a multi-line control, Enter belongs to the text and does not press the default button.
    if (virtualKey == VK_RETURN && !(c && (c->style & style::Multiline))) {
        UserEnter();
        return true;
    }
    c = FindControl(id);
    if (!c) return true;
    if (c->subclass && c->subclass->OnKeyDown(virtualKey, 1, 0)) return true;
    c = FindControl(id);
    if (!c) return true;
    if (c->IsList() && !c->items.empty()) {
        int count = static_cast<int>(c->items.size());
        int sel = c->selection;
        int next = sel;
        switch (virtualKey) {
        case VK_UP:
        // With nothing chosen (-1), an arrow key picks the first entry. At either end the
        // selection stays put instead of wrapping round, and then no event is sent.
        case VK_LEFT: next = sel < 0 ? 0 : std::max(sel - 1, 0); break;
        case VK_DOWN:
        case VK_RIGHT: next = sel < 0 ? 0 : std::min(sel + 1, count - 1); break;
        case VK_HOME:
        case VK_PRIOR: next = 0; break;
        case VK_END:
        case VK_NEXT: next = count - 1; break;
        default: return true;
        }
        if (next != sel) {
            c->selection = next;
            if (c->kind == Kind::ComboBox) c->text = c->items[static_cast<std::size_t>(next)].text;
            ControlChanged(id, change::Selection | change::Text);
            Notify(Event::SelChange, id);
            if (!m_ended && c->kind == Kind::ComboBox && !c->dropped) Notify(Event::SelEndOk, id);
        }
    } else if (c->kind == Kind::UpDown && (c->style & style::ArrowKeys)) {
        if (virtualKey == VK_UP) UserSpin(id, 1);
        if (virtualKey == VK_DOWN) UserSpin(id, -1);
    }
    return true;
}

// Types one character: it is added at the end of the text, and backspace removes the last one. The
// new text goes through UserSetText(), so read-only, digits-only and length rules hold here too.
bool CDialog::UserChar(int id, char16_t character) {
    if (m_ended) return false;
    Control* c = FindControl(id);
    if (!Usable(c)) return false;
    if (!MoveFocus(id) || m_ended) return false;
    Message msg{WM_CHAR, id, character, {}};
    if (PreTranslateMessage(msg) || m_ended) return true;
    c = FindControl(id);
    if (!c) return true;
    if (c->subclass && c->subclass->OnChar(character, 1, 0)) return true;
    c = FindControl(id);
    if (!c) return true;
    if (c->HasEdit()) {
        Text t = c->text;
        if (character == VK_BACK) {
            if (!t.empty()) t.pop_back();
        } else {
            t += character;
        }
        return UserSetText(id, t);
    }
    if (c->IsList()) {
        // The list's own search: the next entry that begins with the character.
        CListControl* list = dynamic_cast<CListControl*>(GetDlgItem(id));
        int i = list ? list->FindString(c->selection, Text(1, character)) : CB_ERR;
        if (i != CB_ERR && i != c->selection) {
            c->selection = i;
            if (c->kind == Kind::ComboBox) c->text = c->items[static_cast<std::size_t>(i)].text;
            ControlChanged(id, change::Selection | change::Text);
            Notify(Event::SelChange, id);
            if (!m_ended && c->kind == Kind::ComboBox) Notify(Event::SelEndOk, id);
        }
    }
    return true;
}

bool CDialog::UserDropDown(int id) {
    if (m_ended) return false;
    Control* c = FindControl(id);
    if (!Usable(c) || c->kind != Kind::ComboBox) return false;
    if (!MoveFocus(id) || m_ended) return false;
    c = FindControl(id);
    if (!c) return false;
    // The control object and then the mapped handler run before the list is marked as open, so
    // they can fill it in time.
    if (c->subclass) c->subclass->OnDropDown();
    Notify(Event::DropDown, id);
    c = FindControl(id);
    if (c && !c->dropped) {
        c->dropped = true;
        ControlChanged(id, change::DropDown);
    }
    return true;
}

bool CDialog::UserSpin(int id, int delta) {
    if (m_ended) return false;
    Control* c = FindControl(id);
    if (!Usable(c) || c->kind != Kind::UpDown) return false;
    auto* spin = dynamic_cast<CSpinButtonCtrl*>(GetDlgItem(id));
    if (!spin) return false;
    int before = spin->GetPos();
    // The arrows step towards `high` for up (also when the range is reversed).
    int step = c->high >= c->low ? delta : -delta;
    spin->SetPos(before + step);
    c = FindControl(id);
    // The buddy's edit events are sent only if the position really changed.
    if (c && c->buddy != 0 && spin->GetPos() != before) {
        Notify(Event::EditUpdate, c->buddy);
        if (!m_ended) Notify(Event::EditChange, c->buddy);
    }
    return true;
}

void CDialog::UserClose() {
    if (m_ended || !m_open) return;
    OnClose();
}

// Picks the button that Enter presses: a push button with the focus, else the first one with the
// default style, else IDOK. IDOK works even without such a control, since UserCommand() then falls
// back to OnOK().
void CDialog::UserEnter() {
    if (m_ended || !m_open) return;
    // A push button with the focus is the default for the time being.
    if (Control* f = FindControl(m_focus); f && f->kind == Kind::PushButton && Usable(f)) {
        UserCommand(f->id);
        return;
    }
    int id = IDOK;
    for (const auto& c : m_controls) {
        if (c->kind == Kind::PushButton && (c->style & style::Default)) {
            id = c->id;
            break;
        }
    }
    Control* c = FindControl(id);
    if (c && !Usable(c)) return;  // a disabled default button does nothing
    UserCommand(id);
}

void CDialog::UserHelp(int id) {
    if (m_ended || !m_open) return;
    HelpInfo info;
    info.ctrlId = id;
    // Without a control the rectangle is empty, and the help point is the corner of the client
    // area.
    RECT r = id != 0 ? ControlRect(id) : RECT{};
    POINT p{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    ClientToScreen(&p);
    info.mousePos = p;
    NotifyHelp(info);
}

// A mapped handler replaces OnOK() or OnCancel(); these run only if nothing is mapped for the id.
void CDialog::UserCommand(int id) {
    if (m_ended || !m_open) return;
    if (Notify(Event::Clicked, id)) return;
    if (id == IDOK) OnOK();
    else if (id == IDCANCEL) OnCancel();
}

// Finds the control under a client point, the first in template order where several overlap. Group
// boxes and statics let the point through. A disabled control gives 0, yet still covers what lies
// behind it.
int CDialog::MouseTarget(int x, int y) const {
    for (const auto& c : m_controls) {
        if (!c->visible || c->kind == Kind::GroupBox || c->kind == Kind::Static) continue;
        if (!PixelRect(*c).Contains(x, y)) continue;
        return c->enabled ? c->id : 0;
    }
    return 0;
}

// Passes mouse input to PreTranslateMessage() only; clicks come in through UserClick(). The point
// is made relative to the target: x 120 over a control starting at 100 becomes 20. With no target
// it stays in client coordinates.
void CDialog::UserMouse(unsigned message, int x, int y) {
    if (m_ended || !m_open) return;
    Message msg;
    msg.message = message;
    msg.target = MouseTarget(x, y);
    msg.pt = {x, y};
    if (msg.target != 0) {
        RECT r = ControlRect(msg.target);
        msg.pt = {x - r.left, y - r.top};
        const Control* c = FindControl(msg.target);
        // True left of the arrow in a combo box that has an edit part.
        msg.editPart = c && c->kind == Kind::ComboBox && c->HasEdit() && msg.pt.x < r.Width() - kComboArrowWidth;
    }
    PreTranslateMessage(msg);
}

}  // namespace ui
