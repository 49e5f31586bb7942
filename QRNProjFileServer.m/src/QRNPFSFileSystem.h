// File-system wrappers of the storage engine. Every change goes through the
// file layer (QRNPFSFileIo.h); failures are reported here, once, through
// win_error (system calls) or sys_error (C run-time calls), and give -1.
//
// A tolerance of 0 is strict; 1 and 2 accept a change found already made (an
// existing folder, a missing file or rename source). A '\' in a path is taken
// as '/'. Handles are file descriptors; sizes and offsets are 64-bit.
#pragma once

#include "FileTime.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The stat record of the originals (fixed-width fields at fixed offsets).
struct fs_stat_record {
    uint32_t dev;    // 0
    uint16_t ino;    // 0
    uint16_t mode;   // 0777, or 0555 read-only; plus 0x4000 folder or 0x8000 file
    uint16_t nlink;  // 1
    uint16_t uid;    // 0
    uint16_t gid;    // 0
    uint16_t pad_;
    uint32_t rdev;   // 0
    uint32_t size;   // low 32 bits of the size
    uint32_t atime;  // seconds since 1970; 0 replaced by the modification time
    uint32_t mtime;
    uint32_t ctime;  // 0 replaced by the modification time
};
static_assert(sizeof(fs_stat_record) == 36);
static_assert(offsetof(fs_stat_record, rdev) == 16 && offsetof(fs_stat_record, size) == 20);
static_assert(offsetof(fs_stat_record, ctime) == 32);

inline constexpr uint16_t FS_MODE_DIR = 0x4000;
inline constexpr uint16_t FS_MODE_FILE = 0x8000;

// File times (100 ns since 1601) and seconds since 1970; a zero file time is 0.
int64_t fs_filetime_to_time(base::FileTime ft);
base::FileTime fs_time_to_filetime(int64_t seconds);

int fs_create_dir(const char* path, int tolerance);
// A new folder without the sync of its parent: the caller syncs the parent
// (fs_sync_folder) before anything relies on the folder, so that one sync
// covers several new folders.
int fs_create_dir_unsynced(const char* path);
// Makes a folder's entries durable (fsync of the folder).
int fs_sync_folder(const char* path);
int fs_create_file(const char* path, int mode, int tolerance);
// Creates the folder part of `path` (up to its last separator after `start`,
// which points into `path`), making missing parents first; the folder itself
// must be new. Nothing at or before `start` is looked at.
int fs_create_path(const char* path, const char* start);
int fs_remove_file(const char* path, int tolerance);
int fs_remove_dir(const char* path, const char* new_name, int tolerance);
// Removes a folder and everything below it; symbolic links inside are removed,
// never followed.
int fs_remove_tree(const char* path, int tolerance);
int fs_change_mode(const char* path, int mode);
int fs_change_mtime(const char* path, int64_t seconds);
int fs_elem_access(const char* path, int access_mode, int* result);
// name: the entry's name as its folder lists it, valid until this thread's next call.
int fs_elem_stat(const char* path, int* exists, const char** name, fs_stat_record* st);
int fs_elem_exists_and_case(const char* path, int* exists, std::string* name);
int fs_elem_type(const char* path, int* exists, int* second, int* directory);
// rename(2): an existing target is replaced in one step.
int fs_elem_rename(const char* old_path, const char* new_path, int tolerance);
int fs_truncate(const char* path, int64_t size);

int fs_handle_create(const char* path, int mode, int* handle);
int fs_handle_open(const char* path, int open_mode, int* handle);  // 0 read, 1 write, 2 both
int fs_handle_close(int handle, const char* path);
int64_t fs_handle_read(int handle, const char* path, void* buffer, int64_t count);
int64_t fs_handle_write(int handle, const char* path, const void* buffer, int64_t count);
int64_t fs_handle_seek(int handle, const char* path, int64_t distance, int method);
int fs_elem_fstat(int handle, const char* path, fs_stat_record* st);
int fs_fd_fstat(int fd, const char* path, fs_stat_record* st);
int fs_ftruncate(int handle, const char* path, int64_t size);
int fs_fd_ftruncate(int fd, const char* path, int64_t size);
int fs_sync(int handle, const char* path);
int fs_fd_sync(int fd, const char* path);

int64_t fs_time();
void fs_sleep(int seconds);
