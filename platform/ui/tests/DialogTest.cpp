// The dialog model without a window: lists, data exchange, the message map,
// accelerators, tool tips, menus and resource text.
#include "Dialog.h"
#include "Resources.h"
#include "ScriptShell.h"
#include "Shell.h"
#include "ToolTip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ui;

// Most tests here drive dialog 900: the fixture parses this text into the application's resources,
// a `ModelDlg` is built on them, and calls or script lines play the person. Four tests call `Open`
// and the `User...` functions directly, while two run `DoModal` under a `ScriptShell` and compare
// its transcript. The last three need no dialog and check the resource parser and the text helpers
// alone. The parse has to come before a `ModelDlg` is constructed, because its constructor already
// loads accelerator table 102.
constexpr const char* kResources = R"(
STRING 600 "Use ToolTip"
DIALOG 900 "Model" 200 120 CONTEXTHELP
  CONTROL 1038 COMBOBOX "" 10 10 120 60 AUTOHSCROLL
  CONTROL 1018 COMBOBOX "" 10 30 120 60 DROPDOWNLIST
  CONTROL 1042 RADIOBUTTON "Full" 10 50 40 10 AUTO GROUP
  CONTROL 1045 RADIOBUTTON "Progress" 50 50 40 10 AUTO
  CONTROL 1047 RADIOBUTTON "Minimize" 90 50 40 10 AUTO
  CONTROL 1063 CHECKBOX "Background" 10 64 60 10 AUTO GROUP
  CONTROL 1004 STATIC "" 10 78 100 10
  CONTROL 1058 PUSHBUTTON "&JOB" 10 95 50 14
  CONTROL 1 PUSHBUTTON "OK" 140 95 50 14 DEFAULT
  CONTROL 2 PUSHBUTTON "Cancel" 140 78 50 14
END
MENU 905
  POPUP "Job"
    ITEM 40001 "Load..."
    ITEM 40002 "Save..."
    SEPARATOR
  END
END
ACCELERATORS 102
  KEY F1 9
END
)";

// Handlers append to `log`, so one string comparison checks which of them ran, how often and in
// what order.
class ModelDlg : public CDialog {
public:
    ModelDlg() : CDialog(900) {
        Map(Event::Clicked, 9, [this] { log += "help;"; });
        Map(Event::Clicked, 1058, [this] { OnJob(); });
        // One handler serves the whole range and gets the id, so the entry 5001 that `OnJob`
        // inserts logs "mru5001;".
        MapRange(Event::Clicked, 5000, 5005, [this](int id) { log += "mru" + std::to_string(id) + ";"; });
        Map(Event::Clicked, 40001, [this] { log += "load;"; });
        Map(Event::Clicked, IDCANCEL, [this] {
            log += "cancel;";
            EndDialog(IDCANCEL);
        });
        // The range takes in every 16-bit id. Returning false says that the control has no tip
        // text, which the help test relies on for 1018.
        MapToolTipText(0, 0xFFFF, [](int id, Text& text) {
            if (id != 1004 && id != 1058) return false;
            text = u"tip " + Dec(id);
            return true;
        });
        // Help is answered by relaying an invented mouse move over the control, so it takes the
        // same path to a tip as hovering does.
        MapHelp([this](const HelpInfo& info) {
            Message m{WM_MOUSEMOVE, info.ctrlId, 0, {1, 1}};
            tips.RelayEvent(m);
            return true;
        });
        LoadAccelerators(102);
    }
    bool OnInitDialog() override {
        CDialog::OnInitDialog();
        tips.Create(this, TTS_ALWAYSTIP | TTS_NOPREFIX | TTS_BALLOON);
        tips.AddTool(1058);
        // Labels take no mouse messages, so this tool is a rectangle of the dialog; 1058 above is
        // found by its id alone.
        tips.AddTool(1004, ControlRect(1004));
        tips.Activate(true);
        return true;
    }
    // Accelerators come first and consume the key. The other paths return false, so the relay only
    // watches the mouse and the controls still get their messages.
    bool PreTranslateMessage(Message& msg) override {
        if (TranslateAccelerator(msg)) return true;
        // Target 0 means that no control took the move, which is also what happens over a disabled
        // one. Returning here keeps a move already relayed for that control from being relayed
        // again for the dialog.
        if (msg.message == WM_MOUSEMOVE && msg.target == 0 && RelayToolTipForDisabledChild(msg, *this, tips))
            return false;
        if (msg.message >= WM_MOUSEMOVE && msg.message <= WM_LBUTTONUP) tips.RelayEvent(msg);
        return false;
    }
    void DoDataExchange(CDataExchange* pDX) override {
        // The same calls serve both directions: `UpdateData(false)` fills the controls from the
        // members and `UpdateData(true)` reads them back.
        DDX_CBString(pDX, 1038, cl);
        DDX_CBString(pDX, 1018, post);
        DDX_Radio(pDX, 1042, detail);
        DDX_Check(pDX, 1063, background);
    }
    // This must stay a void function, because a failing `ASSERT_` macro returns from it without a
    // value.
    void OnJob() {
        CMenu menu;
        ASSERT_TRUE(menu.LoadMenu(905));
        CMenu* popup = menu.GetSubMenu(0);
        ASSERT_NE(popup, nullptr);
        // Positions count from 0 and include the separator, so 3 puts the entry after "Load...",
        // "Save..." and the line.
        popup->InsertMenu(3, MF_BYPOSITION | MF_STRING, 5001, u"a.dwj");
        RECT r;
        GetDlgItem(1058)->GetWindowRect(&r);
        popup->TrackPopupMenu(TPM_LEFTALIGN | TPM_RIGHTBUTTON, r.right, r.top, this);
    }

    Text cl, post;
    int detail = 0;
    int background = 0;
    std::string log;
    CToolTipCtrl tips;
};

class DialogTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no dialog is built on resources that
    // did not parse.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(AppResources().Parse(kResources, &error)) << error;
    }
    // Taking the shell out and dropping it destroys it, so raw `ScriptShell` pointers held by a
    // test end here.
    void TearDown() override { TakeShell(); }
};

TEST_F(DialogTest, ComboStringExchangeKeepsTheCallersText) {
    ModelDlg dlg;
    ASSERT_TRUE(dlg.Open());
    ASSERT_TRUE(dlg.InitDialog());
    auto* cl = dlg.GetDlgItemAs<CComboBox>(1038);
    auto* post = dlg.GetDlgItemAs<CComboBox>(1018);
    cl->AddString(u"\\cl\\part.apt.bak");
    cl->AddString(u"\\cl\\MILL.apt");
    post->AddString(u"MILL5X");
    post->AddString(u"LATHE");
    struct Case {
        const char16_t* cl;
        int clSelection;  // after loading
        const char16_t* clShown;
        const char16_t* post;
        int postSelection;
    };
    // The rows run in order on one dialog, and the last depends on the one before it: its
    // selections 1 and 0 are left over from the second row, since neither "" nor "nothing" picks
    // an entry. The `post` column shows the looser match of the other list, where "mill" is enough
    // to select "MILL5X".
    const Case cases[] = {
        // A text that only begins an entry stays as it is.
        {u"\\cl\\part.apt", -1, u"\\cl\\part.apt", u"LATHE", 1},
        // An entry equal but for case is selected; the text keeps its spelling.
        {u"\\CL\\mill.APT", 1, u"\\CL\\mill.APT", u"mill", 0},
        // An empty text selects nothing new.
        {u"", 1, u"", u"nothing", 0},
    };
    for (const Case& c : cases) {
        dlg.cl = c.cl;
        dlg.post = c.post;
        ASSERT_TRUE(dlg.UpdateData(false));
        EXPECT_EQ(cl->GetCurSel(), c.clSelection) << ToUtf8(c.cl);
        EXPECT_EQ(dlg.GetDlgItemText(1038), c.clShown);
        EXPECT_EQ(post->GetCurSel(), c.postSelection) << ToUtf8(c.post);
        ASSERT_TRUE(dlg.UpdateData(true));
        EXPECT_EQ(dlg.cl, c.clShown);
    }
    // Typing over a chosen entry leaves no entry chosen.
    ASSERT_TRUE(dlg.UserSelect(1038, 1));
    // Entry 1 was chosen just above; a typed text that differs from it must drop the selection.
    ASSERT_TRUE(dlg.UserSetText(1038, u"\\cl\\other.apt"));
    EXPECT_EQ(cl->GetCurSel(), -1);
    dlg.Close();
}

TEST_F(DialogTest, ListOperationsKeepTheSelectionInStep) {
    ModelDlg dlg;
    ASSERT_TRUE(dlg.Open());
    auto* list = dlg.GetDlgItemAs<CComboBox>(1018);
    for (const char16_t* t : {u"ALPHA", u"BETA", u"BRAVO"}) list->AddString(t);
    EXPECT_EQ(list->SetCurSel(2), 2);
    // The result is the count left, 2, not an index. The selection follows its entry: BRAVO moves
    // from 2 to 1 here and back to 2 when ZULU is inserted in front.
    EXPECT_EQ(list->DeleteString(0), 2);
    EXPECT_EQ(list->GetCurSel(), 1);
    EXPECT_EQ(dlg.GetDlgItemText(1018), u"BRAVO");
    EXPECT_EQ(list->InsertString(0, u"ZULU"), 0);
    EXPECT_EQ(list->GetCurSel(), 2);
    EXPECT_EQ(list->FindString(2, u"b"), 1);  // wraps round
    EXPECT_EQ(list->FindStringExact(-1, u"bravo"), 2);
    EXPECT_EQ(list->FindString(-1, u"Q"), CB_ERR);
    EXPECT_EQ(list->DeleteString(2), 2);  // the selected entry goes
    EXPECT_EQ(list->GetCurSel(), -1);
    EXPECT_EQ(dlg.GetDlgItemText(1018), u"");
    // Clearing succeeds, yet it returns the new index -1, which equals `CB_ERR`; the result cannot
    // tell it from a bad index.
    EXPECT_EQ(list->SetCurSel(-1), CB_ERR);
    EXPECT_EQ(list->SetCurSel(5), CB_ERR);
    EXPECT_EQ(list->GetLBText(9), u"");
    EXPECT_EQ(list->GetItemData(9), 0u);
    dlg.Close();
    // Handles of a closed dialog do nothing.
    EXPECT_EQ(list->GetCount(), CB_ERR);
}

TEST_F(DialogTest, RadioGroupsAndChecksExchange) {
    ModelDlg dlg;
    ASSERT_TRUE(dlg.Open());
    // The members are set before `InitDialog`, which loads them into the controls. `detail` is the
    // position in the group, so 2 means 1047, the third button after 1042.
    dlg.detail = 2;
    dlg.background = 1;
    ASSERT_TRUE(dlg.InitDialog());
    EXPECT_EQ(dlg.IsDlgButtonChecked(1047), 1);
    EXPECT_EQ(dlg.IsDlgButtonChecked(1042), 0);
    EXPECT_EQ(dlg.IsDlgButtonChecked(1063), 1);  // the next group is not part of the radios
    ASSERT_TRUE(dlg.UserClick(1045));
    ASSERT_TRUE(dlg.UserClick(1063));
    ASSERT_TRUE(dlg.UpdateData(true));
    EXPECT_EQ(dlg.detail, 1);
    EXPECT_EQ(dlg.background, 0);
    EXPECT_EQ(dlg.IsDlgButtonChecked(1047), 0);
    dlg.Close();
}

TEST_F(DialogTest, MessageMapRangesAcceleratorsAndMenus) {
    ScriptShell* shell = nullptr;
    {
        auto s = ScriptShell::FromText("dialog 900\nkey 0 f1\nclick 1058\nmenu 5001\nclick 1058\nmenu 40001\nclose\n");
        // The pointer is taken before the move; the installed shell keeps the object alive until
        // `TearDown`.
        shell = s.get();
        SetShell(std::move(s));
    }
    ModelDlg dlg;
    // The position enters the menu coordinates below: the button's right edge, 60 units, is 90
    // pixels, so x is 100 + 3 + 90 = 193; its top, 95 units, is 154 pixels, so y is 50 + 3 + 22 +
    // 154 = 229.
    dlg.SetWindowPos(100, 50);
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(dlg.log, "help;mru5001;load;cancel;");
    EXPECT_EQ(shell->Failures(), 0) << shell->Transcript();
    // The menu opens at the button's top-right corner, in screen pixels:
    // window 100,50 + frame 3, caption 22; the button 10,95 to 60,109 DLU.
    EXPECT_NE(shell->Transcript().find(
                  "menu at 193,229 [40001 \"Load...\", 40002 \"Save...\", -, 5001 \"a.dwj\"] -> 5001"),
              std::string::npos)
        << shell->Transcript();
}

TEST_F(DialogTest, ToolTipsForControlsRectanglesAndDisabledControls) {
    // The point 20,130 is in client pixels and falls inside label 1004, whose tool is a rectangle.
    auto s = ScriptShell::FromText(R"(
dialog 900
hover 1058
hover 1058
hover 20 130
help 1018
help 1058
close
)");
    ScriptShell* shell = s.get();
    SetShell(std::move(s));
    class Disabled : public ModelDlg {
        bool OnInitDialog() override {
            ModelDlg::OnInitDialog();
            GetDlgItem(1058)->EnableWindow(false);
            return true;
        }
    } dlg;
    // A disabled button takes no mouse messages: the relay finds it under the
    // point and its tip still shows (once while the pointer stays on it).
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    const std::string& t = shell->Transcript();
    EXPECT_NE(t.find("  hover 1058\n  tip 1058 \"tip 1058\"\n  hover 1058\n  hover 20 130\n  tip 1004 \"tip 1004\"\n"),
              std::string::npos)
        << t;
    // Help on a control without a tip text hides the tip; on 1058 it shows.
    EXPECT_NE(t.find("  help 1018\n  help 1058\n  tip 1058 \"tip 1058\"\n"), std::string::npos) << t;
}

TEST_F(DialogTest, MouseMessagesNameTheirTarget) {
    class Watch : public ModelDlg {
    public:
        bool PreTranslateMessage(Message& msg) override {
            // The base class is not called, so messages are recorded without accelerators or tips
            // acting on them.
            seen.push_back(msg);
            return false;
        }
        std::vector<Message> seen;
    } dlg;
    ASSERT_TRUE(dlg.Open());
    ASSERT_TRUE(dlg.InitDialog());
    RECT cl = dlg.ControlRect(1038);  // an editable combo box
    dlg.UserMouse(WM_MOUSEMOVE, cl.left + 5, cl.top + 5);
    dlg.UserMouse(WM_MOUSEMOVE, cl.right - 5, cl.top + 5);  // its arrow
    // The template's height of 60 units would cover this point, but it belongs to the dropped
    // list; the closed box ends above it, so the dialog gets the click.
    dlg.UserMouse(WM_LBUTTONDOWN, cl.left + 5, cl.bottom + 2);  // below the closed box
    RECT label = dlg.ControlRect(1004);
    dlg.UserMouse(WM_MOUSEMOVE, label.left + 2, label.top + 2);  // labels take no mouse
    ASSERT_EQ(dlg.seen.size(), 4u);
    EXPECT_EQ(dlg.seen[0].target, 1038);
    EXPECT_TRUE(dlg.seen[0].editPart);
    // Points are relative to the target control, or to the dialog's client area when the target is
    // 0, as in the last message.
    EXPECT_EQ(dlg.seen[0].pt, (POINT{5, 5}));
    EXPECT_FALSE(dlg.seen[1].editPart);
    EXPECT_EQ(dlg.seen[2].target, 0);
    EXPECT_EQ(dlg.seen[2].message, WM_LBUTTONDOWN);
    EXPECT_EQ(dlg.seen[3].target, 0);
    EXPECT_EQ(dlg.seen[3].pt, (POINT{label.left + 2, label.top + 2}));
    dlg.Close();
}

TEST_F(DialogTest, ResourceTextFaultsNameTheLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"STRING 1 text", "line 1: the text must be quoted"},
        {"STRING 1 \"a\\q\"", "line 1: unknown escape \\q"},
        {"DIALOG 5 \"x\" 10 10\n  CONTROL 1 SLIDER \"\" 0 0 1 1\nEND", "line 2: unknown control kind SLIDER"},
        {"DIALOG 5 \"x\" 10 10\n  CONTROL 1 EDIT \"\" 0 0 1 1 WOBBLY\nEND", "line 2: unknown style WOBBLY"},
        {"DIALOG 5 \"x\" 10 10\n  CONTROL 1 EDIT \"\" 0 0 1 99999\nEND", "line 2: control rectangle out of range"},
        {"DIALOG 5 \"x\" 10 10\n", "line 1: DIALOG without END"},
        {"MENU 3\n POPUP \"p\"\n  ITEM x \"a\"\n END\nEND", "line 3: bad command id 'x'"},
        {"ACCELERATORS 2\n KEY F13 9\nEND", "line 2: unknown key F13"},
        {"FROB 1", "line 1: unknown entry FROB"},
    };
    for (const Case& c : cases) {
        // A fresh object for each row keeps one faulty text from influencing the next.
        Resources r;
        std::string error;
        EXPECT_FALSE(r.Parse(c.text, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
    Resources r;
    // The doubled backslashes leave the escapes for the parser to decode. Of two strings with one
    // id the later wins, and `#` starts a comment even after an entry.
    ASSERT_TRUE(r.Parse("STRING 7 \"caf\\u00e9\\n\"\n# comment\nSTRING 7 \"later\"  # replaces\n"));
    EXPECT_EQ(*r.FindString(7), u"later");
    ASSERT_TRUE(r.Parse("STRING 8 \"caf\\u00e9\\n\""));
    EXPECT_EQ(*r.FindString(8), u"caf\u00e9\n");
}

TEST(UiText, Utf8RoundTripAndBadBytes) {
    const Text text = u"Gr\u00fc\u00dfe \u65e5\U0001F600";
    EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
    // The literal is split because `\xffb` would be read as one hex escape.
    EXPECT_EQ(FromUtf8("a\xff" "b"), u"a\uFFFDb");
    // Each undecodable byte gives its own U+FFFD, so two bytes make two marks here and in the
    // over-long case.
    EXPECT_EQ(FromUtf8("\xe6\x97"), u"\uFFFD\uFFFD");          // cut short
    EXPECT_EQ(FromUtf8("\xc0\xaf"), u"\uFFFD\uFFFD");          // over-long
    EXPECT_EQ(ToUtf8(Text(1, char16_t(0xD800))), "\xef\xbf\xbd");  // lone surrogate
}

TEST(UiText, FiltersAndPatterns) {
    auto f = ParseFilter(u"All CL Files (*.apt;*.cl*)|*.apt*;*.cl*|All Files (*.*)|*.*||");
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].patterns, u"*.apt*;*.cl*");
    EXPECT_EQ(f[1].description, u"All Files (*.*)");
    EXPECT_TRUE(MatchesPatterns(u"PART.CLS", u"*.apt*;*.cl*"));
    EXPECT_FALSE(MatchesPatterns(u"part.nci", u"*.apt*;*.cl*"));
    // `*.*` accepts names without a dot, so it is not matched literally.
    EXPECT_TRUE(MatchesPatterns(u"noextension", u"*.*"));
    EXPECT_TRUE(MatchesPatterns(u"words.dat", u"words.*"));
    EXPECT_EQ(ParseFilter(u"").size(), 0u);
    EXPECT_EQ(DefaultAnswer(MB_YESNOCANCEL | MB_DEFBUTTON3), IDCANCEL);
    // A box with one button has no third to default to, so the answer falls back to OK.
    EXPECT_EQ(DefaultAnswer(MB_OK | MB_DEFBUTTON3), IDOK);
}

}  // namespace
