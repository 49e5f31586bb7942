// Stand-ins for services not in the server yet; see QRNFSStandIns.h.
#include "QRNFSStandIns.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sys/socket.h>

#include "QRNFSTask.h"

#include "QRNFSError.h"
#include "QRNPFSLog.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "qrnbasic.h"

int ver_redo(const log_entry*) { return 0; }
int elem_redo(const log_entry*) { return 0; }
int dir_redo(const log_entry*) { return 0; }
int del_redo(const log_entry*) { return 0; }
int srv_recover_transactions() { return 0; }

int fn_start() { return 0; }
int fn_stop() { return 0; }
int dir_start(const char*, const char*, log_desc*) { return 0; }
int dir_stop() { return 0; }
int ic_start(const char*) { return 0; }
int ic_stop() { return 0; }
int ver_start(const char*, log_desc*) { return 0; }
int ver_stop() { return 0; }
int elem_start(const char*, log_desc*) { return 0; }
int elem_stop() { return 0; }
int del_start(log_desc*, const char*) { return 0; }
int del_stop() { return 0; }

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

// Connections of the client tasks, closed when their task is reaped.
std::mutex g_connections_mu;
std::map<task_record*, msg_connection*> g_connections;

int srv_disconnect(task_record* task, void*) {
    trc_print("task", "srv_disconnect\n");
    msg_connection* c = nullptr;
    {
        std::lock_guard lock(g_connections_mu);
        auto it = g_connections.find(task);
        if (it != g_connections.end()) {
            c = it->second;
            g_connections.erase(it);
        }
    }
    if (c) msg_srv_close(c);
    return 0;
}

// Until the protocol handlers come, a client task holds its connection until
// the peer closes it (or an abort shuts it down).
int hold_connection(task_record* task) {
    char buf[256];
    while (::recv(task->socket, buf, sizeof buf, 0) > 0) {
    }
    return 0;
}

}  // namespace

int srv_connect(int listener) {
    trc_print("task", "srv_connect: beginning\n");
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
    msg_connection* c = msg_srv_open(listener, nullptr);
    if (!c) {
        task_remove(task);
        return -1;
    }
    {
        std::lock_guard lock(g_connections_mu);
        g_connections[task] = c;
    }
    task_set_socket(task, c->sock);
    trc_print("task", "srv_connect: TASK CREATE 0x%08" PRIxPTR " 0x%08" PRIxPTR "\n", reinterpret_cast<uintptr_t>(task),
              reinterpret_cast<uintptr_t>(c));
    if (task_run(task, hold_connection) < 0) {
        srv_disconnect(task, nullptr);
        task_remove(task);
        return -1;
    }
    trc_print("verbose", "Connection from %s accepted\n", c->peer);
    return 0;
}

int vm_server_start(int* port, const char* address) { return msg_srv_start(port, address); }
void vm_server_stop(int listener) { msg_srv_stop(listener); }

int upgrade_check(const char*, const char*) { return 0; }
int srv_format(const char* data_dir, const char*) {
    // Of a new store, only the log file can be made so far.
    fs_error(__FILE__, __LINE__, FS_FORMAT);
    if (sem_start(0) < 0 || shm_start(0, nullptr) < 0) return -1;
    int rc = log_format(data_dir);
    shm_stop();
    sem_stop();
    return rc;
}
int srv_repair(const char*, const char*) { return 0; }
int save_restore(const char*, const char*, const char*) { return 0; }
