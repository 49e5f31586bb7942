// The lock of a store that a process works on without opening its log file
// for writing (maintenance modes and offline tools).
//
// The lock is an exclusive flock on a descriptor of its own of the store's log
// file, the same lock that a writable log_start takes (and so a running server
// holds). flock refuses a second descriptor of one file even within one
// process: a process that holds a StoreLock cannot also log_start that store
// for writing; it may open the log read-only.
#pragma once

#include <string>

class StoreLock {
public:
    // Locks `log_path` (data directory + "/log"). A missing log file is a
    // store nothing serves: ok() without a lock. A store in use is reported
    // as "The store \"%s\" is in use".
    explicit StoreLock(const std::string& log_path);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    bool ok() const { return ok_; }
    // Whether a log file was there and is now locked.
    bool held() const { return fd_ >= 0 && ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};
