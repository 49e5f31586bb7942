// fsd_error: the data layer's failures (archives, tables, directory tree,
// incoming directory, deleted list, save file), catalogue QRNFSD.
#pragma once

// Codes of fsd_error.
enum : int {
    FSD_ARCH_MAGIC = 0,      // bad archive magic
    FSD_ARCH_SIZE = 1,       // archive length not a multiple of 512, or shorter than its records
    FSD_ARCH_VERSION = 2,    // unknown archive record layout
    FSD_DEL_VERSION = 3,     // unknown deleted-list format
    FSD_DIR_CORRUPT = 4,     // directory tree file inconsistent
    FSD_DIR_EXIST = 5,       // storage directory missing
    FSD_DIR_LOG = 6,         // directory log record names an unknown directory
    FSD_DIR_NDIR = 7,        // directory count differs from the disk
    FSD_DIR_NFILE = 8,       // file count differs from the disk
    FSD_DIR_NOVALID = 9,     // no valid directory tree file
    FSD_DIR_WRONG_NUM = 10,  // number of entries above its limit
    FSD_DIR_NOT_EMPTY = 11,  // files directory not empty
    FSD_OVERFLOW = 12,       // archive size limit reached
    FSD_READ = 13,           // short read
    FSD_SAVE = 14,           // bad save file
    FSD_WRITE = 15,          // short write
};

// Reports one error: context, error and advice of the code's catalogue
// message, the argument (a path or a name) where the code shows it, closed
// with the code's severity. An unknown code is a program error.
void fsd_error(const char* file, int line, int code, const char* arg);

#define FSD_ERROR(code, arg) fsd_error(__FILE__, __LINE__, (code), (arg))
