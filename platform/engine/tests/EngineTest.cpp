// The stand-in engine as the launcher sees it. Runs are counted per process,
// so the test drives them in order.
#include "LaunchRecord.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// Runs one engine thread to its end and returns its exit code. 0xFFFFFFFF stands for a thread that
// could not be started; it is also how an exit code of -1 reads.
win::DWORD RunToEnd(SLaunchOptions& o) {
    win::UniqueHandle h(Start_Molte(&o));
    EXPECT_TRUE(h);
    if (!h) return 0xFFFFFFFFu;
    // ResumeThread returns the suspend count from before the call, so 1 shows that the thread was
    // handed over suspended and had not run yet.
    EXPECT_EQ(win::ResumeThread(h.get()), 1u);
    EXPECT_EQ(win::WaitForSingleObject(h.get(), win::INFINITE), win::WAIT_OBJECT_0);
    win::DWORD code = 0;
    win::GetExitCodeThread(h.get(), &code);
    return code;
}

TEST(StandInEngine, RunsAsTheEnvironmentSays) {
    TempDir dir;
    const std::string dump = dir.file("dump.txt");
    ScopedEnv d("DRS160GU_DUMP", dump.c_str());
    // Each list has one entry per run, split at commas: notification 5, then none, then 0. An
    // empty entry leaves that run at its default.
    ScopedEnv notify("DRS160GU_NOTIFY", "5,,0");
    ScopedEnv hold("DRS160GU_HOLD_MS", "0,0,200");
    ScopedEnv exitCodes("DRS160GU_EXIT", ",,-1");

    SLaunchOptions o;
    SCamSettings cam;
    o.camSettings = &cam;
    // Notifications arrive in this thread's message queue, where PeekMessage looks for them below.
    cam.launcherThreadId = static_cast<std::int32_t>(win::GetCurrentThreadId());
    o.clFile = dir.write("part.cl", "FINI\n").c_str();
    o.dbPassword = "secret";
    o.inputFormat = "APT";
    cam.tapeExtension = "tap";

    // Run 1: default code 0 (the CL file opens), notification 5.
    EXPECT_EQ(RunToEnd(o), 0u);
    win::MSG m;
    ASSERT_TRUE(win::PeekMessage(&m, WM_ENGINE_NOTIFY, WM_ENGINE_NOTIFY, win::PM_REMOVE));
    EXPECT_EQ(m.lParam, 5);
    const std::string text = testing_support::read_file(dump);
    EXPECT_EQ(text.rfind("run 1\n", 0), 0u);
    for (const char* line : {"\ndbPassword=(set)\n", "\ninputFormat=APT\n", "\ncamSettings.tapeExtension=tap\n",
                             "\nquiet=0\n", "\ncamSettings.launcherThreadId="})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // The dump tells only whether a password is set; its text must not appear.
    EXPECT_EQ(text.find("secret"), std::string::npos);

    // Run 2: the CL file is gone, so 1; no notification.
    o.clFile = dir.file("missing.cl").c_str();
    o.dbPassword.Empty();
    EXPECT_EQ(RunToEnd(o), 1u);
    // The filter 0, 0 matches every message, so this proves that the queue is empty.
    EXPECT_FALSE(win::PeekMessage(&m, 0, 0, win::PM_REMOVE));
    EXPECT_NE(testing_support::read_file(dump).find("run 2\n"), std::string::npos);
    EXPECT_NE(testing_support::read_file(dump).find("\ndbPassword=(empty)\n"), std::string::npos);

    // Run 3: notification 0, then it holds: still active until it ends with -1.
    win::UniqueHandle h(Start_Molte(&o));
    win::ResumeThread(h.get());
    win::HANDLE hs[] = {h.get()};
    // With one handle, WAIT_OBJECT_0 would mean that the thread ended; one more means that a
    // message came first. The exit code is then read during the 200 ms hold.
    EXPECT_EQ(win::MsgWaitForMultipleObjects(1, hs, false, win::INFINITE, win::QS_ALLPOSTMESSAGE),
              win::WAIT_OBJECT_0 + 1);
    win::DWORD code = 0;
    win::GetExitCodeThread(h.get(), &code);
    EXPECT_EQ(code, win::STILL_ACTIVE);
    ASSERT_TRUE(win::PeekMessage(&m, WM_ENGINE_NOTIFY, WM_ENGINE_NOTIFY, win::PM_REMOVE));
    EXPECT_EQ(m.lParam, 0);
    EXPECT_EQ(win::WaitForSingleObject(h.get(), win::INFINITE), win::WAIT_OBJECT_0);
    win::GetExitCodeThread(h.get(), &code);
    EXPECT_EQ(code, 0xFFFFFFFFu);

    EXPECT_EQ(Start_Molte(nullptr), nullptr);
}

}  // namespace
