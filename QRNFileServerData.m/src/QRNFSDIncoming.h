// The incoming directory "/incoming" under the files directory: every put
// writes a new archive there, and the classifier takes them out oldest first.
#pragma once

#include <cstdint>

// Creates the folder (an existing one is accepted).
int ic_format(const char* files_dir);
int ic_start(const char* files_dir);
int ic_stop();
const char* ic_path();

// Called for every file of the incoming directory with its name, its last
// access time (its last write time when the access time is unknown) in
// seconds since 1970, and the user value; a negative result stops the scan.
using ic_scan_function = int (*)(const char* name, int64_t time, void* user);
// Names beginning with "." and folders are skipped. -1 when the folder cannot
// be listed or the function stopped the scan.
int ic_scan(ic_scan_function function, void* user);
