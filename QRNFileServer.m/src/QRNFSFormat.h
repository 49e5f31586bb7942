// -format: makes an empty store of layout 2 in the data and files
// directories (the folders must exist; the files directory must be empty).
#pragma once

// The marker file of a layout-2 store, in the data directory.
inline constexpr const char* FS_V2_MARKER = "/v2";

int srv_format(const char* data_dir, const char* files_dir);
