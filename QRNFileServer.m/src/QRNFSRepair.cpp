#include "QRNFSRepair.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <memory>
#include <map>
#include <set>
#include <system_error>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "QRNFSClassifier.h"
#include "QRNFSCleaner.h"
#include "QRNFSDArchiveName.h"
#include "QRNFSDDeleted.h"
#include "QRNFSDDirectory.h"
#include "QRNFSDElement.h"
#include "QRNFSDIncoming.h"
#include "QRNFSDSave.h"
#include "QRNFSDVersion.h"
#include "QRNFSDVersionArchive.h"
#include "QRNFCSIdent.h"
#include "QRNFSError.h"
#include "QRNFSFormat.h"
#include "QRNFSHooks.h"
#include "QRNFSMain.h"
#include "QRNFSTask.h"
#include "QRNFSTransaction.h"
#include "QRNFSWriter.h"
#include "QRNPFSFileIo.h"
#include "QRNPFSFileSystem.h"
#include "QRNPFSLog.h"
#include "QRNPFSMemPool.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "QRNPFSStoreLock.h"
#include "qrnbasic.h"

namespace {

constexpr const char* kStage = "/repair.new";
constexpr const char* kRedoName = "redo";
constexpr int kRedoType = 0;

int g_interval = 25000;  // archives between two checkpoints

// An archive the repair could not read whole: what it entered of it and
// where it had to stop (-1 when the archive could not be opened at all).
struct Damaged {
    std::string path;
    int entered = 0;
    int left_out = 0;  // version records recognised from the stop on
    int64_t stop = -1;
};

// What the rebuilt table does not hold as the old one did, for one archive
// (the one the old table named).
struct Differences {
    std::vector<std::string> left_out;  // not entered: no whole copy where the old table placed it
    std::vector<std::string> changed;   // entered as the archive holds it, not as the old table had it
    std::vector<std::string> kept;      // entered as the old table had it: its bytes are whole there
    std::vector<std::string> mended;    // entered from the one copy of its record that is proven
    std::vector<std::string> unlisted;  // entered: its record is live, though the old table does not list it
    std::vector<std::string> marks;     // entered: one copy marks it deleted, and no current table says so
    std::vector<std::string> beyond;    // left out: its data lies past what a table offset can name
    std::vector<std::string> deleted;   // not entered, though the old table lists it: its record says deleted
    std::vector<std::string> misnamed;  // an old record naming the place of another version, which is entered
};

struct RepairRun {
    int countdown = 0;
    std::vector<Damaged> damaged;
    // The old version table as far as it could be read, in key order, and
    // whether it was read whole; the same of the old element table.
    std::vector<ver_record> old_table;
    bool old_whole = false;
    std::string old_damage;  // what stopped the read of a table read in part
    std::map<std::string, ver_record> old_by_id;
    std::vector<elem_record> old_elems;
    bool old_elems_whole = false;
    std::string old_elems_damage;
    // Copies of versions that a whole old table places elsewhere: entered
    // only when the old place does not hold the version whole.
    std::map<std::string, ver_record> elsewhere;
    // Where the walk proved a version deleted (both copies of its record say
    // so), by archive path and data offset: no old table brings it back.
    std::set<std::pair<std::string, int64_t>> proven_deleted;
    // Where the rebuild entered a version, by archive path and data offset.
    std::set<std::pair<std::string, int64_t>> entered_at;
    // Whether the old tables were restored from a save since the last
    // repair (the restore's marker): then they decide nothing.
    bool restored = false;
    std::string files;  // the files directory
    std::set<std::string> opened;  // archives the walk could open, by path
    std::map<std::string, Differences> differences;  // by archive path
    // Elements the rebuilt element table does not hold as the old one did.
    std::vector<std::string> elems_kept, elems_left_out, elems_unlisted;
    // Whether the store's logs were replayed before the rebuild (or there
    // were none), and why not.
    bool replayed = true;
    std::string replay_failure;
};
RepairRun g_run;

// The old version table says which versions live only when it was read
// whole, brought up to date by its log, and not restored from a save since.
bool old_table_current() { return g_run.old_whole && g_run.replayed && !g_run.restored; }

std::string versions_text(int n) { return std::to_string(n) + (n == 1 ? " version" : " versions"); }

// An archive that cannot be read whole does not end the repair: what the
// archive layer reported is traced and dropped (its advice, to run -repair,
// is no help here), and the repair ends by naming the archive.
void note_damaged(arch_desc* a, const std::string& path, int entered) {
    Damaged d{path, entered, 0, -1};
    if (a) d.left_out = arch_unread_versions(a, &d.stop);
    trc_print("rep", "repair: \"%s\" read in part (%d entered, %d left out at %lld): %s", path.c_str(), d.entered,
              d.left_out, static_cast<long long>(d.stop), err_format_pending().c_str());
    err_clear();
    g_run.damaged.push_back(d);
}

// Names every archive the repair could not read whole, one message each.
// Where an old table was read, the versions left out are those it placed in
// the archive that the rebuilt table does not hold (some of the records past
// the damage may be kept from the old table); without one, the records
// recognised past the damage.
void report_damaged() {
    const bool compared = g_run.old_whole || !g_run.old_table.empty();
    for (const Damaged& d : g_run.damaged) {
        int left_out = d.left_out;
        if (compared) {
            const auto it = g_run.differences.find(d.path);
            left_out = it == g_run.differences.end() ? 0 : int(it->second.left_out.size());
        }
        if (d.stop < 0) {
            err_msg("QRNFS", ERR_PART_CONTEXT, "REPAIR_UNREAD", d.path.c_str(), nullptr);
            err_msg("QRNFS", ERR_PART_ERROR, "REPAIR_UNREAD", nullptr);
        } else {
            const std::string entered = versions_text(d.entered);
            const std::string left =
                compared || left_out > 0 ? versions_text(left_out) : std::string("what follows");
            const std::string stop = std::to_string(d.stop);
            err_msg("QRNFS", ERR_PART_CONTEXT, "REPAIR_DAMAGED", d.path.c_str(), nullptr);
            err_msg("QRNFS", ERR_PART_ERROR, "REPAIR_DAMAGED", entered.c_str(), left.c_str(), stop.c_str(), nullptr);
        }
        err_msg("QRNFS", ERR_PART_ADVICE, compared && left_out == 0 ? "REPAIR_DAMAGED_NONE" : "REPAIR_DAMAGED",
                nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_ERROR);
    }
}

std::string id_text(const char* id) { return std::string(id, strnlen(id, IDENT_LEN)); }

std::string listed(const std::vector<std::string>& ids) {
    std::string out;
    for (size_t i = 0; i < ids.size() && i < 10; ++i) out += (i ? ", " : "") + ids[i];
    if (ids.size() > 10) out += ", ...";
    return out;
}

// Names every archive where the rebuilt table differs from the old one, one
// message each.
void report_differences() {
    for (const auto& [path, d] : g_run.differences) {
        std::string text;
        auto part = [&text](const std::vector<std::string>& ids, const char* one, const char* more) {
            if (ids.empty()) return;
            text += (text.empty() ? "" : "; ") + versions_text(int(ids.size())) + " " + (ids.size() == 1 ? one : more) +
                    ": " + listed(ids);
        };
        part(d.left_out, "left out, no whole copy where the old table placed it",
             "left out, no whole copy where the old table placed them");
        part(d.changed, "entered as the archive now holds it, not as the old table had it",
             "entered as the archive now holds them, not as the old table had them");
        part(d.kept, "kept as the old table had it, its bytes whole there",
             "kept as the old table had them, their bytes whole there");
        part(d.mended, "entered from the copy of its record that its bytes prove, the other copy written over",
             "entered from the copy of their records that their bytes prove, the other copy written over");
        part(d.unlisted, "entered, its record live in both copies, although the old table does not list it",
             "entered, their records live in both copies, although the old table does not list them");
        part(d.marks,
             "entered, one copy of its record marked deleted and the other not, with no current table to say which "
             "is right",
             "entered, one copy of their records marked deleted and the other not, with no current table to say "
             "which is right");
        part(d.beyond, "left out, its data lies past the 2 GB that a table offset can name",
             "left out, their data lies past the 2 GB that a table offset can name");
        part(d.deleted, "deleted, both copies of its record marked so, although the old table lists it",
             "deleted, both copies of their records marked so, although the old table lists them");
        part(d.misnamed, "not entered, the old table's record naming the place of another version, which is entered",
             "not entered, the old table's records naming the places of other versions, which are entered");
        const char* advice = !d.beyond.empty()     ? "REPAIR_BEYOND"
                             : !d.left_out.empty() ? "REPAIR_TABLE"
                             : !d.deleted.empty()  ? "REPAIR_TABLE_DELETED"
                                                   : "REPAIR_TABLE_NONE";
        err_msg("QRNFS", ERR_PART_CONTEXT, "REPAIR_TABLE", path.c_str(), nullptr);
        err_msg("QRNFS", ERR_PART_ERROR, "REPAIR_TABLE", text.c_str(), nullptr);
        err_msg("QRNFS", ERR_PART_ADVICE, advice, nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_ERROR);
    }
}

// Reads the store's tables before the rebuild, as far as they can be read:
// what they list is compared with what the archives give. No table deletes:
// what it does not list is entered where its record lives, and where it
// lists a version whose record both copies mark deleted, the mark wins.
void read_old_table(const std::string& data) {
    g_run.old_table.clear();
    g_run.old_by_id.clear();
    g_run.old_elems.clear();
    g_run.old_whole = g_run.old_elems_whole = false;
    g_run.old_damage.clear();
    g_run.old_elems_damage.clear();
    struct stat st {};
    if (::stat((data + "/versions").c_str(), &st) == 0) {
        std::string damage;
        const int r = ver_check_file(
            data.c_str(),
            [](ver_record* v, void* user) {
                static_cast<std::vector<ver_record>*>(user)->push_back(*v);
                return 0;
            },
            &g_run.old_table, &damage);
        g_run.old_whole = r == 0;
        if (r != 0) {
            g_run.old_damage = damage.empty() ? std::string("it cannot be read") : damage;
            trc_print("rep", "repair: the old version table is read up to its damage (%zu versions): %s\n",
                      g_run.old_table.size(), damage.c_str());
        }
        err_clear();
        for (const ver_record& v : g_run.old_table) g_run.old_by_id[id_text(v.id)] = v;
    }
    if (::stat((data + "/elements").c_str(), &st) == 0) {
        std::string damage;
        const int r = elem_check_file(
            data.c_str(),
            [](elem_record* e, void* user) {
                static_cast<std::vector<elem_record>*>(user)->push_back(*e);
                return 0;
            },
            &g_run.old_elems, &damage);
        g_run.old_elems_whole = r == 0;
        if (r != 0) g_run.old_elems_damage = damage.empty() ? std::string("it cannot be read") : damage;
        err_clear();
    }
}

// Says which old table could not be read whole: what it held past its damage
// is entered as the archives give it, and versions deleted since the last
// checkpoint may be among them.
void report_old_tables() {
    auto one = [](const char* table, size_t read, const std::string& damage) {
        const std::string count = std::to_string(read);
        err_msg("QRNFS", ERR_PART_CONTEXT, "REPAIR_OLD_PART", table, nullptr);
        err_msg("QRNFS", ERR_PART_ERROR, "REPAIR_OLD_PART", count.c_str(), damage.c_str(), nullptr);
        err_msg("QRNFS", ERR_PART_ADVICE, "REPAIR_OLD_PART", nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_ERROR);
    };
    if (!g_run.old_damage.empty()) one("versions", g_run.old_table.size(), g_run.old_damage);
    if (!g_run.old_elems_damage.empty()) one("elements", g_run.old_elems.size(), g_run.old_elems_damage);
}

// Whether the old table's record `o` still finds a whole copy of its version
// where it places it (1; a deleted mark there is cleared, the table being the
// word that the version lives), or not (0). -1 on a failure to write.
int keep_from_old(const ver_record& o, const std::string& folder) {
    arch_desc* a = arch_open(folder.c_str(), o.name, 0, ARCH_OPEN);
    if (!a) {
        err_clear();
        return 0;
    }
    int live = arch_holds_version(a, o.offset, o.id, o.size);
    int whole = 0;
    if (live >= 0) {
        char id[IDENT_SIZE] = {};
        int32_t size = -1;
        // A record of that version, marked deleted or not, with a stream
        // whose CRC holds.
        if (arch_seek(a, o.offset) == 0 &&
            arch_read_header(a, id, nullptr, &size, nullptr, nullptr, nullptr, nullptr, nullptr) >= 0 &&
            std::memcmp(id, o.id, IDENT_LEN) == 0 && size == o.size)
            whole = arch_version_whole(a, o.offset) == 1 ? 1 : 0;
    }
    err_clear();
    arch_close(a, nullptr);
    if (!whole || live == 1) return whole;
    // Whole, but its leading copy is marked deleted: only a current table
    // says it lives.
    if (!old_table_current()) return 0;
    a = arch_open(folder.c_str(), o.name, 1, ARCH_OPEN);
    if (!a || arch_restore(a, o.offset) < 0) {
        if (a) arch_close(a, nullptr);
        return -1;
    }
    return arch_close(a, nullptr) < 0 ? -1 : 1;
}

// A version the archive gives with another size than the old table: when its
// stream decodes to the old table's size, the archive's size field is the
// damaged one and is written back (1); otherwise 0. -1 on a failure to write.
int mend_size(const ver_record& o, const std::string& folder) {
    arch_desc* a = arch_open(folder.c_str(), o.name, 1, ARCH_OPEN);
    if (!a) {
        err_clear();
        return 0;
    }
    int rc = arch_version_whole(a, o.offset, o.size);
    err_clear();
    if (rc == 1 && arch_set_size(a, o.offset, o.size) < 0) rc = -1;
    if (arch_close(a, nullptr) < 0) rc = -1;
    return rc < 0 ? -1 : rc;
}

// Every version the old table listed that the rebuilt one does not hold as
// it did: kept where its bytes are whole, named either way.
int compare_old_table(const char* files_dir) {
    for (const ver_record& o : g_run.old_table) {
        ver_record* now = nullptr;
        if (ver_lookup(o.id, &now) < 0) return -1;
        const bool same = now && std::strcmp(now->dir, o.dir) == 0 && std::strcmp(now->name, o.name) == 0 &&
                          now->offset == o.offset && now->size == o.size &&
                          (now->flags & VER_FLAG_NEW) == (o.flags & VER_FLAG_NEW);
        const bool entered = now != nullptr;
        // Where only the size differs, the stream decides which is right.
        const bool size_only = entered && !same && std::strcmp(now->dir, o.dir) == 0 &&
                               std::strcmp(now->name, o.name) == 0 && now->offset == o.offset &&
                               (now->flags & VER_FLAG_NEW) == (o.flags & VER_FLAG_NEW);
        ver_free(now);
        if (same) continue;
        // The old record's fields make a path only when they are names the
        // store writes.
        const bool is_new = (o.flags & VER_FLAG_NEW) != 0;
        const bool named = dir_archive_name_valid(o.name) && (is_new ? o.dir[0] == 0 : dir_path_valid(o.dir));
        const std::string folder = is_new ? std::string(ic_path()) : std::string(files_dir) + o.dir;
        const std::string path = named ? folder + "/" + o.name : std::string(files_dir) + " (a damaged archive name)";
        Differences& d = g_run.differences[path];
        if (entered) {
            const int mended = size_only && named ? mend_size(o, folder) : 0;
            if (mended < 0) return -1;
            if (mended == 1 && ver_update(&o) < 0) return -1;
            (mended == 1 ? d.kept : d.changed).push_back(id_text(o.id));
            continue;
        }
        const auto other = g_run.elsewhere.find(id_text(o.id));
        if (named && g_run.proven_deleted.count({folder + "/" + o.name, int64_t(o.offset)})) {
            // Both copies of its record say it is deleted there: the table
            // is older than that delete (or than the classifier's move).
            if (other != g_run.elsewhere.end()) {
                if (ver_add(&other->second) < 0) return -1;
                d.changed.push_back(id_text(o.id));
            } else {
                d.deleted.push_back(id_text(o.id));
            }
            continue;
        }
        const int keep = named ? keep_from_old(o, folder) : 0;
        if (keep < 0) return -1;
        if (keep == 1) {
            if (ver_add(&o) < 0) return -1;
            d.kept.push_back(id_text(o.id));
        } else if (other != g_run.elsewhere.end()) {
            // Not whole where the table placed it, but whole in another copy.
            if (ver_add(&other->second) < 0) return -1;
            d.changed.push_back(id_text(o.id));
        } else if (named && g_run.entered_at.count({folder + "/" + o.name, int64_t(o.offset)})) {
            // The place it names holds another version, entered: the old
            // record's ident or place is the damaged one.
            d.misnamed.push_back(id_text(o.id));
        } else {
            d.left_out.push_back(id_text(o.id));
        }
    }
    return 0;
}

// Every element the old element table listed that the rebuilt one does not
// hold as it did. An archive's element is what its records name; where a
// record's element ident is damaged, the rebuild would give the archive to an
// element nobody made, and the old table's element would lose it. So the old
// table's record wins wherever the archive it names is there; an element the
// rebuild made that a whole old table does not list is named.
int compare_old_elements(const char* files_dir) {
    if (g_run.old_elems.empty() && !g_run.old_elems_whole) return 0;
    std::vector<elem_record> rebuilt;
    if (elem_walk(
            [](elem_record* e, void* user) {
                static_cast<std::vector<elem_record>*>(user)->push_back(*e);
                return 0;
            },
            &rebuilt) < 0)
        return -1;
    std::set<std::string> old_ids, removed;
    for (const elem_record& o : g_run.old_elems) old_ids.insert(id_text(o.id));
    for (const elem_record& o : g_run.old_elems) {
        const std::string id = id_text(o.id);
        elem_record* now = nullptr;
        if (elem_lookup(o.id, &now) < 0) return -1;
        const bool present = now != nullptr;
        const bool same = now && std::strcmp(now->dir, o.dir) == 0 && std::strcmp(now->name, o.name) == 0;
        elem_free(now);
        if (same) continue;
        const bool there = dir_archive_name_valid(o.name) && dir_path_valid(o.dir) &&
                           g_run.opened.count(std::string(files_dir) + o.dir + "/" + o.name) == 1;
        if (!there) {
            // The archive the old record names is not there: where the
            // archives name the element's archive anew, that one stands (the
            // old record was the damaged one).
            if (present) {
                trc_print("rep", "repair: element \"%s\" entered as its archive gives it\n", id.c_str());
            } else {
                g_run.elems_left_out.push_back(id);
            }
            continue;
        }
        std::string took;
        for (const elem_record& r : rebuilt) {
            const std::string rid = id_text(r.id);
            if (old_ids.count(rid) || removed.count(rid) || std::strcmp(r.dir, o.dir) != 0 ||
                std::strcmp(r.name, o.name) != 0)
                continue;
            if (elem_remove(r.id) < 0) return -1;
            removed.insert(rid);
            took += (took.empty() ? "" : ", ") + rid;
        }
        if (present && elem_remove(o.id) < 0) return -1;
        elem_record keep = o;
        if (elem_add(&keep) < 0) return -1;
        // An archive whose versions are all deleted names no element to the
        // rebuild: the old record is kept, and that is no damage.
        if (!present && took.empty()) {
            trc_print("rep", "repair: element \"%s\" kept: its archive holds no live version\n", id.c_str());
            continue;
        }
        g_run.elems_kept.push_back(took.empty() ? id : id + " (its archive's records name " + took + ")");
    }
    if (g_run.old_elems_whole)
        for (const elem_record& r : rebuilt) {
            const std::string rid = id_text(r.id);
            if (!old_ids.count(rid) && !removed.count(rid)) g_run.elems_unlisted.push_back(rid);
        }
    return 0;
}

// Two archives whose records both claim one version or one element as
// theirs: the repair cannot tell which is right, fails, and names both.
void report_twice(const char* key, const std::string& id, const std::string& first, const std::string& second) {
    err_msg("QRNFS", ERR_PART_CONTEXT, key, id.c_str(), nullptr);
    err_msg("QRNFS", ERR_PART_ERROR, key, first.c_str(), second.c_str(), nullptr);
    err_msg("QRNFS", ERR_PART_ADVICE, key, nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
}

void report_elements() {
    if (g_run.elems_kept.empty() && g_run.elems_left_out.empty() && g_run.elems_unlisted.empty()) return;
    std::string text;
    auto part = [&text](const std::vector<std::string>& ids, const char* one, const char* more) {
        if (ids.empty()) return;
        text += (text.empty() ? "" : "; ") + std::to_string(ids.size()) + (ids.size() == 1 ? " element " : " elements ") +
                (ids.size() == 1 ? one : more) + ": " + listed(ids);
    };
    part(g_run.elems_kept, "kept as the old table had it, with its archive",
         "kept as the old table had them, with their archives");
    part(g_run.elems_left_out, "left out, its archive is not there", "left out, their archives are not there");
    part(g_run.elems_unlisted, "entered as an archive's records name it, although the old table does not list it",
         "entered as archives' records name them, although the old table does not list them");
    err_msg("QRNFS", ERR_PART_CONTEXT, "REPAIR_ELEMS", nullptr);
    err_msg("QRNFS", ERR_PART_ERROR, "REPAIR_ELEMS", text.c_str(), nullptr);
    err_msg("QRNFS", ERR_PART_ADVICE, "REPAIR_ELEMS", nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
}

// log_sync, table flushes and a forced log clean: the repair's checkpoint.
int checkpoint() {
    if (log_sync() < 0 || ver_flush() < 0 || elem_flush() < 0) return -1;
    if (del_flush() < 0) return -1;
    int done = 0;
    if (log_clean(1, &done) < 0) return -1;
    if (!done) {
        err_prog(__FILE__, __LINE__, "log clean not done\n");
        return -1;
    }
    return 0;
}

// Enters every version of one archive. `rel` is the archive's relative
// storage directory ("" in the incoming directory). An archive that cannot be
// read whole gives the versions before the damage and is noted; only a
// failure of the tables ends the repair.
int archive_process(const char* dir_path, const char* name, const char* rel, int is_new) {
    trc_print("rep", "repair archive_process(\"%s\", \"%s\", \"%s\", %d)\n", dir_path, rel, name, is_new);
    const std::string path = std::string(dir_path) + "/" + name;
    // What was reported before belongs to no archive.
    err_display();
    arch_desc* a = arch_open(dir_path, name, 0, ARCH_OPEN);
    if (!a) {
        note_damaged(nullptr, path, 0);
        return 0;
    }
    g_run.opened.insert(path);
    // The old table proves a copy of a record where it places that version
    // in this archive, at that offset, with that size.
    arch_walk_table table;
    if (!g_run.old_by_id.empty())
        table = [&](const char* id, int64_t offset, int32_t size, int32_t stored) {
            const auto it = g_run.old_by_id.find(id_text(id));
            if (it == g_run.old_by_id.end()) return 0;
            const ver_record& o = it->second;
            const bool here = std::strcmp(o.name, name) == 0 &&
                              (is_new ? (o.flags & VER_FLAG_NEW) != 0
                                      : (o.flags & VER_FLAG_NEW) == 0 && std::strcmp(o.dir, rel) == 0);
            return here && o.offset == offset && o.size == size && (o.stored < 0 || stored < 0 || o.stored == stored)
                       ? 1
                       : 0;
        };
    bool first_live = true;
    bool failed = false;  // a table of the rebuild failed (reported)
    int entered = 0;
    // Versions proven from one copy, or whose copies differ only in the
    // deleted mark, with the mark both copies get.
    std::vector<std::pair<arch_walk_version, int>> to_mend;
    // Where the old table places this version: in this archive at this
    // offset, elsewhere, or nowhere.
    auto old_place = [&](const char* id, int64_t offset) {
        const auto it = g_run.old_by_id.find(id_text(id));
        if (it == g_run.old_by_id.end()) return 0;
        const ver_record& o = it->second;
        const bool here = std::strcmp(o.name, name) == 0 &&
                          (is_new ? (o.flags & VER_FLAG_NEW) != 0
                                  : (o.flags & VER_FLAG_NEW) == 0 && std::strcmp(o.dir, rel) == 0) &&
                          o.offset == offset;
        return here ? 1 : 2;
    };
    auto visit = [&](const arch_walk_version& v) {
        if (v.offset > INT32_MAX) {
            // A table offset is 32 bits: the version cannot be entered. Its
            // bytes stay; the repair names it.
            trc_print("rep", "repair: \"%.20s\" in \"%s\" at %lld lies past what a table can name\n",
                      v.content_id, path.c_str(), static_cast<long long>(v.offset));
            if (!v.deleted || v.marks_differ) g_run.differences[path].beyond.push_back(id_text(v.content_id));
            return 0;
        }
        // What proves a version gone is the deleted mark in both copies of
        // its record. Where only one copy carries it, a current table breaks
        // the tie; without one the version is kept.
        bool deleted = v.deleted != 0;
        if (v.marks_differ) {
            if (old_table_current()) {
                deleted = old_place(v.content_id, v.offset) != 1;
                if (!deleted) g_run.differences[path].mended.push_back(id_text(v.content_id));
            } else {
                deleted = false;
                g_run.differences[path].marks.push_back(id_text(v.content_id));
            }
        }
        if (v.copy != ARCH_COPIES_AGREE) to_mend.emplace_back(v, deleted ? 1 : 0);
        if (deleted) {
            if (!v.marks_differ) g_run.proven_deleted.emplace(path, v.offset);
            if (del_add(rel, name) < 0) {
                failed = true;
                return -1;
            }
            return 0;
        }
        if (first_live && !is_new) {
            elem_record* found = nullptr;
            if (elem_lookup(v.elem_id, &found) < 0) {
                failed = true;
                return -1;
            }
            if (found) {
                // Another archive's records claim the element too.
                report_twice("REPAIR_ELEM_TWICE", id_text(v.elem_id), g_run.files + found->dir + "/" + found->name,
                             path);
                elem_free(found);
                failed = true;
                return -1;
            } else {
                elem_record* e = elem_new(v.elem_id, rel, name);
                const int r = e ? elem_add(e) : -1;
                elem_free(e);
                if (r < 0) {
                    failed = true;
                    return -1;
                }
            }
        }
        first_live = false;
        ver_record rec{};
        std::memcpy(rec.id, v.content_id, IDENT_SIZE);
        std::snprintf(rec.dir, sizeof rec.dir, "%s", rel);
        std::snprintf(rec.name, sizeof rec.name, "%s", name);
        rec.flags = (v.binary ? VER_FLAG_BINARY : 0) | (is_new ? VER_FLAG_NEW : 0);
        rec.offset = int32_t(v.offset);
        rec.size = v.size;
        rec.stored = v.stored;
        rec.time = v.time;
        const int place = old_place(rec.id, v.offset);
        if (g_run.old_whole && place == 2) {
            // Another copy than the one the table serves (an incoming copy of
            // a classified version): kept in reserve, entered where the old
            // place does not hold the version.
            g_run.elsewhere[id_text(rec.id)] = rec;
            return 0;
        }
        // A live record whose two copies agree is entered whatever the old
        // table lists: a table's silence deletes nothing.
        ver_record* twin = nullptr;
        if (ver_lookup(rec.id, &twin) < 0) {
            failed = true;
            return -1;
        }
        if (twin) {
            // Two live copies of one version and no table to choose.
            const bool twin_new = (twin->flags & VER_FLAG_NEW) != 0;
            report_twice("REPAIR_VER_TWICE", id_text(rec.id),
                         (twin_new ? std::string(ic_path()) : g_run.files + twin->dir) + "/" + twin->name, path);
            ver_free(twin);
            failed = true;
            return -1;
        }
        if (ver_add(&rec) < 0) {
            failed = true;
            return -1;
        }
        if (place == 0 && g_run.old_whole) g_run.differences[path].unlisted.push_back(id_text(rec.id));
        g_run.entered_at.emplace(path, v.offset);
        ++entered;
        return 0;
    };
    arch_walk_result result;
    // The old element table says which copy of a record names the element
    // right, where both copies are proven and name different elements: the
    // element that it gives this archive (an incoming archive: one it knows).
    const arch_walk_elements elements = [&](const char* elem_id) {
        for (const elem_record& e : g_run.old_elems)
            if (std::memcmp(e.id, elem_id, IDENT_LEN) == 0)
                return is_new || (std::strcmp(e.dir, rel) == 0 && std::strcmp(e.name, name) == 0) ? 1 : 0;
        return 0;
    };
    const int walked = arch_walk(a, table, visit, &result, elements);
    if (failed) {
        arch_close(a, nullptr);
        return -1;
    }
    if (walked < 0 || result.damaged) {
        // What the walk could not prove is named once, at the end.
        trc_print("rep", "repair: \"%s\": %s\n", path.c_str(), arch_walk_damage_text(result).c_str());
        err_clear();
        Damaged d{path, entered, result.left_out, result.proved_end};
        for (const arch_walk_fault& f : result.faults)
            if (f.kind == ARCH_FAULT_UNPROVEN || f.kind == ARCH_FAULT_UNDECIDED || f.kind == ARCH_FAULT_BYTES) {
                d.stop = f.offset;
                break;
            }
        g_run.damaged.push_back(d);
    }
    if (arch_close(a, nullptr) < 0) return -1;
    // A version proven from one copy of its record gets that copy in both
    // places, so that a get (which reads the leading copy) finds it; the
    // repair names it.
    // The last version of an archive whose tail only is cut has its closing
    // copy missing: the tail is written back below, and the version is as
    // it was.
    if (walked == 0 && result.tail_cut && !result.damaged)
        to_mend.erase(std::remove_if(to_mend.begin(), to_mend.end(),
                                     [&](const std::pair<arch_walk_version, int>& m) {
                                         return m.first.copy == ARCH_COPY_LEADING && !m.first.marks_differ &&
                                                m.first.end >= result.proved_end;
                                     }),
                      to_mend.end());
    if (!to_mend.empty()) {
        arch_desc* w = arch_open(dir_path, name, 1, ARCH_OPEN_MARKS);
        if (!w) return -1;
        int rc = 0;
        for (const auto& [v, deleted] : to_mend) {
            if (rc == 0 && arch_mark_proven(w, v, deleted) < 0) rc = -1;
            if (!deleted && !v.marks_differ) g_run.differences[path].mended.push_back(id_text(v.content_id));
        }
        if (arch_close(w, nullptr) < 0) rc = -1;
        if (rc < 0) return -1;
    }
    // An archive whose tail only is cut (padding, the last closing copy)
    // gets it back, so that the next version is appended where it belongs.
    if (walked == 0 && result.tail_cut && !result.damaged) {
        trc_print("rep", "repair: \"%s\": the tail is written back\n", path.c_str());
        if (arch_mend_tail(dir_path, name, result) < 0) return -1;
    }
    if (--g_run.countdown <= 0) {
        if (checkpoint() < 0) return -1;
        g_run.countdown = g_interval;
    }
    return 0;
}

int tree_callback(const char* leaf_path, const char* rel_path, const char* name) {
    return archive_process(leaf_path, name, rel_path, 0);
}

int incoming_callback(const char* name, int64_t, void*) {
    // Names the classifier and the writer leave half-made (".tmp" and the
    // like) are not archives of the incoming directory.
    if (!dir_archive_name_valid(name)) return 0;
    return archive_process(ic_path(), name, "", 1);
}

// An incoming archive a daemon set aside (renamed ".NAME" when it could not
// prove what it holds) gets its name back, so that the repair reads it and
// the table can name it. One whose name is taken again stays aside.
int unset_aside(const char* incoming) {
    std::vector<std::string> names;
    DIR* d = ::opendir(incoming);
    if (!d) {
        sys_error(__FILE__, __LINE__, SYS_LIST_DIR, incoming);
        return -1;
    }
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] == '.' && dir_archive_name_valid(e->d_name + 1)) names.emplace_back(e->d_name);
    ::closedir(d);
    for (const std::string& n : names) {
        const std::string from = std::string(incoming) + "/" + n, to = std::string(incoming) + "/" + n.substr(1);
        struct stat st {};
        if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::lstat(to.c_str(), &st) == 0) {
            trc_print("rep", "repair: \"%s\" stays aside\n", from.c_str());
            continue;
        }
        trc_print("rep", "repair: \"%s\" is read again as \"%s\"\n", from.c_str(), to.c_str());
        if (fs_elem_rename(from.c_str(), to.c_str(), 0) < 0) return -1;
    }
    return names.empty() ? 0 : pfs_io::sync_dir(incoming);
}

int repair_run(const char* stage, const char* files_dir) {
    g_run.countdown = g_interval;
    g_run.files = files_dir;
    g_run.proven_deleted.clear();
    g_run.entered_at.clear();

    g_run.damaged.clear();
    g_run.differences.clear();
    g_run.elsewhere.clear();
    g_run.opened.clear();
    g_run.elems_kept.clear();
    g_run.elems_left_out.clear();
    g_run.elems_unlisted.clear();
    if (dir_repair(stage, files_dir, tree_callback) < 0) return -1;
    if (unset_aside(ic_path()) < 0) return -1;
    if (ic_scan(incoming_callback, nullptr) < 0) return -1;
    if (compare_old_table(files_dir) < 0) return -1;
    if (compare_old_elements(files_dir) < 0) return -1;
    return checkpoint();
}

// The store's logs replayed into its own tables, as a start's recovery
// replays them (redo log, daemons' work, transactions), without starting a
// daemon or a listener: the old tables the rebuild compares with are then
// those the clients were answered from, an acknowledged delete included. A
// store without logs is left untouched. 0 when there was nothing to replay or
// the replay is done; -1 with the failure reported when it could not be done.
int replay_logs(const std::string& data, const std::string& files) {
    struct stat st {};
    if (::stat((data + "/log").c_str(), &st) != 0) return 0;  // no log file: nothing to replay
    if (log_start(data.c_str(), 0) < 0) return -1;
    if (log_recovery() < 0) {
        log_stop();
        return -1;
    }
    if (log_count() == 0) return log_stop();
    trc_print("rep", "repair: %d log(s) to replay first\n", log_count());
    // The recovery finds archives through the store's own folders, as a
    // start does.
    srv_set_dirs(data.c_str(), files.c_str());
    pool_start();
    int rc = fn_start();
    const bool fn_up = rc == 0;
    log_desc* redo = nullptr;
    if (rc == 0) rc = redo_open(&redo);
    bool dir_up = false, ic_up = false, ver_up = false, elem_up = false, del_up = false;
    bool writer_up = false, cl_up = false, clean_up = false, tasks_up = false;
    if (rc == 0 && (rc = dir_start(data.c_str(), files.c_str(), redo)) == 0) dir_up = true;
    if (rc == 0 && (rc = ic_start(files.c_str())) == 0) ic_up = true;
    if (rc == 0 && (rc = ver_start(data.c_str(), redo)) == 0) ver_up = true;
    if (rc == 0 && (rc = elem_start(data.c_str(), redo)) == 0) elem_up = true;
    if (rc == 0 && (rc = del_start(redo, data.c_str())) == 0) del_up = true;
    if (rc == 0 && (rc = writer_init()) == 0) writer_up = true;
    if (rc == 0 && (rc = cl_init(files.c_str())) == 0) cl_up = true;
    if (rc == 0 && (rc = clean_init(files.c_str())) == 0) clean_up = true;
    if (rc == 0 && (rc = task_table_start()) == 0) tasks_up = true;
    // The recovery of a start, without its check of the tree against the
    // files folder: the repair makes the tree anew.
    if (rc == 0) rc = redo_replay(redo);
    // What a replay that was done says (its start and end) would only stand
    // before a later step's failure in the repair's message.
    if (rc == 0 && err_pending_count() > 0) {
        trc_print("rep", "repair: replay: %s", err_format_pending().c_str());
        err_clear();
    }
    if (rc == 0 && (cl_recovery() < 0 || clean_recovery() < 0 || srv_recover_transactions() < 0 ||
                    redo_check_replayed() < 0))
        rc = -1;
    // What the replay changed reaches the table files; only then may the
    // redo log go, as at a server's stop.
    if (rc == 0 && (ver_flush() < 0 || elem_flush() < 0 || dir_flush() < 0 || del_flush() < 0 || log_sync() < 0))
        rc = -1;
    if (tasks_up) task_table_stop();
    if (clean_up) clean_fini();
    if (cl_up) cl_fini();
    if (writer_up) writer_fini();
    if (del_up && del_stop() < 0) rc = -1;
    if (elem_up && elem_stop() < 0) rc = -1;
    if (ver_up && ver_stop() < 0) rc = -1;
    if (ic_up) ic_stop();
    if (dir_up) dir_stop();
    if (rc == 0 && redo && log_delete(redo) < 0) rc = -1;
    if (log_stop() < 0) rc = -1;
    if (fn_up) fn_stop();
    pool_stop();
    // Warnings of a replay that was done (a record replayed twice) are no
    // operator's business.
    if (rc == 0 && err_pending_count() > 0) {
        trc_print("rep", "repair: replay: %s", err_format_pending().c_str());
        err_clear();
    }
    return rc;
}

// Every plain file of `from` moved into `to` under the same name.
int move_files(const std::string& from, const std::string& to) {
    DIR* d = ::opendir(from.c_str());
    if (!d) {
        sys_error(__FILE__, __LINE__, SYS_LIST_DIR, from.c_str());
        return -1;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const std::string& n : names)
        if (fs_elem_rename((from + "/" + n).c_str(), (to + "/" + n).c_str(), 0) < 0) return -1;
    return pfs_io::sync_dir(to.c_str());
}

}  // namespace

void repair_set_checkpoint_interval(int archives) { g_interval = archives > 0 ? archives : 25000; }

int fs_write_marker(const char* path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        sys_error(__FILE__, __LINE__, SYS_OPEN_WRITE, path);
        return -1;
    }
    if (::fsync(fd) < 0) {
        sys_error(__FILE__, __LINE__, SYS_WRITE, path);
        ::close(fd);
        ::unlink(path);
        return -1;
    }
    if (::close(fd) < 0) {
        sys_error(__FILE__, __LINE__, SYS_CLOSE, path);
        ::unlink(path);
        return -1;
    }
    return pfs_io::sync_parent(path);
}

int srv_repair(const char* data_dir, const char* files_dir) {
    fs_error(__FILE__, __LINE__, FS_REPAIR);
    const std::string data = data_dir;
    const std::string stage = data + kStage;
    if (sem_start(0) < 0) return -1;
    if (shm_start(0, nullptr) < 0) {
        sem_stop();
        return -1;
    }
    // A store in use is refused before anything is read.
    {
        StoreLock probe(data + "/log");
        if (!probe.ok()) {
            shm_stop();
            sem_stop();
            return -1;
        }
    }
    // The logs a crash left are replayed first. A replay that fails (the
    // damage may be what stops it) does not stop the rebuild; the repair
    // says so.
    g_run.replayed = true;
    g_run.replay_failure.clear();
    err_display();  // the repair's first line
    if (replay_logs(data, files_dir) < 0) {
        g_run.replayed = false;
        g_run.replay_failure = err_format_pending();
        while (!g_run.replay_failure.empty() &&
               (g_run.replay_failure.back() == '\n' || g_run.replay_failure.back() == ' '))
            g_run.replay_failure.pop_back();
        trc_print("rep", "repair: the logs are not replayed: %s\n", g_run.replay_failure.c_str());
        err_clear();
    }
    StoreLock lock(data + "/log");
    if (!lock.ok()) {
        shm_stop();
        sem_stop();
        return -1;
    }
    read_old_table(data);
    {
        struct stat st {};
        g_run.restored = ::lstat((data + FS_RESTORED_MARKER).c_str(), &st) == 0;
    }
    // A stage left by an earlier repair that failed is started afresh.
    int rc = fs_remove_tree(stage.c_str(), 1);
    if (rc == 0) rc = fs_create_dir(stage.c_str(), 0);
    if (rc == 0) rc = log_format(stage.c_str());
    if (rc == 0) rc = ver_format(stage.c_str());
    if (rc == 0) rc = elem_format(stage.c_str());
    if (rc == 0) rc = del_format(stage.c_str());
    if (rc == 0) rc = fs_hook_backup_reset();
    bool log_up = false, ic_up = false, ver_up = false, elem_up = false, del_up = false;
    log_desc* redo = nullptr;
    if (rc == 0) rc = log_start(stage.c_str(), 0);
    if (rc == 0) {
        log_up = true;
        redo = log_create(kRedoName, kRedoType);
        if (!redo) rc = -1;
    }
    // Table pages are logged to the redo log, so that a failed insert is
    // undone from it; the checkpoints keep the log short.
    if (rc == 0) rc = ic_start(files_dir);
    if (rc == 0) {
        ic_up = true;
        rc = ver_start(stage.c_str(), redo);
    }
    if (rc == 0) {
        ver_up = true;
        rc = elem_start(stage.c_str(), redo);
    }
    if (rc == 0) {
        elem_up = true;
        rc = del_start(redo, stage.c_str());
    }
    if (rc == 0) {
        del_up = true;
        rc = repair_run(stage.c_str(), files_dir);
    }
    if (del_up && del_stop() < 0) rc = -1;
    if (elem_up && elem_stop() < 0) rc = -1;
    if (ver_up && ver_stop() < 0) rc = -1;
    if (ic_up) ic_stop();
    if (redo && log_delete(redo) < 0) rc = -1;
    if (log_up && log_stop() < 0) rc = -1;
    // Only a complete rebuild replaces the store's files; one that had to
    // leave out what damaged archives could not give is complete for every
    // other archive, replaces them as well and ends naming the damage. The
    // marker goes first, so that a store caught between two of the renames
    // is refused at the next start rather than served with tables of two
    // origins.
    const std::string marker = data + FS_V2_MARKER;
    if (rc == 0) rc = fs_remove_file(marker.c_str(), 1);
    if (rc == 0) rc = move_files(stage, data);
    if (rc == 0) rc = fs_write_marker(marker.c_str());
    if (rc == 0) rc = fs_remove_file((data + FS_RESTORED_MARKER).c_str(), 1);
    if (rc == 0) rc = fs_remove_dir(stage.c_str(), nullptr, 0);
    const bool elements_differ =
        !g_run.elems_kept.empty() || !g_run.elems_left_out.empty() || !g_run.elems_unlisted.empty();
    const bool old_part = !g_run.old_damage.empty() || !g_run.old_elems_damage.empty();
    if (rc == 0 && (!g_run.damaged.empty() || !g_run.differences.empty() || elements_differ || old_part ||
                    !g_run.replayed)) {
        if (!g_run.replayed) {
            err_msg("QRNFS", ERR_PART_CONTEXT, "REPAIR_NOREPLAY", nullptr);
            err_msg("QRNFS", ERR_PART_ERROR, "REPAIR_NOREPLAY", g_run.replay_failure.c_str(), nullptr);
            err_msg("QRNFS", ERR_PART_ADVICE, "REPAIR_NOREPLAY", nullptr);
            err_msg_record(__FILE__, __LINE__, ERR_ERROR);
        }
        report_old_tables();
        report_damaged();
        report_differences();
        report_elements();
        rc = -1;
    }
    g_run.damaged.clear();
    g_run.differences.clear();
    g_run.old_table.clear();
    g_run.old_by_id.clear();
    g_run.old_elems.clear();

    g_run.proven_deleted.clear();
    g_run.entered_at.clear();
    shm_stop();
    sem_stop();
    return rc;
}

namespace {

constexpr const char* kRestoreLogName = "restore";
// Set when a restore installed and kept the tables it replaced aside.
bool restore_kept_aside = false;
// Set when the settled tables are whole but name versions no archive holds.
bool restore_lost_reported = false;
constexpr const char* kRestoreStage = "/restore.new";

// A version of the restored table that its archive does not hold where the
// table says, and where a walk of the archives found it.
struct Unserved {
    ver_record rec{};
    bool found = false;
};

// The archive a listed version names, as the server opens it.
std::string listed_folder(const ver_record& v, const char* files_dir) {
    return (v.flags & VER_FLAG_NEW) ? std::string(ic_path()) : files_dir + std::string(v.dir);
}

// The listed versions that their archives do not hold where the table says,
// added to `missing`. The versions are taken archive by archive, each archive
// opened once. A missing archive, or a file that is no whole archive, holds
// none of them; -1 on a failure to read (reported).
int find_unserved(std::vector<ver_record>& listed, const char* files_dir, std::vector<Unserved>& missing) {
    auto path_of = [files_dir](const ver_record& v) { return listed_folder(v, files_dir) + "/" + v.name; };
    std::sort(listed.begin(), listed.end(),
              [&](const ver_record& x, const ver_record& y) { return path_of(x) < path_of(y); });
    arch_desc* a = nullptr;
    std::string open_path;
    int rc = 0;
    for (size_t i = 0; rc == 0 && i < listed.size(); ++i) {
        const ver_record& v = listed[i];
        const std::string path = path_of(v);
        if (path != open_path) {
            if (a && arch_close(a, nullptr) < 0) rc = -1;
            a = nullptr;
            open_path = path;
            // An archive whose tail is cut still holds the versions before the cut.
            struct stat st {};
            const bool readable = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= ARCH_BLOCK;
            if (rc == 0 && readable) {
                a = arch_open(listed_folder(v, files_dir).c_str(), v.name, 0, ARCH_OPEN);
                if (!a) rc = -1;
            }
        }
        const int holds = rc < 0 ? -1 : a ? arch_holds_version(a, v.offset, v.id, v.size) : 0;
        if (holds < 0) rc = -1;
        if (holds == 0) missing.push_back(Unserved{v, false});
    }
    if (a && arch_close(a, nullptr) < 0) rc = -1;
    return rc;
}

// Looks for the versions not yet found among the live versions of one
// archive (`rel` its storage directory, "" in the incoming directory). An
// archive that cannot be read whole gives what lies before the damage: the
// versions it does not give stay missing, and the restore names them.
int look_in_archive(const std::string& folder, const std::string& name, const std::string& rel, bool is_new,
                    std::vector<Unserved>& missing) {
    auto damaged = [&] {
        trc_print("save", "restore: \"%s/%s\" read in part: %s", folder.c_str(), name.c_str(),
                  err_format_pending().c_str());
        err_clear();
    };
    err_display();
    arch_desc* a = arch_open(folder.c_str(), name.c_str(), 0, ARCH_OPEN);
    if (!a) {
        damaged();
        return 0;
    }
    // The verified walk: a record counts where its two copies agree, or where
    // the copy that the saved table's version matches is proven by its bytes.
    int rc = 0;
    arch_walk_result walked;
    const bool walk_failed =
        arch_walk(
            a,
            [&missing](const char* id, int64_t, int32_t size, int32_t) {
                for (const Unserved& u : missing)
                    if (!u.found && std::memcmp(u.rec.id, id, IDENT_LEN) == 0 && u.rec.size == size) return 1;
                return 0;
            },
            [&](const arch_walk_version& v) {
                if (v.deleted || rc != 0) return 0;
                const char* id = v.content_id;
                const char* elem_id = v.elem_id;
                const int64_t offset = v.offset;
                for (Unserved& u : missing) {
                    if (u.found || std::memcmp(u.rec.id, id, IDENT_LEN) != 0 || u.rec.size != v.size ||
                        offset > INT32_MAX)
                        continue;
                    std::snprintf(u.rec.dir, sizeof u.rec.dir, "%s", rel.c_str());
                    std::snprintf(u.rec.name, sizeof u.rec.name, "%s", name.c_str());
                    u.rec.flags = (v.binary ? VER_FLAG_BINARY : 0) | (is_new ? VER_FLAG_NEW : 0);
                    u.rec.offset = int32_t(offset);
                    u.rec.stored = v.stored;
                    u.rec.time = v.time;
                    u.found = true;
                    trc_print("save", "restore: \"%.20s\" found in \"%s/%s\" at %lld\n", id, folder.c_str(),
                              name.c_str(), static_cast<long long>(offset));
                    // A classified version whose element the saved table does not
                    // know gets its element record, as a repair makes it.
                    if (!is_new) {
                        elem_record* e = nullptr;
                        if (elem_lookup(elem_id, &e) < 0) {
                            rc = -1;
                            return -1;
                        }
                        if (e) {
                            elem_free(e);
                        } else {
                            e = elem_new(elem_id, rel.c_str(), name.c_str());
                            rc = e ? elem_add(e) : -1;
                            elem_free(e);
                            if (rc < 0) return -1;
                        }
                    }
                }
                return 0;
            },
            &walked) < 0 ||
        walked.damaged;
    if (rc == 0 && walk_failed) damaged();
    if (arch_close(a, nullptr) < 0) rc = -1;
    return rc;
}

// Walks every archive of the files directory (the storage tree and the
// incoming directory) for the versions the restored table misplaces: the
// classifier moves a version out of the incoming directory after a save.
int find_moved(const char* files_dir, std::vector<Unserved>& missing) {
    namespace sfs = std::filesystem;
    const sfs::path root(files_dir);
    std::error_code ec;
    std::vector<sfs::path> archives;
    for (sfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') {
            if (it->is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file(ec) && dir_archive_name_valid(name.c_str())) archives.push_back(it->path());
    }
    if (ec) {
        sys_error(__FILE__, __LINE__, SYS_LIST_DIR, files_dir);
        return -1;
    }
    const sfs::path incoming(ic_path());
    for (const sfs::path& p : archives) {
        if (std::all_of(missing.begin(), missing.end(), [](const Unserved& u) { return u.found; })) break;
        const bool is_new = p.parent_path() == incoming;
        const std::string rel = is_new ? std::string() : "/" + p.parent_path().lexically_relative(root).string();
        if (!is_new && rel.size() >= sizeof(ver_record::dir)) continue;  // no storage directory of the tree
        if (look_in_archive(p.parent_path().string(), p.filename().string(), rel, is_new, missing) < 0) return -1;
    }
    return 0;
}

// The live versions the archives hold that `listed` does not name (versions
// put after the save): counted, the first ten named.
int count_unlisted(const char* files_dir, const std::set<std::string>& listed, int* count, std::string* names) {
    namespace sfs = std::filesystem;
    std::error_code ec;
    std::set<std::string> seen;
    for (sfs::recursive_directory_iterator it(sfs::path(files_dir), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') {
            if (it->is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(ec) || !dir_archive_name_valid(name.c_str())) continue;
        err_display();
        arch_desc* a = arch_open(it->path().parent_path().string().c_str(), name.c_str(), 0, ARCH_OPEN);
        if (!a) {
            err_clear();
            continue;
        }
        // The versions the verified walk proves live: a stored length that
        // no copy proves is never followed.
        arch_walk_result walked;
        arch_walk(
            a, nullptr,
            [&](const arch_walk_version& v) {
                if (v.deleted) return 0;
                const std::string text = id_text(v.content_id);
                if (!listed.count(text) && seen.insert(text).second) {
                    if (++*count <= 10) *names += (names->empty() ? "" : ", ") + text;
                }
                return 0;
            },
            &walked);
        err_clear();
        arch_close(a, nullptr);
    }
    if (*count > 10) *names += ", ...";
    return 0;
}

// The tables of a save, unpacked in `data_dir` (the restore's stage): every
// version they list must be served. A version no longer where the table says (the classifier moved it
// since the save) is entered where a walk of the archives finds it; one that
// no archive holds fails the restore with a message naming it and -repair.
int settle_restored(const char* save_file, const char* data_dir, const char* files_dir) {
    if (ic_start(files_dir) < 0) return -1;
    log_desc* log = log_create(kRestoreLogName, 0);
    if (!log) {
        ic_stop();
        return -1;
    }
    bool ver_up = false, elem_up = false;
    int rc = ver_start(data_dir, log);
    if (rc == 0) {
        ver_up = true;
        rc = elem_start(data_dir, log);
    }
    if (rc == 0) elem_up = true;
    std::vector<ver_record> listed;
    if (rc == 0)
        rc = ver_walk(
            [](ver_record* r, void* user) {
                static_cast<std::vector<ver_record>*>(user)->push_back(*r);
                return 0;
            },
            &listed);
    std::vector<Unserved> missing;
    if (rc == 0) rc = find_unserved(listed, files_dir, missing);
    if (rc == 0 && !missing.empty()) rc = find_moved(files_dir, missing);
    std::string lost;
    int lost_count = 0;
    for (const Unserved& u : missing) {
        if (rc < 0) break;
        if (u.found) {
            rc = ver_update(&u.rec);
        } else if (++lost_count <= 10) {
            lost += (lost.empty() ? "" : ", ") + std::string(u.rec.id, strnlen(u.rec.id, IDENT_LEN));
        }
    }
    int unlisted = 0;
    std::string unlisted_names;
    if (rc == 0) {
        std::set<std::string> ids;
        for (const ver_record& v : listed) ids.insert(id_text(v.id));
        rc = count_unlisted(files_dir, ids, &unlisted, &unlisted_names);
    }
    if (rc == 0) rc = log_sync();
    // The restore's log goes once the tables hold what it logged; a table
    // that failed to stop keeps it, for the next start to replay.
    bool tables_stopped = true;
    if (elem_up && elem_stop() < 0) tables_stopped = false;
    if (ver_up && ver_stop() < 0) tables_stopped = false;
    if (!tables_stopped) rc = -1;
    if (tables_stopped && (log_delete(log) < 0 || log_sync() < 0)) rc = -1;
    ic_stop();
    if (rc == 0 && unlisted > 0) {
        const std::string what = versions_text(unlisted);
        err_msg("QRNFS", ERR_PART_CONTEXT, "RESTORE_UNLISTED", save_file, nullptr);
        err_msg("QRNFS", ERR_PART_ERROR, "RESTORE_UNLISTED", what.c_str(), unlisted_names.c_str(), nullptr);
        err_msg("QRNFS", ERR_PART_ADVICE, "RESTORE_UNLISTED", nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_WARNING);
    }
    if (rc == 0 && lost_count > 0) {
        if (lost_count > 10) lost += ", ...";
        const std::string count = std::to_string(lost_count);
        err_msg("QRNFS", ERR_PART_CONTEXT, "RESTORE_LOST", save_file, nullptr);
        err_msg("QRNFS", ERR_PART_ERROR, "RESTORE_LOST", count.c_str(), lost.c_str(), nullptr);
        err_msg("QRNFS", ERR_PART_ADVICE, "RESTORE_LOST", nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_ERROR);
        restore_lost_reported = true;
        rc = -1;
    }
    return rc;
}

// Every table of the save, unpacked in the stage, read whole: a damaged one
// refuses the save, naming it and the damage.
int check_restored(const char* save_file, const std::string& stage) {
    std::string damage;
    const char* table = "versions";
    int r = ver_check_file(stage.c_str(), nullptr, nullptr, &damage);
    if (r == 0) {
        table = "elements";
        r = elem_check_file(stage.c_str(), &damage);
    }
    if (r == 0) return 0;
    if (r > 0) {
        err_msg("QRNFS", ERR_PART_CONTEXT, "RESTORE_DAMAGED", save_file, nullptr);
        err_msg("QRNFS", ERR_PART_ERROR, "RESTORE_DAMAGED", table, damage.c_str(), nullptr);
        err_msg("QRNFS", ERR_PART_ADVICE, "RESTORE_DAMAGED", nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_ERROR);
    }
    return -1;
}

// The restore's stage, its own log file and the tables in it: the save is
// unpacked there, checked, given the tree of the files folder as it is now
// (the saved tree describes it as it was at the save) and settled, all with
// the store untouched.
int restore_in_stage(const char* save_file, const std::string& stage, const char* files_dir) {
    int rc = fs_remove_tree(stage.c_str(), 1);
    if (rc == 0) rc = fs_create_dir(stage.c_str(), 0);
    if (rc == 0) rc = save_unpack(save_file, stage.c_str(), stage.c_str());
    if (rc == 0) rc = check_restored(save_file, stage);
    if (rc == 0) rc = dir_repair(stage.c_str(), files_dir, [](const char*, const char*, const char*) { return 0; });
    if (rc == 0) rc = log_format(stage.c_str());
    if (rc == 0) rc = log_start(stage.c_str(), 0);
    if (rc < 0) return -1;
    rc = settle_restored(save_file, stage.c_str(), files_dir);
    if (log_stop() < 0) rc = -1;
    return rc;
}

// A folder of the data directory that holds no file yet, for the tables a
// restore replaces: "replaced-by-restore", or that name with a number.
std::string kept_folder(const std::string& data) {
    for (int n = 1;; ++n) {
        const std::string path = data + "/replaced-by-restore" + (n == 1 ? std::string() : "." + std::to_string(n));
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return path;
    }
}

// The settled tables replace the store's. The marker goes first, so that a
// store caught between two of the renames is refused at the next start
// rather than served with tables of two origins. With `keep`, the store's
// own tables are first moved into that folder instead of being replaced.
int install_restored(const std::string& stage, const std::string& data, const std::string& keep = {}) {
    const std::string marker = data + FS_V2_MARKER;
    int rc = fs_remove_file(marker.c_str(), 1);
    if (rc == 0 && !keep.empty()) {
        rc = fs_create_dir(keep.c_str(), 0);
        for (const char* table : {"/dir0", "/dir1", "/versions", "/elements"}) {
            struct stat st {};
            if (rc == 0 && ::stat((data + table).c_str(), &st) == 0)
                rc = fs_elem_rename((data + table).c_str(), (keep + table).c_str(), 0);
        }
        if (rc == 0) rc = pfs_io::sync_dir(keep.c_str());
    }
    for (const char* table : {"/dir0", "/dir1", "/versions", "/elements"})
        if (rc == 0) rc = fs_elem_rename((stage + table).c_str(), (data + table).c_str(), 0);
    if (rc == 0) rc = pfs_io::sync_dir(data.c_str());
    if (rc == 0) rc = fs_write_marker(marker.c_str());
    return rc;
}

}  // namespace

int save_restore(const char* save_file, const char* data_dir, const char* files_dir) {
    trc_print("save", "save_restore: \"%s\" \"%s\" \"%s\"\n", save_file, data_dir, files_dir);
    restore_lost_reported = false;
    // The whole save is checked before the store is touched at all.
    if (save_check(save_file) < 0) return -1;
    // A restore writes into a store: one must be there.
    if (fs_store_present(data_dir) < 0) return -1;
    if (sem_start(0) < 0) return -1;
    if (shm_start(0, nullptr) < 0) {
        sem_stop();
        return -1;
    }
    // The log file is opened for writing, which takes the store's lock.
    int rc = log_start(data_dir, 0);
    const bool log_up = rc == 0;
    if (rc == 0) rc = log_recovery();
    if (rc == 0 && log_count() != 0) {
        // A store left with logs to replay is the user's situation: -recover
        // first, then the restore.
        const std::string count = std::to_string(log_count());
        err_msg("QRNFS", ERR_PART_CONTEXT, "RESTORE_LOGS", save_file, nullptr);
        err_msg("QRNFS", ERR_PART_ERROR, "RESTORE_LOGS", count.c_str(), nullptr);
        err_msg("QRNFS", ERR_PART_ADVICE, "RESTORE_LOGS", nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_ERROR);
        rc = -1;
    }
    // The store's own log file only told whether the store may be restored;
    // the lock it held passes to a lock of its own, and the restore works in
    // a stage with a log file of its own.
    if (log_up && log_stop() < 0) rc = -1;
    const std::string data = data_dir;
    const std::string stage = data + kRestoreStage;
    std::unique_ptr<StoreLock> lock;
    if (rc == 0) {
        lock = std::make_unique<StoreLock>(data + "/log");
        if (!lock->ok()) rc = -1;
    }
    bool staged = false;
    if (rc == 0) {
        staged = true;
        rc = restore_in_stage(save_file, stage, files_dir);
    }
    // A restore that names versions it cannot serve still installs: the
    // versions it can serve are those of the save. The tables it replaces
    // are not proven dead then (the save may be the damaged one): they are
    // kept aside, and the message says where and how to put them back.
    const bool lost_only = rc < 0 && restore_lost_reported;
    restore_kept_aside = false;
    if (rc == 0 || lost_only) {
        const std::string keep = lost_only ? kept_folder(data) : std::string();
        if (fs_write_marker((data + FS_RESTORED_MARKER).c_str()) < 0 || install_restored(stage, data, keep) < 0) {
            rc = -1;
        } else if (lost_only) {
            err_msg("QRNFS", ERR_PART_CONTEXT, "RESTORE_KEPT", save_file, nullptr);
            err_msg("QRNFS", ERR_PART_ERROR, "RESTORE_KEPT", keep.c_str(), nullptr);
            err_msg("QRNFS", ERR_PART_ADVICE, "RESTORE_KEPT", data.c_str(), nullptr);
            err_msg_record(__FILE__, __LINE__, ERR_ERROR);
            restore_kept_aside = true;
        }
    }
    if (staged && fs_remove_tree(stage.c_str(), 1) < 0) rc = -1;
    shm_stop();
    sem_stop();
    return rc;
}

bool restore_kept_tables() { return restore_kept_aside; }
