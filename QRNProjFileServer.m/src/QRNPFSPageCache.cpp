#include "QRNPFSPageCache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <vector>

#include "QRNError.h"
#include "QRNPFSFileIo.h"
#include "QRNPFSWinError.h"
#include "QRNPFSSharedMem.h"
#include "QRNPFSFileSystem.h"
#include "QRNTrace.h"

namespace {

constexpr int PATH_MAX_CHARS = 1023;

struct pc_link {
    pc_link* next;
    pc_link* prev;
};

void link_init(pc_link* head) { head->next = head->prev = head; }
bool link_empty(const pc_link* head) { return head->next == head; }
void link_remove(pc_link* l) {
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->next = l->prev = l;
}
// Inserts l right after `at`.
void link_after(pc_link* at, pc_link* l) {
    l->next = at->next;
    l->prev = at;
    at->next->prev = l;
    at->next = l;
}
// Inserts l right before `at`.
void link_before(pc_link* at, pc_link* l) { link_after(at->prev, l); }

}  // namespace

struct pc_page {
    pc_link hash;  // first: a hash link is the page's address
    pc_link lru;
    pc_link idle;  // in the file's idle ring while clean and unpinned
    int number;
    void* frame;
    int modified;
    int pin;
    int64_t written;  // pc_write generation that wrote it since its last change; 0: none
    int checked;      // the user's mark (pc_set_checked): the frame was checked as it is now
};

// LRU ring: head.next is the least recently used page, head.prev the most recently used.
// The idle ring holds the clean unpinned pages in the same order, so that the
// least recently used of them (the victim, or the first to trim) is idle.next.
struct pc_file {
    pc_link lru;
    pc_link idle;
    int fd;
    int pages;
    int clean;
    int modified;
    pc_callback callback;
    void* user_data;
    int64_t requests;
    int64_t reads;
    int max_modified;
    int read_only;
    int64_t write_gen; // generations of pc_write
    bool unsynced;     // something was written, grown or cut since the last sync
    // A sync failed: the disk's state is unknown. Set by pc_sync too, which
    // runs beside the users of the cache.
    std::atomic<bool> sync_failed;
    char path[PATH_MAX_CHARS + 1];
    pc_link buckets[PC_HASH_BUCKETS];
};

namespace {

int g_start_count = 0;
void* g_zero = nullptr;  // PC_GROWTH bytes of zeros, page aligned

perf_counter perf_page_read{"pc page_read"};
perf_counter perf_page_write{"pc page_write"};
perf_counter perf_file_extend{"pc file_extend"};

pc_page* page_of_hash(pc_link* l) { return reinterpret_cast<pc_page*>(l); }
pc_page* page_of_lru(pc_link* l) {
    return reinterpret_cast<pc_page*>(reinterpret_cast<char*>(l) - offsetof(pc_page, lru));
}
pc_page* page_of_idle(pc_link* l) {
    return reinterpret_cast<pc_page*>(reinterpret_cast<char*>(l) - offsetof(pc_page, idle));
}

bool is_idle(const pc_page* pg) { return !pg->modified && pg->pin == 0; }

// Puts the idle ring back in LRU order after pages became clean other than by
// their last release (a flush, pc_clean).
void rebuild_idle(pc_file* f) {
    for (pc_link* l = f->lru.next; l != &f->lru; l = l->next) {
        pc_page* pg = page_of_lru(l);
        link_remove(&pg->idle);
        if (is_idle(pg)) link_before(&f->idle, &pg->idle);
    }
}

// QRN_FS_DIRECT_IO=1 opens store files for unbuffered (O_DIRECT) access;
// by default they are buffered and made durable by their syncs.
bool direct_io() {
    const char* v = std::getenv("QRN_FS_DIRECT_IO");
    return v && std::strcmp(v, "1") == 0;
}

pc_link* bucket_of(pc_file* f, int p) { return &f->buckets[(uint32_t(p) * 17u) & 0x3FFFu]; }

pc_page* lookup(pc_file* f, int p) {
    pc_link* head = bucket_of(f, p);
    for (pc_link* l = head->next; l != head; l = l->next)
        if (page_of_hash(l)->number == p) return page_of_hash(l);
    return nullptr;
}

void make_most_recent(pc_file* f, pc_page* pg) {
    if (f->lru.prev == &pg->lru) return;  // it is already
    link_remove(&pg->lru);
    link_before(&f->lru, &pg->lru);
}

// Frees one page taken out of both lists; refuses a pinned page.
int page_free(pc_page* pg) {
    trc_print("page_cache", "pc_free\n");
    if (pg->pin > 0) {
        err_prog(__FILE__, __LINE__, "Trying to free the used page %d (%d)\n", pg->number, pg->pin);
        return -1;
    }
    pmem_free(pg->frame);
    shm_free(pg);
    return 0;
}

// Takes a page out of both lists and frees it; the caller fixes the counts.
int page_drop(pc_page* pg) {
    if (pg->pin > 0) return page_free(pg);  // reports, and stays cached
    link_remove(&pg->hash);
    link_remove(&pg->lru);
    link_remove(&pg->idle);
    return page_free(pg);
}

int page_read(pc_file* f, pc_page* pg) {
    perf_begin(perf_page_read);
    trc_print("page_cache", "page_cache page_read: %d\n", pg->number);
    int64_t n = pfs_io::read_at(f->fd, pg->frame, PC_PAGE_SIZE, int64_t(pg->number) * PC_PAGE_SIZE);
    perf_end(perf_page_read);
    if (n < 0) {
        win_error(__FILE__, __LINE__, WINOP_READ, f->path);
        return -1;
    }
    if (n != PC_PAGE_SIZE) {
        pfs_error(__FILE__, __LINE__, PFS_PAGE_READ, f->path);
        return -1;
    }
    f->reads++;
    return 0;
}

// Writes a run of modified pages with consecutive numbers in one gathered write.
int run_write(pc_file* f, pc_page* const* run, int count) {
    if (run[count - 1]->number >= f->pages) {
        err_prog(__FILE__, __LINE__, "File is too small");
        return -1;
    }
    std::vector<iovec> iov(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        trc_print("page_cache", "page_cache page_write: %d\n", run[i]->number);
        iov[size_t(i)] = iovec{run[i]->frame, PC_PAGE_SIZE};
    }
    perf_begin(perf_page_write);
    f->unsynced = true;  // even a failed write may have changed the file
    const int64_t want = int64_t(count) * PC_PAGE_SIZE;
    int64_t n = pfs_io::write_vec_at(f->fd, iov.data(), count, int64_t(run[0]->number) * PC_PAGE_SIZE);
    perf_end(perf_page_write);
    if (n < 0) {
        win_error(__FILE__, __LINE__, WINOP_WRITE, f->path);
        return -1;
    }
    if (n != want) {
        pfs_error(__FILE__, __LINE__, PFS_PAGE_WRITE, f->path);
        return -1;
    }
    return 0;
}

// The modified pages (only those not written since their last change, with
// `unwritten_only`), by page number.
std::vector<pc_page*> modified_pages(pc_file* f, bool unwritten_only) {
    std::vector<pc_page*> out;
    out.reserve(size_t(f->modified));
    for (pc_link* l = f->lru.next; l != &f->lru; l = l->next)
        if (pc_page* pg = page_of_lru(l); pg->modified && !(unwritten_only && pg->written)) out.push_back(pg);
    std::sort(out.begin(), out.end(), [](const pc_page* a, const pc_page* b) { return a->number < b->number; });
    return out;
}

// Writes sorted pages, each run of consecutive numbers in one gathered write.
int write_runs(pc_file* f, const std::vector<pc_page*>& pages) {
    for (size_t i = 0; i < pages.size();) {
        size_t j = i + 1;
        while (j < pages.size() && pages[j]->number == pages[j - 1]->number + 1) ++j;
        if (run_write(f, &pages[i], int(j - i)) != 0) return -1;
        i = j;
    }
    return 0;
}

// A page record with a frame for page p: a fresh one while fewer than 1024
// clean pages are cached, else the least recently used clean unpinned page.
// The record is in the LRU ring and in no bucket.
pc_page* page_alloc(pc_file* f, bool report = true) {
    trc_print("page_cache", "pc_alloc\n");
    if (f->clean < PC_MAX_CLEAN) {
        auto* pg = static_cast<pc_page*>(shm_alloc(sizeof(pc_page)));
        void* frame = pg ? pmem_alloc() : nullptr;
        if (pg && frame) {
            link_init(&pg->hash);
            link_init(&pg->lru);
            link_init(&pg->idle);
            link_before(&f->lru, &pg->lru);
            pg->frame = frame;
            pg->pin = 0;
            pg->modified = 0;
            pg->written = 0;
            pg->number = -1;
            f->clean++;
            return pg;
        }
        if (pg) shm_free(pg);
    }
    trc_print("page_cache", "BTC REPLACE %d %d\n", f->clean, f->modified);
    if (!link_empty(&f->idle)) {
        pc_page* pg = page_of_idle(f->idle.next);
        link_remove(&pg->idle);
        link_remove(&pg->hash);
        // The next victim's record is in the processor's cache now (its idle
        // link was just written); what taking it will touch is fetched ahead
        // (its neighbours in its bucket and in both rings), for a cache that
        // replaces a page at every read.
        if (!link_empty(&f->idle)) {
            const pc_page* next = page_of_idle(f->idle.next);
            __builtin_prefetch(next->hash.next, 1);
            __builtin_prefetch(next->hash.prev, 1);
            __builtin_prefetch(next->lru.next, 1);
            __builtin_prefetch(next->idle.next, 1);
        }
        return pg;
    }
    if (report) err_prog(__FILE__, __LINE__, "No more unused page");
    return nullptr;
}

// Frees the least recently used unpinned clean pages until at most 1024 clean
// pages are cached.
void trim(pc_file* f) {
    while (f->clean > PC_MAX_CLEAN && !link_empty(&f->idle)) {
        if (page_drop(page_of_idle(f->idle.next)) == 0) f->clean--;
    }
}

// Frees every cached page after a close. A page still pinned is reported and
// left allocated (its holder still has the frame).
void free_all(pc_file* f) {
    while (!link_empty(&f->lru)) {
        pc_page* pg = page_of_lru(f->lru.next);
        link_remove(&pg->hash);
        link_remove(&pg->lru);
        link_remove(&pg->idle);
        page_free(pg);
    }
    f->clean = f->modified = 0;
}

int sync_file(pc_file* f) {
    if (pfs_io::sync_data(f->fd) != 0) {
        f->sync_failed = true;
        win_error(__FILE__, __LINE__, WINOP_FLUSH, f->path);
        return -1;
    }
    f->unsynced = false;
    return 0;
}

}  // namespace

int pc_start() {
    if (g_start_count == 0) {
        const std::string size_text = std::to_string(PC_GROWTH);
        void* zero = MAP_FAILED;
        if (pfs_io::alloc_check(PC_GROWTH) == 0)
            zero = ::mmap(nullptr, PC_GROWTH, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (zero == MAP_FAILED) {
            win_error(__FILE__, __LINE__, WINOP_ALLOC, size_text.c_str());
            return -1;
        }
        // An anonymous mapping starts zeroed; it is written only by the kernel's page faults.
        if (pmem_start(PC_PAGE_SIZE) != 0) {
            ::munmap(zero, PC_GROWTH);
            return -1;
        }
        g_zero = zero;
    }
    g_start_count++;
    return 0;
}

void pc_stop() {
    if (g_start_count <= 0) return;
    if (--g_start_count > 0) return;
    pmem_stop();
    if (g_zero && ::munmap(g_zero, PC_GROWTH) != 0) win_error(__FILE__, __LINE__, WINOP_FREE, nullptr);
    g_zero = nullptr;
}

pc_file* pc_open(const char* path, int read_only, int create, pc_callback callback, void* user_data) {
    if (!path || std::strlen(path) > PATH_MAX_CHARS) {
        err_prog(__FILE__, __LINE__, "Wrong file name \"%s\"", path ? path : "");
        return nullptr;
    }
    auto* f = static_cast<pc_file*>(shm_alloc(sizeof(pc_file)));
    if (!f) return nullptr;
    link_init(&f->lru);
    link_init(&f->idle);
    for (pc_link& b : f->buckets) link_init(&b);
    std::strcpy(f->path, path);
    f->read_only = read_only ? 1 : 0;

    // A file to create is emptied only once it is locked: a file that another
    // process holds open for writing is refused as it is.
    int flags = read_only ? O_RDONLY : O_RDWR;
    if (create && !read_only) flags |= O_CREAT;
    f->fd = pfs_io::open_file(path, flags, 0644, direct_io());
    if (f->fd < 0) {
        win_error(__FILE__, __LINE__, (flags & O_CREAT) ? WINOP_CREAT : WINOP_OPEN, path);
        shm_free(f);
        return nullptr;
    }
    // Other processes may read the file but not write it.
    if (!read_only && pfs_io::lock_exclusive(f->fd) != 0) {
        win_error(__FILE__, __LINE__, (flags & O_CREAT) ? WINOP_CREAT : WINOP_OPEN, path);
        pfs_io::close_file(f->fd);
        shm_free(f);
        return nullptr;
    }
    auto fail = [&] {
        pfs_io::close_file(f->fd);
        shm_free(f);
        return nullptr;
    };
    off_t length = ::lseek(f->fd, 0, SEEK_END);
    if (length < 0) {
        win_error(__FILE__, __LINE__, WINOP_SEEK, path);
        return fail();
    }
    bool emptied = false;
    if (create && !read_only && length > 0) {
        if (fs_ftruncate(f->fd, path, 0) != 0) return fail();
        length = 0;
        emptied = true;
    }
    // A file opened read-only is taken as it is: pages past the last whole one are not read.
    if (emptied) {
        f->unsynced = true;
    } else if (!read_only && length % PC_GROWTH != 0) {
        length -= length % PC_GROWTH;
        if (fs_ftruncate(f->fd, path, int64_t(length)) != 0) return fail();
        f->unsynced = true;
    } else {
        f->unsynced = false;
    }
    if (length / PC_PAGE_SIZE > 0x7FFFFFFF) {
        err_prog(__FILE__, __LINE__, "File \"%s\" is too large", path);
        return fail();
    }
    f->pages = int(length / PC_PAGE_SIZE);
    f->clean = f->modified = f->max_modified = 0;
    f->requests = f->reads = 0;
    f->write_gen = 0;
    f->sync_failed = false;
    f->callback = callback;
    f->user_data = user_data;
    return f;
}

int pc_close(pc_file* file) {
    if (!file) return 0;
    int rc = 0;
    if (file->sync_failed) {
        // Nothing written now could be trusted: the file is closed as it is.
        err_prog(__FILE__, __LINE__, "File \"%s\" closed without writing after a failed sync", file->path);
        rc = -1;
    } else if (pc_flush(file) != 0) {
        // Reported by the flush. The file is let go all the same (descriptor,
        // lock, pages): no caller can use it after a close.
        rc = -1;
    }
    if (pfs_io::close_file(file->fd) != 0) {
        win_error(__FILE__, __LINE__, WINOP_CLOSE, file->path);
        rc = -1;
    }
    free_all(file);
    shm_free(file);
    return rc;
}

void* pc_get(pc_file* file, int p, int fresh) { return pc_get_marked(file, p, fresh, nullptr); }

void* pc_get_marked(pc_file* file, int p, int fresh, int** mark) {
    if (p < 0) {
        err_prog(__FILE__, __LINE__, "Unknown page (%d)", p);
        return nullptr;
    }
    file->requests++;
    if (pc_page* pg = lookup(file, p)) {
        // The caller reads the frame next: its first line is fetched while
        // the rings are brought up to date.
        __builtin_prefetch(pg->frame);
        make_most_recent(file, pg);
        link_remove(&pg->idle);
        pg->pin++;
        if (mark) *mark = &pg->checked;
        return pg->frame;
    }
    pc_page* pg = page_alloc(file);
    if (!pg) return nullptr;
    pg->modified = 0;
    pg->written = 0;
    pg->checked = 0;
    pg->number = p;
    pg->pin = 1;
    if (fresh) {
        std::memset(pg->frame, 0, PC_PAGE_SIZE);
    } else if (page_read(file, pg) != 0) {
        pg->pin = 0;
        link_remove(&pg->lru);
        page_free(pg);
        file->clean--;
        return nullptr;
    }
    link_after(bucket_of(file, p), &pg->hash);
    make_most_recent(file, pg);
    if (mark) *mark = &pg->checked;
    return pg->frame;
}

int pc_read_ahead(pc_file* file, int first, int count) {
    if (first < 0 || count <= 0) return 0;
    const int end = int(std::min<int64_t>(int64_t(first) + std::min(count, PC_READ_AHEAD_MAX), file->pages));
    pc_page* run[PC_READ_AHEAD_MAX];
    iovec iov[PC_READ_AHEAD_MAX];
    int rc = 0;
    for (int p = first; p < end && rc == 0;) {
        if (lookup(file, p)) {
            ++p;
            continue;
        }
        // A run of pages that are not cached, read in one gathered read. Its
        // records are taken (fresh or as victims) before the read and join
        // the cache only once it succeeded.
        int n = 0;
        for (; p + n < end && !lookup(file, p + n); ++n) {
            pc_page* pg = page_alloc(file, false);
            if (!pg) break;
            pg->modified = 0;
            pg->written = 0;
            pg->checked = 0;
            pg->pin = 0;
            pg->number = p + n;
            run[n] = pg;
            iov[n] = iovec{pg->frame, PC_PAGE_SIZE};
        }
        if (n == 0) break;
        perf_begin(perf_page_read);
        trc_print("page_cache", "page_cache read_ahead: %d %d\n", p, n);
        const int64_t want = int64_t(n) * PC_PAGE_SIZE;
        const int64_t got = pfs_io::read_vec_at(file->fd, iov, n, int64_t(p) * PC_PAGE_SIZE);
        perf_end(perf_page_read);
        if (got != want) {
            // Not reported: a page that is needed is read again by pc_get,
            // which reports what goes wrong then.
            for (int i = 0; i < n; ++i) {
                link_remove(&run[i]->lru);
                page_free(run[i]);
                file->clean--;
            }
            rc = -1;
            break;
        }
        for (int i = 0; i < n; ++i) {
            pc_page* pg = run[i];
            link_after(bucket_of(file, pg->number), &pg->hash);
            make_most_recent(file, pg);
            link_before(&file->idle, &pg->idle);
        }
        file->reads += n;
        p += n;
    }
    return rc;
}

bool pc_cached(const pc_file* file, int p) { return p >= 0 && lookup(const_cast<pc_file*>(file), p) != nullptr; }

int64_t pc_read_uncached(const pc_file* file, int first, int count, unsigned char* const* frames) {
    if (first < 0 || count < 0 || count > PC_READ_AHEAD_MAX) {
        errno = EINVAL;
        return -1;
    }
    iovec iov[PC_READ_AHEAD_MAX];
    for (int i = 0; i < count; ++i) iov[i] = iovec{frames[i], PC_PAGE_SIZE};
    return pfs_io::read_vec_at(file->fd, iov, count, int64_t(first) * PC_PAGE_SIZE);
}

void pc_read_sequentially(const pc_file* file, bool on) {
    ::posix_fadvise(file->fd, 0, 0, on ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_NORMAL);
}

int pc_zero_uncached(pc_file* file, int page) {
    if (page < 0 || page >= file->pages) {
        err_prog(__FILE__, __LINE__, "File is too small");
        return -1;
    }
    if (file->sync_failed) {
        err_prog(__FILE__, __LINE__, "File \"%s\" is not written after a failed sync", file->path);
        return -1;
    }
    file->unsynced = true;  // even a failed write may have changed the file
    const int64_t n = pfs_io::write_at(file->fd, g_zero, PC_PAGE_SIZE, int64_t(page) * PC_PAGE_SIZE);
    if (n < 0) {
        win_error(__FILE__, __LINE__, WINOP_WRITE, file->path);
        return -1;
    }
    if (n != PC_PAGE_SIZE) {
        pfs_error(__FILE__, __LINE__, PFS_PAGE_WRITE, file->path);
        return -1;
    }
    if (pc_page* pg = lookup(file, page); pg && !pg->modified) std::memset(pg->frame, 0, PC_PAGE_SIZE);
    return 0;
}

bool pc_in_system_cache(const pc_file* file) {
    if (direct_io() || file->pages <= 0) return true;
    constexpr int PROBES = 32;
    alignas(64) unsigned char page[PC_PAGE_SIZE];
    iovec iov{page, PC_PAGE_SIZE};
    for (int i = 0; i < PROBES; ++i) {
        const int64_t p = (file->pages - 1) * i / (PROBES - 1);
        if (::preadv2(file->fd, &iov, 1, off_t(p * PC_PAGE_SIZE), RWF_NOWAIT) < 0) {
            if (errno == EAGAIN) return false;
            if (errno != EINTR) return true;  // no such read here: nothing to tell
        }
    }
    return true;
}

int pc_release(pc_file* file, int p) {
    pc_page* pg = lookup(file, p);
    if (!pg) {
        err_prog(__FILE__, __LINE__, "Unknown page (%d)", p);
        return -1;
    }
    make_most_recent(file, pg);
    if (pg->pin > 0) pg->pin--;
    if (is_idle(pg) && file->idle.prev != &pg->idle) {
        link_remove(&pg->idle);
        link_before(&file->idle, &pg->idle);  // the most recently used idle page
    }
    return 0;
}

int pc_modify(pc_file* file, int p) {
    pc_page* pg = lookup(file, p);
    if (!pg) {
        err_prog(__FILE__, __LINE__, "Unknown page (%d)", p);
        return -1;
    }
    pg->written = 0;  // the frame changes after this: written again at the next write
    pg->checked = 0;
    if (pg->modified) return 0;
    if (file->callback && file->callback(p, pg->frame, file->user_data) < 0) return -1;
    link_remove(&pg->idle);
    pg->modified = 1;
    file->modified++;
    file->clean--;
    if (file->modified > file->max_modified) file->max_modified = file->modified;
    return 0;
}

int pc_flush(pc_file* file) {
    trc_print("page_cache", "pc_flush\n");
    if (file->sync_failed) {
        err_prog(__FILE__, __LINE__, "File \"%s\" is not written after a failed sync", file->path);
        return -1;
    }
    // The pages stay modified until the sync has put them on the disk, so a
    // failed flush loses nothing that is still in memory. Each run of pages
    // with consecutive numbers goes out in one gathered write.
    std::vector<pc_page*> dirty = modified_pages(file, false);
    if (write_runs(file, dirty) != 0) return -1;
    if (file->unsynced && sync_file(file) != 0) return -1;
    for (pc_page* pg : dirty) {
        pg->modified = 0;
        pg->written = 0;
        file->modified--;
        file->clean++;
    }
    if (!dirty.empty()) rebuild_idle(file);
    trim(file);
    return 0;
}

int pc_write(pc_file* file, int64_t* gen) {
    trc_print("page_cache", "pc_write\n");
    if (file->sync_failed) {
        err_prog(__FILE__, __LINE__, "File \"%s\" is not written after a failed sync", file->path);
        return -1;
    }
    std::vector<pc_page*> pages = modified_pages(file, true);
    if (write_runs(file, pages) != 0) return -1;
    const int64_t g = ++file->write_gen;
    for (pc_page* pg : pages) pg->written = g;
    *gen = g;
    return 0;
}

int pc_sync(pc_file* file) {
    if (pfs_io::sync_data(file->fd) != 0) {
        // As a failed flush: the file takes no more writes and is closed
        // without writing or syncing again.
        file->sync_failed = true;
        win_error(__FILE__, __LINE__, WINOP_FLUSH, file->path);
        return -1;
    }
    return 0;
}

void pc_synced(pc_file* file, int64_t gen) {
    bool any = false;
    for (pc_link* l = file->lru.next; l != &file->lru; l = l->next) {
        pc_page* pg = page_of_lru(l);
        if (pg->modified && pg->written > 0 && pg->written <= gen) {
            pg->modified = 0;
            pg->written = 0;
            file->modified--;
            file->clean++;
            any = true;
        }
    }
    if (any) {
        rebuild_idle(file);
        trim(file);
    }
}

int pc_extend(pc_file* file) {
    trc_print("page_cache", "pc_extend\n");
    if (file->pages > 0x7FFFFFFF - PC_GROWTH / PC_PAGE_SIZE) {
        err_prog(__FILE__, __LINE__, "File \"%s\" is too large", file->path);
        return -1;
    }
    perf_begin(perf_file_extend);
    const int64_t old_length = int64_t(file->pages) * PC_PAGE_SIZE;
    file->unsynced = true;
    int64_t n = pfs_io::write_at(file->fd, g_zero, PC_GROWTH, old_length);
    if (n != PC_GROWTH) {
        if (n < 0)
            win_error(__FILE__, __LINE__, WINOP_WRITE, file->path);
        else
            pfs_error(__FILE__, __LINE__, PFS_PAGE_WRITE, file->path);
        fs_ftruncate(file->fd, file->path, old_length);
        perf_end(perf_file_extend);
        return -1;
    }
    perf_end(perf_file_extend);
    file->pages += PC_GROWTH / PC_PAGE_SIZE;
    return 0;
}

int pc_truncate(pc_file* file, int64_t size) {
    if (size < 0 || size % PC_PAGE_SIZE != 0) {
        err_prog(__FILE__, __LINE__, "Wrong file size: %lld\n", static_cast<long long>(size));
        return -1;
    }
    if (size >= int64_t(file->pages) * PC_PAGE_SIZE) return 0;
    trc_print("page_cache", "pc_truncate \"%s\" %lld\n", file->path, static_cast<long long>(size));
    if (fs_ftruncate(file->fd, file->path, size) != 0) return -1;
    file->unsynced = true;
    file->pages = int(size / PC_PAGE_SIZE);
    return 0;
}

void pc_discard(pc_file* file, int first_page) {
    pc_link* l = file->lru.next;
    while (l != &file->lru) {
        pc_page* pg = page_of_lru(l);
        l = l->next;
        if (pg->modified && pg->number >= first_page && page_drop(pg) == 0) file->modified--;
    }
}

int pc_clean(pc_file* file, int p) {
    pc_page* pg = lookup(file, p);
    if (!pg) {
        err_prog(__FILE__, __LINE__, "Unknown page (%d)", p);
        return -1;
    }
    pg->checked = 0;
    if (pg->modified) {
        pg->modified = 0;
        pg->written = 0;
        file->modified--;
        file->clean++;
        if (pg->pin == 0) rebuild_idle(file);
    }
    return 0;
}


int pc_pages(const pc_file* file) { return file->pages; }

void pc_set_callback(pc_file* file, pc_callback callback) { file->callback = callback; }

const char* pc_file_name(const pc_file* file) { return file->path; }

void pc_stat(pc_file* file, int reset) {
    const int64_t rate = file->requests > 0 ? (file->requests - file->reads) * 100 / file->requests : 0;
    std::printf("pc_stat: %lld%% success, max_modified %d, nread %d, nmodified %d\n",
                static_cast<long long>(rate), file->max_modified, file->clean, file->modified);
    if (reset) {
        file->requests = file->reads = 0;
        file->max_modified = 0;
    }
}

pc_counts pc_get_counts(const pc_file* file) {
    pc_counts c;
    c.clean = file->clean;
    c.modified = file->modified;
    c.max_modified = file->max_modified;
    c.requests = file->requests;
    c.reads = file->reads;
    c.sync_failed = file->sync_failed;
    return c;
}
