#include "QRNFSIImport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <vector>

#include "QRNFCSIdent.h"
#include "QRNFSDArchiveName.h"
#include "QRNFSDDeleted.h"
#include "QRNFSDDirectory.h"
#include "QRNFSDElement.h"
#include "QRNFSDIncoming.h"
#include "QRNFSDVersion.h"
#include "QRNFSDVersionArchive.h"
#include "QRNPFSBTree.h"
#include "QRNPFSFileIo.h"
#include "QRNPFSFileSystem.h"
#include "QRNPFSLog.h"
#include "QRNPFSMemPool.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "QRNPFSStoreLock.h"
#include "qrnbasic.h"

namespace {

constexpr const char* kUsage =
    "usage: %s -data data_dir -files files_dir -imp_data imported_data -imp_files imported_files [-verbose]\n";
constexpr const char* kLogName = "import";
constexpr int kLogType = 0;
constexpr const char* kTrace = "verbose";

struct VerNode {
    VerNode* next;
    ver_record rec;
};
struct ElemNode {
    ElemNode* next;
    elem_record rec;
};

// Syncs lists of folders (fsync), several folders at once: the file system
// then commits their changes together, where one sync after the other waits
// for a commit each. The workers are made for the first list and serve every
// list of the run.
class FolderSyncer {
public:
    FolderSyncer() = default;
    FolderSyncer(const FolderSyncer&) = delete;
    FolderSyncer& operator=(const FolderSyncer&) = delete;
    ~FolderSyncer() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    // 0, or -1 with the first failure reported.
    int sync(const std::vector<std::string>& folders) {
        if (folders.empty()) return 0;
        // The calling thread is one of those at work.
        const size_t helpers = std::min(kAtOnce, folders.size()) - 1;
        while (workers_.size() < helpers) workers_.emplace_back([this] { serve(); });
        {
            std::lock_guard lock(mu_);
            folders_ = &folders;
            next_ = 0;
            failed_ = false;
            busy_ = workers_.size();
            ++round_;
        }
        wake_.notify_all();
        work();
        std::unique_lock lock(mu_);
        done_.wait(lock, [this] { return busy_ == 0; });
        folders_ = nullptr;
        if (!failed_) return 0;
        errno = failed_errno_;
        sys_error(__FILE__, __LINE__, SYS_WRITE, failed_folder_.c_str());
        return -1;
    }

private:
    static constexpr size_t kAtOnce = 16;

    void serve() {
        uint64_t seen = 0;
        std::unique_lock lock(mu_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || round_ != seen; });
            if (stop_) return;
            seen = round_;
            lock.unlock();
            work();
            lock.lock();
            if (--busy_ == 0) done_.notify_one();
        }
    }

    void work() {
        const std::vector<std::string>& folders = *folders_;
        for (size_t i; !failed_ && (i = next_++) < folders.size();)
            if (pfs_io::sync_dir(folders[i].c_str()) != 0) {
                const int err = errno;
                std::lock_guard lock(mu_);
                if (!failed_.exchange(true)) {
                    failed_folder_ = folders[i];
                    failed_errno_ = err;
                }
            }
    }

    std::mutex mu_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> workers_;
    const std::vector<std::string>* folders_ = nullptr;  // the list of the round
    std::atomic<size_t> next_{0};
    std::atomic<bool> failed_{false};
    std::string failed_folder_;
    int failed_errno_ = 0;
    size_t busy_ = 0;     // workers still at the round
    uint64_t round_ = 0;  // lists given so far
    bool stop_ = false;
};

// Where a failure happened decides what becomes of the import log.
enum class Fail {
    none,
    keep_log,    // the log holds what the next run must replay: nothing is written
    delete_log,  // nothing of the log is needed (it is deleted when it is there)
    start,       // while the store was opened: only a log this run made goes
};

class Import {
public:
    Import(const ImportOptions& o, pool_desc* versions, pool_desc* elements, ImportStats& stats)
        : o_(o), stats_(stats), ver_pool_(versions), elem_pool_(elements),
          slots_(size_t(FSI_BATCH) * FSI_SLOT_SIZE, '\0') {}
    int run();

private:
    int check_imported();
    int open_store();
    int replay();
    int checkpoint();
    int load();
    int precheck();
    int import_elements();
    int import_element(ElemNode* e);
    int rewrite_archive(const elem_record& e, const char* new_id);
    arch_walk_table table_of(const elem_record& e) const;
    int walk_archive(const elem_record& e, arch_walk_result* res) const;
    int commit();
    int close_store(Fail how);

    static int load_version(const void* key, const void* data, void* user);
    static int load_element(const void* key, const void* data, void* user);

    char* slot(int i) { return slots_.data() + size_t(i) * FSI_SLOT_SIZE; }

    const ImportOptions& o_;
    ImportStats& stats_;
    pool_desc* ver_pool_ = nullptr;
    pool_desc* elem_pool_ = nullptr;
    VerNode* hash_[FSI_HASH_SIZE] = {};
    ElemNode* elements_ = nullptr;
    int element_count_ = 0;
    int version_count_ = 0;
    std::vector<char> slots_;
    int used_ = 0;
    log_desc* log_ = nullptr;
    bool log_created_ = false;
    bool log_up_ = false, dir_up_ = false, ver_up_ = false, elem_up_ = false, bt_up_ = false;
    bt_desc* imp_versions_ = nullptr;
    bt_desc* imp_elements_ = nullptr;
    FolderSyncer syncer_;
};

void no_fail_stop() {}

// Copies a text into a field of `size` bytes, cut to fit, always terminated.
void copy_text(char* to, size_t size, const char* from) {
    const size_t n = strnlen(from, size - 1);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

// --- step 1: the imported store --------------------------------------------------

int print_unclassified(const char* name, int64_t, void*) {
    std::fprintf(stderr, "The imported archive \"%s\" is not classified\n", name);
    return -1;
}

int Import::check_imported() {
    const char* d = o_.imp_data.c_str();
    if (log_start(d, 1) < 0) return -1;
    int rc = 0;
    bool ic_up = false, del_up = false;
    if (ic_start(o_.imp_files.c_str()) < 0) {
        rc = -1;
    } else {
        ic_up = true;
        if (del_start(nullptr, d) < 0)
            rc = -1;
        else
            del_up = true;
    }
    if (rc == 0) rc = log_recovery();
    if (rc == 0) {
        if (log_count() > 0) {
            std::fputs("The origin server has been stopped abnormally\n", stderr);
            rc = -1;
        } else if (del_count() > 0) {
            std::fputs("All archives are not clean\n", stderr);
            rc = -1;
        } else if (ic_scan(print_unclassified, nullptr) < 0) {
            rc = -1;
        }
    }
    if (del_up && del_stop() < 0) rc = -1;
    if (ic_up && ic_stop() < 0) rc = -1;
    if (log_stop() < 0) rc = -1;
    return rc;
}

// --- step 2: this store ----------------------------------------------------------

int Import::open_store() {
    if (log_start(o_.data.c_str(), 0) < 0) return -1;
    log_up_ = true;
    if (log_recovery() < 0) return -1;
    // Any log but an import's own is the work of a server stopped abnormally:
    // the forced cleans of the batches would drop its records.
    log_desc* cursor = nullptr;
    for (log_desc* l = log_first(-1, &cursor); l; l = log_next(-1, &cursor)) {
        if (std::strcmp(l->name, kLogName) != 0 || l->type != kLogType) {
            std::fputs("The server has been stopped abnormally\n", stderr);
            return -1;
        }
        log_ = l;
    }
    if (log_) {
        trc_print(kTrace, "Found old REDO log\n");
    } else {
        log_ = log_create(kLogName, kLogType);
        if (!log_) return -1;
        log_created_ = true;
    }
    if (dir_start(o_.data.c_str(), o_.files.c_str(), log_) < 0) return -1;
    dir_up_ = true;
    if (ver_start(o_.data.c_str(), log_) < 0) return -1;
    ver_up_ = true;
    if (elem_start(o_.data.c_str(), log_) < 0) return -1;
    elem_up_ = true;
    if (bt_begin() < 0) return -1;
    bt_up_ = true;
    const std::string versions = o_.imp_data + "/versions";
    const std::string elements = o_.imp_data + "/elements";
    imp_versions_ = bt_open(versions.c_str(), 0, FSI_LOG_IMP_VERSIONS);
    if (!imp_versions_ || bt_set_log(imp_versions_, log_) < 0) return -1;
    imp_elements_ = bt_open(elements.c_str(), 0, FSI_LOG_IMP_ELEMENTS);
    if (!imp_elements_ || bt_set_log(imp_elements_, log_) < 0) return -1;
    return 0;
}

int Import::close_store(Fail how) {
    const Fail asked = how;
    // A failure while the tables held changes that must not reach the disk:
    // with the log out of order, the closes below write nothing and the next
    // run's replay brings every table up to the log.
    if (how == Fail::keep_log) log_break();
    if (imp_elements_ && bt_close(imp_elements_) < 0) how = how == Fail::none ? Fail::keep_log : how;
    if (imp_versions_ && bt_close(imp_versions_) < 0) how = how == Fail::none ? Fail::keep_log : how;
    imp_elements_ = imp_versions_ = nullptr;
    if (bt_up_) bt_end();
    bt_up_ = false;
    if (elem_up_ && elem_stop() < 0 && how == Fail::none) how = Fail::keep_log;
    if (ver_up_ && ver_stop() < 0 && how == Fail::none) how = Fail::keep_log;
    if (dir_up_ && dir_stop() < 0 && how == Fail::none) how = Fail::keep_log;
    elem_up_ = ver_up_ = dir_up_ = false;
    const bool drop = how == Fail::none || how == Fail::delete_log || (how == Fail::start && log_created_);
    int rc = how == asked ? 0 : -1;
    if (log_ && drop && !log_failed() && log_delete(log_) < 0) rc = -1;
    log_ = nullptr;
    if (log_up_ && log_stop() < 0) rc = -1;
    log_up_ = false;
    return rc;
}

// --- step 3: the replay ----------------------------------------------------------

int Import::replay() {
    // A first reading finds the last rename record: what follows it belongs
    // to an element whose import did not end, and is not applied.
    if (log_set_state(log_, LOG_REPLAYING) < 0) return -1;
    log_entry record{};
    int error = 0;
    long count = 0, last_rename = 0;
    while (log_read(log_, &record, &error) == 1) {
        ++count;
        if (record.ident == FSI_LOG_RENAME) last_rename = count;
    }
    if (error || log_set_state(log_, LOG_OPEN) < 0) return -1;
    trc_print(kTrace, "Replaying %ld of %ld records\n", last_rename, count);
    if (log_set_state(log_, LOG_REPLAYING) < 0) return -1;
    for (long n = 0; n < last_rename; ++n) {
        if (log_read(log_, &record, &error) != 1) {
            if (!error) err_prog(__FILE__, __LINE__, "The import log ended early (%ld of %ld records)", n, last_rename);
            return -1;
        }
        int r = 0;
        switch (record.ident) {
        case FSI_LOG_VERSIONS: r = ver_redo(&record); break;
        case FSI_LOG_ELEMENTS: r = elem_redo(&record); break;
        case FSI_LOG_DIRECTORY: r = dir_redo(&record); break;
        case FSI_LOG_IMP_VERSIONS: r = bt_redo(imp_versions_, &record); break;
        case FSI_LOG_IMP_ELEMENTS: r = bt_redo(imp_elements_, &record); break;
        case FSI_LOG_RENAME: {
            std::string source, target;
            if (fsi_read_rename(record.data, record.length, source, target) < 0) return -1;
            trc_print(kTrace, "Renaming \"%s\" to \"%s\"\n", source.c_str(), target.c_str());
            // A folder the batch made is back on disk: its record came first.
            r = fs_elem_rename(source.c_str(), target.c_str(), 2);
            break;
        }
        default: err_prog(__FILE__, __LINE__, "Wrong record identifier %d", record.ident); return -1;
        }
        if (r < 0) return -1;
    }
    if (log_set_state(log_, LOG_OPEN) < 0) return -1;
    // The replayed changes are made durable at once and the log restarted,
    // so that the run goes on from a clean log.
    return checkpoint();
}

int Import::checkpoint() {
    if (dir_flush() < 0 || ver_flush() < 0 || elem_flush() < 0) return -1;
    if (bt_flush(imp_versions_) < 0 || bt_flush(imp_elements_) < 0) return -1;
    int done = 0;
    if (log_clean(1, &done) < 0) return -1;
    if (!done) {
        err_prog(__FILE__, __LINE__, "log file not clean\n");
        return -1;
    }
    return 0;
}

// --- step 4: the imported tables ---------------------------------------------------

int Import::load_version(const void* key, const void* data, void* user) {
    auto* self = static_cast<Import*>(user);
    auto* n = static_cast<VerNode*>(pool_alloc(self->ver_pool_));
    if (!n) return -1;
    *n = VerNode{};
    if (fsi_read_version_item(key, data, &n->rec) < 0) {
        pool_free(self->ver_pool_, n);
        return -1;
    }
    if (n->rec.flags & VER_FLAG_NEW) {
        std::fprintf(stderr, "Version \"%s\" is not classified\n", n->rec.id);
        pool_free(self->ver_pool_, n);
        return -1;
    }
    const int b = fsi_bucket(n->rec.dir, n->rec.name);
    n->next = self->hash_[b];
    self->hash_[b] = n;
    ++self->version_count_;
    return 0;
}

int Import::load_element(const void* key, const void* data, void* user) {
    auto* self = static_cast<Import*>(user);
    auto* n = static_cast<ElemNode*>(pool_alloc(self->elem_pool_));
    if (!n) return -1;
    *n = ElemNode{};
    if (fsi_read_element_item(key, data, &n->rec) < 0) {
        pool_free(self->elem_pool_, n);
        return -1;
    }
    n->next = self->elements_;
    self->elements_ = n;
    ++self->element_count_;
    return 0;
}

int Import::load() {
    const auto all = bt_string("");
    if (bt_walk(imp_versions_, all.data(), load_version, this) < 0) return -1;
    return bt_walk(imp_elements_, all.data(), load_element, this);
}

// What can fail for a reason of the data is checked before anything changes,
// so that a refused import leaves both stores as they were.
int Import::precheck() {
    auto refuse = [](const std::string& why) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return -1;
    };
    if (!fsi_same_file_system(o_.files, o_.imp_files)) return -1;
    // The longest target: files + "/xx/yy" + "/" + the 8 symbols of a name.
    if (o_.files.size() + 6 + 1 + FSD_NAME_LEN >= size_t(FSI_PATH_SIZE))
        return refuse("The files folder \"" + o_.files + "\" is too long");
    for (const ElemNode* e = elements_; e; e = e->next) {
        const elem_record& r = e->rec;
        if (!dir_path_valid(r.dir) || !dir_archive_name_valid(r.name))
            return refuse("The element \"" + std::string(r.id) + "\" names a wrong archive \"" + r.dir + "/" +
                          r.name + "\"");
        const std::string source = o_.imp_files + r.dir + "/" + r.name;
        if (source.size() >= size_t(FSI_PATH_SIZE)) return refuse("The path \"" + source + "\" is too long");
        // Every entry on the way from the files folder to the archive is the
        // store's own: a symbolic link (to a folder or file anywhere) is not
        // followed, so nothing outside the imported store is moved in.
        const std::string link = fsi_first_link(o_.imp_files, std::string(r.dir) + "/" + r.name);
        if (!link.empty())
            return refuse("The entry \"" + link + "\" of the imported store is a symbolic link: links are not followed");
        struct stat st {};
        if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return refuse("The archive \"" + source + "\" of the element \"" + r.id + "\" is missing");
        // An element whose identifier this store holds gets a new one in
        // every record of its archive: each record must be one the walk
        // proves, or the records it cannot prove would keep the old one.
        elem_record* here = nullptr;
        if (elem_lookup(r.id, &here) < 0) return -1;
        if (!here) continue;
        elem_free(here);
        arch_walk_result walked;
        if (walk_archive(r, &walked) < 0) return -1;
        if (walked.damaged)
            return refuse("The archive \"" + source + "\" of the element \"" + r.id +
                          "\" is damaged, and the element's identifier is taken in this store, so each of its records "
                          "must be rewritten: " +
                          arch_walk_damage_text(walked) + ". Repair the imported store first (QRNFileServer -repair)");
    }
    for (const VerNode* const& head : hash_)
        for (const VerNode* v = head; v; v = v->next) {
            if (!dir_path_valid(v->rec.dir) || !dir_archive_name_valid(v->rec.name))
                return refuse("The version \"" + std::string(v->rec.id) + "\" names a wrong archive \"" + v->rec.dir +
                              "/" + v->rec.name + "\"");
            ver_record* here = nullptr;
            if (ver_lookup(v->rec.id, &here) < 0) return -1;
            if (here) {
                ver_free(here);
                return refuse("The version \"" + std::string(v->rec.id) + "\" is already in this store");
            }
        }
    return 0;
}

// --- step 5: the elements ------------------------------------------------------------

int Import::import_elements() {
    for (ElemNode* e = elements_; e; e = e->next) {
        if (import_element(e) < 0) return -1;
        if (used_ == FSI_BATCH && commit() < 0) return -1;
    }
    if (used_ > 0 && commit() < 0) return -1;
    return 0;
}

// The imported version table as the walk of one of its archives asks it: 1
// where it places that version in that archive, at that offset, with that
// size.
arch_walk_table Import::table_of(const elem_record& e) const {
    const int b = fsi_bucket(e.dir, e.name);
    const std::string dir = e.dir, name = e.name;
    return [this, b, dir, name](const char* id, int64_t offset, int32_t size, int32_t stored) {
        for (const VerNode* v = hash_[b]; v; v = v->next) {
            const ver_record& r = v->rec;
            if (dir != r.dir || name != r.name || std::memcmp(r.id, id, IDENT_LEN) != 0) continue;
            return r.offset == offset && r.size == size && (r.stored < 0 || stored < 0 || r.stored == stored) ? 1 : 0;
        }
        return 0;
    };
}

// What the verified walk proves of an element's archive, read only.
int Import::walk_archive(const elem_record& e, arch_walk_result* res) const {
    const std::string folder = o_.imp_files + e.dir;
    arch_desc* a = arch_open(folder.c_str(), e.name, 0, ARCH_OPEN);
    if (!a) return -1;
    int rc = arch_walk_elem(a, table_of(e), nullptr, res);
    if (arch_close(a, nullptr) < 0) rc = -1;
    return rc;
}

// The element's new identifier in every record of its archive: each version
// the verified walk proves gets its proven copy, with the new identifier, in
// both places; no stored length that no copy proves is followed. (An archive
// with records the walk cannot prove was refused before anything changed.)
int Import::rewrite_archive(const elem_record& e, const char* new_id) {
    const std::string folder = o_.imp_files + e.dir;
    arch_desc* a = arch_open(folder.c_str(), e.name, 1, ARCH_OPEN);
    if (!a) return -1;
    std::vector<arch_walk_version> versions;
    arch_walk_result res;
    int rc = arch_walk_elem(a, table_of(e),
                       [&versions](const arch_walk_version& v) {
                           versions.push_back(v);
                           return 0;
                       },
                       &res);
    if (rc == 0 && res.damaged) {
        err_prog(__FILE__, __LINE__, "Archive \"%s/%s\" changed since its check\n", folder.c_str(), e.name);
        rc = -1;
    }
    for (const arch_walk_version& v : versions) {
        if (rc < 0) break;
        if (arch_seek_proven(a, v) < 0 || arch_replace_elem(a, new_id) < 0) rc = -1;
    }
    if (arch_close(a, nullptr) < 0) rc = -1;
    return rc;
}

int Import::import_element(ElemNode* e) {
    const elem_record old = e->rec;
    trc_print(kTrace, "Importing element \"%s\"\n", old.id);
    char new_id[IDENT_SIZE];
    ident_copy(new_id, old.id);
    for (;;) {
        elem_record* here = nullptr;
        if (elem_lookup(new_id, &here) < 0) return -1;
        if (!here) break;
        elem_free(here);
        ident_set(new_id, uuid_gen().c_str());
    }
    if (!ident_equal(new_id, old.id) && rewrite_archive(old, new_id) < 0) return -1;

    dir_node* d = dir_alloc();
    if (!d) return -1;
    auto fail = [d] {
        dir_remove_file(d);
        return -1;
    };
    // A rename replaces its target: the name must be free in its folder (names
    // of an earlier run can come again).
    const char* allocated = fn_alloc_free(dir_full_path(d));
    if (!allocated) return fail();
    char name[FSD_NAME_SIZE];
    copy_text(name, sizeof name, allocated);
    char dir[DIR_PATH_SIZE];
    copy_text(dir, sizeof dir, d->path);

    elem_record* rec = elem_new(new_id, dir, name);
    if (!rec) return fail();
    const int added = elem_add(rec);
    elem_free(rec);
    if (added < 0) return fail();

    char* s = slot(used_);
    std::memset(s, 0, FSI_SLOT_SIZE);
    const int ls = std::snprintf(s, FSI_PATH_SIZE, "%s%s/%s", o_.imp_files.c_str(), old.dir, old.name);
    const int lt = std::snprintf(s + FSI_PATH_SIZE, FSI_PATH_SIZE, "%s%s/%s", o_.files.c_str(), dir, name);
    if (ls < 0 || ls >= FSI_PATH_SIZE || lt < 0 || lt >= FSI_PATH_SIZE) {
        err_prog(__FILE__, __LINE__, "Path too long for the element \"%s\"", old.id);
        return fail();
    }
    if (bt_remove(imp_elements_, bt_string(std::string_view(old.id, IDENT_LEN)).data()) < 0) return fail();

    const int b = fsi_bucket(old.dir, old.name);
    for (VerNode* v = hash_[b]; v; v = v->next) {
        if (std::strcmp(v->rec.dir, old.dir) != 0 || std::strcmp(v->rec.name, old.name) != 0) continue;
        ver_record r = v->rec;
        copy_text(r.dir, sizeof r.dir, dir);
        copy_text(r.name, sizeof r.name, name);
        if (ver_add(&r) < 0) return fail();
        if (bt_remove(imp_versions_, bt_string(std::string_view(v->rec.id, IDENT_LEN)).data()) < 0) return fail();
    }
    // The rename record closes the element: a replay takes the element's
    // changes only together with it.
    log_entry entry{FSI_LOG_RENAME, FSI_SLOT_SIZE, s};
    if (log_add(log_, LOG_DATA1, &entry) < 0) return fail();
    ++used_;
    return 0;
}

int Import::commit() {
    const auto started = std::chrono::steady_clock::now();
    if (log_sync() < 0) return -1;
    if (dir_sync() < 0) return -1;
    // The moves of the batch, then one sync of each folder they touched: the
    // checkpoint below drops their log records, so each must be on disk by
    // then, and not before (a crash in between replays them from the log).
    std::vector<std::string> folders;
    auto touched = [&folders](const char* path) {
        const char* slash = std::strrchr(path, '/');
        std::string folder = slash ? std::string(path, size_t(slash - path)) : std::string(".");
        if (folder.empty()) folder = "/";
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
    };
    for (int i = 0; i < used_; ++i) {
        const char* s = slot(i);
        trc_print(kTrace, "Renaming \"%s\" to \"%s\"\n", s, s + FSI_PATH_SIZE);
        if (pfs_io::rename_path_unsynced_entries(s, s + FSI_PATH_SIZE) != 0) {
            sys_error(__FILE__, __LINE__, SYS_RENAME, s, s + FSI_PATH_SIZE);
            return -1;
        }
        touched(s + FSI_PATH_SIZE);
        touched(s);
        if (stats_.record_moves) stats_.moves.emplace_back(s, s + FSI_PATH_SIZE);
    }
    if (syncer_.sync(folders) < 0) return -1;
    stats_.folder_syncs += int(folders.size());
    if (checkpoint() < 0) return -1;
    stats_.elements += used_;
    ++stats_.commits;
    stats_.commit_ns +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    used_ = 0;
    return 0;
}

// --- the run -------------------------------------------------------------------------

// Whether two paths name one folder (the same device and inode, whatever
// their spelling: relative, with "." or "..", through a link).
bool same_folder(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// A store imported into itself would find its own log file locked by this
// run and its archives moved onto themselves: refused, before anything of
// either store is opened.
int refuse_self_import(const ImportOptions& o) {
    const char* which = same_folder(o.data, o.imp_data)     ? "-data and -imp_data"
                        : same_folder(o.files, o.imp_files) ? "-files and -imp_files"
                                                            : nullptr;
    if (!which) return 0;
    const std::string& folder = which[1] == 'd' ? o.data : o.files;
    std::fprintf(stderr,
                 "%s name the same folder \"%s\": a store cannot be imported into itself; give with -imp_data and "
                 "-imp_files the folders of the other store\n",
                 which, folder.c_str());
    return -1;
}

int Import::run() {
    if (refuse_self_import(o_) < 0) return -1;
    // The imported store is changed (tables, archives) without its log layer:
    // its log file stays locked to the end, so that no server starts on it.
    StoreLock imported(o_.imp_data + "/log");
    if (!imported.ok()) return -1;
    if (check_imported() < 0) return -1;

    Fail how = Fail::start;
    int rc = open_store();
    if (rc == 0 && !log_created_) {
        how = Fail::keep_log;
        rc = replay();
    }
    if (rc == 0) {
        how = Fail::delete_log;
        rc = load();
    }
    if (rc == 0) rc = precheck();
    if (rc == 0) {
        how = Fail::keep_log;
        rc = import_elements();
    }
    if (rc == 0) how = Fail::none;
    if (close_store(how) < 0) rc = -1;
    return rc;
}

}  // namespace

int fsi_read_rename(const void* data, int length, std::string& source, std::string& target) {
    const char* bytes = static_cast<const char*>(data);
    if (length != FSI_SLOT_SIZE || !bytes || !std::memchr(bytes, 0, FSI_PATH_SIZE) ||
        !std::memchr(bytes + FSI_PATH_SIZE, 0, FSI_PATH_SIZE)) {
        err_prog(__FILE__, __LINE__, "Wrong log record size (%d)", length);
        return -1;
    }
    source = bytes;
    target = bytes + FSI_PATH_SIZE;
    return 0;
}

namespace {
// The 20 characters of a key string and the data string's bytes, when both
// have the lengths a table item of that kind has.
bool item_parts(const void* key, const void* data, int data_size, char id[IDENT_SIZE], const uint8_t** bytes,
                const char* table) {
    if (!key || !data || bt_string_length(key) != IDENT_LEN || bt_string_length(data) != data_size) {
        err_prog(__FILE__, __LINE__, "Wrong %s table item (%d, %d)", table, key ? bt_string_length(key) : -1,
                 data ? bt_string_length(data) : -1);
        return false;
    }
    std::memcpy(id, bt_string_bytes(key), IDENT_LEN);
    id[IDENT_LEN] = '\0';
    *bytes = bt_string_bytes(data);
    return true;
}
}  // namespace

int fsi_read_version_item(const void* key, const void* data, ver_record* out) {
    const uint8_t* bytes = nullptr;
    if (!item_parts(key, data, VER_DATA_SIZE, out->id, &bytes, "version")) return -1;
    ver_from_data(out, bytes);
    return 0;
}

int fsi_read_element_item(const void* key, const void* data, elem_record* out) {
    const uint8_t* bytes = nullptr;
    if (!item_parts(key, data, ELEM_DATA_SIZE, out->id, &bytes, "element")) return -1;
    elem_from_data(out, bytes);
    return 0;
}

std::string fsi_first_link(const std::string& root, const std::string& relative) {
    std::string path = root;
    for (size_t at = 0; at < relative.size();) {
        const size_t next = relative.find('/', at + 1);
        const size_t end = next == std::string::npos ? relative.size() : next;
        path += relative.substr(at, end - at);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return path;
        at = end;
    }
    return {};
}

int fsi_bucket(const char* dir, const char* name) {
    unsigned sum = 0;
    for (const char* p = dir; *p; ++p) sum += static_cast<unsigned char>(*p);
    for (const char* p = name; *p; ++p) sum += static_cast<unsigned char>(*p);
    return static_cast<int>(sum & 0xFFF);
}

bool fsi_same_file_system(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0) {
        sys_error(__FILE__, __LINE__, SYS_STAT, a.c_str());
        return false;
    }
    if (::stat(b.c_str(), &sb) != 0) {
        sys_error(__FILE__, __LINE__, SYS_STAT, b.c_str());
        return false;
    }
    if (sa.st_dev != sb.st_dev) {
        std::fprintf(stderr, "The files folders \"%s\" and \"%s\" are not on one file system\n", a.c_str(),
                     b.c_str());
        return false;
    }
    return true;
}

int fsi_import(const ImportOptions& options, ImportStats* stats) {
    ImportStats local;
    ImportStats& st = stats ? *stats : local;
    const bool record_moves = st.record_moves;
    st = ImportStats{};
    st.record_moves = record_moves;
    if (options.verbose) trc_set_component(kTrace);
    pool_start();
    if (sem_start(0) < 0) {
        pool_stop();
        return -1;
    }
    int rc = shm_start(0, nullptr);
    const bool shm_up = rc == 0;
    const bool fn_up = rc == 0 && fn_start() == 0;
    if (!fn_up) rc = -1;
    // A failed sync puts the log (or a failed rollback the trees) out of order
    // and the import fails through its own road: nothing more is written.
    log_set_fail_stop(no_fail_stop);
    bt_set_fail_stop(no_fail_stop);
    // The node pools live as long as the import's lists.
    pool_desc* versions = rc == 0 ? pool_create(int(sizeof(VerNode))) : nullptr;
    pool_desc* elements = versions ? pool_create(int(sizeof(ElemNode))) : nullptr;
    if (!elements) rc = -1;
    if (rc == 0) rc = Import(options, versions, elements, st).run();
    if (elements) pool_delete(elements);
    if (versions) pool_delete(versions);
    log_set_fail_stop(nullptr);
    bt_set_fail_stop(nullptr);
    if (fn_up) fn_stop();
    if (shm_up) shm_stop();
    sem_stop();
    pool_stop();
    return rc;
}

int fsi_main(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "QRNFileServerImport";
    auto usage = [program] {
        std::fprintf(stderr, kUsage, program);
        return 1;
    };
    if (argc - 1 != 8 && argc - 1 != 9) return usage();
    ImportOptions o;
    bool seen[4] = {};
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-verbose") {
            o.verbose = true;
            continue;
        }
        static const char* const names[] = {"-data", "-files", "-imp_data", "-imp_files"};
        int which = -1;
        for (int k = 0; k < 4; ++k)
            if (word == names[k]) which = k;
        if (which < 0 || i + 1 >= argc || seen[which]) return usage();
        seen[which] = true;
        std::string* fields[] = {&o.data, &o.files, &o.imp_data, &o.imp_files};
        *fields[which] = argv[++i];
        if (fields[which]->empty()) {
            // An empty folder would be taken as the root folder.
            std::fprintf(stderr, "%s: the option %s needs a folder, not the empty text\n", program, names[which]);
            return usage();
        }
    }
    for (bool s : seen)
        if (!s) return usage();
    return fsi_import(o) == 0 ? 0 : 1;
}
