// What the three daemons (classifier, cleaner, writer) share: the idle rule,
// their sleeps, the stop of the process after a failure that must not reach
// the disk, and the test hooks.
//
// Test hooks (compiled in, off unless their environment variable is set):
//   QRN_FS_TICK_MS     length of the daemons' 5-second sleep, in milliseconds
//   QRN_FS_CRASH       "name" or "name:n": the process kills itself (SIGKILL)
//                      at the nth pass (default the first) of that crash point
//   QRN_FS_LOG_LIMIT   log file size in bytes above which the writer also
//                      checkpoints while clients are busy (default 64 MB)
#pragma once

#include <atomic>
#include <cstdint>

struct task_record;
using task_function = int (*)(task_record* task);

// Starts a daemon task running `main`, described as ("daemon", "-", role) in
// the task listing; its thread is traced as "<label> task identifier". 0, or
// -1 when the task could not be started.
int daemon_begin(task_function main, const char* label, const char* role);

// Milliseconds of one daemon sleep (5000 unless QRN_FS_TICK_MS says otherwise).
int daemon_tick_ms();
void daemon_set_tick_ms(int ms);  // tests; 0 goes back to the environment

// The accept loop's wait: `default_ms`, or at most one tick when
// QRN_FS_TICK_MS is set (ended client tasks are then reaped as quickly as the
// daemons check for idleness).
int daemon_loop_wait_ms(int default_ms);

// Sleeps one tick without the data lock (a task's; none: nothing is
// released), waking early when `stop` is set.
void daemon_sleep(task_record* task, const std::atomic<int>* stop);

// A named crash point: ends the process at once when QRN_FS_CRASH names it.
void daemon_crash_point(const char* name);
// The crash points of the daemons, in the order a run passes them.
const char* const* daemon_crash_point_names();

// A failure after which the store must not change on the disk (a daemon's
// log was written but its work is half done): the log is put out of order
// (nothing more reaches the disk), the errors are shown and the process ends
// with status 1. The next start recovers from what the last sync covered.
void daemon_fail_stop(const char* who);

// The idle rule of the classifier and the cleaner.
struct daemon_idle {
    const char* name;    // "classifier", "cleaner"
    int countdown;       // consecutive idle checks before authorising
    int budget_start;    // calls before the daemon is sent back to waiting
    int state = 0;       // 0 waiting, 1 authorised
    int last = -1;       // change counter seen at the previous check
    int budget = 0;
};
// Called with the data lock held. 1: go on working (lock held); 0: stop
// requested, -1: failure (the lock released in both cases).
int daemon_wait_auth(daemon_idle& rule, task_record* task, const std::atomic<int>& stop);
// Whether the server is idle now: no client task (saving ones not counted)
// and the task table unchanged since `last`, which is updated.
bool daemon_server_idle(int& last);

// The log file size above which the writer checkpoints without waiting for
// an idle period (QRN_FS_LOG_LIMIT, default 64 MB).
int64_t daemon_log_limit();
void daemon_set_log_limit(int64_t bytes);  // tests; 0 goes back to the environment
