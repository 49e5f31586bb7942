/*
 * Checks thread handles and the message queue that belongs to each thread. Threads are created
 * suspended or held in a loop on an atomic flag, so a test decides when they run and end and can
 * look at the states between. Handles are then waited on and asked for exit codes, while messages
 * are posted by thread id and read by the receiving thread itself. The last tests join the two:
 * one wait that ends for a message or for a thread, and a queue that goes when its thread ends.
 */
#include "Threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace win;

namespace {

TEST(WinThreads, SuspendedThreadRunsOnlyAfterResume) {
    std::atomic<bool> ran{false};
    std::atomic<bool> release{false};
    DWORD id = 0;
    UniqueHandle h(CreateThread(
        [&]() -> DWORD {
            // Shows that the body has begun, then spins so that the test can query a thread that
            // is certainly running.
            ran = true;
            while (!release) std::this_thread::yield();
            return 42;
        },
        CREATE_SUSPENDED, &id));
    ASSERT_TRUE(h);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(GetThreadId(h.get()), id);
    // Gives a thread that wrongly ignored the suspension time to set the flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ran);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(h.get(), &code));
    // A suspended thread has not ended, so its exit code reads the same as that of a running one.
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(h.get(), 10), WAIT_TIMEOUT);

    // The result is the suspend count before the call: 1 for the suspended thread, then 0 once it
    // runs.
    EXPECT_EQ(ResumeThread(h.get()), 1u);
    EXPECT_EQ(ResumeThread(h.get()), 0u);
    while (!ran) std::this_thread::yield();
    ASSERT_TRUE(GetExitCodeThread(h.get(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);  // running
    release = true;
    EXPECT_EQ(WaitForSingleObject(h.get(), INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(h.get(), &code));
    EXPECT_EQ(code, 42u);
}

TEST(WinThreads, DuplicateOutlivesTheOriginal) {
    HANDLE h = CreateThread([]() -> DWORD { return 7; }, CREATE_SUSPENDED, nullptr);
    // A second handle to the same thread, with a value of its own. The thread is still suspended,
    // so it cannot end before both handles exist.
    UniqueHandle dup(DuplicateHandle(h));
    ASSERT_TRUE(dup);
    EXPECT_NE(dup.get(), h);
    EXPECT_EQ(ResumeThread(h), 1u);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(CloseHandle(h));  // a closed handle is refused, not freed twice
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The original handle is closed, yet the thread runs on and the duplicate still delivers its
    // end and exit code.
    EXPECT_EQ(WaitForSingleObject(dup.get(), INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(dup.get(), &code));
    EXPECT_EQ(code, 7u);
    EXPECT_FALSE(GetExitCodeThread(h, &code));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
}

TEST(WinThreads, ThreadProcAndEscapingException) {
    auto proc = [](void* p) -> DWORD { return *static_cast<DWORD*>(p) + 1; };
    // The thread reads this local through a pointer, so the test must wait for the thread before
    // leaving the scope. 9 + 1 gives the 10 expected below.
    DWORD arg = 9;
    UniqueHandle h(CreateThread(proc, &arg, 0, nullptr));
    ASSERT_TRUE(h);
    EXPECT_EQ(WaitForSingleObject(h.get(), INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(h.get(), &code);
    EXPECT_EQ(code, 10u);
    // An exception that leaves the thread function ends that thread with code 1 and not the whole
    // process.
    UniqueHandle bad(CreateThread([]() -> DWORD { throw 1; }, 0, nullptr));
    EXPECT_EQ(WaitForSingleObject(bad.get(), INFINITE), WAIT_OBJECT_0);
    GetExitCodeThread(bad.get(), &code);
    EXPECT_EQ(code, 1u);
}

TEST(WinMessages, PostAndPeekWithFilter) {
    const DWORD self = GetCurrentThreadId();
    EXPECT_EQ(GetCurrentThreadId(), self);
    MSG m;
    // Empties the queue first: it belongs to the thread, and another test on the same thread may
    // have left messages in it.
    while (PeekMessage(&m, 0, 0, PM_REMOVE)) {
    }
    ASSERT_TRUE(PostThreadMessage(self, WM_USER + 1, 1, 11));
    ASSERT_TRUE(PostThreadMessage(self, WM_APP + 0x26, 2, 22));
    // Equal bounds select a single message number, so the second message is found ahead of the
    // first. PM_NOREMOVE leaves it queued for the next call.
    EXPECT_TRUE(PeekMessage(&m, WM_APP + 0x26, WM_APP + 0x26, PM_NOREMOVE));
    EXPECT_EQ(m.lParam, 22);
    EXPECT_TRUE(PeekMessage(&m, WM_APP + 0x26, WM_APP + 0x26, PM_REMOVE));
    EXPECT_FALSE(PeekMessage(&m, WM_APP + 0x26, WM_APP + 0x26, PM_REMOVE));
    // Bounds of 0 and 0 mean no filter, and the message skipped so far comes out.
    EXPECT_TRUE(PeekMessage(&m, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_USER + 1);
    EXPECT_EQ(m.wParam, 1u);
    EXPECT_FALSE(PeekMessage(&m, 0, 0, PM_REMOVE));
    EXPECT_FALSE(PostThreadMessage(0xFFFFFFF0u, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

// The launcher's wait: the engine thread either posts to the launcher or ends.
TEST(WinMessages, WaitWakesForMessageOrThreadEnd) {
    const DWORD self = GetCurrentThreadId();
    MSG m;
    while (PeekMessage(&m, 0, 0, PM_REMOVE)) {
    }
    std::atomic<bool> release{false};
    UniqueHandle poster(CreateThread(
        [&]() -> DWORD {
            PostThreadMessage(self, 0x8026, 0, 5);
            while (!release) std::this_thread::yield();
            return 3;
        },
        0, nullptr));
    HANDLE hs[] = {poster.get()};
    // With one handle, index 0 stands for the thread and the value one past the last handle, here
    // 1, for a message.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, hs, false, INFINITE, QS_ALLPOSTMESSAGE), WAIT_OBJECT_0 + 1);
    ASSERT_TRUE(PeekMessage(&m, 0x8026, 0x8026, PM_REMOVE));
    EXPECT_EQ(m.lParam, 5);
    // Nothing new in the queue: the wait now ends with the thread.
    release = true;
    EXPECT_EQ(MsgWaitForMultipleObjects(1, hs, false, INFINITE, QS_ALLPOSTMESSAGE), WAIT_OBJECT_0);

    // A message that was already looked at does not wake the wait again.
    PostThreadMessage(self, WM_USER, 0, 0);
    // Without handles, WAIT_OBJECT_0 + 0 itself means a message. This wait takes note of it but
    // leaves it queued, so the next one times out while PeekMessage still finds it.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, false, 0, QS_ALLPOSTMESSAGE), WAIT_OBJECT_0);
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, false, 20, QS_ALLPOSTMESSAGE), WAIT_TIMEOUT);
    EXPECT_TRUE(PeekMessage(&m, WM_USER, WM_USER, PM_REMOVE));
    // The address of a local variable was not handed out as a handle, and the wait fails at once.
    HANDLE bogus[] = {reinterpret_cast<HANDLE>(&m)};
    EXPECT_EQ(MsgWaitForMultipleObjects(1, bogus, false, 0, QS_ALLPOSTMESSAGE), WAIT_FAILED);
}

TEST(WinMessages, QueueOfAnEndedThreadIsGone) {
    DWORD id = 0;
    UniqueHandle h(CreateThread([]() -> DWORD { return 0; }, CREATE_SUSPENDED, &id));
    EXPECT_TRUE(PostThreadMessage(id, WM_USER, 0, 0));  // the queue exists from creation on
    ResumeThread(h.get());
    // Only after this wait is the thread known to have ended, so the refusal below does not depend
    // on timing.
    WaitForSingleObject(h.get(), INFINITE);
    EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0));
}

}  // namespace
