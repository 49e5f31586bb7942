// The save file: a backup container of the store's table files.
//
// A save file is a sequence of records and nothing else (little-endian):
//   0    4    record kind: 1
//   4    4    area: 0 = a file of the data directory, else of the files directory
//   8    4    size n of the file in bytes
//   12   500  the file's name relative to its area, zero-terminated, zero-filled
//   512  n    the file's bytes
// The writer stores "dir0", "dir1", "versions" and "elements", all in area 0.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int SAVE_HEADER_SIZE = 512;
constexpr int SAVE_NAME_SIZE = 500;  // names have at most 499 characters
constexpr int SAVE_KIND = 1;
constexpr int SAVE_AREA_DATA = 0;
constexpr int SAVE_AREA_FILES = 1;
// A name component has at most 255 bytes (a file name's limit); a restore
// writes the last one with ".restore~<record number>" added first.
constexpr size_t SAVE_COMPONENT_MAX = 255;
constexpr size_t SAVE_RESTORE_SUFFIX_MAX = 19;

// Creates (or empties) a save file for writing: a handle, or -1.
int save_open(const char* path);
// Appends one record holding the whole file at `file_path` under `name`.
int save_add(const char* file_path, const char* name, int area, int save_handle, const char* save_path);
// Forces the save file to the disk and closes it.
int save_close(int save_handle, const char* save_path);

// Writes the next `size` bytes of the save file into `target`, making the
// folders of the target below `area_dir` when they are missing. A partial
// target is removed.
int file_restore(int save_handle, const char* save_path, int64_t size, const char* target, const char* area_dir);

// Whether a record name is one this system writes: relative, not empty, no
// "." or ".." component, no empty component, no backslash, no component
// longer than SAVE_COMPONENT_MAX (the last one: less the restore's suffix).
bool save_name_valid(const char* name);

// Restores every file of a save file into the data directory (area 0) or the
// files directory. The whole save is checked first (each header's kind, name
// and size within the file; then that the records are exactly the writer's
// "dir0", "dir1", "versions" and "elements" of area 0, each once), so a bad
// save file writes nothing; the files are written beside their targets under
// temporary names and renamed over them at the end.
int save_unpack(const char* save_file, const char* data_dir, const char* files_dir);
// The first pass of save_unpack alone: 0 when the save file is whole and the
// writer's, else -1 (reported). Reads the save file only.
int save_check(const char* save_file);
