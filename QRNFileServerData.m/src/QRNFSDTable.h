// The common part of the version and element tables: a logged B-tree keyed by
// the 20 characters of an identifier, with data of one fixed size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct bt_desc;
struct log_desc;
struct log_entry;

namespace fsd_table {

// Copies a zero-terminated text into a field of `width` bytes, cut to
// width - 1 characters, the rest zero. A null text leaves the field empty.
void put_text(char* field, size_t width, const char* text);

struct Table {
    Table(const char* file_name, const char* save_name, int record_kind, int size)
        : file(file_name), save(save_name), kind(record_kind), data_size(size) {}
    const char* file;   // "/versions", "/elements"
    const char* save;   // name in a save file
    int kind;           // log record kind
    int data_size;      // bytes of data per identifier
    bt_desc* tree = nullptr;
    std::string path;   // of the open table file
};

int format(Table& t, const char* data_dir);
int start(Table& t, const char* data_dir, log_desc* log);
int stop(Table& t);
// Inserts (replace 0: an existing identifier is an error) or replaces.
int put(Table& t, const char* id, const uint8_t* data, int replace);
int remove(Table& t, const char* id);
// *found 1 with `data` filled; a stored entry of another size is an error.
int lookup(Table& t, const char* id, uint8_t* data, int* found);
int flush(Table& t);
int redo(Table& t, const log_entry* record);
// fn(identifier with its zero byte, data, user); negative stops with -1.
using walk_fn = int (*)(const char* id, const uint8_t* data, void* user);
int walk(Table& t, walk_fn fn, void* user);
int save(Table& t, int save_handle, const char* save_path);
// Every page of the table read and checked (bt_check); 0, or -1 with the
// damage reported.
int check(Table& t);
// 0 when the folder and archive name of the entry `id` are ones the store
// writes (fn_fields_sound); otherwise the table is reported as damaged,
// naming the entry and the fields, and -1.
int check_fields(const Table& t, const char* id, const char* dir, const char* name, bool incoming);
// Reads the table file of `t` in `data_dir` whole, without opening the table
// itself: read-only, every page, every key of an identifier's length and
// greater than the one before, every data of the table's size, fn called for
// each entry until the damage (fn may be null), then the whole tree checked
// (bt_check). 0 when all of it holds, 1 when
// it does not (*damage says what, in words for a user; nothing is reported,
// the details are traced under "damaged"), -1 when fn fails.
int check(const Table& t, const char* data_dir, walk_fn fn, void* user, std::string* damage);
int print(Table& t);

}  // namespace fsd_table
