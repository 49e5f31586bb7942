// The writer daemon: flushes every table of the data layer and checkpoints
// the log whenever the server has been idle for a while, at once on the
// request of an administrator's save (writing a save file for an incremental
// save), when the log file grows past its limit (daemon_log_limit), and a
// last time when it stops.
//
// A request is taken by the flush that starts after it was placed; a request
// still waiting when the writer ends is answered with -1, and a caller waits
// at most writer_set_timeout seconds.
#pragma once

int writer_init();
void writer_fini();
int writer_begin();
int writer_end();
// Requests a flush (and a save file when `save_path` is given and not empty)
// and waits for its result: 0 or -1.
int writer_write(const char* save_path);
// The flush itself, under the data lock (also for tests): with another log
// open it fails, or with `final` set does nothing and succeeds.
int data_flush(const char* save_path, int final);
// Longest wait of writer_write, seconds (default 3600; QRN_FS_SAVE_TIMEOUT).
void writer_set_timeout(int seconds);
// The log file the size limit is measured on (default: "log" of the
// server's data directory).
void writer_set_log_path(const char* path);
