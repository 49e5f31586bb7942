// Services the file server's start-up, main loop and stop call, whose real
// implementations are not in the server yet. Each one here succeeds and does
// nothing (except where its comment says otherwise). The module that brings
// the real function deletes its stand-in from QRNFSStandIns.cpp, and its
// declaration from this header, in the same change.
//
//   stand-in                                 real owner
//   ver_redo, elem_redo                      replay of one redo record by the version
//                                            table and the element table
//   srv_recover_transactions                 finishing unfinished transaction logs
//                                            at start (trans_finish per log of type 3)
//   fn_start, fn_stop                        archive-name generator (QRNFSDVersion)
//   ver_start, ver_stop                      version table (QRNFSDVersion)
//   elem_start, elem_stop                    element table (QRNFSDElement)
//   writer_init, writer_fini, writer_begin,
//   writer_end                               writer daemon (QRNFSWriter)
//   cl_init, cl_fini, cl_begin, cl_end,
//   cl_recovery                              classifier daemon (QRNFSClassifier)
//   clean_init, clean_fini, clean_begin,
//   clean_end, clean_recovery                cleaner daemon (QRNFSCleaner)
//   srv_operations_table                     the server operations (QRNFSServer); every
//                                            operation of the stand-in table fails (-1), so
//                                            that each request is answered with status -1
//   srv_connect, srv_disconnect, version_main
//                                            a client connection as a task running the
//                                            protocol against srv_operations_table (these
//                                            are whole but for the end of the client's
//                                            transaction); with no task record free, the
//                                            connection is accepted and closed
//   trans_finish                             finishing a client's transaction at its end
//   upgrade_check                            store layout check and upgrade (QRNFSUpgrade)
//   srv_format, srv_repair, save_restore     maintenance modes (QRNFSRepair); the stand-in
//                                            of srv_format makes the tree, the incoming
//                                            directory, the log file and the deleted list
#pragma once

#include <cstdint>

// The real directory tree, incoming directory and deleted list.
#include "QRNFSDDeleted.h"
#include "QRNFSDDirectory.h"
#include "QRNFSDIncoming.h"

struct log_desc;
struct task_record;

// Redo records and unfinished transactions.
struct log_entry;
int ver_redo(const log_entry* record);
int elem_redo(const log_entry* record);
int srv_recover_transactions();

// Data layer.
int fn_start();
int fn_stop();
int ver_start(const char* data_dir, log_desc* log);
int ver_stop();
int elem_start(const char* data_dir, log_desc* log);
int elem_stop();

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


// Client connections.
struct srv_operations;
extern const srv_operations srv_operations_table;
int srv_connect(int listener);
int srv_disconnect(task_record* task, void* argument);
int version_main(task_record* task);
int trans_finish(task_record* task, log_desc* log);

// Store layout and maintenance modes.
int upgrade_check(const char* data_dir, const char* files_dir);
int srv_format(const char* data_dir, const char* files_dir);
int srv_repair(const char* data_dir, const char* files_dir);
int save_restore(const char* save_file, const char* data_dir, const char* files_dir);
