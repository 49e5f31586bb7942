// B-tree files: byte-string keys mapped to byte-string data in key order, in
// 4096-byte pages of a page-cache file.
//
// Every change to a page is a logged page operation (a record in the tree's
// log, written before the change reaches the page); an insert or a remove is
// atomic: it sets the log's mark and, when a step fails, is undone from the
// log back to that mark (bt_rollback). After a restart the tree's records are
// replayed in log order through bt_redo.
//
// Keys and data are passed as byte strings in their page form: a 32-bit
// little-endian length followed by the bytes (bt_string builds one). Keys hold
// 0 to 508 bytes and compare as unsigned bytes, the shorter first when one is
// a prefix of the other. A leaf item (key string and data string, each taking
// (length + 7) & ~3 bytes) takes at most 1028 bytes.
//
// File layout (all integers little-endian): page 0 the header {version 1,
// root page}; pages 1-8 the allocation bitmap (a set bit: free page), so a
// file holds at most 262144 pages; the other pages tree pages or free pages.
//
// All functions return 0 (or a pointer) on success and -1 (or null) on
// failure, reported once where it happened. No locks: callers serialise.
#pragma once

#include <string>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "ByteOrder.h"

struct pc_file;
struct log_desc;
struct log_entry;

constexpr int BT_PAGE_SIZE = 4096;
constexpr int BT_KEY_MAX = 508;             // bytes of a key
constexpr int BT_ITEM_MAX = 1028;           // key string + data string of a leaf item
constexpr int BT_DATA_MAX = BT_ITEM_MAX - 8;  // data bytes beside an empty key
constexpr int BT_MAX_PAGES = 262144;
constexpr int BT_FIRST_ROOT = 9;            // root of a new tree

// Operation codes of the tree's log records (first word of the record).
enum : int {
    BT_OP_PAGE_CHANGE = 0,
    BT_OP_ROOT_CHANGE = 1,
    BT_OP_PAGE_CREATE = 2,
    BT_OP_PAGE_DELETE = 3,
    BT_OP_LEAF_CHANGE = 4,
    BT_OP_ITEM_ADD = 5,
    BT_OP_ITEM_REMOVE = 6,
    BT_OP_ITEM_REPLACE = 7,
    // A record that changes nothing: written ahead of an operation's mark when
    // the log has just been synced, so that the mark lies in the unsynced
    // group and a failed operation can always be cut back. Redo skips it.
    BT_OP_FILLER = 8,
};

// One open tree (in the shared region).
struct bt_desc {
    int32_t root;
    pc_file* file;
    log_desc* log;
    int32_t kind;  // record ident of all the tree's log records
};

// Space a byte string of `length` bytes takes in a page.
constexpr int bt_string_size(int length) { return (length + 7) & ~3; }
inline int bt_string_length(const void* s) { return int(base::load_u32le(s)); }
inline const unsigned char* bt_string_bytes(const void* s) { return static_cast<const unsigned char*>(s) + 4; }
// A byte string in page form holding `bytes`.
inline std::vector<unsigned char> bt_string(std::string_view bytes) {
    std::vector<unsigned char> s(4 + bytes.size());
    base::store_u32le(s.data(), uint32_t(bytes.size()));
    if (!bytes.empty()) std::memcpy(s.data() + 4, bytes.data(), bytes.size());
    return s;
}
inline std::string_view bt_string_view(const void* s) {
    return {reinterpret_cast<const char*>(bt_string_bytes(s)), size_t(bt_string_length(s))};
}

int bt_begin();
void bt_end();

// Creates an empty tree file (existing contents are lost).
int bt_create(const char* path);
// Opens a tree file; `kind` is the record ident of its log records. No log is
// attached yet.
bt_desc* bt_open(const char* path, int read_only, int kind);
int bt_set_log(bt_desc* tree, log_desc* log);
// Syncs the attached log, then writes and syncs the modified pages. Refused
// once the engine is broken.
int bt_flush(bt_desc* tree);
// Flushes (unless the engine is broken: then nothing is written), closes and
// frees the descriptor.
int bt_close(bt_desc* tree);

// Inserts; with `replace`, replaces the data of an existing key (or adds it).
// Inserts and removes need an attached log in state 0 ("No log", "Wrong
// state"); a duplicate key or an unknown key is refused before anything is
// logged. Any later failure is rolled back: the tree is as before the call.
int bt_insert(bt_desc* tree, const void* key, const void* data, int replace);
int bt_remove(bt_desc* tree, const void* key);
// Copies the data string (length and bytes) into `data`, which holds
// `capacity` bytes; a data string that does not fit is an error.
int bt_lookup(bt_desc* tree, const void* key, void* data, int capacity, int* found);
int bt_exists(bt_desc* tree, const void* key, int* found);

// Called for each item whose key starts with the prefix, in key order; key
// and data point into the pinned page and are valid during the call only. A
// negative result ends the walk with -1.
using bt_walk_fn = int (*)(const void* key, const void* data, void* user);
int bt_walk(bt_desc* tree, const void* prefix, bt_walk_fn fn, void* user);

// Undoes the current insert or remove from the log back to its mark, then
// cuts the log back. A rollback that fails breaks the engine (below).
int bt_rollback(bt_desc* tree);
// Redoes one of the tree's log records (replay after a restart); writes no
// records itself.
int bt_redo(bt_desc* tree, const log_entry* record);
// A redo record's form checked without applying it (its lengths, its page
// numbers, its strings inside the record): 1 sound, with the operation and,
// for an item operation, its key and the data it leaves (the new data of a
// replace; none for an internal item); 0 when the record cannot be trusted.
// Reports nothing.
struct bt_redo_item {
    int op = -1, page = 0;
    bool leaf = false;
    std::string key, data;
};
int bt_redo_check(const log_entry* record, bt_redo_item* item);

// Reads every page of the tree from the root and checks it: each page whole
// and its keys in order (the page checks of every lookup), each page's keys
// inside the range its parent gives it, every leaf at the same depth, no page
// reached twice and none marked free in the allocation bitmap. 0 when the
// tree is sound; -1 with the first damage reported (the table, the page and
// what is wrong) or a page that cannot be read. Changes nothing.
int bt_check(bt_desc* tree);

int bt_stat(bt_desc* tree);
int bt_print(bt_desc* tree);

// For measurements only (bench/ compares the same work with and without the
// check): 0 stops the whole-page check of the pages that lookups, walks and
// changes read (their header is still checked); 1, the default, checks them.
// Nothing in the system calls it.
void bt_set_page_check(int on);

// The change callback of every opened tree: logs the page's former contents.
int bt_secured_change_callback(int page, void* frame, void* tree);

// The engine is broken when a rollback failed: pages may hold half of an
// operation, so nothing may reach the disk any more. Trees then refuse every
// change and flush, bt_close writes nothing, the log refuses every change and
// sync (log_break), and the fail-stop handler runs once: by default it shows
// the errors and ends the process with exit code 1. The next start recovers
// from the log what the last sync covered.
bool bt_broken();
using bt_fail_stop_handler = void (*)();
// Null puts the default back; a handler that returns leaves the engine broken.
void bt_set_fail_stop(bt_fail_stop_handler handler);
// Tests: clears the broken state.
void bt_reset_broken();
