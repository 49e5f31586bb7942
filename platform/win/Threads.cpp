/*
 * Runs functions on detached threads and lets callers wait for them, read their exit codes and
 * post messages to them by thread id. Creation records a shared state, a message queue and a
 * handle in one process-wide table; resuming the thread starts the body, and its end stores the
 * exit code, drops the queue and wakes the waiters. Posting a message signals the same condition
 * variable, so a single wait can cover thread ends and new messages. The table's mutex is not
 * recursive, so a function that needs the caller's thread id must fetch it before locking.
 */
#include "Threads.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>
#include <thread>
#include <utility>

namespace win {

namespace {

// Held jointly by the handles and by the running thread, so closing the handles early does not
// pull the state from under the body. The flags and the exit code change under the registry lock.
struct ThreadState {
    DWORD id = 0;
    std::function<DWORD()> body;
    bool started = false;
    bool ended = false;
    DWORD exitCode = STILL_ACTIVE;
};

// The counters, not an empty deque, decide whether a wait wakes. After three posts and one peek,
// posted and seen are both 3, so a wait sleeps until a fourth post even if messages are still
// queued.
struct Queue {
    std::deque<MSG> messages;
    std::uint64_t posted = 0;  // messages ever posted
    std::uint64_t seen = 0;    // value of `posted` when the owner last looked
};

}  // namespace

struct HandleObject {
    std::shared_ptr<ThreadState> thread;
};

namespace {

// One lock and one condition for every thread and queue: waits are few and
// short-lived, and a single condition makes "thread ended or message queued"
// a plain predicate.
struct Registry {
    std::mutex lock;
    std::condition_variable changed;
    std::map<HandleObject*, std::unique_ptr<HandleObject>> handles;
    std::map<DWORD, Queue> queues;
    DWORD nextId = 1000;
};

// Never destroyed: detached engine threads may still use it while the
// process exits.
Registry& registry() {
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry* r = ::new (storage) Registry();
    return *r;
}

thread_local DWORD t_lastError = 0;

// Removes the queue of a foreign thread (one not made by CreateThread) when it ends.
struct ForeignThreadId {
    DWORD id = 0;
    ~ForeignThreadId() {
        if (id) {
            Registry& r = registry();
            std::lock_guard g(r.lock);
            r.queues.erase(id);
        }
    }
};
thread_local ForeignThreadId t_foreign;
thread_local DWORD t_id = 0;

HandleObject* findHandle(Registry& r, HANDLE h) {
    if (!h) return nullptr;
    auto it = r.handles.find(h);
    return it == r.handles.end() ? nullptr : it->first;
}

HANDLE addHandle(Registry& r, std::shared_ptr<ThreadState> state) {
    auto obj = std::make_unique<HandleObject>();
    obj->thread = std::move(state);
    HANDLE h = obj.get();
    r.handles.emplace(h, std::move(obj));
    return h;
}

}  // namespace

}  // namespace win

namespace win {

HANDLE CreateThread(ThreadProc proc, void* parameter, DWORD flags, DWORD* threadId) {
    // Checked here because the lambda below makes a non-empty function even around a null proc, so
    // the other overload would accept it.
    if (!proc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateThread([proc, parameter] { return proc(parameter); }, flags, threadId);
}

HANDLE CreateThread(std::function<DWORD()> body, DWORD flags, DWORD* threadId) {
    if (!body) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto state = std::make_shared<ThreadState>();
    state->body = std::move(body);
    HANDLE h = nullptr;
    {
        Registry& r = registry();
        std::lock_guard g(r.lock);
        state->id = r.nextId++;
        r.queues[state->id];  // the queue exists from creation on
        h = addHandle(r, state);
    }
    if (threadId) *threadId = state->id;
    // Runs after the lock is released, since ResumeThread takes it too, and after threadId is
    // written, so the body can already read the id.
    if (!(flags & CREATE_SUSPENDED)) ResumeThread(h);
    return h;
}

DWORD ResumeThread(HANDLE thread) {
    Registry& r = registry();
    std::shared_ptr<ThreadState> state;
    {
        std::lock_guard g(r.lock);
        HandleObject* obj = findHandle(r, thread);
        if (!obj) {
            t_lastError = ERROR_INVALID_HANDLE;
            return 0xFFFFFFFFu;
        }
        if (obj->thread->started) return 0;
        // Set under the lock, so of two racing calls one starts the body and the other returns 0.
        obj->thread->started = true;
        state = obj->thread;
    }
    std::thread([state] {
        t_id = state->id;
        DWORD code = 1;
        try {
            code = state->body();
        } catch (...) {
            code = 1;  // an escaping exception ends the thread as a failure
        }
        Registry& reg = registry();
        {
            std::lock_guard g(reg.lock);
            state->body = nullptr;
            // The code, the ended flag and the loss of the queue appear together to whoever takes
            // the lock next; from then on a post to this id fails.
            state->exitCode = code;
            state->ended = true;
            reg.queues.erase(state->id);
        }
        reg.changed.notify_all();
    }).detach();
    return 1;
}

namespace {

template <class Pred>
bool waitUntil(Registry& r, std::unique_lock<std::mutex>& lk, DWORD ms, Pred pred) {
    // INFINITE taken as a plain count of milliseconds would run out after about 49.7 days. With 0,
    // wait_for evaluates the predicate and returns its value without sleeping.
    if (ms == INFINITE) {
        r.changed.wait(lk, pred);
        return true;
    }
    return r.changed.wait_for(lk, std::chrono::milliseconds(ms), pred);
}

}  // namespace

DWORD WaitForSingleObject(HANDLE thread, DWORD milliseconds) {
    return MsgWaitForMultipleObjects(1, &thread, false, milliseconds, 0);
}

bool GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    HandleObject* obj = findHandle(r, thread);
    if (!obj || !exitCode) {
        t_lastError = obj ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE;
        return false;
    }
    *exitCode = obj->thread->ended ? obj->thread->exitCode : STILL_ACTIVE;
    return true;
}

DWORD GetThreadId(HANDLE thread) {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    HandleObject* obj = findHandle(r, thread);
    if (!obj) {
        t_lastError = ERROR_INVALID_HANDLE;
        return 0;
    }
    return obj->thread->id;
}

HANDLE DuplicateHandle(HANDLE thread) {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    HandleObject* obj = findHandle(r, thread);
    if (!obj) {
        t_lastError = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    return addHandle(r, obj->thread);
}

bool CloseHandle(HANDLE handle) {
    Registry& r = registry();
    // Declared before the guard, hence destroyed after it: dropping the last reference to a state
    // can also destroy the body's captures, whose destructors may call back in here and need the
    // lock.
    std::unique_ptr<HandleObject> owned;  // released outside the lock
    std::lock_guard g(r.lock);
    auto it = r.handles.find(handle);
    if (!handle || it == r.handles.end()) {
        t_lastError = ERROR_INVALID_HANDLE;
        return false;
    }
    owned = std::move(it->second);
    r.handles.erase(it);
    // A suspended thread whose last handle goes away can never run: forget it.
    const auto& state = owned->thread;
    // With two handles to a suspended thread, the first close sees a count of 2 and keeps the
    // queue; the second sees 1 and drops it.
    if (!state->started && state.use_count() == 1) r.queues.erase(state->id);
    return true;
}

DWORD GetCurrentThreadId() {
    if (t_id) return t_id;
    Registry& r = registry();
    std::lock_guard g(r.lock);
    t_id = r.nextId++;
    r.queues[t_id];
    // Arms the destructor that drops this queue when the thread ends. Threads started by
    // ResumeThread have t_id set already and do not get here.
    t_foreign.id = t_id;
    return t_id;
}

bool PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    Registry& r = registry();
    {
        std::lock_guard g(r.lock);
        auto it = r.queues.find(threadId);
        if (it == r.queues.end()) {
            t_lastError = ERROR_INVALID_THREAD_ID;
            return false;
        }
        it->second.messages.push_back(MSG{message, wParam, lParam});
        ++it->second.posted;
    }
    r.changed.notify_all();
    return true;
}

bool PeekMessage(MSG* msg, UINT filterMin, UINT filterMax, UINT removeFlags) {
    const DWORD self = GetCurrentThreadId();
    Registry& r = registry();
    std::lock_guard g(r.lock);
    Queue& q = r.queues[self];
    // Marks everything posted so far as looked at, even when the filter matches nothing; later
    // waits react to newer posts.
    q.seen = q.posted;
    const bool any = filterMin == 0 && filterMax == 0;
    for (auto it = q.messages.begin(); it != q.messages.end(); ++it) {
        if (any || (it->message >= filterMin && it->message <= filterMax)) {
            if (msg) *msg = *it;
            if (removeFlags & PM_REMOVE) q.messages.erase(it);
            return true;
        }
    }
    return false;
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds,
                                DWORD wakeMask) {
    const bool wantMessages = (wakeMask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) != 0;
    const DWORD self = wantMessages ? GetCurrentThreadId() : 0;
    Registry& r = registry();
    std::unique_lock lk(r.lock);
    if (count > 64 || (count > 0 && !handles) || (count == 0 && !wantMessages)) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return WAIT_FAILED;
    }
    // Copies of the shared states keep them alive if another thread closes the handles during the
    // wait.
    std::vector<std::shared_ptr<ThreadState>> threads;
    for (DWORD i = 0; i < count; ++i) {
        HandleObject* obj = findHandle(r, handles[i]);
        if (!obj) {
            t_lastError = ERROR_INVALID_HANDLE;
            return WAIT_FAILED;
        }
        threads.push_back(obj->thread);
    }
    DWORD result = WAIT_TIMEOUT;
    // Runs under the lock and leaves its answer in result. Ended threads come before messages, and
    // without waitAll the lowest index wins: with two handles, 0 or 1 names a thread and 2 a
    // message. A message also ends a waitAll wait early.
    auto ready = [&] {
        if (waitAll && count > 0) {
            bool all = true;
            for (const auto& t : threads) all = all && t->ended;
            if (all) {
                result = WAIT_OBJECT_0;
                return true;
            }
        } else {
            for (DWORD i = 0; i < count; ++i) {
                if (threads[i]->ended) {
                    result = WAIT_OBJECT_0 + i;
                    return true;
                }
            }
        }
        if (wantMessages) {
            Queue& q = r.queues[self];
            if (q.posted != q.seen) {
                q.seen = q.posted;
                result = WAIT_OBJECT_0 + count;
                return true;
            }
        }
        return false;
    };
    if (!waitUntil(r, lk, milliseconds, ready)) return WAIT_TIMEOUT;
    return result;
}

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD code) { t_lastError = code; }

}  // namespace win
