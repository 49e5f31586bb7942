/*
 * Gives the store its file operations by path and by handle, and reports failures in the message
 * catalogues. A call turns the stored path into a host path, does its work through pfs_io where
 * the disk changes, and on failure passes the path as it was given to win_error or sys_error
 * before it returns -1. The tolerance arguments turn certain failures into success, such as a name
 * that is already gone. A handle is a plain file descriptor, so the handle and fd forms share
 * their code. Removing a tree works from open folder descriptors, deepest entries first.
 */
#include "QRNPFSFileSystem.h"

#include "QRNError.h"
#include "QRNPFSFileIo.h"
#include "QRNPFSWinError.h"
#include "QRNTrace.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kTrace = "fs";

// Times one call under the function's own counter.
#define PFS_TIMED(name)                         \
    static perf_counter perf_counter_{#name};   \
    Timed timed_(perf_counter_)

// Stored paths may carry '\'.
std::string host(const char* path) {
    // Null becomes the empty path. Characters are swapped one for one, so an offset into the given
    // path is also valid in the result; fs_create_path depends on that.
    std::string p(path ? path : "");
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

// ENOTDIR counts as missing as well: it comes when a middle part of the path is a file, as in
// "a/f/x" where f is a file.
bool missing(int err) { return err == ENOENT || err == ENOTDIR; }

// The mode is reduced to writable or not, judged by the owner's write bit alone: 0644 becomes 0777
// and 0444 becomes 0555, plus the bit for folder or file. Times of zero for access or change are
// replaced by the modification time. A null record is allowed and skipped.
void fill_record(const struct stat& s, fs_stat_record* st) {
    if (!st) return;
    *st = fs_stat_record{};
    uint16_t mode = (s.st_mode & S_IWUSR) ? 0777 : 0555;
    mode |= S_ISDIR(s.st_mode) ? FS_MODE_DIR : FS_MODE_FILE;
    st->mode = mode;
    st->nlink = 1;
    st->size = uint32_t(uint64_t(s.st_size));
    st->mtime = uint32_t(s.st_mtim.tv_sec);
    st->atime = s.st_atim.tv_sec ? uint32_t(s.st_atim.tv_sec) : st->mtime;
    st->ctime = s.st_ctim.tv_sec ? uint32_t(s.st_ctim.tv_sec) : st->mtime;
}

// "a/b/" gives "b", a path without a slash gives itself, and "/" gives the empty string.
std::string base_name(const std::string& p) {
    std::string s = p;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    auto slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Removes what is in the open folder `dfd` (named `path`), then syncs it.
int remove_below(int dfd, const std::string& path) {
    // fdopendir takes over the descriptor it is given and closedir closes it. The walk therefore
    // gets a duplicate, since dfd is still needed for the removals and belongs to the caller.
    int walk = ::dup(dfd);
    DirPtr dir(walk >= 0 ? ::fdopendir(walk) : nullptr);
    if (!dir) {
        if (walk >= 0) ::close(walk);
        sys_error(__FILE__, __LINE__, SYS_LIST_DIR, path.c_str());
        return -1;
    }
    // The names are collected before anything is removed, because it is not defined what readdir
    // returns for a folder that changes during the walk.
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (dirent* e = ::readdir(dir.get())) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        errno = 0;
    }
    if (errno != 0) {
        sys_error(__FILE__, __LINE__, SYS_LIST_DIR, path.c_str());
        return -1;
    }
    for (const std::string& name : names) {
        std::string full = path + "/" + name;
        struct stat s{};
        // A symbolic link is looked at itself and not followed. A link to a folder thus takes the
        // file branch, and the link is removed while its target stays.
        if (::fstatat(dfd, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) {
            sys_error(__FILE__, __LINE__, SYS_STAT, full.c_str());
            return -1;
        }
        if (S_ISDIR(s.st_mode)) {
            // O_NOFOLLOW makes the open fail if the entry has become a link since the fstatat, so
            // the removal cannot wander out of the tree.
            int sub = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                sys_error(__FILE__, __LINE__, SYS_LIST_DIR, full.c_str());
                return -1;
            }
            // Each level holds its folder and its walk open until it returns, so a deep tree needs
            // two descriptors per level. A failure below has already been reported, and only -1 is
            // passed up.
            int rc = remove_below(sub, full);
            ::close(sub);
            if (rc != 0) return -1;
            trc_print(kTrace, "Deleting directory \"%s\".\n", full.c_str());
            if (pfs_io::remove_dir_at(dfd, name.c_str(), full.c_str()) != 0) {
                sys_error(__FILE__, __LINE__, SYS_RMDIR, full.c_str());
                return -1;
            }
        } else {
            trc_print(kTrace, "Deleting file \"%s\".\n", full.c_str());
            if (pfs_io::remove_file_at(dfd, name.c_str(), full.c_str()) != 0) {
                sys_error(__FILE__, __LINE__, SYS_REMOVE, full.c_str());
                return -1;
            }
        }
    }
    // One sync covers all removals in this folder, and an empty folder needs none. After an
    // earlier failure the function has returned already, so entries removed until then are not
    // synced here.
    if (!names.empty() && pfs_io::sync_dir_fd(dfd, path.c_str()) != 0) {
        win_error(__FILE__, __LINE__, WINOP_FLUSH, path.c_str());
        return -1;
    }
    return 0;
}

// Follows symbolic links, so a link to a folder counts as a folder for the callers.
int stat_path(const std::string& p, struct stat& s) { return ::stat(p.c_str(), &s); }

}  // namespace

// --- time ----------------------------------------------------------------------

int64_t fs_filetime_to_time(base::FileTime ft) {
    // Zero ticks mean no time and give 0, not a date long before 1970. Otherwise the distance from
    // the 1970 epoch is cut to whole seconds: the epoch plus two and a half seconds of ticks gives
    // 2.
    if (ft.ticks() == 0) return 0;
    static const int64_t epoch = int64_t(base::filetime_from_unix(0).ticks());  // computed once
    return (int64_t(ft.ticks()) - epoch) / int64_t(base::kTicksPerSecond);
}

base::FileTime fs_time_to_filetime(int64_t seconds) {
    return base::filetime_from_unix(seconds);
}

int64_t fs_time() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void fs_sleep(int seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// --- paths ---------------------------------------------------------------------

int fs_create_dir(const char* path, int tolerance) {
    PFS_TIMED(fs_create_dir);
    std::string p = host(path);
    if (pfs_io::make_dir(p.c_str(), 0777) == 0) return 0;
    struct stat s{};
    // Only a folder already there is tolerated; a file under that name is still an error. errno is
    // tested first, before stat can change it.
    if (tolerance && errno == EEXIST && stat_path(p, s) == 0 && S_ISDIR(s.st_mode)) return 0;
    win_error(__FILE__, __LINE__, WINOP_MKDIR, path);
    return -1;
}

// Here an existing folder is an error. The new entry is certain to be on disk only after
// fs_sync_folder on the parent, which can serve several new folders at once.
int fs_create_dir_unsynced(const char* path) {
    PFS_TIMED(fs_create_dir_unsynced);
    std::string p = host(path);
    if (pfs_io::make_dir_unsynced_entry(p.c_str(), 0777) == 0) return 0;
    win_error(__FILE__, __LINE__, WINOP_MKDIR, path);
    return -1;
}

int fs_sync_folder(const char* path) {
    PFS_TIMED(fs_sync_folder);
    std::string p = host(path);
    if (pfs_io::sync_dir(p.c_str()) == 0) return 0;
    win_error(__FILE__, __LINE__, WINOP_FLUSH, path);
    return -1;
}

int fs_create_file(const char* path, int mode, int tolerance) {
    PFS_TIMED(fs_create_file);
    std::string p = host(path);
    // With tolerance an existing file keeps its contents; without it the file is emptied.
    int flags = O_WRONLY | O_CREAT | (tolerance ? 0 : O_TRUNC);
    int fd = pfs_io::open_file(p.c_str(), flags, mode_t(mode & 07777));
    if (fd < 0) {
        sys_error(__FILE__, __LINE__, SYS_OPEN_WRITE, path);
        return -1;
    }
    // The mode given to open counts only for a new file and is cut by the umask. fchmod gives an
    // existing file the wanted mode too, and applies it in full.
    if (tolerance && ::fchmod(fd, mode_t(mode & 07777)) != 0) {
        sys_error(__FILE__, __LINE__, SYS_CHMOD, path);
        ::close(fd);
        return -1;
    }
    if (pfs_io::close_file(fd) != 0) {
        sys_error(__FILE__, __LINE__, SYS_CLOSE, path);
        return -1;
    }
    return 0;
}

int fs_create_path(const char* path, const char* start) {
    PFS_TIMED(fs_create_path);
    if (!path) return 0;
    std::string p = host(path);
    // start is a pointer into path: the part before it is taken as present and is not looked at. A
    // null start, or one outside the path, means from the beginning.
    size_t from = start && start >= path && start <= path + p.size() ? size_t(start - path) : 0;
    size_t last = p.rfind('/');
    // What follows the last slash is the file name and is not created. Without a slash after the
    // start there is nothing to do.
    if (last == std::string::npos || last <= from) return 0;
    // Parents first, each one only when missing; the folder itself must be new.
    for (size_t pos = p.find('/', from + 1); pos != std::string::npos && pos <= last; pos = p.find('/', pos + 1)) {
        std::string dir = p.substr(0, pos);
        struct stat s{};
        // For "/a/b/c/f" the stops are "/a", "/a/b" and "/a/b/c"; the search begins one past from,
        // so the root is passed over. The check for an existing folder is left out at the last
        // stop, so make_dir fails there if "/a/b/c" exists.
        if (pos < last && stat_path(dir, s) == 0 && S_ISDIR(s.st_mode)) continue;
        if (pfs_io::make_dir(dir.c_str(), 0777) != 0) {
            win_error(__FILE__, __LINE__, WINOP_MKDIR, dir.c_str());
            return -1;
        }
    }
    return 0;
}

int fs_remove_file(const char* path, int tolerance) {
    PFS_TIMED(fs_remove_file);
    std::string p = host(path);
    if (pfs_io::remove_file(p.c_str()) == 0) return 0;
    if (tolerance && errno == ENOENT) return 0;
    if (errno == EACCES || errno == EPERM) {
        // A read-only file is made writable and removed.
        if (::chmod(p.c_str(), 0666) == 0 && pfs_io::remove_file(p.c_str()) == 0) return 0;
    }
    sys_error(__FILE__, __LINE__, SYS_REMOVE, path);
    return -1;
}

int fs_remove_dir(const char* path, const char* new_name, int tolerance) {
    PFS_TIMED(fs_remove_dir);
    trc_print(kTrace, "Deleting directory \"%s\".\n", path);
    std::string p = host(path);
    if (pfs_io::remove_dir(p.c_str()) == 0) return 0;
    if (tolerance && errno == ENOENT) return 0;
    // The system may report a folder with entries by either value. Without new_name that counts as
    // success and the folder stays, so a result of 0 does not prove that it is gone; with new_name
    // it is moved there with its contents.
    if (errno == ENOTEMPTY || errno == EEXIST) {
        if (!new_name) return 0;  // left in place
        std::string n = host(new_name);
        if (pfs_io::rename_path(p.c_str(), n.c_str()) == 0) return 0;
        sys_error(__FILE__, __LINE__, SYS_RENAME, path, new_name);
        return -1;
    }
    sys_error(__FILE__, __LINE__, SYS_RMDIR, path);
    return -1;
}

int fs_remove_tree(const char* path, int tolerance) {
    PFS_TIMED(fs_remove_tree);
    std::string p = host(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // A path that is itself a symbolic link is refused instead of emptying its target. The
    // trailing slashes had to go first, because "link/" would be followed in spite of O_NOFOLLOW.
    int dfd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        if (tolerance && errno == ENOENT) return 0;
        sys_error(__FILE__, __LINE__, SYS_LIST_DIR, path);
        return -1;
    }
    // Must come before remove_dir, which takes only an empty folder. A failure has been reported
    // inside, and what was removed until then stays removed.
    int rc = remove_below(dfd, p);
    ::close(dfd);
    if (rc != 0) return -1;
    trc_print(kTrace, "Deleting directory \"%s\".\n", p.c_str());
    if (pfs_io::remove_dir(p.c_str()) != 0) {
        sys_error(__FILE__, __LINE__, SYS_RMDIR, path);
        return -1;
    }
    return 0;
}

int fs_change_mode(const char* path, int mode) {
    PFS_TIMED(fs_change_mode);
    trc_print(kTrace, "CHMOD \"%s\" 0%06o\n", path, unsigned(mode));
    std::string p = host(path);
    // The mask drops the file type bits, so a mode from a stat record can be handed in: 0100644
    // sets 0644.
    if (::chmod(p.c_str(), mode_t(mode & 07777)) != 0) {
        sys_error(__FILE__, __LINE__, SYS_CHMOD, path);
        return -1;
    }
    return 0;
}

int fs_change_mtime(const char* path, int64_t seconds) {
    PFS_TIMED(fs_change_mtime);
    std::string p = host(path);
    // The owner may set the times of a read-only file here, and the file's
    // birth time is never touched.
    struct timespec times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
    // Both entries hold the same value, so the access time changes along with the modification
    // time. The fraction of a second becomes zero.
    if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) {
        win_error(__FILE__, __LINE__, WINOP_SET_TIME, path);
        return -1;
    }
    return 0;
}

int fs_elem_access(const char* path, int access_mode, int* result) {
    PFS_TIMED(fs_elem_access);
    std::string p = host(path);
    // The bits are those of access: 4 read, 2 write, 1 execute. A mode of 0 asks only whether the
    // path exists.
    if (::access(p.c_str(), access_mode & (R_OK | W_OK | X_OK)) == 0) {
        *result = 1;
        return 0;
    }
    // A refused right and a missing file are answers, not failures. Any other cause returns -1
    // without a message and leaves the result untouched.
    if (errno == EACCES || errno == EROFS || missing(errno)) {
        *result = 0;
        return 0;
    }
    return -1;
}

int fs_elem_stat(const char* path, int* exists, const char** name, fs_stat_record* st) {
    PFS_TIMED(fs_elem_stat);
    // The name handed out points into this string. It holds until the same thread next calls this
    // function for a path that exists, so a caller that needs it longer must copy it.
    thread_local std::string stored;
    std::string p = host(path);
    struct stat s{};
    if (stat_path(p, s) != 0) {
        if (missing(errno)) {
            *exists = 0;
            return 0;
        }
        win_error(__FILE__, __LINE__, WINOP_GET_ATTR, path);
        return -1;
    }
    *exists = 1;
    fill_record(s, st);
    stored = base_name(p);
    if (name) *name = stored.c_str();
    return 0;
}

int fs_elem_exists_and_case(const char* path, int* exists, std::string* name) {
    PFS_TIMED(fs_elem_exists_and_case);
    std::string p = host(path);
    struct stat s{};
    // lstat lets a symbolic link count as existing even when its target is gone, unlike
    // fs_elem_stat, which looks at the target.
    if (::lstat(p.c_str(), &s) == 0) {
        *exists = 1;
        if (name) *name = base_name(p);
        return 0;
    }
    if (!missing(errno)) {
        win_error(__FILE__, __LINE__, WINOP_FIRST_FILE, path);
        return -1;
    }
    // The originals lived on a case-blind file system: a single entry of the
    // folder that differs only in letter case is the one meant.
    std::string leaf = base_name(p);
    auto slash = p.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    *exists = 0;
    DirPtr dir(::opendir(folder.c_str()));
    // A folder that cannot be opened counts as holding no match, so the answer is "does not exist"
    // and not an error.
    if (!dir) return 0;
    std::string found;
    int matches = 0;
    while (dirent* e = ::readdir(dir.get())) {
        if (::strcasecmp(e->d_name, leaf.c_str()) == 0) {
            found = e->d_name;
            ++matches;
        }
    }
    // Two or more candidates leave it open which one is meant: with "README" and "Readme" present,
    // "readme" is reported as missing. With one match the caller gets the name as the disk spells
    // it.
    if (matches == 1) {
        *exists = 1;
        if (name) *name = found;
    }
    return 0;
}

int fs_elem_type(const char* path, int* exists, int* second, int* directory) {
    PFS_TIMED(fs_elem_type);
    // The optional results are cleared before the path is looked at, so they are also defined for
    // a missing element.
    if (second) *second = 0;
    if (directory) *directory = 0;
    std::string p = host(path);
    struct stat s{};
    if (stat_path(p, s) != 0) {
        if (missing(errno)) {
            *exists = 0;
            return 0;
        }
        win_error(__FILE__, __LINE__, WINOP_GET_ATTR, path);
        return -1;
    }
    *exists = 1;
    if (directory) *directory = S_ISDIR(s.st_mode) ? 1 : 0;
    return 0;
}

int fs_elem_rename(const char* old_path, const char* new_path, int tolerance) {
    PFS_TIMED(fs_elem_rename);
    trc_print(kTrace, "RENAME \"%s\" \"%s\"\n", old_path, new_path);
    std::string from = host(old_path), to = host(new_path);
    if (pfs_io::rename_path(from.c_str(), to.c_str()) == 0) return 0;
    int err = errno;
    struct stat s{};
    // ENOENT can also mean that the target's folder is missing. Only a source that is really gone
    // is tolerated, so it is looked up again; errno is then put back, because lstat has
    // overwritten the cause of the rename.
    if (tolerance && err == ENOENT && ::lstat(from.c_str(), &s) != 0 && errno == ENOENT) return 0;
    errno = err;
    sys_error(__FILE__, __LINE__, SYS_RENAME, old_path, new_path);
    return -1;
}

int fs_truncate(const char* path, int64_t size) {
    PFS_TIMED(fs_truncate);
    trc_print(kTrace, "fs_truncate(\"%s\", %lld)\n", path, static_cast<long long>(size));
    std::string p = host(path);
    // Opened without O_CREAT, so a missing file is an error and is not created. The new length is
    // set on the descriptor and is not synced here.
    int fd = pfs_io::open_file(p.c_str(), O_RDWR);
    if (fd < 0) {
        sys_error(__FILE__, __LINE__, SYS_OPEN_WRITE, path);
        return -1;
    }
    if (pfs_io::truncate_fd(fd, size) != 0) {
        sys_error(__FILE__, __LINE__, SYS_TRUNCATE, path);
        ::close(fd);
        return -1;
    }
    if (pfs_io::close_file(fd) != 0) {
        sys_error(__FILE__, __LINE__, SYS_CLOSE, path);
        return -1;
    }
    return 0;
}

// --- handles -------------------------------------------------------------------

int fs_handle_create(const char* path, int mode, int* handle) {
    PFS_TIMED(fs_handle_create);
    std::string p = host(path);
    // Only the owner's write bit of mode counts: 0644 asks for 0666 and 0444 for 0444, each cut by
    // the umask. The new descriptor can write even to a read-only file, since the mode governs
    // later opens.
    mode_t m = (mode & 0200) ? 0666 : 0444;
    int fd = pfs_io::open_file(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, m);
    if (fd < 0) {
        win_error(__FILE__, __LINE__, WINOP_CREAT, path);
        return -1;
    }
    *handle = fd;
    return 0;
}

int fs_handle_open(const char* path, int open_mode, int* handle) {
    PFS_TIMED(fs_handle_open);
    // No mode creates or empties the file. An unknown number is a programming error and is
    // reported before the path is touched.
    int flags;
    switch (open_mode) {
    case 0: flags = O_RDONLY; break;
    case 1: flags = O_WRONLY; break;
    case 2: flags = O_RDWR; break;
    default: err_prog(__FILE__, __LINE__, "Wrong open mode (%d)\n", open_mode); return -1;
    }
    std::string p = host(path);
    int fd = pfs_io::open_file(p.c_str(), flags);
    if (fd < 0) {
        win_error(__FILE__, __LINE__, WINOP_OPEN, path);
        return -1;
    }
    *handle = fd;
    return 0;
}

int fs_handle_close(int handle, const char* path) {
    PFS_TIMED(fs_handle_close);
    if (pfs_io::close_file(handle) != 0) {
        win_error(__FILE__, __LINE__, WINOP_CLOSE, path);
        return -1;
    }
    return 0;
}

int64_t fs_handle_read(int handle, const char* path, void* buffer, int64_t count) {
    PFS_TIMED(fs_handle_read);
    // Reads at the handle's position and moves it on. Fewer bytes than asked mean the end of the
    // file, and 0 means nothing was left.
    int64_t n = pfs_io::read_here(handle, buffer, count);
    if (n < 0) win_error(__FILE__, __LINE__, WINOP_READ, path);
    return n;
}

int64_t fs_handle_write(int handle, const char* path, const void* buffer, int64_t count) {
    PFS_TIMED(fs_handle_write);
    // The result is the full count or -1. After -1 the position has not moved on, although part of
    // the data may be in the file.
    int64_t n = pfs_io::write_here(handle, buffer, count);
    if (n < 0) win_error(__FILE__, __LINE__, WINOP_WRITE, path);
    return n;
}

int64_t fs_handle_seek(int handle, const char* path, int64_t distance, int method) {
    PFS_TIMED(fs_handle_seek);
    int whence;
    switch (method) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default: err_prog(__FILE__, __LINE__, "Wrong seek method (%d)\n", method); return -1;
    }
    // Returns the new position from the start of the file, so distance 0 with method 2 gives the
    // file's size. A place beyond the end is allowed; one before the start fails.
    off_t pos = ::lseek(handle, off_t(distance), whence);
    if (pos < 0) {
        win_error(__FILE__, __LINE__, WINOP_SEEK, path);
        return -1;
    }
    return pos;
}

int fs_elem_fstat(int handle, const char* path, fs_stat_record* st) {
    PFS_TIMED(fs_elem_fstat);
    struct stat s{};
    if (::fstat(handle, &s) != 0) {
        win_error(__FILE__, __LINE__, WINOP_GET_ATTR, path);
        return -1;
    }
    fill_record(s, st);
    return 0;
}

// A handle is a descriptor here, so the fd forms are only second names for the handle forms.
int fs_fd_fstat(int fd, const char* path, fs_stat_record* st) { return fs_elem_fstat(fd, path, st); }

int fs_ftruncate(int handle, const char* path, int64_t size) {
    PFS_TIMED(fs_ftruncate);
    trc_print(kTrace, "fs_ftruncate(%d, %lld)\n", handle, static_cast<long long>(size));
    // The position is moved to the new end first, so a write that follows continues there. It
    // stays moved even if the truncation then fails. For a negative size no system call has run,
    // so errno is set by hand for the report.
    if (size < 0 || ::lseek(handle, off_t(size), SEEK_SET) < 0) {
        if (size < 0) errno = EINVAL;
        win_error(__FILE__, __LINE__, WINOP_SEEK, path);
        return -1;
    }
    if (pfs_io::truncate_fd(handle, size) != 0) {
        win_error(__FILE__, __LINE__, WINOP_TRUNC, path);
        return -1;
    }
    return 0;
}

int fs_fd_ftruncate(int fd, const char* path, int64_t size) { return fs_ftruncate(fd, path, size); }

int fs_sync(int handle, const char* path) {
    PFS_TIMED(fs_sync);
    // Covers the file's contents but not its entry in the folder; a new entry is synced when the
    // file is created.
    if (pfs_io::sync_data(handle) != 0) {
        win_error(__FILE__, __LINE__, WINOP_FLUSH, path);
        return -1;
    }
    return 0;
}

int fs_fd_sync(int fd, const char* path) { return fs_sync(fd, path); }
