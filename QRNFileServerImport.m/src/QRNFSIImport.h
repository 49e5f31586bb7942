// The store import: merges the store of another file server into this store
// while neither server runs.
//
// Every archive file of the imported store moves (a rename) into a storage
// folder of this store under a new name; its element and versions enter this
// store's tables and leave the imported store's tables. Everything that
// changes is logged in the redo log "import" of this store's log file, and
// the moves are done in batches of 100 elements, so that an interrupted
// import finishes on the next run.
//
// Each element is imported whole or not at all: the element's table changes
// are logged first and its rename record last, and a replay applies the log
// only up to its last rename record. A failure while elements are imported
// stops at once without writing any table (the log is put out of order), and
// the next run replays the log and goes on.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct ImportOptions {
    std::string data;       // this store's data folder
    std::string files;      // this store's files folder
    std::string imp_data;   // the imported store's data folder
    std::string imp_files;  // the imported store's files folder
    bool verbose = false;
};

inline constexpr int FSI_BATCH = 100;        // elements between two commits
inline constexpr int FSI_PATH_SIZE = 1024;   // a path and its zero byte
inline constexpr int FSI_SLOT_SIZE = 2 * FSI_PATH_SIZE;
inline constexpr int FSI_HASH_SIZE = 4096;

// Record idents of the import log.
enum : int {
    FSI_LOG_VERSIONS = 0,       // this store's version table
    FSI_LOG_ELEMENTS = 1,       // this store's element table
    FSI_LOG_DIRECTORY = 2,      // this store's directory tree
    FSI_LOG_IMP_VERSIONS = 10,  // page operations of the imported version table
    FSI_LOG_IMP_ELEMENTS = 11,  // page operations of the imported element table
    FSI_LOG_RENAME = 12,        // source path, target path: 1024 bytes each
};

// What one run did (for the benchmark).
struct ImportStats {
    int elements = 0;        // elements imported by this run
    int commits = 0;         // batch commits
    int64_t commit_ns = 0;   // time spent in them
    int folder_syncs = 0;    // folder syncs after the batches' moves
    // Asked by the caller: the batches' moves in the order done, source and
    // target paths.
    bool record_moves = false;
    std::vector<std::pair<std::string, std::string>> moves;
};

// Runs the import in this process: 0, or -1 after a failure (reported on the
// standard error stream or through the error record).
int fsi_import(const ImportOptions& options, ImportStats* stats = nullptr);

// The program: the command line, then the import. The exit status (0, or 1
// for a bad command line or a failed import).
int fsi_main(int argc, char** argv);

struct ver_record;
struct elem_record;

// The readers of what the import takes from files: a rename record of the
// import log (2048 bytes, each half a path ended by a zero byte), and the
// items of the imported tables (key and data in their B-tree string form,
// a 32-bit length and the bytes, inside `size` bytes). 0, or -1 with the
// fault recorded as a program error.
int fsi_read_rename(const void* data, int length, std::string& source, std::string& target);
int fsi_read_version_item(const void* key, const void* data, ver_record* out);
int fsi_read_element_item(const void* key, const void* data, elem_record* out);

// Bucket of a version in the version hash: the byte sum of its directory
// text and archive name, AND 0xFFF.
int fsi_bucket(const char* dir, const char* name);

// The first entry on the way from `root` along `relative` ("/a/b/NAME", each
// part appended in turn) that is a symbolic link, or "" when there is none.
std::string fsi_first_link(const std::string& root, const std::string& relative);

// Whether two folders lie on one file system (the moves are renames).
// Reports the reason and gives false otherwise.
bool fsi_same_file_system(const std::string& a, const std::string& b);
