// -format: makes an empty store of layout 2 in the data and files
// directories (the folders must exist; the files directory must be empty).
#pragma once

// The marker file of a layout-2 store, in the data directory.
inline constexpr const char* FS_V2_MARKER = "/v2";
// Written by -restore before it installs a save's tables, removed by the next
// -repair that replaces them: tables restored from a save are older than the
// archives, and no repair takes their silence or their word as current.
inline constexpr const char* FS_RESTORED_MARKER = "/restored";

int srv_format(const char* data_dir, const char* files_dir);

// Whether a folder of the store can be used: it exists, it is a folder
// (links followed), and the server's user may enter it and write in it. 0,
// else -1 reported, naming the folder as the data folder (`data`) or the
// files folder.
int fs_folder_usable(const char* folder, bool data);

// Whether the data directory holds a store at all (after fs_folder_usable): a folder that does not
// exist, or one without any of a store's files (the log file, the marker, a
// first-layout save), is reported with the hint to make one with -format.
// 0 when there is something to open (whose own faults its opening reports),
// else -1 (reported).
int fs_store_present(const char* data_dir);
