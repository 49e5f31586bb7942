/*
 * Gives the controls of a dialog a window-style interface. The objects here keep a dialog and a
 * control id, while text, items, selection and position live in the dialog's Control record. A
 * method fetches that record through GetControl, gives a neutral or error result if there is none,
 * edits it, and usually reports what changed through Changed, which passes it to the dialog. List,
 * spin and progress classes add their own rules for indexes and ranges on top of this.
 */
#include "Window.h"

#include "Dialog.h"
#include "Shell.h"

#include <algorithm>
#include <cstdlib>

namespace ui {

// A combo box ignores its template height and takes the closed height, so hit tests do not cover
// the area of its list.
RECT PixelRect(const Control& c) noexcept {
    RECT r = DluToPixels(c.rect);
    if (c.kind == Kind::ComboBox) r.bottom = r.top + kClosedComboHeight;
    return r;
}

CWnd::~CWnd() { UnsubclassWindow(); }

bool CWnd::SubclassDlgItem(int id, CDialog& dialog) {
    Control* c = dialog.FindControl(id);
    if (!c) return false;
    // Both tests run before anything is released, so a refused call leaves the present binding
    // intact.
    if (c->subclass == this) return true;
    if (c->subclass != nullptr) return false;  // one class per control
    // Must precede Bind, because releasing the old control still needs the old dialog and id.
    UnsubclassWindow();
    c->subclass = this;
    Bind(&dialog, id);
    m_bSubclassed = true;
    return true;
}

void CWnd::UnsubclassWindow() noexcept {
    if (!m_bSubclassed) return;
    // The record is cleared only if it still names this object, and before m_pDialog is dropped,
    // since GetControl depends on it. With a closed dialog only the local state is reset.
    if (Control* c = GetControl(); c && c->subclass == this) c->subclass = nullptr;
    m_bSubclassed = false;
    m_pDialog = nullptr;
}

// Looks the record up again on each call instead of keeping a pointer, so a closed dialog or a
// missing id shows up as null. The dialog object itself must outlive the binding.
Control* CWnd::GetControl() const noexcept {
    if (!m_pDialog || !m_pDialog->IsOpen()) return nullptr;
    return m_pDialog->FindControl(m_nID);
}

bool CWnd::IsWindow() const noexcept { return GetControl() != nullptr; }

// Does not check that the control exists; callers have done so through GetControl.
void CWnd::Changed(unsigned what) const {
    if (m_pDialog) m_pDialog->ControlChanged(m_nID, what);
}

void CWnd::SetWindowText(TextView text) {
    Control* c = GetControl();
    if (!c) return;
    if (c->kind == Kind::ComboBox && (c->style & style::DropDownList)) return;  // no edit part to set
    // Setting equal text sends no notice.
    if (c->text == text) return;
    c->text.assign(text);
    Changed(change::Text);
}

Text CWnd::GetWindowText() const {
    const Control* c = GetControl();
    if (!c) return {};
    // A drop-down list answers from the selected item and not from the stored text; without a
    // valid selection the result is empty.
    if (c->kind == Kind::ComboBox && (c->style & style::DropDownList)) {
        if (c->selection >= 0 && c->selection < static_cast<int>(c->items.size()))
            return c->items[static_cast<std::size_t>(c->selection)].text;
        return {};
    }
    return c->text;
}

// Returns whether the control was disabled before the call, not whether the call succeeded; false
// also stands for a missing control.
bool CWnd::EnableWindow(bool enable) {
    Control* c = GetControl();
    if (!c) return false;
    bool wasDisabled = !c->enabled;
    if (c->enabled != enable) {
        c->enabled = enable;
        Changed(change::Enabled);
        // A control that loses its enabled state cannot keep the focus.
        if (!enable && m_pDialog && m_pDialog->GetFocusId() == m_nID) m_pDialog->GotoDlgCtrl(0);
    }
    return wasDisabled;
}

bool CWnd::IsWindowEnabled() const {
    const Control* c = GetControl();
    return c && c->enabled;
}

bool CWnd::ShowWindow(int showCommand) {
    Control* c = GetControl();
    if (!c) return false;
    bool wasVisible = c->visible;
    // Any command other than SW_HIDE counts as show. The result is the earlier visibility.
    bool show = showCommand != SW_HIDE;
    if (c->visible != show) {
        c->visible = show;
        Changed(change::Visible);
    }
    return wasVisible;
}

bool CWnd::IsWindowVisible() const {
    const Control* c = GetControl();
    return c && c->visible;
}

void CWnd::SetFocus() {
    if (m_pDialog && GetControl()) m_pDialog->GotoDlgCtrl(m_nID);
}

void CWnd::Invalidate(bool) {
    if (GetControl()) Changed(change::Redraw);
}

void CWnd::UpdateWindow() {
    if (GetControl()) Changed(change::Redraw);
}

void CWnd::GetWindowRect(RECT* rect) const {
    if (!rect) return;
    *rect = {};
    // The caller's rectangle is already zeroed here, so an unbound object yields an empty one and
    // not stale values.
    if (!m_pDialog || !GetControl()) return;
    *rect = m_pDialog->ControlRect(m_nID);
    // ControlRect is relative to the dialog's client area, so this step is needed to get screen
    // coordinates.
    m_pDialog->ClientToScreen(rect);
}

void CWnd::GetClientRect(RECT* rect) const {
    if (!rect) return;
    *rect = {};
    if (!m_pDialog || !GetControl()) return;
    // Only the size survives: {10, 20, 60, 34} becomes {0, 0, 50, 14}.
    RECT r = m_pDialog->ControlRect(m_nID);
    *rect = {0, 0, r.Width(), r.Height()};
}

int CWnd::MessageBox(TextView text, TextView caption, std::uint32_t type) {
    // The qualification is required, because the member of the same name hides the free function.
    return ui::MessageBox(this, text, caption, type);
}

// Neutral defaults: the key handlers answer false, the drawing hooks leave their structures
// untouched, and CompareItem calls any two items equal.
bool CWnd::OnKeyDown(unsigned, unsigned, unsigned) { return false; }
bool CWnd::OnChar(unsigned, unsigned, unsigned) { return false; }
void CWnd::DrawItem(DRAWITEMSTRUCT*) {}
void CWnd::MeasureItem(MEASUREITEMSTRUCT*) {}
int CWnd::CompareItem(COMPAREITEMSTRUCT*) { return 0; }

// ---- CButton / CEdit --------------------------------------------------------

int CButton::GetCheck() const {
    const Control* c = GetControl();
    return c ? c->check : BST_UNCHECKED;
}

void CButton::SetCheck(int state) {
    Control* c = GetControl();
    // An unchanged state returns early, so listeners hear only of real changes.
    if (!c || c->check == state) return;
    c->check = state;
    Changed(change::Check);
}

void CEdit::LimitText(int chars) {
    // Negative limits become 0. Text already in the field is not shortened here and no notice is
    // sent.
    if (Control* c = GetControl()) c->textLimit = std::max(chars, 0);
}

void CEdit::SetSel(int, int) {
    // The selection inside a field is the shell's; nothing to keep here.
}

// ---- lists -------------------------------------------------------------------

namespace {

// Copies the selected item into the combo's text. Without a selection a drop-down list is emptied,
// while an editable combo keeps what was typed.
void SyncComboText(Control& c) {
    if (c.kind != Kind::ComboBox) return;
    if (c.selection >= 0 && c.selection < static_cast<int>(c.items.size()))
        c.text = c.items[static_cast<std::size_t>(c.selection)].text;
    else if (c.style & style::DropDownList)
        c.text.clear();
}

}  // namespace

int CListControl::GetCount() const {
    const Control* c = GetControl();
    return c ? static_cast<int>(c->items.size()) : CB_ERR;
}

int CListControl::GetCurSel() const {
    const Control* c = GetControl();
    return c ? c->selection : CB_ERR;
}

int CListControl::SetCurSel(int index) {
    Control* c = GetControl();
    if (!c) return CB_ERR;
    int count = static_cast<int>(c->items.size());
    // -1 is accepted and means no selection; a rejected index leaves the old selection in place.
    if (index < -1 || index >= count) return CB_ERR;
    c->selection = index;
    if (c->kind == Kind::ComboBox) {
        // Needed for editable combos, whose text SyncComboText leaves alone when nothing is
        // selected.
        if (index < 0) c->text.clear();
        SyncComboText(*c);
    }
    Changed(change::Selection | change::Text);
    // Clearing with -1 returns CB_ERR although it worked, so that result alone does not prove a
    // failure.
    return index < 0 ? CB_ERR : index;
}

int CListControl::AddString(TextView text) {
    Control* c = GetControl();
    if (!c) return CB_ERR;
    int index = static_cast<int>(c->items.size());
    if (c->style & style::Sort) {
        // Finds the place after all items that compare equal ignoring case: adding "b" to "a",
        // "B", "c" gives index 2. The binary search relies on the items already being in this
        // order, which InsertString with an explicit index does not enforce.
        auto it = std::upper_bound(c->items.begin(), c->items.end(), text, [](TextView t, const ListItem& item) {
            return Upper(t) < Upper(item.text);
        });
        index = static_cast<int>(it - c->items.begin());
    }
    return InsertString(index, text);
}

int CListControl::InsertString(int index, TextView text) {
    Control* c = GetControl();
    if (!c) return CB_ERR;
    int count = static_cast<int>(c->items.size());
    // -1 appends; an index equal to the count does the same.
    if (index == -1) index = count;
    if (index < 0 || index > count) return CB_ERR;
    c->items.insert(c->items.begin() + index, ListItem{Text(text), 0, -1});
    // Keeps the same item selected: with selection 1, inserting at 0 or 1 moves it to 2, inserting
    // at 2 leaves it. No selection (-1) never shifts.
    if (c->selection >= index) ++c->selection;
    Changed(change::Items);
    return index;
}

int CListControl::DeleteString(int index) {
    Control* c = GetControl();
    if (!c) return CB_ERR;
    int count = static_cast<int>(c->items.size());
    if (index < 0 || index >= count) return CB_ERR;
    c->items.erase(c->items.begin() + index);
    // Deleting the selected item leaves nothing selected; a neighbour does not take its place. An
    // editable combo keeps its text.
    if (c->selection == index) {
        c->selection = -1;
        if (c->style & style::DropDownList) c->text.clear();
    } else if (c->selection > index) {
        // Items behind the gap moved down by one, so the index follows its item: selection 2
        // becomes 1 when item 0 goes.
        --c->selection;
    }
    Changed(change::Items | change::Selection);
    // Returns the number of items left, so 0 is a success.
    return count - 1;
}

void CListControl::ResetContent() {
    Control* c = GetControl();
    if (!c) return;
    c->items.clear();
    c->selection = -1;
    if (c->kind == Kind::ComboBox) c->text.clear();
    Changed(change::Items | change::Selection | change::Text);
}

// Returns the length in UTF-16 units. An empty item gives 0 and a bad index gives CB_ERR, with out
// cleared in both cases.
int CListControl::GetLBText(int index, Text& out) const {
    const Control* c = GetControl();
    if (!c || index < 0 || index >= static_cast<int>(c->items.size())) {
        out.clear();
        return CB_ERR;
    }
    out = c->items[static_cast<std::size_t>(index)].text;
    return static_cast<int>(out.size());
}

// Drops the error code, so an empty item and a bad index look the same to the caller.
Text CListControl::GetLBText(int index) const {
    Text t;
    GetLBText(index, t);
    return t;
}

int CListControl::GetLBTextLen(int index) const {
    const Control* c = GetControl();
    if (!c || index < 0 || index >= static_cast<int>(c->items.size())) return CB_ERR;
    return static_cast<int>(c->items[static_cast<std::size_t>(index)].text.size());
}

// Sends no change notice, unlike SetItemImage, which asks for a redraw.
int CListControl::SetItemData(int index, std::uintptr_t data) {
    Control* c = GetControl();
    if (!c || index < 0 || index >= static_cast<int>(c->items.size())) return CB_ERR;
    c->items[static_cast<std::size_t>(index)].data = data;
    return 0;
}

// 0 is returned for a bad index too, so it cannot be told from a stored 0.
std::uintptr_t CListControl::GetItemData(int index) const {
    const Control* c = GetControl();
    if (!c || index < 0 || index >= static_cast<int>(c->items.size())) return 0;
    return c->items[static_cast<std::size_t>(index)].data;
}

int CListControl::SetItemImage(int index, int image) {
    Control* c = GetControl();
    if (!c || index < 0 || index >= static_cast<int>(c->items.size())) return CB_ERR;
    c->items[static_cast<std::size_t>(index)].image = image;
    Changed(change::Redraw);
    return 0;
}

int CListControl::GetItemImage(int index) const {
    const Control* c = GetControl();
    if (!c || index < 0 || index >= static_cast<int>(c->items.size())) return -1;
    return c->items[static_cast<std::size_t>(index)].image;
}

namespace {

// Shared by both searches; exact picks whole-text or prefix comparison, both ignoring case.
int Search(const Control* c, int start, TextView text, bool exact) {
    if (!c) return CB_ERR;
    int count = static_cast<int>(c->items.size());
    if (count == 0) return CB_ERR;
    // The search begins after start and wraps, testing start itself last: with 4 items and start 2
    // the order is 3, 0, 1, 2. A start outside the list begins at 0. If start is the last item,
    // first equals count and the remainder brings it back to 0.
    int first = (start < 0 || start >= count) ? 0 : start + 1;
    for (int k = 0; k < count; ++k) {
        int i = (first + k) % count;
        const Text& t = c->items[static_cast<std::size_t>(i)].text;
        if (exact ? EqualNoCase(t, text) : StartsWithNoCase(t, text)) return i;
    }
    return CB_ERR;
}

}  // namespace

int CListControl::FindString(int start, TextView text) const { return Search(GetControl(), start, text, false); }

int CListControl::FindStringExact(int start, TextView text) const { return Search(GetControl(), start, text, true); }

// Matches by prefix, and a miss leaves the selection as it was. On a hit SetCurSel also updates a
// combo's text and sends the notice.
int CListControl::SelectString(int start, TextView text) {
    int i = FindString(start, text);
    if (i == CB_ERR) return CB_ERR;
    return SetCurSel(i);
}

void CComboBox::ShowDropDown(bool show) {
    Control* c = GetControl();
    if (!c || c->dropped == show) return;
    c->dropped = show;
    Changed(change::DropDown);
}

bool CComboBox::GetDroppedState() const {
    const Control* c = GetControl();
    return c && c->dropped;
}

// ---- up-down -----------------------------------------------------------------

namespace {

// The ends may be given in reverse, low above high. std::clamp requires ordered bounds, hence the
// min and max.
int Clamp(const Control& c, int v) {
    int lo = std::min(c.low, c.high);
    int hi = std::max(c.low, c.high);
    return std::clamp(v, lo, hi);
}

}  // namespace

void CSpinButtonCtrl::SetRange(int low, int high) {
    Control* c = GetControl();
    if (!c) return;
    c->low = low;
    c->high = high;
    // Pulls the stored position into the new range at once: position 50 becomes 10 under 0 to 10.
    // The buddy's text is not rewritten here.
    c->pos = Clamp(*c, c->pos);
    Changed(change::Range);
}

void CSpinButtonCtrl::GetRange(int& low, int& high) const {
    const Control* c = GetControl();
    low = c ? c->low : 0;
    high = c ? c->high : 0;
}

int CSpinButtonCtrl::SetPos(int pos) {
    Control* c = GetControl();
    if (!c) return 0;
    // Has to be read before the store below, and goes through GetPos so that a number typed into
    // the buddy counts as the old position.
    int old = GetPos();
    c->pos = Clamp(*c, pos);
    Changed(change::Range);
    // The buddy receives the clamped value, not the requested one.
    if ((c->style & style::SetBuddyInt) && c->buddy != 0 && GetParentDialog()) {
        GetParentDialog()->SetDlgItemText(c->buddy, Dec(c->pos));
    }
    return old;
}

// The buddy's text wins over the stored position if all of it is a number within the range. With
// range 0 to 100 and position 5, "42" gives 42, while "420" and "4x" give 5.
int CSpinButtonCtrl::GetPos() const {
    const Control* c = GetControl();
    if (!c) return 0;
    if ((c->style & style::SetBuddyInt) && c->buddy != 0 && GetParentDialog()) {
        Text t = GetParentDialog()->GetDlgItemText(c->buddy);
        std::string s = ToUtf8(t);
        char* end = nullptr;
        long v = std::strtol(s.c_str(), &end, 10);
        // An empty string also leaves end at the terminator, so it needs its own test. The range
        // test comes before the narrowing cast to int.
        if (!s.empty() && end && *end == '\0' && v >= std::min(c->low, c->high) && v <= std::max(c->low, c->high))
            return static_cast<int>(v);
    }
    return c->pos;
}

int CSpinButtonCtrl::GetBuddy() const {
    const Control* c = GetControl();
    return c ? c->buddy : 0;
}

void CSpinButtonCtrl::SetBuddy(int controlId) {
    if (Control* c = GetControl()) c->buddy = controlId;
}

bool CStatic::SetImage(std::string_view name) {
    Control* c = GetControl();
    if (!c) return false;
    // An unknown name is refused and the present image stays. An empty name skips the lookup and
    // removes the image.
    if (!name.empty() && !AppResources().FindImage(name)) return false;
    if (c->image == name) return true;
    c->image.assign(name);
    Changed(change::Image);
    return true;
}

std::string CStatic::GetImage() const {
    const Control* c = GetControl();
    return c ? c->image : std::string();
}

namespace {
// Includes the null test, so callers may use the record once this returns true.
bool IsMulti(const Control* c) noexcept { return c && c->kind == Kind::ListBox && (c->style & style::MultipleSel); }
}  // namespace

int CListBox::SetSel(int index, bool select) {
    Control* c = GetControl();
    // Index -1 means every item. A list without multiple selection gets LB_ERR, since its
    // selection is kept in a single index.
    if (!IsMulti(c) || index < -1 || index >= static_cast<int>(c->items.size())) return LB_ERR;
    bool changed = false;
    for (std::size_t i = 0; i < c->items.size(); ++i) {
        if (index != -1 && static_cast<int>(i) != index) continue;
        if (c->items[i].selected != select) {
            c->items[i].selected = select;
            changed = true;
        }
    }
    // Sends one notice for the whole call, and none if every flag already had the wanted value.
    if (changed) Changed(change::Selection);
    return 0;
}

int CListBox::GetSel(int index) const {
    const Control* c = GetControl();
    if (!c || index < 0 || index >= static_cast<int>(c->items.size())) return LB_ERR;
    // A single-selection list answers from its one index, because the per-item flags are written
    // only for multiple selection.
    if (!IsMulti(c)) return c->selection == index ? 1 : 0;
    return c->items[static_cast<std::size_t>(index)].selected ? 1 : 0;
}

int CListBox::GetSelCount() const {
    const Control* c = GetControl();
    if (!IsMulti(c)) return LB_ERR;
    return static_cast<int>(std::count_if(c->items.begin(), c->items.end(), [](const ListItem& i) { return i.selected; }));
}

// Indexes come out in ascending order. A list without multiple selection gives an empty result,
// where GetSelCount gives LB_ERR.
std::vector<int> CListBox::GetSelItems() const {
    std::vector<int> out;
    const Control* c = GetControl();
    if (!IsMulti(c)) return out;
    for (std::size_t i = 0; i < c->items.size(); ++i)
        if (c->items[i].selected) out.push_back(static_cast<int>(i));
    return out;
}

namespace {
// Accepts a reversed range by ordering the ends first.
int ClampProgress(const Control& c, int pos) noexcept {
    return std::clamp(pos, std::min(c.low, c.high), std::max(c.low, c.high));
}
}  // namespace

void CProgressCtrl::SetRange(int low, int high) {
    Control* c = GetControl();
    if (!c) return;
    c->low = low;
    c->high = high;
    c->pos = ClampProgress(*c, c->pos);
    Changed(change::Range);
}

void CProgressCtrl::GetRange(int& low, int& high) const {
    const Control* c = GetControl();
    low = c ? c->low : 0;
    high = c ? c->high : 0;
}

int CProgressCtrl::SetPos(int pos) {
    Control* c = GetControl();
    if (!c) return 0;
    int old = c->pos;
    c->pos = ClampProgress(*c, pos);
    // Compares after clamping, so pushing against an end of the range sends nothing.
    if (c->pos != old) Changed(change::Range);
    return old;
}

int CProgressCtrl::GetPos() const {
    const Control* c = GetControl();
    return c ? c->pos : 0;
}

int CProgressCtrl::OffsetPos(int delta) {
    Control* c = GetControl();
    if (!c) return 0;
    // Added in 64 bits, as position plus delta can exceed int. Clamping to the range then makes
    // the cast back exact: 95 plus 10 in 0 to 100 is 105, stored as 100, and 95 is returned.
    long long to = static_cast<long long>(c->pos) + delta;
    to = std::clamp<long long>(to, std::min(c->low, c->high), std::max(c->low, c->high));
    return SetPos(static_cast<int>(to));
}

// Only stores the step for StepIt and returns the previous one; a negative step moves backwards.
int CProgressCtrl::SetStep(int step) {
    Control* c = GetControl();
    if (!c) return 0;
    int old = c->step;
    c->step = step;
    return old;
}

// Returns the position before the step, as OffsetPos and SetPos do. At the end of the range it
// stays there and does not wrap round.
int CProgressCtrl::StepIt() {
    Control* c = GetControl();
    return c ? OffsetPos(c->step) : 0;
}

}  // namespace ui
