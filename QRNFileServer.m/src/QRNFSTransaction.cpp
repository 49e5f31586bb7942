#include "QRNFSTransaction.h"

#include <cinttypes>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "ByteOrder.h"
#include "QRNFSDDeleted.h"
#include "QRNFSDIncoming.h"
#include "QRNFSDVersion.h"
#include "QRNFSDVersionArchive.h"
#include "QRNFSHooks.h"
#include "QRNFSServer.h"
#include "QRNFSTask.h"
#include "QRNPFSLog.h"
#include "qrnbasic.h"

using base::load_u32le;
using base::store_u32le;

namespace {

constexpr const char* kTrace = "srv";

int tid(const task_record* task) { return task ? static_cast<int>(task->thread_id) : 0; }

// Where a rollback of a log began (the log's end when its state became 3),
// so that a retried rollback in the same run reads every undo record again.
// Guarded by the data lock.
std::map<int32_t, int64_t> g_rollback_start;

struct VerFree {
    void operator()(ver_record* r) const { ver_free(r); }
};
using VerPtr = std::unique_ptr<ver_record, VerFree>;

void copy_field(char* to, size_t width, const uint8_t* from) {
    std::memcpy(to, from, width);
    to[width - 1] = 0;
}

}  // namespace

void trans_encode(int32_t operation, const ver_record* v, uint8_t out[TRANS_RECORD_SIZE]) {
    std::memset(out, 0, TRANS_RECORD_SIZE);
    store_u32le(out + 0, static_cast<uint32_t>(operation));
    std::memcpy(out + 4, v->id, strnlen(v->id, 20));
    std::memcpy(out + 28, v->dir, strnlen(v->dir, 6));
    std::memcpy(out + 35, v->name, strnlen(v->name, 8));
    store_u32le(out + 44, v->flags);
    store_u32le(out + 48, static_cast<uint32_t>(v->offset));
    store_u32le(out + 52, static_cast<uint32_t>(v->size));
    store_u32le(out + 56, static_cast<uint32_t>(v->stored));
    store_u32le(out + 60, v->time);
}

void trans_decode(const uint8_t in[TRANS_RECORD_SIZE], int32_t* operation, ver_record* v) {
    std::memset(v, 0, sizeof *v);
    *operation = static_cast<int32_t>(load_u32le(in + 0));
    copy_field(v->id, sizeof v->id, in + 4);
    copy_field(v->dir, sizeof v->dir, in + 28);
    copy_field(v->name, sizeof v->name, in + 35);
    v->flags = load_u32le(in + 44);
    v->offset = static_cast<int32_t>(load_u32le(in + 48));
    v->size = static_cast<int32_t>(load_u32le(in + 52));
    v->stored = static_cast<int32_t>(load_u32le(in + 56));
    v->time = load_u32le(in + 60);
}

int trans_log_add(log_desc* log, int type, int32_t operation, const ver_record* version) {
    if (!log) return 0;
    uint8_t data[TRANS_RECORD_SIZE];
    trans_encode(operation, version, data);
    log_entry e{0, TRANS_RECORD_SIZE, data};
    return log_add(log, type, &e);
}

bool trans_name_valid(const char* name) {
    static const char* const reserved[] = {"redo", "classifier", "cleaner", "import", "ver_admin", "elem_admin"};
    const char* why = nullptr;
    const size_t n = name ? strnlen(name, LOG_NAME_MAX + 1) : 0;
    if (n == 0) why = "empty";
    else if (n > static_cast<size_t>(LOG_NAME_MAX)) why = "longer than 23 characters";
    for (size_t i = 0; !why && i < n; ++i)
        if (static_cast<unsigned char>(name[i]) < 0x20 || name[i] == 0x7F) why = "control character";
    for (const char* r : reserved)
        if (!why && std::strcmp(name, r) == 0) why = "a name the server uses itself";
    if (!why) return true;
    err_prog(__FILE__, __LINE__, "Transaction name refused: %s", why);
    return false;
}

int trans_valid(log_desc* log) {
    trc_print(kTrace, "srv trans_valid\n");
    const int t = tid(task_find(task_current_thread_id()));
    trc_print(kTrace, "%5d: VALIDATION \"%s\"\n", t, log->name);
    if (log_set_state(log, LOG_VALIDATING) < 0) return -1;
    // Every attempt reads the validation records from the log's start. A
    // log without any (a transaction that only put) has nothing to mark and
    // needs no sync here: lost in a crash, it is validated again at start,
    // with nothing to do.
    log->position = log->created;
    log_entry e{};
    int error = 0;
    if (log_read(log, &e, &error) != 1) return error ? -1 : 0;
    if (log_sync() < 0) return -1;
    log->position = log->created;
    while (log_read(log, &e, &error) == 1) {
        if (e.length != TRANS_RECORD_SIZE) {
            err_prog(__FILE__, __LINE__, "Wrong log data size (%d)\n", e.length);
            return -1;
        }
        int32_t op = 0;
        ver_record v;
        trans_decode(static_cast<const uint8_t*>(e.data), &op, &v);
        trc_print(kTrace, "%5d: VALID OPER %d \"%s\" DIR \"%s\" FILE \"%s\"\n", t, op, v.id, v.dir, v.name);
        if (op != TRANS_OP_DELETE) {
            err_prog(__FILE__, __LINE__, "Wrong transaction log operation (%d)", op);
            return -1;
        }
        if (srv_mark_deleted(&v, 1) < 0) return -1;
    }
    return error ? -1 : 0;
}

int trans_rollback(log_desc* log) {
    trc_print(kTrace, "srv trans_rollback\n");
    const int t = tid(task_find(task_current_thread_id()));
    trc_print(kTrace, "%5d: ROLLBACK \"%s\"\n", t, log->name);
    if (log->state == LOG_ROLLING_BACK) {
        // A retry reads every undo record again, from where the first attempt
        // began (a log found in this state at start is positioned there).
        auto it = g_rollback_start.find(log->id);
        if (it != g_rollback_start.end()) log->position = it->second;
    } else {
        if (log_set_state(log, LOG_ROLLING_BACK) < 0) return -1;
        g_rollback_start[log->id] = log->position;
    }
    if (log_sync() < 0) return -1;
    log_entry e{};
    int error = 0;
    while (log_read(log, &e, &error) == 1) {
        if (e.length != TRANS_RECORD_SIZE) {
            err_prog(__FILE__, __LINE__, "Wrong log data size (%d)\n", e.length);
            return -1;
        }
        int32_t op = 0;
        ver_record v;
        trans_decode(static_cast<const uint8_t*>(e.data), &op, &v);
        trc_print(kTrace, "%5d: ROLLBACK OPER %d \"%s\" DIR \"%s\" FILE \"%s\"\n", t, op, v.id, v.dir, v.name);
        switch (op) {
        case TRANS_OP_PUT_VERSION: {
            ver_record* found = nullptr;
            if (ver_lookup(v.id, &found) < 0) return -1;
            VerPtr cur(found);
            // Only the entry this put made goes: one that names the put's
            // incoming archive and is still new. An older version of the
            // same identifier stays.
            if (cur && (cur->flags & VER_FLAG_NEW) && std::strcmp(cur->name, v.name) == 0 && cur->dir[0] == 0) {
                if (ver_remove(cur->id) < 0 || fs_hook_version_removed(cur.get()) < 0) return -1;
            }
            break;
        }
        case TRANS_OP_PUT_ARCHIVE:
            if (arch_delete(ic_path(), v.name, 1) < 0) return -1;
            break;
        case TRANS_OP_DELETE: {
            ver_record* found = nullptr;
            if (ver_lookup(v.id, &found) < 0) return -1;
            VerPtr cur(found);
            if (!cur) {
                if (ver_add(&v) < 0) return -1;
                if (!(v.flags & VER_FLAG_NEW) && del_present(v.dir, v.name) && del_remove(v.dir, v.name) < 0)
                    return -1;
                if (fs_hook_version_added(&v) < 0) return -1;
            }
            break;
        }
        default: err_prog(__FILE__, __LINE__, "Wrong transaction log operation (%d)", op); break;
        }
    }
    return error ? -1 : 0;
}

namespace {

int finish_log(log_desc* log) {
    int r;
    switch (log->state) {
    case LOG_OPEN:
    case LOG_ROLLING_BACK: r = trans_rollback(log); break;
    case LOG_COMMITTED:
        // Its client had committed once and was lost before the second
        // commit: what it asked is carried out, as a second commit would.
        trc_print(kTrace, "Don't know what to do for transaction \"%s\"\n", log->name);
        err_msg("QRNFS", ERR_PART_ERROR, "TRANS_COMMITTED", log->name, nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_INFORMATION);
        r = trans_valid(log);
        break;
    case LOG_VALIDATING: r = trans_valid(log); break;
    default: err_prog(__FILE__, __LINE__, "Wrong transaction state (%d)", log->state); return -1;
    }
    if (r < 0 || log_sync() < 0) return -1;
    const int32_t id = log->id;
    if (log_delete(log) < 0) return -1;
    g_rollback_start.erase(id);
    return 0;
}

}  // namespace

int srv_transaction(task_record* task, int operation, const char* name) {
    trc_print("verbose", "Task %d: transaction(%d)\n", tid(task), operation);
    const int t = tid(task);
    const char* shown = name ? name : "";
    auto need_log = [&] {
        if (task->trans_log) return true;
        err_prog(__FILE__, __LINE__, "No transaction associated with task");
        return false;
    };
    switch (operation) {
    case TRANS_BEGIN: {
        trc_print(kTrace, "%5d: TRANS BEGIN \"%s\"\n", t, shown);
        if (task->trans_log) {
            err_prog(__FILE__, __LINE__, "Transaction already associated with task");
            return -1;
        }
        if (!trans_name_valid(name)) return -1;
        data_begin(task);
        log_desc* log = log_create(name, TRANS_LOG_TYPE);
        data_end(task);
        if (!log) return -1;
        task->trans_log = log;
        return 0;
    }
    case TRANS_COMMIT1: {
        trc_print(kTrace, "%5d: COMMIT 1 \"%s\"\n", t, shown);
        if (!need_log()) return -1;
        // The commit's group is written under the data lock; its sync runs
        // without it, shared with every client whose group it covers.
        data_begin(task);
        int64_t ticket = 0;
        const int r = log_set_state(task->trans_log, LOG_COMMITTED) < 0 || log_sync_start(&ticket) < 0 ? -1 : 0;
        data_end(task);
        return r < 0 || log_sync_wait(ticket) < 0 ? -1 : 0;
    }
    case TRANS_COMMIT2: {
        trc_print(kTrace, "%5d: COMMIT 2 \"%s\"\n", t, shown);
        if (!need_log()) return -1;
        if (task->trans_log->state == LOG_OPEN) {
            err_prog(__FILE__, __LINE__, "Commit 2 before commit 1 of transaction \"%s\"", task->trans_log->name);
            return -1;
        }
        data_begin(task);
        int r = -1;
        // The validation synced the log before marking anything; the log's
        // deletion needs no sync (a log found again at start is validated
        // again, which finds its versions already marked).
        if (trans_valid(task->trans_log) == 0 && log_delete(task->trans_log) == 0) {
            task->trans_log = nullptr;
            r = 0;
        }
        data_end(task);
        return r;
    }
    case TRANS_ROLLBACK: {
        trc_print(kTrace, "%5d: ROLLBACK \"%s\"\n", t, shown);
        if (!need_log()) return -1;
        data_begin(task);
        int r = -1;
        log_desc* log = task->trans_log;
        const int32_t id = log->id;
        if (trans_rollback(log) == 0 && log_sync() == 0 && log_delete(log) == 0) {
            task->trans_log = nullptr;
            g_rollback_start.erase(id);
            r = 0;
        }
        data_end(task);
        return r;
    }
    default: err_prog(__FILE__, __LINE__, "Wrong transaction operation (%d)", operation); return -1;
    }
}

int trans_finish(task_record* task, log_desc* log) {
    trc_print(kTrace, "srv trans_finish 0x%08" PRIxPTR "\n", reinterpret_cast<uintptr_t>(log));
    if (!log) return 0;
    data_begin(task);
    const int r = finish_log(log);
    data_end(task);
    if (r == 0 && task && task->trans_log == log) task->trans_log = nullptr;
    return r;
}

int srv_recover_transactions() {
    log_desc* cursor = nullptr;
    for (log_desc* log = log_first(TRANS_LOG_TYPE, &cursor); log;) {
        // The log goes once finished: take the next one first.
        log_desc* next = log_next(TRANS_LOG_TYPE, &cursor);
        trc_print(kTrace, "\tProcessing transaction \"%s\" log\n", log->name);
        if (trans_finish(nullptr, log) < 0) return -1;
        log = next;
    }
    return 0;
}
