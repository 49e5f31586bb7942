/*
 * Moves values between a dialog's controls and its variables, one call per control, in the
 * direction m_bSaveAndValidate gives: true reads the controls, false fills them. Each exchange
 * looks its control up through PrepareCtrl or PrepareEditCtrl, which record it as the last
 * control. Fail() and DDV_MaxChars work from that record, so a check belongs directly after the
 * exchange of its own control. Once Fail() has set m_bFailed, later exchanges and checks return at
 * once, so one pass reports one error.
 */
#include "Dialog.h"
#include "Shell.h"

#include <climits>

namespace ui {

namespace {

constexpr std::uint32_t kParseInt = 0xF110;
constexpr std::uint32_t kParseIntRange = 0xF113;
constexpr std::uint32_t kParseStringSize = 0xF117;

// Leading blanks, an optional sign, digits, trailing blanks; nothing else.
bool ParseWholeInt(TextView t, long long& out, bool allowSign) {
    std::size_t i = 0;
    while (i < t.size() && (t[i] == u' ' || t[i] == u'\t')) ++i;
    bool negative = false;
    // Without allowSign a sign is left unread, no digit follows, and both "-5" and "+5" are
    // refused.
    if (allowSign && i < t.size() && (t[i] == u'-' || t[i] == u'+')) negative = t[i++] == u'-';
    std::size_t digits = 0;
    long long v = 0;
    while (i < t.size() && t[i] >= u'0' && t[i] <= u'9') {
        v = v * 10 + (t[i] - u'0');
        // Testing after each digit keeps v so small that the next multiplication cannot overflow.
        // 4294967295 still passes and 4294967296 is refused; narrower limits are left to the
        // caller.
        if (v > 4294967295LL) return false;
        ++i;
        ++digits;
    }
    while (i < t.size() && (t[i] == u' ' || t[i] == u'\t')) ++i;
    // Blanks alone leave digits at 0, and "12a" or "1 2" stops before the end. Both are refused
    // with out unchanged.
    if (digits == 0 || i != t.size()) return false;
    out = negative ? -v : v;
    return true;
}

}  // namespace

Control* CDataExchange::PrepareCtrl(int id) {
    m_idLastControl = id;
    m_bEditLastControl = false;
    return m_pDlgWnd ? m_pDlgWnd->FindControl(id) : nullptr;
}

Control* CDataExchange::PrepareEditCtrl(int id) {
    Control* c = PrepareCtrl(id);
    m_bEditLastControl = true;
    return c;
}

// Marks the pass as failed and puts the focus on the control prepared last. If that was an edit
// control, its whole text is selected, so that typing replaces the bad entry.
void CDataExchange::Fail() {
    m_bFailed = true;
    if (m_pDlgWnd && m_idLastControl != 0) {
        m_pDlgWnd->GotoDlgCtrl(m_idLastControl);
        if (m_bEditLastControl)
            if (auto* e = dynamic_cast<CEdit*>(m_pDlgWnd->GetDlgItem(m_idLastControl))) e->SetSel(0, -1);
    }
}

// Ties the control object to the dialog's control in either direction of the exchange; no value is
// moved.
void DDX_Control(CDataExchange* pDX, int id, CWnd& control) {
    if (pDX->m_bFailed) return;
    if (!pDX->PrepareCtrl(id)) return;
    control.SubclassDlgItem(id, *pDX->m_pDlgWnd);
}

void DDX_Text(CDataExchange* pDX, int id, Text& value) {
    if (pDX->m_bFailed) return;
    if (!pDX->PrepareEditCtrl(id)) return;
    CWnd* w = pDX->m_pDlgWnd->GetDlgItem(id);
    // The qualified call picks CWnd's own version, even if the class of the control object
    // declares another.
    if (pDX->m_bSaveAndValidate) value = w->CWnd::GetWindowText();
    else w->CWnd::SetWindowText(value);
}

namespace {

template <class T>
void ExchangeInt(CDataExchange* pDX, int id, T& value, bool allowSign, long long lo, long long hi) {
    if (pDX->m_bFailed) return;
    if (!pDX->PrepareEditCtrl(id)) return;
    CWnd* w = pDX->m_pDlgWnd->GetDlgItem(id);
    if (!pDX->m_bSaveAndValidate) {
        w->CWnd::SetWindowText(Dec(static_cast<long long>(value)));
        return;
    }
    long long v = 0;
    // The range is tested on the long long, before the cast narrows it: "3000000000" parses, but
    // is above INT_MAX and fails for an int. On failure the variable keeps its old value.
    if (!ParseWholeInt(w->CWnd::GetWindowText(), v, allowSign) || v < lo || v > hi) {
        AfxMessageBox(kParseInt, MB_OK | MB_ICONEXCLAMATION);
        pDX->Fail();
        return;
    }
    value = static_cast<T>(v);
}

}  // namespace

void DDX_Text(CDataExchange* pDX, int id, int& value) { ExchangeInt(pDX, id, value, true, INT_MIN, INT_MAX); }

void DDX_Text(CDataExchange* pDX, int id, std::uint32_t& value) {
    ExchangeInt(pDX, id, value, false, 0, UINT_MAX);
}

void DDX_CBString(CDataExchange* pDX, int id, Text& value) {
    if (pDX->m_bFailed) return;
    Control* c = pDX->PrepareCtrl(id);
    if (!c) return;
    auto* box = dynamic_cast<CListControl*>(pDX->m_pDlgWnd->GetDlgItem(id));
    if (pDX->m_bSaveAndValidate) {
        // GetDlgItemText gives the chosen entry for a box without an edit part and the typed text
        // for the others.
        value = pDX->m_pDlgWnd->GetDlgItemText(id);
        return;
    }
    if (!box) return;
    // An entry equal to the text (any case) is selected and the text keeps
    // the caller's spelling. A drop-down list without an edit part also
    // takes the first entry that begins with the text. An editable box
    // whose list has no such entry shows the text as it is: it never turns
    // into a longer entry of the list that merely begins with it.
    int i = value.empty() ? CB_ERR : box->FindStringExact(-1, value);
    if (i == CB_ERR && (c->style & style::DropDownList) && !value.empty()) i = box->FindString(-1, value);
    if (i != CB_ERR) box->SetCurSel(i);
    // Written after the selection, so that the caller's spelling is what remains in the edit part.
    if (!(c->style & style::DropDownList)) box->CWnd::SetWindowText(value);
}

// Fills the box without the prefix search of DDX_CBString. With an entry "Large" and the value
// "La", a drop-down list keeps the selection it had, where DDX_CBString would choose "Large".
void DDX_CBStringExact(CDataExchange* pDX, int id, Text& value) {
    if (pDX->m_bFailed) return;
    Control* c = pDX->PrepareCtrl(id);
    if (!c) return;
    auto* box = dynamic_cast<CListControl*>(pDX->m_pDlgWnd->GetDlgItem(id));
    if (pDX->m_bSaveAndValidate) {
        value = pDX->m_pDlgWnd->GetDlgItemText(id);
        return;
    }
    if (!box) return;
    int i = value.empty() ? CB_ERR : box->FindStringExact(-1, value);
    if (i != CB_ERR) box->SetCurSel(i);
    if (!(c->style & style::DropDownList)) box->CWnd::SetWindowText(value);
}

void DDX_CBIndex(CDataExchange* pDX, int id, int& index) {
    if (pDX->m_bFailed) return;
    if (!pDX->PrepareCtrl(id)) return;
    auto* box = dynamic_cast<CListControl*>(pDX->m_pDlgWnd->GetDlgItem(id));
    if (!box) return;
    if (pDX->m_bSaveAndValidate) index = box->GetCurSel();
    else box->SetCurSel(index);
}

// DDX_CBIndex asks only for a CListControl, not for a combo box, so the same code serves list
// boxes.
void DDX_LBIndex(CDataExchange* pDX, int id, int& index) { DDX_CBIndex(pDX, id, index); }

void DDX_Check(CDataExchange* pDX, int id, int& value) {
    if (pDX->m_bFailed) return;
    if (!pDX->PrepareCtrl(id)) return;
    if (pDX->m_bSaveAndValidate) value = pDX->m_pDlgWnd->IsDlgButtonChecked(id);
    else pDX->m_pDlgWnd->CheckDlgButton(id, value);
}

// Treats a run of radio buttons as one number. The id names the start of the group, which ends
// before the next control with the group style. Other kinds of control inside the run take no
// number: for button, static, button, the value 1 means the second button.
void DDX_Radio(CDataExchange* pDX, int id, int& value) {
    if (pDX->m_bFailed) return;
    if (!pDX->PrepareCtrl(id)) return;
    const auto& controls = pDX->m_pDlgWnd->Controls();
    std::size_t start = 0;
    while (start < controls.size() && controls[start]->id != id) ++start;
    // Stays -1 if no button of the group is checked; otherwise the first checked one decides.
    if (pDX->m_bSaveAndValidate) value = -1;
    int index = 0;
    for (std::size_t k = start; k < controls.size(); ++k) {
        const Control& c = *controls[k];
        if (k != start && (c.style & style::Group)) break;
        if (c.kind != Kind::RadioButton) continue;
        if (pDX->m_bSaveAndValidate) {
            if (c.check == BST_CHECKED && value == -1) value = index;
        } else {
            pDX->m_pDlgWnd->CheckDlgButton(c.id, index == value ? BST_CHECKED : BST_UNCHECKED);
        }
        ++index;
    }
}

// Checks only when saving, so a variable outside the range can still be shown. Both limits are
// allowed values.
void DDV_MinMaxInt(CDataExchange* pDX, int value, int minimum, int maximum) {
    if (pDX->m_bFailed || !pDX->m_bSaveAndValidate) return;
    if (value >= minimum && value <= maximum) return;
    AfxMessageBox(FormatString2(LoadString(kParseIntRange), Dec(minimum), Dec(maximum)), MB_OK | MB_ICONEXCLAMATION);
    pDX->Fail();
}

// When filling, it sets the limit on the edit control prepared last, so the user cannot type more;
// when saving, it measures the value itself. It must therefore follow the exchange of the same
// control.
void DDV_MaxChars(CDataExchange* pDX, TextView value, int count) {
    if (pDX->m_bFailed) return;
    if (!pDX->m_bSaveAndValidate) {
        if (auto* e = dynamic_cast<CEdit*>(pDX->m_pDlgWnd->GetDlgItem(pDX->m_idLastControl))) e->LimitText(count);
        return;
    }
    if (static_cast<int>(value.size()) <= count) return;
    AfxMessageBox(FormatString2(LoadString(kParseStringSize), Dec(count), {}), MB_OK | MB_ICONEXCLAMATION);
    pDX->Fail();
}

}  // namespace ui
