// A small dialog driven through the scripted shell: clicks, selections, a
// range check that keeps the dialog open, box and file answers, and the
// transcript.
#include "Dialog.h"
#include "ScriptShell.h"
#include "Shell.h"

#include <gtest/gtest.h>

#include <string>

#include "TempDir.h"

namespace {

using namespace ui;

// The ids are shared with TestDlg and the scripts, so a change here must be made there too. 1002
// stands right after 1001 because AUTOBUDDY pairs an up-down with the control before it, and GROUP
// on 1005 starts the radio group that DDX_Radio numbers from 0.
constexpr const char* kResources = R"(
DIALOG 700 "Test" 200 120 CONTEXTHELP
  CONTROL 1001 EDIT "" 10 10 60 12 NUMBER
  CONTROL 1002 UPDOWN "" 70 10 10 12 AUTOBUDDY SETBUDDYINT ALIGNRIGHT ARROWKEYS
  CONTROL 1003 COMBOBOX "" 10 30 100 60 DROPDOWNLIST
  CONTROL 1004 CHECKBOX "Flag" 10 50 60 10 AUTO
  CONTROL 1005 RADIOBUTTON "A" 10 62 30 10 AUTO GROUP
  CONTROL 1006 RADIOBUTTON "B" 40 62 30 10 AUTO
  CONTROL 1007 PUSHBUTTON "Browse..." 120 10 50 14
  CONTROL 1 PUSHBUTTON "OK" 120 90 50 14 DEFAULT
  CONTROL 2 PUSHBUTTON "Cancel" 60 90 50 14
  CONTROL 1008 STATIC "" 10 75 100 8 NOPREFIX
END
DIALOG 701 "Inner" 100 50
  CONTROL 1 PUSHBUTTON "OK" 10 30 50 14 DEFAULT
END
)";

// Its three handlers give the scripts something to trigger: leaving 1001 runs the exchange with
// its range check, a new selection in 1003 asks a question, and 1007 opens a file dialog. Both
// answers end up in 1008, where a script can read them.
class TestDlg : public CDialog {
public:
    TestDlg() : CDialog(700) {
        Map(Event::Clicked, 1007, [this] { OnBrowse(); });
        Map(Event::SelChange, 1003, [this] { OnChoice(); });
        Map(Event::KillFocus, 1001, [this] { UpdateData(true); });
    }

    bool OnInitDialog() override {
        CDialog::OnInitDialog();
        auto* box = GetDlgItemAs<CComboBox>(1003);
        box->AddString(u"Alpha");
        box->AddString(u"Beta");
        GetDlgItemAs<CSpinButtonCtrl>(1002)->SetRange(1, 99);
        return true;
    }

    void DoDataExchange(CDataExchange* pDX) override {
        DDX_Text(pDX, 1001, number);
        // Must stay directly behind the DDX_Text for 1001: a failed check sends the focus back to
        // the control exchanged last. 150 is refused, 42 passes.
        DDV_MinMaxInt(pDX, number, 1, 99);
        DDX_Check(pDX, 1004, flag);
        // Receives the position in the group that starts at 1005, so 1006 checked gives 1 and not
        // its id.
        DDX_Radio(pDX, 1005, radio);
    }

    void OnBrowse() {
        CFileDialog fd(true, {}, {}, OFN_FILEMUSTEXIST | OFN_HIDEREADONLY, u"CL Files (*.cl)|*.cl|All Files (*.*)|*.*||",
                       this);
        fd.m_request.initialDir = u"\\work";
        if (fd.DoModal() == IDOK) SetDlgItemText(1008, fd.GetPathName());
    }

    void OnChoice() {
        Text choice = GetDlgItemText(1003);
        if (MessageBox(u"Use " + choice + u"?", u"Test", MB_YESNO | MB_ICONQUESTION) == IDYES)
            SetDlgItemText(1008, choice);
    }

    // The 5 is what the first script expects in 1001 before anything is typed, and what makes the
    // "6" expected in a later test fail.
    int number = 5;
    int flag = 0;
    int radio = 0;
};

class ScriptShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(AppResources().Parse(kResources, &error)) << error;
        SetAppTitle(u"Tester");
    }
    void TearDown() override {
        TakeShell();
        SetAppTitle({});
    }

    ScriptShell& Use(std::string_view script) {
        auto s = ScriptShell::FromText(script);
        // The pointer is taken before the move empties `s`. The returned reference is good only
        // while this shell stays installed, which is until TearDown.
        ScriptShell* p = s.get();
        SetShell(std::move(s));
        return *p;
    }
};

TEST_F(ScriptShellTest, DrivesADialogAndWritesTheTranscript) {
    // An answer line follows the action that raises the question: `answer yes` belongs to the box
    // opened by `select`, `file` to the chooser opened by `click 1007`. The number starts at 5,
    // 150 is refused, 42 is typed, and two spins up make 44.
    ScriptShell& shell = Use(R"(
dialog 700
expect text 1001 "5"
text 1001 "150"
leave 1001            # the range check keeps the focus in the field
expect focus 1001
text 1001 "42"
spin 1002 up 2
expect text 1001 "44"
select 1003 "beta"
answer yes
expect text 1008 "Beta"
click 1004
click 1006
click 1007
file "/tmp/x/a.cl"
expect text 1008 "\\tmp\\x\\a.cl"
click 1
)");
    TestDlg dlg;
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.number, 44);
    EXPECT_EQ(dlg.flag, 1);
    EXPECT_EQ(dlg.radio, 1);
    EXPECT_EQ(shell.Failures(), 0) << shell.Transcript();
    // The whole text is compared, so a changed wording or an extra line in the log shows here.
    // Passed expect lines leave no trace. The range box has no answer line and is logged with its
    // default. 0x1004 is OFN_FILEMUSTEXIST (0x1000) plus OFN_HIDEREADONLY (0x4).
    EXPECT_EQ(shell.Transcript(),
              "dialog 700 \"Test\"\n"
              "  text 1001 \"150\"\n"
              "  leave 1001\n"
              "  box \"Tester\" \"Please enter an integer between 1 and 99.\" OK exclamation -> OK (default)\n"
              "  text 1001 \"42\"\n"
              "  spin 1002 up 2\n"
              "  select 1003 \"beta\"\n"
              "  box \"Test\" \"Use Beta?\" YesNo question -> Yes\n"
              "  click 1004\n"
              "  click 1006\n"
              "  click 1007\n"
              "  file open flags=0x1004 dir=\"\\\\work\" filter=\"CL Files (*.cl)|*.cl|All Files (*.*)|*.*||\"\n"
              "    -> \"\\\\tmp\\\\x\\\\a.cl\"\n"
              "  click 1\n"
              "ended 700 OK\n");
}

TEST_F(ScriptShellTest, FailedValidationOnOkKeepsTheDialogOpen) {
    ScriptShell& shell = Use(R"(
dialog 700
text 1001 "0"
enter
expect focus 1001
click 2
)");
    TestDlg dlg;
    // The 0 fails the range check when `enter` presses OK, so the dialog is still there for `click
    // 2` and the result is IDCANCEL, not IDOK.
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(shell.Failures(), 0) << shell.Transcript();
    EXPECT_NE(shell.Transcript().find("between 1 and 99.\" OK exclamation -> OK (default)\n  click 2\n"),
              std::string::npos)
        << shell.Transcript();
}

TEST_F(ScriptShellTest, NothingHangsWhenTheScriptSaysNothing) {
    // No line for the dialog: it is cancelled. A click on a disabled button
    // is refused and logged; a wrong expectation counts as a failure.
    ScriptShell& shell = Use(R"(
dialog 701
end
dialog 700
expect text 1001 "6"
select 1003 1
)");
    CDialog inner(701);
    EXPECT_EQ(inner.DoModal(), IDCANCEL);
    TestDlg dlg;
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    CDialog unexpected(701);
    EXPECT_EQ(unexpected.DoModal(), IDCANCEL);
    const std::string& t = shell.Transcript();
    EXPECT_NE(t.find("end at line 3: cancelled"), std::string::npos) << t;
    EXPECT_NE(t.find("box \"Test\" \"Use Beta?\" YesNo question -> Yes (default)"), std::string::npos) << t;
    EXPECT_NE(t.find("the script ends: cancelled\nended 700 Cancel"), std::string::npos) << t;
    EXPECT_NE(t.find("dialog 701 \"Inner\" (not expected)\n  not in the script: cancelled"), std::string::npos) << t;
    EXPECT_EQ(shell.Failures(), 1) << t;  // the expect line
}

TEST_F(ScriptShellTest, RefusesActionsOnDisabledAndHiddenControls) {
    ScriptShell& shell = Use(R"(
dialog 700
click 1
click 9999
answer ok
click 2
)");
    class Disabled : public TestDlg {
        bool OnInitDialog() override {
            TestDlg::OnInitDialog();
            GetDlgItem(IDOK)->EnableWindow(false);
            return true;
        }
    } dlg;
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    const std::string& t = shell.Transcript();
    EXPECT_NE(t.find("click 1\n    ignored: disabled"), std::string::npos) << t;
    EXPECT_NE(t.find("line 4: no control 9999"), std::string::npos) << t;
    EXPECT_NE(t.find("line 5: 'answer ok' answers nothing"), std::string::npos) << t;
    EXPECT_EQ(shell.Failures(), 2);
}

TEST_F(ScriptShellTest, BadScriptsAreRejectedWithTheLine) {
    std::string error;
    auto bad = ScriptShell::FromText("dialog 700\nfrobnicate 3\n");
    // FromText hands back a shell even for a bad script and counts the error as a failure, while
    // MakeShell below returns null and fills `error`.
    EXPECT_EQ(bad->Failures(), 1);
    EXPECT_NE(bad->Transcript().find("line 2: unknown command 'frobnicate'"), std::string::npos);
    EXPECT_EQ(MakeShell("script:/nonexistent/script.txt", &error), nullptr);
    EXPECT_NE(error.find("cannot be read"), std::string::npos);
    EXPECT_EQ(MakeShell("bogus", &error), nullptr);
    EXPECT_NE(error.find("unknown shell"), std::string::npos);
}

// A script file is read within a bound (a device or a pipe, which might
// never end, is no script), and one leading UTF-8 byte-order mark, which Windows editors
// write, is not part of its first line.
TEST_F(ScriptShellTest, ScriptFilesAreBoundedAndTheirByteOrderMarkSkipped) {
    testing_support::TempDir dir;
    // Two sizes sit on either side of the bound: 1048576 bytes are taken, one more is refused. The
    // byte-order mark and the text behind it are separate literals because a hex escape would
    // otherwise swallow the following `a` or `f` as further digits.
    const struct {
        std::string path;
        bool made;
        std::string error;  // in the refusal; empty: the script is taken
    } cases[] = {
        {"/dev/zero", false, "cannot be read: it is not a regular file"},
        {dir.write("big.txt", std::string((1 << 20) + 1, '\n')), false, "is too long (more than 1048576 bytes)"},
        {dir.write("full.txt", std::string(1 << 20, '\n')), true, ""},
        {dir.write("bom.txt", "\xEF\xBB\xBF" "answer ok\n"), true, ""},
        {dir.write("bom2.txt", "\xEF\xBB\xBF" "frobnicate 3\n"), false, "line 1: unknown command 'frobnicate'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        auto shell = ScriptShell::FromFile(c.path, "", &error);
        EXPECT_EQ(shell != nullptr, c.made) << error;
        if (!c.made) EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST_F(ScriptShellTest, NoneShellFailsDialogsAndTakesDefaultAnswers) {
    SetShell(MakeNoneShell());
    testing::internal::CaptureStderr();
    CDialog dlg(701);
    EXPECT_EQ(dlg.DoModal(), -1);
    // MB_DEFBUTTON2 makes the second button, No, the default that is taken without asking.
    EXPECT_EQ(AfxMessageBox(u"Sure?", MB_YESNO | MB_DEFBUTTON2), IDNO);
    CFileDialog fd(true);
    EXPECT_EQ(fd.DoModal(), IDCANCEL);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("the dialog \"Inner\" (701) needs a display"), std::string::npos) << err;
    EXPECT_NE(err.find("Sure? [No]"), std::string::npos) << err;
    EXPECT_NE(err.find("the file dialog \"Open\" needs a display"), std::string::npos) << err;
    // A dialog without a template cannot be shown either.
    CDialog missing(12345);
    EXPECT_EQ(missing.DoModal(), -1);
}

}  // namespace
