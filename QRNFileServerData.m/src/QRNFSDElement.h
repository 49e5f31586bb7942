// The element record: the archive that holds an element's classified
// versions. The element table ("/elements" of the data directory) maps an
// element identifier (the 20 characters, the B-tree key) to the record's 16
// data bytes: the storage directory (7 bytes, zero-terminated) and the archive
// name (9 bytes, zero-terminated).
#pragma once

#include <cstddef>
#include <cstdint>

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
