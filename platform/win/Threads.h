// Windows-like threads, handles and per-thread message queues.
//
// A thread is created suspended or running; it gets a thread id at creation,
// and every thread that asks for its id (GetCurrentThreadId) gets one and a
// message queue. Handles are counted references: each one is closed on its
// own, and a thread's state lives until its last handle is closed and it has
// ended. An exit code reads STILL_ACTIVE (259) while the thread runs.
//
// This is a shared library so that the launcher and the engine library see
// one set of threads and queues.
#pragma once

#include <cstdint>
#include <functional>

namespace win {

using DWORD = std::uint32_t;
using WPARAM = std::uint64_t;
using LPARAM = std::int64_t;
using UINT = std::uint32_t;
using HANDLE = struct HandleObject*;

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD CREATE_SUSPENDED = 0x4;
constexpr UINT PM_NOREMOVE = 0x0;
constexpr UINT PM_REMOVE = 0x1;
constexpr DWORD QS_POSTMESSAGE = 0x8;
constexpr DWORD QS_ALLPOSTMESSAGE = 0x100;
constexpr UINT WM_USER = 0x400;
constexpr UINT WM_APP = 0x8000;

// Error codes set by the functions below (GetLastError).
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;

struct MSG {
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

using ThreadProc = DWORD (*)(void* parameter);

HANDLE CreateThread(ThreadProc proc, void* parameter, DWORD flags, DWORD* threadId);
HANDLE CreateThread(std::function<DWORD()> body, DWORD flags, DWORD* threadId);
// Returns the previous suspend count (1 for a suspended thread, else 0), or
// 0xFFFFFFFF for a bad handle.
DWORD ResumeThread(HANDLE thread);
DWORD WaitForSingleObject(HANDLE thread, DWORD milliseconds);
bool GetExitCodeThread(HANDLE thread, DWORD* exitCode);
DWORD GetThreadId(HANDLE thread);
// A second handle to the same thread, closed on its own.
HANDLE DuplicateHandle(HANDLE thread);
bool CloseHandle(HANDLE handle);

DWORD GetCurrentThreadId();
bool PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// Looks at the calling thread's queue for the first message in
// [filterMin, filterMax] (both 0: any); PM_REMOVE takes it out.
bool PeekMessage(MSG* msg, UINT filterMin, UINT filterMax, UINT removeFlags);
// Waits for one of the threads to end (returns WAIT_OBJECT_0 + index) or, when
// wakeMask asks for posted messages, for a message posted to the calling
// thread since its queue was last looked at (returns WAIT_OBJECT_0 + count).
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds,
                                DWORD wakeMask);

DWORD GetLastError();
void SetLastError(DWORD code);

// Closes the handle at the end of its scope.
class UniqueHandle {
public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(HANDLE h) noexcept : m_h(h) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& o) noexcept : m_h(o.release()) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    HANDLE get() const noexcept { return m_h; }
    explicit operator bool() const noexcept { return m_h != nullptr; }
    HANDLE release() noexcept {
        HANDLE h = m_h;
        m_h = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr) noexcept {
        if (m_h) CloseHandle(m_h);
        m_h = h;
    }

private:
    HANDLE m_h = nullptr;
};

}  // namespace win
