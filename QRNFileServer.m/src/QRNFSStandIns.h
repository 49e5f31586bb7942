// Services the file server's start-up, main loop and stop call, whose real
// implementations are not in the server yet. Each one here succeeds and does
// nothing (except where its comment says otherwise). The module that brings
// the real function deletes its stand-in from QRNFSStandIns.cpp, and its
// declaration from this header, in the same change.
//
//   stand-in                                 real owner
//   writer_init, writer_fini, writer_begin,
//   writer_end                               writer daemon (QRNFSWriter)
//   cl_init, cl_fini, cl_begin, cl_end,
//   cl_recovery                              classifier daemon (QRNFSClassifier)
//   clean_init, clean_fini, clean_begin,
//   clean_end, clean_recovery                cleaner daemon (QRNFSCleaner)
//   upgrade_check                            store layout check and upgrade (QRNFSUpgrade)
//   srv_repair, save_restore                 maintenance modes (QRNFSRepair)
//   writer_write                             a flush (and save) on request of an
//                                            administrator (QRNFSWriter)
#pragma once

#include <cstdint>

// The real directory tree, incoming directory and deleted list.
#include "QRNFSDDeleted.h"
#include "QRNFSDDirectory.h"
#include "QRNFSDIncoming.h"
// The real tables, archive names, server operations, transactions and -format.
#include "QRNFSDArchiveName.h"
#include "QRNFSDElement.h"
#include "QRNFSDVersion.h"
#include "QRNFSFormat.h"
#include "QRNFSServer.h"
#include "QRNFSTransaction.h"

struct log_desc;
struct task_record;

// Daemons.
int writer_init();
void writer_fini();
int writer_begin();
int writer_end();
int writer_write(const char* save_path);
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

// Store layout and maintenance modes.
int upgrade_check(const char* data_dir, const char* files_dir);
int srv_repair(const char* data_dir, const char* files_dir);
int save_restore(const char* save_file, const char* data_dir, const char* files_dir);
