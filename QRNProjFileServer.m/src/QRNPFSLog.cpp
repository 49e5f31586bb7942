#include "QRNPFSLog.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "QRNError.h"
#include "QRNPFSError.h"
#include "QRNPFSFileIo.h"
#include "QRNPFSPageCache.h"
#include "QRNPFSPageMem.h"
#include "QRNPFSSharedMem.h"
#include "QRNPFSWinError.h"
#include "QRNTrace.h"

using base::load_u16le;
using base::load_u32le;
using base::store_u16le;
using base::store_u32le;

namespace {

// Page layout.
constexpr int PAGE = PC_PAGE_SIZE;
constexpr int SECTOR = 512;
constexpr int SECTORS = 8;
constexpr int SECTOR_HEADER = 8;
constexpr int SECTOR_DATA = SECTOR - SECTOR_HEADER;  // 504
constexpr int RECORD_HEADER = 16;
constexpr int FIRST_RECORD = SECTOR_HEADER;          // offset of a page's first record

// Sector header fields.
constexpr int SH_SEQ = 0;
constexpr int SH_FLAGS = 4;
constexpr int SH_LAST = 6;  // sector 0 only
constexpr uint16_t GROUP_START = 1;  // sector 0
constexpr uint16_t GROUP_END = 2;    // sector 7

// Record header fields and flags.
constexpr int R_NEXT = 0;
constexpr int R_PREV = 2;
constexpr int R_ID = 4;
constexpr int R_IDENT = 8;
constexpr int R_FLAGS = 12;
constexpr int R_LEN = 14;
constexpr uint16_t KIND_MASK = 0x7;
constexpr uint16_t KIND_CREATED = 1;
constexpr uint16_t KIND_DELETED = 2;
constexpr uint16_t KIND_STATE = 3;
constexpr uint16_t KIND_DATA = 4;
constexpr uint16_t F_VALIDATION = 0x10;
constexpr uint16_t F_FIRST = 0x100;
constexpr uint16_t F_LAST = 0x200;

constexpr int CREATED_LEN = 28;
constexpr int CREATED_NAME = 24;

// Bytes a record of `len` data bytes takes in its sector.
constexpr int record_space(int len) { return (len + 23) & ~3; }

constexpr int64_t address(int page, int offset) { return int64_t(page) * PAGE + offset; }
constexpr int page_of(int64_t addr) { return int(addr / PAGE); }
constexpr int offset_of(int64_t addr) { return int(addr % PAGE); }

struct log_head {
    log_desc* first;
    int page;      // current page
    int sector;    // current sector (0-7)
    int left;      // bytes left in the current sector
    int started;   // the current page's sector headers are stamped
    int pending;   // the next page started opens a new sync group
    uint32_t seq;  // sequence number of the pages being written
    int32_t next_id;
    int64_t mark;
};

struct Record {
    int next, prev;
    uint32_t id, ident;
    uint16_t flags;
    int len;
};

log_head* g_head = nullptr;
pc_file* g_file = nullptr;
int g_read_only = 0;
int g_closed = 0;          // last page of the last closed group found at start
// Found while finding the end, for the recovery: the pages, in order, that
// hold a record other than a data record or whose record chain cannot be
// read. Recovery acts on those records only, so it visits these pages alone.
std::vector<int> g_recovery_pages;
std::atomic<bool> g_failed{false};  // a sync failed: no more changes

// Shared syncs. A sync group is written under the caller's lock and gets a
// ticket (the page cache's write generation); the fdatasync that makes it
// durable runs under g_sync_mu alone. One sync runs at a time and covers
// every group written before it started.
std::mutex g_sync_mu;
std::condition_variable g_sync_cv;
int64_t g_written = 0;   // ticket of the last group written
int64_t g_durable = 0;   // every group up to this ticket is on the disk
bool g_sync_running = false;
log_fail_stop_handler g_fail_stop = nullptr;
log_stop_check g_stop_check = nullptr;
alignas(8) unsigned char g_buffer[LOG_RECORD_MAX];

perf_counter perf_log_create{"log_create"};
perf_counter perf_log_delete{"log_delete"};
perf_counter perf_log_clean{"log_clean"};
perf_counter perf_log_add{"log_add"};
perf_counter perf_log_set_state{"log_set_state"};
perf_counter perf_log_sync{"log_sync"};

const char* log_path() { return g_file ? pc_file_name(g_file) : ""; }

void default_fail_stop() {
    err_display();
    std::_Exit(1);
}

bool started_check() {
    if (!g_head) {
        err_prog(__FILE__, __LINE__, "The log is not started");
        return false;
    }
    return true;
}

// Whether the log may change; reports why not.
bool writable() {
    if (!started_check()) return false;
    if (g_failed) {
        err_prog(__FILE__, __LINE__, "The log file \"%s\" takes no more changes after a failed sync or a stop of the engine", log_path());
        return false;
    }
    if (g_read_only) {
        err_prog(__FILE__, __LINE__, "The log file \"%s\" is open read-only", log_path());
        return false;
    }
    return true;
}

// A pinned page of the log file; unpinned when the object goes.
class PageRef {
public:
    PageRef(int page, bool fresh = false) : page_(page) {
        frame_ = static_cast<unsigned char*>(pc_get(g_file, page, fresh ? 1 : 0));
    }
    ~PageRef() {
        if (frame_) pc_release(g_file, page_);
    }
    PageRef(const PageRef&) = delete;
    PageRef& operator=(const PageRef&) = delete;
    explicit operator bool() const { return frame_ != nullptr; }
    unsigned char* frame() const { return frame_; }
    int modify() const { return pc_modify(g_file, page_); }
    uint16_t last() const { return load_u16le(frame_ + SH_LAST); }

private:
    int page_;
    unsigned char* frame_;
};

// Forward walks (finding the end, recovery, reading forward) read the file
// ahead in runs of pages, one gathered read each, instead of page by page.
int g_ahead_end = 0;  // pages below it were read ahead by the current walk

void read_ahead(int p) {
    constexpr int RUN = PC_READ_AHEAD_MAX;
    if (p < g_ahead_end - RUN || p + RUN / 4 > g_ahead_end) {
        const int first = (p < g_ahead_end && p >= g_ahead_end - RUN) ? g_ahead_end : p;
        pc_read_ahead(g_file, first, p + RUN - first);
        g_ahead_end = p + RUN;
    }
}

// The walks that find the end and look for a crashed group behind it (which
// reads the rest of the file) look at each page once: they read the log
// past the cache, each run of pages in one read into frames of their own
// that stay in the processor's cache, rather than filling the cache with
// the whole file (committing and zeroing memory for it) only to leave it.
// A page the cache holds (changed and not yet written, say) is read there,
// and so is one the read did not give whole, which the cache then reports.
// While an I/O hook is in force every page goes through the cache, as the
// hook's reads are counted there.
class PassingPages {
public:
    // from_disk: every page as the disk holds it, cached or not, a page that
    // cannot be read there reported.
    explicit PassingPages(bool from_disk = false) : from_disk_(from_disk) {}
    PassingPages(const PassingPages&) = delete;
    PassingPages& operator=(const PassingPages&) = delete;
    ~PassingPages() {
        for (unsigned char* f : frames_) pmem_free(f);
    }

    // The bytes of page p, for reading only until the next call; null when
    // it cannot be read (reported by the cache).
    const unsigned char* frame(int p) {
        held_.reset();
        if (p >= first_ && p < first_ + got_) return frames_[p - first_];
        if (from_disk_ || (!pc_cached(g_file, p) && !pfs_io::current_hook())) {
            if (!have_frames()) return nullptr;  // reported by the frame pool
            const int n = std::min(PC_READ_AHEAD_MAX, pc_pages(g_file) - p);
            const int64_t got = pc_read_uncached(g_file, p, n, frames_);
            first_ = p;
            got_ = got > 0 ? int(got / PAGE) : 0;
            if (from_disk_) {
                if (got_ > 0) return frames_[0];
                if (got < 0)
                    win_error(__FILE__, __LINE__, WINOP_READ, log_path());
                else
                    pfs_error(__FILE__, __LINE__, PFS_PAGE_READ, log_path());
                return nullptr;
            }
            // A page the cache holds is read there: the run ends before it.
            for (int q = 1; q < got_; ++q) {
                if (pc_cached(g_file, p + q)) {
                    got_ = q;
                    break;
                }
            }
            if (got_ > 0) return frames_[0];
        }
        read_ahead(p);
        held_.emplace(p);
        return *held_ ? held_->frame() : nullptr;
    }

private:
    bool have_frames() {
        if (frames_[PC_READ_AHEAD_MAX - 1]) return true;
        for (unsigned char*& f : frames_)
            if (!f && !(f = static_cast<unsigned char*>(pmem_alloc()))) return false;
        return true;
    }

    bool from_disk_ = false;
    unsigned char* frames_[PC_READ_AHEAD_MAX] = {};
    int first_ = 0, got_ = 0;  // pages [first_, first_ + got_) are in frames_
    std::optional<PageRef> held_;
};

// The page a forward walk is on, pinned once for as long as the walk stays
// on it (a walk visits each page's records in a row).
class PageHold {
public:
    PageHold() = default;
    PageHold(const PageHold&) = delete;
    PageHold& operator=(const PageHold&) = delete;

    // The frame of page p, or null (reported by the page cache).
    const unsigned char* frame(int p) {
        if (frame_ && page_ == p) return frame_;
        release();
        read_ahead(p);
        frame_ = static_cast<const unsigned char*>(pc_get(g_file, p, 0));
        page_ = p;
        return frame_;
    }

    // Unpins the page held, if any.
    void release() {
        if (frame_) pc_release(g_file, page_);
        frame_ = nullptr;
    }

private:
    const unsigned char* frame_ = nullptr;
    int page_ = -1;
};

// The page that reading a log forward stopped on, kept pinned from one
// log_read to the next so that a replay pins each page once rather than once
// per record. The scan lets go of it when it ends or fails, and every other
// entry to the log does so first (end_scan), log_stop included: nothing else
// finds a page of the log pinned by a scan.
PageHold g_scan;

void end_scan() { g_scan.release(); }

uint32_t sector_seq(const unsigned char* frame, int s) { return load_u32le(frame + s * SECTOR + SH_SEQ); }
uint16_t sector_flags(const unsigned char* frame, int s) { return load_u16le(frame + s * SECTOR + SH_FLAGS); }

void stamp_headers(unsigned char* frame, uint32_t seq) {
    for (int s = 0; s < SECTORS; ++s) {
        store_u32le(frame + s * SECTOR + SH_SEQ, seq);
        store_u16le(frame + s * SECTOR + SH_FLAGS, 0);
        store_u16le(frame + s * SECTOR + SH_LAST, 0);
    }
}

// Page 1 as a complete one-page sync group with sequence number `seq` and no records.
int reset_page1(uint32_t seq) {
    PageRef pg(1, true);
    if (!pg || pg.modify() != 0) return -1;
    std::memset(pg.frame(), 0, PAGE);
    stamp_headers(pg.frame(), seq);
    store_u16le(pg.frame() + SH_FLAGS, GROUP_START);
    store_u16le(pg.frame() + 7 * SECTOR + SH_FLAGS, GROUP_END);
    return 0;
}

// Reads and checks the header of the record at `offset` of a page: it must lie
// inside one sector, and its links must point inside the page in the right
// direction.
bool parse_record(const unsigned char* frame, int offset, Record* r) {
    if (offset < FIRST_RECORD || offset >= PAGE || offset % 4 != 0) return false;
    const int sector = offset / SECTOR;
    if (offset < sector * SECTOR + SECTOR_HEADER) return false;
    const unsigned char* p = frame + offset;
    r->next = load_u16le(p + R_NEXT);
    r->prev = load_u16le(p + R_PREV);
    r->id = load_u32le(p + R_ID);
    r->ident = load_u32le(p + R_IDENT);
    r->flags = load_u16le(p + R_FLAGS);
    r->len = load_u16le(p + R_LEN);
    if (offset + record_space(r->len) > (sector + 1) * SECTOR) return false;
    if (r->next != 0 && (r->next <= offset || r->next >= PAGE)) return false;
    if (r->prev >= offset) return false;
    return true;
}

void report_bad_record() { pfs_error(__FILE__, __LINE__, PFS_LOG_REC, log_path()); }

// Whether a stop was asked for; polled every 64 steps of a walk.
bool stop_asked(bool now = false) {
    static unsigned steps = 0;
    return g_stop_check && (now || ++steps % 64 == 0) && g_stop_check();
}

// Whether a page header's "last record" field can be one: 0 (no record) or a
// record's offset inside this page, past a sector header, on a 4-byte boundary.
bool last_field_valid(int last) {
    return last == 0 || (last >= FIRST_RECORD && last < PAGE && last % 4 == 0 && last % SECTOR >= SECTOR_HEADER);
}

// The "last record" field of a page; -1 (reported) when it cannot be one.
int page_last(const unsigned char* frame) {
    const int last = load_u16le(frame + SH_LAST);
    if (!last_field_valid(last)) {
        report_bad_record();
        return -1;
    }
    return last;
}

// The last page that holds records written so far.
int last_written_page() { return (g_head->pending || !g_head->started) ? g_head->page - 1 : g_head->page; }

// Address of the last record written (offset 0 when that page holds none); -1 on failure.
int64_t current_end() {
    const int p = last_written_page();
    if (p < 1) return 0;
    PageRef pg(p);
    if (!pg) return -1;
    const int last = page_last(pg.frame());
    return last < 0 ? -1 : address(p, last);
}

// Address of the record after the one at `addr` (its header read into `r`)
// in the stream, up to page `last_page`; 0 when there is none, -1 on failure.
// Every step goes forward (the record's own link points further into its page),
// so a walk ends within the pages of the log.
int64_t next_after(int64_t addr, const Record& r, int last_page, PageHold& hold) {
    if (stop_asked()) return -1;
    int p = page_of(addr);
    if (r.next != 0) return address(p, r.next);
    for (++p; p <= last_page; ++p) {
        const unsigned char* f = hold.frame(p);
        if (!f) return -1;
        const int last = page_last(f);
        if (last < 0) return -1;
        if (last != 0) return address(p, FIRST_RECORD);
    }
    return 0;
}

// The last record of page p or of the nearest page before it that holds one,
// not going below page 1; 0 when there is none.
int64_t last_record_from(int p) {
    for (; p >= 1; --p) {
        PageRef pg(p);
        if (!pg) return -1;
        const int last = page_last(pg.frame());
        if (last < 0) return -1;
        if (last != 0) return address(p, last);
    }
    return 0;
}

int64_t prev_address(int64_t addr) {
    if (stop_asked()) return -1;
    const int p = page_of(addr);
    {
        PageRef pg(p);
        if (!pg) return -1;
        Record r;
        if (!parse_record(pg.frame(), offset_of(addr), &r)) {
            report_bad_record();
            return -1;
        }
        if (r.prev != 0) return address(p, r.prev);
    }
    const int64_t before = last_record_from(p - 1);
    // Every step goes back: a walk ends within the records of the log.
    if (before >= addr) {
        report_bad_record();
        return -1;
    }
    return before;
}

// Reads the record at `addr`; with `data`, copies its bytes there.
int load_record(int64_t addr, Record* r, unsigned char* data = nullptr) {
    PageRef pg(page_of(addr));
    if (!pg) return -1;
    if (!parse_record(pg.frame(), offset_of(addr), r)) {
        report_bad_record();
        return -1;
    }
    if (data) std::memcpy(data, pg.frame() + offset_of(addr) + RECORD_HEADER, size_t(r->len));
    return 0;
}

// The same on the page a forward walk holds.
int load_record(int64_t addr, Record* r, unsigned char* data, PageHold& hold) {
    const unsigned char* f = hold.frame(page_of(addr));
    if (!f) return -1;
    if (!parse_record(f, offset_of(addr), r)) {
        report_bad_record();
        return -1;
    }
    if (data) std::memcpy(data, f + offset_of(addr) + RECORD_HEADER, size_t(r->len));
    return 0;
}

// ---- Writing -------------------------------------------------------------

// Puts one piece into the current sector; its address, or -1.
int64_t put_piece(uint32_t id, uint32_t ident, uint16_t flags, const unsigned char* data, int len) {
    log_head& h = *g_head;
    if (!h.started && h.page >= pc_pages(g_file) && pc_extend(g_file) != 0) return -1;
    PageRef pg(h.page, !h.started);
    if (!pg || pg.modify() != 0) return -1;
    unsigned char* frame = pg.frame();
    if (!h.started) {
        stamp_headers(frame, h.seq);
        if (h.pending) store_u16le(frame + SH_FLAGS, GROUP_START);
        h.started = 1;
        h.pending = 0;
    }
    const int offset = (h.sector + 1) * SECTOR - h.left;
    const int prev = pg.last();
    unsigned char* r = frame + offset;
    store_u16le(r + R_NEXT, 0);
    store_u16le(r + R_PREV, uint16_t(prev));
    store_u32le(r + R_ID, id);
    store_u32le(r + R_IDENT, ident);
    store_u16le(r + R_FLAGS, flags);
    store_u16le(r + R_LEN, uint16_t(len));
    if (len > 0) std::memcpy(r + RECORD_HEADER, data, size_t(len));
    if (prev != 0) store_u16le(frame + prev + R_NEXT, uint16_t(offset));
    store_u16le(frame + SH_LAST, uint16_t(offset));
    h.left -= record_space(len);
    return address(h.page, offset);
}

// Takes back the pieces of a record whose write failed, so that no fragment
// of it stays linked in the stream: the head goes back to `saved`, the pages
// the record started are forgotten, and the chain of the page where it began
// ends again where it ended before.
void undo_record(const log_head& saved, int64_t first_piece) {
    log_head& h = *g_head;
    if (first_piece > 0) {
        const int p = page_of(first_piece);
        const bool fresh_page = p != saved.page || !saved.started;
        pc_discard(g_file, fresh_page ? p : p + 1);
        if (!fresh_page) {
            PageRef pg(p);
            Record r;
            if (pg && parse_record(pg.frame(), offset_of(first_piece), &r)) {
                if (r.prev != 0) store_u16le(pg.frame() + r.prev + R_NEXT, 0);
                store_u16le(pg.frame() + SH_LAST, uint16_t(r.prev));
            }
        }
    }
    const log_head keep = h;
    h = saved;
    h.first = keep.first;
    h.next_id = keep.next_id;
    h.mark = keep.mark;
}

// Writes one record, cut into fragments at sector ends unless it must be
// whole; the address of its last piece, or -1 (nothing of it stays).
int64_t write_record(uint32_t id, uint32_t ident, uint16_t flags, const void* bytes, int len, bool whole) {
    log_head& h = *g_head;
    const log_head saved = h;
    const auto* data = static_cast<const unsigned char*>(bytes);
    flags |= F_FIRST;
    int64_t first_piece = 0;
    for (;;) {
        if (h.left >= len + 20) {
            int64_t a = put_piece(id, ident, uint16_t(flags | F_LAST), data, len);
            if (a < 0) break;
            return a;
        }
        if (h.left > 20 && !whole) {
            const int n = h.left - 20;
            int64_t a = put_piece(id, ident, flags, data, n);
            if (a < 0) break;
            if (first_piece == 0) first_piece = a;
            flags &= uint16_t(~F_FIRST);
            data += n;
            len -= n;
            continue;
        }
        // Next sector, and past sector 7 the next page.
        if (++h.sector >= SECTORS) {
            h.page++;
            h.sector = 0;
            h.started = 0;
        }
        h.left = SECTOR_DATA;
    }
    undo_record(saved, first_piece);
    return -1;
}

int64_t write_created(const log_desc* log) {
    unsigned char rec[CREATED_LEN] = {};
    std::memcpy(rec, log->name, std::strlen(log->name));
    store_u32le(rec + CREATED_NAME, uint32_t(log->type));
    return write_record(uint32_t(log->id), 0, KIND_CREATED, rec, CREATED_LEN, true);
}

int64_t write_state(const log_desc* log, int state) {
    unsigned char rec[4];
    store_u32le(rec, uint32_t(state));
    return write_record(uint32_t(log->id), 0, KIND_STATE, rec, 4, true);
}

// ---- Descriptors ---------------------------------------------------------

log_desc* new_desc(const char* name, int32_t id, int32_t type) {
    auto* d = static_cast<log_desc*>(shm_alloc(sizeof(log_desc)));
    if (!d) return nullptr;
    std::memset(d, 0, sizeof *d);
    std::memcpy(d->name, name, std::min(std::strlen(name), size_t(LOG_NAME_MAX)));
    d->id = id;
    d->type = type;
    return d;
}

// Takes a descriptor out of the list; false when it is not there.
bool unlink_desc(log_desc* log) {
    for (log_desc** p = &g_head->first; *p; p = &(*p)->next) {
        if (*p == log) {
            *p = log->next;
            log->next = nullptr;
            return true;
        }
    }
    return false;
}

log_desc* find_by_id(uint32_t id) {
    for (log_desc* d = g_head->first; d; d = d->next)
        if (uint32_t(d->id) == id) return d;
    return nullptr;
}

void free_all_descs() {
    while (log_desc* d = g_head->first) {
        g_head->first = d->next;
        shm_free(d);
    }
}

// Closes the log file. After a failed sync nothing more is written: the
// modified pages are dropped first.
int close_log_file() {
    int rc = 0;
    if (g_file) {
        if (g_failed) pc_discard(g_file, 0);
        rc = pc_close(g_file);
    }
    g_file = nullptr;
    return rc;
}

void end_start_failed() {
    g_failed = true;  // what start-up changed and could not sync is not written again
    close_log_file();
    g_failed = false;
    if (g_head) {
        free_all_descs();
        shm_free(g_head);
        g_head = nullptr;
    }
    pc_stop();
}

// ---- Finding the end -----------------------------------------------------

// Clears on the disk the pages after the last closed group that carry the
// number the next group will use, and syncs the clearing: what a crashed sync
// left there must not be taken for part of that group after the next crash,
// should that group reach the disk only in part. The pages the new group has
// changed in the cache keep their change: only what the disk holds is read
// and cleared.
int clear_crashed_group(int from_page, uint32_t seq) {
    bool cleared = false;
    PassingPages disk(true);
    for (int p = from_page; p < pc_pages(g_file); ++p) {
        const unsigned char* f = disk.frame(p);
        if (!f) return -1;
        bool carries = false;
        for (int s = 0; s < SECTORS && !carries; ++s) carries = sector_seq(f, s) == seq;
        if (!carries) continue;
        if (pc_zero_uncached(g_file, p) != 0) return -1;
        cleared = true;
    }
    if (cleared) {
        trc_print("log", "crashed group %u cleared\n", seq);
        return pc_sync(g_file);
    }
    return 0;
}

// What a writable start found behind the end: pages from `from` on may
// carry `seq`, the number the next group will use. They are cleared, and
// the clearing is on the disk, before any page of that group is written
// (a log page reaches the disk only when its group is written, or by a
// clean): a start that writes nothing (the server's layout check) leaves
// them to the next one, which finds them again. When they cannot be
// cleared, nothing more may be written behind the end: the log stops as
// after a failed sync.
struct Unsettled {
    bool pending = false;
    int from = 0;
    uint32_t seq = 0;
};
Unsettled g_unsettled;

void sync_failed_stop();

int settle_crashed_group() {
    if (!g_unsettled.pending) return 0;
    g_unsettled.pending = false;
    if (clear_crashed_group(g_unsettled.from, g_unsettled.seq) == 0) return 0;
    sync_failed_stop();
    return -1;
}

// Page 1 torn by a checkpoint that was writing it: its sectors carry two
// sequence numbers and are otherwise the sectors of a reset page 1. Gives the
// newer number, or 0 when the page is not such a page.
uint32_t torn_reset_page(const unsigned char* frame) {
    uint32_t a = sector_seq(frame, 0), b = a;
    for (int s = 1; s < SECTORS; ++s) {
        uint32_t v = sector_seq(frame, s);
        if (v == a || v == b) continue;
        if (a != b) return 0;  // a third number
        b = v;
    }
    if (a == b) return 0;
    for (int s = 0; s < SECTORS; ++s) {
        const uint16_t want = s == 0 ? GROUP_START : s == 7 ? GROUP_END : 0;
        if (sector_flags(frame, s) != want) return 0;
        if (load_u16le(frame + s * SECTOR + SH_LAST) != 0) return 0;
    }
    return a > b ? a : b;
}

// Notes page p for the recovery when a record on it is not a data record, or
// when its chain breaks (the recovery reports that in its turn).
void note_for_recovery(int p, const unsigned char* f) {
    const int last = load_u16le(f + SH_LAST);
    if (last == 0 || !last_field_valid(last)) return;
    for (int offset = FIRST_RECORD; offset != 0;) {
        Record r;
        if (!parse_record(f, offset, &r) || (r.flags & KIND_MASK) != KIND_DATA) {
            g_recovery_pages.push_back(p);
            return;
        }
        offset = r.next;
    }
}

// Finds the last closed group; on success the head points behind it.
int find_end() {
    const char* path = log_path();
    uint32_t expected = 0;
    int start_bit = 1;
    int closed = 0;
    int first_bad_last = 0;  // first page whose "last record" field cannot be one
    const int pages = pc_pages(g_file);
    g_recovery_pages.clear();
    PassingPages passing;
    for (int p = 1; p < pages; ++p) {
        uint32_t seq = 0;
        uint16_t flags[SECTORS];
        bool complete = true;
        bool torn_page1 = false;
        const unsigned char* f = passing.frame(p);
        if (!f) return -1;
        {
            seq = sector_seq(f, 0);
            if (first_bad_last == 0 && !last_field_valid(load_u16le(f + SH_LAST))) first_bad_last = p;
            for (int s = 0; s < SECTORS; ++s) {
                flags[s] = sector_flags(f, s);
                if (sector_seq(f, s) != seq) complete = false;
            }
            if (!complete && p == 1) {
                if (uint32_t newer = torn_reset_page(f)) {
                    seq = newer;
                    complete = true;
                    torn_page1 = true;
                }
            }
        }
        bool bad_flags = (flags[0] & GROUP_END) != 0 || (flags[7] & GROUP_START) != 0 ||
                         (flags[0] & ~(GROUP_START | GROUP_END)) != 0 || (flags[7] & ~(GROUP_START | GROUP_END)) != 0;
        for (int s = 1; s < 7; ++s) bad_flags = bad_flags || flags[s] != 0;
        if (!complete) break;
        if (p > 1 && seq != expected) break;
        if (bad_flags) {
            pfs_error(__FILE__, __LINE__, PFS_LOG_FLAGS, path);
            return -1;
        }
        if (p == 1) expected = seq;
        if (int(flags[0] & GROUP_START) != start_bit) {
            pfs_error(__FILE__, __LINE__, PFS_LOG_FLAGS, path);
            return -1;
        }
        if (torn_page1) {
            trc_print("log", "log_start: checkpoint page finished\n");
            if (!g_read_only && (reset_page1(seq) != 0 || pc_flush(g_file) != 0)) return -1;
        }
        note_for_recovery(p, f);
        if (flags[7] & GROUP_END) {
            closed = p;
            expected++;
            start_bit = 1;
        } else {
            start_bit = 0;
        }
    }
    if (closed == 0) {
        pfs_error(__FILE__, __LINE__, PFS_LOG_EMPTY, path);
        return -1;
    }
    // A page of a closed group is read by recovery and by every walk.
    if (first_bad_last != 0 && first_bad_last <= closed) {
        report_bad_record();
        return -1;
    }
    g_unsettled = Unsettled{!g_read_only, closed + 1, expected};
    log_head& h = *g_head;
    g_closed = closed;
    h.seq = expected;
    h.next_id = 0;
    h.page = closed + 1;
    h.sector = 0;
    h.left = SECTOR_DATA;
    h.started = 0;
    h.pending = 1;
    h.mark = 0;
    return 0;
}

// ---- Cutting back to the mark ---------------------------------------------

int cut_back_to_mark() {
    log_head& h = *g_head;
    const int mp = page_of(h.mark);
    const int mo = offset_of(h.mark);
    if (mp < 1 || mp > h.page || mo < FIRST_RECORD) {
        err_prog(__FILE__, __LINE__, "Invalid operation");
        return -1;
    }
    PageRef pg(mp);
    if (!pg) return -1;
    if (h.pending || sector_seq(pg.frame(), 0) != h.seq) {
        err_prog(__FILE__, __LINE__, "A \"log_sync\" has occured");
        return -1;
    }
    Record r;
    if (!parse_record(pg.frame(), mo, &r)) {
        report_bad_record();
        return -1;
    }
    if (pg.modify() != 0) return -1;
    store_u16le(pg.frame() + mo + R_NEXT, 0);
    store_u16le(pg.frame() + SH_LAST, uint16_t(mo));
    h.page = mp;
    h.sector = mo / SECTOR;
    h.left = (h.sector + 1) * SECTOR - (mo + record_space(r.len));
    h.started = 1;
    h.pending = 0;
    pc_discard(g_file, mp + 1);
    return 0;
}

// ---- Reading -------------------------------------------------------------

bool is_data(const Record& r, uint32_t id, bool validation) {
    return r.id == id && (r.flags & KIND_MASK) == KIND_DATA && ((r.flags & F_VALIDATION) != 0) == validation;
}

int read_forward_held(log_desc* log, log_entry* entry, bool validation, PageHold& hold) {
    const int last_page = last_written_page();
    const uint32_t id = uint32_t(log->id);
    int64_t a = log->position;
    Record r;
    for (;;) {
        if (a <= 0 || page_of(a) > last_page) {
            log->position = 0;
            return a < 0 ? -1 : 0;
        }
        if (load_record(a, &r, nullptr, hold) != 0) return -1;
        if (is_data(r, id, validation) && (r.flags & F_FIRST)) break;
        a = next_after(a, r, last_page, hold);
    }
    // From here on `r` is the header of the record at `a`, on the page held.
    int total = 0;
    const uint32_t ident = r.ident;
    for (;;) {
        if (total + r.len > LOG_RECORD_MAX) {
            report_bad_record();
            return -1;
        }
        std::memcpy(g_buffer + total, hold.frame(page_of(a)) + offset_of(a) + RECORD_HEADER, size_t(r.len));
        total += r.len;
        if (r.flags & F_LAST) break;
        a = next_after(a, r, last_page, hold);
        if (a < 0) return -1;
        // A continuation is the very next record: a fragment of the same log,
        // not the start of another record.
        if (a == 0) {
            report_bad_record();
            return -1;
        }
        if (load_record(a, &r, nullptr, hold) != 0) return -1;
        if (!is_data(r, id, validation) || (r.flags & F_FIRST)) {
            report_bad_record();
            return -1;
        }
    }
    const int64_t next = next_after(a, r, last_page, hold);
    if (next < 0) return -1;
    log->position = next;
    entry->ident = int32_t(ident);
    entry->length = total;
    entry->data = g_buffer;
    return 1;
}

// The next record forward; the page it ends on stays pinned for the next read.
int read_forward(log_desc* log, log_entry* entry, bool validation) {
    const int rc = read_forward_held(log, entry, validation, g_scan);
    if (rc != 1) end_scan();
    return rc;
}

int read_backward(log_desc* log, log_entry* entry) {
    const log_head& h = *g_head;
    const int64_t bound = h.mark ? h.mark : log->created;
    const uint32_t id = uint32_t(log->id);
    int64_t a = log->position;
    if (a > 0 && offset_of(a) == 0) a = last_record_from(page_of(a));
    Record r;
    for (;;) {
        if (a < 0) return -1;
        if (a == 0 || a <= bound) {
            log->position = 0;
            return 0;
        }
        if (load_record(a, &r) != 0) return -1;
        if (is_data(r, id, false) && (r.flags & F_LAST)) break;
        a = prev_address(a);
    }
    // Fragments are copied backward from the end of the buffer.
    int total = 0;
    const uint32_t ident = r.ident;
    for (;;) {
        if (total + r.len > LOG_RECORD_MAX) {
            report_bad_record();
            return -1;
        }
        total += r.len;
        if (load_record(a, &r, g_buffer + LOG_RECORD_MAX - total) != 0) return -1;
        if (r.flags & F_FIRST) break;
        a = prev_address(a);
        if (a < 0) return -1;
        if (a == 0 || a <= bound) {
            report_bad_record();
            return -1;
        }
        if (load_record(a, &r) != 0) return -1;
        if (!is_data(r, id, false) || (r.flags & F_LAST)) {
            report_bad_record();
            return -1;
        }
    }
    int64_t before = prev_address(a);
    if (before < 0) return -1;
    log->position = before <= bound ? 0 : before;
    // The record starts on a 4-byte boundary and ends within the buffer's last 4 bytes.
    const int start = (LOG_RECORD_MAX - total) & ~3;
    std::memmove(g_buffer + start, g_buffer + LOG_RECORD_MAX - total, size_t(total));
    entry->ident = int32_t(ident);
    entry->length = total;
    entry->data = g_buffer + start;
    return 1;
}

// ---- Recovery ------------------------------------------------------------

int recover_record(int64_t addr, const Record& r, const unsigned char* data, int32_t* highest) {
    switch (r.flags & KIND_MASK) {
    case KIND_CREATED: {
        if (r.len != CREATED_LEN) {
            report_bad_record();
            return -1;
        }
        char name[CREATED_NAME];
        std::memcpy(name, data, CREATED_NAME);
        name[CREATED_NAME - 1] = '\0';
        const int32_t type = int32_t(load_u32le(data + CREATED_NAME));
        log_desc* d = log_find(name);
        if (d) {
            unlink_desc(d);
            d->id = int32_t(r.id);
            d->type = type;
        } else if (!(d = new_desc(name, int32_t(r.id), type))) {
            return -1;
        }
        d->state = LOG_OPEN;
        d->position = 0;
        d->created = addr;
        d->next = g_head->first;
        g_head->first = d;
        if (int32_t(r.id) > *highest) *highest = int32_t(r.id);
        return 0;
    }
    case KIND_DELETED: {
        log_desc* d = find_by_id(r.id);
        if (!d) {
            report_bad_record();
            return -1;
        }
        unlink_desc(d);
        shm_free(d);
        return 0;
    }
    case KIND_STATE: {
        log_desc* d = find_by_id(r.id);
        if (!d || r.len < 4) {
            report_bad_record();
            return -1;
        }
        const int state = int(load_u32le(data));
        switch (state) {
        case LOG_OPEN: d->position = 0; break;
        case LOG_COMMITTED: break;
        case LOG_VALIDATING:
        case LOG_REPLAYING: d->position = d->created; break;
        case LOG_ROLLING_BACK: {
            int64_t end = current_end();
            if (end < 0) return -1;
            d->position = end;
            break;
        }
        default: report_bad_record(); return -1;
        }
        d->state = state;
        return 0;
    }
    default: return 0;
    }
}

}  // namespace

// ---- Interface -------------------------------------------------------------

int log_format(const char* data_dir) {
    if (g_head) {
        err_prog(__FILE__, __LINE__, "The log is started");
        return -1;
    }
    if (pc_start() != 0) return -1;
    const std::string path = std::string(data_dir) + "/log";
    g_file = pc_open(path.c_str(), 0, 1, nullptr, nullptr);
    int rc = -1;
    if (g_file && pc_extend(g_file) == 0 && reset_page1(1) == 0) {
        PageRef header(0, true);
        if (header && header.modify() == 0) {
            std::memset(header.frame(), 0, PAGE);
            store_u32le(header.frame(), 1);
            rc = 0;
        }
    }
    if (rc == 0) rc = pc_flush(g_file);
    if (g_file && pc_close(g_file) != 0) rc = -1;
    g_file = nullptr;
    pc_stop();
    return rc;
}

int log_start(const char* data_dir, int read_only) {
    end_scan();
    g_unsettled = {};
    if (g_head) {
        err_prog(__FILE__, __LINE__, "The log is already started");
        return -1;
    }
    if (pc_start() != 0) return -1;
    g_head = static_cast<log_head*>(shm_alloc(sizeof(log_head)));
    if (!g_head) {
        pc_stop();
        return -1;
    }
    std::memset(g_head, 0, sizeof *g_head);
    g_read_only = read_only ? 1 : 0;
    g_failed = false;
    {
        std::lock_guard lock(g_sync_mu);
        g_written = g_durable = 0;
    }
    const std::string path = std::string(data_dir) + "/log";
    g_file = pc_open(path.c_str(), g_read_only, 0, nullptr, nullptr);
    g_ahead_end = 0;
    if (!g_file) {
        end_start_failed();
        return -1;
    }
    uint32_t version = 0;
    {
        PageRef header(0);
        if (!header) {
            end_start_failed();
            return -1;
        }
        version = load_u32le(header.frame());
    }
    if (version != 1) {
        pfs_error(__FILE__, __LINE__, PFS_LOG_VERSION, path.c_str());
        end_start_failed();
        return -1;
    }
    if (find_end() != 0) {
        end_start_failed();
        return -1;
    }
    return 0;
}

int log_recovery() {
    end_scan();
    if (!started_check()) return -1;
    trc_print("log", "log_recovery\n");
    int32_t highest = -1;
    bool any = false;
    if (g_closed >= 1 && stop_asked(true)) return -1;
    // Only the pages noted while finding the end hold records the recovery
    // acts on (or a broken chain to report); the others hold data alone.
    for (int p : g_recovery_pages) {
        if (p > g_closed) break;
        if (stop_asked(true)) return -1;
        PageRef pg(p);
        if (!pg) return -1;
        const int last = page_last(pg.frame());
        if (last < 0) return -1;
        if (last == 0) continue;
        int offset = FIRST_RECORD;
        while (offset != 0) {
            Record r;
            if (!parse_record(pg.frame(), offset, &r)) {
                report_bad_record();
                return -1;
            }
            if ((r.flags & KIND_MASK) == KIND_CREATED) any = true;
            if (recover_record(address(p, offset), r, pg.frame() + offset + RECORD_HEADER, &highest) != 0) return -1;
            offset = r.next;
        }
    }
    g_head->next_id = (any ? highest : 0) + 1;
    return 0;
}

int log_stop() {
    end_scan();
    if (!g_head) {
        g_unsettled = {};
        return 0;
    }
    int rc = 0;
    if (g_failed) {
        rc = -1;
    } else if (!g_read_only && log_sync() != 0) {
        rc = -1;
    }
    g_unsettled = {};  // settled by the sync when it wrote a group
    if (close_log_file() != 0) rc = -1;
    free_all_descs();
    shm_free(g_head);
    g_head = nullptr;
    pc_stop();
    return rc;
}

log_desc* log_create(const char* name, int type) {
    end_scan();
    Timed timed(perf_log_create);
    if (!writable()) return nullptr;
    if (!name) name = "";
    trc_print("log", "log_create \"%s\"\n", name);
    if (std::strlen(name) > size_t(LOG_NAME_MAX)) {
        err_prog(__FILE__, __LINE__, "Log name \"%s\" is longer than %d characters", name, LOG_NAME_MAX);
        return nullptr;
    }
    if (log_find(name)) {
        err_prog(__FILE__, __LINE__, "Log \"%s\" already exists", name);
        return nullptr;
    }
    log_desc* d = new_desc(name, g_head->next_id++, type);
    if (!d) return nullptr;
    d->state = LOG_OPEN;
    const int64_t a = write_created(d);
    if (a < 0) {
        shm_free(d);
        return nullptr;
    }
    d->created = a;
    d->next = g_head->first;
    g_head->first = d;
    return d;
}

int log_delete(log_desc* log) {
    end_scan();
    Timed timed(perf_log_delete);
    if (!writable()) return -1;
    bool listed = false;
    for (log_desc* d = g_head->first; d && log; d = d->next) listed = listed || d == log;
    if (!listed) {
        err_prog(__FILE__, __LINE__, "Log not found \"%s\"", log ? log->name : "");
        return -1;
    }
    trc_print("log", "log_delete: \"%s\"\n", log->name);
    const unsigned char none = 0;
    if (write_record(uint32_t(log->id), 0, KIND_DELETED, &none, 1, true) < 0) return -1;
    unlink_desc(log);
    shm_free(log);
    return 0;
}

int log_add(log_desc* log, int type, const log_entry* entry) {
    if (!log) return 0;
    end_scan();
    Timed timed(perf_log_add);
    if (!writable()) return -1;
    trc_print("log", "log_add \"%s\" (%d) %d %d\n", log->name, log->id, entry->ident, entry->length);
    if (log->state != LOG_OPEN) {
        err_prog(__FILE__, __LINE__, "Wrong state (%d)", log->state);
        return -1;
    }
    if (entry->length > LOG_RECORD_MAX || entry->length < 0) {
        err_prog(__FILE__, __LINE__, "Record size is too big (%d)", entry->length);
        return -1;
    }
    uint16_t flags = KIND_DATA;
    if (type == LOG_VALIDATION)
        flags |= F_VALIDATION;
    else if (type != LOG_DATA && type != LOG_DATA1) {
        err_prog(__FILE__, __LINE__, "Wrong log type (%d)", type);
        return -1;
    }
    if (entry->length > 0 && !entry->data) {
        err_prog(__FILE__, __LINE__, "Record without data (%d)", entry->length);
        return -1;
    }
    return write_record(uint32_t(log->id), uint32_t(entry->ident), flags, entry->data, entry->length, false) < 0 ? -1
                                                                                                                : 0;
}

int log_set_state(log_desc* log, int state) {
    end_scan();
    Timed timed(perf_log_set_state);
    if (!writable() || !log) return -1;
    trc_print("log", "log_set_state \"%s\" %d\n", log->name, state);
    enum class Pos { keep, end, created, zero };
    Pos pos = Pos::keep;
    bool ok = true, cut = false;
    switch (log->state) {
    case LOG_OPEN:
        if (state == LOG_OPEN || state == LOG_COMMITTED) pos = Pos::keep;
        else if (state == LOG_ROLLING_BACK) pos = Pos::end;
        else if (state == LOG_REPLAYING) pos = Pos::created;
        else ok = false;
        break;
    case LOG_COMMITTED:
        if (state == LOG_COMMITTED || state == LOG_VALIDATING) pos = Pos::created;
        else if (state == LOG_ROLLING_BACK) pos = Pos::end;
        else ok = false;
        break;
    case LOG_VALIDATING: ok = state == LOG_VALIDATING; break;
    case LOG_ROLLING_BACK:
        if (state == LOG_OPEN) pos = Pos::zero, cut = true;
        else if (state == LOG_ROLLING_BACK) pos = Pos::keep;
        else if (state == LOG_REPLAYING) pos = Pos::created;
        else ok = false;
        break;
    case LOG_REPLAYING:
        if (state == LOG_OPEN) pos = Pos::zero;
        else if (state == LOG_REPLAYING) pos = Pos::keep;
        else ok = false;
        break;
    default: ok = false; break;
    }
    if (!ok) {
        err_prog(__FILE__, __LINE__, "Wrong state (%d)", state);
        return -1;
    }
    if (cut) {
        if (g_head->mark == 0) {
            err_prog(__FILE__, __LINE__, "Invalid operation");
            return -1;
        }
        if (cut_back_to_mark() != 0) return -1;
        g_head->mark = 0;
    }
    if (state != log->state && write_state(log, state) < 0) return -1;
    switch (pos) {
    case Pos::keep: break;
    case Pos::zero: log->position = 0; break;
    case Pos::created: log->position = log->created; break;
    case Pos::end: {
        const int64_t end = current_end();
        if (end < 0) return -1;
        log->position = end;
        break;
    }
    }
    log->state = state;
    return 0;
}

int log_read(log_desc* log, log_entry* entry, int* error) {
    *error = 1;
    if (!started_check() || !log) return 0;
    int rc;
    switch (log->state) {
    case LOG_VALIDATING: rc = read_forward(log, entry, true); break;
    case LOG_REPLAYING: rc = read_forward(log, entry, false); break;
    case LOG_ROLLING_BACK:
        end_scan();
        rc = read_backward(log, entry);
        break;
    default:
        end_scan();
        err_prog(__FILE__, __LINE__, "Wrong state (%d)", log->state);
        return 0;
    }
    if (rc < 0) return 0;
    *error = 0;
    return rc;
}

int log_mark(log_desc*, int set) {
    end_scan();
    if (!started_check()) return -1;
    if (!set) {
        g_head->mark = 0;
        return 0;
    }
    const int64_t end = current_end();
    if (end < 0) return -1;
    g_head->mark = end;
    return 0;
}

namespace {

void sync_failed_stop() {
    // The group's end is already in a page that may or may not have
    // reached the disk: nothing may be added behind it.
    g_failed = true;
    pfs_stop_error(__FILE__, __LINE__, "STOP_LOG", log_path());
    (g_fail_stop ? g_fail_stop : default_fail_stop)();
}

}  // namespace

int log_sync_start(int64_t* ticket) {
    end_scan();
    *ticket = 0;
    if (!started_check()) return -1;
    if (g_failed) {
        err_prog(__FILE__, __LINE__, "The log file \"%s\" takes no more changes after a failed sync or a stop of the engine", log_path());
        return -1;
    }
    if (g_read_only) return 0;
    int64_t durable;
    {
        std::lock_guard lock(g_sync_mu);
        durable = g_durable;
        *ticket = g_written;
    }
    pc_synced(g_file, durable);  // pages that syncs of others put on the disk
    log_head& h = *g_head;
    if (h.pending) return 0;  // nothing since the last group: wait for that one
    trc_print("log", "log_sync\n");
    if (settle_crashed_group() != 0) return -1;
    int rc = -1;
    {
        PageRef pg(h.page);
        if (pg && pg.modify() == 0) {
            unsigned char* flags = pg.frame() + 7 * SECTOR + SH_FLAGS;
            store_u16le(flags, uint16_t(load_u16le(flags) | GROUP_END));
            rc = 0;
        }
    }
    int64_t gen = 0;
    if (rc == 0) rc = pc_write(g_file, &gen);
    if (rc != 0) {
        sync_failed_stop();
        return -1;
    }
    {
        std::lock_guard lock(g_sync_mu);
        g_written = gen;
    }
    *ticket = gen;
    h.page++;
    h.sector = 0;
    h.left = SECTOR_DATA;
    h.started = 0;
    h.pending = 1;
    h.seq++;
    return 0;
}

int log_sync_wait(int64_t ticket) {
    std::unique_lock lock(g_sync_mu);
    for (;;) {
        if (g_failed) {
            lock.unlock();
            err_prog(__FILE__, __LINE__, "The log file \"%s\" could not be written to the disk", log_path());
            return -1;
        }
        if (g_durable >= ticket) return 0;
        if (g_sync_running) {
            // The sync under way may cover the ticket; if not, the next one will.
            g_sync_cv.wait(lock);
            continue;
        }
        g_sync_running = true;
        const int64_t covers = g_written;
        lock.unlock();
        const int rc = pc_sync(g_file);
        lock.lock();
        g_sync_running = false;
        if (rc == 0) g_durable = std::max(g_durable, covers);
        else g_failed = true;
        g_sync_cv.notify_all();
        if (rc != 0) {
            lock.unlock();
            sync_failed_stop();
            return -1;
        }
    }
}

int log_sync() {
    Timed timed(perf_log_sync);
    int64_t ticket = 0;
    if (log_sync_start(&ticket) < 0 || log_sync_wait(ticket) < 0) return -1;
    if (g_read_only) return 0;
    int64_t durable;
    {
        std::lock_guard lock(g_sync_mu);
        durable = g_durable;
    }
    pc_synced(g_file, durable);
    return 0;
}

int log_clean(int force, int* cleaned) {
    end_scan();
    Timed timed(perf_log_clean);
    *cleaned = 0;
    if (!writable()) return -1;
    trc_print("log", "log_clean\n");
    log_head& h = *g_head;
    if (h.first && !force) return 0;
    if (settle_crashed_group() != 0) return -1;
    *cleaned = 1;
    h.seq++;
    if (reset_page1(h.seq) != 0) return -1;
    h.page = 1;
    h.sector = 0;
    h.left = SECTOR_DATA;
    h.started = 1;
    h.pending = 0;
    h.mark = 0;
    pc_discard(g_file, 2);
    if (log_sync() != 0) return -1;
    // The open logs start again from a fresh created record; their ids stay.
    for (log_desc* d = h.first; d; d = d->next) {
        d->state = LOG_OPEN;
        d->position = 0;
        d->created = 0;
    }
    for (log_desc* d = h.first; d; d = d->next) {
        const int64_t a = write_created(d);
        if (a < 0) return -1;
        d->created = a;
    }
    return pc_truncate(g_file, LOG_CLEAN_SIZE);
}

int log_count() {
    int n = 0;
    if (g_head)
        for (log_desc* d = g_head->first; d; d = d->next) ++n;
    return n;
}

log_desc* log_next(int type, log_desc** cursor) {
    for (log_desc* d = *cursor; d; d = d->next) {
        if (type == -1 || d->type == type) {
            *cursor = d->next;
            return d;
        }
    }
    *cursor = nullptr;
    return nullptr;
}

log_desc* log_first(int type, log_desc** cursor) {
    *cursor = g_head ? g_head->first : nullptr;
    return log_next(type, cursor);
}

log_desc* log_find(const char* name) {
    if (!g_head || !name) return nullptr;
    for (log_desc* d = g_head->first; d; d = d->next)
        if (std::strcmp(d->name, name) == 0) return d;
    return nullptr;
}

int log_state(const log_desc* log) { return log->state; }

bool log_group_pending() { return g_head && g_head->pending; }

void log_set_fail_stop(log_fail_stop_handler handler) { g_fail_stop = handler; }

void log_set_stop_check(log_stop_check check) { g_stop_check = check; }

void log_break() {
    if (!g_failed) trc_print("log", "log_break\n");
    g_failed = true;
}

bool log_failed() { return g_failed; }
