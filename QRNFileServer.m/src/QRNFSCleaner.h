// The cleaner daemon: rewrites each archive of the deleted list without its
// deleted versions (through the temporary archive "tmp" of the files
// directory), or deletes it with its element record when nothing is left.
// Every archive is protected by the log "cleaner" (type 2), written before
// the first table change: a failure after it stops the process without
// letting anything more reach the disk, and clean_recovery completes a
// replacement whose log was synced.
#pragma once

#include <cstdint>

inline constexpr int CLEAN_RECORD_SIZE = 20;
inline constexpr int CLEAN_LOG_TYPE = 2;
inline constexpr int CLEAN_COPY_BUFFER = 262144;

int clean_init(const char* files_dir);
void clean_fini();
int clean_begin();
void clean_end();
int clean_recovery();

// One round without the idle rule (the data lock held, or single-task use):
// cleans the first archive of the deleted list. 1 when one was cleaned, 0
// when the list is empty, -1 on a failure.
int clean_first_listed();
