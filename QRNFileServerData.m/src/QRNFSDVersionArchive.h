// Version archives: plain files that hold versions one after another, each
// preceded by a 68-byte record and closed by a copy of it. Archives only grow
// at their end; a version is deleted by a flag in its two records.
//
// File layout (integers 32-bit little-endian; every length a multiple of 512;
// read only, an archive whose tail padding was cut still gives the versions
// whose record and stored bytes are whole):
//   0        512 zero bytes (block 0); its last 68 bytes later hold the first record
//   D - 68   record of the version whose data starts at D (D a multiple of 512)
//   D        L stored bytes (a compressed stream; plain bytes in layout 1)
//   D + L    zero bytes up to E - 136
//   E - 136  closing copy of the record
//   E - 68   zero bytes, later the record of the next version
// with E = (D + L + 647) rounded down to a multiple of 512.
//
// Record (layout 2, the only one written):
//   0 magic "QRNA" (0x51524E41)   4 layout 2   8 size   12 stored length L
//   16 time   20 flags (bit 0 deleted, bit 1 binary, bits 2 and 3 further flags)
//   24 content identifier (21)   45 element identifier (21)   66 two zero bytes
// Layout 1 (read only; its data is plain): 8 flags (bit 0 deleted), 12 size
// (also the stored length), 16 time, 20 binary word. Its records are written
// back in layout 1; reading such a version gives a compressed stream made on
// the fly.
//
// Every operation returns -1 after reporting a failure (fsd_error, or the
// system error of the failed call). An archive is used by one task at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct arch_desc;

inline constexpr int ARCH_RECORD_SIZE = 68;
inline constexpr int ARCH_BLOCK = 512;
inline constexpr uint32_t ARCH_MAGIC = 0x51524E41;
inline constexpr int64_t ARCH_MAX_SIZE = 0x7FFFFE00;
inline constexpr int64_t ARCH_FREE_BASE = 2147483000;

// Create modes of arch_open.
enum : int {
    ARCH_OPEN = 0,            // the archive exists
    ARCH_CREATE_NEW = 1,      // a new archive: a file of that name is an error (EEXIST)
    ARCH_CREATE_REPLACE = 2,  // made afresh: an existing file is emptied (recovery, temporary archives)
    ARCH_CREATE_BATCH = 3,    // as ARCH_CREATE_NEW, but the caller syncs the folder (one sync for a batch)
};

// ARCH_OPEN_MARKS: the archive exists and is opened for writing its records
// only (deleted marks, element identifiers): a tail cut short (a length not a
// multiple of 512) is accepted, and nothing can be appended.
inline constexpr int ARCH_OPEN_MARKS = 4;

// Opens "directory/name" for reading, or for reading and writing; with a
// create mode (write only) the file is created with block 0. Null on failure,
// with nothing left open.
arch_desc* arch_open(const char* directory, const char* name, int write, int create);
// Closes and releases the descriptor. Without a directory an archive open for
// writing reaches the disk first; with one the file is deleted from it after
// closing (an abandoned new archive).
int arch_close(arch_desc* desc, const char* directory);

int arch_delete(const char* directory, const char* name, int missing_ok);
// Copies an archive over a target (created or emptied) and forces it to disk.
int arch_copy(const char* src_dir, const char* src_name, const char* dst_dir, const char* dst_name, int missing_ok);
int arch_truncate(const char* directory, const char* name, int64_t length);

const char* arch_name(const arch_desc* desc);
int64_t arch_empty_size();
// The end offset: the data offset the next version appended will get.
int64_t arch_file_size(const arch_desc* desc);
// Room left before a new archive is started: 2147483000 minus the end offset.
int64_t arch_free_size(const arch_desc* desc);

// Writing one version: header, any number of data pieces, footer.
// arch_write_header returns the version's data offset D.
int64_t arch_write_header(arch_desc* desc, const char* content_id, const char* elem_id, uint32_t time, int binary,
                          int flag2, int flag3);
int arch_write_data(arch_desc* desc, const void* bytes, int64_t length);
int arch_write_footer(arch_desc* desc, int32_t size);

// Positions at the version whose data starts at `offset`.
int arch_seek(arch_desc* desc, int64_t offset);
// The seek of every read that finds a version through the tables: the record
// at `offset` must be a version record that names `content_id` (and, when
// `size` is not negative, that size) and is not marked deleted. Anything else
// means the tables no longer describe the archive: it is reported as a
// damaged store (the archive, the version and -repair as the remedy), traced
// under "damaged", and nothing is positioned.
int arch_seek_version(arch_desc* desc, int64_t offset, const char* content_id, int64_t size);
// The same check alone, reporting nothing but a failing read: 1 when the
// record at `offset` is that version's and its stored bytes are in the file,
// 0 when not, -1 when it cannot be read.
// Nothing is positioned.
int arch_holds_version(arch_desc* desc, int64_t offset, const char* content_id, int64_t size);
// Whether the version at `offset` is whole, decided by its record's
// compression flag: a version of the first layout, or one whose stored length
// is its size (stored as the client sent it, uncompressed), is whole when its
// bytes are in the file; any other is a compressed stream that must decode,
// end with a CRC that matches, and give exactly `size` bytes (when negative,
// the size its record names). A deleted mark does not matter. 1 whole, 0 not, -1
// when the record itself cannot be read. What the decoding found is traced
// under "damaged" and dropped, so call it with no report pending. The archive
// is left at the version's data offset.
int arch_version_whole(arch_desc* desc, int64_t offset, int64_t size = -1);
// Writes `size` into both records of the version at `offset` (layout 2, a
// descriptor open for writing): the mend of a size field that its stream
// proves wrong. The archive is left at the offset.
int arch_set_size(arch_desc* desc, int64_t offset, int32_t size);
// The current version's record fields (any output may be null); the result is
// the current position (the data offset when positioned at a version). The
// stored length of a layout-1 version is -1 (not known before it is read).
int64_t arch_read_header(arch_desc* desc, char* content_id, char* elem_id, int32_t* size, int32_t* stored,
                         uint32_t* time, int* binary, int* flag2, int* flag3);
// The next piece of the current version's stored stream: the number of bytes
// placed in the buffer, *end 1 once the version is exhausted. A layout-1
// version needs a buffer of at least 32768 bytes, and a call may place 0
// bytes while the stream is being made.
int64_t arch_read_data(arch_desc* desc, void* buffer, int64_t length, int* end);

// Deleted mark in both records of the version at `offset` (descriptor open for
// writing); the archive is left at the offset. Where the two copies differ
// (but for the mark), both are written from the copy the verified walk
// proves without a table (its stream's CRC holds where the other's fails),
// or from the copy whose stored length the file bears out where both copies
// name the same version, element and size; never from a copy that vouches
// only for itself. Copies that name two versions or two elements prove
// nothing here: the mark is refused (QRNFSD ARCH_UNPROVEN, naming the
// damage) and nothing is written, so no write lands where an unproven stored
// length points and no damaged copy replaces a sound one. A caller with a
// version table marks through arch_walk_find and arch_mark_proven.
int arch_remove(arch_desc* desc, int64_t offset);
int arch_restore(arch_desc* desc, int64_t offset);
// Rewrites the element identifier in both records of the current version.
int arch_replace_elem(arch_desc* desc, const char* elem_id);

// After a forward walk failed (arch_first or arch_next returned -1): the data
// offset of the version it could not take (*offset; -1 when no walk failed)
// and the number of version records that can still be recognised from there
// to the end, the versions a reader of the archive must leave out. 0 when no
// walk failed or what stands there is no record. Reports nothing.
int arch_unread_versions(arch_desc* desc, int64_t* offset);

// ---- The verified walk: what an archive holds ----
//
// arch_walk answers "which versions does this archive hold, and where does
// what it can prove end". It trusts a record only when its leading copy (at
// D - 68) and its closing copy (at E - 136) agree. Where they differ, or one
// is missing or no record, each copy is tried: the copy whose stored bytes
// check (by the record's compression flag, see arch_version_whole) and that
// the caller's table places there is kept, and the disagreement is noted.
// Without a table, a copy is kept only when its stream's CRC proves it and
// the other copy's does not. Copies that differ only in the deleted mark give
// the version as marked: the caller's table decides whether it lives. Where
// neither copy can be proven, the version is
// left out and the archive is damaged there; the walk then goes on only from
// a record whose two copies agree (found block by block), never by an
// unverified stored length, and past the bytes the version left out may
// hold (up to where one of its copies says its data ends): a pair of copies
// inside them may be that version's data, and is taken only where the
// caller's table places it there and its bytes check. It reports nothing but failing reads: callers
// name the damage once, in their own words (arch_walk_damage_text).

// A version as the walk proved it.
struct arch_walk_version {
    int64_t offset = 0;  // data offset D
    int64_t end = 0;     // E: where the next version's data starts
    char content_id[21] = {};
    char elem_id[21] = {};
    int32_t size = 0;
    int32_t stored = 0;  // stored length; -1 for the first layout (data stored plain)
    uint32_t time = 0;
    int binary = 0, flag2 = 0, flag3 = 0;
    int deleted = 0;     // the deleted mark as the kept copy has it (either copy's, where only the marks differ)
    int layout = 2;
    int copy = 0;        // ARCH_COPIES_AGREE, ARCH_COPY_LEADING or ARCH_COPY_CLOSING: the copy kept
    int marks_differ = 0;  // the two copies agree but for the deleted mark (given as deleted)
    uint8_t record[68] = {};  // the kept copy's bytes
};
enum : int { ARCH_COPIES_AGREE = 0, ARCH_COPY_LEADING = 1, ARCH_COPY_CLOSING = 2 };

// One place where the archive's records cannot be trusted as they stand.
struct arch_walk_fault {
    int64_t offset = 0;  // data offset of the version concerned
    int kind = 0;        // ARCH_FAULT_*
    char content_id[21] = {};  // what the copy kept (or, unproven, the leading copy) names, or ""
};
enum : int {
    ARCH_FAULT_COPIES = 1,   // the two copies differ; one was kept (the version was proven)
    ARCH_FAULT_UNPROVEN = 2, // neither copy proven: the version is left out
    ARCH_FAULT_BYTES = 3,    // bytes that are no version (no record could be proven from there to the next)
    ARCH_FAULT_TAIL = 4,     // the file ends before the last proven version does (padding or closing copy cut)
    ARCH_FAULT_INSIDE = 5,   // two agreeing copies inside the bytes a version left out may hold: left out too
    ARCH_FAULT_UNDECIDED = 6, // both copies proven, but they name different elements: the version is left out
};

struct arch_walk_result {
    int versions = 0;         // proven versions (the visitor saw each)
    int disagreements = 0;    // of those, kept from one copy
    int left_out = 0;         // version records that no copy proves
    int64_t proved_end = 512; // the end of the last proven version: where an append would start
    int64_t file_end = 0;     // the file's length
    bool damaged = false;     // something could not be proven (left out, or bytes that are no version)
    bool tail_cut = false;    // the file ends short of proved_end (only padding or the closing copy missing)
    std::vector<arch_walk_fault> faults;
    // Every version record proven and the file ends exactly after the last:
    // then the walk has met every version the archive can hold.
    bool clean() const { return !damaged && !tail_cut && disagreements == 0; }
};

// The caller's version table: 1 when it places `content_id` in this archive
// at `offset` with this size and stored length (a stored length it does not
// know, -1, matches any), 0 when not, -1 on a failure (reported).
using arch_walk_table = std::function<int(const char* content_id, int64_t offset, int32_t size, int32_t stored)>;
// The caller's element table: 1 when it gives the element `elem_id` this
// archive, 0 when not, -1 on a failure (reported). Where both copies of a
// record are proven and differ only in the element they name, the copy whose
// element this says is the archive's is kept.
using arch_walk_elements = std::function<int(const char* elem_id)>;
// Called with each proven version in archive order; a negative result stops
// the walk with -1.
using arch_walk_visit = std::function<int(const arch_walk_version& v)>;

// Walks the whole archive (deleted versions included). `table` may be empty
// (no table to compare with). 0, or -1 when a read, the table or the visitor
// failed. Call it with no report pending: what the stream checks report is
// traced under "damaged" and dropped. The descriptor's current version is
// left unset.
int arch_walk(arch_desc* desc, const arch_walk_table& table, const arch_walk_visit& visit, arch_walk_result* result,
              const arch_walk_elements& elements = {});
// The walk of an archive whose element identifier is being written anew in
// every record (an import): as arch_walk, but a record whose two copies
// differ in the element identifier alone (such a rewrite cut short between
// its two writes) is given too, from its leading copy, where its bytes and
// the table prove it as arch_walk proves a copy; the identifier is
// replaced anyway. Those versions come after the others.
int arch_walk_elem(arch_desc* desc, const arch_walk_table& table, const arch_walk_visit& visit,
                   arch_walk_result* result);
// The faults of a walk as one line for an operator ("the two copies of the
// record at 1024 differ ...; nothing can be proven from 2048 on").
std::string arch_walk_damage_text(const arch_walk_result& result);
// Makes the end of an archive whose walk found only its tail cut
// (result.tail_cut, nothing damaged) whole again: the padding up to the last
// proven version's end, with its closing copy, is written back from the
// proven record. The archive must be closed; 0 or -1.
int arch_mend_tail(const char* directory, const char* name, const arch_walk_result& result);

// The proven version at `offset` (a walk of the archive): 1 found (in *v),
// 0 when no proven version begins there, -1 on a failure.
int arch_walk_find(arch_desc* desc, int64_t offset, const arch_walk_table& table, arch_walk_version* v);
// Positions at a proven version, taking its fields from the kept copy (not
// from what the leading copy says), ready for arch_read_data.
int arch_seek_proven(arch_desc* desc, const arch_walk_version& v);
// Sets or clears the deleted mark of a proven version, writing the kept copy
// to both places (which also makes a disagreeing pair agree again; a
// closing copy past the end of a cut file stays missing). The archive is
// left at the version.
int arch_mark_proven(arch_desc* desc, const arch_walk_version& v, int deleted);

// Whether the end of an archive is as an append needs it: whole blocks, and
// the last version's two copies agree where the file ends (or it holds no
// version and its record place is zeros). 1 sound, 0 not, -1 on a failing
// read. Costs two record reads.
int arch_end_sound(arch_desc* desc);

// The walks that follow each record's stored length as it stands (arch_first,
// arch_next, arch_last, arch_prev) are the data layer's own: every other
// module reads an archive through arch_walk.

// Not available: always fails.
int arch_pack(const char* name);
