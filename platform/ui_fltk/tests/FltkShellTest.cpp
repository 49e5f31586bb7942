// The FLTK shell on a private Xvfb server: a dialog with every control kind
// opens, nests a dialog and a message box, and closes; its screenshot is
// written (into $UI_SCREENSHOT_DIR when set). Skipped when Xvfb is missing.
#include "FltkShell.h"

#include "Dialog.h"
#include "Resources.h"
#include "Shell.h"
#include "TempDir.h"
#include "ToolTip.h"
#include "WindowSteps.h"
#include "Xvfb.h"

#include <FL/Fl.H>
#include <FL/Fl_Tooltip.H>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace ui;

// The numbers after each control's text are its left, top, width and height. UPDOWN 1003 comes
// straight after EDIT 1002 because AUTOBUDDY pairs it with the control before it. Dialog 808 is a
// CHILD: it serves as the panel inside the file chooser.
constexpr const char* kResources = R"(
DIALOG 800 "Every control" 260 170 CONTEXTHELP
  CONTROL -1 STATIC "Name:" 7 9 40 8
  CONTROL 1001 EDIT "" 50 7 120 12 AUTOHSCROLL
  CONTROL -1 STATIC "Number:" 7 25 40 8
  CONTROL 1002 EDIT "" 50 23 40 12 NUMBER
  CONTROL 1003 UPDOWN "" 90 23 10 12 AUTOBUDDY SETBUDDYINT ALIGNRIGHT ARROWKEYS
  CONTROL -1 STATIC "File:" 7 41 40 8
  CONTROL 1004 COMBOBOX "" 50 39 150 60 AUTOHSCROLL
  CONTROL 1005 PUSHBUTTON "..." 204 39 20 13
  CONTROL -1 STATIC "Post:" 7 57 40 8
  CONTROL 1006 COMBOBOX "" 50 55 150 80 DROPDOWNLIST OWNERDRAW HASSTRINGS
  CONTROL 1007 COMBOBOX "" 204 55 50 60 DROPDOWNLIST
  CONTROL -1 GROUPBOX "Show" 7 74 120 40
  CONTROL 1008 RADIOBUTTON "Full" 14 86 50 10 AUTO GROUP
  CONTROL 1009 RADIOBUTTON "Progress" 14 98 50 10 AUTO
  CONTROL 1010 CHECKBOX "Background" 140 86 70 10 AUTO
  CONTROL 1011 LISTBOX "" 140 98 110 40 VSCROLL
  CONTROL 1012 STATIC "A description\nover two lines" 7 118 120 20 NOPREFIX SUNKEN
  CONTROL 1013 PUSHBUTTON "&JOB" 7 148 50 14 OWNERDRAW
  CONTROL 1 PUSHBUTTON "&OK" 146 148 50 14 DEFAULT
  CONTROL 2 PUSHBUTTON "&Cancel" 203 148 50 14
END
DIALOG 808 "" 221 24 CHILD
  CONTROL 1080 CHECKBOX "Detect new/updated files on the next run" 7 6 200 10 AUTO
END
DIALOG 801 "Nested" 120 40
  CONTROL -1 STATIC "Inner dialog" 7 7 100 8
  CONTROL 1 PUSHBUTTON "OK" 35 20 50 14 DEFAULT
END
)";

// Draws its entries as "[n] text" so the screenshot shows owner drawing.
class DrawnCombo : public CComboBox {
public:
    void DrawItem(DRAWITEMSTRUCT* d) override {
        // A negative itemID stands for no entry, so there is no text to fetch. With the selection
        // made in OnInitDialog, itemID 1 draws "[1] MILL".
        if (d->itemID < 0) return;
        d->pDC->TextOut(6, d->rcItem.top + 2, u"[" + Dec(d->itemID) + u"] " + GetLBText(d->itemID));
        if (d->itemState & ODS_SELECTED) d->pDC->FrameRect(d->rcItem, RGB(0, 0, 0));
        ++draws;
    }
    void MeasureItem(MEASUREITEMSTRUCT* m) override { m->itemHeight = 16; }
    int draws = 0;
};

// An owner-drawn button with a small black triangle at its right edge. For an item from top 0 to
// bottom 20, mid is 10 and the corners lie at heights 7, 10 and 13, with the tip 8 pixels from the
// right edge.
class Arrowed : public CButton {
public:
    void DrawItem(DRAWITEMSTRUCT* d) override {
        d->pDC->DrawButtonFace(d->rcItem, d->itemState & ODS_SELECTED);
        d->pDC->DrawTextCentered(d->rcItem, GetWindowText());
        int mid = d->rcItem.top + d->rcItem.Height() / 2;
        POINT p[3] = {{d->rcItem.right - 12, mid - 3}, {d->rcItem.right - 8, mid}, {d->rcItem.right - 12, mid + 3}};
        d->pDC->Polygon(p, 3, RGB(0, 0, 0), RGB(0, 0, 0));
        ++draws;
    }
    int draws = 0;
};

class EveryDlg : public CDialog {
public:
    EveryDlg() : CDialog(800) {
        // The handler is mapped for the whole 16-bit id range but returns true for 1013 alone, so
        // no other control gets a tip from it.
        MapToolTipText(0, 0xFFFF, [](int id, Text& text) {
            text = u"Tip of " + Dec(id);
            return id == 1013;
        });
    }
    // The tip control learns of the pointer through this relay; the UserMouse call in the first
    // test depends on it. Returning false lets the message go on to its normal handling.
    bool PreTranslateMessage(Message& msg) override {
        if (msg.message == WM_MOUSEMOVE) tips.RelayEvent(msg);
        return false;
    }
    bool OnInitDialog() override {
        // The base runs first: combo is filled below, and DoDataExchange must have bound it to
        // control 1006 by then.
        CDialog::OnInitDialog();
        tips.Create(this, TTS_ALWAYSTIP);
        tips.AddTool(1013);
        tips.Activate(true);
        SetDlgItemText(1001, u"Grüße @ home");
        GetDlgItemAs<CSpinButtonCtrl>(1003)->SetRange(1, 99);
        GetDlgItemAs<CSpinButtonCtrl>(1003)->SetPos(7);
        auto* files = GetDlgItemAs<CComboBox>(1004);
        files->AddString(u"\\tmp\\part7.apt");
        files->AddString(u"\\tmp\\mill.cl");
        files->SetWindowText(u"\\tmp\\part7.apt");
        for (const char16_t* p : {u"Use MACHIN statement", u"MILL", u"LATHE"}) combo.AddString(p);
        combo.SetCurSel(1);
        auto* rev = GetDlgItemAs<CComboBox>(1007);
        for (const char16_t* r : {u"3", u"2", u"1"}) rev->AddString(r);
        rev->SetCurSel(0);
        auto* list = GetDlgItemAs<CListBox>(1011);
        for (const char16_t* r : {u"a.dwj", u"b.dwj"}) list->AddString(r);
        CheckDlgButton(1008, 1);
        GetDlgItem(1010)->EnableWindow(false);
        return true;
    }
    void DoDataExchange(CDataExchange* pDX) override {
        // Binding the members to the OWNERDRAW controls is what sends their drawing to the
        // DrawItem overrides above, whose draws counters the first test checks.
        DDX_Control(pDX, 1006, combo);
        DDX_Control(pDX, 1013, job);
    }
    DrawnCombo combo;
    Arrowed job;
    CToolTipCtrl tips;
};

using testing_support::After;
using testing_support::ShotPath;

// Gives each test its own display server, temporary folder and freshly made shell. A failed
// assertion or a skip in SetUp keeps the test body from running.
class FltkShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing_support::XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
        std::string error;
        ASSERT_TRUE(AppResources().Parse(kResources, &error)) << error;
        ASSERT_TRUE(testing_support::StartFltkShell(server, &error)) << error;
    }
    // Runs before the fixture's members are destroyed, so the shell is taken away while its
    // display server still exists. GoogleTest calls it after a skipped SetUp too, when no shell
    // was made.
    void TearDown() override { TakeShell(); }
    testing_support::XvfbServer server;
    testing_support::TempDir tmp;
};

// DoModal blocks, so the steps are queued with After first and run from inside the dialog's own
// loop. The same holds one level down: the answer to each nested window is queued before that
// window opens, or nothing would close it. The lambda may capture locals by reference because
// DoModal returns in this same function.
TEST_F(FltkShellTest, OpensEveryControlKindNestsAndCloses) {
    EveryDlg dlg;
    std::string shot = ShotPath(tmp, "every-control.png");
    int boxAnswer = 0;
    bool captured = false;
    After(0.4, [&] {
        captured = fltk::CaptureTopWindow(shot);
        CDialog* top = fltk::TopDialog();
        ASSERT_EQ(top, &dlg);
        // A message box over the dialog, answered from the loop.
        After(0.2, [] { fltk::AnswerTopMessageBox(IDNO); });
        // Blocks here until the timer queued above answers; the steps below therefore run with the
        // box already gone.
        boxAnswer = AfxMessageBox(u"Replace the output names?", MB_YESNO | MB_ICONQUESTION);
        // A nested dialog, closed by its OK button.
        After(0.2, [] { fltk::TopDialog()->UserClick(IDOK); });
        CDialog inner(801, &dlg);
        EXPECT_EQ(inner.DoModal(), IDOK);
        // The pointer over the JOB button: its tip is handed to FLTK.
        RECT job = dlg.ControlRect(1013);
        // Three pixels inside the button's top left corner, which is enough to hit tool 1013.
        dlg.UserMouse(WM_MOUSEMOVE, job.left + 3, job.top + 3);
        EXPECT_EQ(dlg.tips.ShownTool(), 1013);
        EXPECT_NE(Fl_Tooltip::current(), nullptr);
        dlg.UserSetText(1002, u"12");
        dlg.UserSpin(1003, 1);
        dlg.UserClick(1009);
        // Ends the outer DoModal with IDOK, so it has to be the last step.
        dlg.UserClick(IDOK);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_TRUE(captured);
    EXPECT_EQ(boxAnswer, IDNO);
    EXPECT_GT(dlg.combo.draws, 0);
    EXPECT_GT(dlg.job.draws, 0);
    // The size check rules out an empty or barely started picture; it does not compare the layout.
    EXPECT_GT(std::filesystem::file_size(shot), 1000u);
}

TEST_F(FltkShellTest, CloseBoxCancelsAndWaitsForNothing) {
    CDialog dlg(801);
    After(0.3, [] { fltk::TopDialog()->UserClose(); });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(CurrentShell().DesktopSize().cx, 1280);
}

TEST_F(FltkShellTest, FileChooserWithAPanelReturnsTheChoice) {
    std::string file = tmp.write("imports/a.dp", "x");
    // The panel of the chooser: set on opening, read on closing.
    class Panel : public CDialog {
    public:
        // The box is read in the Destroy handler, while the control can still be asked. Since seen
        // starts at -1, a final 1 shows that the panel was both opened, with the box set, and
        // closed through this handler.
        Panel() : CDialog(808) { Map(Event::Destroy, 0, [this] { seen = IsDlgButtonChecked(1080); }); }
        bool OnInitDialog() override {
            CheckDlgButton(1080, 1);
            return true;
        }
        int seen = -1;
    } panel;
    // The filter text is pairs of label and pattern split by bars, with a double bar at the end.
    CFileDialog fd(true, {}, {}, OFN_ALLOWMULTISELECT | OFN_FILEMUSTEXIST | OFN_HIDEREADONLY,
                   u"Dedicated files (*.dp)|*.dp|All files (*.*)|*.*||");
    fd.m_request.initialDir = FromUtf8(tmp.file("imports"));
    fd.m_request.extra = &panel;
    std::string shot = ShotPath(tmp, "file-chooser.png");
    bool captured = false;
    After(0.5, [&] {
        captured = fltk::CaptureTopWindow(shot);
        fltk::AnswerTopFileChooser(file);
    });
    ASSERT_EQ(fd.DoModal(), IDOK);
    Text want = FromUtf8(file);
    // The chooser is answered with a host path, but GetPathName is expected to give backslashes: a
    // file /tmp/x/imports/a.dp comes back as \tmp\x\imports\a.dp.
    for (auto& c : want)
        if (c == u'/') c = u'\\';
    EXPECT_EQ(fd.GetPathName(), want);
    EXPECT_EQ(panel.seen, 1);
    EXPECT_TRUE(captured);
    // Cancelled: nothing chosen.
    After(0.3, [] { fltk::AnswerTopFileChooser(""); });
    CFileDialog again(false);
    EXPECT_EQ(again.DoModal(), IDCANCEL);
}

TEST_F(FltkShellTest, PopupMenuSendsTheChosenCommand) {
    std::string error;
    // MenuDlg below still uses dialog 801 from SetUp, so this parse has to add to the loaded
    // resources, not replace them.
    ASSERT_TRUE(AppResources().Parse("MENU 905\n POPUP \"Job\"\n  ITEM 40001 \"Load...\"\n  ITEM 40002 \"Save...\"\n"
                                     "  SEPARATOR\n END\nEND\n",
                                     &error))
        << error;
    class MenuDlg : public CDialog {
    public:
        MenuDlg() : CDialog(801) {
            Map(Event::Clicked, 40001, [this] {
                chosen = 40001;
                EndDialog(IDOK);
            });
        }
        int chosen = 0;
    } dlg;
    std::string shot = ShotPath(tmp, "popup-menu.png");
    After(0.3, [&] {
        CMenu menu;
        ASSERT_TRUE(menu.LoadMenu(905));
        CMenu* popup = menu.GetSubMenu(0);
        // Positions count from 0 and include the separator: Load is 0, Save 1, the separator 2.
        // Position 3 therefore puts the new item at the end.
        popup->InsertMenu(3, MF_BYPOSITION | MF_STRING, 5000, u"a.dwj");
        // The keys that pick the first item, once the menu is up.
        After(0.3, [] {
            // Down moves to the first item and Enter picks it, which sends 40001 to the dialog.
            // FLTK reads a key from these static event fields, so they are filled before each
            // Fl::handle; the empty text says that no character was typed.
            for (int key : {FL_Down, FL_Enter}) {
                Fl::e_keysym = key;
                Fl::e_text = const_cast<char*>("");
                Fl::e_length = 0;
                Fl::handle(FL_KEYBOARD, Fl::first_window());
            }
        });
        RECT r = dlg.ControlRect(IDOK);
        // ControlRect gives dialog coordinates while TrackPopupMenu takes screen ones. The menu
        // opens at the top right corner of the OK button.
        dlg.ClientToScreen(&r);
        popup->TrackPopupMenu(TPM_LEFTALIGN | TPM_RIGHTBUTTON, r.right, r.top, &dlg);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.chosen, 40001);
}

// Plays the two steps of context help as raw FLTK events: Shift+F1 starts it, then a left press
// names the control. The handler stores the id and ends the dialog, so DoModal returning IDOK
// already shows that help was asked for.
TEST_F(FltkShellTest, ShiftF1ThenAClickAsksForHelpOnTheControl) {
    class HelpDlg : public CDialog {
    public:
        HelpDlg() : CDialog(800) {
            MapHelp([this](const HelpInfo& info) {
                asked = info.ctrlId;
                EndDialog(IDOK);
                return true;
            });
        }
        int asked = 0;
    } dlg;
    After(0.3, [&] {
        Fl_Window* w = Fl::first_window();
        Fl::e_state = FL_SHIFT;
        Fl::e_keysym = FL_F + 1;
        Fl::handle(FL_KEYBOARD, w);
        RECT r = dlg.ControlRect(1010);
        // Shift is let go before the press, so that the click arrives as a plain one. The position
        // is 4 pixels inside check box 1010, measured within the window.
        Fl::e_state = 0;
        Fl::e_x = r.left + 4;
        Fl::e_y = r.top + 4;
        Fl::e_keysym = FL_Button + FL_LEFT_MOUSE;
        Fl::handle(FL_PUSH, w);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.asked, 1010);
}

}  // namespace
