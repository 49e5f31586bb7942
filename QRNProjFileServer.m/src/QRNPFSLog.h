// The write-ahead log: one file, "<data directory>/log", that carries many
// named logs at once.
//
// Every record of every named log is appended to one stream of 4096-byte
// pages; a page is 8 sectors of 512 bytes, each with an 8-byte sector header,
// and a record never crosses a sector (data records of up to 8192 bytes are
// cut into fragments at sector ends). The pages written between two syncs
// form a sync group: all carry the group's sequence number, the first has the
// group-start flag and the last the group-end flag. At start the end of the
// log is the last page of the last complete group, so a sync that did not
// finish leaves no trace.
//
// Durability: log_sync returns 0 only when every record appended before it is
// on the disk (written, then fdatasync'ed). When a sync fails, the log is out
// of order for good: what reached the disk is unknown, and a later "success"
// could hide lost records. It then refuses every further change and sync, and
// the fail-stop handler runs (by default it shows the error and ends the
// process with exit code 1, without a checkpoint); the next start recovers
// what the last successful sync covered.
//
// All functions return 0 (or a count, or a pointer) on success and -1 (or
// null) on failure, reported once where it happened.
#pragma once

#include <cstdint>

// Record types of log_add.
enum : int {
    LOG_DATA = 0,
    LOG_DATA1 = 1,
    LOG_VALIDATION = 2,
};

// States of a named log.
enum : int {
    LOG_OPEN = 0,
    LOG_COMMITTED = 1,
    LOG_VALIDATING = 2,
    LOG_ROLLING_BACK = 3,
    LOG_REPLAYING = 4,
};

constexpr int LOG_NAME_MAX = 23;       // characters of a log name
constexpr int LOG_RECORD_MAX = 8192;   // bytes of one data record
constexpr int64_t LOG_CLEAN_SIZE = 0x1000000;  // length a checkpoint cuts the file back to

// One open named log.
struct log_desc {
    log_desc* next;
    int32_t id;
    char name[LOG_NAME_MAX + 1];
    int32_t type;
    int32_t state;
    int64_t created;   // address of its log-created record
    int64_t position;  // address where the next read starts (0: none)
};

// One data record: given to log_add, filled by log_read (the data then lies in
// a buffer of the log layer that stays valid until the next log_read).
struct log_entry {
    int32_t ident;
    int32_t length;
    void* data;
};

int log_format(const char* data_dir);
int log_start(const char* data_dir, int read_only);
int log_recovery();
int log_stop();

log_desc* log_create(const char* name, int type);
int log_delete(log_desc* log);
int log_add(log_desc* log, int type, const log_entry* entry);
int log_set_state(log_desc* log, int state);
// 1 with the entry filled, or 0 at the end (error 0) or on an error (error 1).
int log_read(log_desc* log, log_entry* entry, int* error);
int log_mark(log_desc* log, int set);
int log_sync();
// log_sync in two steps, so that concurrent callers share syncs and none holds
// its lock across one. log_sync_start, under the lock that guards the log,
// closes the current sync group and writes its pages (nothing to close: the
// last group written) and gives its ticket; log_sync_wait, without that lock,
// returns once the ticket's group is on the disk: a sync under way that
// covers it is waited for, else one is started, which covers every group
// written before it. Failures stop as a failed log_sync does.
int log_sync_start(int64_t* ticket);
int log_sync_wait(int64_t ticket);
int log_clean(int force, int* cleaned);

int log_count();
log_desc* log_first(int type, log_desc** cursor);
log_desc* log_next(int type, log_desc** cursor);
log_desc* log_find(const char* name);
int log_state(const log_desc* log);

// Whether nothing was written since the last sync (or the start): the next
// record opens a new sync group, and a mark taken now lies on a page that is
// already on the disk, so it could not be cut back to.
bool log_group_pending();

// Fail-stop: called once, right after a failed sync was reported. Null puts
// back the default, which shows the errors (err_display) and ends the process
// at once with exit code 1. A handler that returns leaves the log refusing
// every change.
using log_fail_stop_handler = void (*)();
void log_set_fail_stop(log_fail_stop_handler handler);
// A stop request polled by recovery and by the walks of log_read: when the
// check says true, they end at once with -1 and no report of their own (the
// check reports why). Null (the default) polls nothing.
using log_stop_check = bool (*)();
void log_set_stop_check(log_stop_check check);
// Puts the log out of order as a failed sync does, but without the fail-stop
// handler: from now on it refuses every change, sync and checkpoint, and
// log_stop closes the file without writing, so the next start recovers what
// the last successful sync covered. For a caller that found the store in a
// state that must not reach the disk.
void log_break();
// Whether a sync has failed, or log_break was called, since log_start (the
// log then refuses changes).
bool log_failed();
