// Page cache of the storage engine: the only road by which the engine reads
// and writes its structured files (the log and the B-tree files).
//
// A file is cut into pages of 4096 bytes. Recently used pages stay in memory
// per file (an LRU ring and 16384 hash buckets); a caller pins a page with
// pc_get, may mark it modified with pc_modify (only then may it change the
// frame), and unpins it with pc_release, once per pc_get. At most 1024 clean
// pages are cached per file; modified pages are never replaced and reach the
// disk only through pc_flush or pc_close. Before a clean page first becomes
// modified the file's change callback is given the page as it still is.
//
// Durability: pc_flush writes every modified page and then syncs the file
// (fdatasync); only when the sync succeeded are the pages clean again and the
// flush 0. After a failed sync (of a flush or of pc_sync) the file is out of
// order: what reached the disk is not known, so every later write and flush
// fails, and pc_close closes it without writing or syncing. pc_close always
// lets go of the file (descriptor, lock, pages), and is -1 when its flush
// failed or the file was out of order.
//
// Files are opened buffered (durability comes from the syncs); with
// QRN_FS_DIRECT_IO=1 in the environment they are opened for unbuffered
// (O_DIRECT) access instead. A flush writes each run of modified pages with
// consecutive numbers in one gathered write. A file opened for writing is
// locked against a second writer. Files grow by 256 KB at a time (pc_extend), and
// pc_open of a writable file cuts its length to a multiple of 256 KB.
//
// All I/O goes through the store's file layer (QRNPFSFileIo.h). Failures are
// reported once, here, and passed up as -1 or null.
#pragma once

#include <cstdint>

#include "QRNPFSPageMem.h"

constexpr int PC_PAGE_SIZE = 4096;
constexpr int PC_GROWTH = 0x40000;       // bytes added by pc_extend
constexpr int PC_MAX_CLEAN = 1024;       // clean pages cached per file
constexpr int PC_HASH_BUCKETS = 16384;

struct pc_file;

// Change callback: page number, frame (still as before the change), user data;
// 0, or a negative value to refuse the change.
using pc_callback = int (*)(int page, void* frame, void* user_data);

int pc_start();
void pc_stop();

// Opens (create: creates or empties) a file; read_only opens it for reading
// only and never changes it. Null on failure.
pc_file* pc_open(const char* path, int read_only, int create, pc_callback callback, void* user_data);
int pc_close(pc_file* file);

// The page's frame, pinned once more; with `fresh` a page that is not cached
// gets a zeroed frame instead of being read. Null on failure.
void* pc_get(pc_file* file, int page, int fresh);
// pc_get, also giving the page's mark in *mark: a word of the cached page that
// its user may set to 1 once it has checked the frame's contents, 1 while the
// frame is as it was when the mark was set. A page read from the file again,
// or changed (pc_modify, pc_clean), has it back at 0. Valid while the page
// stays pinned.
void* pc_get_marked(pc_file* file, int page, int fresh, int** mark);
int pc_release(pc_file* file, int page);
// Reads ahead, for a caller about to walk pages in order: the pages of
// [first, first + count) (at most PC_READ_AHEAD_MAX, and not past the end of
// the file) that are not cached are read, each run of them in one gathered
// read, and cached clean and unpinned as the most recently used (taking
// fresh pages or victims as pc_get does). A hint: a failed read is not
// reported and leaves those pages uncached (pc_get reads them again); 0, or
// -1 when a read failed.
inline constexpr int PC_READ_AHEAD_MAX = 64;
int pc_read_ahead(pc_file* file, int first, int count);
// Whether the page is cached, without reading it or changing its place; any
// thread may ask while no thread changes the file's cache.
bool pc_cached(const pc_file* file, int page);
// For a caller that checks pages it does not keep: reads the `count` pages
// (at most PC_READ_AHEAD_MAX) from `first` on straight from the file, page
// first + i into frames[i] (frames of page memory), in one scattered read
// past the cache, and reports nothing. The bytes read (fewer only at the end
// of the file), or -1. It touches nothing of the cache, so several threads
// may call it at once.
int64_t pc_read_uncached(const pc_file* file, int first, int count, unsigned char* const* frames);
// For a caller that must change pages on the disk before the cache writes
// what it holds of them: writes zeros over page `page` (inside the file)
// straight to the file, past the cache, not synced (pc_sync). A copy the
// cache holds clean is zeroed with it; one it holds changed keeps the
// change, which its next write puts over the zeros. 0, or -1 (reported).
int pc_zero_uncached(pc_file* file, int page);
// Whether the file's pages are in the system's cache, as far as a few
// pages spread over the file tell, each asked for without waiting for the
// disk; true also when the system cannot tell or the file is read past its
// cache. Reports nothing and touches nothing of the cache.
bool pc_in_system_cache(const pc_file* file);
// Tells the system that the file is about to be read in the order of the
// file (on), which reads further ahead, or no longer is (off). A hint.
void pc_read_sequentially(const pc_file* file, bool on);
int pc_modify(pc_file* file, int page);
int pc_flush(pc_file* file);
// A flush in two steps, for a caller that syncs without holding the lock that
// guards the cache. pc_write writes every page changed since it was last
// written (runs in gathered writes) and gives the write a generation; the
// pages stay modified (cached, never victims) until pc_synced learns that a
// sync covering that generation succeeded. pc_sync is the sync alone
// (fdatasync, reported on failure, after which the file is out of order): it
// touches nothing of the cache, so it may run while another thread uses the
// file.
int pc_write(pc_file* file, int64_t* gen);
int pc_sync(pc_file* file);
void pc_synced(pc_file* file, int64_t gen);
int pc_extend(pc_file* file);
int pc_truncate(pc_file* file, int64_t size);
void pc_discard(pc_file* file, int first_page);
// Marks a modified page clean without writing it, for a caller whose frame
// holds again exactly what the file holds (a change taken back by restoring
// the page's former contents); its next pc_modify calls the change callback.
int pc_clean(pc_file* file, int page);
int pc_pages(const pc_file* file);
void pc_set_callback(pc_file* file, pc_callback callback);
const char* pc_file_name(const pc_file* file);
void pc_stat(pc_file* file, int reset);

// Counters, for tests and pc_stat.
struct pc_counts {
    int clean = 0;
    int modified = 0;
    int max_modified = 0;
    int64_t requests = 0;
    int64_t reads = 0;
    bool sync_failed = false;
};
pc_counts pc_get_counts(const pc_file* file);
