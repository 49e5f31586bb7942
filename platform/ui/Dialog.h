// The dialog base: a modal dialog built from a template of the current
// resources, with a message map filled in the constructor, data exchange and
// validation, and the entry points through which a shell reports what a
// person does.
//
//   class CAboutDlg : public ui::CDialog {
//   public:
//       CAboutDlg() : CDialog(100) { Map(ui::Event::Clicked, 1001, [this] { OnMore(); }); }
//   };
//
// DoModal runs the dialog on the current shell (Shell.h): the controls are
// made from the template, OnInitDialog runs, the shell shows the dialog and
// feeds it events until EndDialog, then the destroy handlers run and the
// controls go away.
//
// A window shown without a modal loop is made with Create (the controls and
// OnInitDialog, hidden), shown and hidden with ShowWindow, and taken away
// with DestroyWindow (or the destructor). What the person does reaches it
// while the program runs the application loop or pumps events (Shell.h).
// EndDialog means nothing to such a window; its close box and Esc call
// OnClose.
#pragma once

#include "Window.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ui {

class CDataExchange;
class CToolTipCtrl;

// Notifications of the message map. Clicked also stands for a command from a
// menu or an accelerator (the originals did not tell them apart either).
enum class Event : std::uint8_t {
    Clicked,
    DoubleClicked,
    SelChange,     // a person changed a list's selection
    SelEndOk,      // ... and the choice is final
    SelEndCancel,
    DropDown,
    CloseUp,
    EditChange,    // a person changed a field's text (after it is shown)
    EditUpdate,    // ... (before it is shown)
    SetFocus,
    KillFocus,
    Destroy,       // the dialog is being destroyed (id 0)
};
constexpr Event Command = Event::Clicked;
const char* EventName(Event event) noexcept;

struct HelpInfo {
    int ctrlId = 0;   // the control asked about (0: the dialog)
    POINT mousePos;   // screen coordinates
};

// A message as PreTranslateMessage sees it. `target` is the control id the
// message goes to (0: the dialog itself); `pt` is in the target's client
// coordinates.
struct Message {
    unsigned message = 0;
    int target = 0;
    std::uintptr_t wParam = 0;
    POINT pt;
    bool editPart = false;  // the point is on the edit part of an editable combo box
};

// The width of a combo box's drop-down arrow, in pixels.
constexpr int kComboArrowWidth = 18;

// What a dialog tells the shell that shows it.
class DialogView {
public:
    virtual ~DialogView() = default;
    virtual void ControlChanged(int id, unsigned what) = 0;  // change:: bits
    virtual void FocusChanged(int id) = 0;
    virtual void CaptionChanged() {}
    virtual void Show() {}  // the dialog asked to be shown before its modal loop shows it
    virtual void Moved() {}
    // A tool tip for a control or a rectangle of the dialog (client pixels).
    virtual void ShowToolTip(int toolId, const Text& text, const RECT& rect) = 0;
    virtual void HideToolTip() = 0;
};

class CDialog : public CWnd {
public:
    explicit CDialog(int templateId, CWnd* parent = nullptr);
    ~CDialog() override;

    // IDOK, IDCANCEL or the value given to EndDialog; -1 when the dialog
    // cannot be shown (no template, or a shell that cannot show dialogs).
    virtual std::intptr_t DoModal();
    virtual bool OnInitDialog();  // exchanges the data into the controls; true: default focus
    virtual void DoDataExchange(CDataExchange* pDX);
    virtual void OnOK();      // UpdateData(true), then EndDialog(IDOK) when it succeeded
    virtual void OnCancel();  // EndDialog(IDCANCEL)
    // Sees keys and mouse messages before the dialog does; true: consumed.
    virtual bool PreTranslateMessage(Message& msg);
    void EndDialog(std::intptr_t result);
    // The close box or Esc: by default the handler mapped to IDCANCEL, else
    // OnCancel.
    virtual void OnClose();

    // Windows shown without a modal loop. Create makes the controls and the
    // (hidden) window and runs OnInitDialog; false when the dialog is open
    // already, has no template, or the shell cannot show such windows.
    bool Create();
    bool IsModeless() const noexcept { return m_modeless; }
    // Hides and closes a window made by Create (the destroy handlers run);
    // false when there is none. A handler of the window itself may call it.
    // The destructor does it too, but by then a derived class is gone: a
    // class whose destroy handlers use its own members calls it in its own
    // destructor.
    bool DestroyWindow();
    // Whether the window is on screen (a modal dialog: while it runs).
    bool IsShown() const noexcept { return m_shown; }

    // The dialog's name: the template's, unless set here (several windows of
    // one template may carry names of their own). Empty: none; scripts and
    // transcripts then use the template id.
    void SetWindowName(std::string name) { m_name = std::move(name); m_hasName = true; }
    const std::string& WindowName() const noexcept;

    // Exchanges the members with the controls. Saving validates; on a
    // failure the validation has told the person, the focus is on the field
    // concerned, and the result is false.
    bool UpdateData(bool saveAndValidate = true);

    // The control's own class when one is bound, else a handle of the
    // control's kind (CButton, CEdit, CComboBox, CListBox, CSpinButtonCtrl,
    // CStatic); nullptr for an unknown id or a dialog that is not open.
    CWnd* GetDlgItem(int id);
    template <class T>
    T* GetDlgItemAs(int id) {
        return dynamic_cast<T*>(GetDlgItem(id));
    }
    Control* FindControl(int id) noexcept;
    const Control* FindControl(int id) const noexcept;
    // A control by the name its template gives it (nullptr: none).
    Control* FindControl(std::string_view name) noexcept;
    const Control* FindControl(std::string_view name) const noexcept;
    CWnd* GetDlgItem(std::string_view name);
    const std::vector<std::unique_ptr<Control>>& Controls() const noexcept { return m_controls; }

    void SetDlgItemText(int id, TextView text);
    Text GetDlgItemText(int id) const;
    void CheckDlgButton(int id, int state);
    int IsDlgButtonChecked(int id) const;
    void GotoDlgCtrl(int id);
    int GetFocusId() const noexcept { return m_focus; }

    // The dialog window itself.
    void SetWindowText(TextView caption) override;
    // SW_SHOW shows the window at once (also from OnInitDialog); SW_HIDE is
    // ignored for a modal dialog and hides a window made by Create. Returns
    // whether the window was shown before.
    bool ShowWindow(int showCommand) override;
    Text GetWindowText() const override;
    void GetWindowRect(RECT* rect) const override;  // screen pixels, frame included
    void GetClientRect(RECT* rect) const override;
    // Moves the window (screen pixels of its top-left corner); the size stays.
    void SetWindowPos(int x, int y);
    bool HasPosition() const noexcept { return m_hasPosition; }
    SIZE WindowSize() const;
    // The pixel rectangle of a control in the dialog's client area.
    RECT ControlRect(int id) const;
    // A control rectangle turned into screen coordinates.
    void ClientToScreen(RECT* rect) const;
    void ClientToScreen(POINT* point) const;

    // Opens the program's help file at a context.
    void WinHelp(std::uint32_t context);
    // The class library's help context of this dialog: 0x20000 + template id.
    std::uint32_t HelpContext() const noexcept { return 0x20000u + static_cast<std::uint32_t>(m_templateId); }

    // Accelerators: a table of the current resources tried on every key.
    bool LoadAccelerators(int tableId);
    bool TranslateAccelerator(const Message& msg);

    int TemplateId() const noexcept { return m_templateId; }
    const DialogTemplate* Template() const noexcept { return m_template; }
    CWnd* Parent() const noexcept { return m_pParent; }
    bool IsOpen() const noexcept { return m_open; }
    bool HasEnded() const noexcept { return m_ended; }
    std::intptr_t Result() const noexcept { return m_result; }

    // ---- for shells -------------------------------------------------------
    // Open makes the controls from the template (false: no template);
    // InitDialog runs OnInitDialog once the shell's view is attached (the
    // window exists but is not shown yet); Close runs the destroy handlers
    // (when InitDialog ran) and removes the controls. DoModal does Open,
    // then the shell's RunModal, which calls InitDialog, then Close.
    bool Open();
    bool InitDialog();
    void Close();
    bool IsInitialised() const noexcept { return m_initialised; }
    // The shell reports where the person moved the window (screen pixels).
    void NoteWindowPos(int x, int y);
    void SetView(DialogView* view) noexcept { m_view = view; }
    DialogView* View() const noexcept { return m_view; }
    // The shell notes when the window goes on and off screen.
    void NoteShown(bool shown) noexcept { m_shown = shown; }

    // What a person does. Each returns false, changing nothing, when the
    // control is missing, hidden or disabled (or the dialog has ended).
    bool UserClick(int id);                  // focus, then the click
    bool UserSetText(int id, TextView text);  // focus, then typing that replaces the text
    bool UserSelect(int id, int index);       // focus, then a list choice (toggles an entry of a MultipleSel list)
    bool UserFocus(int id);                   // the focus moves there
    bool UserKey(int id, unsigned virtualKey);
    bool UserChar(int id, char16_t character);
    bool UserDropDown(int id);
    bool UserSpin(int id, int delta);         // an up-down's arrows
    void UserClose();                         // close box or Esc
    void UserEnter();                         // Return: the default button
    void UserHelp(int id);                    // "?" then a click on the control
    void UserCommand(int id);                 // a menu choice
    void UserMouse(unsigned message, int x, int y);  // client pixels
    // The control under a client point that takes the mouse (visible,
    // enabled, not a label or group box); 0 for the dialog itself.
    int MouseTarget(int x, int y) const;

    // Message-map dispatch (also for shells that raise notifications).
    bool Notify(Event event, int id);
    bool RequestToolTipText(int id, Text& text);
    bool NotifyHelp(const HelpInfo& info);
    void ControlChanged(int id, unsigned what);

protected:
    // The message map, filled in the constructor.
    void Map(Event event, int id, std::function<void()> handler);
    void MapRange(Event event, int first, int last, std::function<void(int id)> handler);
    void MapHelp(std::function<bool(const HelpInfo&)> handler);
    void MapToolTipText(int first, int last, std::function<bool(int id, Text& text)> handler);

private:
    friend class CDataExchange;
    friend class CToolTipCtrl;
    struct MapEntry {
        Event event;
        int first;
        int last;
        std::function<void(int)> handler;
    };
    struct TipEntry {
        int first;
        int last;
        std::function<bool(int, Text&)> handler;
    };

    bool Usable(const Control* c) const noexcept;
    bool MoveFocus(int id);
    void DefaultClick(Control& c);
    void RegisterToolTip(CToolTipCtrl* tip);
    void UnregisterToolTip(CToolTipCtrl* tip) noexcept;

    int m_templateId;
    CWnd* m_pParent;
    const DialogTemplate* m_template = nullptr;
    std::vector<std::unique_ptr<Control>> m_controls;
    std::map<int, std::unique_ptr<CWnd>> m_handles;
    std::vector<MapEntry> m_map;
    std::vector<TipEntry> m_tips;
    std::function<bool(const HelpInfo&)> m_help;
    std::vector<CToolTipCtrl*> m_toolTips;
    const AcceleratorTable* m_accelerators = nullptr;
    DialogView* m_view = nullptr;
    Text m_caption;
    int m_focus = 0;
    bool m_open = false;
    bool m_initialised = false;
    bool m_ended = false;
    bool m_inDataExchange = false;
    std::intptr_t m_result = 0;
    bool m_hasPosition = false;
    POINT m_position;
    bool m_modeless = false;
    bool m_shown = false;
    bool m_hasName = false;
    std::string m_name;
};

// Data exchange between dialog members and controls. A failed validation
// marks the exchange failed; the DDX_ and DDV_ calls after it do nothing.
class CDataExchange {
public:
    CDataExchange(CDialog* dialog, bool saveAndValidate) noexcept
        : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}

    // Notes the control for a later Fail (nullptr for a missing control).
    Control* PrepareCtrl(int id);
    Control* PrepareEditCtrl(int id);
    // Puts the focus on the last prepared control and marks the exchange failed.
    void Fail();
    bool Failed() const noexcept { return m_bFailed; }

    bool m_bSaveAndValidate;
    CDialog* m_pDlgWnd;
    int m_idLastControl = 0;
    bool m_bEditLastControl = false;
    bool m_bFailed = false;
};

// How DDX_Text reads and writes a string type of the caller's. Specialise
// for other types: static Text Get(const S&); static void Set(S&, TextView).
template <class S>
struct TextTraits;
template <>
struct TextTraits<Text> {
    static Text Get(const Text& s) { return s; }
    static void Set(Text& s, TextView v) { s.assign(v); }
};

void DDX_Control(CDataExchange* pDX, int id, CWnd& control);
void DDX_Text(CDataExchange* pDX, int id, Text& value);
void DDX_Text(CDataExchange* pDX, int id, int& value);  // "Please enter an integer." on bad text
void DDX_Text(CDataExchange* pDX, int id, std::uint32_t& value);
void DDX_CBString(CDataExchange* pDX, int id, Text& value);
void DDX_CBStringExact(CDataExchange* pDX, int id, Text& value);
void DDX_CBIndex(CDataExchange* pDX, int id, int& index);
void DDX_LBIndex(CDataExchange* pDX, int id, int& index);
void DDX_Check(CDataExchange* pDX, int id, int& value);
// `id` is the first radio button of its group; value = index of the checked one, -1 none.
void DDX_Radio(CDataExchange* pDX, int id, int& value);
void DDV_MinMaxInt(CDataExchange* pDX, int value, int minimum, int maximum);
void DDV_MaxChars(CDataExchange* pDX, TextView value, int count);

template <class S>
    requires(!std::is_same_v<S, Text>)
void DDX_Text(CDataExchange* pDX, int id, S& value) {
    Text t = TextTraits<S>::Get(value);
    DDX_Text(pDX, id, t);
    if (pDX->m_bSaveAndValidate && !pDX->m_bFailed) TextTraits<S>::Set(value, t);
}
template <class S>
    requires(!std::is_same_v<S, Text>)
void DDX_CBString(CDataExchange* pDX, int id, S& value) {
    Text t = TextTraits<S>::Get(value);
    DDX_CBString(pDX, id, t);
    if (pDX->m_bSaveAndValidate && !pDX->m_bFailed) TextTraits<S>::Set(value, t);
}
template <class S>
    requires(!std::is_same_v<S, Text>)
void DDX_CBStringExact(CDataExchange* pDX, int id, S& value) {
    Text t = TextTraits<S>::Get(value);
    DDX_CBStringExact(pDX, id, t);
    if (pDX->m_bSaveAndValidate && !pDX->m_bFailed) TextTraits<S>::Set(value, t);
}

}  // namespace ui
