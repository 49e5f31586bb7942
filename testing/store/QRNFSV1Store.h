// A store of the first layout written from scratch, for the tests of the
// upgrade and of the tools that read old archives.
#pragma once

#include <string>
#include <vector>

struct V1Version {
    std::string id, elem, bytes;  // idents of 20 characters, plain data
    bool binary;
    bool deleted;
};

// Writes the tables and archives of a first-layout store: plain data behind
// layout-1 records, 32-byte version entries (name, dir, flags, offset, size,
// time) and element entries (dir, name), a "/save" file and no "/v2". Each
// inner list is one archive in files + rel, named "AAAAAA0" and a digit. The
// data folder must hold a log file (a store made with the format). Fails
// through GoogleTest assertions (callers wrap it in ASSERT_NO_FATAL_FAILURE).
void write_v1_store(const std::string& data, const std::string& files, const std::string& rel,
                    const std::vector<std::vector<V1Version>>& archives);
