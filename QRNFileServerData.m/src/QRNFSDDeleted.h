// The deleted list: the archives that hold deleted versions and wait for the
// cleaner. It is kept in memory as a hash set, changed through redo records
// of kind 4 in the redo log, and persisted as the journal "/deleted" of the
// data directory (little-endian):
//   0   4   format: 1
//   4   4   committed length L of the entry area (a multiple of 20)
//   8   L   entries of 20 bytes: operation (4 bytes: 0 add, 1 remove),
//           directory (7 bytes), archive name (9 bytes)
// Bytes after 8 + L were never committed and are written over by the next
// append. A redo record holds the same 20 bytes as an entry.
//
// Loading the journal and replaying redo records follow the same rule: the
// last operation on each archive wins, so an entry seen twice, or a remove of
// an archive already gone, changes nothing.
//
// Everything runs under the data lock.
#pragma once

#include <cstdint>

struct log_desc;
struct log_entry;

constexpr int DEL_RECORD_SIZE = 20;
constexpr int DEL_LOG_IDENT = 4;
constexpr int DEL_HASH_SIZE = 65536;
constexpr int DEL_CHUNK_ENTRIES = 204;

enum : int32_t {
    DEL_OP_ADD = 0,
    DEL_OP_REMOVE = 1,
};

// One archive of the list (in the shared region).
struct del_record {
    del_record* next;  // next in the same bucket
    char dir[7];       // relative storage directory, zero-terminated
    char name[9];      // archive name, zero-terminated
};

struct del_iterator {
    int bucket = 0;
    del_record* next = nullptr;
};

// Bucket of an archive: 17 x (sum of the directory's and the name's
// characters, signed 8-bit), AND 0xFFFF.
int del_hash(const char* dir, const char* name);

int del_format(const char* data_dir);
int del_start(log_desc* log, const char* data_dir);
int del_stop();
int del_add(const char* dir, const char* name);
int del_remove(const char* dir, const char* name);
// Buckets from the last down to the first, each from its front.
del_record* del_first(del_iterator* it);
del_record* del_next(del_iterator* it);
using del_walk_function = int (*)(const del_record* entry, void* user);
// A negative result of the function stops the walk with -1.
int del_walk(del_walk_function function, void* user);
int del_count();
bool del_present(const char* dir, const char* name);
// Appends the changes of the redo log to the journal and commits them.
int del_flush();
int del_redo(const log_entry* record);
// Empties the journal and the list.
int del_clear();
