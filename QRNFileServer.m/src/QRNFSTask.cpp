/*
 * Keeps the file server's tasks in a table of records in the shared region, each record moving
 * from a free list to a live list and back. A task is created, run on its own thread through a
 * two-semaphore handshake, and later reaped once its thread has ended, which hands the record to
 * its end function before it is freed. One recursive mutex covers the lists, counts and shared
 * fields, while the stop and locked flags are atomics read without it. Two more semaphores carry
 * the data lock and serialise the server lock, which holds the data lock on behalf of no task. The
 * table must be started before tasks are created.
 */
#include "QRNFSTask.h"

#include "QRNError.h"
#include "QRNFSError.h"
#include "QRNPFSFileSystem.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "QRNPFSWinError.h"
#include "QRNTrace.h"
#include "Threads.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

constexpr const char* kTrace = "task";
// Reported when resuming the suspended thread throws, where GetLastError is not consulted.
constexpr uint32_t kTooManyThreads = 155;
// 200 + 100 = 300 records, allocated once and never grown.
constexpr int kRecords = TASK_MAX + TASK_ENDING_MAX;

// The counts mirror the flags of the records in the live list, so a flag and its count must change
// together under g_mu; unlink_live relies on it to count a record out.
struct task_table {
    task_record* live = nullptr;       // newest first
    task_record* free_list = nullptr;
    int live_count = 0;
    int changes = 0;                   // creations and removals
    int daemon_count = 0;
    int saving_count = 0;
    int ending_count = 0;              // live tasks counted in the reserve
    std::atomic<int> locked{0};        // the server lock is held
    std::atomic<int> stop{0};          // a stop was requested
};

task_table* g_table = nullptr;
task_record* g_records = nullptr;
// Guards the lists, the counts and the records' shared fields. Recursive: the
// functions that task_apply and task_dead_process call may ask the table again.
std::recursive_mutex g_mu;

// g_started and g_go begin at 0 and pair task_run with the new thread; g_data and g_admin begin at
// 1 and act as locks. -1 means not created.
int g_started = -1, g_go = -1, g_data = -1, g_admin = -1;

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A null text is stored as an empty string, so a null result means only that the allocation
// failed.
char* copy_text(const char* s) {
    size_t n = std::strlen(s ? s : "") + 1;
    auto* p = static_cast<char*>(shm_alloc(n));
    if (p) std::memcpy(p, s ? s : "", n);
    return p;
}

void free_context(task_record* t) {
    shm_free(t->host);
    shm_free(t->os);
    shm_free(t->user);
    t->host = t->os = t->user = nullptr;
}

// Takes a record out of the live list and counts it out; false when it is not there.
bool unlink_live(task_record* t) {
    // The walk holds the address of the pointer that leads to the record, so removing the first
    // record needs no special case.
    task_record** link = &g_table->live;
    while (*link && *link != t) link = &(*link)->next;
    if (!*link) return false;
    *link = t->next;
    --g_table->live_count;
    ++g_table->changes;
    // The flags must still be as they were counted: clearing one before this point would leave its
    // count too high for good.
    if (t->daemon) --g_table->daemon_count;
    if (t->saving) --g_table->saving_count;
    if (t->ending) --g_table->ending_count;
    return true;
}

// Expects a record already out of the live list, since its next pointer is reused for the free
// list. The other fields keep their old values until task_create resets them.
void task_free(task_record* t) {
    trc_print(kTrace, "task_free 0x%08" PRIxPTR " ID %" PRId64 "\n", addr(t), t->thread_id);
    free_context(t);
    if (t->thread_handle) win::CloseHandle(t->thread_handle);
    t->thread_handle = nullptr;
    t->next = g_table->free_list;
    g_table->free_list = t;
}

win::DWORD task_starter(task_record* task, task_function function) {
    trc_print(kTrace, "task starter begin 0x%08" PRIxPTR "\n", addr(task));
    // Waits until task_run has released the table's lock and let the thread go; the answer on
    // g_started is what lets task_run return.
    sem_down(g_go);
    sem_up(g_started);
    int rc = function(task);
    trc_print(kTrace, "task starter end 0x%08" PRIxPTR " %d\n", addr(task), rc);
    // A task that returns while holding the data lock would block every later data_begin, so the
    // hold is ended here.
    if (task->data_lock) data_end(task);
    return static_cast<win::DWORD>(rc);
}

}  // namespace

int task_table_start() {
    std::lock_guard lock(g_mu);
    auto* head = static_cast<task_table*>(shm_alloc(sizeof(task_table)));
    if (!head) return -1;
    auto* records = static_cast<task_record*>(shm_alloc(sizeof(task_record) * kRecords));
    if (!records) {
        shm_free(head);
        return -1;
    }
    // Each semaphore is tried only if the one before it succeeded, so a negative last id stands
    // for a failure of any of the four.
    int started = sem_create(0), go = started < 0 ? -1 : sem_create(0);
    int data = go < 0 ? -1 : sem_create(1), admin = data < 0 ? -1 : sem_create(1);
    if (admin < 0) {
        shm_free(records);
        shm_free(head);
        return -1;
    }
    // The region gives raw memory, so the table and records are constructed in place to get their
    // member initialisers; task_table_stop destroys them before freeing.
    g_table = std::construct_at(head);
    std::uninitialized_default_construct_n(records, kRecords);
    // Pushing from the last record to the first leaves records[0] at the head of the list.
    for (int i = kRecords - 1; i >= 0; --i) {
        records[i].next = g_table->free_list;
        g_table->free_list = &records[i];
    }
    g_records = records;
    g_started = started;
    g_go = go;
    g_data = data;
    g_admin = admin;
    trc_print(kTrace, "task_table_start\n");
    return 0;
}

void task_table_stop() {
    std::lock_guard lock(g_mu);
    if (!g_table) return;
    // Records are dropped without calling their end functions or waiting for their threads.
    while (task_record* t = g_table->live) {
        unlink_live(t);
        task_free(t);
    }
    for (int id : {g_started, g_go, g_data, g_admin}) sem_delete(id);
    std::destroy_n(g_records, kRecords);
    shm_free(g_records);
    std::destroy_at(g_table);
    shm_free(g_table);
    g_table = nullptr;
    g_records = nullptr;
    g_started = g_go = g_data = g_admin = -1;
}

namespace {

// With the table's lock held.
bool record_free() {
    // Ending tasks do not count toward TASK_MAX: with 230 live and 40 ending, 190 < 200 leaves
    // room. With 200 others and 100 ending, both tests refuse.
    return g_table && g_table->free_list && g_table->live_count - g_table->ending_count < TASK_MAX;
}

}  // namespace

bool task_record_free() {
    std::lock_guard lock(g_mu);
    return record_free();
}

task_record* task_create(int daemon, task_end_function end_function) {
    task_record* t;
    {
        std::lock_guard lock(g_mu);
        t = record_free() ? g_table->free_list : nullptr;
        if (t) {
            // Read before the record is reset, which clears next along with whatever the previous
            // task left.
            g_table->free_list = t->next;
            *t = task_record{};
            t->daemon = daemon ? 1 : 0;
            t->end_function = end_function;
            t->next = g_table->live;
            g_table->live = t;
            ++g_table->live_count;
            ++g_table->changes;
            if (t->daemon) ++g_table->daemon_count;
        }
    }
    if (!t) {
        fs_error(__FILE__, __LINE__, FS_FULLPATH_INCOMPLETE);
        return nullptr;
    }
    trc_print(kTrace, "task_create 0x%08" PRIxPTR " 0x%08" PRIxPTR "\n", addr(t),
              reinterpret_cast<uintptr_t>(end_function));
    return t;
}

// On failure the record stays in the live list as TASK_FAILED, without a handle, until task_remove
// or task_dead_process takes it.
int task_run(task_record* task, task_function function) {
    trc_print(kTrace, "task_run 0x%08" PRIxPTR "\n", addr(task));
    std::fflush(stdout);
    std::fflush(stderr);
    win::DWORD id = 0;
    win::HANDLE h = nullptr;
    uint32_t code = 0;
    {
        std::lock_guard lock(g_mu);
        task->state = TASK_RUNNING;
        task->start_time = fs_time();
        // Created suspended, so that the id and the handle are in the record
        // before the thread runs.
        h = win::CreateThread([task, function] { return task_starter(task, function); }, win::CREATE_SUSPENDED, &id);
        if (h) {
            task->thread_handle = h;
            task->thread_id = id;
            try {
                win::ResumeThread(h);
            } catch (const std::system_error&) {
                win::CloseHandle(h);
                task->thread_handle = nullptr;
                h = nullptr;
                code = kTooManyThreads;
            }
        } else {
            code = win::GetLastError();
        }
        if (!h) task->state = TASK_FAILED;
    }
    if (!h) {
        win_error_code(__FILE__, __LINE__, WINOP_THREAD_CREAT, nullptr, code);
        return -1;
    }
    // Done after the table's lock is released; returning only once g_started is raised means the
    // thread has really begun.
    sem_up(g_go);
    sem_down(g_started);
    return 0;
}

// Frees a record without calling its end function. One not in the live list is refused, which
// keeps it from entering the free list twice.
int task_remove(task_record* task) {
    std::lock_guard lock(g_mu);
    if (!g_table || !unlink_live(task)) {
        err_prog(__FILE__, __LINE__, "Task not found");
        return -1;
    }
    task_free(task);
    return 0;
}

int task_dead_process(void* argument) {
    trc_print(kTrace, "task_dead_process\n");
    std::lock_guard lock(g_mu);
    if (!g_table) return 0;
    for (task_record* t = g_table->live; t;) {
        // Saved first, because task_free points the record's next into the free list.
        task_record* next = t->next;
        win::DWORD code = 0;
        // A record without a handle counts as ended: its thread was never created, or an earlier
        // pass closed the handle and the end function failed.
        bool readable = t->thread_handle && win::GetExitCodeThread(t->thread_handle, &code);
        if (readable && code == win::STILL_ACTIVE) {
            t = next;
            continue;
        }
        trc_print("verbose", "Task %" PRId64 ": end(0x%08x)\n", t->thread_id, unsigned(code));
        if (t->thread_handle) win::CloseHandle(t->thread_handle);
        t->thread_handle = nullptr;
        // A failure ends the pass with this record still live, so the next pass calls the end
        // function again; records after it wait until then.
        if (t->end_function && t->end_function(t, argument) < 0) return -1;  // reaped again later
        unlink_live(t);
        task_free(t);
        t = next;
    }
    return 0;
}

int task_count(int flags) {
    std::lock_guard lock(g_mu);
    if (!g_table) return 0;
    // With 10 live, 3 of them daemons and 1 client saving, both flags together give 6.
    int n = g_table->live_count;
    if (flags & TASK_COUNT_NO_DAEMONS) n -= g_table->daemon_count;
    if (flags & TASK_COUNT_NO_SAVING) n -= g_table->saving_count;
    return n;
}

// Lets a caller notice changes the count hides: a creation followed by a removal leaves live_count
// as it was but raises this by 2.
int task_changes() {
    std::lock_guard lock(g_mu);
    return g_table ? g_table->changes : 0;
}

// The lock is released on return, so the record may be used only as long as nothing can reap it.
task_record* task_find(int64_t thread_id) {
    std::lock_guard lock(g_mu);
    for (task_record* t = g_table ? g_table->live : nullptr; t; t = t->next)
        if (t->thread_id == thread_id) return t;
    return nullptr;
}

// Stops at the first negative answer. The function may query the table but must not remove its
// record, whose next is read afterwards.
int task_apply(int (*function)(task_record* task, void* argument), void* argument) {
    trc_print(kTrace, "task_apply\n");
    std::lock_guard lock(g_mu);
    for (task_record* t = g_table ? g_table->live : nullptr; t; t = t->next)
        if (function(t, argument) < 0) return -1;
    return 0;
}

int task_set_context(task_record* task, const char* host, const char* os, const char* user, int pid) {
    // All three copies are made before the record is touched, so a failure leaves the old context
    // whole.
    char* h = copy_text(host);
    char* o = h ? copy_text(os) : nullptr;
    char* u = o ? copy_text(user) : nullptr;
    if (!u) {
        shm_free(h);
        shm_free(o);
        return -1;
    }
    std::lock_guard lock(g_mu);
    free_context(task);
    task->host = h;
    task->os = o;
    task->user = u;
    task->pid = pid;
    return 0;
}

void task_set_socket(task_record* task, int socket) {
    std::lock_guard lock(g_mu);
    task->socket = socket;
}

void task_set_slot(task_record* task, uint64_t slot) {
    std::lock_guard lock(g_mu);
    task->slot = slot;
}

bool task_shutdown_slot(uint64_t slot) {
    // 0 marks a task without a slot, so searching for it would match unrelated clients.
    if (slot == 0) return false;
    std::lock_guard lock(g_mu);
    for (task_record* t = g_table ? g_table->live : nullptr; t; t = t->next) {
        if (t->daemon || t->slot != slot || t->socket < 0) continue;
        // Under the table's lock: the task gives up its socket here before it
        // closes it, so a descriptor reused meanwhile is never reached.
        ::shutdown(t->socket, SHUT_RDWR);
        // Its record counts in the reserve while the task finishes closing.
        if (!t->ending) {
            // Counted once even if the slot is shut down again. With 200 live and none ending,
            // this makes 200 - 1 = 199, and task_create can take a reserve record.
            t->ending = 1;
            ++g_table->ending_count;
        }
        return true;
    }
    return false;
}

// Repeated calls count once, and task_save_end likewise, so the pair does not nest.
void task_save_begin(task_record* task) {
    std::lock_guard lock(g_mu);
    if (!task->saving) {
        task->saving = 1;
        ++g_table->saving_count;
    }
}

void task_save_end(task_record* task) {
    std::lock_guard lock(g_mu);
    if (task->saving) {
        task->saving = 0;
        --g_table->saving_count;
    }
}

void task_set_stop() {
    trc_print(kTrace, "task_set_stop\n");
    // Only raises the flag; tasks have to poll task_stopping to act on it.
    if (g_table) g_table->stop = 1;
}

int task_stopping() { return g_table ? g_table->stop.load() : 0; }

int task_locked() { return g_table ? g_table->locked.load() : 0; }

void task_abort_all_clients() {
    trc_print(kTrace, "task_abort_all_clients\n");
    const int64_t self = task_current_thread_id();
    std::lock_guard lock(g_mu);
    for (task_record* t = g_table ? g_table->live : nullptr; t; t = t->next) {
        // The calling task keeps its connection. Unlike task_shutdown_slot, the others are not
        // marked as ending and still count toward TASK_MAX until reaped.
        if (t->daemon || t->thread_id == self || t->socket < 0) continue;
        // The client's next read or write fails and its task ends by itself.
        ::shutdown(t->socket, SHUT_RDWR);
    }
}

void task_abort_all() {
    trc_print(kTrace, "task_abort_all\n");
    std::fputs("File server abort\n", stderr);
    std::fflush(stderr);
    std::fflush(stdout);
    // _Exit skips exit handlers, destructors and stream flushing, hence the flushes above.
    std::_Exit(126);
}

int64_t task_current_thread_id() { return win::GetCurrentThreadId(); }

// For a task, data_lock makes a second call do nothing, so one data_end releases however many
// begins. A null task has no such flag: a second null call waits for the first to end.
void data_begin(task_record* task) {
    trc_print(kTrace, "task data_begin 0x%08" PRIxPTR "\n", addr(task));
    if (!task) {
        sem_down(g_data);
    } else if (!task->data_lock) {
        sem_down(g_data);
        task->data_lock = 1;
    }
}

void data_end(task_record* task) {
    trc_print(kTrace, "task data_end 0x%08" PRIxPTR "\n", addr(task));
    if (!task) {
        sem_up(g_data);
    } else if (task->data_lock) {
        task->data_lock = 0;
        sem_up(g_data);
    }
}

// The caller must not hold the data lock as a task, or it would wait for its own hold. A call
// while already locked changes nothing.
void server_lock() {
    sem_down(g_admin);
    if (g_table && !g_table->locked) {
        // Set before the wait, so task_locked answers true while the current holder is still
        // finishing. g_admin stays held meanwhile, so a server_unlock waits until the lock is
        // complete.
        g_table->locked = 1;
        data_begin(nullptr);
        trc_print("verbose", "server lock\n");
    }
    sem_up(g_admin);
}

void server_unlock() {
    sem_down(g_admin);
    if (g_table && g_table->locked) {
        g_table->locked = 0;
        // The null hold belongs to no thread, so a different thread from the one that locked may
        // release it.
        data_end(nullptr);
        trc_print("verbose", "server unlock\n");
    }
    sem_up(g_admin);
}
