#include "QRNFSFormat.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>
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

// What a -format makes, taken stock of before it starts, so that a format
// that fails (a full disk, a folder it may not write) takes away what it
// made and a second -format finds the folders as the first one did.
struct Made {
    std::vector<std::string> new_files;  // data files that were not there
    std::string files_dir;
    bool files_dir_new = false;    // the files folder was not there
    bool files_dir_empty = false;  // it was there and empty: all in it is the format's

    Made(const std::string& data, const std::string& files) : files_dir(files) {
        for (const char* name : {FS_V2_MARKER, "/dir0", "/dir1", "/log", "/versions", "/elements", "/deleted"}) {
            struct stat st {};
            if (::lstat((data + name).c_str(), &st) != 0 && errno == ENOENT) new_files.push_back(data + name);
        }
        std::error_code ec;
        files_dir_new = !std::filesystem::exists(files, ec) && !ec;
        files_dir_empty = !files_dir_new && std::filesystem::is_empty(files, ec) && !ec;
    }
    // Removes what the format made; what was there before stays.
    void undo() const {
        for (const std::string& path : new_files) ::unlink(path.c_str());
        namespace sfs = std::filesystem;
        std::error_code ec;
        if (files_dir_new) {
            sfs::remove_all(files_dir, ec);
        } else if (files_dir_empty) {
            for (const auto& e : sfs::directory_iterator(files_dir, ec)) sfs::remove_all(e.path(), ec);
        }
    }
};

}  // namespace

int srv_format(const char* data_dir, const char* files_dir) {
    fs_error(__FILE__, __LINE__, FS_FORMAT);
    if (sem_start(0) < 0) return -1;
    if (shm_start(0, nullptr) < 0) {
        sem_stop();
        return -1;
    }
    const Made made(data_dir, files_dir);
    int rc = write_marker(std::string(data_dir) + FS_V2_MARKER);
    if (rc == 0) rc = dir_format(data_dir, files_dir);
    if (rc == 0) rc = ic_format(files_dir);
    if (rc == 0) rc = log_format(data_dir);
    if (rc == 0) rc = ver_format(data_dir);
    if (rc == 0) rc = elem_format(data_dir);
    if (rc == 0) rc = del_format(data_dir);
    if (rc == 0) rc = fs_hook_backup_reset();
    if (rc < 0) made.undo();
    shm_stop();
    sem_stop();
    return rc;
}

int fs_folder_usable(const char* folder, bool data) {
    struct stat st {};
    const bool found = ::stat(folder, &st) == 0;
    const int err = errno;
    const bool usable = found && S_ISDIR(st.st_mode) && ::access(folder, W_OK | X_OK) == 0;
    if (usable) return 0;
    const int rights_err = errno;
    // A data folder that is not there holds no store: the hint is -format.
    const bool missing = !found && (err == ENOENT || err == ENOTDIR);
    err_msg("QRNFS", ERR_PART_CONTEXT, missing && data ? "NO_STORE" : data ? "DATA_DIR" : "FILES_DIR", folder,
            nullptr);
    auto rights = [] {
        err_msg("QRNFS", ERR_PART_ERROR, "FOLDER_RIGHTS", nullptr);
        err_msg("QRNFS", ERR_PART_ADVICE, "PERM", nullptr);
    };
    if (missing) {
        err_msg("QRNFS", ERR_PART_ERROR, "NO_STORE_DIR", nullptr);
        err_msg("QRNFS", ERR_PART_ADVICE, "NO_STORE_DIR", nullptr);
    } else if (!found && err == ELOOP) {
        err_msg("QRNWIN", ERR_PART_ERROR, "LOOP", nullptr);
        err_msg("QRNWIN", ERR_PART_ADVICE, "LOOP", nullptr);
    } else if (!found) {
        if (err == EACCES) rights();
        else err_msg("QRNFS", ERR_PART_ERROR, "FOLDER_ERROR", std::strerror(err), nullptr);
    } else if (!S_ISDIR(st.st_mode)) {
        err_msg("QRNFS", ERR_PART_ERROR, "NOT_FOLDER", nullptr);
        err_msg("QRNFS", ERR_PART_ADVICE, "NOT_FOLDER", nullptr);
    } else if (rights_err == EACCES || rights_err == EPERM) {
        rights();
    } else {
        // A read-only disk, say.
        err_msg("QRNFS", ERR_PART_ERROR, "FOLDER_ERROR", std::strerror(rights_err), nullptr);
    }
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
    return -1;
}

int fs_store_present(const char* data_dir) {
    if (fs_folder_usable(data_dir, true) < 0) return -1;
    const std::string data = data_dir;
    bool any = false;
    for (const char* name : {"/log", FS_V2_MARKER, FS_V1_SAVE}) {
        struct stat file {};
        if (::lstat((data + name).c_str(), &file) == 0 || errno != ENOENT) any = true;
    }
    if (any) return 0;
    err_msg("QRNFS", ERR_PART_CONTEXT, "NO_STORE", data_dir, nullptr);
    err_msg("QRNFS", ERR_PART_ERROR, "NO_STORE", nullptr);
    err_msg("QRNFS", ERR_PART_ADVICE, "NO_STORE", nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
    return -1;
}
