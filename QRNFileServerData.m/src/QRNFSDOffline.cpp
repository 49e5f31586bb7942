/*
 * Lets a tool open chosen tables of a store with its own redo log while holding the needed
 * services, and close them again. fsd_offline_open starts semaphores, shared memory and the log,
 * then the tables; fsd_offline_close undoes this in reverse. The fsd_offline structure records
 * what is up, so the same stop helpers serve a complete close and an open that failed halfway. A
 * store whose log still holds logs after recovery is refused with FSD_OFFLINE_LOGGED.
 */
#include "QRNFSDOffline.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>

#include "QRNFSDDirectory.h"
#include "QRNFSDElement.h"
#include "QRNFSDVersion.h"
#include "QRNPFSBTree.h"
#include "QRNPFSLog.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "qrnbasic.h"

namespace {

// A failed sync must not end the tool before its close: the close reports it
// and stops the log, which then writes nothing more.
void no_fail_stop() {}

void handlers(bool tool) {
    log_set_fail_stop(tool ? no_fail_stop : nullptr);
    bt_set_fail_stop(tool ? no_fail_stop : nullptr);
}

// Goes on after a failure so that every started table gets its stop; clearing the mask makes a
// second call do nothing.
int stop_tables(fsd_offline& s) {
    int rc = 0;
    if ((s.tables & FSD_OFFLINE_DIRECTORY) && dir_stop() < 0) rc = -1;
    if ((s.tables & FSD_OFFLINE_ELEMENTS) && elem_stop() < 0) rc = -1;
    if ((s.tables & FSD_OFFLINE_VERSIONS) && ver_stop() < 0) rc = -1;
    s.tables = 0;
    return rc;
}

void stop_memory(fsd_offline& s) {
    if (s.shm_up) shm_stop();
    if (s.sem_up) sem_stop();
    s.shm_up = s.sem_up = false;
    handlers(false);
}

// Deletes the tool's log and syncs the deletion; 0 or -1.
int drop_log(fsd_offline& s) {
    if (!s.log) return 0;
    int rc = 0;
    // The order matters: once the log has failed, the deletion is not even tried.
    if (log_failed() || log_delete(s.log) < 0 || log_sync() < 0) rc = -1;
    s.log = nullptr;
    return rc;
}

int stop_log(fsd_offline& s) {
    int rc = 0;
    if (s.log_up && log_stop() < 0) rc = -1;
    s.log_up = false;
    return rc;
}

}  // namespace

int fsd_offline_open(fsd_offline& s, const char* data_dir, const char* files_dir, const char* log_name,
                     unsigned tables) {
    s = fsd_offline{};
    handlers(true);
    // Usable from any stage, since each helper skips what was never started.
    auto fail = [&s](int rc) {
        stop_tables(s);
        drop_log(s);
        stop_log(s);
        stop_memory(s);
        return rc;
    };
    if (sem_start(0) < 0) return fail(-1);
    s.sem_up = true;
    if (shm_start(0, nullptr) < 0) return fail(-1);
    s.shm_up = true;
    if (log_start(data_dir, 0) < 0) return fail(-1);
    s.log_up = true;
    if (log_recovery() < 0) return fail(-1);
    // Must come before log_create, or the tool's own log could be counted as one left behind.
    if (log_count() > 0) return fail(FSD_OFFLINE_LOGGED);
    s.log = log_create(log_name, 0);
    if (!s.log) return fail(-1);
    if (tables & FSD_OFFLINE_VERSIONS) {
        if (ver_start(data_dir, s.log) < 0) return fail(-1);
        // The bit is set only after a successful start, so a table that failed to start is not
        // stopped.
        s.tables |= FSD_OFFLINE_VERSIONS;
    }
    if (tables & FSD_OFFLINE_ELEMENTS) {
        if (elem_start(data_dir, s.log) < 0) return fail(-1);
        s.tables |= FSD_OFFLINE_ELEMENTS;
    }
    if (tables & FSD_OFFLINE_DIRECTORY) {
        if (dir_start(data_dir, files_dir, s.log) < 0) return fail(-1);
        s.tables |= FSD_OFFLINE_DIRECTORY;
    }
    return 0;
}

int fsd_offline_close(fsd_offline& s) {
    int rc = 0;
    if (stop_tables(s) < 0) {
        // What the tables did not write is only in the log: it stays.
        rc = -1;
        // Forgetting the handle keeps the log from being deleted, while stop_log still shuts the
        // log service down.
        s.log = nullptr;
    }
    if (rc == 0 && drop_log(s) < 0) rc = -1;
    s.log = nullptr;
    if (stop_log(s) < 0) rc = -1;
    stop_memory(s);
    return rc;
}

// Answers 0 when no logs remain, FSD_OFFLINE_LOGGED when some do and -1 on failure. It starts the
// services itself and stops them before returning.
int fsd_offline_logged(const char* data_dir) {
    const std::string path = std::string(data_dir) + "/log";
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return 0;  // a new store
        sys_error(__FILE__, __LINE__, SYS_STAT, path.c_str());
        return -1;
    }
    if (sem_start(0) < 0) return -1;
    if (shm_start(0, nullptr) < 0) {
        sem_stop();
        return -1;
    }
    int rc = log_start(data_dir, 1);
    if (rc == 0) {
        if (log_recovery() < 0)
            rc = -1;
        else if (log_count() > 0)
            rc = FSD_OFFLINE_LOGGED;
        // A failed stop replaces even an FSD_OFFLINE_LOGGED result with -1.
        if (log_stop() < 0) rc = -1;
    }
    shm_stop();
    sem_stop();
    return rc;
}
