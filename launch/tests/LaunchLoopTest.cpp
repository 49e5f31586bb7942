// The launch-and-wait loop, with an engine of the test's own making.
#include "LaunchApp.h"
#include "LaunchOptions.h"
#include "ScriptShell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <thread>

namespace {

// What one engine run does.
struct EngineRun {
    // Empty means that the thread ends without a word, which is not the same as a notification of
    // 0. A value other than 0 asks for a relaunch.
    std::optional<win::LPARAM> notify;  // posted before ending
    win::DWORD exitCode = 0;
    int holdMs = 0;                     // after the notification
    bool startFails = false;
};

// Runs the loop against scripted engines and panel answers, each taken from the front of its
// queue. When the queues are empty, an engine ends at once with 0 and the panel answers Cancel, so
// a loop that goes round too often still ends.
class LaunchLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        app.options.camSettings = &app.camSettings;
        // Notes what the options hold at the moment of the start, since the loop changes some of
        // them beforehand.
        seams.startEngine = [this](SLaunchOptions* o) -> win::HANDLE {
            ++started;
            seenJobFile = std::u16string(o->jobFile.View());
            seenReservedA = o->reservedA;
            const EngineRun run = runs.empty() ? EngineRun{} : runs.front();
            if (!runs.empty()) runs.pop_front();
            if (run.startFails) return nullptr;
            // The loop must have stored its thread id by now, or the notification would go to the
            // wrong queue.
            const auto launcher = static_cast<win::DWORD>(o->camSettings->launcherThreadId);
            // The thread is created suspended and does nothing until the loop resumes it. It holds
            // its own copy of run, because this call has returned by then.
            return win::CreateThread(
                [run, launcher]() -> win::DWORD {
                    if (run.notify) win::PostThreadMessage(launcher, WM_ENGINE_NOTIFY, 0, *run.notify);
                    if (run.holdMs) std::this_thread::sleep_for(std::chrono::milliseconds(run.holdMs));
                    return run.exitCode;
                },
                win::CREATE_SUSPENDED, nullptr);
        };
        seams.bringPanel = [this](SLaunchOptions*) {
            ++panels;
            const PanelResult r = answers.empty() ? PanelResult::Cancel : answers.front();
            if (!answers.empty()) answers.pop_front();
            return r;
        };
    }

    CLaunchApp app;
    CLaunchApp::Seams seams;
    std::deque<EngineRun> runs;
    std::deque<PanelResult> answers;
    int started = 0;
    int panels = 0;
    std::u16string seenJobFile;
    // Starts at -1 so that the 0 seen by an engine can be told from no start at all.
    std::int32_t seenReservedA = -1;
};

TEST_F(LaunchLoopTest, QuietRunEndsWithTheEngineExitCode) {
    app.options.quiet = 1;
    app.options.jobFile = "a.job";
    app.options.reservedA = 5;
    // With no notification and 20 ms of life, the code 7 can only be had by waiting for the
    // thread. It arrives in app.exitCode, while LaunchLoop itself returns 0.
    runs = {EngineRun{std::nullopt, 7, 20}};
    EXPECT_EQ(app.LaunchLoop(seams), 0);
    EXPECT_EQ(app.exitCode, 7);
    EXPECT_EQ(panels, 0);
    EXPECT_EQ(seenJobFile, u"a.job");  // a quiet run keeps the job file
    EXPECT_EQ(seenReservedA, 0);
    EXPECT_EQ(app.camSettings.launcherThreadId, static_cast<std::int32_t>(win::GetCurrentThreadId()));
}

TEST_F(LaunchLoopTest, CancelOnTheFirstPanelLaunchesNothing) {
    answers = {PanelResult::Cancel};
    app.LaunchLoop(seams);
    EXPECT_EQ(started, 0);
    EXPECT_EQ(app.exitCode, 0);
}

TEST_F(LaunchLoopTest, PanelThatCannotBeShownEndsWithOne) {
    // Unlike Cancel, which ends with 0, this answer counts as a failure.
    answers = {PanelResult::Unavailable};
    app.LaunchLoop(seams);
    EXPECT_EQ(started, 0);
    EXPECT_EQ(app.exitCode, 1);
}

TEST_F(LaunchLoopTest, InteractiveNotificationZeroWaitsForTheThread) {
    answers = {PanelResult::Ok};
    app.options.jobFile = "a.job";
    // The notification comes 50 ms before the thread ends. Reading the exit code at once would
    // give STILL_ACTIVE instead of 4.
    runs = {EngineRun{0, 4, 50}};
    app.LaunchLoop(seams);
    EXPECT_EQ(app.exitCode, 4);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(seenJobFile, u"");  // an interactive launch never reads the job again
}

// The thread ending without a notification still gives its exit code.
TEST_F(LaunchLoopTest, InteractiveThreadEndWithoutNotificationReadsTheExitCode) {
    answers = {PanelResult::Ok};
    runs = {EngineRun{std::nullopt, 6}};
    app.LaunchLoop(seams);
    EXPECT_EQ(app.exitCode, 6);
}

TEST_F(LaunchLoopTest, RelaunchShowsThePanelAgainAndTakesTheSecondCode) {
    answers = {PanelResult::Ok, PanelResult::Ok};
    // The first run asks for a relaunch with 1, so its code 3 is replaced by the 9 of the second.
    runs = {EngineRun{1, 3}, EngineRun{0, 9}};
    app.LaunchLoop(seams);
    EXPECT_EQ(panels, 2);
    EXPECT_EQ(started, 2);
    EXPECT_EQ(app.exitCode, 9);
}

// A relaunch request while the engine still runs: the still-active code
// stands until a later run ends; here the second panel is cancelled.
TEST_F(LaunchLoopTest, RelaunchWhileRunningKeepsStillActive) {
    answers = {PanelResult::Ok, PanelResult::Cancel};
    // The 300 ms keep the thread alive until after the second panel is cancelled; with a short
    // hold the result would depend on timing.
    runs = {EngineRun{1, 3, 300}};
    app.LaunchLoop(seams);
    EXPECT_EQ(panels, 2);
    EXPECT_EQ(app.exitCode, static_cast<std::int32_t>(win::STILL_ACTIVE));
}

TEST_F(LaunchLoopTest, QuietWithProgressWaitsInteractively) {
    // Quiet together with detail 1 makes the loop clear quiet, but the first launch still goes
    // ahead without a panel. The notification 2 relaunches just as 1 does.
    app.options.quiet = 1;
    app.options.detail = 1;
    answers = {PanelResult::Ok};
    runs = {EngineRun{2, 1}, EngineRun{0, 5}};
    app.LaunchLoop(seams);
    EXPECT_EQ(app.options.quiet, 0);
    EXPECT_EQ(panels, 1);  // no panel before the first run, one on the relaunch
    EXPECT_EQ(app.exitCode, 5);
}

TEST_F(LaunchLoopTest, OtherMessagesDoNotEndTheWait) {
    answers = {PanelResult::Ok};
    const win::DWORD self = win::GetCurrentThreadId();
    // Replaces the fixture's engine. Its first message carries 1, which would mean a relaunch if
    // the loop looked at the value without checking the message number.
    seams.startEngine = [self](SLaunchOptions*) {
        return win::CreateThread(
            [self]() -> win::DWORD {
                win::PostThreadMessage(self, win::WM_USER + 5, 0, 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                win::PostThreadMessage(self, WM_ENGINE_NOTIFY, 0, 0);
                return 8;
            },
            win::CREATE_SUSPENDED, nullptr);
    };
    app.LaunchLoop(seams);
    EXPECT_EQ(app.exitCode, 8);
    win::MSG m;
    // Empties the queue of this thread, which later tests share.
    while (win::PeekMessage(&m, 0, 0, win::PM_REMOVE)) {
    }
}

TEST_F(LaunchLoopTest, EngineThatCannotStartEndsWithOne) {
    auto shell = ui::ScriptShell::FromText("");
    // The pointer is taken before the move gives the shell away, and is used only until
    // SetShell(nullptr) at the end.
    ui::ScriptShell* seen = shell.get();
    ui::SetShell(std::move(shell));
    app.options.quiet = 1;
    runs = {EngineRun{std::nullopt, 0, 0, true}};
    app.LaunchLoop(seams);
    EXPECT_EQ(app.exitCode, 1);
    EXPECT_NE(seen->Transcript().find("could not be started"), std::string::npos) << seen->Transcript();
    ui::SetShell(nullptr);
}

}  // namespace
