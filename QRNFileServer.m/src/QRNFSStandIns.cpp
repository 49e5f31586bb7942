// Stand-ins for services not in the server yet; see QRNFSStandIns.h.
#include "QRNFSStandIns.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "qrnbasic.h"

int log_start(const char*, int) { return 0; }
int log_recovery() { return 0; }
int log_stop() { return 0; }
int log_delete(log_desc*) { return 0; }
int redo_open(log_desc** redo) {
    if (redo) *redo = nullptr;
    return 0;
}
int redo_replay(log_desc*) { return 0; }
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
std::atomic<bool> stop_requested{false};
}

int task_table_start() {
    stop_requested = false;
    return 0;
}
void task_table_stop() {}
int task_dead_process(void*) { return 0; }
int task_count(int) { return 0; }
void task_set_stop() {
    trc_print("task", "task_set_stop\n");
    stop_requested = true;
}
int task_stopping() { return stop_requested ? 1 : 0; }
void task_abort_all() {
    trc_print("task", "task_abort_all\n");
    std::fputs("File server abort\n", stderr);
    std::fflush(stderr);
    std::_Exit(126);
}
void server_unlock() {}

int srv_connect(int listener) {
    msg_connection* c = msg_srv_open(listener, nullptr);
    if (!c) return -1;
    trc_print("verbose", "Connection from %s accepted and closed (no client tasks yet)\n", c->peer);
    msg_srv_close(c);
    return 0;
}

int vm_server_start(int* port, const char* address) { return msg_srv_start(port, address); }
void vm_server_stop(int listener) { msg_srv_stop(listener); }

int upgrade_check(const char*, const char*) { return 0; }
int srv_format(const char*, const char*) { return 0; }
int srv_repair(const char*, const char*) { return 0; }
int save_restore(const char*, const char*, const char*) { return 0; }
