/*
 * Keeps the state of a dialog's tool tip and tells the dialog's view when to show or hide it.
 * Create registers the object with its parent, the AddTool overloads fill the tool list, and
 * RelayEvent turns mouse messages into a change of m_shown, where 0 means no tip. Tools need a
 * parent first, and tips appear only after Activate(true).
 */
#include "ToolTip.h"

namespace ui {

CToolTipCtrl::~CToolTipCtrl() { DestroyWindow(); }

bool CToolTipCtrl::Create(CDialog* parent, std::uint32_t style) {
    if (!parent) return false;
    // Drops any earlier parent, its tools and the active flag, so tools must be added and Activate
    // called after Create.
    DestroyWindow();
    m_parent = parent;
    m_style = style;
    m_parent->RegisterToolTip(this);
    return true;
}

void CToolTipCtrl::DestroyWindow() noexcept {
    if (!m_parent) return;
    m_parent->UnregisterToolTip(this);
    if (m_shown != 0 && m_parent->View()) m_parent->View()->HideToolTip();
    m_parent = nullptr;
    m_tools.clear();
    m_shown = 0;
    m_text.clear();
    m_active = false;
}

void CToolTipCtrl::SetDelayTime(int which, int milliseconds) noexcept {
    if (which == TTDT_AUTOPOP) m_autoPop = milliseconds;
    else if (which == TTDT_INITIAL) m_initial = milliseconds;
}

int CToolTipCtrl::GetDelayTime(int which) const noexcept {
    if (which == TTDT_AUTOPOP) return m_autoPop;
    if (which == TTDT_INITIAL) return m_initial;
    return 0;
}

bool CToolTipCtrl::AddTool(int controlId) {
    if (!m_parent || controlId <= 0) return false;
    m_tools.push_back({controlId, true, {}});
    return true;
}

bool CToolTipCtrl::AddTool(int toolId, const RECT& rect) {
    if (!m_parent || toolId <= 0) return false;
    m_tools.push_back({toolId, false, rect});
    return true;
}

void CToolTipCtrl::Activate(bool active) {
    m_active = active;
    if (!active) Pop();
}

void CToolTipCtrl::Pop() {
    if (m_shown == 0) return;
    m_shown = 0;
    m_text.clear();
    if (m_parent && m_parent->View()) m_parent->View()->HideToolTip();
}

void CToolTipCtrl::RelayEvent(const Message& msg) {
    if (!m_parent) return;
    if (msg.message == WM_LBUTTONDOWN || msg.message == WM_LBUTTONUP) {
        Pop();
        return;
    }
    if (msg.message != WM_MOUSEMOVE) return;
    const Tool* tool = nullptr;
    // The first match in order of adding wins. Control tools match by message target, rectangle
    // tools only when the target is 0.
    for (const Tool& t : m_tools) {
        if (t.isWindow ? (msg.target != 0 && t.id == msg.target)
                       : (msg.target == 0 && t.rect.Contains(msg.pt.x, msg.pt.y))) {
            tool = &t;
            break;
        }
    }
    if (!tool || !m_active) {
        Pop();
        return;
    }
    // Moving within the same tool neither asks for the text again nor redraws the tip.
    if (tool->id == m_shown) return;
    Text text;
    if (!m_parent->RequestToolTipText(tool->id, text) || text.empty()) {
        Pop();
        return;
    }
    m_shown = tool->id;
    m_text = text;
    RECT r = tool->isWindow ? m_parent->ControlRect(tool->id) : tool->rect;
    if (m_parent->View()) m_parent->View()->ShowToolTip(tool->id, m_text, r);
}

bool RelayToolTipForDisabledChild(const Message& msg, CDialog& dialog, CToolTipCtrl& toolTip) {
    for (const auto& c : dialog.Controls()) {
        if (c->enabled || !c->visible) continue;
        RECT r = PixelRect(*c);
        if (!r.Contains(msg.pt.x, msg.pt.y)) continue;
        Message relayed = msg;
        relayed.target = c->id;
        // The point becomes relative to the child: (50, 30) over a child at (40, 20) is relayed as
        // (10, 10).
        relayed.pt = {msg.pt.x - r.left, msg.pt.y - r.top};
        toolTip.RelayEvent(relayed);
        return true;
    }
    return false;
}

}  // namespace ui
