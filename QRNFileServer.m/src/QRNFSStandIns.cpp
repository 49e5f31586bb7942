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

int writer_init() { return 0; }
void writer_fini() {}
int writer_begin() { return 0; }
int writer_end() { return 0; }
int writer_write(const char*) {
    // Until the writer daemon is in the server, an administrator's save is
    // refused rather than answered as done.
    err_prog(__FILE__, __LINE__, "Saves are not available in this server");
    return -1;
}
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

int upgrade_check(const char*, const char*) { return 0; }
int srv_repair(const char*, const char*) { return 0; }
int save_restore(const char*, const char*, const char*) { return 0; }
