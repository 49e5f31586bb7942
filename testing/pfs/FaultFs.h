// Test harness over the store's file layer (QRNPFSFileIo.h): fail chosen
// calls, and build the disk as it would be after a crash.
#pragma once

#include "QRNPFSFileIo.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

// Fails chosen calls of the file layer. Calls are counted per kind from 1.
class FaultInjector : public pfs_io::IoHook {
public:
    // The nth call of `op` from now fails with `err`, once.
    FaultInjector& fail_nth(pfs_io::Op op, int n, int err);
    // Every call of `op` from the nth on fails with `err`.
    FaultInjector& fail_from(pfs_io::Op op, int n, int err);
    // Count and fail only calls whose path holds `text` (calls on a descriptor:
    // the path the descriptor was opened with; allocations, which have no
    // path, are then not counted). Empty: every call.
    FaultInjector& only_paths_containing(std::string text);
    void clear();

    int calls(pfs_io::Op op) const;  // calls counted so far
    int failed() const;              // calls failed so far

    int before(const pfs_io::Event& ev) override;

private:
    struct Rule {
        pfs_io::Op op;
        int n;
        int err;
        bool repeat;
    };
    mutable std::mutex mu_;
    std::vector<Rule> rules_;
    std::string filter_;
    int counts_[int(pfs_io::Op::count_)] = {};
    int failed_ = 0;
};

// Watches every change under a root folder and builds crash images of it:
// each file as of its last sync plus a seeded subset of the writes and
// truncations made after it (each piece of a gathered write kept or lost on
// its own; optionally torn at 512-byte sectors), and the folder entries as of the last sync of their folder plus a seeded prefix of
// the later entry changes (creations, renames, removals), which reach the disk
// in order.
//
// What is under the root when the recorder starts counts as synced. Files
// changed behind the layer's back are taken as they are when first seen.
class CrashRecorder : public pfs_io::IoHook {
public:
    explicit CrashRecorder(const std::string& root);

    struct CrashOptions {
        uint32_t seed = 0;
        bool torn = false;          // a kept write may lose some of its 512-byte sectors
        bool lose_unsynced = false; // keep nothing that was not synced
    };
    // Writes the image into `dest` (created; must not hold the root's names already).
    void build_image(const std::string& dest, const CrashOptions& opts) const;

    int unsynced_changes() const;   // data changes not yet synced, over all files
    int unsynced_entries() const;   // folder-entry changes not yet synced

    int before(const pfs_io::Event& ev) override;
    void after(const pfs_io::Event& ev) override;

private:
    struct Key {
        uint64_t dev = 0, ino = 0;
        auto operator<=>(const Key&) const = default;
    };
    struct Change {
        bool truncate = false;
        int64_t offset = 0;  // write offset or new length
        std::string bytes;
    };
    struct FileState {
        std::string synced;
        std::vector<Change> pending;
    };
    struct Node {
        bool dir = false;
        int id = -1;  // the file's record in files_
    };
    enum class EntryKind { create, mkdir, rename, remove, rmdir };
    struct EntryChange {
        EntryKind kind;
        std::string rel, rel2;
        int id = -1;
    };
    using Names = std::map<std::string, Node>;

    bool relative(const char* path, std::string& rel) const;
    int id_of_fd(int fd) const;  // -1: not a file under the root
    void adopt_fd(int fd);
    void adopt_path(const std::string& rel);
    void add_parents(const std::string& rel);
    int new_file(const Key& key, std::string synced);
    static void apply(Names& names, const EntryChange& c);
    static std::string parent(const std::string& rel);

    std::string root_;
    mutable std::mutex mu_;
    // Inode numbers come back after a removal, so each file the recorder meets
    // gets an id of its own; live_ maps the inodes in use to their ids.
    std::map<Key, int> live_;
    std::vector<FileState> files_;
    Names synced_names_;
    Names names_;  // as they are now
    std::vector<EntryChange> entries_;  // not yet synced, in order
};

// Installs hooks (called in order; the first failure wins) for a scope.
class ScopedIoHook : public pfs_io::IoHook {
public:
    ScopedIoHook(std::initializer_list<pfs_io::IoHook*> hooks);
    ~ScopedIoHook() override;
    ScopedIoHook(const ScopedIoHook&) = delete;
    ScopedIoHook& operator=(const ScopedIoHook&) = delete;

    int before(const pfs_io::Event& ev) override;
    void after(const pfs_io::Event& ev) override;

private:
    std::vector<pfs_io::IoHook*> hooks_;
    pfs_io::IoHook* previous_;
};

}  // namespace testing_support
