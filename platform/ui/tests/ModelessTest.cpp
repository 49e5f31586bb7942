// Windows shown without a modal loop, on the scripted and none shells: the
// application loop and the event pump taking `dialog NAME` blocks, the close
// callbacks when the lines run out, boxes and modal dialogs over such
// windows, named dialogs and controls, progress bars, lists of several
// choices, images, folder choosers, `run` lines and the shell's variable.
#include "Dialog.h"
#include "ScriptShell.h"
#include "Shell.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace ui;

constexpr const char* kResources = R"(
DIALOG 800 "Setup" 300 200 NAME=WndMain
  CONTROL 1100 STATIC "" 10 10 100 100 NAME=Splash
END
DIALOG 801 "Page" 200 120 NAME=WndPage
  CONTROL 1 PUSHBUTTON "< Back" 10 100 50 14 NAME=OK
  CONTROL 1002 PUSHBUTTON "Next >" 70 100 50 14 DEFAULT NAME=CANCEL
  CONTROL 1003 PUSHBUTTON "Cancel" 130 100 50 14 NAME=APPLY
  CONTROL 1010 EDIT "" 10 10 150 12 NAME=Value
  CONTROL 1011 STATIC "first" 10 30 150 8 NAME=Label1
  CONTROL 1012 LISTBOX "" 10 45 150 40 MULTIPLESEL NAME=Sets
  CONTROL 1013 PUSHBUTTON "Browse..." 165 10 30 12 NAME=Browse
END
DIALOG 802 "Transfer" 200 60 NAME=WndTransfer
  CONTROL 1020 PROGRESS "" 10 10 180 10 NAME=ProgressIndicator
  CONTROL 1021 STATIC "0 %" 10 25 40 8 NAME=_LabelPourcent
  CONTROL 1022 PUSHBUTTON "Cancel" 70 40 50 14 NAME=CANCEL
END
DIALOG 803 "Inner" 100 50 NAME=WndInner
  CONTROL 1 PUSHBUTTON "OK" 10 30 50 14 DEFAULT
END
DIALOG 804 "Plain" 100 50
  CONTROL 1 PUSHBUTTON "OK" 10 30 50 14 DEFAULT
END
)";

// A tiny PNG (the signature is all the layer checks).
std::vector<std::uint8_t> Png() { return {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0}; }

// A page: Next (CANCEL) and Back (OK) as a wizard binds them, a close
// callback of its own, a list of several choices and a folder request.
class Page : public CDialog {
public:
    explicit Page(std::vector<std::string>& log) : CDialog(801), m_log(log) {
        Map(Event::Clicked, 1002, [this] { m_log.push_back("next"); if (onNext) onNext(); });
        Map(Event::Clicked, 1, [this] {
            m_log.push_back("back");
            if (onBack) onBack();
        });
        Map(Event::Clicked, 1003, [this] {
            m_log.push_back("cancel");
            if (MessageBox(u"Quit?", u"Exit", MB_YESNO | MB_ICONQUESTION) == IDYES) EndApplicationLoop(7);
        });
        Map(Event::Clicked, 1013, [this] {
            Text path = GetDlgItemText(1010);
            if (ChooseFolder(this, u"Destination", path)) SetDlgItemText(1010, path);
        });
        Map(Event::SelChange, 1012, [this] { m_log.push_back("sel " + std::to_string(GetDlgItemAs<CListBox>(1012)->GetSelCount())); });
    }
    bool OnInitDialog() override {
        CDialog::OnInitDialog();
        auto* list = GetDlgItemAs<CListBox>(1012);
        list->AddString(u"alpha");
        list->AddString(u"beta");
        list->AddString(u"gamma");
        return true;
    }
    void OnClose() override {
        m_log.push_back("close");
        EndApplicationLoop(0);
    }
    std::function<void()> onNext;
    std::function<void()> onBack;

private:
    std::vector<std::string>& m_log;
};

class Transfer : public CDialog {
public:
    Transfer() : CDialog(802) {
        Map(Event::Clicked, 1022, [this] {
            interrupted = true;
            if (onCancel) onCancel();
        });
    }
    void OnClose() override { interrupted = true; }
    bool interrupted = false;
    std::function<void()> onCancel;
};

class ModelessTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        AppResources().AddImage("Install", Png());
        ASSERT_TRUE(AppResources().Parse(kResources, &error)) << error;
    }
    void TearDown() override { TakeShell(); }

    ScriptShell& Use(std::string_view script) {
        auto s = ScriptShell::FromText(script);
        ScriptShell* p = s.get();
        SetShell(std::move(s));
        return *p;
    }
    static bool Has(const std::string& t, const std::string& part) { return t.find(part) != std::string::npos; }
    std::vector<std::string> log;
};

TEST(ModelessResources, NamesAndImagesOfTheResourceText) {
    Resources r;
    std::string error;
    ASSERT_TRUE(r.Parse("DIALOG 5 \"A\" 10 10 name=WndA\n CONTROL 7 EDIT \"\" 0 0 5 5 NAME=Value AUTOHSCROLL\nEND\n", &error))
        << error;
    ASSERT_NE(r.FindDialog("WndA"), nullptr);
    EXPECT_EQ(r.FindDialog("WndA")->id, 5);
    ASSERT_NE(r.FindDialog("WndA")->Find("Value"), nullptr);
    EXPECT_EQ(r.FindDialog("WndA")->Find("Value")->style, style::AutoHScroll);
    struct Case {
        const char* text;
        const char* error;
    };
    const Case faults[] = {
        {"DIALOG 6 \"B\" 10 10 NAME=WndA\nEND\n", "taken by dialog 5"},
        {"DIALOG 6 \"B\" 10 10 NAME=9x\nEND\n", "bad dialog name"},
        {"DIALOG 6 \"B\" 10 10\n CONTROL -1 STATIC \"\" 0 0 5 5 NAME=L\nEND\n", "needs an id of its own"},
        {"DIALOG 6 \"B\" 10 10\n CONTROL 1 STATIC \"\" 0 0 5 5 NAME=L\n CONTROL 2 STATIC \"\" 0 0 5 5 NAME=L\nEND\n",
         "two controls named L"},
        {"IMAGE Missing \"missing.png\"\n", "not built in"},
        {"IMAGE \"x\" \"missing.png\"\n", "IMAGE name"},
    };
    for (const Case& c : faults) {
        Resources fresh;
        fresh.Parse("DIALOG 5 \"A\" 10 10 NAME=WndA\nEND\n");
        EXPECT_FALSE(fresh.Parse(c.text, &error)) << c.text;
        EXPECT_TRUE(error.find(c.error) != std::string::npos) << c.text << ": " << error;
    }
    // Read from a file, an image is taken from the text's folder, and must be
    // a PNG file.
    testing_support::TempDir dir;
    {
        std::ofstream png(dir.file("i.png"), std::ios::binary);
        auto bytes = Png();
        png.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    dir.write("bad.png", "GIF89a");
    std::string rc = dir.write("a.rc", "IMAGE Pic \"i.png\"\n");
    Resources fromFile;
    ASSERT_TRUE(fromFile.LoadFile(rc, &error)) << error;
    ASSERT_NE(fromFile.FindImage("Pic"), nullptr);
    EXPECT_EQ(*fromFile.FindImage("Pic"), Png());
    std::string badRc = dir.write("b.rc", "IMAGE Pic \"bad.png\"\n");
    EXPECT_FALSE(Resources().LoadFile(badRc, &error));
    EXPECT_TRUE(error.find("not a PNG file") != std::string::npos) << error;
}

TEST_F(ModelessTest, ControlsOfTheModel) {
    Use("");
    std::vector<std::string> events;
    Page page(events);
    Transfer transfer;
    ASSERT_TRUE(page.Create());
    ASSERT_TRUE(transfer.Create());
    // Progress: kept in its range, stepped.
    auto* bar = transfer.GetDlgItemAs<CProgressCtrl>(1020);
    ASSERT_NE(bar, nullptr);
    bar->SetRange(0, 100);
    EXPECT_EQ(bar->SetPos(150), 0);
    EXPECT_EQ(bar->GetPos(), 100);
    bar->SetPos(10);
    bar->SetStep(5);
    EXPECT_EQ(bar->StepIt(), 10);
    EXPECT_EQ(bar->OffsetPos(-100), 15);
    EXPECT_EQ(bar->GetPos(), 0);
    // A list of several choices: set by the program, toggled by the person.
    auto* list = page.GetDlgItemAs<CListBox>(1012);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->SetSel(-1, true), 0);
    EXPECT_EQ(list->GetSelCount(), 3);
    list->SetSel(1, false);
    EXPECT_EQ(list->GetSelItems(), (std::vector<int>{0, 2}));
    EXPECT_EQ(list->SetSel(3), LB_ERR);
    EXPECT_TRUE(page.UserSelect(1012, 0));
    EXPECT_EQ(list->GetSel(0), 0);
    EXPECT_EQ(events.back(), "sel 1");
    // Images: only those the resources know.
    auto* splash = page.GetDlgItemAs<CStatic>(1011);
    EXPECT_TRUE(splash->SetImage("Install"));
    EXPECT_FALSE(splash->SetImage("Nothing"));
    EXPECT_EQ(splash->GetImage(), "Install");
    // By name.
    EXPECT_EQ(page.GetDlgItem("Value"), page.GetDlgItem(1010));
    EXPECT_EQ(page.GetDlgItem("Nothing"), nullptr);
    EXPECT_EQ(page.WindowName(), "WndPage");
    page.SetWindowName("WndOther");
    EXPECT_EQ(page.WindowName(), "WndOther");
    // EndDialog does not touch such a window, and it takes input again.
    page.EndDialog(IDOK);
    EXPECT_TRUE(page.UserSelect(1012, 0));
    EXPECT_TRUE(page.DestroyWindow());
    EXPECT_FALSE(page.IsOpen());
    EXPECT_FALSE(page.DestroyWindow());
}

// The application loop runs each block on the window it names; a click that
// hides one page and shows the next moves the script on; labels, images,
// progress positions, showing and hiding go to the transcript.
TEST_F(ModelessTest, TheLoopRunsBlocksOnShownWindows) {
    ScriptShell& shell = Use(R"(
dialog WndPage
expect text Label1 "first"
text Value "/data/dest"
select Sets 0
select Sets "gamma"
select Sets 0
expect selected Sets 2
expect unselected Sets 0
click CANCEL
dialog WndPage
click OK
dialog WndTransfer
expect position ProgressIndicator 40
expect window WndPage hidden
click CANCEL
dialog WndPage
expect window WndTransfer hidden
click APPLY
answer Yes
)");
    CDialog main(800);
    ASSERT_TRUE(main.Create());
    main.GetDlgItemAs<CStatic>(1100)->SetImage("Install");
    main.ShowWindow(SW_SHOW);
    Page page(log);
    Transfer transfer;
    ASSERT_TRUE(page.Create());
    ASSERT_TRUE(transfer.Create());
    page.onNext = [&] {
        page.ShowWindow(SW_HIDE);
        transfer.ShowWindow(SW_SHOW);
        transfer.GetDlgItemAs<CProgressCtrl>(1020)->SetPos(40);
        transfer.SetDlgItemText(1021, u"40 %");
    };
    // The transfer's Cancel goes back to the page.
    transfer.onCancel = [&] {
        transfer.ShowWindow(SW_HIDE);
        page.ShowWindow(SW_SHOW);
    };
    page.ShowWindow(SW_SHOW);
    EXPECT_TRUE(page.IsShown());
    EXPECT_EQ(RunApplicationLoop(), 7);
    const std::string& t = shell.Transcript();
    EXPECT_TRUE(Has(t, "image WndMain Splash \"Install\"\nshow WndMain \"Setup\"\nshow WndPage \"Page\"\ndialog WndPage\n"))
        << t;
    EXPECT_TRUE(Has(t, "  select Sets \"gamma\"\n")) << t;
    EXPECT_TRUE(Has(t, "  click CANCEL\n  hide WndPage\n  show WndTransfer \"Transfer\"\n  progress WndTransfer "
                       "ProgressIndicator 40\n  label WndTransfer _LabelPourcent \"40 %\"\n"))
        << t;
    // A block for a hidden window is skipped with its lines.
    EXPECT_TRUE(Has(t, "line 11: no window WndPage is shown\ndialog WndTransfer\n")) << t;
    EXPECT_TRUE(Has(t, "  box \"Exit\" \"Quit?\" YesNo question -> Yes\n")) << t;
    EXPECT_EQ(page.GetDlgItemText(1010), u"/data/dest");
    EXPECT_TRUE(transfer.interrupted);
    EXPECT_EQ(log, (std::vector<std::string>{"sel 1", "sel 2", "sel 1", "next", "cancel"}));
    EXPECT_EQ(shell.Failures(), 1);
    EXPECT_EQ(shell.Remaining(), 0u);
}

// When the lines run out, the shown windows get their close callbacks, the
// last shown first, until one ends the loop; without such a callback the
// shell ends the loop itself. Lines of a block whose window went away are
// faults.
TEST_F(ModelessTest, RunningOutOfLinesClosesTheShownWindows) {
    {
        ScriptShell& shell = Use("dialog WndTransfer\nclick CANCEL\nclick CANCEL\n");
        CDialog main(800);
        Page page(log);
        Transfer transfer;
        ASSERT_TRUE(main.Create() && page.Create() && transfer.Create());
        transfer.onCancel = [&] { transfer.ShowWindow(SW_HIDE); };
        main.ShowWindow(SW_SHOW);
        page.ShowWindow(SW_SHOW);
        transfer.ShowWindow(SW_SHOW);
        EXPECT_EQ(RunApplicationLoop(), 0);
        const std::string& t = shell.Transcript();
        EXPECT_TRUE(Has(t, "line 3: WndTransfer is not shown any more")) << t;
        EXPECT_TRUE(Has(t, "the script ends: close WndPage\n")) << t;
        EXPECT_FALSE(Has(t, "close WndMain")) << t;
        EXPECT_EQ(log, (std::vector<std::string>{"close"}));
    }
    {
        ScriptShell& shell = Use("");
        CDialog main(800);
        ASSERT_TRUE(main.Create());
        main.ShowWindow(SW_SHOW);
        EXPECT_EQ(RunApplicationLoop(), -1);
        EXPECT_TRUE(Has(shell.Transcript(), "the script ends: close WndMain\nthe script ends: the loop ends\n"))
            << shell.Transcript();
        EXPECT_TRUE(main.DestroyWindow());
        EXPECT_TRUE(Has(shell.Transcript(), "hide WndMain\n")) << shell.Transcript();
    }
}

// A long job pumps: the next block runs at a pump when it names a shown
// window (here the transfer's Cancel), and a pump returns at once otherwise.
TEST_F(ModelessTest, PumpsRunTheBlockOfAShownWindow) {
    ScriptShell& shell = Use(R"(
dialog WndTransfer
click CANCEL
dialog WndPage
click CANCEL
)");
    Page page(log);
    Transfer transfer;
    ASSERT_TRUE(page.Create() && transfer.Create());
    auto* bar = transfer.GetDlgItemAs<CProgressCtrl>(1020);
    transfer.ShowWindow(SW_SHOW);
    int copied = 0;
    for (int unit = 1; unit <= 3 && !transfer.interrupted; ++unit) {
        ++copied;
        bar->SetPos(unit * 30);
        bar->SetPos(unit * 30);  // unchanged: not logged twice
        PumpEvents();
    }
    EXPECT_EQ(copied, 1);
    transfer.ShowWindow(SW_HIDE);
    // The page is hidden: a pump leaves its block for later.
    PumpEvents();
    EXPECT_EQ(shell.Remaining(), 2u);
    page.onNext = [] { EndApplicationLoop(3); };
    page.ShowWindow(SW_SHOW);
    EXPECT_EQ(RunApplicationLoop(), 3);
    const std::string& t = shell.Transcript();
    EXPECT_TRUE(Has(t, "show WndTransfer \"Transfer\"\nprogress WndTransfer ProgressIndicator 30\ndialog WndTransfer\n  "
                       "click CANCEL\nhide WndTransfer\nshow WndPage \"Page\"\ndialog WndPage\n  click CANCEL\n"))
        << t;
    EXPECT_EQ(shell.Failures(), 0);
}

// A message box, a modal dialog and a folder request over such windows; a
// modal dialog with a name is named in the script and the transcript.
TEST_F(ModelessTest, BoxesDialogsAndFolderRequestsOverThem) {
    ScriptShell& shell = Use(R"(
dialog WndPage
click Browse
file cancel
click Browse
file "/srv/My Samples"
click OK
dialog WndInner
click 1
dialog 804
enter
dialog WndPage
click APPLY
answer No
)");
    Page page(log);
    ASSERT_TRUE(page.Create());
    page.SetDlgItemText(1010, u"/opt");
    std::intptr_t innerResult = 0, plainResult = 0;
    page.onBack = [&] {
        CDialog inner(803);
        innerResult = inner.DoModal();
        CDialog plain(804);
        plainResult = plain.DoModal();
    };
    page.ShowWindow(SW_SHOW);
    EXPECT_EQ(RunApplicationLoop(), 0);  // the page closed when the lines ran out
    EXPECT_EQ(page.GetDlgItemText(1010), u"/srv/My Samples");
    EXPECT_EQ(innerResult, IDOK);
    EXPECT_EQ(plainResult, IDOK);
    const std::string& t = shell.Transcript();
    EXPECT_TRUE(Has(t, "  click Browse\n  folder title=\"Destination\" dir=\"/opt\"\n    -> cancel\n")) << t;
    EXPECT_TRUE(Has(t, "  folder title=\"Destination\" dir=\"/opt\"\n    -> \"/srv/My Samples\"\n")) << t;
    EXPECT_TRUE(Has(t, "  dialog WndInner \"Inner\"\n    click 1\n  ended WndInner OK\n  dialog 804 \"Plain\"\n")) << t;
    EXPECT_TRUE(Has(t, "  box \"Exit\" \"Quit?\" YesNo question -> No\n")) << t;
    EXPECT_TRUE(Has(t, "the script ends: close WndPage\n")) << t;
    EXPECT_EQ(log, (std::vector<std::string>{"back", "cancel", "close"}));
    EXPECT_EQ(shell.Failures(), 0);
}

// A `run` line starts its program just before the line after it is used,
// and its exit code goes to the transcript.
TEST_F(ModelessTest, RunLinesStartAProgramBeforeTheNextLine) {
    testing_support::TempDir dir;
    std::string marker = dir.file("medium changed");
    ScriptShell& shell = Use("dialog WndPage\nclick CANCEL\nrun \"touch\" \"" + marker +
                             "\"\nanswer OK\nrun \"false\"\nrun \"/nonexistent/program\"\n");
    Page page(log);
    ASSERT_TRUE(page.Create());
    bool before = true, after = false;
    page.onNext = [&] {
        before = std::filesystem::exists(marker);
        page.MessageBox(u"Insert volume 2", u"Change", MB_OKCANCEL);
        after = std::filesystem::exists(marker);
        EndApplicationLoop(0);
    };
    page.ShowWindow(SW_SHOW);
    EXPECT_EQ(RunApplicationLoop(), 0);
    EXPECT_FALSE(before);
    EXPECT_TRUE(after);
    // The last lines run when the shell looks for the next line.
    PumpEvents();
    const std::string& t = shell.Transcript();
    EXPECT_TRUE(Has(t, "  click CANCEL\n  run \"touch\" \"" + marker + "\" -> exit 0\n  box \"Change\"")) << t;
    EXPECT_TRUE(Has(t, "run \"false\" -> exit 1\n")) << t;
    EXPECT_TRUE(Has(t, "run \"/nonexistent/program\" -> not started: ")) << t;
    EXPECT_EQ(shell.Failures(), 1);
    EXPECT_EQ(shell.Remaining(), 0u);
}

// The shell a program's own variable chooses: the transcript path from
// VARIABLE_TRANSCRIPT, and the none shell's messages naming VARIABLE.
TEST_F(ModelessTest, TheShellOfAProgramsOwnVariable) {
    testing_support::TempDir dir;
    std::string script = dir.write("s.txt", "dialog 804\nenter\n");
    {
        testing_support::ScopedEnv ui("UITEST_UI", ("script:" + script).c_str());
        testing_support::ScopedEnv own("UITEST_UI_TRANSCRIPT", dir.file("own.txt").c_str());
        testing_support::ScopedEnv other("DRS160GW_UI_TRANSCRIPT", dir.file("other.txt").c_str());
        SetShell(MakeShellFromEnvironment("UITEST_UI"));
        EXPECT_STREQ(CurrentShell().Name(), "script");
        CDialog plain(804);
        EXPECT_EQ(plain.DoModal(), IDOK);
        TakeShell();
        std::ifstream in(dir.file("own.txt"));
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_TRUE(Has(text.str(), "dialog 804 \"Plain\"\n")) << text.str();
        EXPECT_FALSE(std::filesystem::exists(dir.file("other.txt")));
    }
    {
        testing_support::ScopedEnv ui("UITEST_UI", ("script:" + script).c_str());
        testing_support::ScopedEnv own("UITEST_UI_TRANSCRIPT", nullptr);
        SetShell(MakeShellFromEnvironment("UITEST_UI"));
        TakeShell();
        EXPECT_TRUE(std::filesystem::exists(script + ".transcript"));
    }
    for (const char* value : {"none", "bogus"}) {
        testing_support::ScopedEnv ui("UITEST_UI", value);
        testing::internal::CaptureStderr();
        SetShell(MakeShellFromEnvironment("UITEST_UI"));
        EXPECT_STREQ(CurrentShell().Name(), "none");
        Page page(log);
        EXPECT_FALSE(page.Create());
        EXPECT_FALSE(page.IsOpen());
        EXPECT_EQ(RunApplicationLoop(), -1);
        PumpEvents();
        Text path = u"/keep";
        EXPECT_FALSE(ChooseFolder(nullptr, u"Where", path));
        EXPECT_EQ(path, u"/keep");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(Has(err, "the dialog \"Page\" (801) needs a display: set DISPLAY for windows, or "
                             "UITEST_UI=script:FILE to drive it from a script"))
            << err;
        EXPECT_FALSE(Has(err, "DRS160GW_UI")) << err;
        if (std::string(value) == "bogus") {
            EXPECT_TRUE(Has(err, "UITEST_UI=bogus: unknown shell")) << err;
        }
        TakeShell();
    }
}

// Random scripts over two windows that hand the screen to each other: the
// loop always ends, every line is used unless the program ended the loop,
// and the two windows are never shown together.
TEST_F(ModelessTest, RandomScriptsAlwaysEndTheLoop) {
    const char* vocabulary[] = {"dialog WndPage",   "dialog WndTransfer", "click CANCEL",   "click OK",
                                "click APPLY",      "answer Yes",         "answer No",      "select Sets 1",
                                "text Value \"x\"", "click Browse",       "file \"/srv\"",  "file cancel",
                                "end",              "expect window WndPage shown",          "enter",
                                "close",            "dialog WndInner",    "click 1"};
    std::mt19937 rng(47);
    for (int round = 0; round < 300; ++round) {
        std::string script;
        int count = static_cast<int>(rng() % 25);
        for (int k = 0; k < count; ++k) script += std::string(vocabulary[rng() % std::size(vocabulary)]) + "\n";
        ScriptShell& shell = Use(script);
        std::vector<std::string> events;
        Page page(events);
        Transfer transfer;
        ASSERT_TRUE(page.Create() && transfer.Create());
        page.onNext = [&] {
            page.ShowWindow(SW_HIDE);
            transfer.ShowWindow(SW_SHOW);
            PumpEvents();
        };
        page.onBack = [&] {
            CDialog inner(803, &page);
            inner.DoModal();
        };
        transfer.onCancel = [&] {
            transfer.ShowWindow(SW_HIDE);
            page.ShowWindow(SW_SHOW);
        };
        page.ShowWindow(SW_SHOW);
        int code = RunApplicationLoop();
        EXPECT_TRUE(code == 0 || code == 7 || code == -1) << code << "\n" << shell.Transcript();
        // Lines stay only when the program ended its loop itself.
        if (code == -1) {
            EXPECT_EQ(shell.Remaining(), 0u) << shell.Transcript();
        }
        EXPECT_FALSE(page.IsShown() && transfer.IsShown()) << shell.Transcript();
    }
}

}  // namespace
