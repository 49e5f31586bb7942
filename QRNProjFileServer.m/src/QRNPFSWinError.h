// win_error: a failed system call of the storage engine, reported as a
// three-part message of catalogue QRNWIN (context, error, advice).
#pragma once

#include <cstdint>

// Operations of win_error.
enum : int {
    WINOP_ALLOC = 0,
    WINOP_CLOSE = 1,
    WINOP_COMPUTER = 2,
    WINOP_CREAT = 3,
    WINOP_DISKFREE = 4,
    WINOP_FIRST_FILE = 5,
    WINOP_FLUSH = 6,
    WINOP_FREE = 7,
    WINOP_GET_ATTR = 8,
    WINOP_MKDIR = 9,
    WINOP_MUTEX_CREAT = 10,
    WINOP_OPEN = 11,
    WINOP_READ = 12,
    WINOP_SEEK = 13,
    WINOP_SEM_CREAT = 14,
    WINOP_SEM_DEL = 15,
    WINOP_SEM_REL = 16,
    WINOP_SEM_WAIT = 17,
    WINOP_SET_ATTR = 18,
    WINOP_SET_TIME = 19,
    WINOP_THREAD_CREAT = 20,
    WINOP_TIME_CONV = 21,
    WINOP_TRUNC = 22,
    WINOP_USERNAME = 23,
    WINOP_WRITE = 24,
};

// Reports the calling thread's last system error (errno, turned into its
// Windows code; a missing file whose folder is missing too counts as a missing
// path) for the operation, with `arg` (a path, or a size for ALLOC) in the
// context. Closes the report with severity 2, or 3 for a full disk, a device
// error and ALLOC.
void win_error(const char* file, int line, int oper, const char* arg);
// The same with the Windows system code given.
void win_error_code(const char* file, int line, int oper, const char* arg, uint32_t code);

#define WIN_ERROR(oper, arg) win_error(__FILE__, __LINE__, (oper), (arg))
