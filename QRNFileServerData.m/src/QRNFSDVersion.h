// The version record: where and how one version is stored. The version table
// ("/versions" of the data directory) maps a content identifier (the 20
// characters, the B-tree key) to the record's 36 data bytes.
//
// Data bytes, integers little-endian:
//    0  7  storage directory of the archive (at most 6 characters and a zero
//          byte; empty while the version lies in the incoming directory)
//    7  9  archive name (8 characters and a zero byte)
//   16  4  flags: bit 0 binary, bit 1 new (not classified yet)
//   20  4  data offset in the archive
//   24  4  size of the plain version
//   28  4  stored (compressed) length
//   32  4  time of the version (seconds since 1970)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct log_desc;
struct log_entry;

inline constexpr int VER_DATA_SIZE = 36;
inline constexpr int VER_LOG_KIND = 0;  // log record kind of the table's page changes
inline constexpr uint32_t VER_FLAG_BINARY = 1;
inline constexpr uint32_t VER_FLAG_NEW = 2;

// In memory (60 bytes).
struct ver_record {
    char id[21];   // content identifier and a zero byte
    char pad[3];
    char dir[7];   // storage directory, zero-terminated
    char name[9];  // archive name, zero-terminated
    uint32_t flags;
    int32_t offset;
    int32_t size;
    int32_t stored;
    uint32_t time;
};
static_assert(sizeof(ver_record) == 60);
static_assert(offsetof(ver_record, dir) == 24 && offsetof(ver_record, name) == 31);
static_assert(offsetof(ver_record, flags) == 40 && offsetof(ver_record, time) == 56);

// A new record (base library memory): the identifier (the null ident when
// `content_id` is null), flags new, directory and name empty, numbers 0.
// Null when memory runs out (reported).
ver_record* ver_new(const char* content_id);
void ver_free(ver_record* record);

// The table's data bytes of a record, and back. Text fields are kept within
// their widths and always end with a zero byte.
void ver_to_data(const ver_record* record, uint8_t data[VER_DATA_SIZE]);
void ver_from_data(ver_record* record, const uint8_t data[VER_DATA_SIZE]);

// The record as the trace prints it ("ID ... DIR ... NAME ... BIN ... OFFSET
// ... SIZE ... TIME ...").
void ver_trace(const char* component, const ver_record* record);

// --- the version table ------------------------------------------------------
// All return 0 or -1 unless stated. The table is one per process, used under
// the data lock.

// Creates an empty "/versions" table in the data directory.
int ver_format(const char* data_dir);
// Opens "/versions" (its page changes go to `log` as records of kind 0).
int ver_start(const char* data_dir, log_desc* log);
int ver_stop();

// Inserts a record; an identifier already present is an error ("Duplicate key").
int ver_add(const ver_record* record);
// Inserts or replaces.
int ver_update(const ver_record* record);
// Removes the identifier (a record's `id` will do).
int ver_remove(const char* content_id);
// *record: a new record holding the stored data (the caller frees it with
// ver_free), or null when the identifier is absent.
int ver_lookup(const char* content_id, ver_record** record);
int ver_flush();

// --- may these bytes go ------------------------------------------------------
// Whether the bytes of one archive may go (an incoming archive deleted, or
// versions cut out of an archive as the cleaner rewrites it). What proves a
// version dead is the archive itself: the deleted mark in both copies of its
// record. A table's silence proves nothing (a table may be damaged, stale or
// restored), so the answer is yes only when
// - the caller's verified walk proved every record of the archive (none
//   left out, no bytes that are no version, from block 0 to the end of the
//   file) and `met` lists every version it met (content identifier, data
//   offset, and `gone` when both copies of its record mark it deleted);
// - every version met is gone, or is one that `settled` says lives on whole
//   elsewhere (copied into the rewritten archive);
// - and the version table places no other version there: a listing of a
//   version at an offset the walk did not meet keeps the bytes as well.
// Without `met` (a walk that could not prove every record) the answer is no. 1 may go; 0
// not (*held: the versions that keep it, comma-separated, or what keeps it);
// -1 when the table cannot be read (reported): the bytes stay.
struct ver_met {
    std::string id;
    int64_t offset = 0;
    bool gone = false;  // both copies of its record mark it deleted
};
int ver_archive_may_go(const char* dir, const char* name, const std::vector<ver_met>* met,
                       const std::function<bool(const ver_met& m)>& settled, std::string* held);
// Whether the record places its version in that archive (see above).
bool ver_placed_in(const ver_record* record, const char* dir, const char* name);
// The version table as a walk of the archive `dir`/`name` asks it (the
// walk's table, arch_walk): 1 when the table places this version there at
// this offset with this size and stored length (a stored length unknown on
// either side matches), 0 when not, -1 when the table cannot be read.
std::function<int(const char* content_id, int64_t offset, int32_t size, int32_t stored)> ver_walk_table(
    const char* dir, const char* name);

// Replays one logged page change of the table.
int ver_redo(const log_entry* record);
// Calls fn with every record in key order (one record buffer, reused); a
// negative result stops the walk with -1.
using ver_walk_fn = int (*)(ver_record* record, void* user);
int ver_walk(ver_walk_fn fn, void* user);
// Appends the table file to a save file under the name "versions".
int ver_save(int save_handle, const char* save_path);
// Reads the file "/versions" of `data_dir` whole without opening the table
// (fsd_table::check): 0 sound, 1 damaged (*damage says how), -1 when fn fails.
int ver_check_file(const char* data_dir, ver_walk_fn fn, void* user, std::string* damage);
int ver_print();
// Reads and checks every page of the table (bt_check): 0, or -1 with the
// damage reported as a damaged table.
int ver_check();
// Before a record's folder and archive name become a path: 0 when they are
// ones the store writes (for a new version only the name counts); otherwise
// the table is reported as damaged, naming the version, and -1.
int ver_fields_check(const ver_record* record);
