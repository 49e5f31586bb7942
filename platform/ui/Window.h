// Control models and the window classes of the layer.
//
// A dialog, while it is open, owns one `Control` per control of its template:
// the control's state (text, enabled, visible, check, items, selection,
// range). A shell shows that state and reports what a person does; dialog
// code reads and changes it through the `CWnd` family below, which are thin
// handles naming a control of a dialog by id. A `CWnd` member of a dialog
// that is bound with `DDX_Control` becomes the control's own class: its
// virtual hooks (keys, characters, drop-down, owner draw, destroy) run for
// that control.
#pragma once

#include "Draw.h"
#include "Resources.h"
#include "UiTypes.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

class CDialog;
class CWnd;

constexpr int CB_ERR = -1;
constexpr int CB_ERRSPACE = -2;
constexpr int LB_ERR = -1;
constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;
constexpr int BST_UNCHECKED = 0;
constexpr int BST_CHECKED = 1;
constexpr int BST_INDETERMINATE = 2;

struct ListItem {
    Text text;
    std::uintptr_t data = 0;
    int image = -1;  // index into the image list of an owner-drawn list; -1 none
    bool selected = false;  // chosen, in a list with style::MultipleSel
};

// What changed in a control (bits), for the shell showing it.
namespace change {
constexpr unsigned Text = 1u << 0;
constexpr unsigned Enabled = 1u << 1;
constexpr unsigned Visible = 1u << 2;
constexpr unsigned Check = 1u << 3;
constexpr unsigned Items = 1u << 4;
constexpr unsigned Selection = 1u << 5;
constexpr unsigned Range = 1u << 6;
constexpr unsigned Redraw = 1u << 7;
constexpr unsigned DropDown = 1u << 8;
constexpr unsigned Image = 1u << 9;
constexpr unsigned All = 0xFFFF;
}  // namespace change

struct Control {
    int id = -1;
    std::string name;  // from the template; empty: none
    Kind kind = Kind::Static;
    std::uint32_t style = 0;
    Rect rect;  // dialog units, as the template gives it

    Text text;  // caption, field text, or a combo's edit text
    bool enabled = true;
    bool visible = true;
    int check = BST_UNCHECKED;
    std::vector<ListItem> items;  // combo and list boxes
    int selection = -1;
    bool dropped = false;  // a combo's list is open
    int low = 0;           // up-down and progress range and position
    int high = 100;
    int pos = 0;
    int step = 10;         // a progress bar's step
    std::string image;     // a label's image (a name of Resources::FindImage); empty: its text
    int buddy = 0;      // id of an up-down's buddy (0: none)
    int textLimit = 0;  // 0: none

    CWnd* subclass = nullptr;  // the control's own class, when one is bound

    bool IsButtonKind() const noexcept {
        return kind == Kind::PushButton || kind == Kind::CheckBox || kind == Kind::RadioButton;
    }
    bool IsList() const noexcept { return kind == Kind::ComboBox || kind == Kind::ListBox; }
    bool HasEdit() const noexcept { return kind == Kind::Edit || (kind == Kind::ComboBox && !(style & style::DropDownList)); }
};

// The control's rectangle in the dialog's client pixels. A combo box's
// template height is that of its dropped list; closed it is one line high.
constexpr int kClosedComboHeight = 22;
RECT PixelRect(const Control& c) noexcept;

// A handle on a control of a dialog (or, for CDialog, the dialog itself).
class CWnd {
public:
    CWnd() noexcept = default;
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    // Binds this object to control `id` of the dialog as the control's own
    // class (DDX_Control does this). Returns false when the control does not
    // exist. A bound object stays bound until the dialog closes.
    bool SubclassDlgItem(int id, CDialog& dialog);
    void UnsubclassWindow() noexcept;

    // False when this names no existing control or window.
    bool IsWindow() const noexcept;
    int GetDlgCtrlID() const noexcept { return m_nID; }
    CDialog* GetParentDialog() const noexcept { return m_pDialog; }

    virtual void SetWindowText(TextView text);
    virtual Text GetWindowText() const;
    void GetWindowText(Text& out) const { out = GetWindowText(); }
    int GetWindowTextLength() const { return static_cast<int>(GetWindowText().size()); }
    // Return the previous state, as the originals do.
    bool EnableWindow(bool enable = true);
    bool IsWindowEnabled() const;
    virtual bool ShowWindow(int showCommand);
    bool IsWindowVisible() const;
    void SetFocus();
    void Invalidate(bool erase = true);
    void UpdateWindow();
    // Pixels: the window rectangle in screen coordinates; the client
    // rectangle from 0,0.
    virtual void GetWindowRect(RECT* rect) const;
    virtual void GetClientRect(RECT* rect) const;
    int MessageBox(TextView text, TextView caption = {}, std::uint32_t type = 0);

    // Hooks of a control's own class. OnKeyDown and OnChar return true when
    // the key was dealt with and the control's own handling must not run.
    virtual bool OnKeyDown(unsigned virtualKey, unsigned repeat, unsigned flags);
    virtual bool OnChar(unsigned character, unsigned repeat, unsigned flags);
    virtual void OnDropDown() {}
    virtual void OnDestroy() {}
    virtual void DrawItem(DRAWITEMSTRUCT* request);
    virtual void MeasureItem(MEASUREITEMSTRUCT* request);
    virtual int CompareItem(COMPAREITEMSTRUCT* request);

    // The model of the control this names (nullptr when there is none).
    Control* GetControl() const noexcept;

protected:
    void Changed(unsigned what) const;
    void Bind(CDialog* dialog, int id) noexcept {
        m_pDialog = dialog;
        m_nID = id;
    }

private:
    friend class CDialog;
    CDialog* m_pDialog = nullptr;
    int m_nID = 0;
    bool m_bSubclassed = false;
};

class CStatic : public CWnd {
public:
    // Shows the image of the current resources known by `name` instead of
    // the text (empty: the text again). False when no such image exists.
    bool SetImage(std::string_view name);
    std::string GetImage() const;
};

class CButton : public CWnd {
public:
    int GetCheck() const;
    void SetCheck(int state);
};

class CEdit : public CWnd {
public:
    void LimitText(int chars);
    void SetSel(int start, int end);
};

// Combo and list boxes share their item operations.
class CListControl : public CWnd {
public:
    int GetCount() const;
    int GetCurSel() const;
    int SetCurSel(int index);  // -1 clears; returns the index or CB_ERR
    int AddString(TextView text);
    int InsertString(int index, TextView text);  // -1: at the end
    int DeleteString(int index);                 // the count left, or CB_ERR
    void ResetContent();
    int GetLBText(int index, Text& out) const;  // length, or CB_ERR
    Text GetLBText(int index) const;
    int GetLBTextLen(int index) const;
    int SetItemData(int index, std::uintptr_t data);
    std::uintptr_t GetItemData(int index) const;  // 0 for a bad index
    int SetItemImage(int index, int image);
    int GetItemImage(int index) const;  // -1 for a bad index
    int SetItemDataPtr(int index, void* data) { return SetItemData(index, reinterpret_cast<std::uintptr_t>(data)); }
    void* GetItemDataPtr(int index) const { return reinterpret_cast<void*>(GetItemData(index)); }
    // First item after `start` (-1: from the top) that begins with `text`
    // (any case), wrapping round; CB_ERR when none.
    int FindString(int start, TextView text) const;
    int FindStringExact(int start, TextView text) const;
    int SelectString(int start, TextView text);
};

class CComboBox : public CListControl {
public:
    void ShowDropDown(bool show = true);
    bool GetDroppedState() const;
};

class CListBox : public CListControl {
public:
    // Lists with style::MultipleSel: whether entry `index` is chosen. SetSel
    // with -1 sets every entry; it returns LB_ERR for a bad index or a list
    // of one choice.
    int SetSel(int index, bool select = true);
    int GetSel(int index) const;  // 1 chosen, 0 not, LB_ERR bad index
    int GetSelCount() const;
    std::vector<int> GetSelItems() const;
};

class CProgressCtrl : public CWnd {
public:
    void SetRange(int low, int high);
    void SetRange32(int low, int high) { SetRange(low, high); }
    void GetRange(int& low, int& high) const;
    int SetPos(int pos);  // kept in the range; returns the previous position
    int GetPos() const;
    int OffsetPos(int delta);  // returns the previous position
    int SetStep(int step);     // returns the previous step
    int StepIt();              // moves by the step; returns the previous position
};

class CSpinButtonCtrl : public CWnd {
public:
    void SetRange(int low, int high);
    void SetRange32(int low, int high) { SetRange(low, high); }
    void GetRange(int& low, int& high) const;
    int SetPos(int pos);  // returns the previous position
    int GetPos() const;
    int GetBuddy() const;  // control id (0: none)
    void SetBuddy(int controlId);
};

}  // namespace ui
