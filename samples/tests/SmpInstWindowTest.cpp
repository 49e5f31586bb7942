// The wizard in real windows (FLTK under Xvfb): every page, the folder
// chooser, each kind of notification, the media prompt and the Transfer
// window during a real copy, interrupted from its Cancel button. With
// UI_SCREENSHOT_DIR set, a screenshot of each page is left there
// (smpinst-<page>.png). Skipped when Xvfb is not installed or not root.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "FltkShell.h"
#include "Resources.h"
#include "SampleMedium.h"
#include "Shell.h"
#include "SmpInst.h"
#include "TempDir.h"
#include "WindowSteps.h"
#include "Xvfb.h"

bool LoadSmpInstResources(ui::Resources& resources, std::string* error);

namespace fs = std::filesystem;
using samples_test::SampleMedium;
using testing_support::read_file;
using testing_support::ShotPath;

namespace {

constexpr double kPoll = 0.005;
// A step that waits longer than this fails the run (rather than the
// program waiting for its time-out).
constexpr int kStepLimitSeconds = 90;

ui::CDialog* shown(const char* name) { return ui::fltk::ShownDialog(name); }

int id_of(ui::CDialog& d, const char* control) {
    ui::Control* c = d.FindControl(std::string_view(control));
    return c ? c->id : -1;
}

// The steps of the run, one at a time: each poll runs the current step,
// which returns true when it is done. A step that opens a box or a chooser
// (whose own loop runs the next polls) calls Advance first, so that the
// next step can answer it; a step is never run inside itself.
class Steps {
public:
    void Add(std::string what, std::function<bool()> step) { steps_.push_back({std::move(what), std::move(step)}); }
    void Start() { Schedule(); }
    void Advance() {
        if (running_ < steps_.size() && next_ == running_) ++next_;
    }
    size_t Done() const noexcept { return next_; }
    std::string Pending() const { return next_ < steps_.size() ? steps_[next_].first : "none"; }

private:
    static constexpr size_t kNone = static_cast<size_t>(-1);
    void Schedule() {
        testing_support::After(kPoll, [this] { Poll(); });
    }
    void Poll() {
        if (next_ >= steps_.size()) return;
        Schedule();
        auto now = std::chrono::steady_clock::now();
        if (next_ != lastStep_) {
            lastStep_ = next_;
            since_ = now;
        } else if (now - since_ > std::chrono::seconds(kStepLimitSeconds)) {
            std::fprintf(stderr, "step %zu (%s) never came\n", next_, Pending().c_str());
            std::_Exit(1);
        }
        size_t at = next_;
        if (at == running_) return;
        size_t outer = running_;
        running_ = at;
        bool done = steps_[at].second();
        running_ = outer;
        if (done && next_ == at) ++next_;
    }
    std::vector<std::pair<std::string, std::function<bool()>>> steps_;
    size_t next_ = 0;
    size_t running_ = kNone;
    size_t lastStep_ = kNone;
    std::chrono::steady_clock::time_point since_;
};

TEST(SmpInstWindow, EveryPageTheTransferAndTheNotifications) {
    if (::geteuid() != 0) GTEST_SKIP() << "the wizard runs only as root";
    if (!testing_support::XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    SampleMedium m;
    // One drive whose medium is changed; the first unit is on volume 2.
    fs::rename(m.file("m/1"), m.file("volA"));
    fs::rename(m.file("m/2"), m.file("volB"));
    const std::string longLabel(75, 'L');
    m.dir().write("volA/smp/TOC",
                  "GALEVEL R1\n"
                  "PACKAGE Alpha kind=9 type=5 units=1 label=The%20first%20set\n"
                  "PACKAGE Beta kind=9 type=5 units=1 label=On%20volume%202\n"
                  "PACKAGE Long kind=9 type=5 units=1 label=" + longLabel + "\n"
                  "PACKAGE Gamma kind=9 type=5 units=1 label=Third\n"
                  "UNIT b2.smp package=Beta volume=2 size=20\n"
                  "UNIT alpha.smp package=Alpha volume=1 size=25165824\n"
                  "UNIT long.smp package=Long volume=1 size=10\n"
                  "UNIT gamma.smp package=Gamma volume=1 size=5\n");
    // A real copy: a large file and many small ones, so that the display is
    // updated (and the steps polled) while the unit is copied.
    m.dir().write("volA/smp/alpha/big.dat", std::string(24u << 20, 'x'));
    for (int i = 0; i < 400; ++i) m.dir().write("volA/smp/alpha/many/f" + std::to_string(i), std::string(512, 'y'));
    m.dir().write("volA/smp/long/l.txt", "long\n");
    fs::create_directory_symlink(m.file("volA"), m.file("drive"));
    std::string absent = m.file("absent");
    std::string other = m.file("other");
    m.dir().write("other/control/PRESENT",
                  "GALEVEL R1\nPACKAGE Gamma kind=9 type=5 units=1 label=Third\n"
                  "UNIT gamma.smp package=Gamma volume=1 size=5\n");
    auto link_to = [&](const char* volume) {
        fs::remove(m.file("drive"));
        fs::create_directory_symlink(m.file(volume), m.file("drive"));
    };

    std::vector<std::unique_ptr<testing_support::ScopedEnv>> env;
    auto set = [&](const std::string& k, const char* v) {
        env.push_back(std::make_unique<testing_support::ScopedEnv>(k, v));
    };
    for (auto& [k, v] : m.Env()) set(k, v ? v->c_str() : nullptr);
    set("STARTDIR", m.file("drive").c_str());
    set("SRCDIR", m.file("drive/smp").c_str());
    set("KVX_MSG_SHOW_KEYS", nullptr);
    // The first free-space query fails while Destination is hidden: its
    // notification waits for the Finish page.
    set("KVX_INS_AVAIL_FAILS", "1");

    samples::SetInstallerForm(samples::InstallerForm::Wizard());
    std::string error;
    ASSERT_TRUE(LoadSmpInstResources(ui::AppResources(), &error)) << error;
    testing_support::XvfbServer server;
    ASSERT_TRUE(testing_support::StartFltkShell(server, &error)) << error;
    {
        // The wizard's windows are shown without a modal loop.
        ui::CDialog probe(ui::AppResources().FindDialog("Setup")->id);
        if (!probe.Create()) {
            ui::TakeShell();
            GTEST_SKIP() << "this FLTK shell shows no window without a modal loop";
        }
    }

    std::vector<std::string> shots;
    auto shot = [&](const char* page) {
        std::string name = std::string("smpinst-") + page + ".png";
        if (ui::fltk::CaptureTopWindow(ShotPath(m.dir(), name))) shots.push_back(name);
    };
    auto click = [](const char* window, const char* control) {
        ui::CDialog* d = shown(window);
        return d && d->UserClick(id_of(*d, control));
    };
    Steps steps;
    auto page = [&](const char* window, const char* shotName, std::function<void(ui::CDialog&)> act) {
        return [=, &shot, &steps] {
            ui::CDialog* d = shown(window);
            if (!d) return false;
            shot(shotName);
            steps.Advance();
            act(*d);
            return true;
        };
    };
    // Answers the box shown now; `after` runs before the box returns.
    auto box = [](int answer, std::function<void()> after = {}) {
        return [=] {
            if (!ui::fltk::AnswerTopMessageBox(answer)) return false;
            if (after) after();
            return true;
        };
    };

    int widthOfChoice = -1;
    std::vector<int> positions;
    bool interrupted = false;
    bool informationShown = false;
    bool notificationShown = false;
    steps.Add("Welcome", page("WndWelcome", "welcome", [&](ui::CDialog&) { click("WndWelcome", "CANCEL"); }));
    steps.Add("Destination", page("WndDestination", "destination", [&](ui::CDialog& d) {
                  d.UserSetText(id_of(d, "Value"), ui::FromUtf8(m.file("somewhere")));
                  click("WndDestination", "BrowsePushButton");
              }));
    steps.Add("folder chooser", [&] { return ui::fltk::AnswerTopFileChooser(other); });
    steps.Add("chosen folder, then an absent one", [&] {
        ui::CDialog* d = shown("WndDestination");
        if (!d) return false;
        // The chooser hands its folder over once its own loop has ended.
        if (ui::ToUtf8(d->GetDlgItemText(id_of(*d, "Value"))) != other) return false;
        d->UserSetText(id_of(*d, "Value"), ui::FromUtf8(absent));
        steps.Advance();
        click("WndDestination", "CANCEL");
        return true;
    });
    steps.Add("question: No", box(ui::IDNO));
    steps.Add("Destination kept", [&] {
        ui::CDialog* d = shown("WndDestination");
        if (!d) return false;
        d->UserSetText(id_of(*d, "Value"), ui::FromUtf8(other));
        steps.Advance();
        click("WndDestination", "CANCEL");
        return true;
    });
    steps.Add("InstallSamples",
              page("WndInstallSamples", "installsamples", [&](ui::CDialog&) { click("WndInstallSamples", "CANCEL"); }));
    steps.Add("Setup_Type", page("WndSetup_Type", "setup_type", [&](ui::CDialog&) {
                  click("WndSetup_Type", "RBCustom");
                  click("WndSetup_Type", "CANCEL");
              }));
    steps.Add("MediaSamples, nothing chosen",
              page("WndMediaSamples", "mediasamples", [&](ui::CDialog&) { click("WndMediaSamples", "CANCEL"); }));
    steps.Add("error window", box(ui::IDOK));
    steps.Add("MediaSamples, three chosen", [&] {
        ui::CDialog* d = shown("WndMediaSamples");
        if (!d) return false;
        int list = id_of(*d, "SamplesList");
        for (int i : {2, 0, 1}) d->UserSelect(list, i);
        auto* media = dynamic_cast<smpinst::MediaSamplesPage*>(smpinst::Application().Setup()->Page(4));
        if (media) widthOfChoice = media->SelectedList().GetVisibleWidth();
        steps.Advance();
        click("WndMediaSamples", "CANCEL");
        return true;
    });
    steps.Add("Resume", page("WndResume", "resume", [&](ui::CDialog&) { click("WndResume", "CANCEL"); }));
    // The drive's medium changes once the error window is answered, and
    // back to volume 1 once the prompt for it is answered (the marker is
    // looked for after the prompt).
    steps.Add("volume 2 asked, not there", box(ui::IDOK));
    steps.Add("volume not found", box(ui::IDOK, [&] { link_to("volB"); }));
    steps.Add("volume 2 there", box(ui::IDOK));
    steps.Add("volume 1 asked", box(ui::IDOK, [&] { link_to("volA"); }));
    steps.Add("Transfer moving, then its Cancel", [&] {
        ui::CDialog* t = shown("Transfer");
        if (!t) {
            if (!shown("WndFinish")) return false;
            ADD_FAILURE() << "the copy ended without a display update seen during it";
            return true;
        }
        auto* bar = dynamic_cast<ui::CProgressCtrl*>(t->GetDlgItem(std::string_view("ProgressIndicator")));
        if (bar) positions.push_back(bar->GetPos());
        if (positions.empty() || positions.back() <= 23) return false;  // moving past volume 2's unit
        shot("transfer");
        steps.Advance();
        interrupted = t->UserClick(id_of(*t, "CANCEL"));
        informationShown = shown("InformationWindow") != nullptr;
        return true;
    });
    steps.Add("Finish", [&] {
        ui::CDialog* f = shown("WndFinish");
        if (!f) return false;
        if (ui::CDialog* n = shown("ErrWindow")) {
            notificationShown = true;
            n->UserClose();
        }
        shot("finish");
        steps.Advance();
        click("WndFinish", "CANCEL");
        return true;
    });

    steps.Start();
    int code = smpinst::Application().Run();
    smpinst::Application().ReleaseWindows();
    ui::TakeShell();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(steps.Done(), 18u) << "stopped at: " << steps.Pending();
    EXPECT_EQ(widthOfChoice, 60);
    EXPECT_TRUE(interrupted);
    EXPECT_TRUE(informationShown);
    EXPECT_TRUE(notificationShown);
    EXPECT_EQ(shots.size(), 8u);
    for (size_t i = 1; i < positions.size(); ++i) EXPECT_GE(positions[i], positions[i - 1]);
    std::string log = read_file(m.file("kitinst.log"));
    EXPECT_NE(log.find("\nInterrupted process...\n"), std::string::npos) << log;
    std::string present = read_file(other + "/control/PRESENT");
    EXPECT_NE(present.find("UNIT b2.smp"), std::string::npos);
    EXPECT_NE(present.find("UNIT alpha.smp"), std::string::npos);
    EXPECT_EQ(fs::file_size(other + "/alpha/big.dat"), 24u << 20);
    EXPECT_TRUE(fs::exists(other + "/alpha/many/f399"));
}

}  // namespace
