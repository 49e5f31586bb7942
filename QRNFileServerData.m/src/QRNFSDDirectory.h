// The storage directory tree: the fixed-depth tree of folders under the files
// directory that the element archives are spread over.
//
// The root is the files directory itself; below it lie level-1 folders and
// below those the leaf folders, which alone hold archives. Every folder is
// named with 2 symbols of the archive-name alphabet ("++", "+-", ...), the
// n-th child of a folder taking the name of number n. A folder's relative
// path is "" for the root, "/xx" for a level-1 folder and "/xx/yy" for a leaf.
//
// The tree is kept in memory with a file count per folder; every change is a
// 24-byte record of kind 2 in the redo log, and the whole tree is saved
// alternately into the tree files "dir0" and "dir1" of the data directory
// (little-endian):
//   0   4   time of the save (seconds since 1970; 0 while it is being written)
//   4   12  limits: a cubed, a squared, a
//   16  15 per folder, in pre-order: relative path (7 bytes, zero-filled),
//           number of children, number of files (below it, for inner folders)
//
// Functions return 0 (or a node) on success and -1 (or null) on failure,
// reported once where it happened. Everything runs under the data lock.
#pragma once

#include <string>

#include <cstdint>

struct log_desc;
struct log_entry;

constexpr int DIR_PATH_SIZE = 8;     // room for a relative path and its zero byte
constexpr int DIR_RECORD_SIZE = 24;  // a directory redo record
constexpr int DIR_LOG_IDENT = 2;     // its record ident in the redo log
constexpr int DIR_HASH_SIZE = 4096;

// Operations of a directory redo record.
enum : int32_t {
    DIR_OP_CREATED = 0,
    DIR_OP_DELETED = 1,
    DIR_OP_FILE_ADDED = 2,
    DIR_OP_FILE_REMOVED = 3,
};

// One folder of the tree (in the shared region).
struct dir_node {
    dir_node* hash_next;  // next node in the same hash bucket
    dir_node* sibling;    // next child of the same parent (newest first)
    dir_node* parent;     // none for the root
    dir_node* child;      // first (newest) child
    char path[DIR_PATH_SIZE];
    int32_t nchild;
    int32_t nfiles;       // files in this folder and every folder below it
    int32_t pending;      // a folder below still has to be made on disk
    int32_t to_create;    // this folder still has to be made on disk
};

// Bucket of a relative path: h = h * 17 + c over its characters (signed 8-bit).
int dir_hash(const char* path);

// Whether a text is a relative path of the tree's own shape: "" or "/" and two
// symbols of the alphabet, at most twice. Texts read from records or options
// are checked with this before they become paths.
bool dir_path_valid(const char* path);
// Whether a text is an archive name: 8 symbols of the alphabet.
bool dir_archive_name_valid(const char* name);

// Makes a new tree for an empty files directory (both tree files hold it).
int dir_format(const char* data_dir, const char* files_dir);
// Called for every file of a leaf during a repair, with the leaf's full path,
// its relative path and the file's name; a negative result aborts the repair.
using dir_repair_callback = int (*)(const char* leaf_path, const char* rel_path, const char* name);
// Rebuilds the tree from the folders and files on disk.
int dir_repair(const char* data_dir, const char* files_dir, dir_repair_callback callback);

// Restores the tree from the newer tree file; `log` receives the directory
// records from now on (null: none are written).
int dir_start(const char* data_dir, const char* files_dir, log_desc* log);
int dir_stop();

// The leaf that receives the next new archive, its count already holding it.
dir_node* dir_alloc();
int dir_add_file(dir_node* node);
int dir_remove_file(dir_node* node);
dir_node* dir_lookup(const char* path);
const char* dir_files_path();
// Full path of a node (files directory + relative path), valid until the next call.
const char* dir_full_path(const dir_node* node);

// Makes on disk every folder still marked to be made.
int dir_sync();
// dir_sync, then a save when the tree changed since the last one.
int dir_flush();
// Replays one directory record (recovery); replaying it twice changes nothing.
int dir_redo(const log_entry* record);
// Appends both tree files to a save file, as "dir0" and "dir1".
int dir_save(int save_handle, const char* save_path);

// Compares the tree with the disk; every difference is reported.
int dir_check();
// Whether the tree was restored while one tree file was not a whole save (its
// time word 0, too short, or not readable as a tree): then it may be an older
// save than the folders on the disk.
bool dir_tree_suspect();
// Compares the tree's storage folders (level 1 and the leaves) with those of
// the files folder: 0 when they are the same, 1 when not (the first
// difference in *what), -1 when a folder cannot be listed (reported).
int dir_folders_match(std::string* what);
int dir_list();
int dir_statistics();

// For tests and tools: the growth number a, and whether the tree changed
// since its last save.
int dir_growth();
bool dir_changed();
