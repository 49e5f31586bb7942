// Services the file server's start-up, main loop and stop call, whose real
// implementations are not in the server yet. Each one here succeeds and does
// nothing (except where its comment says otherwise). The module that brings
// the real function deletes its stand-in from QRNFSStandIns.cpp, and its
// declaration from this header, in the same change.
//
//   stand-in                                 real owner
//   log_start, log_recovery, log_stop,
//   log_delete                               write-ahead log (QRNPFSLog)
//   redo_open, redo_replay                   the server's redo log over the log file
//   srv_recover_transactions                 finishing unfinished transaction logs
//                                            at start (trans_finish per log of type 3)
//   fn_start, fn_stop                        archive-name generator (QRNFSDVersion)
//   dir_start, dir_stop                      storage directory tree (QRNFSDDirectory)
//   ic_start, ic_stop                        incoming directory (QRNFSDIncoming)
//   ver_start, ver_stop                      version table (QRNFSDVersion)
//   elem_start, elem_stop                    element table (QRNFSDElement)
//   del_start, del_stop                      deleted list (QRNFSDDeleted)
//   writer_init, writer_fini, writer_begin,
//   writer_end                               writer daemon (QRNFSWriter)
//   cl_init, cl_fini, cl_begin, cl_end,
//   cl_recovery                              classifier daemon (QRNFSClassifier)
//   clean_init, clean_fini, clean_begin,
//   clean_end, clean_recovery                cleaner daemon (QRNFSCleaner)
//   task_table_start, task_table_stop,
//   task_dead_process, task_count,
//   task_set_stop, task_stopping,
//   task_abort_all, server_unlock            tasks and locks (QRNFSTask)
//   srv_connect                              a client connection as a task (QRNFSServer);
//                                            the stand-in accepts the connection and closes it
//   vm_server_start, vm_server_stop          version-message server (QRNFCSServer); the
//                                            stand-in starts the listener, registers no codec
//   upgrade_check                            store layout check and upgrade (QRNFSUpgrade)
//   srv_format, srv_repair, save_restore     maintenance modes (QRNFSRepair)
#pragma once

#include <cstdint>

struct log_desc;
struct task_record;

// Write-ahead log and the redo log.
int log_start(const char* data_dir, int read_only);
int log_recovery();
int log_stop();
int log_delete(log_desc* log);
int redo_open(log_desc** redo);
int redo_replay(log_desc* redo);
int srv_recover_transactions();

// Data layer.
int fn_start();
int fn_stop();
int dir_start(const char* data_dir, const char* files_dir, log_desc* log);
int dir_stop();
int ic_start(const char* files_dir);
int ic_stop();
int ver_start(const char* data_dir, log_desc* log);
int ver_stop();
int elem_start(const char* data_dir, log_desc* log);
int elem_stop();
int del_start(log_desc* log, const char* data_dir);
int del_stop();

// Daemons.
int writer_init();
void writer_fini();
int writer_begin();
int writer_end();
int cl_init(const char* files_dir);
void cl_fini();
int cl_begin();
void cl_end();
int cl_recovery();
int clean_init(const char* files_dir);
void clean_fini();
int clean_begin();
void clean_end();
int clean_recovery();

// Tasks and locks.
int task_table_start();
void task_table_stop();
int task_dead_process(void* argument);
int task_count(int flags);
void task_set_stop();
int task_stopping();
[[noreturn]] void task_abort_all();
void server_unlock();

// Client connections and the message server.
int srv_connect(int listener);
int vm_server_start(int* port, const char* address);
void vm_server_stop(int listener);

// Store layout and maintenance modes.
int upgrade_check(const char* data_dir, const char* files_dir);
int srv_format(const char* data_dir, const char* files_dir);
int srv_repair(const char* data_dir, const char* files_dir);
int save_restore(const char* save_file, const char* data_dir, const char* files_dir);
