// Windows shown without a modal loop on the FLTK shell, under a private Xvfb
// server: several shown at once, the application loop and the event pump,
// a message box, a modal dialog and the folder chooser over them, the close
// box reaching the close callback, and the progress bar, the list of several
// choices and the image label as FLTK shows them. Skipped without Xvfb.
#include "FltkShell.h"

#include "Dialog.h"
#include "Resources.h"
#include "Shell.h"
#include "TempDir.h"
#include "WindowSteps.h"
#include "Xvfb.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Multi_Browser.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Window.H>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

bool LoadWindowTestResources(ui::Resources& resources, std::string* error);

namespace {

using namespace ui;
using testing_support::After;
using testing_support::ShotPath;

// The FLTK window with this caption, and a widget of a kind in it.
Fl_Window* WindowCaptioned(const char* caption) {
    for (Fl_Window* w = Fl::first_window(); w; w = Fl::next_window(w))
        if (w->label() && std::strcmp(w->label(), caption) == 0) return w;
    return nullptr;
}
template <class W>
W* WidgetIn(Fl_Window* window) {
    if (!window) return nullptr;
    for (int i = 0; i < window->children(); ++i)
        if (auto* w = dynamic_cast<W*>(window->child(i))) return w;
    return nullptr;
}

class Page : public CDialog {
public:
    Page() : CDialog(901) {
        Map(Event::Clicked, 1002, [this] {
            ++nexts;
            if (onNext) onNext();
        });
        Map(Event::Clicked, 1105, [this] {
            Text path = GetDlgItemText(1104);
            if (ChooseFolder(this, u"Destination", path)) SetDlgItemText(1104, path);
        });
    }
    bool OnInitDialog() override {
        CDialog::OnInitDialog();
        auto* list = GetDlgItemAs<CListBox>(1103);
        for (const char16_t* s : {u"Basic samples", u"Advanced samples", u"Tutorials"}) list->AddString(s);
        GetDlgItemAs<CStatic>(1101)->SetImage("Dot");
        return true;
    }
    void OnClose() override { ++closes; }
    int nexts = 0;
    int closes = 0;
    std::function<void()> onNext;
};

class ModelessWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing_support::XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
        std::string error;
        ASSERT_TRUE(LoadWindowTestResources(AppResources(), &error)) << error;
        ASSERT_TRUE(testing_support::StartFltkShell(server, &error)) << error;
    }
    void TearDown() override { TakeShell(); }
    testing_support::XvfbServer server;
    testing_support::TempDir tmp;
};

TEST_F(ModelessWindowTest, SeveralWindowsTheLoopAndWhatOpensOverThem) {
    CDialog main(900);
    ASSERT_TRUE(main.Create());
    ASSERT_TRUE(main.GetDlgItemAs<CStatic>(1100)->SetImage("Dot"));
    Page page;
    ASSERT_TRUE(page.Create());
    main.ShowWindow(SW_SHOW);
    page.ShowWindow(SW_SHOW);
    EXPECT_TRUE(page.IsShown());
    EXPECT_EQ(fltk::ShownDialog("WndPage"), &page);
    EXPECT_EQ(fltk::ShownDialog("WndTransfer"), nullptr);
    EXPECT_EQ(fltk::TopDialog(), &page);
    std::string folder = tmp.file("samples");
    std::filesystem::create_directories(folder);
    page.SetDlgItemText(1104, FromUtf8(tmp.file("samples/not yet")));
    std::string shot = ShotPath(tmp, "modeless-page.png");
    bool captured = false, checked = false;
    int boxAnswer = 0;
    std::intptr_t inner = 0;
    After(0.4, [&] {
        captured = fltk::CaptureTopWindow(shot);
        Fl_Window* w = WindowCaptioned("Page");
        ASSERT_NE(w, nullptr);
        // The image label and the list as FLTK shows them.
        bool imageShown = false;
        for (int i = 0; i < w->children(); ++i)
            if (auto* box = dynamic_cast<Fl_Box*>(w->child(i)); box && box->image()) imageShown = true;
        EXPECT_TRUE(imageShown);
        auto* list = WidgetIn<Fl_Multi_Browser>(w);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->size(), 3);
        page.GetDlgItemAs<CListBox>(1103)->SetSel(2, true);
        EXPECT_TRUE(list->selected(3));
        // The person adds the first entry (as FLTK's Ctrl-click does).
        list->select(1, 1);
        list->do_callback();
        EXPECT_EQ(page.GetDlgItemAs<CListBox>(1103)->GetSelItems(), (std::vector<int>{0, 2}));
        // A box, a modal dialog and the folder chooser over the windows.
        After(0.2, [] { fltk::AnswerTopMessageBox(IDYES); });
        boxAnswer = page.MessageBox(u"Create the folder?", u"Question", MB_YESNO | MB_ICONQUESTION);
        After(0.2, [] { fltk::TopDialog()->UserClick(IDOK); });
        CDialog dlg(903, &page);
        inner = dlg.DoModal();
        EXPECT_EQ(fltk::TopDialog(), &page);
        After(0.3, [] { fltk::AnswerTopFileChooser(""); });
        page.UserClick(1105);
        EXPECT_EQ(page.GetDlgItemText(1104), FromUtf8(tmp.file("samples/not yet")));
        After(0.3, [&] { fltk::AnswerTopFileChooser(folder); });
        page.UserClick(1105);
        EXPECT_EQ(page.GetDlgItemText(1104), FromUtf8(folder));
        // The close box reaches the close callback, not the CANCEL button.
        w->do_callback();
        EXPECT_EQ(page.closes, 1);
        EXPECT_EQ(page.nexts, 0);
        checked = true;
        EndApplicationLoop(5);
    });
    EXPECT_EQ(RunApplicationLoop(), 5);
    EXPECT_TRUE(checked);
    EXPECT_TRUE(captured);
    EXPECT_EQ(boxAnswer, IDYES);
    EXPECT_EQ(inner, IDOK);
    EXPECT_GT(std::filesystem::file_size(shot), 500u);
    page.ShowWindow(SW_HIDE);
    EXPECT_EQ(fltk::ShownDialog("WndPage"), nullptr);
    EXPECT_EQ(WindowCaptioned("Page"), nullptr);
    EXPECT_TRUE(page.DestroyWindow());
    EXPECT_TRUE(main.DestroyWindow());
    EXPECT_EQ(fltk::TopDialog(), nullptr);
}

// A long job that pumps: the window repaints, its progress bar moves, and its
// Cancel (pressed by a timer, as a person would) reaches the job between two
// pumps. The timer is set once the bar has been seen at 5 %, however long the
// first pumps took.
TEST_F(ModelessWindowTest, PumpsDeliverTheCancelOfAProgressWindow) {
    class Transfer : public CDialog {
    public:
        Transfer() : CDialog(902) { Map(Event::Clicked, 1112, [this] { interrupted = true; }); }
        bool interrupted = false;
    } transfer;
    ASSERT_TRUE(transfer.Create());
    auto* bar = transfer.GetDlgItemAs<CProgressCtrl>(1110);
    bar->SetRange(0, 100);
    transfer.ShowWindow(SW_SHOW);
    std::string shot = ShotPath(tmp, "modeless-transfer.png");
    // Shared with the timer, which may outlive the loop when the press is
    // never delivered.
    struct Job {
        int pos = 0, pressedAt = 0;
    };
    auto job = std::make_shared<Job>();
    bool captured = false;
    float shown = -1;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!transfer.interrupted && std::chrono::steady_clock::now() < limit) {
        job->pos = std::min(job->pos + 1, 90);
        bar->SetPos(job->pos);
        transfer.SetDlgItemText(1111, Dec(job->pos) + u" %");
        PumpEvents();
        if (job->pos == 5) {
            shown = WidgetIn<Fl_Progress>(WindowCaptioned("Transfer"))->value();
            captured = fltk::CaptureTopWindow(shot);
            After(0.05, [job] {
                job->pressedAt = job->pos;
                if (CDialog* shownTransfer = fltk::ShownDialog("WndTransfer")) shownTransfer->UserClick(1112);
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(transfer.interrupted);
    // Pressed from a later pump, and the job stopped at that pump.
    EXPECT_GT(job->pressedAt, 5);
    EXPECT_EQ(job->pos, job->pressedAt);
    EXPECT_FLOAT_EQ(shown, 5.0f);
    EXPECT_TRUE(captured);
}

// A window whose own button destroys it: the view stays until the loop's
// next turn, so the button's callback returns safely.
TEST_F(ModelessWindowTest, AWindowDestroyedByItsOwnButton) {
    class Note : public CDialog {
    public:
        Note() : CDialog(903) {
            Map(Event::Clicked, IDOK, [this] {
                DestroyWindow();
                ++pressed;
            });
        }
        int pressed = 0;
    } note;
    ASSERT_TRUE(note.Create());
    note.ShowWindow(SW_SHOW);
    After(0.2, [&] {
        Fl_Window* w = WindowCaptioned("Inner");
        ASSERT_NE(w, nullptr);
        auto* ok = WidgetIn<Fl_Button>(w);
        ASSERT_NE(ok, nullptr);
        ok->do_callback();
        EXPECT_FALSE(note.IsOpen());
        After(0.1, [] { EndApplicationLoop(1); });
    });
    EXPECT_EQ(RunApplicationLoop(), 1);
    EXPECT_EQ(note.pressed, 1);
    EXPECT_EQ(WindowCaptioned("Inner"), nullptr);
    // It can be made again.
    ASSERT_TRUE(note.Create());
    note.ShowWindow(SW_SHOW);
    EXPECT_EQ(fltk::TopDialog(), &note);
}

}  // namespace
