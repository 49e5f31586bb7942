/*
 * Translates Linux errno values and getaddrinfo results into the numbers Windows programs expect.
 * File errors and socket errors have separate tables, because the same errno can need a different
 * answer in each. The resolver table falls back on the socket one for system errors. No state is
 * kept; only the ENOENT case of the file table looks at the file system.
 */
#include "WinError.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <string>
#include <sys/stat.h>

namespace base {

namespace {

// Trailing slashes go first, so "/a/b/" is judged by "/a" and not by "/a/b". A parent that exists
// but is not a folder also counts as missing.
bool parent_missing(const char* path) {
    std::string p(path);
    while (!p.empty() && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return false;  // the current folder exists
    std::string parent = slash == 0 ? "/" : p.substr(0, slash);
    struct stat st{};
    return ::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

}  // namespace

uint32_t win_code_from_errno(int err, const char* path) noexcept {
    switch (err) {
    case 0: return WIN_SUCCESS;
    // Windows tells a missing file from a missing folder on the way to it, while errno has ENOENT
    // for both; without a path the answer is file not found.
    case ENOENT: return (path && parent_missing(path)) ? WIN_PATH_NOT_FOUND : WIN_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return WIN_ACCESS_DENIED;
    case EBADF: return WIN_INVALID_HANDLE;
    case EMFILE:
    case ENFILE: return WIN_TOO_MANY_OPEN_FILES;
    case ENOMEM: return WIN_NOT_ENOUGH_MEMORY;
    case EROFS: return WIN_WRITE_PROTECT;
    case EXDEV: return WIN_NOT_SAME_DEVICE;
    case EWOULDBLOCK: return WIN_SHARING_VIOLATION;  // EAGAIN is the same value on Linux
    case ENOSYS:
    case EOPNOTSUPP: return WIN_NOT_SUPPORTED;
    case EINVAL: return WIN_INVALID_PARAMETER;
    case EPIPE: return WIN_BROKEN_PIPE;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return WIN_DISK_FULL;
    case EBUSY: return WIN_BUSY;
    case EEXIST:
    case ENOTEMPTY: return WIN_ALREADY_EXISTS;
    case ENAMETOOLONG: return WIN_FILENAME_EXCED_RANGE;
    case ENOTDIR: return WIN_DIRECTORY;
    case EINTR:
    case ECANCELED: return WIN_OPERATION_ABORTED;
    case EIO: return WIN_IO_DEVICE;
    case ETIMEDOUT: return WIN_TIMEOUT;
    case ELOOP: return WIN_CANT_RESOLVE_FILENAME;
    default: return WIN_GEN_FAILURE;
    }
}

int sock_code_from_errno(int err) noexcept {
    switch (err) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    // For a socket this means try again later, whereas the file table above reports the same errno
    // as a sharing violation.
    case EAGAIN: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case EOPNOTSUPP: return 10045;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case EPIPE: return 10058;  // the peer shut the connection down
    case ENOBUFS: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    // An errno without an entry passes through unchanged, so callers may also see small Linux
    // numbers here, unlike the file table, which folds them into one general failure.
    default: return err;
    }
}

// `err` counts only when `rc` is EAI_SYSTEM; it should be the errno saved right after the lookup,
// before another call changes it.
int sock_code_from_gai(int rc, int err) noexcept {
    switch (rc) {
    case 0: return 0;
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
    case EAI_SYSTEM: return sock_code_from_errno(err);
    default: return 11001;  // EAI_NONAME and every other "no such host"
    }
}

}  // namespace base
