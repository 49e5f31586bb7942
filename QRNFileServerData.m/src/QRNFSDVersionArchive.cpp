#include "QRNFSDVersionArchive.h"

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
    bool cut = false;        // opened for reading with a tail cut short (a length not a multiple of 512)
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

int parse_record(const arch_desc* d, const uint8_t raw[ARCH_RECORD_SIZE], Record* r) {
    std::memcpy(r->raw, raw, ARCH_RECORD_SIZE);
    if (base::load_u32le(raw) != ARCH_MAGIC) {
        FSD_ERROR(FSD_ARCH_MAGIC, d->name);
        return -1;
    }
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
        FSD_ERROR(FSD_ARCH_VERSION, d->name);
        return -1;
    }
    if (r->size < 0 || r->stored < 0) {
        FSD_ERROR(FSD_ARCH_SIZE, d->name);
        return -1;
    }
    std::memcpy(r->content, raw + 24, IDENT_SIZE);
    r->content[IDENT_LEN] = '\0';
    std::memcpy(r->elem, raw + 45, IDENT_SIZE);
    r->elem[IDENT_LEN] = '\0';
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
        whole = !d->write && data_offset + r.stored <= d->end && (r.layout == kLayout1 || r.stored > 0);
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
int write_both(arch_desc* d, int64_t data_offset, const Record& r) {
    if (write_at(d, data_offset - ARCH_RECORD_SIZE, r.raw, ARCH_RECORD_SIZE) < 0) return -1;
    return write_at(d, version_end(data_offset, r.stored) - 136, r.raw, ARCH_RECORD_SIZE);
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
    Record r;
    if (read_record(d, offset - ARCH_RECORD_SIZE, &r) < 0 || check_extent(d, offset, r) < 0) return -1;
    set_deleted(&r, deleted);
    if (write_both(d, offset, r) < 0) return -1;
    make_current(d, r, offset);
    return seek_to(d, offset);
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

}  // namespace

arch_desc* arch_open(const char* directory, const char* name, int write, int create) {
    static perf_counter opens_read{"arch_open read"}, opens_write{"arch_open write"};
    Timed timed(write ? opens_write : opens_read);
    trc_print(kTrace, "arch_open(\"%s\", \"%s\", %d, %d)\n", directory, name, write, create);
    if (create && !write) {
        err_prog(__FILE__, __LINE__, "Wrong value for \"write_mode\"\n");
        return nullptr;
    }
    auto d = std::make_unique<arch_desc>();
    d->write = write != 0;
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
    if (length < ARCH_BLOCK || (write && length % ARCH_BLOCK != 0)) {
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
    if (offset < ARCH_BLOCK || offset % ARCH_BLOCK != 0 || offset > d->end) {
        FSD_ERROR(FSD_ARCH_SIZE, d->name);
        return -1;
    }
    Record r;
    if (read_record(d, offset - ARCH_RECORD_SIZE, &r) < 0 || check_extent(d, offset, r) < 0) return -1;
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
    const int64_t size = expected >= 0 ? expected : d->cur.size;
    struct Count {
        int64_t bytes = 0;
    } count;
    uncomp_ctx* u = uncomp_alloc();
    if (!u) return -1;
    uncomp_begin(
        u,
        [](int32_t length, const uint8_t*, void* user, void*, void*) {
            static_cast<Count*>(user)->bytes += length;
            return 0;
        },
        &count, nullptr, nullptr);
    std::vector<uint8_t> buf(static_cast<size_t>(kCopyPiece));
    bool ok = size >= 0;
    bool any = false;
    int end = 0;
    while (ok && !end) {
        const int64_t n = arch_read_data(d, buf.data(), kCopyPiece, &end);
        if (n < 0) ok = false;
        if (ok && n > 0) {
            any = true;
            ok = uncomp_uncompress(u, n, buf.data()) == 0;
        }
    }
    if (ok) ok = uncomp_end(u) == 0 && (any || size == 0) && count.bytes == size;
    uncomp_free(u);
    if (!ok) {
        trc_print("damaged", "damaged version in \"%s\" at %lld: %s\n", d->path.c_str(),
                  static_cast<long long>(offset), err_format_pending().c_str());
        err_clear();
    }
    if (arch_seek(d, offset) < 0) return -1;
    return ok ? 1 : 0;
}

int arch_set_size(arch_desc* d, int64_t offset, int32_t size) {
    ARCH_TIMED("arch_set_size");
    trc_print(kTrace, "arch_set_size(\"%s\", %lld, %d)\n", d->name, static_cast<long long>(offset), size);
    if (!d->write) {
        err_prog(__FILE__, __LINE__, "Unable to write file \"%s\"\n", d->name);
        return -1;
    }
    if (offset < ARCH_BLOCK || offset % ARCH_BLOCK != 0 || offset > d->end) {
        FSD_ERROR(FSD_ARCH_SIZE, d->name);
        return -1;
    }
    Record r;
    if (read_record(d, offset - ARCH_RECORD_SIZE, &r) < 0 || check_extent(d, offset, r) < 0) return -1;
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
