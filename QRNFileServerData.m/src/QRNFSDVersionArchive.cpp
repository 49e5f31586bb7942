#include "QRNFSDVersionArchive.h"
#include "QRNFSDArchiveSteps.h"

#include "ByteOrder.h"
#include "QRNError.h"
#include "QRNFCSIdent.h"
#include "QRNFSDArchiveName.h"
#include "QRNFSDError.h"
#include "QRNPFSCompress.h"
#include "QRNPFSFileIo.h"
#include "QRNPFSFileSystem.h"
#include "QRNPFSUncompress.h"
#include "QRNPFSWinError.h"
#include "QRNTrace.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kTrace = "archive";
constexpr int kLayout1 = 1;
constexpr int kLayout2 = 2;
constexpr uint32_t kDeleted = 1;
constexpr uint32_t kBinary = 2;
constexpr uint32_t kFlag2 = 4;
constexpr uint32_t kFlag3 = 8;
constexpr int64_t kCopyPiece = 256 * 1024;
constexpr int64_t kPlainPiece = 8192;  // plain bytes compressed per call for layout 1
constexpr int64_t kMinOldBuffer = 32768;

#define ARCH_TIMED(label)                     \
    static perf_counter perf_counter_{label}; \
    Timed timed_(perf_counter_)

// One archive record, as read (raw bytes kept, so that a layout-1 record is
// written back as it was but for the field changed) and as understood.
struct Record {
    uint8_t raw[ARCH_RECORD_SIZE];
    int layout;
    int32_t size;
    int64_t stored;  // bytes of the version in the file (layout 1: the size)
    uint32_t time;
    uint32_t flags;  // bit 0 deleted, bit 1 binary, bits 2 and 3
    char content[IDENT_SIZE];
    char elem[IDENT_SIZE];
};

int64_t version_end(int64_t data_offset, int64_t stored) { return (data_offset + stored + 647) & ~int64_t(511); }
int64_t version_span(int64_t stored) { return (stored + 647) & ~int64_t(511); }

std::string join(const char* directory, const char* name) { return std::string(directory) + "/" + name; }

std::string host_path(const std::string& path) {
    std::string p = path;
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
}

}  // namespace

struct arch_desc {
    bool write = false;
    int fd = -1;
    std::string path;
    char name[FSD_NAME_SIZE] = {};
    int64_t end = 0;  // the file length as last known
    int64_t pos = 0;  // the file position
    bool cut = false;        // opened with a tail cut short (a length not a multiple of 512)
    bool marks_only = false; // open for writing records only (ARCH_OPEN_MARKS): nothing is appended
    int64_t stop = -1;       // the record a forward walk could not take, or -1

    bool have = false;  // a current version
    Record cur{};
    int64_t data_offset = 0;  // of the current version
    int64_t left = 0;         // stored bytes still to read
    bool writing = false;     // between header and footer

    // Reading a layout-1 version.
    comp_ctx* comp = nullptr;
    uncomp_ctx* uncomp = nullptr;
    uint8_t* out = nullptr;
    int64_t out_cap = 0;
    int64_t out_len = 0;

    arch_desc() = default;
    arch_desc(const arch_desc&) = delete;
    arch_desc& operator=(const arch_desc&) = delete;
    ~arch_desc() { release_contexts(); }
    void release_contexts() {
        comp_free(comp);
        uncomp_free(uncomp);
        comp = nullptr;
        uncomp = nullptr;
    }
};

namespace {

// The descriptor's position is kept here: every transfer names its offset
// (pread/pwrite), so reading or writing a piece costs one call.
int seek_to(arch_desc* d, int64_t at) {
    d->pos = at;
    return 0;
}

// Reads exactly `n` bytes at `at`; fewer is a short read.
int read_at(arch_desc* d, int64_t at, void* buf, int64_t n) {
    const int64_t r = pfs_io::read_at(d->fd, buf, n, at);
    if (r < 0) {
        win_error(__FILE__, __LINE__, WINOP_READ, d->path.c_str());
        return -1;
    }
    d->pos = at + r;
    if (r != n) {
        FSD_ERROR(FSD_READ, d->name);
        return -1;
    }
    return 0;
}

int write_at(arch_desc* d, int64_t at, const void* buf, int64_t n) {
    const int64_t r = pfs_io::write_at(d->fd, buf, n, at);
    if (r < 0) {
        win_error(__FILE__, __LINE__, WINOP_WRITE, d->path.c_str());
        return -1;
    }
    d->pos = at + r;
    if (r != n) {
        FSD_ERROR(FSD_WRITE, d->name);
        return -1;
    }
    return 0;
}

// Understands 68 bytes as a record without reporting: kRecordOk, or the
// data-layer code of what is wrong (FSD_ARCH_MAGIC, FSD_ARCH_VERSION,
// FSD_ARCH_SIZE).
constexpr int kRecordOk = -1;
int parse_quiet(const uint8_t raw[ARCH_RECORD_SIZE], Record* r) {
    std::memcpy(r->raw, raw, ARCH_RECORD_SIZE);
    if (base::load_u32le(raw) != ARCH_MAGIC) return FSD_ARCH_MAGIC;
    r->layout = static_cast<int>(base::load_u32le(raw + 4));
    if (r->layout == kLayout2) {
        r->size = static_cast<int32_t>(base::load_u32le(raw + 8));
        r->stored = static_cast<int32_t>(base::load_u32le(raw + 12));
        r->time = base::load_u32le(raw + 16);
        r->flags = base::load_u32le(raw + 20) & (kDeleted | kBinary | kFlag2 | kFlag3);
    } else if (r->layout == kLayout1) {
        r->flags = (base::load_u32le(raw + 8) & kDeleted) | (base::load_u32le(raw + 20) ? kBinary : 0);
        r->size = static_cast<int32_t>(base::load_u32le(raw + 12));
        r->stored = r->size;
        r->time = base::load_u32le(raw + 16);
    } else {
        return FSD_ARCH_VERSION;
    }
    if (r->size < 0 || r->stored < 0) return FSD_ARCH_SIZE;
    std::memcpy(r->content, raw + 24, IDENT_SIZE);
    r->content[IDENT_LEN] = '\0';
    std::memcpy(r->elem, raw + 45, IDENT_SIZE);
    r->elem[IDENT_LEN] = '\0';
    return kRecordOk;
}

int parse_record(const arch_desc* d, const uint8_t raw[ARCH_RECORD_SIZE], Record* r) {
    const int code = parse_quiet(raw, r);
    if (code != kRecordOk) {
        FSD_ERROR(code, d->name);
        return -1;
    }
    return 0;
}

int read_record(arch_desc* d, int64_t at, Record* r) {
    uint8_t raw[ARCH_RECORD_SIZE];
    if (read_at(d, at, raw, ARCH_RECORD_SIZE) < 0) return -1;
    return parse_record(d, raw, r);
}

// A version at `data_offset` must lie inside the archive with its closing
// record. Read through a descriptor that does not write, the closing record
// may be missing: a version whose record and stored bytes are whole stays
// readable when only the padding after it is cut. A layout-2 record with no
// stored bytes in a cut tail is the header of a version whose footer was
// never written.
bool extent_ok(const arch_desc* d, int64_t data_offset, const Record& r) {
    bool whole = data_offset >= ARCH_BLOCK && data_offset % ARCH_BLOCK == 0;
    if (whole && data_offset + r.stored + 136 > d->end)
        whole = (!d->write || d->marks_only) && data_offset + r.stored <= d->end &&
                (r.layout == kLayout1 || r.stored > 0);
    if (whole && d->cut && r.layout == kLayout2 && r.stored == 0) whole = false;
    return whole;
}

int check_extent(const arch_desc* d, int64_t data_offset, const Record& r) {
    if (!extent_ok(d, data_offset, r)) {
        FSD_ERROR(FSD_ARCH_SIZE, d->name);
        return -1;
    }
    return 0;
}

void make_current(arch_desc* d, const Record& r, int64_t data_offset) {
    d->release_contexts();
    d->cur = r;
    d->have = true;
    d->data_offset = data_offset;
    d->left = r.stored;
}

void build_record(Record* r, const char* content, const char* elem, int32_t size, int64_t stored, uint32_t time,
                  uint32_t flags) {
    std::memset(r->raw, 0, ARCH_RECORD_SIZE);
    base::store_u32le(r->raw, ARCH_MAGIC);
    base::store_u32le(r->raw + 4, kLayout2);
    base::store_u32le(r->raw + 8, static_cast<uint32_t>(size));
    base::store_u32le(r->raw + 12, static_cast<uint32_t>(stored));
    base::store_u32le(r->raw + 16, time);
    base::store_u32le(r->raw + 20, flags);
    ident_set(reinterpret_cast<char*>(r->raw + 24), content);
    ident_set(reinterpret_cast<char*>(r->raw + 45), elem);
    r->layout = kLayout2;
    r->size = size;
    r->stored = stored;
    r->time = time;
    r->flags = flags;
    std::memcpy(r->content, r->raw + 24, IDENT_SIZE);
    std::memcpy(r->elem, r->raw + 45, IDENT_SIZE);
}

void set_deleted(Record* r, bool deleted) {
    int at = r->layout == kLayout1 ? 8 : 20;
    uint32_t w = base::load_u32le(r->raw + at);
    w = deleted ? (w | kDeleted) : (w & ~kDeleted);
    base::store_u32le(r->raw + at, w);
    r->flags = deleted ? (r->flags | kDeleted) : (r->flags & ~kDeleted);
}

// Writes the record of the version at `data_offset` in both its places.
// A descriptor open for marks only never writes past the file's end: a
// closing copy that a cut took away stays missing.
int write_both(arch_desc* d, int64_t data_offset, const Record& r) {
    if (write_at(d, data_offset - ARCH_RECORD_SIZE, r.raw, ARCH_RECORD_SIZE) < 0) return -1;
    const int64_t closing = version_end(data_offset, r.stored) - 136;
    if (d->marks_only && closing + ARCH_RECORD_SIZE > d->end) return 0;
    return write_at(d, closing, r.raw, ARCH_RECORD_SIZE);
}

int need_write(const arch_desc* d) {
    if (d->write) return 0;
    err_prog(__FILE__, __LINE__, "Unable to write file \"%s\"\n", d->name);
    return -1;
}

int need_current(const arch_desc* d) {
    if (d->have && !d->writing) return 0;
    err_prog(__FILE__, __LINE__, "No current version in file \"%s\"\n", d->name);
    return -1;
}

void set_found(int* found, int* deleted, bool f, bool del) {
    if (found) *found = f ? 1 : 0;
    if (deleted) *deleted = del ? 1 : 0;
}

// Whether the bytes from `at` to the end of the file, fewer than a record,
// are anything but the zeros after a version's closing record.
bool tail_holds_record(arch_desc* d, int64_t at) {
    uint8_t raw[ARCH_RECORD_SIZE] = {};
    const int64_t n = std::min<int64_t>(d->end - at, ARCH_RECORD_SIZE);
    const int64_t got = n > 0 ? pfs_io::read_at(d->fd, raw, n, at) : 0;
    return got != n || std::any_of(raw, raw + n, [](uint8_t b) { return b != 0; });
}

// Forward walk from the record at `rec_pos`; not found restores what was current.
int walk_forward(arch_desc* d, int64_t rec_pos, int64_t start, int include_deleted, int* found, int* deleted) {
    d->stop = -1;
    for (;;) {
        if (rec_pos >= d->end - ARCH_RECORD_SIZE) {
            // In a cut tail the place of the next record may hold the start
            // of one: a record cut in the middle, which is no end of the
            // archive.
            if (d->cut && rec_pos < d->end && tail_holds_record(d, rec_pos)) {
                d->stop = rec_pos;
                FSD_ERROR(FSD_READ, d->name);
                return -1;
            }
            set_found(found, deleted, false, false);
            return seek_to(d, start);
        }
        Record r;
        int64_t data_offset = rec_pos + ARCH_RECORD_SIZE;
        if (read_record(d, rec_pos, &r) < 0 || check_extent(d, data_offset, r) < 0) {
            d->stop = rec_pos;
            return -1;
        }
        if (include_deleted || !(r.flags & kDeleted)) {
            make_current(d, r, data_offset);
            set_found(found, deleted, true, r.flags & kDeleted);
            return seek_to(d, data_offset);
        }
        rec_pos = version_end(data_offset, r.stored) - ARCH_RECORD_SIZE;
    }
}

// Backward walk from the closing record at `closing`.
int walk_backward(arch_desc* d, int64_t closing, int64_t start, int include_deleted, int* found, int* deleted) {
    for (;;) {
        if (closing < ARCH_BLOCK) {
            set_found(found, deleted, false, false);
            return seek_to(d, start);
        }
        Record r;
        if (read_record(d, closing, &r) < 0) return -1;
        int64_t data_offset = closing + ARCH_RECORD_SIZE - version_span(r.stored) + ARCH_RECORD_SIZE;
        if (check_extent(d, data_offset, r) < 0) return -1;
        if (include_deleted || !(r.flags & kDeleted)) {
            make_current(d, r, data_offset);
            set_found(found, deleted, true, r.flags & kDeleted);
            return seek_to(d, data_offset);
        }
        closing = data_offset - 136;
    }
}

// The record of the version whose data begins at `offset`: 0, or -1 with the
// damage reported when no version can begin there.
int record_at(arch_desc* d, int64_t offset, Record* r) {
    if (offset < ARCH_BLOCK || offset % ARCH_BLOCK != 0 || offset > d->end) {
        FSD_ERROR(FSD_ARCH_SIZE, d->name);
        return -1;
    }
    if (read_record(d, offset - ARCH_RECORD_SIZE, r) < 0 || check_extent(d, offset, *r) < 0) return -1;
    return 0;
}

// Layout 1: output blocks of the compressor go to the caller's buffer, each
// proved by the decompressor first.
int old_layout_output(int32_t, int32_t length, int, const uint8_t* bytes, void* user, void*, void*) {
    auto* d = static_cast<arch_desc*>(user);
    if (d->out_len + length > d->out_cap) {
        err_prog(__FILE__, __LINE__, "Output buffer overflow\n");
        return -1;
    }
    if (uncomp_uncompress(d->uncomp, length, bytes) != 0) {
        err_prog(__FILE__, __LINE__, "Compression error\n");
        return -1;
    }
    std::memcpy(d->out + d->out_len, bytes, static_cast<size_t>(length));
    d->out_len += length;
    return 0;
}

int discard_output(int32_t, const uint8_t*, void*, void*, void*) { return 0; }

int64_t read_old_layout(arch_desc* d, void* buffer, int64_t length, int* end) {
    if (length < kMinOldBuffer) {
        err_prog(__FILE__, __LINE__, "Buffer too small\n");
        return -1;
    }
    if (!d->comp) {
        trc_print("verbose", "compress(\"%s\", \"%s\", %d)\n", d->name, d->cur.content, static_cast<int>(d->cur.size));
        d->comp = comp_alloc();
        d->uncomp = uncomp_alloc();
        if (!d->comp || !d->uncomp) {
            d->release_contexts();
            return -1;
        }
        comp_begin(d->comp, old_layout_output, d, nullptr, nullptr);
        uncomp_begin(d->uncomp, discard_output, nullptr, nullptr, nullptr);
    }
    d->out = static_cast<uint8_t*>(buffer);
    d->out_cap = length;
    d->out_len = 0;
    uint8_t plain[kPlainPiece];
    int64_t n = std::min(kPlainPiece, d->left);
    int64_t at = d->data_offset + (d->cur.stored - d->left);
    bool ok = read_at(d, at, plain, n) == 0 && comp_compress(d->comp, n, plain) == 0;
    if (ok) {
        d->left -= n;
        if (d->left == 0) {
            ok = comp_end(d->comp) == 0;
            if (ok && uncomp_end(d->uncomp) != 0) {
                err_prog(__FILE__, __LINE__, "Compression error\n");
                ok = false;
            }
            d->release_contexts();
        }
    }
    d->out = nullptr;
    if (!ok) {
        d->release_contexts();
        return -1;
    }
    *end = d->left == 0 ? 1 : 0;
    return d->out_len;
}


// Whether stored bytes at `offset` are whole, by the record's compression
// flag: the first layout stores plain bytes, and a stored length equal to the
// size is a version stored as the client sent it (uncompressed); both are
// whole when their bytes are in the file (1). Any other is a compressed
// stream: 2 when it decodes, with its CRC, to exactly `size` bytes, else 0.
// A stored length equal to the size whose bytes decode as such a stream is 2
// too. -1 when a read fails (reported). What the decoder reports is traced
// and dropped when nothing was pending before.
int check_stored(arch_desc* d, int64_t offset, int layout, int64_t stored, int64_t size) {
    if (offset < ARCH_BLOCK || offset % ARCH_BLOCK != 0 || stored < 0 || size < 0 || offset + stored > d->end)
        return 0;
    const bool plain = layout == kLayout1 || stored == size;
    if (layout == kLayout1) return 1;
    const int pending = err_pending_count();
    struct Count {
        int64_t bytes = 0;
    } count;
    std::unique_ptr<uncomp_ctx, void (*)(uncomp_ctx*)> u(uncomp_alloc(), uncomp_free);
    if (!u) return -1;
    uncomp_begin(
        u.get(),
        [](int32_t length, const uint8_t*, void* user, void*, void*) {
            static_cast<Count*>(user)->bytes += length;
            return 0;
        },
        &count, nullptr, nullptr);
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(kCopyPiece, std::max<int64_t>(stored, 1))));
    bool ok = stored > 0;
    for (int64_t at = 0; ok && at < stored;) {
        const int64_t n = std::min<int64_t>(static_cast<int64_t>(buf.size()), stored - at);
        const int64_t got = pfs_io::read_at(d->fd, buf.data(), n, offset + at);
        if (got < 0) {
            win_error(__FILE__, __LINE__, WINOP_READ, d->path.c_str());
            return -1;
        }
        if (got != n) return 0;
        ok = uncomp_uncompress(u.get(), n, buf.data()) == 0;
        at += n;
    }
    if (ok) ok = uncomp_end(u.get()) == 0 && count.bytes == size;
    if (err_pending_count() > pending) {
        trc_print("damaged", "stream of \"%s\" at %lld: %s\n", d->path.c_str(), static_cast<long long>(offset),
                  err_format_pending().c_str());
        if (pending == 0) err_clear();
    }
    if (ok) return 2;
    return plain ? 1 : 0;
}

// The 68 bytes at `at` when they lie whole in the file: 1, 0 when not, -1 on
// a failing read (reported).
int raw_at(arch_desc* d, int64_t at, uint8_t raw[ARCH_RECORD_SIZE]) {
    if (at < 0 || at + ARCH_RECORD_SIZE > d->end) return 0;
    const int64_t got = pfs_io::read_at(d->fd, raw, ARCH_RECORD_SIZE, at);
    if (got < 0) {
        win_error(__FILE__, __LINE__, WINOP_READ, d->path.c_str());
        return -1;
    }
    return got == ARCH_RECORD_SIZE ? 1 : 0;
}

// The record at `at` when it is one: 1, 0 when not, -1 on a failing read.
int record_quiet(arch_desc* d, int64_t at, Record* r) {
    uint8_t raw[ARCH_RECORD_SIZE];
    const int rc = raw_at(d, at, raw);
    if (rc <= 0) return rc;
    return parse_quiet(raw, r) == kRecordOk ? 1 : 0;
}

// A version whose two copies agree starts at `data_offset`: its closing copy
// stands where its stored length puts it, byte for byte.
int copies_agree(arch_desc* d, int64_t data_offset, Record* r) {
    const int rc = record_quiet(d, data_offset - ARCH_RECORD_SIZE, r);
    if (rc <= 0) return rc;
    uint8_t closing[ARCH_RECORD_SIZE];
    const int c = raw_at(d, version_end(data_offset, r->stored) - 136, closing);
    if (c <= 0) return c;
    return std::memcmp(closing, r->raw, ARCH_RECORD_SIZE) == 0 ? 1 : 0;
}

struct Candidate {
    bool have = false;
    Record r{};
    int64_t end = 0;
    int check = 0;   // check_stored
    int table = 0;   // what the table says (1 places it here); 0 without a table
    bool proven = false;
};

int prove(arch_desc* d, int64_t data_offset, Candidate& c, const arch_walk_table& table) {
    if (!c.have) return 0;
    c.check = check_stored(d, data_offset, c.r.layout, c.r.stored, c.r.size);
    if (c.check < 0) return -1;
    if (table) {
        c.table = c.check > 0 ? table(c.r.content, data_offset, c.r.size, c.r.layout == kLayout1 ? -1 : int32_t(c.r.stored)) : 0;
        if (c.table < 0) return -1;
        c.proven = c.table == 1 && c.check > 0;
    } else {
        c.proven = c.check == 2;
    }
    return 0;
}

void fill_version(arch_walk_version* v, const Record& r, int64_t data_offset, int64_t end, int copy) {
    *v = arch_walk_version{};
    v->offset = data_offset;
    v->end = end;
    std::memcpy(v->content_id, r.content, IDENT_SIZE);
    std::memcpy(v->elem_id, r.elem, IDENT_SIZE);
    v->size = r.size;
    v->stored = r.layout == kLayout1 ? -1 : static_cast<int32_t>(r.stored);
    v->time = r.time;
    v->binary = (r.flags & kBinary) ? 1 : 0;
    v->flag2 = (r.flags & kFlag2) ? 1 : 0;
    v->flag3 = (r.flags & kFlag3) ? 1 : 0;
    v->deleted = (r.flags & kDeleted) ? 1 : 0;
    v->layout = r.layout;
    v->copy = copy;
    std::memcpy(v->record, r.raw, ARCH_RECORD_SIZE);
}

void add_fault(arch_walk_result* res, int64_t offset, int kind, const char* content) {
    arch_walk_fault f;
    f.offset = offset;
    f.kind = kind;
    if (content) std::memcpy(f.content_id, content, IDENT_LEN);
    res->faults.push_back(f);
}

// Refuses a mark that no copy of the record proves: names the version's
// place, the archive and what its copies show.
int refuse_mark(arch_desc* d, int64_t offset, const std::string& damage) {
    char at[32];
    std::snprintf(at, sizeof at, "0x%llx", static_cast<unsigned long long>(offset));
    trc_print("damaged", "unproven record in \"%s\" at %lld: %s\n", d->path.c_str(), static_cast<long long>(offset),
              damage.c_str());
    err_msg("QRNFSD", ERR_PART_CONTEXT, "ARCH_UNPROVEN", at, d->path.c_str(), nullptr);
    err_msg("QRNFSD", ERR_PART_ERROR, "ARCH_UNPROVEN", damage.c_str(), nullptr);
    err_msg("QRNFSD", ERR_PART_ADVICE, "ARCH_UNPROVEN", nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
    return -1;
}

int mark(arch_desc* d, int64_t offset, bool deleted) {
    if (!d->write) {
        err_prog(__FILE__, __LINE__,
                 deleted ? "Unable to remove version in file \"%s\"\n" : "Unable to restore version in file \"%s\"\n",
                 d->name);
        return -1;
    }
    if (offset < ARCH_BLOCK || offset % ARCH_BLOCK != 0 || offset > d->end) {
        FSD_ERROR(FSD_ARCH_SIZE, d->name);
        return -1;
    }
    // The two copies, equal but for the mark: the record stands as written.
    // (Read for marks only, a closing copy that a cut took away stays
    // missing.)
    Record r;
    const int lead = record_quiet(d, offset - ARCH_RECORD_SIZE, &r);
    if (lead < 0) return -1;
    if (lead == 1 && extent_ok(d, offset, r)) {
        const int64_t closing = version_end(offset, r.stored) - 136;
        bool agree = d->marks_only && closing + ARCH_RECORD_SIZE > d->end;
        if (!agree) {
            uint8_t raw[ARCH_RECORD_SIZE];
            const int rc = raw_at(d, closing, raw);
            if (rc < 0) return -1;
            const int at = r.layout == kLayout1 ? 8 : 20;
            uint8_t copy[ARCH_RECORD_SIZE];
            std::memcpy(copy, r.raw, ARCH_RECORD_SIZE);
            raw[at] &= uint8_t(~kDeleted);
            copy[at] &= uint8_t(~kDeleted);
            agree = rc == 1 && std::memcmp(raw, copy, ARCH_RECORD_SIZE) == 0;
        }
        if (agree) {
            set_deleted(&r, deleted);
            if (write_both(d, offset, r) < 0) return -1;
            make_current(d, r, offset);
            return seek_to(d, offset);
        }
    }
    // The copies differ, or one is missing: the mark is written from the
    // copy the verified walk proves, never from a copy that only vouches for
    // itself. Without a version table a copy is proven by its stream's CRC
    // where the other's fails; or, where both copies name the same version,
    // element and size, by its stored length, which the file bears out where
    // the other's does not (its closing copy stands where it says, its bytes
    // are whole). Copies that name different versions or elements prove
    // nothing here: nothing is written.
    arch_walk_version v;
    arch_walk_result res;
    bool found = false;
    auto find = [&](const arch_walk_table& table) {
        found = false;
        return arch_walk(
            d, table,
            [&](const arch_walk_version& w) {
                if (w.offset == offset) {
                    v = w;
                    found = true;
                }
                return 0;
            },
            &res);
    };
    if (find(nullptr) < 0) return -1;
    if (!found && lead == 1) {
        const Record named = r;
        if (find([&](const char* id, int64_t at, int32_t size, int32_t) {
                return at == offset && std::memcmp(id, named.content, IDENT_LEN) == 0 && size == named.size ? 1 : 0;
            }) < 0)
            return -1;
        if (found) {
            // The other copy must name what the kept one names.
            Record other;
            int rc = 0;
            if (v.copy == ARCH_COPY_CLOSING) {
                other = named;
                rc = 1;
            } else {
                rc = record_quiet(d, v.end - 136, &other);
                if (rc < 0) return -1;
            }
            Record kept;
            found = rc == 1 && parse_quiet(v.record, &kept) == kRecordOk &&
                    std::memcmp(kept.content, other.content, IDENT_LEN) == 0 &&
                    std::memcmp(kept.elem, other.elem, IDENT_LEN) == 0 && kept.size == other.size;
        }
    }
    if (found) return arch_mark_proven(d, v, deleted ? 1 : 0);
    if (lead == 1) {
        // What the walk says of this record.
        arch_walk_result here;
        for (const arch_walk_fault& f : res.faults)
            if (f.offset == offset) here.faults.push_back(f);
        std::string damage = arch_walk_damage_text(here);
        if (damage.empty()) damage = "no version whose record can be proven begins there";
        return refuse_mark(d, offset, damage);
    }
    // No record there at all: what stands there is told as it is.
    Record none;
    return read_record(d, offset - ARCH_RECORD_SIZE, &none) < 0 ? -1 : refuse_mark(d, offset, "no record");
}

}  // namespace

arch_desc* arch_open(const char* directory, const char* name, int write, int create) {
    static perf_counter opens_read{"arch_open read"}, opens_write{"arch_open write"};
    Timed timed(write ? opens_write : opens_read);
    trc_print(kTrace, "arch_open(\"%s\", \"%s\", %d, %d)\n", directory, name, write, create);
    if (create && !write) {
        err_prog(__FILE__, __LINE__, "Wrong value for \"write_mode\"\n");
        return nullptr;
    }
    const bool marks_only = create == ARCH_OPEN_MARKS;
    if (marks_only) create = ARCH_OPEN;
    auto d = std::make_unique<arch_desc>();
    d->write = write != 0;
    d->marks_only = marks_only && d->write;
    d->path = join(directory, name);
    std::strncpy(d->name, name, FSD_NAME_SIZE - 1);
    if (create) {
        if (create == ARCH_CREATE_REPLACE) {
            if (fs_handle_create(d->path.c_str(), 0666, &d->fd) != 0) return nullptr;
        } else {
            const std::string host = host_path(d->path);
            d->fd = create == ARCH_CREATE_BATCH ? pfs_io::open_file_unsynced_entry(host.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666)
                                                : pfs_io::open_file(host.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
            if (d->fd < 0) {
                win_error(__FILE__, __LINE__, WINOP_CREAT, d->path.c_str());
                return nullptr;
            }
        }
        const uint8_t zeros[ARCH_BLOCK] = {};
        if (write_at(d.get(), 0, zeros, ARCH_BLOCK) < 0) {
            // Nothing is kept of a failed creation.
            fs_handle_close(d->fd, d->path.c_str());
            fs_remove_file(d->path.c_str(), 1);
            return nullptr;
        }
        d->end = ARCH_BLOCK;
        return d.release();
    }
    if (fs_handle_open(d->path.c_str(), write ? 2 : 0, &d->fd) != 0) return nullptr;
    int64_t length = fs_handle_seek(d->fd, d->path.c_str(), 0, 2);
    // Shorter than block 0 (a creation cut short) is no archive either. An
    // archive only grows by whole blocks, so one opened for writing must be
    // whole; for reading, a tail cut short leaves the versions before it
    // readable (check_extent).
    if (length < ARCH_BLOCK || (write && !d->marks_only && length % ARCH_BLOCK != 0)) {
        if (length >= 0) FSD_ERROR(FSD_ARCH_SIZE, d->name);
        fs_handle_close(d->fd, d->path.c_str());
        return nullptr;
    }
    d->end = length;
    d->pos = length;
    d->cut = length % ARCH_BLOCK != 0;
    return d.release();
}

int arch_close(arch_desc* desc, const char* directory) {
    std::unique_ptr<arch_desc> d(desc);
    if (!d) return 0;
    static perf_counter closes_read{"arch_close read"}, closes_write{"arch_close write"};
    Timed timed(d->write ? closes_write : closes_read);
    trc_print(kTrace, "arch_close(\"%s\", %s)\n", d->name, directory ? directory : "NULL");
    int r = 0;
    if (d->write && !directory && fs_sync(d->fd, d->path.c_str()) != 0) r = -1;
    if (fs_handle_close(d->fd, d->path.c_str()) != 0) r = -1;
    if (directory && fs_remove_file(join(directory, d->name).c_str(), 0) != 0) r = -1;
    return r;
}

int arch_delete(const char* directory, const char* name, int missing_ok) {
    ARCH_TIMED("arch_delete");
    trc_print(kTrace, "arch_delete(\"%s\", \"%s\", %d)\n", directory, name, missing_ok);
    return fs_remove_file(join(directory, name).c_str(), missing_ok ? 1 : 0);
}

int arch_copy(const char* src_dir, const char* src_name, const char* dst_dir, const char* dst_name, int missing_ok) {
    ARCH_TIMED("arch_copy");
    trc_print(kTrace, "arch_copy(\"%s\", \"%s\", \"%s\", \"%s\", %d)\n", src_dir, src_name, dst_dir, dst_name,
              missing_ok);
    std::string src = join(src_dir, src_name);
    std::string dst = join(dst_dir, dst_name);
    int exists = 0, second = 0, is_dir = 0;
    if (fs_elem_type(src.c_str(), &exists, &second, &is_dir) != 0) return -1;
    if (!exists && missing_ok) return 0;
    int in = -1, out = -1;
    if (fs_handle_open(src.c_str(), 0, &in) != 0) return -1;
    if (fs_handle_create(dst.c_str(), 0666, &out) != 0) {
        fs_handle_close(in, src.c_str());
        return -1;
    }
    std::vector<uint8_t> buf(kCopyPiece);
    int r = 0;
    for (;;) {
        int64_t n = fs_handle_read(in, src.c_str(), buf.data(), kCopyPiece);
        if (n < 0) {
            r = -1;
            break;
        }
        if (n == 0) break;
        int64_t w = fs_handle_write(out, dst.c_str(), buf.data(), n);
        if (w != n) {
            if (w >= 0) FSD_ERROR(FSD_WRITE, dst_name);
            r = -1;
            break;
        }
    }
    if (r == 0 && fs_sync(out, dst.c_str()) != 0) r = -1;
    if (fs_handle_close(out, dst.c_str()) != 0) r = -1;
    if (fs_handle_close(in, src.c_str()) != 0) r = -1;
    return r;
}

int arch_truncate(const char* directory, const char* name, int64_t length) {
    ARCH_TIMED("arch_truncate");
    trc_print(kTrace, "arch_truncate(\"%s\", \"%s\", %lld)\n", directory, name, static_cast<long long>(length));
    return fs_truncate(join(directory, name).c_str(), length);
}

const char* arch_name(const arch_desc* desc) { return desc->name; }
int64_t arch_empty_size() { return ARCH_BLOCK; }
int64_t arch_file_size(const arch_desc* desc) { return desc->end; }

int64_t arch_free_size(const arch_desc* desc) {
    int64_t free_size = ARCH_FREE_BASE - desc->end;
    trc_print(kTrace, "arch_free_size(\"%s\") -> %lld\n", desc->name, static_cast<long long>(free_size));
    return free_size;
}

int64_t arch_write_header(arch_desc* d, const char* content_id, const char* elem_id, uint32_t time, int binary,
                          int flag2, int flag3) {
    ARCH_TIMED("arch_write_header");
    trc_print(kTrace, "arch_write_header(\"%s\", \"%.20s\", \"%.20s\", 0x%08x, %d, %d, %d)\n", d->name,
              content_id ? content_id : "", elem_id ? elem_id : "", time, binary, flag2, flag3);
    if (need_write(d) < 0) return -1;
    if (d->writing) {
        err_prog(__FILE__, __LINE__, "Version not finished in file \"%s\"\n", d->name);
        return -1;
    }
    if (d->marks_only) {
        err_prog(__FILE__, __LINE__, "Unable to write file \"%s\"\n", d->name);
        return -1;
    }
    uint32_t flags = (binary ? kBinary : 0) | (flag2 ? kFlag2 : 0) | (flag3 ? kFlag3 : 0);
    Record r;
    build_record(&r, content_id, elem_id, 0, 0, time, flags);
    int64_t data_offset = d->end;
    if (write_at(d, data_offset - ARCH_RECORD_SIZE, r.raw, ARCH_RECORD_SIZE) < 0) return -1;
    make_current(d, r, data_offset);
    d->left = 0;
    d->writing = true;
    return data_offset;
}

int arch_write_data(arch_desc* d, const void* bytes, int64_t length) {
    ARCH_TIMED("arch_write_data");
    trc_print(kTrace, "arch_write_data(\"%s\", %lld)\n", d->name, static_cast<long long>(length));
    if (length < 1) return 0;
    if (need_write(d) < 0) return -1;
    if (!d->writing) {
        err_prog(__FILE__, __LINE__, "No version started in file \"%s\"\n", d->name);
        return -1;
    }
    if (d->end + length + 136 > ARCH_MAX_SIZE) {
        FSD_ERROR(FSD_OVERFLOW, d->name);
        return -1;
    }
    if (write_at(d, d->end, bytes, length) < 0) return -1;
    d->cur.stored += length;
    d->end += length;
    return 0;
}

int arch_write_footer(arch_desc* d, int32_t size) {
    ARCH_TIMED("arch_write_footer");
    trc_print(kTrace, "arch_write_footer(\"%s\", %d)\n", d->name, static_cast<int>(size));
    if (need_write(d) < 0) return -1;
    if (!d->writing) {
        err_prog(__FILE__, __LINE__, "No version started in file \"%s\"\n", d->name);
        return -1;
    }
    const int64_t p = d->end;
    const int64_t stored = d->cur.stored;
    Record r;
    build_record(&r, d->cur.content, d->cur.elem, size, stored, d->cur.time, d->cur.flags);
    const int64_t pad = version_end(d->data_offset, stored) - p;
    std::vector<uint8_t> tail(static_cast<size_t>(pad), 0);
    std::memcpy(tail.data() + pad - 136, r.raw, ARCH_RECORD_SIZE);
    if (write_at(d, p, tail.data(), pad) < 0) return -1;
    if (write_at(d, d->data_offset - ARCH_RECORD_SIZE, r.raw, ARCH_RECORD_SIZE) < 0) return -1;
    d->end = p + pad;
    d->writing = false;
    int64_t data_offset = d->data_offset;
    make_current(d, r, data_offset);
    return 0;
}

int arch_seek(arch_desc* d, int64_t offset) {
    ARCH_TIMED("arch_seek");
    trc_print(kTrace, "arch_seek(\"%s\", %lld)\n", d->name, static_cast<long long>(offset));
    if (d->writing) {
        err_prog(__FILE__, __LINE__, "Version not finished in file \"%s\"\n", d->name);
        return -1;
    }
    Record r;
    if (record_at(d, offset, &r) < 0) return -1;
    make_current(d, r, offset);
    return seek_to(d, offset);
}

namespace {

// What stands at `offset` when it is not the live record of `content_id`
// (of `size` unless that is negative): a short description, or null when it
// is that record. Nothing is reported but a failing read (*failed set).
const char* wrong_record(arch_desc* d, int64_t offset, const char* content_id, int64_t size, bool* failed) {
    *failed = false;
    if (offset < ARCH_BLOCK || offset % ARCH_BLOCK != 0 || offset > d->end) return "no record";
    uint8_t raw[ARCH_RECORD_SIZE] = {};
    const int64_t got = pfs_io::read_at(d->fd, raw, ARCH_RECORD_SIZE, offset - ARCH_RECORD_SIZE);
    if (got < 0) {
        win_error(__FILE__, __LINE__, WINOP_READ, d->path.c_str());
        *failed = true;
        return "no record";
    }
    const uint32_t layout = base::load_u32le(raw + 4);
    if (got != ARCH_RECORD_SIZE || base::load_u32le(raw) != ARCH_MAGIC || (layout != kLayout1 && layout != kLayout2))
        return "no record";
    if (std::memcmp(raw + 24, content_id, IDENT_LEN) != 0) return "another version";
    if (base::load_u32le(raw + (layout == kLayout1 ? 8 : 20)) & kDeleted) return "deleted";
    const auto recorded = static_cast<int32_t>(base::load_u32le(raw + (layout == kLayout1 ? 12 : 8)));
    if (size >= 0 && recorded != size) return "another size";
    return nullptr;
}

}  // namespace

int arch_holds_version(arch_desc* d, int64_t offset, const char* content_id, int64_t size) {
    bool failed = false;
    const char* wrong = wrong_record(d, offset, content_id, size, &failed);
    if (failed) return -1;
    if (wrong) return 0;
    // The record is the version's; its stored bytes must be in the file too
    // (an archive whose tail was cut holds the record of a version it no
    // longer holds).
    uint8_t raw[ARCH_RECORD_SIZE] = {};
    if (pfs_io::read_at(d->fd, raw, ARCH_RECORD_SIZE, offset - ARCH_RECORD_SIZE) != ARCH_RECORD_SIZE) return 0;
    Record r{};
    r.layout = static_cast<int>(base::load_u32le(raw + 4));
    r.stored = static_cast<int32_t>(base::load_u32le(raw + 12));  // layout 1: the size, stored plain
    return r.stored >= 0 && extent_ok(d, offset, r) ? 1 : 0;
}

int arch_seek_version(arch_desc* d, int64_t offset, const char* content_id, int64_t size) {
    ARCH_TIMED("arch_seek_version");
    trc_print(kTrace, "arch_seek_version(\"%s\", %lld, \"%.20s\")\n", d->name, static_cast<long long>(offset),
              content_id);
    if (d->writing) {
        err_prog(__FILE__, __LINE__, "Version not finished in file \"%s\"\n", d->name);
        return -1;
    }
    // Whatever stands at the offset, a record of another version, a deleted
    // one or no record at all, the fault is the table's.
    bool failed = false;
    const char* wrong = wrong_record(d, offset, content_id, size, &failed);
    if (failed) return -1;
    if (wrong) {
        trc_print("damaged", "damaged store: \"%s\" at %lld holds %s, not version \"%.20s\"\n", d->path.c_str(),
                  static_cast<long long>(offset), wrong, content_id);
        const std::string version(content_id, strnlen(content_id, IDENT_LEN));
        err_msg("QRNFSD", ERR_PART_CONTEXT, "ARCH_WRONG", version.c_str(), d->path.c_str(), nullptr);
        err_msg("QRNFSD", ERR_PART_ERROR, std::strcmp(wrong, "deleted") == 0 ? "ARCH_GONE" : "ARCH_WRONG", nullptr);
        err_msg("QRNFSD", ERR_PART_ADVICE, "ARCH_WRONG", nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_ERROR);
        return -1;
    }
    return arch_seek(d, offset);
}

int64_t arch_read_header(arch_desc* d, char* content_id, char* elem_id, int32_t* size, int32_t* stored,
                         uint32_t* time, int* binary, int* flag2, int* flag3) {
    if (!d->have) {
        err_prog(__FILE__, __LINE__, "No current version in file \"%s\"\n", d->name);
        return -1;
    }
    const Record& r = d->cur;
    if (content_id) ident_copy(content_id, r.content);
    if (elem_id) ident_copy(elem_id, r.elem);
    if (size) *size = r.size;
    if (stored) *stored = r.layout == kLayout1 ? -1 : static_cast<int32_t>(r.stored);
    if (time) *time = r.time;
    if (binary) *binary = (r.flags & kBinary) ? 1 : 0;
    if (flag2) *flag2 = (r.flags & kFlag2) ? 1 : 0;
    if (flag3) *flag3 = (r.flags & kFlag3) ? 1 : 0;
    trc_print(kTrace, "arch_read_header(\"%s\") -> \"%.20s\" \"%.20s\" %d\n", d->name, r.content, r.elem,
              static_cast<int>(r.size));
    return d->pos;
}

int64_t arch_read_data(arch_desc* d, void* buffer, int64_t length, int* end) {
    ARCH_TIMED("arch_read_data");
    *end = 0;
    if (need_current(d) < 0) return -1;
    const Record& r = d->cur;
    if (r.layout == kLayout2 && r.stored == 0 && r.size > 0) {
        // A version of some size with no stored bytes: its data never arrived.
        FSD_ERROR(FSD_READ, d->name);
        return -1;
    }
    if (d->left == 0) {
        *end = 1;
        return 0;
    }
    if (r.layout == kLayout1) return read_old_layout(d, buffer, length, end);
    int64_t n = std::min(length, d->left);
    if (n <= 0) return 0;
    if (read_at(d, d->data_offset + (r.stored - d->left), buffer, n) < 0) return -1;
    d->left -= n;
    *end = d->left == 0 ? 1 : 0;
    return n;
}

int arch_version_whole(arch_desc* d, int64_t offset, int64_t expected) {
    ARCH_TIMED("arch_version_whole");
    if (arch_seek(d, offset) < 0) return -1;
    const Record r = d->cur;
    const int64_t size = expected >= 0 ? expected : r.size;
    const int rc = check_stored(d, offset, r.layout, r.stored, size);
    if (rc < 0) return -1;
    if (arch_seek(d, offset) < 0) return -1;
    return rc > 0 ? 1 : 0;
}

int arch_walk(arch_desc* d, const arch_walk_table& table, const arch_walk_visit& visit, arch_walk_result* res,
              const arch_walk_elements& elements) {
    ARCH_TIMED("arch_walk");
    trc_print(kTrace, "arch_walk(\"%s\")\n", d->name);
    *res = arch_walk_result{};
    res->file_end = d->end;
    if (d->writing) return need_current(d);
    d->have = false;
    d->release_contexts();
    int64_t at = ARCH_BLOCK;  // the data offset of the next version to prove
    auto met = [&](const Record& r, int64_t end, int copy, bool marks_differ = false) {
        arch_walk_version v;
        fill_version(&v, r, at, end, copy);
        v.marks_differ = marks_differ ? 1 : 0;
        ++res->versions;
        res->proved_end = end;
        return visit ? visit(v) : 0;
    };
    // From a version left out, the walk goes on only at a record whose two
    // copies agree, looked for block by block: no stored length that is not
    // proven is followed. Up to `shadow` the bytes may still be the data of
    // the version left out (a version stored as sent can hold anything,
    // records too): a pair of records there is taken only where the table
    // places that version there and its bytes check; any other is named and
    // left out. -1 when there is none, -2 on a failure.
    auto resync = [&](int64_t from, int64_t shadow) -> int64_t {
        for (int64_t next = from + ARCH_BLOCK; next < d->end; next += ARCH_BLOCK) {
            Record r;
            const int rc = copies_agree(d, next, &r);
            if (rc < 0) return -2;
            if (rc != 1) continue;
            if (next >= shadow) return next;
            if (table) {
                const int check = check_stored(d, next, r.layout, r.stored, r.size);
                if (check < 0) return -2;
                const int placed =
                    check > 0 ? table(r.content, next, r.size, r.layout == kLayout1 ? -1 : int32_t(r.stored)) : 0;
                if (placed < 0) return -2;
                if (placed == 1) return next;
            }
            add_fault(res, next, ARCH_FAULT_INSIDE, r.content);
            ++res->left_out;
        }
        return -1;
    };
    // Where the bytes of a version left out may end: the farthest block end
    // at which a record stands whose own stored length ends it there,
    // counted from the version's data (naming the leading copy's version or
    // element, where there is a leading copy): its closing copy, whichever
    // copy is damaged. Without one, where the leading copy's stored length
    // ends it. Looked for up to where the leading copy ends it, and past
    // that only until one is found, so that a damaged record costs the
    // blocks of its own version (all that follow only when its leading copy
    // puts its end past the file's).
    auto extent = [&](const Candidate& lead) -> int64_t {
        const int64_t limit = lead.have ? std::min(lead.end, d->end) : at;
        int64_t far = -1;
        for (int64_t end = at + ARCH_BLOCK; end - 136 + ARCH_RECORD_SIZE <= d->end; end += ARCH_BLOCK) {
            if (end > limit && far >= 0) break;
            Record c;
            const int rc = record_quiet(d, end - 136, &c);
            if (rc < 0) return -2;
            if (rc == 1 && version_end(at, c.stored) == end &&
                (!lead.have || std::memcmp(c.content, lead.r.content, IDENT_LEN) == 0 ||
                 std::memcmp(c.elem, lead.r.elem, IDENT_LEN) == 0))
                far = end;
        }
        return far >= 0 ? far : limit;
    };
    while (at < d->end) {
        Record r;
        const int agree = copies_agree(d, at, &r);
        if (agree < 0) return -1;
        if (agree == 1) {
            const int64_t end = version_end(at, r.stored);
            if (met(r, end, ARCH_COPIES_AGREE) < 0) return -1;
            at = end;
            continue;
        }
        // The copies do not agree, or one is missing or no record.
        Candidate lead, close;
        {
            const int rc = record_quiet(d, at - ARCH_RECORD_SIZE, &lead.r);
            if (rc < 0) return -1;
            lead.have = rc == 1;
        }
        if (lead.have) {
            lead.end = version_end(at, lead.r.stored);
            Record c;
            const int rc = record_quiet(d, lead.end - 136, &c);
            if (rc < 0) return -1;
            if (rc == 1 && version_end(at, c.stored) == lead.end) {
                close.have = true;
                close.r = c;
                close.end = lead.end;
            }
        }
        // Copies that differ only in the deleted mark: a mark torn by a crash
        // between its two writes, or one flipped bit. Everything else two
        // copies agree on, so the version stands; it is given as marked, and
        // the caller's table says whether it lives.
        if (lead.have && close.have) {
            Record a = lead.r, b = close.r;
            set_deleted(&a, false);
            set_deleted(&b, false);
            if (std::memcmp(a.raw, b.raw, ARCH_RECORD_SIZE) == 0) {
                set_deleted(&a, true);
                add_fault(res, at, ARCH_FAULT_COPIES, a.content);
                ++res->disagreements;
                if (met(a, lead.end, (lead.r.flags & kDeleted) ? ARCH_COPY_LEADING : ARCH_COPY_CLOSING, true) < 0)
                    return -1;
                at = lead.end;
                continue;
            }
        }
        // The closing copy where the leading one does not put it: the first
        // block end whose record's own stored length ends there.
        for (int64_t end = at + ARCH_BLOCK; !close.have && end - 136 + ARCH_RECORD_SIZE <= d->end; end += ARCH_BLOCK) {
            if (lead.have && end == lead.end) continue;
            Record c;
            const int rc = record_quiet(d, end - 136, &c);
            if (rc < 0) return -1;
            if (rc == 1 && version_end(at, c.stored) == end &&
                (!lead.have || std::memcmp(c.content, lead.r.content, IDENT_LEN) == 0 ||
                 std::memcmp(c.elem, lead.r.elem, IDENT_LEN) == 0)) {
                close.have = true;
                close.r = c;
                close.end = end;
            }
        }
        // A leading copy whose closing place lies past the end of the file:
        // only the tail is cut (padding, the closing copy), the last thing
        // in the archive.
        // (A record with no stored bytes there is the header of a version
        // whose footer was never written.)
        const bool tail = lead.have && !close.have && lead.end - 136 + ARCH_RECORD_SIZE > d->end &&
                          at + lead.r.stored <= d->end && (lead.r.layout == kLayout1 || lead.r.stored > 0);
        if (prove(d, at, lead, table) < 0 || prove(d, at, close, table) < 0) return -1;
        if (tail && !lead.proven && !table && lead.check > 0) lead.proven = true;
        if (tail && lead.proven) {
            add_fault(res, at, ARCH_FAULT_TAIL, lead.r.content);
            ++res->disagreements;
            if (met(lead.r, lead.end, ARCH_COPY_LEADING) < 0) return -1;
            at = lead.end;
            break;
        }
        const Candidate* kept = nullptr;
        bool undecided = false;
        if (lead.proven && close.proven) {
            // Both copies proven: they differ in what neither the table nor
            // the stream decides. A time or a flag is taken from the leading
            // copy; which version it is, nothing here proves, and which
            // element only the caller's element table.
            const bool same_content = std::memcmp(lead.r.content, close.r.content, IDENT_LEN) == 0;
            const bool same = same_content && std::memcmp(lead.r.elem, close.r.elem, IDENT_LEN) == 0;
            if (lead.end == close.end && same) {
                kept = &lead;
            } else if (same && lead.r.size == close.r.size) {
                // The same version, but the leading copy's stored length puts
                // its closing copy where none stands (a stream decodes with
                // bytes after it too): the closing copy stands where its own
                // stored length says.
                kept = &close;
            } else if (lead.end == close.end && same_content) {
                undecided = true;
                if (elements) {
                    const int a = elements(lead.r.elem), b = a < 0 ? -1 : elements(close.r.elem);
                    if (a < 0 || b < 0) return -1;
                    if (a != b) {
                        kept = a == 1 ? &lead : &close;
                        undecided = false;
                    }
                }
            }
        } else if (lead.proven) {
            kept = &lead;
        } else if (close.proven) {
            kept = &close;
        }
        if (kept) {
            Record r2 = kept->r;
            // Where the table lists the version, it lives, whatever mark one
            // copy carries.
            if (lead.proven && close.proven && table) set_deleted(&r2, false);
            add_fault(res, at, ARCH_FAULT_COPIES, r2.content);
            ++res->disagreements;
            if (met(r2, kept->end, kept == &lead ? ARCH_COPY_LEADING : ARCH_COPY_CLOSING) < 0) return -1;
            at = kept->end;
            continue;
        }
        res->damaged = true;
        int64_t shadow = at;
        if (undecided) {
            add_fault(res, at, ARCH_FAULT_UNDECIDED, lead.r.content);
            ++res->left_out;
            shadow = extent(lead);
            if (shadow == -2) return -1;
        } else if (lead.have || close.have) {
            add_fault(res, at, ARCH_FAULT_UNPROVEN, lead.have ? lead.r.content : close.r.content);
            ++res->left_out;
            shadow = extent(lead);
            if (shadow == -2) return -1;
        } else {
            add_fault(res, at, ARCH_FAULT_BYTES, nullptr);
        }
        const int64_t next = resync(at, shadow);
        if (next == -2) return -1;
        if (next < 0) break;
        at = next;
    }
    if (res->proved_end > d->end) res->tail_cut = true;
    if (res->tail_cut && (res->faults.empty() || res->faults.back().kind != ARCH_FAULT_TAIL))
        add_fault(res, res->proved_end, ARCH_FAULT_TAIL, nullptr);
    trc_print(kTrace, "arch_walk(\"%s\") -> %d versions, %d kept from one copy, %d left out%s%s\n", d->name,
              res->versions, res->disagreements, res->left_out, res->damaged ? ", damaged" : "",
              res->tail_cut ? ", tail cut" : "");
    return 0;
}

std::string arch_walk_damage_text(const arch_walk_result& res) {
    std::string out;
    for (const arch_walk_fault& f : res.faults) {
        const std::string at = std::to_string(f.offset);
        const std::string id(f.content_id, strnlen(f.content_id, IDENT_LEN));
        std::string text;
        switch (f.kind) {
        case ARCH_FAULT_COPIES:
            text = "the two copies of the record of " + id + " at " + at + " differ; the one its bytes prove is kept";
            break;
        case ARCH_FAULT_UNPROVEN:
            text = "the record at " + at + (id.empty() ? "" : " (" + id + ")") +
                   " cannot be proven by either of its copies; that version is left out";
            break;
        case ARCH_FAULT_UNDECIDED:
            text = "both copies of the record at " + at + (id.empty() ? "" : " (" + id + ")") +
                   " are proven by its bytes but name different elements; that version is left out";
            break;
        case ARCH_FAULT_BYTES:
            text = "the bytes at " + at + " hold no record that can be proven";
            break;
        case ARCH_FAULT_INSIDE:
            text = "the record at " + at + (id.empty() ? "" : " (" + id + ")") +
                   " lies in the bytes of the version left out before it; it is not taken as a version";
            break;
        case ARCH_FAULT_TAIL:
            text = "the archive ends before the end of its last version" + (id.empty() ? "" : " (" + id + ")") +
                   ": only padding or its closing copy is missing";
            break;
        default:
            continue;
        }
        out += (out.empty() ? "" : "; ") + text;
    }
    return out;
}

int arch_end_sound(arch_desc* d) {
    if (d->end < ARCH_BLOCK || d->end % ARCH_BLOCK != 0) return 0;
    uint8_t raw[ARCH_RECORD_SIZE];
    if (d->end == ARCH_BLOCK) {
        const int rc = raw_at(d, ARCH_BLOCK - ARCH_RECORD_SIZE, raw);
        if (rc <= 0) return rc;
        return std::all_of(raw, raw + ARCH_RECORD_SIZE, [](uint8_t b) { return b == 0; }) ? 1 : 0;
    }
    Record c;
    const int rc = record_quiet(d, d->end - 136, &c);
    if (rc <= 0) return rc;
    const int64_t data_offset = d->end - version_span(c.stored);
    if (data_offset < ARCH_BLOCK || data_offset % ARCH_BLOCK != 0 || version_end(data_offset, c.stored) != d->end)
        return 0;
    Record r;
    return copies_agree(d, data_offset, &r);
}

int arch_walk_elem(arch_desc* d, const arch_walk_table& table, const arch_walk_visit& visit, arch_walk_result* res) {
    ARCH_TIMED("arch_walk_elem");
    std::vector<arch_walk_version> more;
    if (arch_walk(d, table, visit, res) < 0) return -1;
    std::vector<arch_walk_fault> kept;
    // Copies that differ in the element identifier alone are left out by the
    // walk as unproven, or as undecided where both prove their bytes.
    const auto left_out_by_elem = [](int kind) { return kind == ARCH_FAULT_UNPROVEN || kind == ARCH_FAULT_UNDECIDED; };
    for (const arch_walk_fault& f : res->faults) {
        if (!left_out_by_elem(f.kind)) continue;
        Record lead, close;
        int rc = record_quiet(d, f.offset - ARCH_RECORD_SIZE, &lead);
        if (rc < 0) return -1;
        if (rc == 0) continue;
        const int64_t end = version_end(f.offset, lead.stored);
        rc = record_quiet(d, end - 136, &close);
        if (rc < 0) return -1;
        if (rc == 0) continue;
        // The two copies but for the element identifier.
        uint8_t a[ARCH_RECORD_SIZE], b[ARCH_RECORD_SIZE];
        std::memcpy(a, lead.raw, ARCH_RECORD_SIZE);
        std::memcpy(b, close.raw, ARCH_RECORD_SIZE);
        std::memset(a + 45, 0, IDENT_SIZE);
        std::memset(b + 45, 0, IDENT_SIZE);
        if (std::memcmp(a, b, ARCH_RECORD_SIZE) != 0) continue;
        const int check = check_stored(d, f.offset, lead.layout, lead.stored, lead.size);
        if (check < 0) return -1;
        int proven = check == 2;
        if (table) {
            const int32_t stored = lead.layout == kLayout1 ? -1 : int32_t(lead.stored);
            proven = check > 0 ? table(lead.content, f.offset, lead.size, stored) : 0;
            if (proven < 0) return -1;
        }
        if (proven != 1) continue;
        arch_walk_version v;
        fill_version(&v, lead, f.offset, end, ARCH_COPY_LEADING);
        more.push_back(v);
    }
    if (more.empty()) return 0;
    // What the walk left out inside a version proven here was that
    // version's bytes.
    for (const arch_walk_fault& f : res->faults) {
        bool gone = false;
        for (const arch_walk_version& v : more)
            gone = gone || (f.offset == v.offset && left_out_by_elem(f.kind)) ||
                   (f.kind == ARCH_FAULT_INSIDE && f.offset > v.offset && f.offset < v.end);
        if (gone) {
            --res->left_out;
            if (left_out_by_elem(f.kind)) {
                arch_walk_fault c = f;
                c.kind = ARCH_FAULT_COPIES;
                kept.push_back(c);
            }
            continue;
        }
        kept.push_back(f);
    }
    res->faults = kept;
    res->damaged = std::any_of(kept.begin(), kept.end(), [](const arch_walk_fault& f) {
        return f.kind == ARCH_FAULT_UNPROVEN || f.kind == ARCH_FAULT_UNDECIDED || f.kind == ARCH_FAULT_BYTES ||
               f.kind == ARCH_FAULT_INSIDE;
    });
    for (const arch_walk_version& v : more) {
        ++res->versions;
        ++res->disagreements;
        if (visit && visit(v) < 0) return -1;
    }
    return 0;
}

int arch_walk_find(arch_desc* d, int64_t offset, const arch_walk_table& table, arch_walk_version* v) {
    bool found = false;
    arch_walk_result res;
    const int rc = arch_walk(
        d, table,
        [&](const arch_walk_version& w) {
            if (w.offset == offset) {
                *v = w;
                found = true;
            }
            return 0;
        },
        &res);
    if (rc < 0) return -1;
    return found ? 1 : 0;
}

int arch_seek_proven(arch_desc* d, const arch_walk_version& v) {
    ARCH_TIMED("arch_seek_proven");
    trc_print(kTrace, "arch_seek_proven(\"%s\", %lld)\n", d->name, static_cast<long long>(v.offset));
    if (d->writing) {
        err_prog(__FILE__, __LINE__, "Version not finished in file \"%s\"\n", d->name);
        return -1;
    }
    Record r;
    if (parse_record(d, v.record, &r) < 0) return -1;
    if (v.offset < ARCH_BLOCK || v.offset % ARCH_BLOCK != 0 || v.offset + r.stored > d->end) {
        FSD_ERROR(FSD_ARCH_SIZE, d->name);
        return -1;
    }
    make_current(d, r, v.offset);
    return seek_to(d, v.offset);
}

int arch_mark_proven(arch_desc* d, const arch_walk_version& v, int deleted) {
    ARCH_TIMED("arch_mark_proven");
    trc_print(kTrace, "arch_mark_proven(\"%s\", %lld, %d)\n", d->name, static_cast<long long>(v.offset), deleted);
    if (!d->write) {
        err_prog(__FILE__, __LINE__,
                 deleted ? "Unable to remove version in file \"%s\"\n" : "Unable to restore version in file \"%s\"\n",
                 d->name);
        return -1;
    }
    Record r;
    if (parse_record(d, v.record, &r) < 0) return -1;
    if (v.offset < ARCH_BLOCK || v.offset % ARCH_BLOCK != 0 || v.offset + r.stored > d->end) {
        FSD_ERROR(FSD_ARCH_SIZE, d->name);
        return -1;
    }
    set_deleted(&r, deleted != 0);
    if (write_at(d, v.offset - ARCH_RECORD_SIZE, r.raw, ARCH_RECORD_SIZE) < 0) return -1;
    const int64_t closing = version_end(v.offset, r.stored) - 136;
    if (closing + ARCH_RECORD_SIZE <= d->end && write_at(d, closing, r.raw, ARCH_RECORD_SIZE) < 0) return -1;
    make_current(d, r, v.offset);
    return seek_to(d, v.offset);
}

int arch_mend_tail(const char* directory, const char* name, const arch_walk_result& res) {
    ARCH_TIMED("arch_mend_tail");
    trc_print(kTrace, "arch_mend_tail(\"%s\", \"%s\", %lld)\n", directory, name, static_cast<long long>(res.proved_end));
    if (!res.tail_cut || res.damaged || res.proved_end <= res.file_end) {
        err_prog(__FILE__, __LINE__, "Nothing to mend in file \"%s\"\n", name);
        return -1;
    }
    auto d = std::unique_ptr<arch_desc>(arch_open(directory, name, 1, ARCH_OPEN_MARKS));
    if (!d) return -1;
    int rc = 0;
    if (d->end != res.file_end) {
        err_prog(__FILE__, __LINE__, "File \"%s\" changed since its walk\n", name);
        rc = -1;
    }
    // The last proven version, walked again: its kept record goes back to
    // its closing place, the padding around it is zeros.
    arch_walk_version last;
    bool have = false;
    arch_walk_result again;
    if (rc == 0 &&
        arch_walk(d.get(), nullptr, [&](const arch_walk_version& v) {
            last = v;
            have = true;
            return 0;
        }, &again) < 0)
        rc = -1;
    if (rc == 0 && (!have || last.end != res.proved_end)) {
        err_prog(__FILE__, __LINE__, "File \"%s\" changed since its walk\n", name);
        rc = -1;
    }
    if (rc == 0) {
        const int64_t stored = last.stored < 0 ? last.size : last.stored;
        const int64_t from = std::max<int64_t>(d->end, last.offset + stored);
        std::vector<uint8_t> tail(static_cast<size_t>(last.end - from), 0);
        const int64_t closing = last.end - 136;
        for (int64_t i = 0; i < ARCH_RECORD_SIZE; ++i)
            if (closing + i >= from) tail[size_t(closing + i - from)] = last.record[i];
        // Bytes of the closing copy still in the file are left as they are
        // only when they are the record's.
        if (write_at(d.get(), from, tail.data(), static_cast<int64_t>(tail.size())) < 0) rc = -1;
        if (rc == 0 && closing < from && write_at(d.get(), closing, last.record, ARCH_RECORD_SIZE) < 0) rc = -1;
        if (rc == 0) d->end = last.end;
    }
    if (arch_close(d.release(), nullptr) < 0) rc = -1;
    return rc;
}

int arch_set_size(arch_desc* d, int64_t offset, int32_t size) {
    ARCH_TIMED("arch_set_size");
    trc_print(kTrace, "arch_set_size(\"%s\", %lld, %d)\n", d->name, static_cast<long long>(offset), size);
    if (!d->write) {
        err_prog(__FILE__, __LINE__, "Unable to write file \"%s\"\n", d->name);
        return -1;
    }
    Record r;
    if (record_at(d, offset, &r) < 0) return -1;
    if (r.layout != kLayout2 || size < 0) {
        err_prog(__FILE__, __LINE__, "Unable to write file \"%s\"\n", d->name);
        return -1;
    }
    base::store_u32le(r.raw + 8, static_cast<uint32_t>(size));
    r.size = size;
    if (write_both(d, offset, r) < 0) return -1;
    make_current(d, r, offset);
    return seek_to(d, offset);
}

int arch_remove(arch_desc* d, int64_t offset) {
    ARCH_TIMED("arch_remove");
    trc_print(kTrace, "arch_remove(\"%s\", %lld)\n", d->name, static_cast<long long>(offset));
    return mark(d, offset, true);
}

int arch_restore(arch_desc* d, int64_t offset) {
    ARCH_TIMED("arch_restore");
    trc_print(kTrace, "arch_restore(\"%s\", %lld)\n", d->name, static_cast<long long>(offset));
    return mark(d, offset, false);
}

int arch_replace_elem(arch_desc* d, const char* elem_id) {
    ARCH_TIMED("arch_replace_elem");
    trc_print(kTrace, "arch_replace_elem(\"%s\", \"%.20s\")\n", d->name, elem_id);
    if (need_write(d) < 0 || need_current(d) < 0) return -1;
    Record r = d->cur;
    ident_copy(reinterpret_cast<char*>(r.raw + 45), elem_id);
    std::memcpy(r.elem, r.raw + 45, IDENT_SIZE);
    int64_t data_offset = d->data_offset;
    if (write_both(d, data_offset, r) < 0) return -1;
    make_current(d, r, data_offset);
    return seek_to(d, data_offset);
}

int arch_unread_versions(arch_desc* d, int64_t* offset) {
    if (offset) *offset = d->stop < 0 ? -1 : d->stop + ARCH_RECORD_SIZE;
    if (d->stop < 0) return 0;
    // Every recognisable record from there on, each followed to the next by
    // its stored length; the count stops at the first that is not one.
    int count = 0;
    for (int64_t at = d->stop; at >= 0 && at < d->end && count < INT32_MAX;) {
        if (at + ARCH_RECORD_SIZE > d->end) {
            // A record cut in the middle is still a version left out.
            if (tail_holds_record(d, at)) ++count;
            break;
        }
        uint8_t raw[ARCH_RECORD_SIZE];
        if (pfs_io::read_at(d->fd, raw, ARCH_RECORD_SIZE, at) != ARCH_RECORD_SIZE) break;
        const uint32_t layout = base::load_u32le(raw + 4);
        if (base::load_u32le(raw) != ARCH_MAGIC || (layout != kLayout1 && layout != kLayout2)) break;
        ++count;
        const auto stored = static_cast<int32_t>(base::load_u32le(raw + 12));
        if (stored < 0) break;
        at = version_end(at + ARCH_RECORD_SIZE, stored) - ARCH_RECORD_SIZE;
    }
    return count;
}

int arch_first(arch_desc* d, int include_deleted, int* found, int* deleted) {
    ARCH_TIMED("arch_first");
    trc_print(kTrace, "arch_first(\"%s\", %d)\n", d->name, include_deleted);
    if (d->writing) return need_current(d);
    d->have = false;
    return walk_forward(d, ARCH_BLOCK - ARCH_RECORD_SIZE, ARCH_BLOCK, include_deleted, found, deleted);
}

int arch_next(arch_desc* d, int include_deleted, int* found, int* deleted) {
    ARCH_TIMED("arch_next");
    trc_print(kTrace, "arch_next(\"%s\", %d)\n", d->name, include_deleted);
    if (need_current(d) < 0) return -1;
    int64_t here = d->data_offset;
    return walk_forward(d, version_end(here, d->cur.stored) - ARCH_RECORD_SIZE, here, include_deleted, found, deleted);
}

int arch_last(arch_desc* d, int include_deleted, int* found, int* deleted) {
    ARCH_TIMED("arch_last");
    trc_print(kTrace, "arch_last(\"%s\", %d)\n", d->name, include_deleted);
    if (d->writing) return need_current(d);
    d->have = false;
    return walk_backward(d, d->end - 136, d->end, include_deleted, found, deleted);
}

int arch_prev(arch_desc* d, int include_deleted, int* found, int* deleted) {
    ARCH_TIMED("arch_prev");
    trc_print(kTrace, "arch_prev(\"%s\", %d)\n", d->name, include_deleted);
    if (need_current(d) < 0) return -1;
    int64_t here = d->data_offset;
    return walk_backward(d, here - 136, here, include_deleted, found, deleted);
}

int arch_pack(const char* name) {
    trc_print(kTrace, "arch_pack(\"%s\")\n", name ? name : "");
    err_prog(__FILE__, __LINE__, "Not implemented yet\n");
    return -1;
}
