// The one road by which the store touches the disk.
//
// Every open for writing, write, sync, truncate, rename, directory creation and
// removal of the storage engine goes through these functions. They return -1
// with errno set and report nothing: reporting is the caller's job (win_error,
// sys_error). Transfers loop until the whole count has moved. A file or folder
// that is created, renamed or removed is followed by an fsync of its parent
// folder before the call returns.
//
// Tests install an IoHook to fail chosen calls or to watch what reached the
// disk (see testing/pfs).
#pragma once

#include <cstdint>
#include <sys/types.h>
#include <sys/uio.h>

namespace pfs_io {

enum class Op : int {
    create,    // open with O_CREAT or O_TRUNC
    read,
    write,
    sync,      // fdatasync of a file
    truncate,
    rename,
    mkdir,
    remove,    // unlink of a file
    rmdir,
    dir_sync,  // fsync of a folder
    alloc,     // a memory allocation of the engine (no system call)
    count_     // number of kinds
};
const char* op_name(Op op) noexcept;

// What a hook is told about one call.
struct Event {
    Op op;
    int fd = -1;                  // the descriptor, when the call has one (after a create: the new one)
    const char* path = nullptr;   // the path (full path for the *at calls); rename: source
    const char* path2 = nullptr;  // rename: target
    int64_t offset = 0;           // read/write: file offset; truncate: new length; alloc: size
    const void* data = nullptr;   // write: the bytes (null for a gathered write)
    int64_t length = 0;           // read/write: byte count (gathered: the total)
    const iovec* iov = nullptr;   // gathered write: its pieces, in file order from `offset`
    int iovcnt = 0;
    int flags = 0;                // create: the open flags
    bool created = false;         // create, after: the file did not exist before
};

class IoHook {
public:
    virtual ~IoHook() = default;
    // Before the call: a non-zero errno value fails it with that errno and nothing is done.
    virtual int before(const Event&) { return 0; }
    // After a call that succeeded.
    virtual void after(const Event&) {}
};

// The hook in force (nullptr: none). Set it while no other thread does I/O.
void set_hook(IoHook* hook) noexcept;
IoHook* current_hook() noexcept;

// The errno of the last call of this process that would have changed the
// disk (a create, write, sync, truncate, rename, folder creation, removal or
// folder sync) and failed for another cause than a name missing or present
// already; 0 when none has. Tells why a program that stops
// writing its store had to stop (ENOSPC, EROFS, EACCES …).
int last_change_error() noexcept;

// Opens a file. With O_CREAT the parent folder is synced when the file is new.
// direct: ask for O_DIRECT, and open without it where the file system refuses it.
int open_file(const char* path, int flags, mode_t mode = 0644, bool direct = false);
// The same without the folder sync: the caller syncs the folder (sync_dir)
// before anything that depends on the new entry is reported done, so that
// one folder sync can cover several new files.
int open_file_unsynced_entry(const char* path, int flags, mode_t mode = 0644);
int close_file(int fd);

// Whole transfers at an offset: the count, or fewer only at the end of the file
// (read), or -1.
int64_t read_at(int fd, void* buf, int64_t count, int64_t offset);
int64_t write_at(int fd, const void* buf, int64_t count, int64_t offset);

// One gathered write (pwritev) of the pieces, back to back from `offset`: the
// hook sees it as one write whose pieces may each reach the disk or not. The
// total, or -1.
int64_t write_vec_at(int fd, const iovec* iov, int iovcnt, int64_t offset);

// One scattered read (preadv) into the pieces, back to back from `offset`:
// the bytes read (fewer only at the end of the file), or -1.
int64_t read_vec_at(int fd, const iovec* iov, int iovcnt, int64_t offset);

// The same at the descriptor's current position, which moves past the bytes moved.
int64_t read_here(int fd, void* buf, int64_t count);
int64_t write_here(int fd, const void* buf, int64_t count);

int sync_data(int fd);  // fdatasync
int truncate_fd(int fd, int64_t length);

// rename(2), which replaces an existing target atomically; both parents synced.
int rename_path(const char* from, const char* to);
// The same without the parent syncs: the caller syncs both folders (sync_dir)
// before anything that depends on the move is reported done, so that one
// folder sync can cover several moves.
int rename_path_unsynced_entries(const char* from, const char* to);
int make_dir(const char* path, mode_t mode = 0777);
// The same without the parent sync: the caller syncs the parent (sync_dir)
// before anything is put into the new folder, so that one folder sync can
// cover several new folders.
int make_dir_unsynced_entry(const char* path, mode_t mode = 0777);
int remove_file(const char* path);
int remove_dir(const char* path);
// The same inside an open folder, without following a symbolic link; `full`
// names the entry for the hook. No parent sync: call sync_dir_fd once after.
int remove_file_at(int dirfd, const char* name, const char* full);
int remove_dir_at(int dirfd, const char* name, const char* full);

int sync_dir(const char* path);
int sync_dir_fd(int dirfd, const char* path);
// Syncs the folder that holds `path` ("." when it has no folder part).
int sync_parent(const char* path);

// Asks the hook whether an allocation of `size` bytes may go ahead: 0, or -1
// with errno set (ENOMEM unless the hook chose another value).
int alloc_check(int64_t size);

// An exclusive lock on an open file that another holder refuses at once (EWOULDBLOCK).
int lock_exclusive(int fd);

}  // namespace pfs_io
