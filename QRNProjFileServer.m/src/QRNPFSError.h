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
