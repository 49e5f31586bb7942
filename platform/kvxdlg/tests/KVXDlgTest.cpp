// The dialog framework over the scripted shell.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KVXDlg.h"
#include "Resources.h"
#include "ScriptShell.h"
#include "Shell.h"

// Scripted calls this a single time per process, because it fills the application-wide resources
// that the tests share. Success comes back as the return value, and the error text through the
// pointer.
bool LoadKvxDlgTestResources(ui::Resources& resources, std::string* error);

namespace {

// The scripted shell for one test, over the test resources.
class Scripted {
public:
    // The static flag is initialized by the first Scripted built, so later tests reuse the result
    // of that one load. The flag is checked on each construction, so a failed load is reported in
    // each test and not just in the first.
    explicit Scripted(const std::string& script) {
        static bool loaded = [] {
            std::string error;
            return LoadKvxDlgTestResources(ui::AppResources(), &error);
        }();
        EXPECT_TRUE(loaded);
        auto shell = ui::ScriptShell::FromText(script);
        // The raw pointer has to be taken before the move: afterwards the local unique_ptr is
        // empty.
        shell_ = shell.get();
        ui::SetShell(std::move(shell));
    }
    // Uninstalls the shell at the end of the test. Read Transcript() and Failures() while the
    // Scripted object is still in scope.
    ~Scripted() { ui::TakeShell(); }
    const std::string& Transcript() const { return shell_->Transcript(); }
    int Failures() const { return shell_->Failures(); }

private:
    // Not owned: SetShell received the ownership.
    ui::ScriptShell* shell_;
};

// An application whose start hook is given by the test.
class App final : public KVXInteractiveApplication {
public:
    explicit App(std::function<void(App&)> start) : KVXInteractiveApplication("test"), start_(std::move(start)) {}
    // What GetExitCode reports. A handler may set it up to the moment the application asks for it.
    int code = 0;

protected:
    void Start() override { start_(*this); }
    int GetExitCode() override { return code; }

private:
    std::function<void(App&)> start_;
};

TEST(KVXDlg, StandardButtonsCloseBoxAndReturn) {
    Scripted s("dialog Page\nenter\nclick OK\nclick APPLY\nclick OK\nclose\n");
    std::vector<std::string> calls;
    // Declared outside the start hook so that the dialog outlives it: the callbacks capture page
    // by reference, and the dialog is still needed while Run() plays the script.
    std::unique_ptr<KVXDlgDialog> page;
    App app([&](App& a) {
        page = std::make_unique<KVXDlgDialog>(nullptr, "Page", 0xc2c00);
        page->SetOKCallback([&] { calls.push_back("OK"); });
        page->SetCANCELCallback([&] { calls.push_back("CANCEL"); });
        page->SetAPPLYCallback([&] {
            calls.push_back("APPLY");
            // From here on OK takes no click, so the script's second "click OK" records nothing:
            // five actions after the dialog line leave four entries in calls.
            page->SetOKSensitivity(KVXDlgInsensitive);
        });
        page->SetCloseCallback([&] {
            calls.push_back("close");
            // Set before Destroy(), so that the code is in place when Run() returns it.
            a.code = 7;
            a.Destroy();
        });
        page->SetDefaultButton(KVXDlgDialog::CANCELCode);
        page->SetVisibility(KVXDlgShown);
        EXPECT_EQ(page->GetVisibility(), KVXDlgShown);
    });
    EXPECT_EQ(app.Run(), 7);
    // Return presses CANCEL (the default); Back switched off takes no click;
    // the close box reaches the close callback, never CANCEL's.
    EXPECT_EQ(calls, (std::vector<std::string>{"CANCEL", "OK", "APPLY", "close"})) << s.Transcript();
    // Without this the dialog would outlive app, since locals are destroyed in reverse order of
    // declaration.
    page.reset();
}

TEST(KVXDlg, AWindowDroppedInItsOwnHandlerIsFreedAfterIt) {
    Scripted s("dialog Page\nclick CANCEL\n");
    struct Counted final : KVXDlgDialog {
        // Counts itself in the caller's variable, so the test can see when the object is really
        // destroyed, even after it has given up its pointer.
        Counted(int& alive) : KVXDlgDialog(nullptr, "Page", 0), alive_(alive) { ++alive_; }
        ~Counted() override { --alive_; }
        int& alive_;
    };
    int alive = 0;
    std::unique_ptr<KVXDlgDialog> page;
    App app([&](App& a) {
        page = std::make_unique<Counted>(alive);
        page->SetCANCELCallback([&] {
            // The move leaves page empty, and the dialog now belongs to the deferred deletion.
            // Destroying it right here would free the callback that is still executing.
            KVXDlgDeleteLater(std::move(page));
            EXPECT_EQ(alive, 1);  // still there while its handler runs
            a.Destroy();
        });
        page->SetVisibility(KVXDlgShown);
    });
    app.Run();
    // By the time Run() has returned, the deferred deletion must have happened.
    EXPECT_EQ(alive, 0);
}

TEST(KVXDlg, ControlsKeepTheirModels) {
    Scripted s("dialog Page\nselect List 1\nselect List 2\nselect List 1\nclose\n");
    std::vector<std::vector<int>> changes;
    std::unique_ptr<KVXDlgDialog> page;
    std::unique_ptr<KVXDlgEditor> box;
    std::unique_ptr<KVXDlgSelectorList> list;
    std::unique_ptr<KVXDlgProgress> bar;
    App app([&](App& a) {
        page = std::make_unique<KVXDlgDialog>(nullptr, "Page", 0);
        box = std::make_unique<KVXDlgEditor>(page.get(), "Box", KVXDlgEditor::ReadOnlyStyle);
        // The second line starts with a blank on purpose: GetLine must return it untrimmed, and
        // GetText must join the two lines with a single newline.
        box->AddLine(KVXUnicodeString("first"));
        box->AddLine(KVXUnicodeString(" second"));
        EXPECT_EQ(box->GetNbLines(), 2);
        EXPECT_EQ(box->GetLine(1), " second");
        EXPECT_EQ(box->GetText(), "first\n second");
        EXPECT_TRUE(box->IsReadOnly());
        box->ClearLines();
        EXPECT_EQ(box->GetNbLines(), 0);
        list = std::make_unique<KVXDlgSelectorList>(page.get(), "List");
        for (const char* l : {"a", "b", "c"}) list->AddLine(KVXUnicodeString(l), 64);
        EXPECT_EQ(list->GetLineAttribute(2), 64);
        // Records the whole selection after each change, not the entry clicked: clicks on 1, 2 and
        // 1 give {1}, {1, 2} and {2}.
        list->SetChangeCallback([&] { changes.push_back(list->GetSelect()); });
        bar = std::make_unique<KVXDlgProgress>(page.get(), "Bar");
        bar->SetRange(0, 100);
        bar->SetPosition(23);
        EXPECT_EQ(bar->GetPosition(), 23);
        page->SetCloseCallback([&] { a.Destroy(); });
        page->SetVisibility(KVXDlgShown);
    });
    app.Run();
    // Each click toggles one entry.
    EXPECT_EQ(changes, (std::vector<std::vector<int>>{{1}, {1, 2}, {2}})) << s.Transcript();
    EXPECT_NE(s.Transcript().find("progress Page Bar 23"), std::string::npos) << s.Transcript();
    // The controls were given the page as a raw parent pointer, so they go first and the page
    // last.
    list.reset();
    box.reset();
    bar.reset();
    page.reset();
}

TEST(KVXDlg, NotificationsAnswerTheFrameworksCodes) {
    // The five answers are used up in order by the five DisplayBlocked calls: two by question, two
    // by prompt, one by error. Display() further down takes none.
    Scripted s("answer yes\nanswer no\nanswer ok\nanswer cancel\nanswer ok\n");
    App app([&](App& a) {
        KVXDlgNotify question(nullptr, "Q", 0x2840000, KVXDlgNotify::Buttons::YesNo);
        question.SetTitle(KVXUnicodeString("Title"));
        question.SetText(KVXUnicodeString("Text?"));
        EXPECT_EQ(question.DisplayBlocked(), KVXDlgNotify::YesCode);
        EXPECT_EQ(question.DisplayBlocked(), KVXDlgNotify::NoCode);
        KVXDlgNotify prompt(nullptr, "P", 0x100000, KVXDlgNotify::Buttons::OKCancel);
        EXPECT_EQ(prompt.DisplayBlocked(), KVXDlgNotify::OKCode);
        EXPECT_EQ(prompt.DisplayBlocked(), KVXDlgNotify::CancelCode);
        // No button set is passed here, and the default one must accept the script's "ok".
        KVXDlgNotify error(nullptr, "E", 0x10140000);
        EXPECT_EQ(error.DisplayBlocked(), KVXDlgNotify::OKCode);
        // Shown without blocking: a window of its own name, hidden by OK.
        KVXDlgNotify later(nullptr, "ErrWindow", 0x10140000);
        later.SetTitle(KVXUnicodeString("Later"));
        later.SetText(KVXUnicodeString("queued"));
        later.Display();
        EXPECT_EQ(later.GetVisibility(), KVXDlgShown);
        later.SetVisibility(KVXDlgHidden);
        EXPECT_EQ(later.GetVisibility(), KVXDlgHidden);
        a.Destroy();
    });
    app.Run();
    EXPECT_EQ(s.Failures(), 0) << s.Transcript();
    EXPECT_NE(s.Transcript().find("box \"Title\" \"Text?\" YesNo"), std::string::npos) << s.Transcript();
    EXPECT_NE(s.Transcript().find("show ErrWindow \"Later\""), std::string::npos) << s.Transcript();
}

TEST(KVXDlg, FolderChooserHandsOverTheChosenFolder) {
    // One line for each pass of the loop: the first chooses a folder, the second cancels and must
    // leave chosen as the first pass set it.
    Scripted s("file \"/srv/samples\"\nfile cancel\n");
    App app([&](App& a) {
        KVXUnicodeString chosen("unchanged");
        int cancels = 0;
        for (int i = 0; i < 2; ++i) {
            KVXDlgStdFile box(nullptr, "BrowseBox", 0x400600);
            box.SetDirectory(KVXUnicodeString("/tmp"));
            box.SetOKCallback([&](const KVXUnicodeString& f) { chosen = f; });
            box.SetCancelCallback([&] { ++cancels; });
            // The callbacks must have run when this returns, since box is destroyed at the end of
            // the pass and the results are checked in the same hook.
            box.SetVisibility(KVXDlgShown);
        }
        EXPECT_EQ(chosen, "/srv/samples");
        EXPECT_EQ(cancels, 1);
        a.Destroy();
    });
    app.Run();
    EXPECT_EQ(s.Failures(), 0) << s.Transcript();
}

}  // namespace
