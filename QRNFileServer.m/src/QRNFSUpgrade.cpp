#include "QRNFSUpgrade.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "ByteOrder.h"
#include "QRNFSDDeleted.h"
#include "QRNFSDElement.h"
#include "QRNFSDVersion.h"
#include "QRNFSError.h"
#include "QRNFSFormat.h"
#include "QRNFSRepair.h"
#include "QRNPFSBTree.h"
#include "QRNPFSFileSystem.h"
#include "QRNPFSLog.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "qrnbasic.h"

namespace {

constexpr int kV1VersionSize = 32;
constexpr int kIdSize = 20;
constexpr const char* kLogName = "upgrade";

// A text of at most width - 1 characters, terminated within its width, copied
// into a zero-filled field of the same width.
bool copy_text(uint8_t* to, const uint8_t* from, int width) {
    const void* nul = std::memchr(from, 0, size_t(width));
    if (!nul) return false;
    std::memset(to, 0, size_t(width));
    std::memcpy(to, from, size_t(static_cast<const uint8_t*>(nul) - from));
    return true;
}

struct Convert {
    bt_desc* to = nullptr;
    const char* path = nullptr;   // of the old tree, for messages
    bool versions = false;
    std::vector<uint8_t> del;     // deleted-list records (elements only)
    int count = 0;
};

int convert_entry(const void* key, const void* data, void* user) {
    Convert& c = *static_cast<Convert*>(user);
    const int klen = bt_string_length(key);
    const int dlen = bt_string_length(data);
    const uint8_t* d = bt_string_bytes(data);
    uint8_t out[VER_DATA_SIZE] = {};
    int out_size = 0;
    bool ok = klen == kIdSize;
    if (ok && c.versions && dlen == kV1VersionSize) {
        // name 9, dir 7, flags, offset, size, time -> dir 7, name 9, flags,
        // offset, size, stored (-1: unknown), time
        ok = copy_text(out, d + 9, 7) && copy_text(out + 7, d, 9);
        std::memcpy(out + 16, d + 16, 12);
        base::store_u32le(out + 28, 0xFFFFFFFFu);
        std::memcpy(out + 32, d + 28, 4);
        out_size = VER_DATA_SIZE;
    } else if (ok && dlen == (c.versions ? VER_DATA_SIZE : ELEM_DATA_SIZE)) {
        // Already in the second layout (an upgrade run again after a crash)
        // or an element entry, whose fields keep their places.
        ok = copy_text(out, d, 7) && copy_text(out + 7, d + 7, 9);
        std::memcpy(out + 16, d + 16, size_t(dlen - 16));
        out_size = dlen;
    } else {
        ok = false;
    }
    if (!ok) {
        err_prog(__FILE__, __LINE__, "Entry %d of \"%s\" is not a table entry of either layout\n", c.count, c.path);
        return -1;
    }
    if (!c.versions) {
        uint8_t rec[DEL_RECORD_SIZE] = {};
        base::store_u32le(rec, uint32_t(DEL_OP_ADD));
        std::memcpy(rec + 4, out, 16);
        c.del.insert(c.del.end(), rec, rec + DEL_RECORD_SIZE);
    }
    const std::vector<unsigned char> k(static_cast<const unsigned char*>(key),
                                       static_cast<const unsigned char*>(key) + 4 + klen);
    const std::vector<unsigned char> v = bt_string({reinterpret_cast<const char*>(out), size_t(out_size)});
    c.count++;
    return bt_insert(c.to, k.data(), v.data(), 0);
}

// Converts one tree into "<path>.new". Its page changes go to a log of their
// own, cleaned after each table.
int convert_tree(const std::string& path, int kind, bool versions, std::vector<uint8_t>* del) {
    const std::string tmp = path + ".new";
    bt_desc* from = bt_open(path.c_str(), 1, kind);
    if (!from) return -1;
    int rc = bt_create(tmp.c_str());
    bt_desc* to = rc == 0 ? bt_open(tmp.c_str(), 0, kind) : nullptr;
    log_desc* log = to ? log_create(kLogName, 0) : nullptr;
    if (!log) rc = -1;
    if (rc == 0) rc = bt_set_log(to, log);
    Convert c;
    c.to = to;
    c.path = path.c_str();
    c.versions = versions;
    if (rc == 0) {
        const std::vector<unsigned char> none = bt_string("");
        rc = bt_walk(from, none.data(), convert_entry, &c);
    }
    if (rc == 0) rc = log_sync();
    if (to && bt_close(to) < 0) rc = -1;
    if (log && log_delete(log) < 0) rc = -1;
    int done = 0;
    if (rc == 0 && log_clean(1, &done) < 0) rc = -1;
    if (bt_close(from) < 0) rc = -1;
    if (rc < 0) {
        fs_remove_file(tmp.c_str(), 1);
        return -1;
    }
    if (del) *del = std::move(c.del);
    return 0;
}

// "<data>/deleted.new": every element's archive, so that the cleaner rewrites
// each of them in the second layout.
int write_deleted(const std::string& path, const std::vector<uint8_t>& records) {
    FILE* f = std::fopen(path.c_str(), "w+b");
    if (!f) {
        sys_error(__FILE__, __LINE__, SYS_OPEN_WRITE, path.c_str());
        return -1;
    }
    uint8_t head[8];
    base::store_u32le(head, 1);
    base::store_u32le(head + 4, 0);
    bool ok = std::fwrite(head, 1, 8, f) == 8 &&
              (records.empty() || std::fwrite(records.data(), 1, records.size(), f) == records.size());
    if (ok) {
        base::store_u32le(head + 4, uint32_t(records.size()));
        ok = std::fseek(f, 4, SEEK_SET) == 0 && std::fwrite(head + 4, 1, 4, f) == 4 && std::fflush(f) == 0 &&
             ::fsync(fileno(f)) == 0;
    }
    if (!ok) {
        if (std::ferror(f))
            sys_error(__FILE__, __LINE__, SYS_WRITE, path.c_str());
        else
            fs_error(__FILE__, __LINE__, FS_WRITE, path.c_str());
    }
    if (std::fclose(f) != 0 && ok) {
        sys_error(__FILE__, __LINE__, SYS_CLOSE, path.c_str());
        ok = false;
    }
    if (!ok) {
        std::remove(path.c_str());
        return -1;
    }
    return 0;
}

// access(2) as the check of a marker: 1 present, 0 absent, -1 error.
int present(const std::string& path) {
    int result = 0;
    if (fs_elem_access(path.c_str(), 0, &result) < 0) {
        sys_error(__FILE__, __LINE__, SYS_STAT, path.c_str());
        return -1;
    }
    return result ? 1 : 0;
}

}  // namespace

int upgrade_v1_v2(const char* data_dir) {
    trc_print("verbose", "upgrade v1 -> v2\n");
    const std::string data = data_dir;
    std::vector<uint8_t> del;
    if (convert_tree(data + "/versions", VER_LOG_KIND, true, nullptr) < 0) return -1;
    if (convert_tree(data + "/elements", ELEM_LOG_KIND, false, &del) < 0) return -1;
    if (write_deleted(data + "/deleted.new", del) < 0) return -1;
    // The new files replace the old ones; "/save" goes last, so that a crash
    // before the end leaves a store that is upgraded again at the next start.
    for (const char* f : {"/versions", "/elements", "/deleted"}) {
        const std::string from = data + f + ".new";
        if (fs_elem_rename(from.c_str(), (data + f).c_str(), 1) < 0) return -1;
    }
    if (fs_write_marker((data + FS_V2_MARKER).c_str()) < 0) return -1;
    return fs_remove_file((data + FS_V1_SAVE).c_str(), 0);
}

int upgrade_check(const char* data_dir, const char*) {
    trc_print("verbose", "upgrade\n");
    const std::string data = data_dir;
    if (fs_store_present(data_dir) < 0) return -1;
    if (sem_start(0) < 0) return -1;
    if (shm_start(0, nullptr) < 0) {
        sem_stop();
        return -1;
    }
    int rc = log_start(data_dir, 0);
    const bool log_up = rc == 0;
    bool bt_up = false;
    if (rc == 0) {
        rc = bt_begin();
        bt_up = rc == 0;
    }
    if (rc == 0) rc = log_recovery();
    if (rc == 0) {
        const int save = present(data + FS_V1_SAVE);
        if (save < 0) {
            rc = -1;
        } else if (save) {
            if (log_count() != 0) {
                fs_error(__FILE__, __LINE__, FS_UPGRADE1, data_dir);
                rc = -1;
            } else {
                rc = upgrade_v1_v2(data_dir);
            }
        }
    }
    if (rc == 0) {
        const int v2 = present(data + FS_V2_MARKER);
        if (v2 < 0) {
            rc = -1;
        } else if (!v2) {
            // A -repair or -restore cut short between its renames leaves its
            // stage behind: running it again finishes the work.
            const int repairing = present(data + "/repair.new");
            const int restoring = repairing > 0 ? 0 : present(data + "/restore.new");
            if (repairing < 0 || restoring < 0) {
                rc = -1;
            } else if (repairing || restoring) {
                const char* command = repairing ? "-repair" : "-restore";
                err_msg("QRNFS", ERR_PART_CONTEXT, "UPGRADE2", nullptr);
                err_msg("QRNFS", ERR_PART_ERROR, "CUT_SHORT", command, nullptr);
                err_msg("QRNFS", ERR_PART_ADVICE, repairing ? "CUT_SHORT_REPAIR" : "CUT_SHORT_RESTORE", nullptr);
                err_msg_record(__FILE__, __LINE__, ERR_ERROR);
                rc = -1;
            } else {
                fs_error(__FILE__, __LINE__, FS_UPGRADE2, data_dir);
                rc = -1;
            }
        }
    }
    if (bt_up) bt_end();
    if (log_up && log_stop() < 0) rc = -1;
    shm_stop();
    sem_stop();
    if (rc == 0) trc_print("verbose", "upgrade done\n");
    return rc;
}
