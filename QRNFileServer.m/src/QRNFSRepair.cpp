#include "QRNFSRepair.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "QRNFSDDeleted.h"
#include "QRNFSDDirectory.h"
#include "QRNFSDElement.h"
#include "QRNFSDIncoming.h"
#include "QRNFSDSave.h"
#include "QRNFSDVersion.h"
#include "QRNFSDVersionArchive.h"
#include "QRNFSError.h"
#include "QRNFSFormat.h"
#include "QRNFSHooks.h"
#include "QRNPFSFileIo.h"
#include "QRNPFSFileSystem.h"
#include "QRNPFSLog.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "QRNPFSStoreLock.h"
#include "qrnbasic.h"

namespace {

constexpr const char* kStage = "/repair.new";
constexpr const char* kRedoName = "redo";
constexpr int kRedoType = 0;

int g_interval = 25000;  // archives between two checkpoints

struct RepairRun {
    int countdown = 0;
    bool failed = false;
};
RepairRun g_run;

// log_sync, table flushes and a forced log clean: the repair's checkpoint.
int checkpoint() {
    if (log_sync() < 0 || ver_flush() < 0 || elem_flush() < 0) return -1;
    if (del_flush() < 0) return -1;
    int done = 0;
    if (log_clean(1, &done) < 0) return -1;
    if (!done) {
        err_prog(__FILE__, __LINE__, "log clean not done\n");
        return -1;
    }
    return 0;
}

// Enters every version of one archive. `rel` is the archive's relative
// storage directory ("" in the incoming directory).
int archive_process(const char* dir_path, const char* name, const char* rel, int is_new) {
    trc_print("rep", "repair archive_process(\"%s\", \"%s\", \"%s\", %d)\n", dir_path, rel, name, is_new);
    arch_desc* a = arch_open(dir_path, name, 0, ARCH_OPEN);
    if (!a) return -1;
    int rc = 0;
    int found = 0, deleted = 0;
    bool first_live = true;
    if (arch_first(a, 1, &found, &deleted) < 0) rc = -1;
    while (rc == 0 && found) {
        ver_record rec{};
        char elem_id[21] = {};
        int32_t size = 0, stored = 0;
        uint32_t time = 0;
        int binary = 0;
        const int64_t offset = arch_read_header(a, rec.id, elem_id, &size, &stored, &time, &binary, nullptr, nullptr);
        if (offset < 0 || offset > INT32_MAX) {
            if (offset >= 0) err_prog(__FILE__, __LINE__, "Archive \"%s/%s\": offset out of range\n", dir_path, name);
            rc = -1;
            break;
        }
        if (deleted) {
            if (del_add(rel, name) < 0) rc = -1;
        } else {
            if (first_live && !is_new) {
                elem_record* e = elem_new(elem_id, rel, name);
                if (!e) {
                    rc = -1;
                    break;
                }
                rc = elem_add(e);
                elem_free(e);
                if (rc < 0) break;
            }
            first_live = false;
            std::snprintf(rec.dir, sizeof rec.dir, "%s", rel);
            std::snprintf(rec.name, sizeof rec.name, "%s", name);
            rec.flags = (binary ? VER_FLAG_BINARY : 0) | (is_new ? VER_FLAG_NEW : 0);
            rec.offset = int32_t(offset);
            rec.size = size;
            rec.stored = stored;
            rec.time = time;
            if (ver_add(&rec) < 0) {
                rc = -1;
                break;
            }
        }
        if (arch_next(a, 1, &found, &deleted) < 0) rc = -1;
    }
    if (arch_close(a, nullptr) < 0) rc = -1;
    if (rc < 0) return -1;
    if (--g_run.countdown <= 0) {
        if (checkpoint() < 0) return -1;
        g_run.countdown = g_interval;
    }
    return 0;
}

int tree_callback(const char* leaf_path, const char* rel_path, const char* name) {
    return archive_process(leaf_path, name, rel_path, 0);
}

int incoming_callback(const char* name, int64_t, void*) {
    // Names the classifier and the writer leave half-made (".tmp" and the
    // like) are not archives of the incoming directory.
    if (!dir_archive_name_valid(name)) return 0;
    return archive_process(ic_path(), name, "", 1);
}

int repair_run(const char* stage, const char* files_dir) {
    g_run.countdown = g_interval;
    if (dir_repair(stage, files_dir, tree_callback) < 0) return -1;
    if (ic_scan(incoming_callback, nullptr) < 0) return -1;
    return checkpoint();
}

// Every plain file of `from` moved into `to` under the same name.
int move_files(const std::string& from, const std::string& to) {
    DIR* d = ::opendir(from.c_str());
    if (!d) {
        sys_error(__FILE__, __LINE__, SYS_LIST_DIR, from.c_str());
        return -1;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const std::string& n : names)
        if (fs_elem_rename((from + "/" + n).c_str(), (to + "/" + n).c_str(), 0) < 0) return -1;
    return pfs_io::sync_dir(to.c_str());
}

}  // namespace

void repair_set_checkpoint_interval(int archives) { g_interval = archives > 0 ? archives : 25000; }

int fs_write_marker(const char* path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        sys_error(__FILE__, __LINE__, SYS_OPEN_WRITE, path);
        return -1;
    }
    if (::fsync(fd) < 0) {
        sys_error(__FILE__, __LINE__, SYS_WRITE, path);
        ::close(fd);
        ::unlink(path);
        return -1;
    }
    if (::close(fd) < 0) {
        sys_error(__FILE__, __LINE__, SYS_CLOSE, path);
        ::unlink(path);
        return -1;
    }
    return pfs_io::sync_parent(path);
}

int srv_repair(const char* data_dir, const char* files_dir) {
    fs_error(__FILE__, __LINE__, FS_REPAIR);
    const std::string data = data_dir;
    const std::string stage = data + kStage;
    StoreLock lock(data + "/log");
    if (!lock.ok()) return -1;
    if (sem_start(0) < 0) return -1;
    if (shm_start(0, nullptr) < 0) {
        sem_stop();
        return -1;
    }
    // A stage left by an earlier repair that failed is started afresh.
    int rc = fs_remove_tree(stage.c_str(), 1);
    if (rc == 0) rc = fs_create_dir(stage.c_str(), 0);
    if (rc == 0) rc = log_format(stage.c_str());
    if (rc == 0) rc = ver_format(stage.c_str());
    if (rc == 0) rc = elem_format(stage.c_str());
    if (rc == 0) rc = del_format(stage.c_str());
    if (rc == 0) rc = fs_hook_backup_reset();
    bool log_up = false, ic_up = false, ver_up = false, elem_up = false, del_up = false;
    log_desc* redo = nullptr;
    if (rc == 0) rc = log_start(stage.c_str(), 0);
    if (rc == 0) {
        log_up = true;
        redo = log_create(kRedoName, kRedoType);
        if (!redo) rc = -1;
    }
    // Table pages are logged to the redo log, so that a failed insert is
    // undone from it; the checkpoints keep the log short.
    if (rc == 0) rc = ic_start(files_dir);
    if (rc == 0) {
        ic_up = true;
        rc = ver_start(stage.c_str(), redo);
    }
    if (rc == 0) {
        ver_up = true;
        rc = elem_start(stage.c_str(), redo);
    }
    if (rc == 0) {
        elem_up = true;
        rc = del_start(redo, stage.c_str());
    }
    if (rc == 0) {
        del_up = true;
        rc = repair_run(stage.c_str(), files_dir);
    }
    if (del_up && del_stop() < 0) rc = -1;
    if (elem_up && elem_stop() < 0) rc = -1;
    if (ver_up && ver_stop() < 0) rc = -1;
    if (ic_up) ic_stop();
    if (redo && log_delete(redo) < 0) rc = -1;
    if (log_up && log_stop() < 0) rc = -1;
    // Only a complete rebuild replaces the store's files. The marker goes
    // first, so that a store caught between two of the renames is refused at
    // the next start rather than served with tables of two origins.
    const std::string marker = data + FS_V2_MARKER;
    if (rc == 0) rc = fs_remove_file(marker.c_str(), 1);
    if (rc == 0) rc = move_files(stage, data);
    if (rc == 0) rc = fs_write_marker(marker.c_str());
    if (rc == 0) rc = fs_remove_dir(stage.c_str(), nullptr, 0);
    shm_stop();
    sem_stop();
    return rc;
}

int save_restore(const char* save_file, const char* data_dir, const char* files_dir) {
    trc_print("save", "save_restore: \"%s\" \"%s\" \"%s\"\n", save_file, data_dir, files_dir);
    if (sem_start(0) < 0) return -1;
    if (shm_start(0, nullptr) < 0) {
        sem_stop();
        return -1;
    }
    // The log file is opened for writing, which takes the store's lock.
    int rc = log_start(data_dir, 0);
    const bool log_up = rc == 0;
    if (rc == 0) rc = log_recovery();
    if (rc == 0 && log_count() != 0) {
        // A store left with logs to replay is the user's situation: -recover
        // first, then the restore.
        const std::string count = std::to_string(log_count());
        err_msg("QRNFS", ERR_PART_CONTEXT, "RESTORE_LOGS", save_file, nullptr);
        err_msg("QRNFS", ERR_PART_ERROR, "RESTORE_LOGS", count.c_str(), nullptr);
        err_msg("QRNFS", ERR_PART_ADVICE, "RESTORE_LOGS", nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_ERROR);
        rc = -1;
    }
    if (rc == 0) rc = save_unpack(save_file, data_dir, files_dir);
    if (log_up && log_stop() < 0) rc = -1;
    shm_stop();
    sem_stop();
    return rc;
}
