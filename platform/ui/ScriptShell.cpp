/*
 * Plays the user for the program's dialogs, message boxes, file choosers and menus from a script,
 * and writes a transcript. ParseScript checks the text and fills m_lines; m_next is the one read
 * position that loops, blocks and answers share. RunModal and RunBlock pass a dialog's lines to
 * RunAction, whose calls into the dialog can come back here for a nested dialog or box that reads
 * on from the same position. A line is therefore stepped past before it is carried out. Log
 * indents by m_depth, and Fault counts failures.
 */
#include "ScriptShell.h"

#include "Tokens.h"

#include "Process.h"
#include "RegularFile.h"
#include "TextLine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <optional>
#include <iostream>
#include <set>
#include <sstream>

namespace ui {

namespace {

using detail::Word;

// Changes A-Z alone, so UTF-8 bytes stay intact. Verbs and keywords go through it, which makes
// them independent of case.
std::string Lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// These lines are consumed by MessageBox, ChooseFile and TrackPopupMenu. A dialog loop that meets
// one knows that nothing asked for it and reports a fault.
bool IsAnswerVerb(const std::string& v) { return v == "answer" || v == "file" || v == "menu"; }

// Verbs that act on the dialog (or a file dialog's panel), with their number
// of arguments (min, max).
struct VerbInfo {
    // Verbs are stored in lower case, since ParseScript lowers the script's word before comparing.
    const char* verb;
    int min;
    int max;
};
// The counts leave out the verb itself, so "key" with 2 has w[1] and w[2]. The methods below index
// those words without testing, so lowering a minimum here needs a test there.
constexpr VerbInfo kVerbs[] = {
    {"dialog", 1, 1}, {"end", 0, 0},      {"click", 1, 1},    {"text", 2, 2},    {"type", 2, 2},
    {"key", 2, 2},    {"select", 2, 2},   {"dropdown", 1, 1}, {"check", 2, 2},   {"focus", 1, 1},
    {"leave", 1, 1},  {"spin", 2, 3},     {"hover", 1, 2},    {"help", 1, 1},    {"command", 1, 1},
    {"close", 0, 0},  {"enter", 0, 0},    {"expect", 2, 4},   {"answer", 1, 1},  {"file", 1, 64},
    {"menu", 1, 1},   {"desktop", 2, 2},  {"run", 1, 64},
};

// How long a `run` line's program may take.
constexpr std::chrono::seconds kRunLimit{60};
// The longest script, in bytes.
constexpr std::size_t kScriptMax = 1 << 20;

// Takes a key's name in either case or a code from 1 to 255; an empty result means neither.
std::optional<unsigned> KeyFromName(const std::string& name) {
    static const std::pair<const char*, unsigned> keys[] = {
        {"up", VK_UP},         {"down", VK_DOWN},       {"left", VK_LEFT},     {"right", VK_RIGHT},
        {"home", VK_HOME},     {"end", VK_END},         {"pageup", VK_PRIOR},  {"pagedown", VK_NEXT},
        {"return", VK_RETURN}, {"escape", VK_ESCAPE},   {"tab", VK_TAB},       {"back", VK_BACK},
        {"delete", VK_DELETE}, {"f1", VK_F1},
    };
    std::string n = Lower(name);
    for (const auto& [k, v] : keys)
        if (n == k) return v;
    long long v = 0;
    if (detail::ParseInt(name, v) && v > 0 && v < 256) return static_cast<unsigned>(v);
    return std::nullopt;
}

// Accepts -1 to 65535 and leaves `id` untouched on failure.
bool ParseId(const std::string& s, int& id) {
    long long v = 0;
    if (!detail::ParseInt(s, v) || v < -1 || v > 0xFFFF) return false;
    id = static_cast<int>(v);
    return true;
}

// The longest result, "0xFFFFFFFF", takes 11 bytes with its terminator and fits the buffer.
std::string Hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

// The mask removes the button and default bits, so the icon is found whatever else the type holds.
const char* IconName(std::uint32_t type) {
    switch (type & MB_ICONMASK) {
    case MB_ICONHAND: return "stop";
    case MB_ICONQUESTION: return "question";
    case MB_ICONEXCLAMATION: return "exclamation";
    case MB_ICONASTERISK: return "information";
    default: return "none";
    }
}

// Judges by the first character alone, so "-x" looks numeric although ParseId refuses it.
// RunAction uses this to choose between "bad control id" and "no control".
bool LooksNumeric(const std::string& s) {
    return !s.empty() && ((s[0] >= '0' && s[0] <= '9') || s[0] == '-' || s[0] == '+');
}

// A word that is a number is an id; any other word is a name.
bool ParseNumber(const std::string& s, int& id) { return LooksNumeric(s) && ParseId(s, id); }

// Results other than OK and Cancel are written as their number.
std::string ResultName(std::intptr_t r) {
    if (r == IDOK) return "OK";
    if (r == IDCANCEL) return "Cancel";
    return std::to_string(r);
}

// Gives a script's path the separators that the program gets from a file dialog: "/tmp/a.txt"
// becomes "\tmp\a.txt".
Text ProgramForm(const std::string& utf8) {
    Text t = FromUtf8(utf8);
    for (auto& c : t)
        if (c == u'/') c = u'\\';
    return t;
}

// Logs what a dialog of this shell shows by itself (tool tips).
class ScriptView final : public DialogView {
public:
    // Lives on the stack of RunModal or ChooseFile, which detach it from the dialog before it goes
    // out of scope.
    explicit ScriptView(ScriptShell& shell) : m_shell(shell) {}
    void ControlChanged(int, unsigned) override {}
    void FocusChanged(int) override {}
    void ShowToolTip(int toolId, const Text& text, const RECT&) override {
        m_shell.Log("tip " + std::to_string(toolId) + " " + Quote(text));
    }
    void HideToolTip() override {}

private:
    ScriptShell& m_shell;
};

// The view of a window shown without a modal loop: logs what it shows.
class ModelessView final : public DialogView {
public:
    // Owned by the window's entry in m_windows; DestroyModeless detaches it before that entry is
    // erased.
    ModelessView(ScriptShell& shell, CDialog& dialog) : m_shell(shell), m_dialog(dialog) {}
    // `what` is a set of bits, so one call can log several lines. Text and images are logged for
    // statics, positions for progress bars; other changes leave no trace.
    void ControlChanged(int id, unsigned what) override {
        const Control* c = m_dialog.FindControl(id);
        if (!c) return;
        std::string head = ScriptShell::DialogLabel(m_dialog) + " " + ScriptShell::ControlLabel(*c);
        if ((what & change::Text) && c->kind == Kind::Static) m_shell.Log("label " + head + " " + Quote(c->text));
        if ((what & change::Image) && c->kind == Kind::Static) m_shell.Log("image " + head + " " + Quote(FromUtf8(c->image)));
        if ((what & change::Range) && c->kind == Kind::Progress) {
            // A range change can arrive with the position unmoved, so a line is written just for
            // the first position and for one that differs from the last: 40, 40, 50 gives two
            // lines.
            auto last = m_positions.find(id);
            if (last == m_positions.end() || last->second != c->pos) {
                m_positions[id] = c->pos;
                m_shell.Log("progress " + head + " " + std::to_string(c->pos));
            }
        }
    }
    void FocusChanged(int) override {}
    void ShowToolTip(int toolId, const Text& text, const RECT&) override {
        m_shell.Log("tip " + std::to_string(toolId) + " " + Quote(text));
    }
    void HideToolTip() override {}

private:
    ScriptShell& m_shell;
    CDialog& m_dialog;
    // The last logged position by control id; an id not in it has not been logged yet.
    std::map<int, int> m_positions;
};

}  // namespace

// Makes a text fit on one transcript line: line breaks, tabs, quotes and backslashes become
// escapes, so a"b is written as "a\"b". UTF-8 bytes pass through unchanged.
std::string Quote(TextView text) {
    std::string s = ToUtf8(text);
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

// Returns null with a reason in `error` if the script or the transcript file is unusable. A
// transcript path of "-" means standard error; an empty one keeps the transcript in memory.
std::unique_ptr<ScriptShell> ScriptShell::FromFile(const std::string& scriptPath, const std::string& transcriptPath,
                                                   std::string* error) {
    // Only a regular file is a script: a folder would read as an empty script
    // that answers nothing, a device or a FIFO might never end.
    const int fd = base::open_regular(scriptPath, O_RDONLY);
    if (fd < 0) {
        if (error)
            *error = "the script " + scriptPath + " cannot be read: " +
                     (errno == EINVAL ? std::string("it is not a regular file") : std::strerror(errno));
        return nullptr;
    }
    std::string text;
    char buf[65536];
    // Holds the last read's result after the loop: 0 at the end of the file, negative on an error.
    // An interrupted read is tried again rather than taken as either.
    ssize_t n = 0;
    // Read no further than one byte past the bound of a script.
    while (text.size() <= kScriptMax &&
           ((n = ::read(fd, buf, std::min(sizeof buf, kScriptMax + 1 - text.size()))) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    if (text.size() > kScriptMax) n = 0;
    // Saved before the close, which can set errno itself.
    const int readError = n < 0 ? errno : 0;
    ::close(fd);
    if (readError) {
        if (error) *error = "the script " + scriptPath + " cannot be read: " + std::strerror(readError);
        return nullptr;
    }
    // A script is a short text: a file longer than the bound is no script.
    if (text.size() > kScriptMax) {
        if (error) *error = "the script " + scriptPath + " is too long (more than " + std::to_string(kScriptMax) + " bytes)";
        return nullptr;
    }
    std::unique_ptr<ScriptShell> shell(new ScriptShell());
    std::string why;
    // A byte order mark would otherwise stick to the first word and make its verb unknown.
    if (!shell->ParseScript(base::skip_utf8_bom(text), &why)) {
        if (error) *error = scriptPath + ": " + why;
        return nullptr;
    }
    if (transcriptPath == "-") {
        shell->m_toStderr = true;
    } else if (!transcriptPath.empty()) {
        // Opened after the script has been accepted, so a faulty script does not empty an existing
        // transcript.
        shell->m_file = std::make_unique<std::ofstream>(transcriptPath, std::ios::binary | std::ios::trunc);
        if (!*shell->m_file) {
            if (error) *error = "the transcript " + transcriptPath + " cannot be written";
            return nullptr;
        }
    }
    return shell;
}

// Returns a shell even for a faulty script, unlike FromFile; the caller sees the fault as one
// failure and a line in the transcript.
std::unique_ptr<ScriptShell> ScriptShell::FromText(std::string_view script, const std::string& transcriptPath) {
    std::unique_ptr<ScriptShell> shell(new ScriptShell());
    std::string why;
    if (!shell->ParseScript(script, &why)) {
        // A test's own script: the fault shows in the transcript and the count.
        shell->m_lines.clear();
        // The lines before the fault were already stored, which is why they are cleared: none of a
        // faulty script is played.
        shell->m_failures = 1;
        shell->m_transcript = "script fault: " + why + "\n";
    }
    if (!transcriptPath.empty()) {
        shell->m_file = std::make_unique<std::ofstream>(transcriptPath, std::ios::binary | std::ios::trunc);
        // Writes what the transcript already holds, possibly the fault, because Log adds just the
        // lines that come later.
        if (*shell->m_file) *shell->m_file << shell->m_transcript << std::flush;
    }
    return shell;
}

ScriptShell::~ScriptShell() {
    // Windows that outlive the shell no longer report to it.
    for (auto& w : m_windows) {
        // The view is owned by the entry in m_windows and goes with it, so the dialog must let go
        // of it here.
        w.dialog->NoteShown(false);
        w.dialog->SetView(nullptr);
    }
    // Lines that were not reached are logged but not counted as a failure. The depth is reset so
    // that the note stands at the margin.
    if (m_next < m_lines.size()) {
        m_depth = 0;
        Log("unused: " + std::to_string(m_lines.size() - m_next) + " line(s) from line " +
            std::to_string(m_lines[m_next].number));
    }
}

// Checks every line's verb and argument count before a dialog opens, so such mistakes stop the
// whole script instead of showing up halfway. Lines without words still count towards the line
// number.
bool ScriptShell::ParseScript(std::string_view script, std::string* error) {
    int number = 0;
    std::size_t pos = 0;
    while (pos <= script.size()) {
        std::size_t end = script.find('\n', pos);
        if (end == std::string_view::npos) end = script.size();
        std::string_view raw = script.substr(pos, end - pos);
        pos = end + 1;
        ++number;
        std::vector<Word> words;
        std::string why;
        if (!detail::SplitWords(raw, words, &why)) {
            if (error) *error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
        if (words.empty()) {
            // Reaching the end of the text ends the loop here, as it does after a stored line and
            // after `desktop`.
            if (end == script.size()) break;
            continue;
        }
        std::string verb = Lower(words[0].text);
        const VerbInfo* info = nullptr;
        for (const auto& v : kVerbs)
            if (verb == v.verb) info = &v;
        int args = static_cast<int>(words.size()) - 1;
        if (!info) {
            if (error) *error = "line " + std::to_string(number) + ": unknown command '" + words[0].text + "'";
            return false;
        }
        if (args < info->min || args > info->max) {
            if (error) *error = "line " + std::to_string(number) + ": wrong number of arguments for " + verb;
            return false;
        }
        // Handled while parsing and not stored as a line, so it holds from the start of the run
        // wherever it stands; the last one wins.
        if (verb == "desktop") {
            long long w = 0, h = 0;
            if (!detail::ParseInt(words[1].text, w) || !detail::ParseInt(words[2].text, h) || w <= 0 || h <= 0 ||
                w > 100000 || h > 100000) {
                if (error) *error = "line " + std::to_string(number) + ": desktop WIDTH HEIGHT";
                return false;
            }
            m_desktop = {static_cast<int>(w), static_cast<int>(h)};
            if (end == script.size()) break;
            continue;
        }
        Line line;
        line.number = number;
        // Kept as written for the transcript and for fault messages; `words` has lost its closing
        // quotes by then.
        line.raw = std::string(raw);
        line.words.push_back(verb);
        // A quoted word keeps a leading '"' as a marker. That separates `file cancel`, which
        // cancels, from `file "cancel"`, which chooses a file of that name.
        for (std::size_t i = 1; i < words.size(); ++i)
            line.words.push_back(words[i].quoted ? "\"" + words[i].text : words[i].text);
        m_lines.push_back(std::move(line));
        if (end == script.size()) break;
    }
    return true;
}

// The transcript in memory gets each line, the file and standard error if they are set. The file
// is flushed per line, so it is complete up to the last event if the process stops abruptly.
void ScriptShell::Log(const std::string& line) {
    std::string s(static_cast<std::size_t>(m_depth) * 2, ' ');
    s += line;
    s += '\n';
    m_transcript += s;
    if (m_file) *m_file << s << std::flush;
    if (m_toStderr) std::cerr << s;
}

// Counts a failure and logs it with the script's line number; it does not stop the run, which goes
// on with the next line.
void ScriptShell::Fault(const Line& line, const std::string& why) {
    ++m_failures;
    Log("line " + std::to_string(line.number) + ": " + why);
}

// More than a look: `run` lines in front are carried out and stepped past here, whoever asks. The
// result is null at the end of the script. It points into m_lines, so it stays usable after m_next
// moves on.
const ScriptShell::Line* ScriptShell::Peek() {
    while (m_next < m_lines.size() && m_lines[m_next].words[0] == "run") {
        const Line& line = m_lines[m_next++];
        RunProgram(line);
    }
    return m_next < m_lines.size() ? &m_lines[m_next] : nullptr;
}

// The window's name if it has one, else its template id, in the same form that a `dialog` line
// takes.
std::string ScriptShell::DialogLabel(const CDialog& dialog) {
    const std::string& name = dialog.WindowName();
    return name.empty() ? std::to_string(dialog.TemplateId()) : name;
}

std::string ScriptShell::ControlLabel(const Control& control) {
    return control.name.empty() ? std::to_string(control.id) : control.name;
}

// Splits the raw line again, since `words` holds markers instead of quotes. The line was split
// without a fault by ParseScript, so the result needs no test.
std::string ScriptShell::Echo(const Line& line) const {
    // The line without its blanks and comments.
    std::vector<Word> words;
    detail::SplitWords(line.raw, words, nullptr);
    std::string echo;
    for (const auto& word : words) {
        if (!echo.empty()) echo += ' ';
        echo += word.quoted ? Quote(FromUtf8(word.text)) : word.text;
    }
    return echo;
}

// Runs the program of a `run` line and waits for it, for 60 seconds at most.
void ScriptShell::RunProgram(const Line& line) {
    base::SpawnOptions options;
    for (std::size_t i = 1; i < line.words.size(); ++i) {
        const std::string& w = line.words[i];
        // Takes off the marker of a quoted word, so the program gets the bare text.
        options.argv.push_back(!w.empty() && w[0] == '"' ? w.substr(1) : w);
    }
    std::string echo = Echo(line);
    // The verb table guarantees one argument, but it may be an empty quoted word.
    if (options.argv[0].empty()) {
        Fault(line, "run needs a program");
        return;
    }
    // Its output goes where the program's own goes; nothing is read from
    // standard input.
    options.group = base::SpawnOptions::Group::NewGroup;
    std::string error;
    auto code = base::run_and_wait(options, std::chrono::milliseconds(kRunLimit), &error);
    // An exit code is logged whatever its value and is not counted as a failure. Without a code,
    // an empty `error` means that the time ran out, and a filled one that the program did not
    // start.
    if (code) {
        Log(echo + " -> exit " + std::to_string(*code));
    } else {
        Log(echo + " -> " + (error.empty() ? std::string("timed out") : "not started: " + error));
        ++m_failures;
    }
}

// Tries the word as a number, then as a control's name. A quoted word is text and names no
// control. A number is accepted without asking whether the dialog has such a control; callers test
// that.
bool ScriptShell::ResolveId(const CDialog& dialog, const std::string& word, int& id) const {
    if (ParseNumber(word, id)) return true;
    if (!word.empty() && word[0] == '"') return false;
    const Control* c = dialog.FindControl(std::string_view(word));
    if (!c) return false;
    id = c->id;
    return true;
}

// Finds the entry by the dialog's address. Use the pointer at once: actions can create and destroy
// windows, which is why RunBlock keeps the serial instead.
ScriptShell::Window* ScriptShell::FindWindow(const CDialog& dialog) {
    for (auto& w : m_windows)
        if (w.dialog == &dialog) return &w;
    return nullptr;
}

// Among the shown windows that match the id or name, takes the one shown last: with show orders 3
// and 5 it is the one with 5. Hidden windows have order 0 and are passed over.
ScriptShell::Window* ScriptShell::FindShown(const std::string& word) {
    int id = 0;
    bool numeric = ParseNumber(word, id);
    Window* best = nullptr;
    for (auto& w : m_windows) {
        if (!w.shownOrder) continue;
        bool match = numeric ? w.dialog->TemplateId() == id : w.dialog->WindowName() == word;
        if (match && (!best || w.shownOrder > best->shownOrder)) best = &w;
    }
    return best;
}

// Compares address and serial, as a new dialog can be created where a destroyed one stood. The
// address is not followed, so it may be one that is gone.
bool ScriptShell::IsShownWindow(std::uint64_t serial, const CDialog* dialog) const {
    for (const auto& w : m_windows)
        if (w.serial == serial && w.dialog == dialog) return w.shownOrder != 0;
    return false;
}

// The view is attached and the entry stored before InitDialog runs, so changes made during
// initialisation are logged and a ShowModeless from there finds the window.
bool ScriptShell::CreateModeless(CDialog& dialog) {
    Window w;
    w.dialog = &dialog;
    w.view = std::make_unique<ModelessView>(*this, dialog);
    w.serial = ++m_serial;
    // Moving the entry into m_windows leaves the view object where it is, so this pointer stays
    // right.
    dialog.SetView(w.view.get());
    m_windows.push_back(std::move(w));
    dialog.InitDialog();
    return true;
}

void ScriptShell::ShowModeless(CDialog& dialog, bool show) {
    Window* w = FindWindow(dialog);
    // A window already in the wanted state is left alone, so showing it again does not make it the
    // last shown.
    if (!w || (w->shownOrder != 0) == show) return;
    // The counter is raised before use, so a shown window has an order of at least 1 and 0 can
    // stand for hidden.
    w->shownOrder = show ? ++m_showCount : 0;
    dialog.NoteShown(show);
    Log(show ? "show " + DialogLabel(dialog) + " " + Quote(dialog.GetWindowText()) : "hide " + DialogLabel(dialog));
}

// Logs a "hide" if the window was still shown, then forgets it; a dialog that is not registered is
// ignored.
void ScriptShell::DestroyModeless(CDialog& dialog) {
    for (auto it = m_windows.begin(); it != m_windows.end(); ++it) {
        if (it->dialog != &dialog) continue;
        if (it->shownOrder) {
            dialog.NoteShown(false);
            Log("hide " + DialogLabel(dialog));
        }
        // Must come before the erase, which frees the view.
        dialog.SetView(nullptr);
        m_windows.erase(it);
        return;
    }
}

// Carries out the lines of one `dialog` block on a modeless window, up to `end`, the next `dialog`
// line or the end of the script.
void ScriptShell::RunBlock(CDialog& dialog, const Line& header) {
    Window* w = FindWindow(dialog);
    if (!w) return;
    // Serial and label are copied because a line of the block may destroy the dialog, and both are
    // needed after that.
    std::uint64_t serial = w->serial;
    std::string label = DialogLabel(dialog);
    Log("dialog " + label);
    ++m_depth;
    (void)header;
    while (const Line* line = Peek()) {
        const std::string& verb = line->words[0];
        // The next block's header is left unread, for the caller to act on.
        if (verb == "dialog") break;
        // Stepped past first, since the action may open a modal dialog that reads on from m_next.
        ++m_next;
        if (verb == "end") break;
        // Tested before each action because the one before may have closed the window. The
        // remaining lines are still read, each as a fault, so that they do not spill out of the
        // block.
        if (!IsShownWindow(serial, &dialog)) {
            Fault(*line, label + " is not shown any more");
            continue;
        }
        if (IsAnswerVerb(verb)) {
            Fault(*line, "'" + line->raw + "' answers nothing that was asked");
            continue;
        }
        RunAction(dialog, *line);
    }
    --m_depth;
}

// Plays `dialog` blocks until EndLoop is called or the script runs out, and returns the code given
// to EndLoop. It returns -1 for a call made while the loop is running, and when the script ends
// without an EndLoop.
int ScriptShell::RunLoop() {
    if (m_loopRunning) return -1;
    m_loopRunning = true;
    m_loopEnded = false;
    m_loopCode = -1;
    while (!m_loopEnded) {
        const Line* line = Peek();
        if (!line) {
            // Nobody is left to answer: every shown window is closed, the
            // last shown first, so that the run ends.
            std::vector<std::pair<std::uint64_t, std::uint64_t>> order;  // shown order, serial
            for (const auto& w : m_windows)
                if (w.shownOrder) order.emplace_back(w.shownOrder, w.serial);
            // Sorting through reverse iterators gives descending order: windows shown as 1, 2 and
            // 3 are closed as 3, 2, 1.
            std::sort(order.rbegin(), order.rend());
            for (const auto& [shown, serial] : order) {
                if (m_loopEnded) break;
                // Each window is looked up again by serial, since closing one may destroy or hide
                // others. The inner loop is left right after the close, as the list may have
                // changed under it.
                for (auto& w : m_windows) {
                    if (w.serial != serial || !w.shownOrder) continue;
                    CDialog* d = w.dialog;
                    Log("the script ends: close " + DialogLabel(*d));
                    d->UserClose();
                    break;
                }
            }
            // Closing the windows need not end the loop, so it is ended here, or a run without
            // lines would wait for good.
            if (!m_loopEnded) {
                Log("the script ends: the loop ends");
                m_loopEnded = true;
                m_loopCode = -1;
            }
            break;
        }
        ++m_next;
        const std::string& verb = line->words[0];
        if (verb == "dialog") {
            Window* w = FindShown(line->words[1]);
            if (w) {
                RunBlock(*w->dialog, *line);
                continue;
            }
            Fault(*line, "no window " + line->words[1] + " is shown");
            // Skips the rest of the block, so a missing window gives one fault and not one per
            // line. `run` lines inside it are still carried out, because Peek does that.
            while (const Line* next = Peek()) {
                if (next->words[0] == "dialog") break;
                ++m_next;
                if (next->words[0] == "end") break;
            }
            continue;
        }
        Fault(*line, "'" + line->raw + "' is outside a dialog block");
    }
    m_loopRunning = false;
    return m_loopCode;
}

// Marks the end without stopping anything: RunLoop tests the mark between blocks, so a block being
// played finishes its lines first. Outside the loop the call has no effect.
void ScriptShell::EndLoop(int code) {
    if (!m_loopRunning) return;
    m_loopEnded = true;
    m_loopCode = code;
}

// Plays one block at most, and just if the next line is a `dialog` line for a window that is
// shown. Otherwise that line stays for later and no fault is logged.
void ScriptShell::Pump() {
    const Line* line = Peek();
    if (!line || line->words[0] != "dialog") return;
    Window* w = FindShown(line->words[1]);
    if (!w) return;
    ++m_next;
    RunBlock(*w->dialog, *line);
}

namespace {

// A word as it was written: quoted words carry a leading '"' marker.
bool IsQuoted(const std::string& w) { return !w.empty() && w[0] == '"'; }
// Removes the marker alone; there is no closing quote, because ParseScript does not store one.
std::string Unquoted(const std::string& w) { return IsQuoted(w) ? w.substr(1) : w; }

}  // namespace

// Plays a modal dialog from its first line to its end, and makes sure that it does end: a dialog
// that the script does not expect, or whose lines run out, is cancelled.
bool ScriptShell::RunModal(CDialog& dialog) {
    ScriptView view(*this);
    dialog.SetView(&view);
    std::string name = "dialog " + DialogLabel(dialog) + " " + Quote(dialog.GetWindowText());
    const Line* line = Peek();
    int wanted = 0;
    // The header has to match by template id or by name. The test for an empty name keeps a header
    // with an empty word from matching a dialog that has no name.
    bool expected = line && line->words[0] == "dialog" &&
                    (ParseNumber(line->words[1], wanted) ? wanted == dialog.TemplateId()
                                                         : line->words[1] == dialog.WindowName() && !dialog.WindowName().empty());
    // A header for another dialog is not consumed, so it is still there when that dialog opens.
    if (expected) ++m_next;
    Log(name + (expected ? "" : " (not expected)"));
    ++m_depth;
    // Comes after the header line and the deeper indent, so what the initialisation shows stands
    // below its dialog.
    dialog.InitDialog();
    // Closes the way a user would, then ends the dialog by force if it refuses. Without the second
    // step a dialog that vetoes its closing would stay open.
    auto cancel = [&](const std::string& why) {
        Log(why + ": cancelled");
        dialog.UserClose();
        if (!dialog.HasEnded()) dialog.EndDialog(IDCANCEL);
    };
    if (!expected) {
        // The dialog may have ended itself during InitDialog.
        if (!dialog.HasEnded()) cancel("not in the script");
    }
    // Tested anew after each action, since a click can end the dialog. Such a dialog takes no
    // `end` line: an `end` read in this loop means it is still open, and cancels it.
    while (!dialog.HasEnded()) {
        line = Peek();
        if (!line) {
            cancel("the script ends");
            break;
        }
        const std::string& verb = line->words[0];
        // The line belongs to the next dialog and stays unread.
        if (verb == "dialog") {
            cancel("its lines end at line " + std::to_string(line->number));
            break;
        }
        ++m_next;
        if (verb == "end") {
            cancel("end at line " + std::to_string(line->number));
            break;
        }
        if (IsAnswerVerb(verb)) {
            Fault(*line, "'" + line->raw + "' answers nothing that was asked");
            continue;
        }
        RunAction(dialog, *line);
    }
    --m_depth;
    Log("ended " + DialogLabel(dialog) + " " + ResultName(dialog.Result()));
    // The view is a local object, so the dialog must not keep its address past this method.
    dialog.SetView(nullptr);
    return true;
}

// Carries out one line as user input. Mistakes in the script go through Fault and count as
// failures; input that the dialog turns down is logged as "ignored" and does not count.
bool ScriptShell::RunAction(CDialog& dialog, const Line& line) {
    const auto& w = line.words;
    const std::string& verb = w[0];
    std::string echo = Echo(line);
    // Not echoed, so an expectation that holds leaves nothing in the transcript.
    if (verb == "expect") return Expect(dialog, line);
    if (verb == "close") {
        Log(echo);
        dialog.UserClose();
        return true;
    }
    if (verb == "enter") {
        Log(echo);
        dialog.UserEnter();
        return true;
    }
    int id = 0;
    // With two numbers, `hover` means a point in the dialog; with one word it means a control and
    // is handled further down.
    if (verb == "hover" && w.size() == 3) {
        long long x = 0, y = 0;
        if (!detail::ParseInt(w[1], x) || !detail::ParseInt(w[2], y)) {
            Fault(line, "hover X Y needs numbers");
            return false;
        }
        Log(echo);
        dialog.UserMouse(WM_MOUSEMOVE, static_cast<int>(x), static_cast<int>(y));
        return true;
    }
    // From here on the first argument is a control's id or name, or the command for `command`.
    if (!ResolveId(dialog, w[1], id)) {
        if (LooksNumeric(w[1])) Fault(line, "bad control id '" + w[1] + "'");
        else Fault(line, "no control '" + Unquoted(w[1]) + "' in dialog " + DialogLabel(dialog));
        return false;
    }
    // Handled before the control is looked up, as a command id need not belong to a control.
    if (verb == "command") {
        Log(echo);
        dialog.UserCommand(id);
        return true;
    }
    // Control id 0 sends the key to the dialog as a whole, so no control is looked up for it.
    if (verb == "key" && id == 0) {
        auto key = KeyFromName(w[2]);
        if (!key) {
            Fault(line, "unknown key '" + w[2] + "'");
            return false;
        }
        Log(echo);
        dialog.UserKey(0, *key);
        return true;
    }
    const Control* c = dialog.FindControl(id);
    if (!c) {
        Fault(line, "no control " + std::to_string(id) + " in dialog " + DialogLabel(dialog));
        return false;
    }
    // Echoed before the action, so that boxes and dialogs it opens follow their cause in the
    // transcript.
    Log(echo);
    auto refused = [&](const char* why) { Log("  ignored: " + std::string(why)); };
    // Works out the reason after a refusal from the control's present state. It looks the control
    // up again, because the action may have removed it.
    auto why = [&]() -> const char* {
        const Control* k = dialog.FindControl(id);
        if (!k) return "the control is gone";
        if (!k->visible) return "hidden";
        if (!k->enabled) return "disabled";
        return "the focus stayed elsewhere";
    };
    if (verb == "click") {
        if (!dialog.UserClick(id)) refused(why());
    } else if (verb == "text") {
        // A read-only field or a kind without an edit part is turned down here, before the dialog
        // is asked. "digits only" is given for a number field that is visible and enabled; other
        // refusals take their reason from why().
        if (!c->HasEdit() || (c->style & style::ReadOnly)) refused("not a field that takes text");
        else if (!dialog.UserSetText(id, FromUtf8(Unquoted(w[2])))) refused((c->style & style::Number) && c->enabled && c->visible ? "digits only" : why());
    } else if (verb == "type") {
        // Sent one UTF-16 unit at a time, and stopped at the first refusal; the characters before
        // it stay in the field.
        Text chars = FromUtf8(Unquoted(w[2]));
        for (char16_t ch : chars) {
            if (!dialog.UserChar(id, ch)) {
                refused(why());
                break;
            }
        }
    } else if (verb == "key") {
        auto key = KeyFromName(w[2]);
        if (!key) {
            Fault(line, "unknown key '" + w[2] + "'");
            return false;
        }
        if (!dialog.UserKey(id, *key)) refused(why());
    } else if (verb == "select") {
        int index = -1;
        // A quoted word is an entry's text, compared without regard to case, and the first match
        // wins. An unquoted one is a zero-based index: `"2"` looks for the entry "2", while `2`
        // takes the third entry.
        if (IsQuoted(w[2])) {
            Text want = FromUtf8(Unquoted(w[2]));
            for (std::size_t i = 0; i < c->items.size(); ++i)
                if (EqualNoCase(c->items[i].text, want)) {
                    index = static_cast<int>(i);
                    break;
                }
            if (index < 0) {
                Fault(line, "no entry " + Quote(want) + " in control " + std::to_string(id));
                return false;
            }
        } else {
            long long v = 0;
            if (!detail::ParseInt(w[2], v) || v < 0 || v >= static_cast<long long>(c->items.size())) {
                Fault(line, "no entry " + w[2] + " in control " + std::to_string(id));
                return false;
            }
            index = static_cast<int>(v);
        }
        // A combo box is dropped down first, as on the screen; if that is refused, no entry is
        // chosen.
        if (c->kind == Kind::ComboBox && !dialog.UserDropDown(id)) {
            refused(why());
            return false;
        }
        if (!dialog.UserSelect(id, index)) refused(why());
    } else if (verb == "dropdown") {
        if (!dialog.UserDropDown(id)) refused(why());
    } else if (verb == "check") {
        long long want = 0;
        if (!detail::ParseInt(w[2], want) || want < 0 || want > 2) {
            Fault(line, "check ID 0|1");
            return false;
        }
        // Sends one click if the state differs and none otherwise, so `check ID 1` on a box that
        // is already checked does nothing.
        if (c->check != want && !dialog.UserClick(id)) refused(why());
    } else if (verb == "focus") {
        if (!dialog.UserFocus(id)) refused(why());
    } else if (verb == "leave") {
        // The control has to get the focus first, or moving on would not be a change of focus from
        // it.
        if (!dialog.UserFocus(id)) {
            refused(why());
            return false;
        }
        // The focus moves on to the next control that takes it.
        const auto& controls = dialog.Controls();
        std::size_t at = 0;
        while (at < controls.size() && controls[at]->id != id) ++at;
        // Goes round the list starting behind the control: with four controls and at = 2 it tries
        // 3, 0, 1 and then 2 itself. Statics, group boxes and disabled or hidden controls are
        // passed over.
        for (std::size_t k = 1; k <= controls.size(); ++k) {
            const Control& n = *controls[(at + k) % controls.size()];
            if (n.kind == Kind::Static || n.kind == Kind::GroupBox || !n.enabled || !n.visible) continue;
            dialog.UserFocus(n.id);
            break;
        }
    } else if (verb == "spin") {
        std::string dir = Lower(w[2]);
        long long count = 1;
        // The count defaults to 1 and may go up to 1000, which bounds the loop below.
        if (w.size() == 4 && (!detail::ParseInt(w[3], count) || count < 1 || count > 1000)) {
            Fault(line, "spin ID up|down [COUNT]");
            return false;
        }
        if (dir != "up" && dir != "down") {
            Fault(line, "spin ID up|down [COUNT]");
            return false;
        }
        // Sends single steps, as repeated clicks on the arrow would, and stops at the first
        // refusal; steps already made stay.
        for (long long k = 0; k < count; ++k)
            if (!dialog.UserSpin(id, dir == "up" ? 1 : -1)) {
                refused(why());
                break;
            }
    } else if (verb == "hover") {
        // Points at the middle of the control: left 60 and right 240 give x = 150.
        RECT r = dialog.ControlRect(id);
        dialog.UserMouse(WM_MOUSEMOVE, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
    } else if (verb == "help") {
        dialog.UserHelp(id);
    } else {
        Fault(line, "'" + verb + "' does not act on a dialog");
        return false;
    }
    return true;
}

// Compares the dialog's state with the script and changes nothing. A mismatch is a fault that
// gives both the expected and the actual value, and the run goes on.
bool ScriptShell::Expect(CDialog& dialog, const Line& line) {
    const auto& w = line.words;
    std::string what = Lower(w[1]);
    if (what == "caption") {
        // Captions and texts are compared exactly, with case, unlike the entry search of `select`.
        Text want = FromUtf8(Unquoted(w[2]));
        if (dialog.GetWindowText() != want) {
            Fault(line, "expected caption " + Quote(want) + ", is " + Quote(dialog.GetWindowText()));
            return false;
        }
        return true;
    }
    if (what == "window") {
        // expect window NAME shown|hidden
        std::string state = w.size() == 4 ? Lower(w[3]) : std::string();
        // Without a third argument the state is empty and fails this test too.
        if (state != "shown" && state != "hidden") {
            Fault(line, "expect window NAME shown|hidden");
            return false;
        }
        // FindShown sees shown windows alone, so a window that was not created counts as hidden as
        // well.
        bool shown = FindShown(w[2]) != nullptr;
        if (shown != (state == "shown")) {
            Fault(line, "expected window " + w[2] + " " + state + ", is " + (shown ? "shown" : "hidden"));
            return false;
        }
        return true;
    }
    int id = 0;
    if (w.size() < 3 || !ResolveId(dialog, w[2], id)) {
        Fault(line, "expect WHAT ID ...");
        return false;
    }
    const Control* c = dialog.FindControl(id);
    if (!c) {
        Fault(line, "no control " + std::to_string(id));
        return false;
    }
    auto fail = [&](const std::string& is) {
        // Repeats the line without its leading blanks and the 7 characters of "expect ": `expect
        // enabled 1038` gives "expected enabled 1038, is disabled".
        Fault(line, "expected " + line.raw.substr(line.raw.find_first_not_of(" \t") + 7) + ", is " + is);
        return false;
    };
    static const std::set<std::string> states{"enabled", "disabled", "visible", "hidden", "checked", "unchecked"};
    if (states.count(what)) {
        if (w.size() != 3) return fail("a line with too many words");
        bool ok = (what == "enabled" && c->enabled) || (what == "disabled" && !c->enabled) ||
                  (what == "visible" && c->visible) || (what == "hidden" && !c->visible) ||
                  (what == "checked" && c->check == BST_CHECKED) || (what == "unchecked" && c->check == BST_UNCHECKED);
        if (!ok) {
            // The actual state is named from the same pair as the expected one, so a question
            // about "visible" is answered with "visible" or "hidden".
            std::string is = what == "enabled" || what == "disabled" ? (c->enabled ? "enabled" : "disabled")
                             : what == "visible" || what == "hidden" ? (c->visible ? "visible" : "hidden")
                                                                     : (c->check ? "checked" : "unchecked");
            return fail(is);
        }
        return true;
    }
    if (what == "text") {
        if (w.size() != 4) return fail("a line without the text");
        Text want = FromUtf8(Unquoted(w[3]));
        Text is = dialog.GetDlgItemText(id);
        if (is != want) return fail(Quote(is));
        return true;
    }
    if (what == "selection" || what == "count") {
        long long want = 0;
        if (w.size() != 4 || !detail::ParseInt(w[3], want)) return fail("a line without the number");
        // Both are compared as numbers: the index of the chosen entry, or how many entries the
        // list has.
        long long is = what == "selection" ? c->selection : static_cast<long long>(c->items.size());
        if (is != want) return fail(std::to_string(is));
        return true;
    }
    if (what == "item") {
        long long index = 0;
        // Takes all four arguments, as in `expect item 1041 0 "ALPHA"`; the index counts from 0.
        if (w.size() != 5 || !detail::ParseInt(w[3], index)) return fail("a line without index and text");
        Text want = FromUtf8(Unquoted(w[4]));
        if (index < 0 || index >= static_cast<long long>(c->items.size())) return fail("no such entry");
        const Text& is = c->items[static_cast<std::size_t>(index)].text;
        if (is != want) return fail(Quote(is));
        return true;
    }
    if (what == "focus") {
        if (dialog.GetFocusId() != id) return fail(std::to_string(dialog.GetFocusId()));
        return true;
    }
    if (what == "position") {
        long long want = 0;
        if (w.size() != 4 || !detail::ParseInt(w[3], want)) return fail("a line without the number");
        if (c->pos != want) return fail(std::to_string(c->pos));
        return true;
    }
    if (what == "selected" || what == "unselected") {
        long long index = 0;
        if (w.size() != 4 || !detail::ParseInt(w[3], index)) return fail("a line without the index");
        if (index < 0 || index >= static_cast<long long>(c->items.size())) return fail("no such entry");
        // In a list with several choices each entry carries its own flag; elsewhere an entry is
        // selected if it is the control's one selection.
        bool selected = (c->style & style::MultipleSel) ? c->items[static_cast<std::size_t>(index)].selected
                                                        : c->selection == index;
        if (selected != (what == "selected")) return fail(selected ? "selected" : "unselected");
        return true;
    }
    Fault(line, "unknown expectation '" + w[1] + "'");
    return false;
}

// Takes the next script line if it is an `answer`, and otherwise leaves it alone and gives the
// box's default answer. A missing answer is marked "(default)" in the transcript but is not a
// failure.
int ScriptShell::MessageBox(const MessageBoxRequest& request) {
    std::string buttons;
    for (int b : MessageBoxButtons(request.type)) buttons += AnswerName(b);
    std::string head = "box " + Quote(request.caption) + " " + Quote(request.text) + " " + buttons + " " +
                       IconName(request.type);
    const Line* line = Peek();
    if (line && line->words[0] == "answer") {
        ++m_next;
        int answer = AnswerFromName(line->words[1]);
        auto allowed = MessageBoxButtons(request.type);
        // An unknown name gives 0, and a known one must also be among this box's buttons: "Yes" is
        // refused by a box that has just OK.
        if (answer != 0 && std::find(allowed.begin(), allowed.end(), answer) != allowed.end()) {
            Log(head + " -> " + AnswerName(answer));
            return answer;
        }
        int d = DefaultAnswer(request.type);
        Log(head + " -> " + AnswerName(d) + " (default)");
        // The program still needs an answer, so it gets the default while the wrong name is
        // counted as a failure.
        Fault(*line, "the box has no button '" + line->words[1] + "'");
        return d;
    }
    int d = DefaultAnswer(request.type);
    Log(head + " -> " + AnswerName(d) + " (default)");
    return d;
}

// Returns whether something was chosen and puts the choice into request.paths; on a cancel the
// paths are left as they came. Without a `file` line the answer is a cancel, which is not counted
// as a failure.
bool ScriptShell::ChooseFile(FileDialogRequest& request) {
    if (request.folder) {
        std::string head = "folder";
        if (!request.title.empty()) head += " title=" + Quote(request.title);
        if (!request.initialDir.empty()) head += " dir=" + Quote(request.initialDir);
        Log(head);
        ++m_depth;
        bool chosen = false;
        const Line* line = Peek();
        if (line && line->words[0] == "file") {
            ++m_next;
            // The bare word `cancel` cancels; quoted, it is a path like any other.
            if (line->words.size() == 2 && !IsQuoted(line->words[1]) && Lower(line->words[1]) == "cancel") {
                Log("-> cancel");
            } else {
                // The first folder is taken and the rest counted as one fault, so the program
                // still gets an answer.
                if (line->words.size() > 2) Fault(*line, "several folders for a chooser that takes one");
                // The host's own path, as the script gives it.
                request.paths.assign(1, FromUtf8(Unquoted(line->words[1])));
                Log("-> " + Quote(request.paths.front()));
                chosen = true;
            }
        } else {
            Log("-> cancel (no answer)");
        }
        --m_depth;
        return chosen;
    }
    std::string head = std::string("file ") + (request.open ? "open" : "save");
    if (!request.title.empty()) head += " title=" + Quote(request.title);
    head += " flags=" + Hex(request.flags);
    if (!request.initialDir.empty()) head += " dir=" + Quote(request.initialDir);
    if (!request.fileName.empty()) head += " name=" + Quote(request.fileName);
    head += " filter=" + Quote(request.filter);
    Log(head);
    ++m_depth;
    bool panelOpen = false;
    // A panel inside the file dialog gets its own lines before the `file` line. It stays open
    // until the answer is settled, so that its state is still there while the file is chosen.
    if (request.extra && request.extra->Open()) {
        panelOpen = true;
        ScriptView view(*this);
        request.extra->SetView(&view);
        request.extra->InitDialog();
        // The panel's lines come before the answer.
        while (const Line* line = Peek()) {
            const std::string& v = line->words[0];
            // The line that ends the panel's part is left unread, since it may be the answer
            // looked for below.
            if (v == "dialog" || v == "end" || IsAnswerVerb(v)) break;
            ++m_next;
            RunAction(*request.extra, *line);
        }
        // The view ends with this scope, while the panel stays open beyond it.
        request.extra->SetView(nullptr);
    }
    bool chosen = false;
    const Line* line = Peek();
    if (line && line->words[0] == "file") {
        ++m_next;
        if (line->words.size() == 2 && !IsQuoted(line->words[1]) && Lower(line->words[1]) == "cancel") {
            Log("-> cancel");
        } else {
            request.paths.clear();
            std::string shown;
            for (std::size_t i = 1; i < line->words.size(); ++i) {
                // Files get backslashes here, unlike a folder's path above: "a/b.txt" reaches the
                // program as "a\b.txt", and Quote doubles the backslash in the transcript.
                request.paths.push_back(ProgramForm(Unquoted(line->words[i])));
                shown += (shown.empty() ? "" : " ") + Quote(request.paths.back());
            }
            // Several files need the request's multi-select flag; without it the first is kept and
            // a fault is counted.
            if (request.paths.size() > 1 && !(request.flags & OFN_ALLOWMULTISELECT)) {
                Fault(*line, "several files for a dialog that takes one");
                request.paths.resize(1);
            }
            Log("-> " + shown);
            chosen = true;
        }
    } else {
        Log("-> cancel (no answer)");
    }
    // Closed after the answer has been logged, and just if Open succeeded.
    if (panelOpen) request.extra->Close();
    --m_depth;
    return chosen;
}

// Returns the command that the script chose, or 0 for none. The whole menu is listed in the
// transcript, so a test sees its items and which are grayed.
int ScriptShell::TrackPopupMenu(const std::vector<MenuItem>& items, POINT at, CWnd*) {
    std::string list;
    std::set<int> commands;
    for (const MenuItem& item : items) {
        if (!list.empty()) list += ", ";
        if (item.separator) {
            list += "-";
        } else {
            list += std::to_string(item.id) + " " + Quote(item.text) + (item.grayed ? " grayed" : "");
            // Grayed items and pop-ups are listed but cannot be chosen, and the items inside a
            // pop-up are not offered.
            if (!item.grayed && !item.isPopup) commands.insert(item.id);
        }
    }
    std::string head = "menu at " + std::to_string(at.x) + "," + std::to_string(at.y) + " [" + list + "]";
    const Line* line = Peek();
    if (line && line->words[0] == "menu") {
        ++m_next;
        if (Lower(line->words[1]) == "none") {
            Log(head + " -> none");
            return 0;
        }
        int id = 0;
        // The answer has to be the number of a command collected above; an item's text is not
        // accepted.
        if (ParseId(line->words[1], id) && commands.count(id)) {
            Log(head + " -> " + std::to_string(id));
            return id;
        }
        Log(head + " -> none");
        // A wrong item counts as a failure, whereas a menu without a `menu` line just closes with
        // 0.
        Fault(*line, "the menu has no item " + line->words[1]);
        return 0;
    }
    Log(head + " -> none (no answer)");
    return 0;
}

// Opens nothing; the transcript line is the whole effect.
void ScriptShell::ShowHelp(TextView helpFile, std::uint32_t context) {
    Log("help " + Quote(helpFile) + " " + Hex(context));
}

// Holds 1 or 0 and does not count calls, so a single call with false ends the wait after several
// with true.
void ScriptShell::SetWaitCursor(bool on) { m_waitDepth = on ? 1 : 0; }

}  // namespace ui

