#include "QRNFSClassifier.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "QRNFCSIdent.h"
#include "QRNFSDArchiveName.h"
#include "QRNFSDDirectory.h"
#include "QRNFSDElement.h"
#include "QRNFSDError.h"
#include "QRNFSDIncoming.h"
#include "QRNFSDVersion.h"
#include "QRNFSDVersionArchive.h"
#include "QRNFSDaemon.h"
#include "QRNFSRecordPtr.h"
#include "QRNFSTask.h"
#include "QRNPFSFileSystem.h"
#include "QRNPFSLog.h"
#include "qrnbasic.h"

namespace {

constexpr const char* kTrace = "classifier";

using fs_record::ElemPtr;
using fs_record::VerPtr;

// An archive closed (to the disk) when the holder ends without closing it.
struct ArchHolder {
    arch_desc* a = nullptr;
    ArchHolder() = default;
    ArchHolder(const ArchHolder&) = delete;
    ArchHolder& operator=(const ArchHolder&) = delete;
    ArchHolder(ArchHolder&& o) noexcept : a(o.a) { o.a = nullptr; }
    ~ArchHolder() { reset(); }
    void reset() {
        if (a) arch_close(a, nullptr);
        a = nullptr;
    }
    int close() {
        arch_desc* d = a;
        a = nullptr;
        return d ? arch_close(d, nullptr) : 0;
    }
};

struct GroupEntry {
    cl_record rec;
    arch_walk_version proven;  // the version in the incoming archive, as the walk proved it
    bool skip = false;
    bool held = false;  // not moved, for damage the tables show: the archive is kept
    ArchHolder target;  // an existing target opened in the table phase
    ArchHolder full;    // the full archive of an overflow
};

struct ClState {
    std::string files;
    std::atomic<int> stop{0};
    daemon_idle idle{"classifier", 6, 100};
    std::vector<char> buffer;
    // Incoming archives kept for damage in this run: reported once, passed
    // over until the next start (a -repair mends what they show).
    std::set<std::string> held;
};
std::unique_ptr<ClState> g;

void put_text(uint8_t* out, int width, const char* text) {
    std::memset(out, 0, size_t(width));
    std::memcpy(out, text, std::min<size_t>(std::strlen(text), size_t(width - 1)));
}
void get_text(char* out, int width, const uint8_t* in) {
    std::memcpy(out, in, size_t(width));
    out[width - 1] = 0;
}

// Copies a text into a field of `width` bytes, cut to fit, zero-terminated.
void copy_text(char* out, size_t width, const char* text) {
    const size_t n = strnlen(text, width - 1);
    std::memcpy(out, text, n);
    out[n] = 0;
}

std::string join(const std::string& a, const char* b) { return a + b; }

bool text_fits(const char* t, size_t width) { return std::memchr(t, 0, width) != nullptr; }

// Appends the proven version `v` of `in` to `target` (its data offset must be
// the recorded one), forces the target to the disk and closes it, and marks
// the version deleted in the incoming archive (both its copies, from the one
// proven).
int copy_version(arch_desc* in, const arch_walk_version& v, ArchHolder& target, const cl_record& r) {
    if (arch_seek_proven(in, v) < 0) return -1;
    const int64_t d = arch_write_header(target.a, r.content_id, r.elem_id, r.time, r.binary, 0, 0);
    if (d < 0) return -1;
    if (d != r.target_offset) {
        err_prog(__FILE__, __LINE__, "Version \"%s\" lands at %lld in \"%s\", %d expected\n", r.content_id,
                 static_cast<long long>(d), r.target_name, r.target_offset);
        return -1;
    }
    int end = 0;
    while (!end) {
        const int64_t n = arch_read_data(in, g->buffer.data(), CL_COPY_BUFFER, &end);
        if (n < 0) return -1;
        if (n > 0 && arch_write_data(target.a, g->buffer.data(), n) < 0) return -1;
    }
    if (arch_write_footer(target.a, r.size) < 0) return -1;
    if (target.close() < 0) return -1;
    return arch_mark_proven(in, v, 1);
}

// Gives every version of an archive, deleted ones included, the element
// identifier `elem_id`.
// Only the versions the verified walk proves are rewritten (from their proven
// record); a record it cannot prove is left as it is.
int replace_elem(arch_desc* a, const char* elem_id) {
    std::vector<arch_walk_version> all;
    arch_walk_result res;
    if (arch_walk(a, nullptr, [&all](const arch_walk_version& v) {
            all.push_back(v);
            return 0;
        }, &res) < 0)
        return -1;
    for (const arch_walk_version& v : all)
        if (arch_seek_proven(a, v) < 0 || arch_replace_elem(a, elem_id) < 0) return -1;
    return 0;
}

// An element's archive that cannot take the version: named once with what
// it is, the version held back in its incoming archive.
void report_target(const std::string& dir, const char* name, const cl_record& r, const std::string& damage) {
    const std::string archive = dir + "/" + name;
    err_msg("QRNFS", ERR_PART_CONTEXT, "CLASSIFY_HELD", (std::string(ic_path()) + "/" + r.incoming).c_str(), nullptr);
    err_msg("QRNFS", ERR_PART_ERROR, "CLASSIFY_TARGET", archive.c_str(),
            damage.empty() ? "it cannot be read" : damage.c_str(), nullptr);
    err_msg("QRNFS", ERR_PART_ADVICE, "CLASSIFY_HELD", nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
    err_display();
}

// A fresh element identifier from the unique-identifier service.
void new_elem_id(char out[IDENT_SIZE]) {
    const std::string u = uuid_gen();
    std::snprintf(out, IDENT_SIZE, "%.20s", u.c_str());
}

// Whether an element's archive can take the next version at its end. An
// end whose padding or last closing copy a failing disk cut (every version
// proven by the version table and its bytes) is written back first; any
// other damage keeps the archive as it is, named once, and the version stays
// in the incoming archive, served from there. 1 go on, 0 held, -1 failure.
int target_sound(const std::string& dir, const char* name, const cl_record& r) {
    arch_desc* probe = arch_open(dir.c_str(), name, 0, ARCH_OPEN);
    if (!probe) {
        trc_print("damaged", "classifier: \"%s/%s\" cannot be opened: %s", dir.c_str(), name,
                  err_format_pending().c_str());
        err_clear();
        report_target(dir, name, r, "");
        return 0;
    }
    ArchHolder holder;
    holder.a = probe;
    const int end = arch_end_sound(probe);
    if (end < 0) return -1;
    if (end == 1) return 0 == holder.close() ? 1 : -1;
    const std::string folder_rel = dir.substr(g->files.size());
    arch_walk_result res;
    if (arch_walk(probe, ver_walk_table(folder_rel.c_str(), name), nullptr, &res) < 0) return -1;
    if (holder.close() < 0) return -1;
    if (res.tail_cut && !res.damaged) {
        if (arch_mend_tail(dir.c_str(), name, res) < 0) return -1;
        const std::string archive = dir + "/" + name;
        err_msg("QRNFS", ERR_PART_CONTEXT, "CLASSIFY_MENDED", archive.c_str(), nullptr);
        err_msg("QRNFS", ERR_PART_ERROR, "CLASSIFY_MENDED", nullptr);
        err_msg("QRNFS", ERR_PART_ADVICE, "CLEAN_MARKED", nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_WARNING);
        err_display();
        return 1;
    }
    report_target(dir, name, r, arch_walk_damage_text(res));
    return 0;
}

// Table phase of one entry. -1 on failure.
int table_entry(GroupEntry& e, log_desc* log) {
    cl_record& r = e.rec;
    ver_record* vfound = nullptr;
    if (ver_lookup(r.content_id, &vfound) < 0) return -1;
    VerPtr v(vfound);
    // A version the table does not place here is not moved, and it is no
    // proof of a delete either: unmarked, its bytes keep the archive.
    if (!v) {
        trc_print("verbose", "Classifier: version \"%s\" is not in the version table, it is not moved\n",
                  r.content_id);
        e.skip = true;
        return 0;
    }
    if (!(v->flags & VER_FLAG_NEW)) {
        trc_print("verbose", "Classifier: version \"%s\" is classified already\n", r.content_id);
        e.skip = true;
        return 0;
    }
    // The table's version lies in another incoming archive (or elsewhere in
    // this one): this copy is what a put cut off by a crash left behind.
    if (v->dir[0] != 0 || std::strncmp(v->name, r.incoming, sizeof r.incoming) != 0 || v->offset != r.in_offset) {
        trc_print("verbose", "Classifier: version \"%s\" lies in archive \"%s\" at %d, not here\n", r.content_id,
                  v->name, v->offset);
        e.skip = true;
        return 0;
    }
    elem_record* efound = nullptr;
    if (elem_lookup(r.elem_id, &efound) < 0) {
        // A damaged page of the element table: the element's versions stay
        // where they are served from; the others are classified.
        const std::string report = err_format_pending();
        err_display();
        const std::string elem(r.elem_id, strnlen(r.elem_id, IDENT_LEN));
        err_msg("QRNFS", ERR_PART_CONTEXT, "CLASSIFY_HELD", (std::string(ic_path()) + "/" + r.incoming).c_str(),
                nullptr);
        err_msg("QRNFS", ERR_PART_ERROR, "CLASSIFY_NOELEM", elem.c_str(), nullptr);
        err_msg("QRNFS", ERR_PART_ADVICE, "CLASSIFY_HELD", nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_ERROR);
        err_display();
        e.skip = e.held = true;
        return 0;
    }
    ElemPtr el(efound);
    bool need_new = !el;
    if (el) {
        const std::string dir = join(g->files, el->dir);
        // An element record whose archive is not there (a damaged field, a
        // lost file) is the store's damage, not the disk's: the version stays
        // where it is served from, and the archive is kept.
        int exists = 0, second = 0, is_dir = 0;
        const bool named = dir_path_valid(el->dir) && dir_archive_name_valid(el->name);
        if (named && fs_elem_type((dir + "/" + el->name).c_str(), &exists, &second, &is_dir) < 0) return -1;
        if (!named || !exists || is_dir) {
            const std::string elem(el->id, strnlen(el->id, IDENT_LEN));
            const std::string archive = dir + "/" + std::string(el->name, strnlen(el->name, sizeof el->name));
            err_msg("QRNFS", ERR_PART_CONTEXT, "CLASSIFY_HELD", (std::string(ic_path()) + "/" + r.incoming).c_str(),
                    nullptr);
            err_msg("QRNFS", ERR_PART_ERROR, "CLASSIFY_NOARCH", elem.c_str(), archive.c_str(), nullptr);
            err_msg("QRNFS", ERR_PART_ADVICE, "CLASSIFY_HELD", nullptr);
            err_msg_record(__FILE__, __LINE__, ERR_ERROR);
            e.skip = e.held = true;
            return 0;
        }
        const int sound = target_sound(dir, el->name, r);
        if (sound < 0) return -1;
        if (sound == 0) {
            e.skip = e.held = true;
            return 0;
        }
        e.target.a = arch_open(dir.c_str(), el->name, 1, ARCH_OPEN);
        if (!e.target.a) return -1;
        const int64_t stored = r.stored >= 0 ? r.stored : int64_t(r.size) + r.size / 8 + 1024;
        if (arch_free_size(e.target.a) < stored) {
            trc_print("verbose", "Classifier: archive overflow: \"%s\" \"%s\" \"%s\"\n", el->id, el->dir, el->name);
            if (elem_remove(el->id) < 0) return -1;
            new_elem_id(r.new_elem_id);
            ElemPtr moved(elem_new(r.new_elem_id, el->dir, el->name));
            if (!moved || elem_add(moved.get()) < 0) return -1;
            r.overflow = 1;
            copy_text(r.overflow_dir, sizeof r.overflow_dir, el->dir);
            copy_text(r.overflow_name, sizeof r.overflow_name, el->name);
            e.full.a = e.target.a;
            e.target.a = nullptr;
            need_new = true;
        } else {
            r.target_new = 0;
            r.target_offset = static_cast<int32_t>(arch_file_size(e.target.a));
            copy_text(r.target_dir, sizeof r.target_dir, el->dir);
            copy_text(r.target_name, sizeof r.target_name, el->name);
        }
    }
    if (need_new) {
        dir_node* node = dir_alloc();
        if (!node) return -1;
        const char* name = fn_alloc_free(dir_full_path(node));
        if (!name) return -1;
        copy_text(r.target_dir, sizeof r.target_dir, node->path);
        copy_text(r.target_name, sizeof r.target_name, name);
        ElemPtr added(elem_new(r.elem_id, r.target_dir, r.target_name));
        if (!added || elem_add(added.get()) < 0) return -1;
        r.target_new = 1;
        r.target_offset = static_cast<int32_t>(arch_empty_size());
    }
    uint8_t data[CL_RECORD_SIZE];
    cl_record_encode(r, data);
    log_entry entry{0, CL_RECORD_SIZE, data};
    if (log_add(log, LOG_DATA, &entry) < 0) return -1;
    copy_text(v->dir, sizeof v->dir, r.target_dir);
    copy_text(v->name, sizeof v->name, r.target_name);
    v->flags &= ~VER_FLAG_NEW;
    v->offset = r.target_offset;
    return ver_update(v.get());
}

// Classifies one group; returns only on success (a failure stops the process):
// whether an entry was held back.
bool classify_group(arch_desc* in, std::vector<GroupEntry>& group) {
    trc_print("verbose", "Classifier: group start\n");
    log_desc* log = log_create("classifier", CL_LOG_TYPE);
    if (!log) daemon_fail_stop("classifier");
    for (GroupEntry& e : group)
        if (table_entry(e, log) < 0) daemon_fail_stop("classifier");
    daemon_crash_point("classifier_table");
    if (log_sync() < 0 || dir_sync() < 0) daemon_fail_stop("classifier");
    daemon_crash_point("classifier_synced");
    for (GroupEntry& e : group) {
        if (e.skip) continue;
        const cl_record& r = e.rec;
        if (!e.target.a) {
            const std::string dir = join(g->files, r.target_dir);
            e.target.a = arch_open(dir.c_str(), r.target_name, 1, ARCH_CREATE_NEW);
            if (!e.target.a) daemon_fail_stop("classifier");
        }
        if (copy_version(in, e.proven, e.target, r) < 0) daemon_fail_stop("classifier");
        daemon_crash_point("classifier_copy");
        if (r.overflow) {
            if (replace_elem(e.full.a, r.new_elem_id) < 0 || e.full.close() < 0) daemon_fail_stop("classifier");
        }
    }
    daemon_crash_point("classifier_copied");
    if (log_delete(log) < 0 || log_sync() < 0) daemon_fail_stop("classifier");
    trc_print("verbose", "Classifier: group stop\n");
    bool held = false;
    for (const GroupEntry& e : group) held = held || e.held;
    return held;
}

// The damage of one incoming archive, reported once (its context names the
// archive, the advice -repair).
void report_held(const char* name, const char* error, const std::string& versions) {
    err_msg("QRNFS", ERR_PART_CONTEXT, "CLASSIFY_HELD", (std::string(ic_path()) + "/" + name).c_str(), nullptr);
    err_msg("QRNFS", ERR_PART_ERROR, error, versions.c_str(), nullptr);
    err_msg("QRNFS", ERR_PART_ADVICE, "CLASSIFY_HELD", nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
}

// Classifies one incoming archive. `between` runs after each group: 1 go on,
// 0 stop (the archive stays), -1 failure. 0 or -1.
//
// The archive is read through the verified walk: a version is moved only as
// its proven record gives it. The archive is deleted only when the walk
// proves every record in it and both copies of each mark it deleted (moved,
// or deleted by a client); otherwise it stays where its versions are served
// from, named once, and is passed over until the next start.
int classify(const char* name, const std::function<int()>& between) {
    static perf_counter perf{"classifier classify"};
    perf_begin(perf);
    struct PerfEnd {
        ~PerfEnd() { perf_end(perf); }
    } perf_end_guard;

    const std::string path = std::string(ic_path()) + "/" + name;
    std::vector<GroupEntry> versions;
    arch_walk_result walked;
    ArchHolder in;
    std::string marked_damaged;
    std::string damage;  // what the walk could not prove, for the report
    bool table_failed = false;
    // What was reported before belongs to no archive.
    err_display();
    in.a = arch_open(ic_path(), name, 1, ARCH_OPEN_MARKS);
    if (!in.a) {
        damage = "it cannot be opened";
        trc_print("damaged", "classifier: \"%s\": %s", path.c_str(), err_format_pending().c_str());
        err_clear();
    } else {
        const int rc = arch_walk(in.a, ver_walk_table("", name), [&](const arch_walk_version& v) {
            if (v.offset > ARCH_MAX_SIZE) return 0;
            ver_record* vfound = nullptr;
            if (ver_lookup(v.content_id, &vfound) < 0) {
                table_failed = true;
                return -1;
            }
            VerPtr tv(vfound);
            const bool listed_here =
                tv && ver_placed_in(tv.get(), "", name) && tv->offset == v.offset;
            bool take = !v.deleted;
            const std::string id(v.content_id, strnlen(v.content_id, IDENT_LEN));
            // Both copies marked: moved already, or deleted; whatever the
            // table lists, it is never moved again. One copy marked (a mark
            // torn by a crash, or one flipped bit): the table breaks the tie.
            if (v.deleted && v.copy != ARCH_COPIES_AGREE && listed_here) {
                // Marked deleted in one copy, yet the table lists it as not
                // moved: only whole bytes are moved all the same; others
                // keep the archive.
                const int whole = arch_version_whole(in.a, v.offset, v.size);
                if (whole < 0) return -1;
                if (whole == 0) {
                    marked_damaged += (marked_damaged.empty() ? "" : ", ") + id;
                } else {
                    take = true;
                    err_msg("QRNFS", ERR_PART_CONTEXT, "CLASSIFY_MARKED", path.c_str(), id.c_str(), nullptr);
                    err_msg("QRNFS", ERR_PART_ERROR, "CLASSIFY_MARKED", nullptr);
                    err_msg_record(__FILE__, __LINE__, ERR_WARNING);
                    err_display();
                }
            }
            if (!take) return 0;
            if (v.copy != ARCH_COPIES_AGREE && !v.deleted) {
                // One copy of its record is damaged: the one the table and
                // its bytes prove is moved.
                err_msg("QRNFS", ERR_PART_CONTEXT, "CLASSIFY_COPIES", path.c_str(), id.c_str(), nullptr);
                err_msg("QRNFS", ERR_PART_ERROR, "CLASSIFY_COPIES", nullptr);
                err_msg("QRNFS", ERR_PART_ADVICE, "CLEAN_MARKED", nullptr);
                err_msg_record(__FILE__, __LINE__, ERR_WARNING);
                err_display();
            }
            GroupEntry e;
            cl_record& r = e.rec;
            e.proven = v;
            ident_copy(r.content_id, v.content_id);
            ident_copy(r.elem_id, v.elem_id);
            r.size = v.size;
            r.stored = v.stored;
            r.time = v.time;
            r.binary = v.binary ? 1 : 0;
            r.in_offset = static_cast<int32_t>(v.offset);
            copy_text(r.incoming, sizeof r.incoming, name);
            ident_set(r.new_elem_id, nullptr);
            trc_print(kTrace, "classifier classify: \"%s\" \"%s\" %d %d 0x%08x %d\n", r.content_id, r.elem_id,
                      r.size, r.stored, r.time, r.binary);
            versions.push_back(std::move(e));
            return 0;
        }, &walked);
        if (rc < 0) {
            // A read that fails, or the table: the archive stays as it is.
            damage = table_failed ? "the version table cannot be read where it would list its versions"
                                  : "it cannot be read";
            trc_print("damaged", "classifier: \"%s\": %s", path.c_str(), err_format_pending().c_str());
            err_clear();
            versions.clear();
        } else if (walked.damaged) {
            damage = arch_walk_damage_text(walked);
        }
    }
    bool held = false;
    std::set<std::string> held_ids;  // held back for damage the tables show, named already
    size_t next = 0;
    while (next < versions.size()) {
        std::vector<GroupEntry> group;
        group.reserve(CL_GROUP_MAX);
        while (next < versions.size() && group.size() < size_t(CL_GROUP_MAX)) {
            bool dup = false;
            for (const GroupEntry& e : group)
                if (ident_equal(e.rec.elem_id, versions[next].rec.elem_id)) dup = true;
            if (dup) {
                trc_print("verbose", "classifier classify: more than one version for element \"%s\"\n",
                          versions[next].rec.elem_id);
                break;
            }
            group.push_back(std::move(versions[next++]));
        }
        if (classify_group(in.a, group)) held = true;
        for (const GroupEntry& e : group)
            if (e.held) held_ids.insert(std::string(e.rec.content_id, strnlen(e.rec.content_id, IDENT_LEN)));
        group.clear();
        if (next < versions.size() && between) {
            const int r = between();
            if (r <= 0) return r;
        }
    }
    // The archive goes only when its own records prove that nothing in it
    // lives: the verified walk proves every record, and both copies of each
    // mark it deleted (moved, or deleted by a client). A version the table
    // does not place here is no proof: the table may be damaged or stale.
    // The walk is made again: the moves marked what they took, and wrote
    // both copies of each such record from the one proven.
    const bool clean_walk = in.a && damage.empty() && marked_damaged.empty();
    std::vector<ver_met> met;
    std::string unmoved;  // proven versions that no mark shows gone
    int may = 0;
    std::string keeping;
    if (clean_walk) {
        arch_walk_result rewalked;
        std::vector<arch_walk_version> proven;
        const int rc = arch_walk(in.a, {}, [&](const arch_walk_version& v) {
            proven.push_back(v);
            return 0;
        }, &rewalked);
        // The last version of an archive whose tail a failing disk cut has no
        // closing copy to mark: its one record, proven by its bytes, speaks.
        bool unproven_copy = false;
        for (const arch_walk_version& v : proven) {
            const std::string id(v.content_id, strnlen(v.content_id, IDENT_LEN));
            const bool tail = rewalked.tail_cut && v.end == rewalked.proved_end;
            const bool gone = v.deleted && (v.copy == ARCH_COPIES_AGREE || tail);
            if (v.copy != ARCH_COPIES_AGREE && !tail) unproven_copy = true;
            met.push_back(ver_met{id, v.offset, gone});
            if (!gone && !held_ids.count(id)) unmoved += (unmoved.empty() ? "" : ", ") + id;
        }
        if (rc < 0) {
            trc_print("damaged", "classifier: \"%s\": %s", path.c_str(), err_format_pending().c_str());
            err_clear();
            damage = "it cannot be read";
        } else if (rewalked.damaged || (unproven_copy && unmoved.empty())) {
            damage = arch_walk_damage_text(rewalked);
        } else {
            may = ver_archive_may_go("", name, &met, [](const ver_met&) { return false; }, &keeping);
            if (may < 0) {
                trc_print("damaged", "classifier: the table cannot say what \"%s\" holds: %s", path.c_str(),
                          err_format_pending().c_str());
                err_clear();
                keeping = "(the version table cannot be read)";
            }
        }
    }
    if (may != 1 || held) {
        if (!marked_damaged.empty()) {
            report_held(name, "CLASSIFY_MARKED_BAD", marked_damaged);
        } else if (!damage.empty()) {
            report_held(name, "CLASSIFY_DAMAGED", damage);
        } else if (!unmoved.empty()) {
            report_held(name, "CLASSIFY_UNLISTED", unmoved);
        } else if (!held && !keeping.empty()) {
            report_held(name, "CLASSIFY_MISSING", keeping);
        }
        err_display();
        g->held.insert(name);
        return in.close();
    }
    if (in.close() < 0) return -1;
    // A version both copies mark deleted that the table still lists here (a
    // delete cut off between its marks and its table change, or a table
    // restored from before it) loses its listing with the archive.
    std::string stale;
    for (const ver_met& m : met) {
        if (!m.gone) continue;
        ver_record* found = nullptr;
        if (ver_lookup(m.id.c_str(), &found) < 0) return -1;
        VerPtr tv(found);
        if (!tv || !ver_placed_in(tv.get(), "", name) || tv->offset != m.offset) continue;
        if (ver_remove(tv->id) < 0) return -1;
        stale += (stale.empty() ? "" : ", ") + m.id;
    }
    if (!stale.empty()) {
        err_msg("QRNFS", ERR_PART_CONTEXT, "CLASSIFY_GONE", path.c_str(), stale.c_str(), nullptr);
        err_msg("QRNFS", ERR_PART_ERROR, "CLASSIFY_GONE", nullptr);
        err_msg("QRNFS", ERR_PART_ADVICE, "CLEAN_MARKED", nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_WARNING);
        err_display();
        if (log_sync() < 0) return -1;
    }
    daemon_crash_point("classifier_archive");
    return arch_delete(ic_path(), name, 1);
}

struct Oldest {
    std::string name;
    int64_t time = 0;
    bool found = false;
};

int find_oldest(Oldest& o) {
    return ic_scan(
        [](const char* name, int64_t time, void* user) {
            auto* out = static_cast<Oldest*>(user);
            if (g->held.count(name)) return 0;
            if (!out->found || time < out->time) {
                out->found = true;
                out->time = time;
                out->name = name;
            }
            return 0;
        },
        &o);
}

int cl_main(task_record* task) {
    trc_print(kTrace, "classifier cl_main begin\n");
    data_begin(task);
    int code = 0;
    for (;;) {
        const int w = daemon_wait_auth(g->idle, task, g->stop);
        if (w == 0) break;
        if (w < 0) {
            code = 127;
            break;
        }
        if (log_count() > 1) {
            // A transaction or another daemon's log is still open: try again
            // at the next idle period.
            trc_print(kTrace, "classifier: another log is open, round skipped\n");
            g->idle.state = 0;
            daemon_sleep(task, &g->stop);
            continue;
        }
        Oldest o;
        if (find_oldest(o) < 0) {
            code = 127;
            break;
        }
        if (!o.found) {
            daemon_sleep(task, &g->stop);
            continue;
        }
        const int r = classify(o.name.c_str(), [task] { return daemon_wait_auth(g->idle, task, g->stop); });
        if (r < 0) {
            code = 127;
            break;
        }
    }
    if (code) err_display();
    data_end(task);
    trc_print(kTrace, "classifier cl_main end %d\n", code);
    return code;
}

}  // namespace

void cl_record_encode(const cl_record& r, uint8_t out[CL_RECORD_SIZE]) {
    std::memset(out, 0, CL_RECORD_SIZE);
    base::store_u32le(out + 0, uint32_t(r.size));
    base::store_u32le(out + 4, uint32_t(r.stored));
    base::store_u32le(out + 8, r.time);
    base::store_u32le(out + 12, uint32_t(r.binary));
    put_text(out + 16, 21, r.content_id);
    put_text(out + 37, 21, r.elem_id);
    put_text(out + 58, 10, r.incoming);
    base::store_u32le(out + 68, uint32_t(r.in_offset));
    base::store_u32le(out + 72, uint32_t(r.target_new));
    base::store_u32le(out + 76, uint32_t(r.target_offset));
    put_text(out + 80, 7, r.target_dir);
    put_text(out + 87, 9, r.target_name);
    base::store_u32le(out + 96, uint32_t(r.overflow));
    put_text(out + 100, 21, r.new_elem_id);
    put_text(out + 121, 7, r.overflow_dir);
    put_text(out + 128, 9, r.overflow_name);
}

bool cl_record_decode(const uint8_t in[CL_RECORD_SIZE], cl_record& r) {
    r.size = int32_t(base::load_u32le(in + 0));
    r.stored = int32_t(base::load_u32le(in + 4));
    r.time = base::load_u32le(in + 8);
    r.binary = int32_t(base::load_u32le(in + 12));
    get_text(r.content_id, 21, in + 16);
    get_text(r.elem_id, 21, in + 37);
    get_text(r.incoming, 10, in + 58);
    r.in_offset = int32_t(base::load_u32le(in + 68));
    r.target_new = int32_t(base::load_u32le(in + 72));
    r.target_offset = int32_t(base::load_u32le(in + 76));
    get_text(r.target_dir, 7, in + 80);
    get_text(r.target_name, 9, in + 87);
    r.overflow = int32_t(base::load_u32le(in + 96));
    get_text(r.new_elem_id, 21, in + 100);
    get_text(r.overflow_dir, 7, in + 121);
    get_text(r.overflow_name, 9, in + 128);
    if (r.size < 0 || r.in_offset < ARCH_BLOCK || r.target_offset < ARCH_BLOCK || r.in_offset % ARCH_BLOCK ||
        r.target_offset % ARCH_BLOCK)
        return false;
    if (!dir_archive_name_valid(r.incoming) || !dir_path_valid(r.target_dir) ||
        !dir_archive_name_valid(r.target_name))
        return false;
    if (r.overflow && (!dir_path_valid(r.overflow_dir) || !dir_archive_name_valid(r.overflow_name))) return false;
    return text_fits(r.content_id, 21);
}

int cl_init(const char* files_dir) {
    g = std::make_unique<ClState>();
    g->files = files_dir ? files_dir : "";
    g->buffer.resize(CL_COPY_BUFFER);
    return 0;
}

void cl_fini() { g.reset(); }

int cl_begin() {
    return daemon_begin(cl_main, "Classifier", "class");
}

void cl_end() {
    if (g) g->stop = 1;
}

int cl_done_wait() {
    for (;;) {
        Oldest o;
        if (find_oldest(o) < 0) return -1;
        if (!o.found) return 0;
        daemon_sleep(nullptr, nullptr);
    }
}

int cl_classify_oldest() {
    Oldest o;
    if (find_oldest(o) < 0) return -1;
    if (!o.found) return 0;
    return classify(o.name.c_str(), nullptr) < 0 ? -1 : 1;
}

int cl_recovery() {
    trc_print(kTrace, "cl_recovery\n");
    log_desc* cursor = nullptr;
    log_desc* log = log_first(CL_LOG_TYPE, &cursor);
    if (!log) return 0;
    if (log_next(CL_LOG_TYPE, &cursor)) {
        err_prog(__FILE__, __LINE__, "Two classifier log\n");
        return -1;
    }
    trc_print(kTrace, "Found old classifier log\n");
    // The folders of the group's new archives may not have been made yet.
    if (dir_sync() < 0) return -1;
    if (log_set_state(log, LOG_REPLAYING) < 0) return -1;
    log_entry entry{};
    int error = 0;
    while (log_read(log, &entry, &error) == 1) {
        if (entry.length != CL_RECORD_SIZE) {
            err_prog(__FILE__, __LINE__, "Wrong log data size (%d, %d)\n", entry.length, CL_RECORD_SIZE);
            return -1;
        }
        cl_record r;
        if (!cl_record_decode(static_cast<const uint8_t*>(entry.data), r)) {
            err_prog(__FILE__, __LINE__, "Damaged classifier log record\n");
            return -1;
        }
        trc_print(kTrace, "Classifier: redo CONTENT_ID \"%s\" ELEMENT_ID \"%s\"\n", r.content_id, r.elem_id);
        ArchHolder in;
        in.a = arch_open(ic_path(), r.incoming, 1, ARCH_OPEN_MARKS);
        if (!in.a) return -1;
        // The version as the group took it: the log record says which.
        arch_walk_version v;
        const int found = arch_walk_find(in.a, r.in_offset,
                                         [&r](const char* id, int64_t, int32_t size, int32_t stored) {
                                             return ident_equal(id, r.content_id) && size == r.size &&
                                                            (stored < 0 || r.stored < 0 || stored == r.stored)
                                                        ? 1
                                                        : 0;
                                         },
                                         &v);
        if (found < 0) return -1;
        if (found == 0) {
            FSD_ERROR(FSD_ARCH_SIZE, r.incoming);
            return -1;
        }
        if (arch_mark_proven(in.a, v, 0) < 0) return -1;
        const std::string dir = join(g->files, r.target_dir);
        ArchHolder target;
        if (r.target_new) {
            target.a = arch_open(dir.c_str(), r.target_name, 1, ARCH_CREATE_REPLACE);
        } else {
            if (arch_truncate(dir.c_str(), r.target_name, r.target_offset) < 0) return -1;
            target.a = arch_open(dir.c_str(), r.target_name, 1, ARCH_OPEN);
        }
        if (!target.a || copy_version(in.a, v, target, r) < 0 || in.close() < 0) return -1;
        if (r.overflow) {
            trc_print(kTrace, "Classifier: redo overflow ELEMENT_ID \"%s\" DIR \"%s\" NAME \"%s\"\n", r.new_elem_id,
                      r.overflow_dir, r.overflow_name);
            const std::string odir = join(g->files, r.overflow_dir);
            ArchHolder full;
            full.a = arch_open(odir.c_str(), r.overflow_name, 1, ARCH_OPEN);
            if (!full.a || replace_elem(full.a, r.new_elem_id) < 0 || full.close() < 0) return -1;
        }
    }
    if (error) return -1;
    if (log_delete(log) < 0) return -1;
    return log_sync();
}
