/*
 * Wraps the file calls of the system so that a hook can watch or refuse them and the cause of a
 * failed change is remembered. A changing call describes itself in an Event, asks allowed, makes
 * the system call and tells done once it has succeeded; a failure leaves through change_failed,
 * which keeps errno for last_change_error. Reads ask the hook too, but their failures are not kept
 * and done is not told. Plain opens, closing and locking go past the hook. The two atomics below
 * are the only state, shared by the whole process.
 */
#include "QRNPFSFileIo.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pfs_io {

namespace {

// The hook is not owned: whoever installs it must keep it alive until another or nullptr is set
// and no call still uses it.
std::atomic<IoHook*> g_hook{nullptr};
// A later failure overwrites the value, and a success does not clear it, so it may be older than
// the call just made.
std::atomic<int> g_last_change_error{0};

// A call that would have changed the disk failed: its errno is kept for
// last_change_error (a name that is missing, present already or a folder
// not empty says nothing of the disk, and is not), and -1 is returned with
// errno unchanged.
int change_failed() {
    const int err = errno;
    if (err != ENOENT && err != EEXIST && err != ENOTEMPTY) g_last_change_error.store(err, std::memory_order_relaxed);
    return -1;
}

// Runs the hook's before step; true when the call may go on.
bool allowed(const Event& ev) {
    IoHook* h = g_hook.load(std::memory_order_acquire);
    if (!h) return true;
    // The hook's value becomes errno, so to the caller a refused call looks like a failed system
    // call.
    if (int err = h->before(ev)) {
        errno = err;
        return false;
    }
    return true;
}

// Runs the hook's after step. errno is put back afterwards, because the hook may make system calls
// of its own.
void done(const Event& ev) {
    if (IoHook* h = g_hook.load(std::memory_order_acquire)) {
        int saved = errno;
        h->after(ev);
        errno = saved;
    }
}

// Works on the text alone: "/a/b/" gives "/a", "/a" gives "/", and "b" gives ".". Trailing slashes
// go first, or "/a/b/" would name itself as its parent.
std::string parent_of(const char* path) {
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

// Adds O_CLOEXEC to each open, so that no descriptor passes into a program started with exec.
// EINVAL with O_DIRECT is taken as a refusal by the file system; the second call passes direct as
// false, so it cannot recurse again.
int open_raw(const char* path, int flags, mode_t mode, bool direct) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC | (direct ? O_DIRECT : 0), mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && direct && errno == EINVAL) return open_raw(path, flags, mode, false);
    return fd;
}

}  // namespace

const char* op_name(Op op) noexcept {
    switch (op) {
    case Op::create: return "create";
    case Op::read: return "read";
    case Op::write: return "write";
    case Op::sync: return "sync";
    case Op::truncate: return "truncate";
    case Op::rename: return "rename";
    case Op::mkdir: return "mkdir";
    case Op::remove: return "remove";
    case Op::rmdir: return "rmdir";
    case Op::dir_sync: return "dir_sync";
    case Op::alloc: return "alloc";
    case Op::count_: break;
    }
    return "?";
}

void set_hook(IoHook* hook) noexcept { g_hook.store(hook, std::memory_order_release); }
int last_change_error() noexcept { return g_last_change_error.load(std::memory_order_relaxed); }
IoHook* current_hook() noexcept { return g_hook.load(std::memory_order_acquire); }

namespace {

int open_impl(const char* path, int flags, mode_t mode, bool direct, bool sync_folder) {
    // An open that neither creates nor truncates changes nothing on the disk, so the hook is not
    // asked and a failure is not kept.
    if (!(flags & (O_CREAT | O_TRUNC))) return open_raw(path, flags, mode, direct);

    Event ev{.op = Op::create, .path = path, .flags = flags};
    if (!allowed(ev)) return change_failed();
    bool created = false;
    int fd = -1;
    if (flags & O_CREAT) {
        // Learn whether the file is new: only then does the folder change.
        fd = open_raw(path, flags | O_EXCL, mode, direct);
        if (fd >= 0) {
            created = true;
        } else if (errno == EEXIST && !(flags & O_EXCL)) {
            // Without O_CREAT this open can only find a file that is there, so the case of a name
            // removed since the first try shows up as ENOENT. A caller's own O_EXCL does not get
            // here and fails with EEXIST.
            fd = open_raw(path, flags & ~O_CREAT, mode, direct);
            if (fd < 0 && errno == ENOENT) {  // removed in between: create it after all
                fd = open_raw(path, flags, mode, direct);
                created = fd >= 0;
            }
        }
    } else {
        fd = open_raw(path, flags, mode, direct);
    }
    if (fd < 0) return change_failed();
    ev.fd = fd;
    ev.created = created;
    done(ev);
    // When the folder sync fails the caller gets -1 and no descriptor, but the new file stays on
    // the disk. errno is saved because close may change it.
    if (created && sync_folder && sync_parent(path) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return change_failed();
    }
    return fd;
}

}  // namespace

int open_file(const char* path, int flags, mode_t mode, bool direct) {
    return open_impl(path, flags, mode, direct, true);
}

int open_file_unsynced_entry(const char* path, int flags, mode_t mode) {
    return open_impl(path, flags, mode, false, false);
}

int close_file(int fd) {
    // A close interrupted by a signal has still released the descriptor on Linux.
    if (::close(fd) != 0 && errno != EINTR) return -1;
    return 0;
}

// Loops because pread may return less than asked. With 100 bytes wanted and 60 left in the file,
// the first turn gives 60, the next gives 0, and the result is 60. A failure after some bytes have
// arrived still returns -1.
int64_t read_at(int fd, void* buf, int64_t count, int64_t offset) {
    if (count < 0 || offset < 0) {
        errno = EINVAL;
        return -1;
    }
    Event ev{.op = Op::read, .fd = fd, .offset = offset, .length = count};
    if (!allowed(ev)) return -1;
    auto* p = static_cast<char*>(buf);
    int64_t got = 0;
    while (got < count) {
        ssize_t n = ::pread(fd, p + got, size_t(count - got), off_t(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += n;
    }
    return got;
}

namespace {

// Moves a vector transfer on past the n bytes that went through: pieces done
// are passed over, a piece done in part starts where it stopped.
void skip_transferred(std::vector<iovec>& rest, size_t& first, size_t n) {
    // Example: pieces of 10 and 20 bytes with n = 15. The first piece is used up and first moves
    // to 1; the second starts 5 bytes further on with 15 left.
    for (size_t left = n; left > 0 && first < rest.size();) {
        const size_t take = std::min(left, rest[first].iov_len);
        rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + take;
        rest[first].iov_len -= take;
        left -= take;
        if (rest[first].iov_len == 0) ++first;
    }
}

}  // namespace

int64_t read_vec_at(int fd, const iovec* iov, int iovcnt, int64_t offset) {
    if (iovcnt < 0 || offset < 0 || (iovcnt > 0 && !iov)) {
        errno = EINVAL;
        return -1;
    }
    int64_t total = 0;
    for (int i = 0; i < iovcnt; ++i) total += int64_t(iov[i].iov_len);
    Event ev{.op = Op::read, .fd = fd, .offset = offset, .length = total, .iov = iov, .iovcnt = iovcnt};
    if (!allowed(ev)) return -1;
    // skip_transferred changes lengths and pointers, so it works on a copy and the caller's array
    // stays as it was.
    std::vector<iovec> rest(iov, iov + iovcnt);
    size_t first = 0;
    int64_t got = 0;
    while (got < total) {
        while (first < rest.size() && rest[first].iov_len == 0) ++first;
        // The system refuses more than IOV_MAX pieces in one call. The remainder follows in later
        // turns: with a limit of 1024, 2500 pieces take at least three.
        const int n_vec = int(std::min<size_t>(rest.size() - first, IOV_MAX));
        ssize_t n = ::preadv(fd, rest.data() + first, n_vec, off_t(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += n;
        skip_transferred(rest, first, size_t(n));
    }
    return got;
}

// done is told once, after the whole count has gone through. On -1 a first part may already be in
// the file, so the caller must take the range as undefined. A count of 0 makes no system call but
// is still shown to the hook.
int64_t write_at(int fd, const void* buf, int64_t count, int64_t offset) {
    if (count < 0 || offset < 0) {
        errno = EINVAL;
        return change_failed();
    }
    Event ev{.op = Op::write, .fd = fd, .offset = offset, .data = buf, .length = count};
    if (!allowed(ev)) return change_failed();
    auto* p = static_cast<const char*>(buf);
    int64_t put = 0;
    while (put < count) {
        ssize_t n = ::pwrite(fd, p + put, size_t(count - put), off_t(offset + put));
        if (n < 0) {
            if (errno == EINTR) continue;
            return change_failed();
        }
        // A write that moves nothing and gives no error would repeat for ever; it is ended as a
        // full disk, so that errno holds a cause.
        if (n == 0) {
            errno = ENOSPC;
            return change_failed();
        }
        put += n;
    }
    done(ev);
    return put;
}

// The hook is told of one write, even when short transfers or the piece limit split it into
// several pwritev calls. With no pieces iov may be null, and the result is 0.
int64_t write_vec_at(int fd, const iovec* iov, int iovcnt, int64_t offset) {
    if (iovcnt < 0 || offset < 0 || (iovcnt > 0 && !iov)) {
        errno = EINVAL;
        return change_failed();
    }
    int64_t total = 0;
    for (int i = 0; i < iovcnt; ++i) total += int64_t(iov[i].iov_len);
    Event ev{.op = Op::write, .fd = fd, .offset = offset, .length = total, .iov = iov, .iovcnt = iovcnt};
    if (!allowed(ev)) return change_failed();
    // A private copy, so that a short transfer can move on inside a piece.
    std::vector<iovec> rest(iov, iov + iovcnt);
    size_t first = 0;
    int64_t put = 0;
    while (put < total) {
        while (first < rest.size() && rest[first].iov_len == 0) ++first;
        const int n_vec = int(std::min<size_t>(rest.size() - first, IOV_MAX));
        ssize_t n = ::pwritev(fd, rest.data() + first, n_vec, off_t(offset + put));
        if (n < 0) {
            if (errno == EINTR) continue;
            return change_failed();
        }
        if (n == 0) {
            errno = ENOSPC;
            return change_failed();
        }
        put += n;
        skip_transferred(rest, first, size_t(n));
    }
    // The event still points to the caller's pieces, which the loop has not altered, so the hook
    // sees the full write.
    done(ev);
    return put;
}

// pread does not move the descriptor's position, so it is fetched before and set after. These are
// separate steps: two threads must not use this on one descriptor at the same time. At the end of
// the file or after a failed read the position stays put.
int64_t read_here(int fd, void* buf, int64_t count) {
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos < 0) return -1;
    int64_t n = read_at(fd, buf, count, pos);
    if (n > 0 && ::lseek(fd, pos + n, SEEK_SET) < 0) return -1;
    return n;
}

// Same steps as read_here. After a failed write the position is still at the start of the range,
// even if some bytes were written.
int64_t write_here(int fd, const void* buf, int64_t count) {
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos < 0) return -1;
    int64_t n = write_at(fd, buf, count, pos);
    if (n > 0 && ::lseek(fd, pos + n, SEEK_SET) < 0) return -1;
    return n;
}

// A failed sync is not repeated here: on Linux a second fdatasync may succeed although the data of
// the first was lost, so -1 must not be answered by simply calling again.
int sync_data(int fd) {
    Event ev{.op = Op::sync, .fd = fd};
    if (!allowed(ev)) return change_failed();
    if (::fdatasync(fd) != 0) return change_failed();
    done(ev);
    return 0;
}

// The hook finds the new length in offset. A length beyond the present end makes the file longer,
// and the added part reads as zeros.
int truncate_fd(int fd, int64_t length) {
    if (length < 0) {
        errno = EINVAL;
        return change_failed();
    }
    Event ev{.op = Op::truncate, .fd = fd, .offset = length};
    if (!allowed(ev)) return change_failed();
    int rc;
    do {
        rc = ::ftruncate(fd, off_t(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return change_failed();
    done(ev);
    return 0;
}

int rename_path(const char* from, const char* to) {
    Event ev{.op = Op::rename, .path = from, .path2 = to};
    if (!allowed(ev)) return change_failed();
    if (::rename(from, to) != 0) return change_failed();
    done(ev);
    // The target's folder is synced first, so the new entry is forced to disk before the loss of
    // the old one. A move within one folder needs a single sync. If a sync fails, -1 is returned
    // although the rename has taken place.
    std::string a = parent_of(to), b = parent_of(from);
    if (sync_dir(a.c_str()) != 0) return change_failed();
    if (b != a && sync_dir(b.c_str()) != 0) return change_failed();
    return 0;
}

int rename_path_unsynced_entries(const char* from, const char* to) {
    Event ev{.op = Op::rename, .path = from, .path2 = to};
    if (!allowed(ev)) return change_failed();
    if (::rename(from, to) != 0) return change_failed();
    done(ev);
    return 0;
}

// -1 may also come from the parent sync, and then the folder already exists. remove_file and
// remove_dir behave likewise: the entry can be gone although they return -1.
int make_dir(const char* path, mode_t mode) {
    if (make_dir_unsynced_entry(path, mode) != 0) return -1;
    return sync_parent(path);
}

int make_dir_unsynced_entry(const char* path, mode_t mode) {
    Event ev{.op = Op::mkdir, .path = path};
    if (!allowed(ev)) return change_failed();
    if (::mkdir(path, mode) != 0) return change_failed();
    done(ev);
    return 0;
}

int remove_file(const char* path) {
    Event ev{.op = Op::remove, .path = path};
    if (!allowed(ev)) return change_failed();
    if (::unlink(path) != 0) return change_failed();
    done(ev);
    return sync_parent(path);
}

int remove_dir(const char* path) {
    Event ev{.op = Op::rmdir, .path = path};
    if (!allowed(ev)) return change_failed();
    if (::rmdir(path) != 0) return change_failed();
    done(ev);
    return sync_parent(path);
}

int remove_file_at(int dirfd, const char* name, const char* full) {
    Event ev{.op = Op::remove, .path = full};
    if (!allowed(ev)) return change_failed();
    if (::unlinkat(dirfd, name, 0) != 0) return change_failed();
    done(ev);
    return 0;
}

int remove_dir_at(int dirfd, const char* name, const char* full) {
    Event ev{.op = Op::rmdir, .path = full};
    if (!allowed(ev)) return change_failed();
    // AT_REMOVEDIR makes unlinkat act as rmdir, so a folder that still has entries is refused.
    if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0) return change_failed();
    done(ev);
    return 0;
}

int sync_dir_fd(int dirfd, const char* path) {
    Event ev{.op = Op::dir_sync, .fd = dirfd, .path = path};
    if (!allowed(ev)) return change_failed();
    if (::fsync(dirfd) != 0) return change_failed();
    done(ev);
    return 0;
}

// A descriptor opened for reading is enough to fsync a folder. The errno of a failed sync has to
// survive the close that follows.
int sync_dir(const char* path) {
    int fd = open_raw(path, O_RDONLY | O_DIRECTORY, 0, false);
    if (fd < 0) return change_failed();
    int rc = sync_dir_fd(fd, path);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return rc;
}

int sync_parent(const char* path) {
    std::string parent = parent_of(path);
    return sync_dir(parent.c_str());
}

// Allocates nothing; without a hook the answer is 0. A refusal concerns memory and not the disk,
// so it does not go through change_failed and cannot appear as the reason for a stop.
int alloc_check(int64_t size) {
    Event ev{.op = Op::alloc, .offset = size};
    if (!allowed(ev)) return -1;
    done(ev);
    return 0;
}

// The lock belongs to the open file, not to the process: it lasts until the last descriptor of
// that open is closed, and a second open of the same file in the same process is refused too.
int lock_exclusive(int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace pfs_io
