// The store layout check of the serving mode: a store of the first layout
// (its data directory holds "/save") is converted to the second, and a store
// without the marker "/v2" is refused.
#pragma once

inline constexpr const char* FS_V1_SAVE = "/save";

int upgrade_check(const char* data_dir, const char* files_dir);

// The conversion alone (the log layer and the B-trees started, no log open).
// It can be run again after a crash at any point: entries already in the
// second layout are kept as they are.
int upgrade_v1_v2(const char* data_dir);
