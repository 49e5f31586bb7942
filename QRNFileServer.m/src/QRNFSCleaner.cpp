#include "QRNFSCleaner.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "QRNFCSIdent.h"
#include "QRNFSDDeleted.h"
#include "QRNFSDDirectory.h"
#include "QRNFSDElement.h"
#include "QRNFSDVersion.h"
#include "QRNFSDVersionArchive.h"
#include "QRNFSDaemon.h"
#include "QRNFSRecordPtr.h"
#include "QRNFSTask.h"
#include "QRNPFSFileSystem.h"
#include "QRNPFSLog.h"
#include "qrnbasic.h"

namespace {

constexpr const char* kTrace = "cleaner";
constexpr const char* kTmp = "tmp";

using fs_record::ElemPtr;
using fs_record::VerPtr;

struct Kept {
    int64_t offset = 0;      // in the rewritten archive
    int64_t old_offset = 0;  // in the archive as it was
    int64_t stored = 0;
    char content_id[IDENT_SIZE] = {};
    char elem_id[IDENT_SIZE] = {};
};

struct CleanState {
    std::string files;
    std::atomic<int> stop{0};
    daemon_idle idle{"cleaner", 7, 1000};
    std::vector<Kept> kept;
    // The copy buffer, not filled at the start: its pages are touched only
    // once an archive is rewritten.
    std::unique_ptr<char[]> buffer;
    // Listed archives left as they are for damage in this run: named once,
    // passed over until the next start (a -repair mends what they show).
    std::set<std::string> skipped;
};
std::unique_ptr<CleanState> g;

void encode(uint8_t out[CLEAN_RECORD_SIZE], int none_kept, const char* dir, const char* name) {
    std::memset(out, 0, CLEAN_RECORD_SIZE);
    base::store_u32le(out, uint32_t(none_kept));
    std::memcpy(out + 4, dir, std::min<size_t>(std::strlen(dir), 6));
    std::memcpy(out + 11, name, std::min<size_t>(std::strlen(name), 8));
}

// Whether the version table still lists `content_id` in the archive `d`/`n`
// at data offset `offset`: a version marked deleted there is dropped only
// when it does not (the delete took its record away).
int still_listed(const char* content_id, const char* d, const char* n, int64_t offset) {
    ver_record* found = nullptr;
    if (ver_lookup(content_id, &found) < 0) return -1;
    VerPtr v(found);
    return v && std::strcmp(v->dir, d) == 0 && std::strcmp(v->name, n) == 0 && v->offset == offset ? 1 : 0;
}

// A listed archive the cleaner leaves as it is: named once, with what keeps
// it and what to run, and passed over until the next start.
void skip_archive(const char* d, const char* n, const char* error, const std::string& what) {
    const std::string archive = g->files + d + "/" + n;
    err_msg("QRNFS", ERR_PART_CONTEXT, "CLEAN_HELD", archive.c_str(), nullptr);
    err_msg("QRNFS", ERR_PART_ERROR, error, what.c_str(), nullptr);
    err_msg("QRNFS", ERR_PART_ADVICE, "CLASSIFY_HELD", nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
    err_display();
    g->skipped.insert(std::string(d) + "/" + n);
}

// Copies the versions of `a` (the archive `d`/`n`) into `tmp`, all but those
// both copies of whose record mark them deleted, filling the kept array
// (`gone_listed` gets those of the dropped ones the version table still
// lists there; `torn` those marked deleted in one copy only that it does not
// list); `first_elem` gets the element identifier of the
// first version (left empty when the archive holds none). The archive is
// read through the verified walk: each version is copied as its proven
// record gives it, and `met` gets every version the walk proved.
int rewrite(arch_desc* a, arch_desc* tmp, const char* d, const char* n, char* first_elem, arch_walk_result* walked,
            std::vector<ver_met>* met, std::vector<std::string>* gone_listed, std::vector<std::string>* torn) {
    g->kept.clear();
    std::vector<arch_walk_version> all;
    if (arch_walk(a, ver_walk_table(d, n), [&all](const arch_walk_version& v) {
            all.push_back(v);
            return 0;
        }, walked) < 0)
        return -1;
    // A warning about one version of the archive, with the advice -repair
    // gives.
    auto warn = [&](const char* key, const Kept& k) {
        const std::string archive = g->files + d + "/" + n;
        const std::string id(k.content_id, strnlen(k.content_id, IDENT_LEN));
        err_msg("QRNFS", ERR_PART_CONTEXT, key, archive.c_str(), id.c_str(), nullptr);
        err_msg("QRNFS", ERR_PART_ERROR, key, nullptr);
        err_msg("QRNFS", ERR_PART_ADVICE, "CLEAN_MARKED", nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_WARNING);
        err_display();
        return id;
    };
    bool first = true;
    for (const arch_walk_version& v : all) {
        Kept k;
        ident_copy(k.content_id, v.content_id);
        ident_copy(k.elem_id, v.elem_id);
        trc_print(kTrace, "cleaner clean: \"%s\" \"%s\"\n", k.content_id, k.elem_id);
        if (first) {
            ident_copy(first_elem, k.elem_id);
            first = false;
        }
        // Only both copies' marks prove a delete (the last version of an
        // archive whose tail a failing disk cut has only the one); one copy's
        // mark (a mark torn by a crash, or one flipped bit) does not.
        const bool tail_only = walked->tail_cut && v.end == walked->proved_end;
        const bool gone = v.deleted && (v.copy == ARCH_COPIES_AGREE || tail_only);
        bool deleted = v.deleted != 0;
        met->push_back(ver_met{std::string(k.content_id, strnlen(k.content_id, IDENT_LEN)), v.offset, gone});
        if (gone) {
            const int listed = still_listed(k.content_id, d, n, v.offset);
            if (listed < 0) return -1;
            if (listed) {
                // A delete whose table change a crash cut off, or a table
                // restored from before it: the marks hold, the listing goes.
                gone_listed->push_back(warn("CLEAN_GONE", k));
            }
        } else if (deleted) {
            const int listed = still_listed(k.content_id, d, n, v.offset);
            if (listed < 0) return -1;
            if (listed) {
                // The archive and the table disagree: the bytes stay, and
                // the rewritten archive holds the version as the table does.
                warn("CLEAN_MARKED", k);
            } else {
                // Neither proven deleted nor listed: only -repair, with the
                // whole table, can break the tie; the archive stays as it is.
                torn->push_back(std::string(k.content_id, strnlen(k.content_id, IDENT_LEN)) + " at " +
                                std::to_string(v.offset));
                continue;
            }
            deleted = false;
        }
        if (deleted) continue;
        const bool tail = walked->tail_cut && v.end == walked->proved_end;  // told once, below
        if (v.copy != ARCH_COPIES_AGREE && !v.deleted && !tail) warn("CLEAN_COPIES", k);
        if (arch_seek_proven(a, v) < 0) return -1;
        k.old_offset = v.offset;
        k.offset = arch_write_header(tmp, k.content_id, k.elem_id, v.time, v.binary, 0, 0);
        if (k.offset < 0) return -1;
        int end = 0;
        while (!end) {
            const int64_t got = arch_read_data(a, g->buffer.get(), CLEAN_COPY_BUFFER, &end);
            if (got < 0) return -1;
            if (got > 0 && arch_write_data(tmp, g->buffer.get(), got) < 0) return -1;
            k.stored += got;
        }
        if (arch_write_footer(tmp, v.size) < 0) return -1;
        g->kept.push_back(k);
    }
    return 0;
}

// Cleans one listed archive. 0 or -1; a failure once the cleaner log exists
// stops the process. Damage confined to the archive (a record no copy
// proves, an element or a folder the tables do not know) leaves it as it is,
// named once, and the cleaner goes on with the others.
int clean_archive(const char* d, const char* n) {
    trc_print("verbose", "Cleaner: clean start\n");
    const std::string dir = g->files + d;
    int exists = 0, second = 0, is_dir = 0;
    if (fs_elem_type((dir + "/" + n).c_str(), &exists, &second, &is_dir) < 0) return -1;
    if (!exists) {
        // Nothing to reclaim any more: the entry alone goes.
        trc_print("verbose", "Cleaner: the listed archive \"%s/%s\" does not exist, its entry goes\n", dir.c_str(), n);
        if (del_remove(d, n) < 0) return -1;
        return log_sync();
    }
    char first_elem[IDENT_SIZE] = "";
    arch_walk_result walked;
    std::vector<ver_met> met;
    std::vector<std::string> gone_listed, torn;
    {
        // What was reported before belongs to no archive.
        err_display();
        arch_desc* a = arch_open(dir.c_str(), n, 0, ARCH_OPEN);
        if (!a) {
            trc_print("damaged", "cleaner: \"%s/%s\": %s", dir.c_str(), n, err_format_pending().c_str());
            err_clear();
            skip_archive(d, n, "CLEAN_DAMAGED", "it cannot be opened");
            return 0;
        }
        arch_desc* tmp = arch_open(g->files.c_str(), kTmp, 1, ARCH_CREATE_REPLACE);
        if (!tmp) {
            arch_close(a, nullptr);
            return -1;
        }
        if (rewrite(a, tmp, d, n, first_elem, &walked, &met, &gone_listed, &torn) < 0) {
            arch_close(a, nullptr);
            arch_close(tmp, g->files.c_str());
            return -1;
        }
        const int rt = arch_close(tmp, nullptr);
        const int ra = arch_close(a, nullptr);
        if (rt < 0 || ra < 0) return -1;
    }
    daemon_crash_point("cleaner_tmp");

    // The bytes left out of the rewritten archive may go only when the walk
    // proved every record of them and both copies of each mark it deleted;
    // damage the walk cannot prove keeps the archive as it is.
    std::string keeping;
    const int may = ver_archive_may_go(
        d, n, walked.damaged ? nullptr : &met,
        [](const ver_met& m) {
            for (const Kept& k : g->kept)
                if (ident_equal(k.content_id, m.id.c_str()) && k.old_offset == m.offset) return true;
            return false;
        },
        &keeping);
    if (may != 1 || !torn.empty()) {
        std::string what;
        if (!torn.empty()) {
            std::string list;
            for (const std::string& t : torn) list += (list.empty() ? "" : ", ") + t;
            what = "one copy only of the record of " + list +
                   " marks it deleted, and the version table does not list it";
        } else if (walked.damaged) {
            what = arch_walk_damage_text(walked);
        } else if (may < 0) {
            trc_print("damaged", "cleaner: the table cannot say what \"%s/%s\" holds: %s", d, n,
                      err_format_pending().c_str());
            err_clear();
            what = "the version table cannot be read";
        } else {
            what = "the version table places " + keeping + " there";
        }
        skip_archive(d, n, "CLEAN_DAMAGED", what);
        return arch_delete(g->files.c_str(), kTmp, 1);
    }

    if (walked.tail_cut) {
        const std::string archive = g->files + d + "/" + n;
        err_msg("QRNFS", ERR_PART_CONTEXT, "CLASSIFY_MENDED", archive.c_str(), nullptr);
        err_msg("QRNFS", ERR_PART_ERROR, "CLEAN_MENDED", nullptr);
        err_msg("QRNFS", ERR_PART_ADVICE, "CLEAN_MARKED", nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_WARNING);
        err_display();
    }

    // Everything the table changes need is looked up before the log exists.
    trc_print(kTrace, "cleaner: offset_update\n");
    const bool none_kept = g->kept.empty();
    std::vector<VerPtr> updates;
    bool remove_elem = false;
    dir_node* node = nullptr;
    if (!none_kept) {
        for (const Kept& k : g->kept) {
            ver_record* found = nullptr;
            if (ver_lookup(k.content_id, &found) < 0) return -1;
            VerPtr v(found);
            if (!v || !ver_placed_in(v.get(), d, n) || v->offset != k.old_offset) {
                // Kept in the archive, but no record leads to it here: it
                // stays, untouched by the tables.
                const std::string archive = g->files + d + "/" + n;
                const std::string id(k.content_id, strnlen(k.content_id, IDENT_LEN));
                err_msg("QRNFS", ERR_PART_CONTEXT, "CLEAN_UNLISTED", archive.c_str(), id.c_str(), nullptr);
                err_msg("QRNFS", ERR_PART_ERROR, "CLEAN_UNLISTED", nullptr);
                err_msg("QRNFS", ERR_PART_ADVICE, "CLEAN_MARKED", nullptr);
                err_msg_record(__FILE__, __LINE__, ERR_WARNING);
                err_display();
                continue;
            }
            v->offset = static_cast<int32_t>(k.offset);
            v->stored = static_cast<int32_t>(k.stored);
            updates.push_back(std::move(v));
        }
    } else {
        // The element whose record names this archive loses it: found by
        // the archive, not by what its records say (a flipped bit there
        // names no element, or another).
        struct Find {
            const char* d;
            const char* n;
            std::string id;
        } find{d, n, {}};
        if (elem_walk(
                [](elem_record* e, void* user) {
                    auto* f = static_cast<Find*>(user);
                    if (std::strncmp(e->dir, f->d, sizeof e->dir) == 0 && std::strncmp(e->name, f->n, sizeof e->name) == 0)
                        f->id.assign(e->id, strnlen(e->id, IDENT_LEN));
                    return 0;
                },
                &find) < 0) {
            trc_print("damaged", "cleaner: the element table: %s", err_format_pending().c_str());
            err_clear();
            skip_archive(d, n, "CLEAN_NOELEM", "");
            return arch_delete(g->files.c_str(), kTmp, 1);
        }
        remove_elem = !find.id.empty();
        if (remove_elem) ident_copy(first_elem, find.id.c_str());
        node = dir_lookup(d);
        if (!node) {
            skip_archive(d, n, "CLEAN_NODIR", d);
            return arch_delete(g->files.c_str(), kTmp, 1);
        }
    }

    log_desc* log = log_create("cleaner", CLEAN_LOG_TYPE);
    if (!log) daemon_fail_stop("cleaner");
    uint8_t rec[CLEAN_RECORD_SIZE];
    encode(rec, none_kept ? 1 : 0, d, n);
    log_entry entry{0, CLEAN_RECORD_SIZE, rec};
    if (log_add(log, LOG_DATA, &entry) < 0) daemon_fail_stop("cleaner");
    for (const VerPtr& v : updates)
        if (ver_update(v.get()) < 0) daemon_fail_stop("cleaner");
    for (const std::string& id : gone_listed)
        if (ver_remove(id.c_str()) < 0) daemon_fail_stop("cleaner");
    if (none_kept) {
        if (remove_elem && elem_remove(first_elem) < 0) daemon_fail_stop("cleaner");
        if (dir_remove_file(node) < 0) daemon_fail_stop("cleaner");
    }
    if (del_remove(d, n) < 0 || log_sync() < 0) daemon_fail_stop("cleaner");
    daemon_crash_point("cleaner_synced");

    const int r = none_kept ? arch_delete(dir.c_str(), n, 1) : arch_copy(g->files.c_str(), kTmp, dir.c_str(), n, 0);
    if (r < 0 || arch_delete(g->files.c_str(), kTmp, 1) < 0) daemon_fail_stop("cleaner");
    daemon_crash_point("cleaner_replaced");
    if (log_delete(log) < 0 || log_sync() < 0) daemon_fail_stop("cleaner");
    trc_print("verbose", "Cleaner: clean stop\n");
    return 0;
}

int clean_main(task_record* task) {
    trc_print(kTrace, "cleaner clean_main begin\n");
    data_begin(task);
    bool compaction = true;
    int code = 0;
    for (;;) {
        const int w = daemon_wait_auth(g->idle, task, g->stop);
        if (w == 0) break;
        if (w < 0) {
            code = 127;
            break;
        }
        if (log_count() > 1) {
            trc_print(kTrace, "cleaner: another log is open, round skipped\n");
            g->idle.state = 0;
            daemon_sleep(task, &g->stop);
            continue;
        }
        del_iterator it;
        const del_record* e = del_first(&it);
        while (e && g->skipped.count(std::string(e->dir) + "/" + e->name)) e = del_next(&it);
        if (e) {
            compaction = true;
            const std::string d = e->dir, n = e->name;
            if (clean_archive(d.c_str(), n.c_str()) < 0) {
                code = 127;
                break;
            }
            continue;
        }
        // The journal is compacted only when nothing is listed: an archive
        // passed over for damage stays on the list.
        if (compaction && del_count() == 0) {
            if (del_clear() < 0) {
                code = 127;
                break;
            }
            compaction = false;
        }
        daemon_sleep(task, &g->stop);
    }
    if (code) err_display();
    data_end(task);
    trc_print(kTrace, "cleaner clean_main end %d\n", code);
    return code;
}

}  // namespace

int clean_init(const char* files_dir) {
    g = std::make_unique<CleanState>();
    g->files = files_dir ? files_dir : "";
    g->buffer = std::make_unique_for_overwrite<char[]>(CLEAN_COPY_BUFFER);
    return 0;
}

void clean_fini() { g.reset(); }

int clean_begin() {
    return daemon_begin(clean_main, "Cleaner", "clean");
}

void clean_end() {
    if (g) g->stop = 1;
}

int clean_first_listed() {
    del_iterator it;
    const del_record* e = del_first(&it);
    while (e && g->skipped.count(std::string(e->dir) + "/" + e->name)) e = del_next(&it);
    if (!e) return 0;
    const std::string d = e->dir, n = e->name;
    return clean_archive(d.c_str(), n.c_str()) < 0 ? -1 : 1;
}

int clean_recovery() {
    trc_print(kTrace, "clean_recovery\n");
    log_desc* cursor = nullptr;
    log_desc* log = log_first(CLEAN_LOG_TYPE, &cursor);
    if (!log) return 0;
    if (log_next(CLEAN_LOG_TYPE, &cursor)) {
        err_prog(__FILE__, __LINE__, "Two cleaner log\n");
        return -1;
    }
    trc_print(kTrace, "Found old cleaner log\n");
    if (log_set_state(log, LOG_REPLAYING) < 0) return -1;
    log_entry entry{};
    int error = 0;
    while (log_read(log, &entry, &error) == 1) {
        if (entry.length != CLEAN_RECORD_SIZE) {
            err_prog(__FILE__, __LINE__, "Wrong log data size (%d, %d)\n", entry.length, CLEAN_RECORD_SIZE);
            return -1;
        }
        const auto* p = static_cast<const uint8_t*>(entry.data);
        char d[7], n[9];
        std::memcpy(d, p + 4, 7);
        d[6] = 0;
        std::memcpy(n, p + 11, 9);
        n[8] = 0;
        if (!dir_path_valid(d) || !dir_archive_name_valid(n)) {
            err_prog(__FILE__, __LINE__, "Damaged cleaner log record\n");
            return -1;
        }
        trc_print(kTrace, "cleaner redo CONTENT_ID \"%s\" ELEMENT_ID \"%s\"\n", d, n);
        const std::string dir = g->files + d;
        const int r = base::load_u32le(p) ? arch_delete(dir.c_str(), n, 1)
                                          : arch_copy(g->files.c_str(), kTmp, dir.c_str(), n, 1);
        if (r < 0 || arch_delete(g->files.c_str(), kTmp, 1) < 0) return -1;
    }
    if (error) return -1;
    if (log_delete(log) < 0) return -1;
    return log_sync();
}
