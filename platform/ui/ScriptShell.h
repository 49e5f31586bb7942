// The scripted shell: dialogs are driven and boxes answered by the lines of
// a script, and every dialog opened, box shown, file requested, menu tracked
// and tip shown is written to a transcript. The language is described on the
// launch panel's page (docs/drs160gw.md, "Scripted shell"). Nothing waits: a
// box no line answers takes its default button, a file request or menu with
// no answer is cancelled, and a dialog the script does not expect (or whose
// lines run out) is cancelled; each of these is logged.
//
// Windows shown without a modal loop: the application loop takes the next
// `dialog NAME` block and runs it on that window (which must be shown); an
// event pump runs the next block when it names a shown window and returns
// otherwise. When the lines run out during the loop, every shown window gets
// its close callback, with a note, so a run never waits. Their showing and
// hiding, and each change of a label's text, an image or a progress position,
// go to the transcript. A `run "PROGRAM" "ARG"...` line starts a program
// (argv, no shell), waits for it and logs its exit code, just before the line
// after it is used.
#pragma once

#include "Shell.h"

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ui {

class ScriptShell final : public Shell {
public:
    // The script is read whole; the transcript is kept in memory and, when a
    // path is given, written there line by line ("-" is standard error).
    static std::unique_ptr<ScriptShell> FromFile(const std::string& scriptPath, const std::string& transcriptPath,
                                                 std::string* error);
    static std::unique_ptr<ScriptShell> FromText(std::string_view script, const std::string& transcriptPath = {});
    ~ScriptShell() override;

    const char* Name() const noexcept override { return "script"; }
    bool RunModal(CDialog& dialog) override;
    int MessageBox(const MessageBoxRequest& request) override;
    bool ChooseFile(FileDialogRequest& request) override;
    int TrackPopupMenu(const std::vector<MenuItem>& items, POINT at, CWnd* owner) override;
    void ShowHelp(TextView helpFile, std::uint32_t context) override;
    void SetWaitCursor(bool on) override;
    SIZE DesktopSize() const override { return m_desktop; }
    bool CreateModeless(CDialog& dialog) override;
    void ShowModeless(CDialog& dialog, bool show) override;
    void DestroyModeless(CDialog& dialog) override;
    int RunLoop() override;
    void EndLoop(int code) override;
    void Pump() override;

    const std::string& Transcript() const noexcept { return m_transcript; }
    // Failed "expect" lines and script faults (bad lines, unused answers).
    int Failures() const noexcept { return m_failures; }
    // Lines not used yet.
    std::size_t Remaining() const noexcept { return m_lines.size() - m_next; }

    // Writes a line to the transcript at the current depth (used by the
    // dialog views of this shell).
    void Log(const std::string& line);
    // How the transcript names a dialog and a control: the name, else the id.
    static std::string DialogLabel(const CDialog& dialog);
    static std::string ControlLabel(const Control& control);

private:
    struct Line {
        int number;
        std::vector<std::string> words;  // quoted words unquoted, escapes resolved
        std::string raw;
    };
    // A window shown without a modal loop, from Create to DestroyWindow.
    struct Window {
        CDialog* dialog = nullptr;
        std::unique_ptr<DialogView> view;
        std::uint64_t serial = 0;      // tells a window from a later one at the same address
        std::uint64_t shownOrder = 0;  // when it was last shown; 0: hidden
    };
    ScriptShell() = default;
    bool ParseScript(std::string_view script, std::string* error);
    // The next line, after running the `run` lines before it.
    const Line* Peek();
    void RunProgram(const Line& line);
    bool RunAction(CDialog& dialog, const Line& line);
    bool Expect(CDialog& dialog, const Line& line);
    void Fault(const Line& line, const std::string& why);
    // A control word of a line: an id, or a control's name in the dialog.
    bool ResolveId(const CDialog& dialog, const std::string& word, int& id) const;
    Window* FindWindow(const CDialog& dialog);
    // The shown window a `dialog` line names (the last shown of that name).
    Window* FindShown(const std::string& word);
    bool IsShownWindow(std::uint64_t serial, const CDialog* dialog) const;
    void RunBlock(CDialog& dialog, const Line& header);
    std::string Echo(const Line& line) const;

    std::vector<Window> m_windows;
    std::uint64_t m_serial = 0;
    std::uint64_t m_showCount = 0;
    bool m_loopRunning = false;
    bool m_loopEnded = false;
    int m_loopCode = -1;

    std::vector<Line> m_lines;
    std::size_t m_next = 0;
    std::string m_transcript;
    std::unique_ptr<std::ofstream> m_file;
    bool m_toStderr = false;
    int m_depth = 0;
    int m_failures = 0;
    int m_waitDepth = 0;
    SIZE m_desktop{1280, 1024};
};

// Quoting for the transcript: the text in double quotes with C escapes.
std::string Quote(TextView text);

}  // namespace ui
