// Bounded random mutation of resource text and scripts (fixed seed): the
// parsers never crash, and a mutated script driving a dialog always ends.
#include "Dialog.h"
#include "Resources.h"
#include "ScriptShell.h"
#include "Shell.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace ui;

// Two tests feed randomly damaged input to the parsers. The first mutates this resource text and
// only parses it; the second parses it unchanged, then runs shuffled or mutated copies of
// `kScript` against `FuzzDlg`, whose handlers open file dialogs, boxes, menus and further dialogs.
// What is checked is that each run ends with a proper result, not that the script's own
// expectations hold.
constexpr const char* kResources = R"(STRING 525 "All Files (*.*)|*.*||"
DIALOG 950 "Fuzz" 200 100 CONTEXTHELP
  CONTROL 1001 EDIT "" 10 10 60 12 NUMBER
  CONTROL 1002 UPDOWN "" 70 10 10 12 AUTOBUDDY SETBUDDYINT ALIGNRIGHT
  CONTROL 1003 COMBOBOX "" 10 30 100 60 DROPDOWNLIST
  CONTROL 1004 CHECKBOX "Flag" 10 50 60 10 AUTO
  CONTROL 1005 RADIOBUTTON "A" 10 62 30 10 AUTO GROUP
  CONTROL 1006 RADIOBUTTON "B" 40 62 30 10 AUTO
  CONTROL 1007 PUSHBUTTON "Browse..." 120 10 50 14
  CONTROL 1 PUSHBUTTON "OK" 120 80 50 14 DEFAULT
  CONTROL 2 PUSHBUTTON "Cancel" 60 80 50 14
END
MENU 905
  POPUP "Job"
    ITEM 40001 "Load..."
    SEPARATOR
  END
END
ACCELERATORS 102
  KEY F1 9
END
)";

constexpr const char* kScript = R"(dialog 950
text 1001 "150"
leave 1001
answer ok
spin 1002 up 3
select 1003 "Beta"
type 1003 "a"
key 1003 down
check 1004 1
click 1006
click 1007
file "/tmp/a.cl"
hover 1004
help 1003
command 40001
expect text 1001 "3"
enter
click 1
)";

class FuzzDlg : public CDialog {
public:
    FuzzDlg() : CDialog(950) {
        Map(Event::Clicked, 1007, [this] {
            CFileDialog fd(true, u"cl", {}, OFN_FILEMUSTEXIST, LoadString(525), this);
            if (fd.DoModal() == IDOK) SetDlgItemText(1001, u"1");
            // A Yes opens the same dialog inside itself. Each further level takes another click on
            // 1007, so the script's length limits the depth.
            if (MessageBox(u"Again?", {}, MB_YESNOCANCEL) == IDYES) {
                FuzzDlg nested;
                nested.DoModal();
            }
        });
        // Leaving the field runs the exchange with its range check: the script's 150 lies outside
        // 1 to 99, and its `answer ok` follows that `leave`.
        Map(Event::KillFocus, 1001, [this] { UpdateData(true); });
        Map(Event::Clicked, 40001, [this] {
            CMenu m;
            if (m.LoadMenu(905) && m.GetSubMenu(0)) m.GetSubMenu(0)->TrackPopupMenu(0, 0, 0, this);
        });
    }
    bool OnInitDialog() override {
        CDialog::OnInitDialog();
        // The script selects "Beta" by its text, so the entry has to exist.
        for (const char16_t* t : {u"Alpha", u"Beta"}) GetDlgItemAs<CComboBox>(1003)->AddString(t);
        return true;
    }
    void DoDataExchange(CDataExchange* pDX) override {
        DDX_Text(pDX, 1001, number);
        DDV_MinMaxInt(pDX, number, 1, 99);
    }
    int number = 5;
};

// `rng` is passed by reference so that its state moves on and successive calls damage the text
// differently.
std::string Mutate(std::string s, std::mt19937& rng, int maxEdits = 6) {
    // The pieces aim at parser edges: unbalanced quotes, unfinished escapes, a number too large
    // for 32 bits, invalid or cut-short UTF-8, and block words in the wrong place.
    static const std::string pieces[] = {"\"", "\\", "\\u", "#", " ", "\n", "-1", "99999999999", "END", "dialog 950\n",
                                         "0x", "\t", "\xff", "\xe6\x97", "CONTROL", "POPUP \"x\"\n"};
    int edits = 1 + static_cast<int>(rng() % static_cast<unsigned>(maxEdits));
    // The empty check also protects `rng() % s.size()`, which would divide by zero once erasing
    // has removed everything.
    for (int e = 0; e < edits && !s.empty(); ++e) {
        std::size_t at = rng() % s.size();
        switch (rng() % 4) {
        case 0: s.erase(at, 1 + rng() % 8); break;
        case 1: s.insert(at, pieces[rng() % std::size(pieces)]); break;
        case 2: s[at] = static_cast<char>(rng() % 256); break;
        default: s.insert(at, s.substr(rng() % s.size(), 1 + rng() % 20)); break;
        }
    }
    return s;
}

TEST(Fuzz, MutatedResourceTextNeverCrashes) {
    std::mt19937 rng(20261215);
    for (int i = 0; i < 3000; ++i) {
        Resources r;
        std::string error;
        bool ok = r.Parse(Mutate(kResources, rng), &error);
        // A mutant may still be valid; if it is not, the message has to begin with "line ".
        EXPECT_TRUE(ok || error.rfind("line ", 0) == 0) << error;
    }
}

TEST(Fuzz, MutatedScriptsAlwaysEnd) {
    std::string error;
    ASSERT_TRUE(AppResources().Parse(kResources, &error)) << error;
    std::vector<std::string> lines;
    for (std::string rest = kScript; !rest.empty();) {
        std::size_t nl = rest.find('\n');
        lines.push_back(rest.substr(0, nl));
        rest = nl == std::string::npos ? "" : rest.substr(nl + 1);
    }
    std::mt19937 rng(7);
    int ran = 0;
    for (int i = 0; i < 400; ++i) {
        // Half the scripts are valid lines in a random order, the others
        // have their bytes mutated.
        std::string script;
        if (i % 2 == 0) {
            script = "dialog 950\n";
            int count = 1 + static_cast<int>(rng() % 30);
            // `lines` includes "dialog 950" itself, so a shuffled script can hold several blocks.
            for (int k = 0; k < count; ++k) script += lines[rng() % lines.size()] + "\n";
        } else {
            script = Mutate(kScript, rng, 2);
        }
        auto shell = ScriptShell::FromText(script);
        // A script that failed to parse is still run below, since the dialog must end with it too.
        if (shell->Transcript().rfind("script fault", 0) != 0) ++ran;
        ScriptShell* s = shell.get();
        SetShell(std::move(shell));
        FuzzDlg dlg;
        std::intptr_t r = dlg.DoModal();
        EXPECT_TRUE(r == IDOK || r == IDCANCEL) << s->Transcript();
        EXPECT_FALSE(dlg.IsOpen());
    }
    // The shuffled half gives at most 200, so passing takes at least one mutated script that
    // parses.
    EXPECT_GT(ran, 200);  // most scripts parse and drive the dialog
    // There is no fixture to do this, and the last shell would otherwise stay installed for later
    // tests.
    TakeShell();
}

}  // namespace
