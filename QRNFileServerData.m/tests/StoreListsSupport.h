// Shared pieces of the directory tree, deleted list and save file tests: a
// store folder with a data and a files directory, a started log with its redo
// log, and a reader of the tree as dir_list prints it.
#pragma once

#include "ByteOrder.h"
#include "QRNError.h"
#include "QRNFSDDeleted.h"
#include "QRNFSDDirectory.h"
#include "QRNPFSLog.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace store_lists_test {

namespace fs = std::filesystem;

// One folder of the tree as dir_list shows it.
struct ListedNode {
    int depth = 0;
    int nfiles = 0;
    int nchild = 0;
};
using ListedTree = std::map<std::string, ListedNode>;

// The limits line and the nodes of dir_list.
struct Listing {
    std::string text;
    ListedTree nodes;
};

inline Listing list_tree() {
    ::testing::internal::CaptureStdout();
    dir_list();
    Listing out;
    out.text = ::testing::internal::GetCapturedStdout();
    size_t pos = out.text.find('\n');
    while (pos != std::string::npos && pos + 1 < out.text.size()) {
        size_t end = out.text.find('\n', pos + 1);
        std::string line = out.text.substr(pos + 1, end - pos - 1);
        ListedNode n;
        while (n.depth < int(line.size()) && line[size_t(n.depth)] == '\t') ++n.depth;
        char path[16] = {};
        if (std::sscanf(line.c_str() + n.depth, "\"%15[^\"]\": NFILES %d NDIR %d", path, &n.nfiles, &n.nchild) == 3 ||
            std::sscanf(line.c_str() + n.depth, "\"\": NFILES %d NDIR %d", &n.nfiles, &n.nchild) == 2)
            out.nodes[path] = n;
        pos = end;
    }
    return out;
}

// The tree's own consistency: counts add up, child counts match, every
// folder exists on disk, and every folder on disk under a tree folder is in
// the tree. Returns a description of the first fault, or "".
inline std::string tree_fault(const std::string& files) {
    const ListedTree t = list_tree().nodes;
    for (const auto& [path, n] : t) {
        int children = 0, below = 0;
        for (const auto& [p2, c] : t)
            if (p2.size() == path.size() + 3 && p2.compare(0, path.size(), path) == 0) ++children, below += c.nfiles;
        if (children != n.nchild) return "child count of \"" + path + "\"";
        if (children > 0 && below != n.nfiles) return "file count of \"" + path + "\"";
        if (!fs::is_directory(files + path)) return "\"" + path + "\" missing on disk";
        if (path.size() < 6) {
            for (const auto& e : fs::directory_iterator(files + path)) {
                std::string name = e.path().filename().string();
                if (!e.is_directory() || name == "incoming" || name[0] == '.') continue;
                if (!t.count(path + "/" + name)) return "\"" + path + "/" + name + "\" on disk, not in the tree";
            }
        }
    }
    return "";
}

// Replays the redo log's directory and deleted-list records.
inline int replay_redo(log_desc* redo) {
    if (log_set_state(redo, LOG_REPLAYING) != 0) return -1;
    log_entry e{};
    int error = 0, rc = 0;
    while (rc == 0 && log_read(redo, &e, &error) == 1) {
        if (e.ident == DIR_LOG_IDENT) rc = dir_redo(&e);
        else if (e.ident == DEL_LOG_IDENT) rc = del_redo(&e);
    }
    if (error) rc = -1;
    if (log_set_state(redo, LOG_OPEN) != 0) rc = -1;
    return rc;
}

// A tree file written field by field: time, limits of growth number a, then
// the nodes {path, children, files} in pre-order.
struct FileNode {
    std::string path;
    int32_t nchild;
    int32_t nfiles;
};
inline std::string tree_file(uint32_t time, int32_t a, const std::vector<FileNode>& nodes) {
    std::string out(16 + 15 * nodes.size(), '\0');
    base::store_u32le(out.data(), time);
    base::store_u32le(out.data() + 4, uint32_t(a * a * a));
    base::store_u32le(out.data() + 8, uint32_t(a * a));
    base::store_u32le(out.data() + 12, uint32_t(a));
    for (size_t i = 0; i < nodes.size(); ++i) {
        char* p = out.data() + 16 + 15 * i;
        nodes[i].path.copy(p, 7);
        base::store_u32le(p + 7, uint32_t(nodes[i].nchild));
        base::store_u32le(p + 11, uint32_t(nodes[i].nfiles));
    }
    return out;
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

inline uint32_t time_word(const std::string& path) {
    std::string b = testing_support::read_file(path);
    return b.size() >= 4 ? base::load_u32le(b.data()) : 0;
}

// A store folder: data directory with a formatted log, empty files directory.
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        err_clear();
        sem_start(0);
        ASSERT_EQ(shm_start(32 << 20, nullptr), 0);
        fs::create_directories(data);
        fs::create_directories(files);
        ASSERT_EQ(log_format(data.c_str()), 0) << err_format_pending();
        ASSERT_EQ(del_format(data.c_str()), 0) << err_format_pending();
        ASSERT_EQ(open_log(), 0) << err_format_pending();
    }
    void TearDown() override {
        dir_stop();
        del_stop();
        log_stop();
        int64_t total = 0, free = 0;
        shm_info(&total, &free);
        EXPECT_EQ(total, free) << "records of the shared region left allocated";
        shm_stop();
        sem_stop();
        err_clear();
    }
    // Starts the log and finds (or makes) the redo log.
    int open_log() { return open_log_at(data); }
    int open_log_at(const std::string& data_dir) {
        if (log_start(data_dir.c_str(), 0) != 0 || log_recovery() != 0) return -1;
        redo = log_find("redo");
        if (!redo) redo = log_create("redo", 0);
        return redo ? 0 : -1;
    }
    // Everything stopped and started again as after a crash: the tree and the
    // list from their files, then the redo log replayed.
    int restart() {
        dir_stop();
        del_stop();
        log_stop();
        if (open_log() < 0 || dir_start(data.c_str(), files.c_str(), redo) < 0 ||
            del_start(redo, data.c_str()) < 0)
            return -1;
        return replay_redo(redo);
    }
    // The writer's flush: tree and list, then a checkpoint.
    int writer_flush() {
        int cleaned = 0;
        if (dir_flush() < 0 || del_flush() < 0 || log_clean(1, &cleaned) < 0) return -1;
        return cleaned ? 0 : -1;
    }
    static std::string errors() { return err_format_pending(); }

    testing_support::TempDir root;
    std::string data = root.file("data");
    std::string files = root.file("files");
    log_desc* redo = nullptr;
};

}  // namespace store_lists_test
