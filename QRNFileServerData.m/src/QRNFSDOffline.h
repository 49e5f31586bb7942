// The store open and close of the offline table tools (the version, element
// and directory administration commands): the engine in single-task mode, the
// store's log file opened for writing (which locks the store against a server
// and against every other tool), a log of the tool's own, and the tables the
// tool works on.
//
// A store whose log file holds any log is refused: a server runs on it, or one
// stopped abnormally and its logs must be recovered first. Everything returns
// 0 on success and -1 on a failure reported where it happened, unless stated.
#pragma once

struct log_desc;

// Tables of fsd_offline_open.
enum : unsigned {
    FSD_OFFLINE_VERSIONS = 1,
    FSD_OFFLINE_ELEMENTS = 2,
    FSD_OFFLINE_DIRECTORY = 4,
};

// fsd_offline_open and fsd_offline_logged: the log file holds logs.
constexpr int FSD_OFFLINE_LOGGED = 1;

struct fsd_offline {
    unsigned tables = 0;  // the tables that are started
    log_desc* log = nullptr;
    bool sem_up = false, shm_up = false, log_up = false;
};

// Opens the store: sem_start (0), shm_start, log_start, log_recovery; a log
// file that holds a log gives FSD_OFFLINE_LOGGED (nothing reported, nothing
// changed); then log_create (log_name, type 0) and the tables asked for.
// On any other failure (-1) the started services are undone in reverse order,
// and the tool's log, when it was created, is deleted and the deletion synced
// before the log stops: a failed open leaves the log file as it found it.
int fsd_offline_open(fsd_offline& store, const char* data_dir, const char* files_dir, const char* log_name,
                     unsigned tables);

// Closes the store: the tables, log_delete of the tool's log, log_sync,
// log_stop, shm_stop, sem_stop. The first failure fails the close; a table
// that fails to stop keeps the tool's log (it holds what the table lacks),
// and a failed sync still ends with the log and the memory stopped.
int fsd_offline_close(fsd_offline& store);

// For the commands that do not open the store (a new table or tree), to be
// called under the store's StoreLock: whether the log file holds a log, read
// through a read-only log_start. 0 for a log file without logs or without a
// file, FSD_OFFLINE_LOGGED for one with logs, -1 on failure. Starts and stops
// single-task semaphores and memory itself: call it before starting them.
int fsd_offline_logged(const char* data_dir);
