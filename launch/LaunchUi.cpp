/*
 * Answers the launcher's message boxes and modal dialogs without a window, either by printing to
 * stderr or by replaying a script file. CurrentLaunchUi makes the implementation on first use and
 * keeps it in one static slot, which SetLaunchUi replaces. Callers therefore share one script
 * position and one transcript for as long as that object lives.
 */
#include "LaunchUi.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* IconName(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Stop: return "stop";
        case MessageIcon::Warning: return "warning";
        case MessageIcon::Information: return "information";
        default: return "none";
    }
}

std::string Narrow(const CWideString& text) { return WideToNarrow(text.View()); }

class NoDisplayUi final : public LaunchUi {
public:
    void ShowMessage(const CWideString& text, MessageIcon) override {
        std::fprintf(stderr, "%s\n", Narrow(text).c_str());
    }
    PanelResult RunModal(int dialogId, const CWideString& caption) override {
        std::fprintf(stderr,
                     "drs160gw: cannot show dialog %d (%s): no display. Set DISPLAY for windows, "
                     "DRS160GW_UI=script:FILE for scripted answers, or run with /QUIET.\n",
                     dialogId, Narrow(caption).c_str());
        return PanelResult::Unavailable;
    }
};

class ScriptUi final : public LaunchUi {
public:
    explicit ScriptUi(std::string file) : m_file(std::move(file)) {
        std::ifstream in(m_file);
        // Taken before the loop, because reading to the end puts the stream in a failed state and
        // a good file would then look unreadable.
        m_readable = static_cast<bool>(in);
        for (std::string line; std::getline(in, line);) {
            // In a file with CRLF line ends a blank line still holds "\r", which would pass the
            // blank test below and be stored as an answer.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const auto first = line.find_first_not_of(" \t");
            if (first == std::string::npos || line[first] == '#') continue;
            m_answers.push_back(line.substr(first));
        }
        m_out.open(m_file + ".out", std::ios::trunc);
    }
    void ShowMessage(const CWideString& text, MessageIcon icon) override {
        std::string t = Narrow(text);
        // A transcript entry must stay on one line, so "a\nb" is logged as "a|b"; stderr gets the
        // text with its line breaks.
        for (auto& c : t)
            if (c == '\n') c = '|';
        Log("message " + std::string(IconName(icon)) + " " + t + " -> OK");
        std::fprintf(stderr, "%s\n", Narrow(text).c_str());
    }
    PanelResult RunModal(int dialogId, const CWideString& caption) override {
        const std::string shown = "dialog " + std::to_string(dialogId) + " " + Narrow(caption);
        if (!m_readable) {
            std::fprintf(stderr, "drs160gw: cannot read the UI script %s\n", m_file.c_str());
            return PanelResult::Unavailable;
        }
        if (m_next >= m_answers.size()) {
            std::fprintf(stderr, "drs160gw: the UI script %s has no answer for dialog %d\n", m_file.c_str(),
                         dialogId);
            Log(shown + " -> (no answer)");
            return PanelResult::Unavailable;
        }
        // The position moves on before the check, so a line that does not match is used up too.
        // The error text therefore quotes m_next - 1.
        std::istringstream line(m_answers[m_next++]);
        std::string word, answer;
        int id = 0;
        // A missing or non-numeric id stops the extraction and leaves the answer empty, which the
        // test below rejects. Words after the answer are ignored.
        line >> word >> id >> answer;
        if (word != "dialog" || id != dialogId || (answer != "OK" && answer != "CANCEL")) {
            std::fprintf(stderr, "drs160gw: the UI script %s expected \"%s\" where dialog %d was shown\n",
                         m_file.c_str(), m_answers[m_next - 1].c_str(), dialogId);
            Log(shown + " -> (script mismatch)");
            return PanelResult::Unavailable;
        }
        Log(shown + " -> " + answer);
        return answer == "OK" ? PanelResult::Ok : PanelResult::Cancel;
    }

private:
    void Log(const std::string& line) {
        m_out << line << "\n";
        // Flushed per line so that the transcript is up to date even if the process ends abruptly.
        m_out.flush();
    }
    std::string m_file;
    bool m_readable = false;
    std::vector<std::string> m_answers;
    std::size_t m_next = 0;
    std::ofstream m_out;
};

std::unique_ptr<LaunchUi>& Slot() {
    static std::unique_ptr<LaunchUi> ui;
    return ui;
}

}  // namespace

std::unique_ptr<LaunchUi> MakeLaunchUi(const std::string& spec) {
    if (spec.rfind("script:", 0) == 0) return std::make_unique<ScriptUi>(spec.substr(7));
    if (!spec.empty() && spec != "none")
        std::fprintf(stderr, "drs160gw: DRS160GW_UI=%s is not available here; using \"none\"\n", spec.c_str());
    return std::make_unique<NoDisplayUi>();
}

LaunchUi& CurrentLaunchUi() {
    auto& ui = Slot();
    // The environment is read only while the slot is empty; a later change of the variable has no
    // effect until the slot is cleared.
    if (!ui) {
        const char* spec = std::getenv("DRS160GW_UI");
        ui = MakeLaunchUi(spec ? spec : "");
    }
    return *ui;
}

// The previous object is destroyed here, so a reference from CurrentLaunchUi must not be kept
// across this call.
void SetLaunchUi(std::unique_ptr<LaunchUi> ui) { Slot() = std::move(ui); }
