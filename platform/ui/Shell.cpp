/*
 * Keeps the one shell of the process and routes message boxes, file requests, menus, the wait
 * cursor and event loops to it. The shell is made on first use from an environment variable,
 * unless SetShell put one in place before. Making it goes through MakeShell, which picks a
 * registered maker, the scripted shell or the none shell, and falls back to the none shell when
 * the variable's choice fails. A maker must therefore be registered before the first box or
 * dialog, or the choice is made without it. The file dialog and menu classes hold their own data
 * and reach the shell only when they are run.
 */
#include "Shell.h"

#include "ScriptShell.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>

namespace ui {

namespace {

// A static inside a function is built at the first call, so RegisterShell works even from another
// source file's static initializer, before main. std::less<> lets find take a string_view without
// building a string.
std::map<std::string, ShellMaker, std::less<>>& Makers() {
    static std::map<std::string, ShellMaker, std::less<>> makers;
    return makers;
}

// Null until SetShell or CurrentShell fills it, and null again after TakeShell.
std::unique_ptr<Shell>& Current() {
    static std::unique_ptr<Shell> shell;
    return shell;
}

Text& TitleText() {
    static Text title;
    return title;
}

Text& HelpText() {
    static Text help;
    return help;
}

int& WaitDepth() {
    static int depth = 0;
    return depth;
}

// The program's name for messages on standard error.
std::string ProgramName() {
    // An empty title means none was set; the C library's short name of the running program stands
    // in.
    if (!TitleText().empty()) return ToUtf8(TitleText());
    return program_invocation_short_name;
}

// Each line break character becomes one blank, so a title with "\r\n" in it gives two blanks and
// the message stays on one line.
std::string OneLine(TextView text) {
    std::string s = ToUtf8(text);
    for (auto& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

// The shell for runs without a display. It keeps the base class's RunLoop, which returns -1 at
// once, so a program that enters its application loop comes straight back instead of waiting.
class NoneShell final : public Shell {
public:
    explicit NoneShell(std::string_view variable) : m_variable(variable) {}
    const char* Name() const noexcept override { return "none"; }

    bool RunModal(CDialog& dialog) override {
        NeedsDisplay(dialog);
        return false;
    }

    bool CreateModeless(CDialog& dialog) override {
        NeedsDisplay(dialog);
        return false;
    }

    int MessageBox(const MessageBoxRequest& request) override {
        int answer = DefaultAnswer(request.type);
        // The free function MessageBox has filled the caption already; the test here covers a
        // request handed to the shell directly. The text keeps its line breaks.
        std::cerr << ToUtf8(request.caption.empty() ? AppTitle() : request.caption) << ": " << ToUtf8(request.text)
                  << " [" << AnswerName(answer) << "]\n";
        return answer;
    }

    bool ChooseFile(FileDialogRequest& request) override {
        Text title = request.title.empty() ? Text(request.open ? u"Open" : u"Save As") : request.title;
        std::cerr << ProgramName() << ": the file dialog \"" << OneLine(title)
                  << "\" needs a display; it is cancelled\n";
        return false;
    }

    int TrackPopupMenu(const std::vector<MenuItem>&, POINT, CWnd*) override {
        std::cerr << ProgramName() << ": a pop-up menu needs a display; nothing is chosen\n";
        return 0;
    }

    void ShowHelp(TextView helpFile, std::uint32_t context) override {
        // "0x", at most eight hex digits of a 32-bit context and the closing zero need 11
        // characters, so 16 are enough.
        char ctx[16];
        std::snprintf(ctx, sizeof ctx, "0x%X", context);
        std::cerr << ProgramName() << ": help \"" << ToUtf8(helpFile) << "\" context " << ctx
                  << " cannot be shown without a display\n";
    }

private:
    void NeedsDisplay(const CDialog& dialog) const {
        std::cerr << ProgramName() << ": the dialog \"" << OneLine(dialog.GetWindowText()) << "\" ("
                  << dialog.TemplateId() << ") needs a display: set DISPLAY for windows, or " << m_variable
                  << "=script:FILE to drive it from a script\n";
    }
    std::string m_variable;
};

// Strips blanks and tabs only. Text made of nothing else gives an empty string, which MakeShell
// takes as a request for the default shell.
std::string Trim(std::string_view s) {
    std::size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return std::string(s.substr(a, b - a));
}

}  // namespace

Shell::~Shell() = default;
void Shell::SetWaitCursor(bool) {}
SIZE Shell::DesktopSize() const { return {1280, 1024}; }
bool Shell::CreateModeless(CDialog&) { return false; }
void Shell::ShowModeless(CDialog&, bool) {}
// Even a shell without modeless windows must drop the view here, because the caller closes the
// dialog next.
void Shell::DestroyModeless(CDialog& dialog) { dialog.SetView(nullptr); }
int Shell::RunLoop() { return -1; }
void Shell::EndLoop(int) {}
void Shell::Pump() {}

int RunApplicationLoop() { return CurrentShell().RunLoop(); }
void EndApplicationLoop(int code) { CurrentShell().EndLoop(code); }
void PumpEvents() { CurrentShell().Pump(); }

bool ChooseFolder(CWnd* owner, TextView title, Text& path) {
    FileDialogRequest request;
    request.folder = true;
    request.title.assign(title);
    request.initialDir = path;
    request.owner = owner;
    // Both tests must pass before path is written, so a cancelled chooser leaves the caller's
    // starting folder untouched.
    if (!CurrentShell().ChooseFile(request) || request.paths.empty()) return false;
    path = request.paths.front();
    return true;
}

Shell& CurrentShell() {
    auto& s = Current();
    // MakeShellFromEnvironment falls back to the none shell and so gives no null, which the
    // dereference below relies on.
    if (!s) s = MakeShellFromEnvironment();
    return *s;
}

Shell* ExistingShell() noexcept { return Current().get(); }

// Destroys the shell that was current, so references from CurrentShell end here. Setting a null
// pointer makes the next use build a shell from the environment again.
void SetShell(std::unique_ptr<Shell> shell) { Current() = std::move(shell); }

std::unique_ptr<Shell> TakeShell() { return std::move(Current()); }

// A second registration under the same name replaces the first.
void RegisterShell(std::string name, ShellMaker maker) { Makers().insert_or_assign(std::move(name), maker); }

bool IsShellRegistered(std::string_view name) { return Makers().find(name) != Makers().end(); }

std::unique_ptr<Shell> MakeNoneShell(std::string_view variable) { return std::make_unique<NoneShell>(variable); }

std::unique_ptr<Shell> MakeShell(std::string_view specText, std::string* error, std::string_view variable) {
    std::string spec = Trim(specText);
    if (spec.empty()) {
        const char* display = std::getenv("DISPLAY");
        if (display && *display && IsShellRegistered("fltk")) {
            std::string why;
            // Calls itself once with a spec that is not empty, so the inner call goes to the
            // registered maker and cannot come back to this branch. A failure is only reported,
            // and the none shell follows.
            if (auto s = MakeShell("fltk", &why)) return s;
            std::cerr << ProgramName() << ": no windows (" << why << "); continuing without a display\n";
        }
        return MakeNoneShell(variable);
    }
    if (spec == "none") return MakeNoneShell(variable);
    // rfind with position 0 looks only at the start, so this is a prefix test; the prefix is 7
    // characters long, hence substr(7).
    if (spec.rfind("script:", 0) == 0) {
        std::string file = spec.substr(7);
        if (file.empty()) {
            if (error) *error = "script: needs a file name (script:FILE)";
            return nullptr;
        }
        // With variable DRS160GW_UI the setting read is DRS160GW_UI_TRANSCRIPT. Unset or empty, a
        // script a.txt gets the transcript a.txt.transcript.
        const std::string transcriptVariable = std::string(variable) + "_TRANSCRIPT";
        const char* t = std::getenv(transcriptVariable.c_str());
        std::string transcript = (t && *t) ? std::string(t) : file + ".transcript";
        return ScriptShell::FromFile(file, transcript, error);
    }
    // "fltk:x" splits into the name "fltk" and the argument "x". Without a colon find gives npos,
    // the name is the whole spec and the argument is empty.
    std::string name = spec.substr(0, spec.find(':'));
    std::string argument = spec.size() > name.size() ? spec.substr(name.size() + 1) : std::string();
    auto it = Makers().find(name);
    if (it == Makers().end()) {
        if (error) {
            *error = name == "fltk" ? "the FLTK shell is not built into this program"
                                    : "unknown shell \"" + spec + "\" (fltk, script:FILE or none)";
        }
        return nullptr;
    }
    return it->second(argument, error);
}

std::unique_ptr<Shell> MakeShellFromEnvironment(const char* variable) {
    if (!variable) variable = "DRS160GW_UI";
    const char* value = std::getenv(variable);
    std::string why;
    // An unset variable is treated like an empty one and gives the default shell, not an error.
    auto shell = MakeShell(value ? value : "", &why, variable);
    if (!shell) {
        std::cerr << ProgramName() << ": " << variable << "=" << (value ? value : "") << ": " << why
                  << "; continuing without a display\n";
        shell = MakeNoneShell(variable);
    }
    return shell;
}

void SetAppTitle(Text title) { TitleText() = std::move(title); }
const Text& AppTitle() {
    // Until the program names itself, its file name is its title.
    static const Text fileName = FromUtf8(program_invocation_short_name);
    return TitleText().empty() ? fileName : TitleText();
}
void SetHelpFile(Text path) { HelpText() = std::move(path); }
const Text& HelpFile() { return HelpText(); }

// The order matters: DefaultAnswer uses the style's default button number as an index into this
// list. An unknown style gives a lone OK, so the list is not empty.
std::vector<int> MessageBoxButtons(std::uint32_t type) {
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO: return {IDYES, IDNO};
    case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
    default: return {IDOK};
    }
}

int DefaultAnswer(std::uint32_t type) {
    auto buttons = MessageBoxButtons(type);
    // The default button number sits in bits 8 and up. A yes/no box with 0x100 set gives index 1,
    // so No; a number past the last button falls back to the first.
    std::size_t index = (type & MB_DEFMASK) >> 8;
    if (index >= buttons.size()) index = 0;
    return buttons[index];
}

const char* AnswerName(int answer) noexcept {
    switch (answer) {
    case IDOK: return "OK";
    case IDCANCEL: return "Cancel";
    case IDABORT: return "Abort";
    case IDRETRY: return "Retry";
    case IDIGNORE: return "Ignore";
    case IDYES: return "Yes";
    case IDNO: return "No";
    default: return "?";
    }
}

int AnswerFromName(std::string_view name) noexcept {
    // Relies on the answers from IDOK to IDNO being consecutive numbers.
    for (int a = IDOK; a <= IDNO; ++a) {
        std::string_view n = AnswerName(a);
        // Equal lengths are required first, which keeps name[i] in range below. Setting bit 0x20
        // folds the case of ASCII letters, so "YES" finds IDYES.
        if (n.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < n.size() && same; ++i)
            same = (n[i] | 0x20) == (name[i] | 0x20);
        if (same) return a;
    }
    return 0;
}

int MessageBox(CWnd* owner, TextView text, TextView caption, std::uint32_t type) {
    MessageBoxRequest r;
    r.text.assign(text);
    r.caption = caption.empty() ? AppTitle() : Text(caption);
    r.type = type;
    r.owner = owner;
    return CurrentShell().MessageBox(r);
}

int AfxMessageBox(TextView text, std::uint32_t type) {
    // The class library gives a box without an icon the exclamation mark
    // (retry boxes excepted).
    if ((type & MB_ICONMASK) == 0) {
        // An icon the caller chose is kept; only the four styles listed here get the default one.
        std::uint32_t set = type & MB_TYPEMASK;
        if (set == MB_OK || set == MB_OKCANCEL || set == MB_YESNO || set == MB_YESNOCANCEL) type |= MB_ICONEXCLAMATION;
    }
    return MessageBox(nullptr, text, {}, type);
}

int AfxMessageBox(std::uint32_t stringId, std::uint32_t type) { return AfxMessageBox(LoadString(stringId), type); }

void BeginWaitCursor() {
    // Only the step from 0 to 1 reaches the shell. Two nested begins turn the cursor on once, and
    // it goes off at the second end.
    if (WaitDepth()++ == 0) CurrentShell().SetWaitCursor(true);
}

void EndWaitCursor() {
    // An end without a begin is ignored, so the count cannot go below zero and upset later pairs.
    if (WaitDepth() == 0) return;
    if (--WaitDepth() == 0) CurrentShell().SetWaitCursor(false);
}

int GetSystemMetrics(int index) {
    SIZE s = CurrentShell().DesktopSize();
    if (index == SM_CXSCREEN) return s.cx;
    if (index == SM_CYSCREEN) return s.cy;
    return 0;
}

// ---- file dialogs --------------------------------------------------------------

std::vector<FileFilter> ParseFilter(TextView filter) {
    std::vector<FileFilter> out;
    std::vector<Text> parts;
    std::size_t start = 0;
    // Using <= keeps the empty part after a final bar, and makes an empty filter one empty part.
    // "Text|*.a|All|*.*||" gives Text, *.a, All, *.* and two empty parts; the pair loop stops at
    // the first empty description and returns two filters.
    while (start <= filter.size()) {
        std::size_t bar = filter.find(u'|', start);
        if (bar == TextView::npos) bar = filter.size();
        parts.emplace_back(filter.substr(start, bar - start));
        start = bar + 1;
    }
    for (std::size_t i = 0; i < parts.size(); i += 2) {
        if (parts[i].empty()) break;  // "||" ends the list
        out.push_back({parts[i], i + 1 < parts.size() ? parts[i + 1] : Text{}});
    }
    return out;
}

namespace {

// Matches without recursion by remembering the last star and where its run began. On a mismatch
// the star takes one more character and matching resumes behind it. For "a.b.c" and "*.c" the
// first dot matches but b is not c, so the star grows until it covers "a.b" and ".c" fits.
// Characters left over with no star to grow mean failure; at the end only stars may remain in the
// pattern.
bool Glob(TextView name, TextView pattern) {
    std::size_t n = 0, p = 0, star = TextView::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || UpperChar(pattern[p]) == UpperChar(name[n]))) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            mark = n;
        } else if (star != TextView::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

}  // namespace

bool MatchesPatterns(TextView name, TextView patterns) {
    std::size_t start = 0;
    while (start <= patterns.size()) {
        std::size_t semi = patterns.find(u';', start);
        if (semi == TextView::npos) semi = patterns.size();
        TextView p = patterns.substr(start, semi - start);
        while (!p.empty() && p.front() == u' ') p.remove_prefix(1);
        // "*.*" is taken as every name, also one without a dot, which Glob would refuse. An empty
        // pattern matches nothing, so an empty list gives false.
        if (p == u"*.*" || p == u"*" || (!p.empty() && Glob(name, p))) return true;
        start = semi + 1;
    }
    return false;
}

CFileDialog::CFileDialog(bool openFileDialog, TextView defaultExt, TextView fileName, std::uint32_t flags,
                         TextView filter, CWnd* parent) {
    m_request.open = openFileDialog;
    m_request.defaultExt.assign(defaultExt);
    // The dot is dropped because DoModal puts one in itself: ".txt" and "txt" both end up adding
    // ".txt".
    if (!m_request.defaultExt.empty() && m_request.defaultExt.front() == u'.') m_request.defaultExt.erase(0, 1);
    m_request.fileName.assign(fileName);
    m_request.flags = flags;
    m_request.filter.assign(filter);
    m_request.owner = parent;
}

std::intptr_t CFileDialog::DoModal() {
    m_request.paths.clear();
    // A shell that reports success without a path counts as cancelled. Paths are cleared before
    // and after, so an earlier choice does not survive a cancel.
    if (!CurrentShell().ChooseFile(m_request) || m_request.paths.empty()) {
        m_request.paths.clear();
        return IDCANCEL;
    }
    if (!m_request.defaultExt.empty()) {
        for (Text& p : m_request.paths) {
            std::size_t slash = p.find_last_of(u"\\/");
            std::size_t dot = p.rfind(u'.');
            // A dot before the last slash belongs to a folder: in C:\a.b\file the dot is at 4 and
            // the slash at 6, so the extension is added. A name ending in a dot is left alone.
            if (dot == Text::npos || (slash != Text::npos && dot < slash)) p += u'.' + m_request.defaultExt;
        }
    }
    return IDOK;
}

Text CFileDialog::GetPathName() const { return m_request.paths.empty() ? Text{} : m_request.paths.front(); }

Text CFileDialog::GetFileName() const {
    Text p = GetPathName();
    std::size_t slash = p.find_last_of(u"\\/");
    return slash == Text::npos ? p : p.substr(slash + 1);
}

Text CFileDialog::GetFileExt() const {
    // Works on the bare file name, so a dot in a folder name is not taken for an extension;
    // "a.tar.gz" gives "gz".
    Text n = GetFileName();
    std::size_t dot = n.rfind(u'.');
    return dot == Text::npos ? Text{} : n.substr(dot + 1);
}

// ---- menus -----------------------------------------------------------------------

bool CMenu::LoadMenu(int menuId) {
    const MenuTemplate* m = AppResources().FindMenu(menuId);
    if (!m) return false;
    // Done only after the lookup succeeded, so a failed load keeps the old menu. The items are
    // then copied, and later changes leave the resource as it was.
    DestroyMenu();
    m_items = m->items;
    return true;
}

bool CMenu::CreatePopupMenu() {
    DestroyMenu();
    return true;
}

void CMenu::DestroyMenu() noexcept {
    m_items.clear();
    m_subMenus.clear();
}

CMenu* CMenu::GetSubMenu(int position) {
    if (position < 0 || position >= GetMenuItemCount()) return nullptr;
    const MenuItem& item = m_items[static_cast<std::size_t>(position)];
    if (!item.isPopup) return nullptr;
    // Made at the first request and kept, so asking again for the same position gives the same
    // menu with its changes. It holds a copy of the pop-up's items; the item in this menu does not
    // follow those changes.
    auto& sub = m_subMenus[position];
    if (!sub) {
        sub = std::make_unique<CMenu>();
        sub->m_items = item.popup;
    }
    return sub.get();
}

namespace {

MenuItem MakeItem(unsigned flags, int id, TextView text) {
    MenuItem item;
    item.separator = (flags & MF_SEPARATOR) != 0;
    item.grayed = (flags & MF_GRAYED) != 0;
    item.checked = (flags & MF_CHECKED) != 0;
    // A separator ignores the id and text passed in and keeps the defaults of MenuItem.
    if (!item.separator) {
        item.id = id;
        item.text.assign(text);
    }
    return item;
}

}  // namespace

bool CMenu::InsertMenu(int position, unsigned flags, int id, TextView text) {
    std::size_t at = m_items.size();
    // By position, a number outside the menu, such as -1, means append. Otherwise position is a
    // command id: the new item goes before the first item carrying it, and nothing is inserted
    // when there is none.
    if (flags & MF_BYPOSITION) {
        if (position >= 0 && position < GetMenuItemCount()) at = static_cast<std::size_t>(position);
    } else {
        at = 0;
        while (at < m_items.size() && m_items[at].id != position) ++at;
        if (at == m_items.size()) return false;
    }
    m_items.insert(m_items.begin() + static_cast<std::ptrdiff_t>(at), MakeItem(flags, id, text));
    // The cached pop-ups are keyed by position, and positions after the insertion have shifted.
    // Pointers from GetSubMenu are invalid from here on and must be fetched again.
    m_subMenus.clear();
    return true;
}

bool CMenu::AppendMenu(unsigned flags, int id, TextView text) {
    // Existing positions do not move, so the cached pop-ups and pointers to them stay valid.
    m_items.push_back(MakeItem(flags, id, text));
    return true;
}

bool CMenu::DeleteMenu(int position, unsigned flags) {
    std::size_t at = 0;
    if (flags & MF_BYPOSITION) {
        if (position < 0 || position >= GetMenuItemCount()) return false;
        at = static_cast<std::size_t>(position);
    } else {
        while (at < m_items.size() && (m_items[at].id != position || m_items[at].separator)) ++at;
        if (at == m_items.size()) return false;
    }
    m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(at));
    // Later items move down one position, so the cache is dropped as in InsertMenu.
    m_subMenus.clear();
    return true;
}

int CMenu::GetMenuItemID(int position) const {
    if (position < 0 || position >= GetMenuItemCount()) return -1;
    const MenuItem& item = m_items[static_cast<std::size_t>(position)];
    if (item.isPopup) return -1;
    // A separator gives 0, which callers can tell from the -1 of a pop-up or bad position.
    return item.separator ? 0 : item.id;
}

Text CMenu::GetMenuString(int position) const {
    if (position < 0 || position >= GetMenuItemCount()) return {};
    return m_items[static_cast<std::size_t>(position)].text;
}

int CMenu::TrackPopupMenu(unsigned flags, int x, int y, CWnd* owner) {
    int command = CurrentShell().TrackPopupMenu(m_items, {x, y}, owner);
    if (flags & TPM_RETURNCMD) return command;
    if (command != 0 && owner) {
        // The owner may be a dialog itself or a window inside one; in the second case the command
        // goes to its parent dialog. With neither, the command is dropped but the result still
        // says that something was chosen.
        CDialog* dialog = dynamic_cast<CDialog*>(owner);
        if (!dialog) dialog = owner->GetParentDialog();
        if (dialog) dialog->UserCommand(command);
    }
    return command != 0 ? 1 : 0;
}

}  // namespace ui
