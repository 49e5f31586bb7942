// The incoming directory; see QRNFSDIncoming.h.
#include "QRNFSDIncoming.h"

#include "QRNPFSFileSystem.h"
#include "qrnbasic.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace {

// Set by ic_start and left in place by ic_stop; the pointer from ic_path refers to this string's
// own storage, so another ic_start can invalidate it.
std::string g_incoming;

}  // namespace

int ic_format(const char* files_dir) {
    std::string path = std::string(files_dir) + "/incoming";
    trc_print("ic", "ic_format \"%s\"\n", path.c_str());
    return fs_create_dir(path.c_str(), 1);
}

int ic_start(const char* files_dir) {
    g_incoming = std::string(files_dir) + "/incoming";
    trc_print("ic", "ic_start \"%s\"\n", g_incoming.c_str());
    return 0;
}

int ic_stop() {
    trc_print("ic", "ic_stop\n");
    return 0;
}

const char* ic_path() { return g_incoming.c_str(); }

int ic_scan(ic_scan_function function, void* user) {
    // Used only as the text of error reports; the listing itself opens the plain folder.
    const std::string pattern = g_incoming + "/*.*";
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(g_incoming.c_str()), ::closedir);
    if (!d) {
        sys_error(__FILE__, __LINE__, SYS_LIST_DIR, pattern.c_str());
        return -1;
    }
    const int fd = ::dirfd(d.get());
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // therefore cleared before every further call, also on the paths that skip an entry.
    errno = 0;
    while (dirent* e = ::readdir(d.get())) {
        if (e->d_name[0] == '.') {
            errno = 0;
            continue;
        }
        struct stat s{};
        // Links are not followed, so a symbolic link fails the regular-file test below and is
        // skipped.
        if (::fstatat(fd, e->d_name, &s, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {  // taken away meanwhile
                errno = 0;
                continue;
            }
            std::string full = g_incoming + "/" + e->d_name;
            sys_error(__FILE__, __LINE__, SYS_STAT, full.c_str());
            return -1;
        }
        if (!S_ISREG(s.st_mode)) {
            errno = 0;
            continue;
        }
        // An access time of 0 counts as unknown: with access time 0 and write time 500 the
        // callback gets 500.
        const int64_t time = s.st_atime != 0 ? int64_t(s.st_atime) : int64_t(s.st_mtime);
        if (function(e->d_name, time, user) < 0) return -1;
        errno = 0;
    }
    if (errno != 0) {
        sys_error(__FILE__, __LINE__, SYS_LIST_DIR, pattern.c_str());
        return -1;
    }
    return 0;
}
