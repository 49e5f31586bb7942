// Reporter of the file server's own message catalogue QRNFS.
#pragma once

// Message numbers of fs_error.
enum : int {
    FS_CACHE_READ = 0,
    FS_CACHE_WRITE = 1,
    FS_FULLPATH_INCOMPLETE = 2,  // no free task record
    FS_NOVER = 3,
    FS_PERM = 4,
    FS_READ = 5,
    FS_SAVE_VER = 6,
    FS_UPGRADE1 = 7,
    FS_UPGRADE2 = 8,
    FS_USAGE = 9,
    FS_VAR = 10,
    FS_WRITE = 11,
    FS_TASK_NOT_FOUND = 12,
    FS_ABORT_REQ = 13,
    FS_FORMAT = 14,
    FS_RECOVERY_START = 15,
    FS_RECOVERY_STOP = 16,
    FS_REDO_START = 17,
    FS_REDO_STOP = 18,
    FS_REPAIR = 19,
    FS_START = 20,
    FS_STOP = 21,
    FS_STOP_REQ = 22,
    FS_USAGEA = 23,
    FS_RECOVERY_STOPPED = 24,
};

// Records message `number` of QRNFS with `text` in the part that carries it
// (none for messages without a text), at the message's own severity. An
// unknown number is recorded as an internal error.
void fs_error(const char* file, int line, int number, const char* text = nullptr);
