// The deleted list and its journal; see QRNFSDDeleted.h.
#include "QRNFSDDeleted.h"

#include "ByteOrder.h"
#include "QRNFSDDirectory.h"
#include "QRNFSDError.h"
#include "QRNPFSFileSystem.h"
#include "QRNPFSLog.h"
#include "QRNPFSSharedMem.h"
#include "qrnbasic.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// 32-bit little-endian fields of the stored records.
int32_t ld32(const void* p) { return int32_t(base::load_u32le(p)); }
// The fixed byte order keeps the journal readable on any machine.
void st32(void* p, int32_t v) { base::store_u32le(p, uint32_t(v)); }

constexpr int32_t kFormat = 1;
// The file's header is the format number in bytes 0 to 3 and the committed length of the entries
// in bytes 4 to 7; the entries follow.
constexpr int kHeader = 8;

// Records are allocated in chunks and are not given back one by one: a removed record goes to the
// free list, and the chunks are released together.
struct del_chunk {
    del_chunk* next;
    del_record entries[DEL_CHUNK_ENTRIES];
};

// The list's control record (in the shared region).
struct del_list {
    // Does not count the header. Bytes of the file beyond it are leftovers of a flush that did not
    // finish.
    int64_t committed;  // committed length of the journal's entry area
    del_record* free_list;
    del_chunk* chunks;
    int32_t count;
    int32_t changed;    // redo records exist that the journal does not hold yet
    del_record* buckets[DEL_HASH_SIZE];
};

// What this process holds for itself; only `list` points into the shared region. A null `list`
// means not started, and a handle of -1 means no open file.
struct DelState {
    del_list* list = nullptr;
    log_desc* log = nullptr;
    std::string path;
    int handle = -1;
};
DelState g;

// Needs a started list. Different pairs can share a bucket, so both texts are compared.
del_record* find(const char* dir, const char* name) {
    for (del_record* r = g.list->buckets[del_hash(dir, name)]; r; r = r->next)
        if (std::strcmp(r->dir, dir) == 0 && std::strcmp(r->name, name) == 0) return r;
    return nullptr;
}

// The directory and name must fit their fields and have the store's shape.
bool check_names(const char* dir, const char* name) {
    // The fields are 7 and 9 bytes with the zero byte. The lengths are checked before the callers
    // copy strlen bytes into them.
    if (std::strlen(dir) >= 7) {
        err_prog(__FILE__, __LINE__, "DIR TOO LONG \"%s\"\n", dir);
        return false;
    }
    if (std::strlen(name) >= 9) {
        err_prog(__FILE__, __LINE__, "NAME TOO LONG \"%s\"\n", name);
        return false;
    }
    if (!dir_path_valid(dir) || !dir_archive_name_valid(name)) {
        err_prog(__FILE__, __LINE__, "Wrong archive \"%s\" \"%s\"\n", dir, name);
        return false;
    }
    return true;
}

// Does not look for duplicates: callers use find first. When no chunk can be allocated, the list
// is unchanged.
int mem_add(const char* dir, const char* name) {
    if (!g.list->free_list) {
        void* mem = shm_alloc(sizeof(del_chunk));
        if (!mem) return -1;
        auto* c = new (mem) del_chunk{};
        c->next = g.list->chunks;
        g.list->chunks = c;
        // Linked from the last entry to the first, so that the entries are handed out in array
        // order.
        for (int i = DEL_CHUNK_ENTRIES - 1; i >= 0; --i) {
            c->entries[i].next = g.list->free_list;
            g.list->free_list = &c->entries[i];
        }
    }
    del_record* r = g.list->free_list;
    g.list->free_list = r->next;
    // The copies below leave out the zero byte, so clearing the record is what ends both texts.
    std::memset(r, 0, sizeof *r);
    std::memcpy(r->dir, dir, std::strlen(dir));
    std::memcpy(r->name, name, std::strlen(name));
    del_record*& b = g.list->buckets[del_hash(dir, name)];
    r->next = b;
    b = r;
    g.list->count++;
    g.list->changed = 1;
    return 0;
}

// `r` must be in the list, since the search through its bucket has no other end. Its `next` then
// links the free list, so a caller must not follow it afterwards.
void mem_remove(del_record* r) {
    del_record** p = &g.list->buckets[del_hash(r->dir, r->name)];
    while (*p != r) p = &(*p)->next;
    *p = r->next;
    r->next = g.list->free_list;
    g.list->free_list = r;
    g.list->count--;
    g.list->changed = 1;
}

// The free list and the buckets point into the chunks, so they are emptied as well.
void release_entries() {
    for (del_chunk* c = g.list->chunks; c;) {
        del_chunk* next = c->next;
        shm_free(c);
        c = next;
    }
    g.list->chunks = nullptr;
    g.list->free_list = nullptr;
    g.list->count = 0;
    std::memset(g.list->buckets, 0, sizeof g.list->buckets);
}

void release_list() {
    if (!g.list) return;
    release_entries();
    shm_free(g.list);
    g.list = nullptr;
}

// Decodes a 20-byte entry or redo record.
bool decode(const unsigned char* p, int32_t* op, char dir[7], char name[9]) {
    *op = ld32(p);
    // The 20 bytes are the operation (0 to 3), the directory (4 to 10) and the name (11 to 19).
    // The zero bytes are looked for first, because the shape checks read the fields as texts.
    std::memcpy(dir, p + 4, 7);
    std::memcpy(name, p + 11, 9);
    return std::memchr(p + 4, 0, 7) && std::memchr(p + 11, 0, 9) && dir_path_valid(dir) &&
           dir_archive_name_valid(name);
}

// One operation with the rule of the last operation winning.
int apply(int32_t op, const char* dir, const char* name) {
    // Adding a present archive or removing an absent one succeeds without a change, so applying
    // the same record twice gives the same list.
    del_record* r = find(dir, name);
    if (op == DEL_OP_ADD) return r ? 0 : mem_add(dir, name);
    if (r) mem_remove(r);
    return 0;
}

int write_at(int64_t offset, const void* data, int64_t length) {
    if (fs_handle_seek(g.handle, g.path.c_str(), offset, 0) < 0) return -1;
    const int64_t n = fs_handle_write(g.handle, g.path.c_str(), data, length);
    if (n < 0) return -1;
    // A short write counts as a failure too, since half an entry must not be committed.
    if (n != length) {
        FSD_ERROR(FSD_WRITE, g.path.c_str());
        return -1;
    }
    return 0;
}

int write_length(int64_t length) {
    unsigned char word[4];
    st32(word, int32_t(length));
    return write_at(4, word, 4);
}

// Rebuilds the list from the journal; the list must be empty and the file open.
int load() {
    const char* path = g.path.c_str();
    const int64_t size = fs_handle_seek(g.handle, path, 0, 2);
    if (size < 0 || fs_handle_seek(g.handle, path, 0, 0) < 0) return -1;
    unsigned char header[kHeader];
    // A file shorter than the header is not read at all and fails as a read error just below.
    const int64_t got = size >= kHeader ? fs_handle_read(g.handle, path, header, kHeader) : 0;
    if (got < 0) return -1;
    if (got != kHeader) {
        FSD_ERROR(FSD_READ, path);
        return -1;
    }
    if (ld32(header) != kFormat) {
        FSD_ERROR(FSD_DEL_VERSION, path);
        return -1;
    }
    const int64_t length = ld32(header + 4);
    // The length must be whole entries: 40 is two entries, 50 is damage.
    if (length < 0 || length % DEL_RECORD_SIZE != 0) {
        FSD_ERROR(FSD_DEL_VERSION, path);
        return -1;
    }
    // A file longer than its committed length is accepted and the rest ignored; a shorter one has
    // lost committed entries.
    if (length > size - kHeader) {
        FSD_ERROR(FSD_READ, path);
        return -1;
    }
    std::vector<unsigned char> bytes(static_cast<size_t>(length));
    if (length > 0) {
        const int64_t n = fs_handle_read(g.handle, path, bytes.data(), length);
        if (n < 0) return -1;
        if (n != length) {
            FSD_ERROR(FSD_READ, path);
            return -1;
        }
    }
    // Entries are applied in the order written, so an add followed by a remove of the same archive
    // leaves it out.
    for (int64_t at = 0; at < length; at += DEL_RECORD_SIZE) {
        int32_t op;
        char dir[7], name[9];
        if (!decode(bytes.data() + at, &op, dir, name)) {
            FSD_ERROR(FSD_DEL_VERSION, path);
            return -1;
        }
        trc_print("del", "deleted file_load %d \"%s\" \"%s\"\n", op, dir, name);
        if (apply(op, dir, name) < 0) return -1;
    }
    g.list->committed = length;
    // Applying the entries set the flag, though all of them come from the journal itself.
    g.list->changed = 0;
    return 0;
}

}  // namespace

// The characters are added as signed on every platform. "/++/++" sums to 266 and "ABCDEFGH" to
// 548; 814 * 17 = 13838 is the bucket. The mask allows 0 to 65535, so the bucket array must cover
// that range.
int del_hash(const char* dir, const char* name) {
    int32_t sum = 0;
    for (const char* p = dir; *p; ++p) sum += static_cast<signed char>(*p);
    for (const char* p = name; *p; ++p) sum += static_cast<signed char>(*p);
    return int((uint32_t(sum) * 17u) & 0xFFFFu);
}

// Writes a header with length 0, an empty journal. The handle is closed on failure too, and a
// failed close counts as a failure.
int del_format(const char* data_dir) {
    const std::string path = std::string(data_dir) + "/deleted";
    trc_print("del", "del_format \"%s\"\n", path.c_str());
    int h = -1;
    if (fs_handle_create(path.c_str(), 0666, &h) < 0) return -1;
    unsigned char header[kHeader] = {};
    st32(header, kFormat);
    int rc = 0;
    const int64_t n = fs_handle_write(h, path.c_str(), header, kHeader);
    if (n != kHeader) {
        if (n >= 0) FSD_ERROR(FSD_WRITE, path.c_str());
        rc = -1;
    }
    if (rc == 0 && fs_sync(h, path.c_str()) < 0) rc = -1;
    if (fs_handle_close(h, path.c_str()) < 0) rc = -1;
    return rc;
}

int del_start(log_desc* log, const char* data_dir) {
    if (g.list) {
        err_prog(__FILE__, __LINE__, "Deleted list already started\n");
        return -1;
    }
    g.path = std::string(data_dir) + "/deleted";
    trc_print("del", "del_start \"%s\"\n", g.path.c_str());
    void* mem = shm_alloc(sizeof(del_list));
    if (!mem) return -1;
    g.list = new (mem) del_list{};
    // del_stop undoes whatever was reached: it closes the handle if it was opened and releases the
    // list.
    if (fs_handle_open(g.path.c_str(), 2, &g.handle) < 0 || load() < 0) {
        del_stop();
        return -1;
    }
    g.log = log;
    return 0;
}

// Also works after a partial start or none at all. It does not flush: changes not yet in the
// journal are left to the log.
int del_stop() {
    trc_print("del", "del_stop\n");
    int rc = 0;
    if (g.handle >= 0 && fs_handle_close(g.handle, g.path.c_str()) < 0) rc = -1;
    g.handle = -1;
    release_list();
    g.log = nullptr;
    return rc;
}

int del_add(const char* dir, const char* name) {
    trc_print("del", "del_add \"%s\" \"%s\"\n", dir, name);
    if (!check_names(dir, name)) return -1;
    // An archive already listed needs no second log record.
    if (find(dir, name)) return 0;
    if (mem_add(dir, name) < 0) return -1;
    // The redo record has the layout of a journal entry, so a flush can copy it unchanged.
    unsigned char rec[DEL_RECORD_SIZE] = {};
    st32(rec, DEL_OP_ADD);
    std::memcpy(rec + 4, dir, std::strlen(dir));
    std::memcpy(rec + 11, name, std::strlen(name));
    log_entry e{DEL_LOG_IDENT, DEL_RECORD_SIZE, rec};
    if (log_add(g.log, LOG_DATA, &e) < 0) {
        // The list was changed first, so it is put back when the log refuses the record.
        mem_remove(find(dir, name));
        return -1;
    }
    return 0;
}

// Logs before it changes the list, the reverse of del_add: a removal in memory cannot fail, so a
// refused log record leaves nothing to undo.
int del_remove(const char* dir, const char* name) {
    trc_print("del", "del_remove \"%s\" \"%s\"\n", dir, name);
    if (!check_names(dir, name)) return -1;
    del_record* r = find(dir, name);
    if (!r) return 0;
    unsigned char rec[DEL_RECORD_SIZE] = {};
    st32(rec, DEL_OP_REMOVE);
    std::memcpy(rec + 4, dir, std::strlen(dir));
    std::memcpy(rec + 11, name, std::strlen(name));
    log_entry e{DEL_LOG_IDENT, DEL_RECORD_SIZE, rec};
    if (log_add(g.log, LOG_DATA, &e) < 0) return -1;
    mem_remove(r);
    return 0;
}

// Goes through the buckets from the highest down to 0. The following record is stored before this
// one is returned, so the caller may remove the one it got, but not the one after it.
del_record* del_next(del_iterator* it) {
    if (!g.list) return nullptr;
    while (!it->next) {
        if (--it->bucket < 0) return nullptr;
        it->next = g.list->buckets[it->bucket];
    }
    del_record* r = it->next;
    it->next = r->next;
    return r;
}

del_record* del_first(del_iterator* it) {
    it->bucket = DEL_HASH_SIZE;
    it->next = nullptr;
    return del_next(it);
}

// Stops at the first negative result of the function and returns -1.
int del_walk(del_walk_function function, void* user) {
    del_iterator it;
    for (del_record* r = del_first(&it); r; r = del_next(&it))
        if (function(r, user) < 0) return -1;
    return 0;
}

int del_count() { return g.list ? g.list->count : 0; }

bool del_present(const char* dir, const char* name) { return g.list && find(dir, name); }

// Copies the list's redo records from the log to the end of the journal, then commits them by
// writing the new length. With 40 bytes committed, two new records go to offsets 48 and 68, and
// the length becomes 80. Until that write, a restart still sees the old 40.
int del_flush() {
    trc_print("del", "deleted flush\n");
    if (!g.list || !g.list->changed) return 0;
    if (!g.log) {
        err_prog(__FILE__, __LINE__, "No log attached to the deleted list\n");
        return -1;
    }
    // The journal must not run ahead of the log: the records it takes reach
    // the disk first.
    if (log_sync() < 0) return -1;
    int64_t length = g.list->committed;
    bool ok = log_set_state(g.log, LOG_REPLAYING) == 0;
    bool replaying = ok;
    if (ok) {
        log_entry e{};
        int error = 0;
        while (log_read(g.log, &e, &error) == 1) {
            // The log also carries records of other owners, which are passed over.
            if (e.ident != DEL_LOG_IDENT) continue;
            if (e.length != DEL_RECORD_SIZE) {
                err_prog(__FILE__, __LINE__, "Wrong log record size (%d)", e.length);
                ok = false;
                break;
            }
            const auto* p = static_cast<const unsigned char*>(e.data);
            trc_print("del", "deleted flush: %d \"%.7s\" \"%.9s\"\n", ld32(p),
                      reinterpret_cast<const char*>(p + 4), reinterpret_cast<const char*>(p + 11));
            if (write_at(kHeader + length, p, DEL_RECORD_SIZE) < 0) {
                ok = false;
                break;
            }
            length += DEL_RECORD_SIZE;
        }
        // The loop ends in the same way at the log's end and on a read error; only `error` tells
        // them apart.
        if (ok && error) ok = false;
    }
    // The log goes back to taking records even when the copying failed; otherwise later additions
    // would find it still replaying.
    if (replaying && log_set_state(g.log, LOG_OPEN) < 0) ok = false;
    // The entries must be on the disk before the length that covers them.
    if (ok && fs_sync(g.handle, g.path.c_str()) < 0) ok = false;
    // Writing the new length is the commit.
    if (ok && (write_length(length) < 0 || fs_sync(g.handle, g.path.c_str()) < 0)) ok = false;
    if (!ok) {
        // The committed journal is unchanged; the next flush writes the same
        // entries again over the uncommitted ones.
        fs_handle_seek(g.handle, g.path.c_str(), kHeader + g.list->committed, 0);
        return -1;
    }
    g.list->committed = length;
    g.list->changed = 0;
    return 0;
}

// Applies one record of the log during recovery. Size and content are checked first, since the
// record comes from the disk.
int del_redo(const log_entry* record) {
    if (record->length != DEL_RECORD_SIZE) {
        err_prog(__FILE__, __LINE__, "Wrong log record size (%d)", record->length);
        return -1;
    }
    if (!g.list) {
        err_prog(__FILE__, __LINE__, "Deleted list not started\n");
        return -1;
    }
    int32_t op;
    char dir[7], name[9];
    if (!decode(static_cast<const unsigned char*>(record->data), &op, dir, name)) {
        err_prog(__FILE__, __LINE__, "Wrong archive in log record\n");
        return -1;
    }
    trc_print("del", "del_redo %d \"%s\" \"%s\"\n", op, dir, name);
    if (apply(op, dir, name) < 0) return -1;
    // The journal gets the record at the next flush, even when it changed nothing.
    g.list->changed = 1;
    return 0;
}

int del_clear() {
    trc_print("del", "del_clear\n");
    if (!g.list) return 0;
    // The records of the removals that emptied the list reach the disk before
    // the journal forgets the archives.
    if (g.log && log_sync() < 0) return -1;
    // The length is set to 0 before the file is cut. Stopped in between, the journal is merely
    // longer than its length, which load accepts; the other way round, load would refuse it.
    if (write_length(0) < 0 || fs_sync(g.handle, g.path.c_str()) < 0) return -1;
    g.list->committed = 0;
    if (fs_ftruncate(g.handle, g.path.c_str(), kHeader) < 0) return -1;
    // The memory is emptied last, so after a failure above the list still holds its entries.
    release_entries();
    return 0;
}
