// pfs_error: the storage engine's own failures, catalogue QRNPFS.
#pragma once

// Error types of pfs_error.
enum : int {
    PFS_BT_VERSION = 0,
    PFS_LOG_EMPTY = 1,
    PFS_LOG_FLAGS = 2,
    PFS_LOG_REC = 3,
    PFS_LOG_VERSION = 4,
    PFS_NOPAGE = 5,
    PFS_NOSHM = 6,
    PFS_PAGE_READ = 7,
    PFS_PAGE_WRITE = 8,
    PFS_SHMINUSE = 9,
    PFS_UNCOMP_CORRUPT1 = 10,
    PFS_UNCOMP_CORRUPT2 = 11,
    PFS_UNCOMP_CORRUPT3 = 12,
    PFS_UNCOMP_MAGIC = 13,
    PFS_UNCOMP_VER = 14,
};

// Reports one error: context, error and advice of the type, the argument text
// in the context where the type takes one; closed with the type's severity.
void pfs_error(const char* file, int line, int type, const char* arg);

#define PFS_ERROR(type, arg) pfs_error(__FILE__, __LINE__, (type), (arg))

// The message of a program that stops because it cannot write its store
// (fail-stop): the context `context` of QRNPFS ("…C") with `text`, then the
// cause the disk gave for the last change that failed (no space left, a disk
// remounted read-only, a folder that may not be written, another error) and
// what to do about it, at severity 3.
void pfs_stop_error(const char* file, int line, const char* context, const char* text);

// A table whose file holds a page that is not a sound part of its tree: the
// table's path, the page and what is wrong with it, and -repair as the remedy
// (severity 2).
void pfs_table_damaged(const char* file, int line, const char* path, int page, const char* what);
