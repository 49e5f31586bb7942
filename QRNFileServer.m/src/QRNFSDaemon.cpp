/*
 * Gives the background daemons their start, their timed sleep, their idle rule and their way to
 * stop the process. A daemon calls daemon_wait_auth with the data lock held. That polls
 * daemon_server_idle and sleeps through daemon_sleep, which gives up the lock for the length of
 * the sleep, until the rule authorises work or a stop is requested. Tick length and log limit come
 * from an override if one is set, otherwise from the environment.
 */
#include "QRNFSDaemon.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "QRNFSTask.h"
#include "QRNPFSError.h"
#include "QRNPFSLog.h"
#include "qrnbasic.h"

namespace {

std::atomic<int> tick_override{0};
std::atomic<int64_t> limit_override{0};

// The whole value must be a positive decimal number: "250" gives 250, while "250ms", "0", "-5" or
// an empty value give the fallback.
int64_t env_number(const char* name, int64_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    if (end == v || *end || n <= 0) return fallback;
    return n;
}

// Passes counted per crash point name.
std::mutex crash_mutex;
// One counter is enough, since only passes of the point named in QRN_FS_CRASH get as far as
// incrementing it.
int crash_passes = 0;

}  // namespace

int daemon_tick_ms() {
    const int o = tick_override.load();
    if (o > 0) return o;
    // Capped at one hour before the cast, so a huge value cannot overflow the int.
    return static_cast<int>(std::min<int64_t>(env_number("QRN_FS_TICK_MS", 5000), 3600000));
}

void daemon_set_tick_ms(int ms) { tick_override = ms; }

int daemon_loop_wait_ms(int default_ms) {
    const char* v = std::getenv("QRN_FS_TICK_MS");
    if ((!v || !*v) && tick_override.load() <= 0) return default_ms;
    // A tick of 50 shortens a default of 1000 to 50; a tick of 5000 leaves it at 1000.
    return std::max(1, std::min(default_ms, daemon_tick_ms()));
}

int64_t daemon_log_limit() {
    const int64_t o = limit_override.load();
    if (o > 0) return o;
    return env_number("QRN_FS_LOG_LIMIT", int64_t(64) << 20);
}

void daemon_set_log_limit(int64_t bytes) { limit_override = bytes; }

int daemon_begin(task_function main, const char* label, const char* role) {
    task_record* task = task_create(1, nullptr);
    if (!task) return -1;
    // The task listing tells the daemons apart by this context.
    if (task_set_context(task, "daemon", "-", role, -1) < 0 || task_run(task, main) < 0) {
        // The record was created above, so a failed start has to take it out again.
        task_remove(task);
        return -1;
    }
    trc_print("verbose", "%s task identifier: %d\n", label, static_cast<int>(task->thread_id));
    return 0;
}

void daemon_sleep(task_record* task, const std::atomic<int>* stop) {
    if (task) data_end(task);
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + std::chrono::milliseconds(daemon_tick_ms());
    while (!(stop && stop->load())) {
        const auto now = clock::now();
        if (now >= until) break;
        // Sleeps in slices of at most 20 ms, so a stop request is noticed quickly even with a long
        // tick.
        std::this_thread::sleep_for(std::min<clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
    if (task) data_begin(task);
}

void daemon_crash_point(const char* name) {
    const char* want = std::getenv("QRN_FS_CRASH");
    if (!want || !*want) return;
    const char* colon = std::strchr(want, ':');
    const size_t len = colon ? size_t(colon - want) : std::strlen(want);
    // Comparing the lengths first keeps a name that is only a prefix of another from matching.
    if (std::strlen(name) != len || std::strncmp(want, name, len) != 0) return;
    const int nth = colon ? std::max(1, std::atoi(colon + 1)) : 1;
    std::lock_guard<std::mutex> lock(crash_mutex);
    if (++crash_passes < nth) return;
    static const char msg[] = "crash point reached\n";
    if (write(2, msg, sizeof msg - 1) < 0) {
    }
    kill(getpid(), SIGKILL);
    _exit(137);
}

const char* const* daemon_crash_point_names() {
    static const char* const names[] = {
        "classifier_table",       // a group's table changes made, its log not synced
        "classifier_synced",      // a group's log synced, nothing copied
        "classifier_copy",        // a group's first version copied
        "classifier_copied",      // every version of a group copied, its log kept
        "classifier_archive",     // an incoming archive done, not deleted yet
        "cleaner_tmp",            // "tmp" written, no table changed
        "cleaner_synced",         // cleaner log and table changes synced, archive not replaced
        "cleaner_replaced",       // archive replaced, cleaner log kept
        "writer_flush",           // tables half flushed, no checkpoint
        "writer_checkpoint",      // flushed and checkpointed
        nullptr,
    };
    return names;
}

void daemon_fail_stop(const char* who) {
    // Must come first, so that nothing reported or flushed below lets a half-done change reach the
    // disk.
    log_break();
    pfs_stop_error(__FILE__, __LINE__, "STOP_DAEMON", who);
    err_display();
    // _exit does not flush stdio buffers, so pending messages are written out here.
    std::fflush(nullptr);
    _exit(1);
}

bool daemon_server_idle(int& last) {
    const int changes = task_changes();
    const bool idle = task_count(TASK_COUNT_NO_DAEMONS | TASK_COUNT_NO_SAVING) <= 0 && changes == last;
    last = changes;
    return idle;
}

int daemon_wait_auth(daemon_idle& r, task_record* task, const std::atomic<int>& stop) {
    trc_print(r.name, "%s wait_auth begin %d\n", r.name, r.state);
    // The budget starts at 0, so the first call refills it and begins in the waiting state. With
    // budget_start 1000, every 1000th call after that sends the daemon back to waiting.
    if (--r.budget <= 0) {
        r.budget = r.budget_start;
        r.state = 0;
    }
    int countdown = r.countdown;
    while (!stop.load()) {
        const bool idle = daemon_server_idle(r.last);
        if (r.state == 0) {
            if (idle) {
                // With a countdown of 7, the seventh idle check in a row authorises; one busy
                // check starts the count afresh.
                if (--countdown <= 0) {
                    r.state = 1;
                    break;
                }
            } else {
                countdown = r.countdown;
            }
        } else if (r.state == 1) {
            if (idle) break;
            r.state = 0;
            countdown = r.countdown;
        } else {
            data_end(task);
            err_prog(__FILE__, __LINE__, "Wrong state %d\n", r.state);
            return -1;
        }
        daemon_sleep(task, &stop);
    }
    if (stop.load()) {
        data_end(task);
        return 0;
    }
    trc_print(r.name, "%s wait_auth end\n", r.name);
    return 1;
}
