// Stand-ins for services not in the server yet; see QRNFSStandIns.h.
#include "QRNFSStandIns.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "QRNFCSServer.h"
#include "QRNFSDDeleted.h"
#include "QRNFSDDirectory.h"
#include "QRNFSDIncoming.h"
#include "QRNFSOperations.h"
#include "QRNFSProtocol.h"
#include "QRNFSTask.h"

#include "QRNFSError.h"
#include "QRNPFSLog.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "qrnbasic.h"

int ver_redo(const log_entry*) { return 0; }
int elem_redo(const log_entry*) { return 0; }
int srv_recover_transactions() { return 0; }

int fn_start() { return 0; }
int fn_stop() { return 0; }
int ver_start(const char*, log_desc*) { return 0; }
int ver_stop() { return 0; }
int elem_start(const char*, log_desc*) { return 0; }
int elem_stop() { return 0; }

int writer_init() { return 0; }
void writer_fini() {}
int writer_begin() { return 0; }
int writer_end() { return 0; }
int cl_init(const char*) { return 0; }
void cl_fini() {}
int cl_begin() { return 0; }
void cl_end() {}
int cl_recovery() { return 0; }
int clean_init(const char*) { return 0; }
void clean_fini() {}
int clean_begin() { return 0; }
void clean_end() {}
int clean_recovery() { return 0; }

namespace {

int no_admin(task_record*, int, const char*) { return -1; }
int no_elements(task_record*, srv_elem_sender, void*) { return -1; }
int no_resources(task_record*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*) { return -1; }
int no_tasks(task_record*, srv_task_sender, void*) { return -1; }
int no_versions(task_record*, srv_ver_sender, void*) { return -1; }
int no_context(task_record*, const char*, const char*, const char*, int32_t, uint32_t) { return -1; }
int no_names(task_record*, int, char**) { return -1; }
int no_state(task_record*, int*, int*) { return -1; }
int no_status(task_record*, int) { return -1; }
int no_put_clean(task_record*, int, int) { return 0; }
int no_transaction(task_record*, int, const char*) { return -1; }
int no_read_open(int, char**, int*, int32_t*, uint32_t*, task_record*) { return -1; }
int no_item(int, task_record*) { return -1; }
int no_read(int, char**, int, int*, task_record*) { return -1; }
void no_write_null(int, task_record*) {}
int no_write_open(int, const char*, int, int32_t, uint32_t, task_record*) { return -1; }
int no_write(int, const char*, int32_t, int32_t, task_record*) { return -1; }

}  // namespace

const srv_operations srv_operations_table{
    no_admin,     no_elements, no_resources, no_tasks,       no_versions, no_context,    no_names,      no_names,
    no_names,     no_names,    no_state,     no_status,      no_put_clean, no_transaction, no_read_open, no_item,
    no_read,      no_write_null, no_write_open, no_item,     no_write,    no_read_open,
};

int trans_finish(task_record*, log_desc*) { return 0; }

int srv_disconnect(task_record* task, void*) {
    trc_print("srv", "srv_disconnect\n");
    std::unique_ptr<proto_state> p(task->proto);
    task->proto = nullptr;
    if (p && p->connection) vm_server_close(p->connection);  // its end failed
    return 0;
}

int version_main(task_record* task) {
    trc_print("srv", "srv version_main\n");
    int code = 0;
    if (proto_run(task->proto) < 0) {
        trc_print("srv", "%5" PRId64 ": PROTO ERROR\n", task->thread_id);
        code = 1;
    }
    task_set_socket(task, -1);  // the connection closes now: an abort must not reach a reused descriptor
    if (proto_end(task->proto) < 0) code = 2;
    if (trans_finish(task, task->trans_log) < 0) {
        trc_print("srv", "%5" PRId64 ": trans_finish FATAL ERROR\n", task->thread_id);
        code = 3;
    }
    if (code != 0) err_display();
    return code;
}

int srv_connect(int listener) {
    trc_print("srv", "srv_connect: beginning\n");
    task_record* task = task_create(0, srv_disconnect);
    if (!task) {
        // Every task record is taken (reported by task_create). The
        // connection is still taken off the listener and closed: left
        // waiting, it would wake the accept loop again at once, forever.
        if (msg_connection* c = msg_srv_open(listener, nullptr)) {
            trc_print("verbose", "Connection from %s closed: no free task\n", c->peer);
            msg_srv_close(c);
        }
        return -1;
    }
    auto state = std::make_unique<proto_state>();
    if (proto_begin(state.get(), listener, &srv_operations_table, task) < 0) {
        task_remove(task);
        return -1;
    }
    msg_connection* c = state->connection;
    task->proto = state.release();
    task_set_socket(task, c->sock);
    trc_print("srv", "srv_connect: TASK CREATE 0x%08" PRIxPTR " 0x%08" PRIxPTR "\n", reinterpret_cast<uintptr_t>(task),
              reinterpret_cast<uintptr_t>(c));
    trc_print("verbose", "Connection from %s accepted\n", c->peer);
    if (task_run(task, version_main) < 0) {
        task_set_socket(task, -1);
        proto_end(task->proto);
        srv_disconnect(task, nullptr);
        task_remove(task);
        return -1;
    }
    return 0;
}

int upgrade_check(const char*, const char*) { return 0; }
int srv_format(const char* data_dir, const char* files_dir) {
    // Of a new store, the directory tree, the incoming directory, the log
    // file and the deleted list can be made so far.
    fs_error(__FILE__, __LINE__, FS_FORMAT);
    if (sem_start(0) < 0 || shm_start(0, nullptr) < 0) return -1;
    int rc = dir_format(data_dir, files_dir);
    if (rc == 0) rc = ic_format(files_dir);
    if (rc == 0) rc = log_format(data_dir);
    if (rc == 0) rc = del_format(data_dir);
    shm_stop();
    sem_stop();
    return rc;
}
int srv_repair(const char*, const char*) { return 0; }
int save_restore(const char*, const char*, const char*) { return 0; }
