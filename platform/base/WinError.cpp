#include "WinError.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace base {

namespace {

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
    default: return WIN_GEN_FAILURE;
    }
}

}  // namespace base
