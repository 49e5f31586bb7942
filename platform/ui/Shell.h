// The shell: everything a person answers. Dialog code never talks to a
// window system; it asks the current shell to run a dialog modally, show a
// message box, ask for files, track a pop-up menu, open help or show the wait
// cursor.
//
// Shells, chosen by text (each program reads a variable of its own; the
// launch panel reads DRS160GW_UI):
//   fltk          real windows (built in platform/ui_fltk; needs a display)
//   script:FILE   answers and clicks read from FILE, a transcript written
//                 (ScriptShell.h)
//   none          no display: message boxes go to standard error and take
//                 their default answer; a dialog, file request or menu fails
//                 with a clear message and is cancelled
//
// Besides modal dialogs, a program may show windows without a modal loop
// (CDialog::Create, then ShowWindow): the shell keeps them on screen while
// the program runs an application loop (RunApplicationLoop, until
// EndApplicationLoop) or pumps events itself (PumpEvents) during long work.
// Several such windows may be shown at once; a modal dialog, a message box
// or a file request may open over them.
#pragma once

#include "Dialog.h"
#include "Resources.h"
#include "UiTypes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ui {

struct MessageBoxRequest {
    Text text;
    Text caption;
    std::uint32_t type = MB_OK;
    CWnd* owner = nullptr;
};

// The buttons of a style, left to right, and the answer a box gives when
// nobody answers it (its default button).
std::vector<int> MessageBoxButtons(std::uint32_t type);
int DefaultAnswer(std::uint32_t type);
const char* AnswerName(int answer) noexcept;  // "OK", "Cancel", "Yes", ...
// The answer for a name (any case); 0 when unknown.
int AnswerFromName(std::string_view name) noexcept;

struct FileFilter {
    Text description;
    Text patterns;  // "*.apt*;*.cl*"
};
// "Text|*.a;*.b|All|*.*||" as pairs; a missing pattern after a description
// gives an empty one.
std::vector<FileFilter> ParseFilter(TextView filter);
// Whether a file name matches one of the ';' separated patterns ('*' and
// '?', any case).
bool MatchesPatterns(TextView name, TextView patterns);

struct FileDialogRequest {
    bool open = true;  // false: a save dialog
    std::uint32_t flags = 0;  // OFN_*
    Text filter;              // "a|b||"
    int filterIndex = 1;      // 1-based; the chosen one on return
    Text initialDir;
    Text title;       // empty: "Open" or "Save As"
    Text defaultExt;  // without the dot; appended to a typed name that has none
    Text fileName;    // proposed name
    CWnd* owner = nullptr;
    CDialog* extra = nullptr;  // a child panel shown inside the file dialog
    // A folder chooser instead of a file request: one folder is chosen, and
    // it is handed over as a host path with "/" (the filter, flags and
    // extension are not used).
    bool folder = false;
    // Answer: full paths (several only with OFN_ALLOWMULTISELECT).
    std::vector<Text> paths;
};

class Shell {
public:
    virtual ~Shell();
    virtual const char* Name() const noexcept = 0;

    // Shows the dialog and feeds it what the person does until it ends. The
    // dialog is Open already and is Closed by the caller; the shell sets its
    // view, calls InitDialog once the window exists (not yet shown), shows
    // it, and clears the view before returning. Returns false, without
    // InitDialog, when the dialog cannot be shown at all.
    virtual bool RunModal(CDialog& dialog) = 0;
    // The button pressed (IDOK, IDYES ...).
    virtual int MessageBox(const MessageBoxRequest& request) = 0;
    // True when the person chose (request.paths filled), false on cancel.
    virtual bool ChooseFile(FileDialogRequest& request) = 0;
    // The command chosen from a pop-up (0: none). `at` is in screen pixels.
    virtual int TrackPopupMenu(const std::vector<MenuItem>& items, POINT at, CWnd* owner) = 0;
    virtual void ShowHelp(TextView helpFile, std::uint32_t context) = 0;
    virtual void SetWaitCursor(bool on);
    virtual SIZE DesktopSize() const;

    // ---- windows shown without a modal loop ---------------------------------
    // Makes the window of an Open dialog, hidden: sets its view and calls
    // InitDialog. False, without InitDialog, when this shell cannot show such
    // windows (the none shell says so on standard error).
    virtual bool CreateModeless(CDialog& dialog);
    // Shows or hides a window made by CreateModeless.
    virtual void ShowModeless(CDialog& dialog, bool show);
    // Takes the window away (hidden first when shown) and clears the view;
    // the caller Closes the dialog afterwards.
    virtual void DestroyModeless(CDialog& dialog);
    // Delivers what the person does to the windows until EndLoop; returns the
    // code given to EndLoop, or -1 when this shell has no loop or ended it
    // itself (the scripted shell when its lines run out).
    virtual int RunLoop();
    virtual void EndLoop(int code);
    // Repaints and delivers what the person did so far, without waiting.
    virtual void Pump();
};

// The shell every dialog and box uses. When none was set, the first use
// makes one from DRS160GW_UI (MakeShellFromEnvironment).
Shell& CurrentShell();
Shell* ExistingShell() noexcept;  // the current shell without making one (nullptr: none)
void SetShell(std::unique_ptr<Shell> shell);
std::unique_ptr<Shell> TakeShell();  // removes the current shell (nullptr when none)

// Makes the shell a text names ("fltk", "script:FILE", "none"); an empty text
// names the default (fltk when DISPLAY is set and the FLTK shell is built
// in, else none). nullptr, with the reason in `error`, when it cannot be made.
// `variable` is the setting that chose the shell: the transcript of a
// scripted shell goes to the path in `variable` + "_TRANSCRIPT" when that is
// set (else FILE.transcript), and the none shell names `variable` in its
// messages.
std::unique_ptr<Shell> MakeShell(std::string_view spec, std::string* error = nullptr,
                                 std::string_view variable = "DRS160GW_UI");
// MakeShell with the value of an environment variable; when that shell
// cannot be made the reason goes to standard error and the none shell is used.
std::unique_ptr<Shell> MakeShellFromEnvironment(const char* variable = "DRS160GW_UI");

using ShellMaker = std::unique_ptr<Shell> (*)(std::string_view argument, std::string* error);
// Makes a shell known by name (the FLTK shell registers itself as "fltk").
void RegisterShell(std::string name, ShellMaker maker);
bool IsShellRegistered(std::string_view name);

std::unique_ptr<Shell> MakeNoneShell(std::string_view variable = "DRS160GW_UI");

// The program's title (the caption of boxes without one; until it is set,
// the program's file name) and help file.
void SetAppTitle(Text title);
const Text& AppTitle();
void SetHelpFile(Text path);
const Text& HelpFile();

// Message boxes through the current shell.
int MessageBox(CWnd* owner, TextView text, TextView caption, std::uint32_t type);
int AfxMessageBox(TextView text, std::uint32_t type = MB_OK);
int AfxMessageBox(std::uint32_t stringId, std::uint32_t type = MB_OK);

// The application loop and the event pump of the current shell.
int RunApplicationLoop();
void EndApplicationLoop(int code);
void PumpEvents();

// A folder chooser over `owner`: true with the chosen folder (a host path
// with "/") in `path`, false when cancelled. `path` also gives the folder
// the chooser starts in.
bool ChooseFolder(CWnd* owner, TextView title, Text& path);

// The wait cursor: shown while at least one is begun.
void BeginWaitCursor();
void EndWaitCursor();
class CWaitCursor {
public:
    CWaitCursor() { BeginWaitCursor(); }
    ~CWaitCursor() { EndWaitCursor(); }
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;
};

constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
int GetSystemMetrics(int index);

// The file dialog of the class library.
class CFileDialog {
public:
    CFileDialog(bool openFileDialog, TextView defaultExt = {}, TextView fileName = {}, std::uint32_t flags = 0,
                TextView filter = {}, CWnd* parent = nullptr);
    // IDOK or IDCANCEL.
    std::intptr_t DoModal();
    Text GetPathName() const;  // the first chosen path
    Text GetFileName() const;  // its name after the last '\' or '/'
    Text GetFileExt() const;
    const std::vector<Text>& GetPathNames() const noexcept { return m_request.paths; }

    FileDialogRequest m_request;  // set initialDir, title, extra before DoModal
};

// Menus of the current resources, and pop-up menus made at run time.
constexpr unsigned MF_STRING = 0x0;
constexpr unsigned MF_BYCOMMAND = 0x0;
constexpr unsigned MF_GRAYED = 0x1;
constexpr unsigned MF_CHECKED = 0x8;
constexpr unsigned MF_POPUP = 0x10;
constexpr unsigned MF_BYPOSITION = 0x400;
constexpr unsigned MF_SEPARATOR = 0x800;
constexpr unsigned TPM_LEFTALIGN = 0x0;
constexpr unsigned TPM_RIGHTBUTTON = 0x2;
constexpr unsigned TPM_RETURNCMD = 0x100;

class CMenu {
public:
    CMenu() = default;
    bool LoadMenu(int menuId);
    bool CreatePopupMenu();
    // The pop-up at a position of the menu (nullptr when none), as a menu of
    // its own that can be changed and tracked; it lives as long as this one.
    CMenu* GetSubMenu(int position);
    int GetMenuItemCount() const noexcept { return static_cast<int>(m_items.size()); }
    bool InsertMenu(int position, unsigned flags, int id, TextView text);
    bool AppendMenu(unsigned flags, int id = 0, TextView text = {});
    bool DeleteMenu(int position, unsigned flags);
    int GetMenuItemID(int position) const;  // -1 for a pop-up or a bad position
    Text GetMenuString(int position) const;
    // Opens the pop-up at screen x, y. Without TPM_RETURNCMD the chosen
    // command is sent to the owner dialog and the result is whether one was
    // chosen; with it the result is the command (0: none).
    int TrackPopupMenu(unsigned flags, int x, int y, CWnd* owner);
    void DestroyMenu() noexcept;

    const std::vector<MenuItem>& Items() const noexcept { return m_items; }

private:
    std::vector<MenuItem> m_items;
    std::map<int, std::unique_ptr<CMenu>> m_subMenus;  // made by GetSubMenu, one per position
};

}  // namespace ui
