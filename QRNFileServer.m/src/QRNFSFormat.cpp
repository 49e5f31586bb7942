#include "QRNFSFormat.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "QRNFSDDeleted.h"
#include "QRNFSDDirectory.h"
#include "QRNFSDElement.h"
#include "QRNFSDIncoming.h"
#include "QRNFSDVersion.h"
#include "QRNFSError.h"
#include "QRNFSHooks.h"
#include "QRNFSUpgrade.h"
#include "QRNPFSLog.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "qrnbasic.h"

namespace {

// The empty marker file, on the disk before the tables are made.
int write_marker(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        sys_error(__FILE__, __LINE__, SYS_OPEN_WRITE, path.c_str());
        return -1;
    }
    if (::fsync(fd) < 0) {
        sys_error(__FILE__, __LINE__, SYS_WRITE, path.c_str());
        ::close(fd);
        return -1;
    }
    if (::close(fd) < 0) {
        sys_error(__FILE__, __LINE__, SYS_CLOSE, path.c_str());
        return -1;
    }
    return 0;
}

}  // namespace

int srv_format(const char* data_dir, const char* files_dir) {
    fs_error(__FILE__, __LINE__, FS_FORMAT);
    if (sem_start(0) < 0) return -1;
    if (shm_start(0, nullptr) < 0) {
        sem_stop();
        return -1;
    }
    int rc = write_marker(std::string(data_dir) + FS_V2_MARKER);
    if (rc == 0) rc = dir_format(data_dir, files_dir);
    if (rc == 0) rc = ic_format(files_dir);
    if (rc == 0) rc = log_format(data_dir);
    if (rc == 0) rc = ver_format(data_dir);
    if (rc == 0) rc = elem_format(data_dir);
    if (rc == 0) rc = del_format(data_dir);
    if (rc == 0) rc = fs_hook_backup_reset();
    shm_stop();
    sem_stop();
    return rc;
}

int fs_store_present(const char* data_dir) {
    const std::string data = data_dir;
    struct stat st {};
    const char* id = nullptr;
    if (::stat(data.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        id = "NO_STORE_DIR";
    } else if (S_ISDIR(st.st_mode)) {
        bool any = false;
        for (const char* name : {"/log", FS_V2_MARKER, FS_V1_SAVE}) {
            struct stat file {};
            if (::lstat((data + name).c_str(), &file) == 0 || errno != ENOENT) any = true;
        }
        if (!any) id = "NO_STORE";
    }
    if (!id) return 0;
    err_msg("QRNFS", ERR_PART_CONTEXT, "NO_STORE", data_dir, nullptr);
    err_msg("QRNFS", ERR_PART_ERROR, id, nullptr);
    err_msg("QRNFS", ERR_PART_ADVICE, id, nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
    return -1;
}
