// -repair and -restore: the tables of the data directory rebuilt from the
// archives of the files directory, and the files of a save file written back.
#pragma once

// Rebuilds the directory tree, the version and element tables and the deleted
// list from the archives. Everything is built in the folder "/repair.new" of
// the data directory and moved over the old files only once the whole repair
// succeeded; a failed repair leaves the store as it was. Runs only while no
// server holds the store.
int srv_repair(const char* data_dir, const char* files_dir);

// Restores a save file into the data directory (area 0) or the files
// directory. The store's log file is opened (so a running server refuses it)
// and must hold no log: a redo or transaction log left by a server would be
// replayed over the restored tables. A bad save file writes nothing.
int save_restore(const char* save_file, const char* data_dir, const char* files_dir);

// Whether the last save_restore installed the save although it lists
// versions no archive holds, keeping the tables it replaced aside: the
// program then ends with FS_EXIT_RESTORE_KEPT, not with a refusal's 1.
bool restore_kept_tables();
constexpr int FS_EXIT_RESTORE_KEPT = 2;
// The empty marker file, forced to the disk; a failed write removes it.
int fs_write_marker(const char* path);

// Checkpoint interval of a repair, in archives (tests lower it).
void repair_set_checkpoint_interval(int archives);
