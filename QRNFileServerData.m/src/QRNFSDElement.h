// The element record: the archive that holds an element's classified
// versions. The element table ("/elements" of the data directory) maps an
// element identifier (the 20 characters, the B-tree key) to the record's 16
// data bytes: the storage directory (7 bytes, zero-terminated) and the archive
// name (9 bytes, zero-terminated).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct log_desc;
struct log_entry;

inline constexpr int ELEM_DATA_SIZE = 16;
inline constexpr int ELEM_LOG_KIND = 1;

// In memory (37 bytes).
struct elem_record {
    char id[21];   // element identifier and a zero byte
    char dir[7];   // storage directory, zero-terminated
    char name[9];  // archive name, zero-terminated
};
static_assert(sizeof(elem_record) == 37);
static_assert(offsetof(elem_record, dir) == 21 && offsetof(elem_record, name) == 28);

// A new record with the element identifier (null ident when null), the
// directory and the archive name (empty when null; cut to their widths).
elem_record* elem_new(const char* elem_id, const char* dir, const char* name);
void elem_free(elem_record* record);

void elem_to_data(const elem_record* record, uint8_t data[ELEM_DATA_SIZE]);
void elem_from_data(elem_record* record, const uint8_t data[ELEM_DATA_SIZE]);

void elem_trace(const char* component, const elem_record* record);

// --- the element table ------------------------------------------------------
// As the version table, on "/elements" (log records of kind 1). There is no
// update: an element's archive changes by removing and adding its record.
int elem_format(const char* data_dir);
int elem_start(const char* data_dir, log_desc* log);
int elem_stop();
int elem_add(const elem_record* record);
int elem_remove(const char* elem_id);
int elem_lookup(const char* elem_id, elem_record** record);
int elem_flush();
int elem_redo(const log_entry* record);
using elem_walk_fn = int (*)(elem_record* record, void* user);
int elem_walk(elem_walk_fn fn, void* user);
// Appends the table file to a save file under the name "elements".
int elem_save(int save_handle, const char* save_path);
// The same check as ver_check_file, of the file "/elements".
int elem_check_file(const char* data_dir, std::string* damage);
// The same, calling `fn` with every record read, in key order, up to the
// damage.
int elem_check_file(const char* data_dir, elem_walk_fn fn, void* user, std::string* damage);
int elem_print();
// As ver_check and ver_fields_check, for the element table.
int elem_check();
int elem_fields_check(const elem_record* record);
