// Tool tips in the model: a tool-tip control of a dialog with tools for
// controls (by id) and for rectangles of the dialog, whose texts are asked
// for through the dialog's message map (MapToolTipText). Mouse messages
// relayed to it pick the tool under the pointer; the dialog's shell shows the
// tip.
#pragma once

#include "Dialog.h"

#include <cstdint>
#include <vector>

namespace ui {

constexpr std::uint32_t TTS_ALWAYSTIP = 0x01;
constexpr std::uint32_t TTS_NOPREFIX = 0x02;
constexpr std::uint32_t TTS_BALLOON = 0x40;
constexpr int TTDT_AUTOPOP = 2;
constexpr int TTDT_INITIAL = 3;

class CToolTipCtrl {
public:
    CToolTipCtrl() = default;
    ~CToolTipCtrl();
    CToolTipCtrl(const CToolTipCtrl&) = delete;
    CToolTipCtrl& operator=(const CToolTipCtrl&) = delete;

    bool Create(CDialog* parent, std::uint32_t style = 0);
    void DestroyWindow() noexcept;
    bool IsCreated() const noexcept { return m_parent != nullptr; }
    void SetMaxTipWidth(int pixels) noexcept { m_maxWidth = pixels; }
    int GetMaxTipWidth() const noexcept { return m_maxWidth; }
    void SetDelayTime(int which, int milliseconds) noexcept;
    int GetDelayTime(int which) const noexcept;
    std::uint32_t Style() const noexcept { return m_style; }

    // A tool for a control; its text is asked for when it is shown.
    bool AddTool(int controlId);
    bool AddTool(const CWnd& control) { return AddTool(control.GetDlgCtrlID()); }
    // A tool for a rectangle of the dialog's client area (pixels).
    bool AddTool(int toolId, const RECT& rect);
    int GetToolCount() const noexcept { return static_cast<int>(m_tools.size()); }
    void Activate(bool active);
    bool IsActive() const noexcept { return m_active; }

    // A mouse message (move, left button down or up) for the tool under it.
    // A move over a tool shows that tool's tip; a button hides it.
    void RelayEvent(const Message& msg);
    // The tool shown now (0: none) and its text.
    int ShownTool() const noexcept { return m_shown; }
    const Text& ShownText() const noexcept { return m_text; }
    void Pop();

private:
    struct Tool {
        int id;
        bool isWindow;
        RECT rect;
    };
    CDialog* m_parent = nullptr;
    std::uint32_t m_style = 0;
    int m_maxWidth = -1;
    int m_autoPop = 5000;
    int m_initial = 500;
    bool m_active = false;
    std::vector<Tool> m_tools;
    int m_shown = 0;
    Text m_text;
};

// The relay for disabled controls: the first disabled, visible child of the
// dialog whose rectangle holds the mouse point (dialog client pixels) gets
// the message relayed to the tool tip as if the child had received it.
// Returns true when a child was found.
bool RelayToolTipForDisabledChild(const Message& msg, CDialog& dialog, CToolTipCtrl& toolTip);

}  // namespace ui
