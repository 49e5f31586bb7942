/*
 * Keeps a table of counting semaphores, each built from a mutex and a condition variable and named
 * by its index in the table. Up and down calls return 0 while the layer is inactive; otherwise
 * they pass a signed count through run, which looks the semaphore up and lets apply release or
 * wait. The table lock covers only the lookup, so a sleeping waiter does not hold up calls on
 * other semaphores. Starting and stopping destroy the semaphores, so no thread may still be inside
 * an operation then.
 */
#include "QRNPFSSemaphore.h"

#include "QRNError.h"
#include "QRNPFSWinError.h"
#include "QRNTrace.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Windows codes the layer reports itself.
constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kNotEnoughMemory = 8;
constexpr uint32_t kTooManyPosts = 298;

// A counting semaphore with a maximum. It is no owned lock: any thread may
// release what another took.
struct CountingSem {
    std::mutex m;
    std::condition_variable cv;
    // Stays within 0 to SEM_MAX_COUNT and changes only under m.
    int count = 0;
};

struct Entry {
    // Held by pointer, so the semaphore keeps its address when the table grows while a thread
    // waits on it.
    std::unique_ptr<CountingSem> sys;  // none until activation
    int initial = 0;
};

struct Layer {
    std::atomic<bool> multi{false};
    std::atomic<bool> activated{false};
    std::mutex table_mu;  // guards the table (and entries added after activation)
    std::vector<Entry> table;
    // One mutex for the whole table: waits of several units run one after another even on
    // different semaphores.
    std::unique_ptr<std::mutex> multi_wait;  // makes multi-unit waits one step
};

Layer g;

perf_counter perf_up{"sem_up"};
perf_counter perf_up_value{"sem_up_value"};
perf_counter perf_down{"sem_down"};
perf_counter perf_down_value{"sem_down_value"};
perf_counter perf_down_interrupt{"sem_down_interrupt"};

bool inactive() { return !g.multi.load() || !g.activated.load(); }

// The system semaphore of an id; reports and gives null when there is none.
CountingSem* lookup(int id, int oper) {
    std::lock_guard lock(g.table_mu);
    if (id < 0 || size_t(id) >= g.table.size()) {
        err_prog(__FILE__, __LINE__, "Wrong semaphore id (%d)", id);
        return nullptr;
    }
    // Empty for an id created after the last activation; that is reported as an invalid handle.
    CountingSem* s = g.table[size_t(id)].sys.get();
    if (!s) win_error_code(__FILE__, __LINE__, oper, nullptr, kInvalidHandle);
    return s;
}

int release(CountingSem* s, int n) {
    {
        std::lock_guard lock(s->m);
        // Compared by subtraction so that a huge n cannot overflow: at count 1020 a release of 5
        // fails, since 5 > 4, and the count stays 1020.
        if (n > SEM_MAX_COUNT - s->count) {
            win_error_code(__FILE__, __LINE__, WINOP_SEM_REL, nullptr, kTooManyPosts);
            return -1;
        }
        s->count += n;
    }
    // Each waiter needs a single unit, so one unit wakes one thread; for more, all wake and those
    // finding the count at 0 sleep again.
    if (n == 1) s->cv.notify_one();
    else s->cv.notify_all();
    return 0;
}

void wait_once(CountingSem* s) {
    std::unique_lock lock(s->m);
    s->cv.wait(lock, [s] { return s->count > 0; });
    --s->count;
}

// Applies a count: > 0 releases, <= 0 waits that many times.
int apply(CountingSem* s, int c) {
    if (c > 0) return release(s, c);
    // A count of -3 takes three single units under the shared mutex, sleeping with it held when
    // units run out. Single waits skip the mutex and may take units in between.
    if (c < -1) {
        std::lock_guard serial(*g.multi_wait);
        for (int i = 0; i < -c; ++i) wait_once(s);
        return 0;
    }
    if (c == -1) wait_once(s);
    return 0;
}

// Runs one timed operation on an active semaphore.
int run(perf_counter& counter, int id, int c, int oper) {
    perf_begin(counter);
    CountingSem* s = lookup(id, oper);
    int rc = s ? apply(s, c) : -1;
    perf_end(counter);
    return rc;
}

}  // namespace

int sem_start(int multi_task) {
    std::lock_guard lock(g.table_mu);
    g.table.clear();
    g.multi_wait.reset();
    g.activated = false;
    g.multi = multi_task != 0;
    trc_print("sem", "sem_start %d\n", multi_task);
    return 0;
}

int sem_create(int initial) {
    if (!g.multi) return 0;
    if (initial < 0 || initial > SEM_MAX_COUNT) {
        err_prog(__FILE__, __LINE__, "Wrong semaphore count (%d)", initial);
        return -1;
    }
    std::lock_guard lock(g.table_mu);
    // Capacity grows 0, 1, 3, 7, 15, so the push_back below never reallocates.
    if (g.table.size() == g.table.capacity()) g.table.reserve(2 * g.table.capacity() + 1);
    g.table.push_back(Entry{nullptr, initial});
    int id = int(g.table.size()) - 1;
    trc_print("sem", "sem_create %d: %d\n", id, initial);
    return id;
}

int sem_activate() {
    if (!g.multi) return 0;
    std::lock_guard lock(g.table_mu);
    try {
        if (!g.multi_wait) g.multi_wait = std::make_unique<std::mutex>();
    } catch (const std::bad_alloc&) {
        win_error_code(__FILE__, __LINE__, WINOP_MUTEX_CREAT, nullptr, kNotEnoughMemory);
        return -1;
    }
    for (Entry& e : g.table) {
        // A repeated activation, also after a failed one, fills only the gaps and leaves existing
        // counts alone.
        if (e.sys) continue;
        try {
            e.sys = std::make_unique<CountingSem>();
        } catch (const std::bad_alloc&) {
            win_error_code(__FILE__, __LINE__, WINOP_SEM_CREAT, nullptr, kNotEnoughMemory);
            return -1;
        }
        e.sys->count = e.initial;
    }
    // Set last, so operations stay no-ops until every entry has its semaphore and starting count.
    g.activated = true;
    trc_print("sem", "sem_activate: %zu semaphores\n", g.table.size());
    return 0;
}

int sem_up(int id) { return inactive() ? 0 : run(perf_up, id, 1, WINOP_SEM_REL); }

int sem_up_value(int id, int n) {
    if (inactive()) return 0;
    if (n <= 0) {
        // A release of nothing or less would turn into a wait.
        err_prog(__FILE__, __LINE__, "Wrong semaphore count (%d)", n);
        return -1;
    }
    return run(perf_up_value, id, n, WINOP_SEM_REL);
}

int sem_down(int id) { return inactive() ? 0 : run(perf_down, id, -1, WINOP_SEM_WAIT); }

int sem_down_value(int id, int n) {
    if (inactive()) return 0;
    // Zero is allowed: it checks the id and waits for nothing.
    if (n < 0) {
        err_prog(__FILE__, __LINE__, "Wrong semaphore count (%d)", n);
        return -1;
    }
    return run(perf_down_value, id, -n, WINOP_SEM_WAIT);
}

int sem_down_interrupt(int id, int* interrupted) {
    // Cleared even when inactive; no path here sets it to 1.
    if (interrupted) *interrupted = 0;
    return inactive() ? 0 : run(perf_down_interrupt, id, -1, WINOP_SEM_WAIT);
}

int sem_reset(int id, int initial) {
    if (inactive()) return 0;
    if (initial < 0 || initial > SEM_MAX_COUNT) {
        err_prog(__FILE__, __LINE__, "Wrong semaphore count (%d)", initial);
        return -1;
    }
    CountingSem* s = lookup(id, WINOP_SEM_DEL);
    if (!s) return -1;
    {
        std::lock_guard lock(s->m);
        s->count = initial;
    }
    // The count may have risen from 0, so all waiters look again.
    s->cv.notify_all();
    return 0;
}

int sem_valid(int id) {
    if (inactive()) return 0;
    std::lock_guard lock(g.table_mu);
    if (id < 0 || size_t(id) >= g.table.size()) {
        err_prog(__FILE__, __LINE__, "Wrong semaphore id (%d)", id);
        return -1;
    }
    // Only the range is checked; an entry not yet activated passes too.
    return 0;
}

// Entries stay in the table, so ids are not reused before the next start or stop.
void sem_delete(int) {}

int sem_stop() {
    std::lock_guard lock(g.table_mu);
    g.table.clear();
    g.table.shrink_to_fit();
    g.multi_wait.reset();
    g.activated = false;
    trc_print("sem", "sem_stop\n");
    return 0;
}

void sem_print() {
    std::printf("sem_print:\n");
    if (inactive()) {
        std::printf("\tNo semaphore\n");
        return;
    }
    std::lock_guard lock(g.table_mu);
    for (size_t i = 0; i < g.table.size(); ++i) {
        int value = 0;
        if (CountingSem* s = g.table[i].sys.get()) {
            // Taken after the table lock, as in sem_count; no path takes them in the opposite
            // order.
            std::lock_guard l(s->m);
            value = s->count;
        }
        std::printf("\tSEM %zu VALUE %d\n", i, value);
    }
    std::fflush(stdout);
}

int sem_count(int id) {
    if (inactive()) return -1;
    std::lock_guard lock(g.table_mu);
    if (id < 0 || size_t(id) >= g.table.size() || !g.table[size_t(id)].sys) return -1;
    CountingSem* s = g.table[size_t(id)].sys.get();
    std::lock_guard l(s->m);
    return s->count;
}
