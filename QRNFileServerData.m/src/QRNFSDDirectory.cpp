// The storage directory tree; see QRNFSDDirectory.h.
#include "QRNFSDDirectory.h"

#include "ByteOrder.h"
#include "QRNFSDError.h"
#include "QRNFSDSave.h"
#include "QRNPFSFileSystem.h"
#include "QRNPFSLog.h"
#include "QRNPFSSharedMem.h"
#include "qrnbasic.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// 32-bit little-endian fields of the stored records.
int32_t ld32(const void* p) { return int32_t(base::load_u32le(p)); }
void st32(void* p, int32_t v) { base::store_u32le(p, uint32_t(v)); }

constexpr char kAlphabet[] = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kNodeBytes = 15;
constexpr int kHeaderBytes = 16;
constexpr int kMaxDepth = 2;          // leaves lie at depth 2
constexpr int kMaxChildren = 4096;    // two symbols name at most this many children
constexpr int32_t kMaxGrowth = 1290;  // a cubed stays a 32-bit number
// A tree file never needs more: the root, 4096 level-1 folders of 4096 leaves.
constexpr int64_t kMaxTreeFile = kHeaderBytes + int64_t(kNodeBytes) * (1 + 4096 + 4096LL * 4096);

// The tree control record (in the shared region).
struct dir_tree {
    dir_node* root;
    dir_node* buckets[DIR_HASH_SIZE];
    int32_t changed;
    int32_t index;      // tree file that receives the next save
    int32_t limits[3];  // a cubed, a squared, a
};

// What lives beside the tree for the process.
struct DirState {
    dir_tree* tree = nullptr;
    std::string data_dir;
    std::string files_dir;
    std::string tree_path[2];
    int handle[2] = {-1, -1};
    int64_t saved_time[2] = {0, 0};  // time word of each tree file as last read or written
    bool suspect = false;            // the tree was restored while a tree file was not a whole save
    log_desc* log = nullptr;
    std::string full;  // the shared full-path buffer
    // A shared flock on the files folder while the tree is started: the
    // archive administration command, which is given an archive and not the
    // store's data folder, takes it exclusively to learn that no server or
    // store tool works on the archives.
    int files_lock = -1;
};
DirState g;

bool is_symbol(char c) { return c != '\0' && std::strchr(kAlphabet, c) != nullptr; }
int symbol_value(char c) { return int(std::strchr(kAlphabet, c) - kAlphabet); }
// The child number a folder's last two symbols name.
int child_number(const char* path) {
    const size_t len = std::strlen(path);
    return symbol_value(path[len - 2]) * 64 + symbol_value(path[len - 1]);
}

// The 2-symbol name of a child number.
void short_name(int n, char out[3]) {
    out[0] = kAlphabet[(n >> 6) & 63];
    out[1] = kAlphabet[n & 63];
    out[2] = '\0';
}

void set_limits(int32_t a) {
    g.tree->limits[2] = a;
    g.tree->limits[1] = a * a;
    g.tree->limits[0] = a * a * a;
}
int32_t growth() { return g.tree->limits[2]; }

void grow_check() {
    if (g.tree->root->nfiles >= g.tree->limits[0] && growth() < kMaxGrowth) set_limits(growth() + 1);
}

// Makes a node under `parent` (none: the root), linked into its bucket at
// the front and into its parent's child list at the front (a new folder is
// the newest) or, when restoring a tree file, at the end (the file holds the
// children in list order).
dir_node* node_make(dir_node* parent, const char* path, int32_t nfiles, bool at_end = false) {
    void* mem = shm_alloc(sizeof(dir_node));
    if (!mem) return nullptr;
    auto* n = new (mem) dir_node{};
    std::snprintf(n->path, sizeof n->path, "%s", path);
    n->nfiles = nfiles;
    n->parent = parent;
    if (parent) {
        dir_node** link = &parent->child;
        if (at_end)
            while (*link) link = &(*link)->sibling;
        n->sibling = *link;
        *link = n;
        parent->nchild++;
    }
    int b = dir_hash(n->path);
    n->hash_next = g.tree->buckets[b];
    g.tree->buckets[b] = n;
    return n;
}

void node_free_all(dir_node* n) {
    while (n) {
        dir_node* next = n->sibling;
        node_free_all(n->child);
        shm_free(n);
        n = next;
    }
}

void tree_release() {
    if (!g.tree) return;
    node_free_all(g.tree->root);
    shm_free(g.tree);
    g.tree = nullptr;
}

int tree_new() {
    void* mem = shm_alloc(sizeof(dir_tree));
    if (!mem) return -1;
    g.tree = new (mem) dir_tree{};
    g.tree->root = node_make(nullptr, "", 0);
    if (!g.tree->root) {
        tree_release();
        return -1;
    }
    set_limits(1);
    return 0;
}

void close_files() {
    for (int i = 0; i < 2; ++i) {
        if (g.handle[i] >= 0) fs_handle_close(g.handle[i], g.tree_path[i].c_str());
        g.handle[i] = -1;
    }
    if (g.files_lock >= 0) ::close(g.files_lock);
    g.files_lock = -1;
}

// The shared lock of the files folder; a folder that cannot be opened here
// is reported by the tree's own checks.
int lock_files_folder() {
    const int fd = ::open(g.files_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    int rc;
    while ((rc = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        ::close(fd);
        err_msg("QRNFSD", ERR_PART_CONTEXT, "FILES_LOCKED", g.files_dir.c_str(), nullptr);
        err_msg("QRNFSD", ERR_PART_ERROR, "FILES_LOCKED", nullptr);
        err_msg("QRNFSD", ERR_PART_ADVICE, "FILES_LOCKED", nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_ERROR);
        return -1;
    }
    g.files_lock = fd;
    return 0;
}

void set_dirs(const char* data_dir, const char* files_dir) {
    g.data_dir = data_dir;
    g.files_dir = files_dir;
    g.tree_path[0] = g.data_dir + "/dir0";
    g.tree_path[1] = g.data_dir + "/dir1";
    g.saved_time[0] = g.saved_time[1] = 0;
}

const char* full_path(const char* rel) {
    g.full = g.files_dir + rel;
    return g.full.c_str();
}

// Logs one directory record; a missing log writes nothing.
int log_record(int32_t op, int32_t count, const char* path, const char* parent_path) {
    unsigned char rec[DIR_RECORD_SIZE] = {};
    st32(rec, op);
    st32(rec + 4, count);
    std::memcpy(rec + 8, path, std::min<size_t>(std::strlen(path), 6));
    if (parent_path) std::memcpy(rec + 15, parent_path, std::min<size_t>(std::strlen(parent_path), 6));
    log_entry e{DIR_LOG_IDENT, DIR_RECORD_SIZE, rec};
    if (log_add(g.log, LOG_DATA, &e) < 0) return -1;
    return 0;
}

// A new folder for a new archive: logged, marked to be made, ancestors pending.
dir_node* node_create_new(dir_node* parent) {
    if (parent->nchild >= kMaxChildren) {
        err_prog(__FILE__, __LINE__, "Too many directories in \"%s\"\n", parent->path);
        return nullptr;
    }
    char name[3];
    short_name(parent->nchild, name);
    std::string path = std::string(parent->path) + "/" + name;
    if (dir_lookup(path.c_str())) {
        err_prog(__FILE__, __LINE__, "Directory \"%s\" exists already\n", path.c_str());
        return nullptr;
    }
    if (log_record(DIR_OP_CREATED, 0, path.c_str(), parent->path) < 0) return nullptr;
    dir_node* n = node_make(parent, path.c_str(), 0);
    if (!n) return nullptr;
    n->to_create = 1;
    for (dir_node* p = parent; p; p = p->parent) p->pending = 1;
    return n;
}

void count_along(dir_node* n, int32_t delta) {
    for (; n; n = n->parent) n->nfiles += delta;
}

dir_node* insertion_search(dir_node* node, int depth) {
    if (node->nchild == 0) {
        if (log_record(DIR_OP_FILE_ADDED, node->nfiles, node->path, nullptr) < 0) return nullptr;
        node->nfiles++;
        return node;
    }
    const int32_t limit = depth == 1 ? g.tree->limits[1] : g.tree->limits[2];
    const int32_t average = node->nfiles / node->nchild;
    dir_node* chosen = nullptr;
    dir_node* remembered = nullptr;
    for (dir_node* c = node->child; c; c = c->sibling) {
        if (c->nfiles < average) {
            chosen = c;
            break;
        }
        if (c->nfiles < limit) remembered = c;
    }
    if (!chosen) chosen = remembered;
    if (!chosen) {
        chosen = node_create_new(node);
        if (!chosen) return nullptr;
        if (depth == 1 && !node_create_new(chosen)) return nullptr;
    }
    dir_node* leaf = insertion_search(chosen, depth + 1);
    if (!leaf) return nullptr;
    node->nfiles++;
    return leaf;
}

// ---- tree files

void put_node(std::vector<unsigned char>& out, const dir_node* n) {
    size_t at = out.size();
    out.resize(at + kNodeBytes, 0);
    std::memcpy(out.data() + at, n->path, std::strlen(n->path));
    st32(out.data() + at + 7, n->nchild);
    st32(out.data() + at + 11, n->nfiles);
    for (const dir_node* c = n->child; c; c = c->sibling) put_node(out, c);
}

int write_at(int i, int64_t offset, const void* data, int64_t length) {
    const char* path = g.tree_path[i].c_str();
    if (fs_handle_seek(g.handle[i], path, offset, 0) < 0) return -1;
    int64_t n = fs_handle_write(g.handle[i], path, data, length);
    if (n < 0) return -1;
    if (n != length) {
        FSD_ERROR(FSD_WRITE, path);
        return -1;
    }
    return 0;
}

int tree_save() {
    trc_print("dir", "tree_save: BEGIN\n");
    const int i = g.tree->index;
    const char* path = g.tree_path[i].c_str();
    std::vector<unsigned char> body(12);
    for (int k = 0; k < 3; ++k) st32(body.data() + 4 * k, g.tree->limits[k]);
    put_node(body, g.tree->root);
    // The time word goes to 0 on the disk before any byte of the tree changes,
    // so a save cut short leaves a file that restore never picks. The time
    // written at the end is above the other file's, even when the clock went
    // back since, so restore always picks the newest save.
    unsigned char word[4] = {};
    if (write_at(i, 0, word, 4) < 0 || fs_sync(g.handle[i], path) < 0) return -1;
    if (write_at(i, 4, body.data(), int64_t(body.size())) < 0 || fs_sync(g.handle[i], path) < 0) return -1;
    const int64_t t = std::max<int64_t>(fs_time(), g.saved_time[1 - i] + 1);
    base::store_u32le(word, uint32_t(t));
    if (write_at(i, 0, word, 4) < 0 || fs_sync(g.handle[i], path) < 0) return -1;
    g.saved_time[i] = t;
    g.tree->index = 1 - i;
    g.tree->changed = 0;
    trc_print("dir", "tree_save: END\n");
    return 0;
}

int create_tree_files() {
    for (int i = 0; i < 2; ++i)
        if (fs_handle_create(g.tree_path[i].c_str(), 0666, &g.handle[i]) < 0) return -1;
    return 0;
}

// Reads a whole tree file; its size is checked first.
int read_tree_file(int i, std::string& out) {
    const char* path = g.tree_path[i].c_str();
    const int64_t end = fs_handle_seek(g.handle[i], path, 0, 2);
    if (end < 0) return -1;
    if (end > kMaxTreeFile) {
        FSD_ERROR(FSD_DIR_CORRUPT, path);
        return -1;
    }
    out.assign(size_t(end), '\0');
    if (fs_handle_seek(g.handle[i], path, 0, 0) < 0) return -1;
    int64_t n = end ? fs_handle_read(g.handle[i], path, out.data(), end) : 0;
    if (n < 0) return -1;
    out.resize(size_t(n));
    return 0;
}

// Rebuilds the nodes of a tree file below `parent` (none: the root).
struct TreeReader {
    const std::string& bytes;
    const char* path;
    size_t pos = kHeaderBytes;

    // A child's name is one of the numbers below its parent's child count.
    int node(dir_node* parent, int depth, int32_t siblings = 0) {
        if (pos + kNodeBytes > bytes.size()) {
            FSD_ERROR(FSD_READ, path);
            return -1;
        }
        const char* p = bytes.data() + pos;
        char rel[DIR_PATH_SIZE] = {};
        std::memcpy(rel, p, 7);
        const int32_t nchild = ld32(p + 7);
        const int32_t nfiles = ld32(p + 11);
        pos += kNodeBytes;
        // The path must be the parent's plus one name, and the counts plausible.
        const size_t len = std::strlen(rel);
        bool ok = dir_path_valid(rel) && int(len) == 3 * depth && nchild >= 0 && nfiles >= 0 &&
                  nchild <= kMaxChildren && (depth < kMaxDepth || nchild == 0) &&
                  (!parent || (std::strncmp(rel, parent->path, len - 3) == 0 && !dir_lookup(rel) &&
                               child_number(rel) < siblings));
        if (!ok) {
            FSD_ERROR(FSD_DIR_CORRUPT, path);
            return -1;
        }
        dir_node* n = parent ? node_make(parent, rel, nfiles, true) : g.tree->root;
        if (!n) return -1;
        if (!parent) n->nfiles = nfiles;
        for (int32_t k = 0; k < nchild; ++k)
            if (node(n, depth + 1, nchild) < 0) return -1;
        if (n->nchild != nchild) {
            FSD_ERROR(FSD_DIR_CORRUPT, path);
            return -1;
        }
        return 0;
    }
};

// Rebuilds the tree from tree file `chosen`.
int restore_from(int chosen) {
    std::string bytes;
    if (read_tree_file(chosen, bytes) < 0) return -1;
    const char* path = g.tree_path[chosen].c_str();
    if (bytes.size() < kHeaderBytes) {
        FSD_ERROR(FSD_READ, path);
        return -1;
    }
    int32_t lim[3];
    for (int k = 0; k < 3; ++k) lim[k] = ld32(bytes.data() + 4 + 4 * k);
    const int64_t a = lim[2];
    if (a < 1 || a > kMaxGrowth || lim[1] != a * a || lim[0] != a * a * a) {
        FSD_ERROR(FSD_DIR_CORRUPT, path);
        return -1;
    }
    set_limits(int32_t(a));
    TreeReader reader{bytes, path};
    if (reader.node(nullptr, 0) < 0) return -1;
    g.tree->index = 1 - chosen;
    g.tree->changed = 0;
    return 0;
}

// The newer tree file wins; when it cannot be read as a tree, the other one
// (an older save) is taken. Either way, a tree taken while the other file was
// not a whole save is marked suspect: the start checks it against the files
// folder (dir_folders_match) before anything is written by it.
int tree_restore() {
    g.suspect = false;
    int order[2] = {-1, -1};
    int usable = 0;
    for (int i = 0; i < 2; ++i) {
        const char* path = g.tree_path[i].c_str();
        unsigned char word[4] = {};
        if (fs_handle_seek(g.handle[i], path, 0, 0) < 0) return -1;
        int64_t n = fs_handle_read(g.handle[i], path, word, 4);
        if (n < 0) return -1;
        // A file shorter than its time word was never saved: time 0.
        g.saved_time[i] = n == 4 ? int64_t(base::load_u32le(word)) : 0;
        if (g.saved_time[i] > 0) order[usable++] = i;
    }
    // The greater time first; on equal times dir0.
    if (usable == 2 && g.saved_time[1] > g.saved_time[0]) std::swap(order[0], order[1]);
    if (usable == 0) {
        FSD_ERROR(FSD_DIR_NOVALID, g.data_dir.c_str());
        return -1;
    }
    g.suspect = usable < 2;
    for (int k = 0; k < usable; ++k) {
        const int chosen = order[k];
        {
            time_t t = time_t(g.saved_time[chosen]);
            char date[64] = "";
            struct tm tmv{};
            if (gmtime_r(&t, &tmv)) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &tmv);
            trc_print("dir", "tree_restore: file date: %s\n", date);
        }
        if (restore_from(chosen) == 0) {
            if (k > 0) g.suspect = true;
            return 0;
        }
        if (k + 1 == usable) return -1;
        // The other file is tried: what this one gave goes.
        trc_print("dir", "tree_restore: \"%s\" is not a whole tree: %s", g.tree_path[chosen].c_str(),
                  err_format_pending().c_str());
        err_clear();
        tree_release();
        if (tree_new() < 0) return -1;
    }
    return -1;
}

// ---- disk walks

bool exists_dir(const std::string& p) {
    struct stat s{};
    return ::stat(p.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

// Names of a folder's entries that do not begin with "."; -1 when it cannot be listed.
int list_entries(const std::string& dir, std::vector<std::string>& names) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) {
        sys_error(__FILE__, __LINE__, SYS_LIST_DIR, dir.c_str());
        return -1;
    }
    errno = 0;
    while (dirent* e = ::readdir(d.get())) {
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        errno = 0;
    }
    if (errno != 0) {
        sys_error(__FILE__, __LINE__, SYS_LIST_DIR, dir.c_str());
        return -1;
    }
    std::sort(names.begin(), names.end());
    return 0;
}

// Relative paths of the children found on disk: names of child 0, 1, 2, ...
// up to the first that is missing. With `unreadable`, a child whose status
// cannot be read (no access, a loop of links) is reported, sets it and ends
// the list: it is not missing.
std::vector<std::string> probe_children(const std::string& rel, bool* unreadable = nullptr) {
    std::vector<std::string> out;
    for (int n = 0; n < kMaxChildren; ++n) {
        char name[3];
        short_name(n, name);
        std::string child = rel + "/" + name;
        struct stat s {};
        if (unreadable && ::stat((g.files_dir + child).c_str(), &s) != 0 && errno != ENOENT && errno != ENOTDIR) {
            sys_error(__FILE__, __LINE__, SYS_STAT, (g.files_dir + child).c_str());
            *unreadable = true;
            break;
        }
        if (!exists_dir(g.files_dir + child)) break;
        out.push_back(child);
    }
    return out;
}

// Folders the check could not read; their counts, and those of the folders
// above them, are not compared.
int g_check_unreadable = 0;

int32_t g_repair_growth = 1;

int repair_node(dir_node* node, int depth, dir_repair_callback callback) {
    if (depth == kMaxDepth) {
        std::vector<std::string> names;
        std::string leaf = g.files_dir + node->path;
        if (list_entries(leaf, names) < 0) return -1;
        for (const std::string& name : names) {
            count_along(node, 1);
            if (callback && callback(leaf.c_str(), node->path, name.c_str()) < 0) return -1;
        }
        g_repair_growth = std::max(g_repair_growth, node->nfiles);
        return 0;
    }
    for (const std::string& child : probe_children(node->path)) {
        dir_node* c = node_make(node, child.c_str(), 0);
        if (!c || repair_node(c, depth + 1, callback) < 0) return -1;
    }
    if (depth == 1) g_repair_growth = std::max(g_repair_growth, node->nchild);
    return 0;
}

// Compares one node with the disk; returns the files found below it.
int64_t check_node(const dir_node* node, int depth, int& errors) {
    int64_t files = 0;
    int32_t dirs = 0;
    const int unreadable_before = g_check_unreadable;
    if (depth == kMaxDepth) {
        std::vector<std::string> names;
        if (list_entries(g.files_dir + node->path, names) < 0) {
            ++errors;
            ++g_check_unreadable;
            return 0;
        }
        files = int64_t(names.size());
        if (node->nfiles > growth()) {
            FSD_ERROR(FSD_DIR_WRONG_NUM, node->path);
            ++errors;
        }
    } else {
        bool unreadable = false;
        for (const std::string& child : probe_children(node->path, &unreadable)) {
            ++dirs;
            const dir_node* c = dir_lookup(child.c_str());
            if (!c || c->parent != node) {
                FSD_ERROR(FSD_DIR_EXIST, child.c_str());
                ++errors;
                continue;
            }
            files += check_node(c, depth + 1, errors);
        }
        if (unreadable) {
            ++errors;
            ++g_check_unreadable;
        }
        if (depth == 1 && node->nchild > growth()) {
            FSD_ERROR(FSD_DIR_WRONG_NUM, node->path);
            ++errors;
        }
    }
    // Below a folder that could not be read nothing can be told to differ.
    if (g_check_unreadable != unreadable_before) return files;
    if (node->nchild != dirs) {
        FSD_ERROR(FSD_DIR_NDIR, node->path);
        ++errors;
    }
    if (node->nfiles != files) {
        FSD_ERROR(FSD_DIR_NFILE, node->path);
        ++errors;
    }
    return files;
}

// Makes on disk the folders of the subtree still to be made, a parent before
// its children, and notes the parents whose entries changed (`parents`, full
// paths, each once).
int create_node(dir_node* n, std::vector<std::string>& parents) {
    if (n->to_create && n->parent) {
        if (fs_create_dir_unsynced(full_path(n->path)) < 0) return -1;
        n->to_create = 0;
        const std::string parent = full_path(n->parent->path);
        if (std::find(parents.begin(), parents.end(), parent) == parents.end()) parents.push_back(parent);
    }
    if (!n->pending) return 0;
    for (dir_node* c = n->child; c; c = c->sibling)
        if (create_node(c, parents) < 0) return -1;
    n->pending = 0;
    return 0;
}

// The folders still to be made, then one sync of each parent that got one:
// where every new folder and its parent's sync took turns, the file system
// now commits them together. The parents of the folders made are synced also
// when a later one fails.
int sync_node(dir_node* n) {
    std::vector<std::string> parents;
    const int created = create_node(n, parents);
    for (const std::string& parent : parents)
        if (fs_sync_folder(parent.c_str()) < 0) return -1;
    return created;
}

void list_node(const dir_node* n, int depth) {
    for (int k = 0; k < depth; ++k) std::fputc('\t', stdout);
    std::printf("\"%s\": NFILES %d NDIR %d\n", n->path, n->nfiles, n->nchild);
    for (const dir_node* c = n->child; c; c = c->sibling) list_node(c, depth + 1);
}

// Reads a 7-byte path field of a record: zero-terminated and of the tree's shape.
bool record_path(const unsigned char* field, char out[DIR_PATH_SIZE]) {
    std::memcpy(out, field, 7);
    out[7] = '\0';
    return std::memchr(field, 0, 7) != nullptr && dir_path_valid(out);
}

// Ends a failed start, format or repair.
int fail_out() {
    close_files();
    tree_release();
    g.log = nullptr;
    return -1;
}

}  // namespace

int dir_hash(const char* path) {
    int32_t h = 0;
    for (const char* p = path; *p; ++p) h = int32_t(uint32_t(h) * 17u + uint32_t(int32_t(static_cast<signed char>(*p))));
    return int(h & 0xFFF);
}

bool dir_path_valid(const char* path) {
    const size_t len = std::strlen(path);
    if (len % 3 != 0 || len > 6) return false;
    for (size_t i = 0; i < len; i += 3)
        if (path[i] != '/' || !is_symbol(path[i + 1]) || !is_symbol(path[i + 2])) return false;
    return true;
}

bool dir_archive_name_valid(const char* name) {
    if (std::strlen(name) != 8) return false;
    for (int i = 0; i < 8; ++i)
        if (!is_symbol(name[i])) return false;
    return true;
}

int dir_format(const char* data_dir, const char* files_dir) {
    trc_print("dir", "dir_format \"%s\" \"%s\"\n", data_dir, files_dir);
    if (g.tree) {
        err_prog(__FILE__, __LINE__, "Directory tree already started\n");
        return -1;
    }
    set_dirs(data_dir, files_dir);
    std::vector<std::string> names;
    if (list_entries(g.files_dir, names) < 0) return -1;
    if (!names.empty()) {
        FSD_ERROR(FSD_DIR_NOT_EMPTY, files_dir);
        return -1;
    }
    if (create_tree_files() < 0 || tree_new() < 0) return fail_out();
    dir_node* l1 = node_make(g.tree->root, "/++", 0);
    dir_node* leaf = l1 ? node_make(l1, "/++/++", 0) : nullptr;
    if (!leaf) return fail_out();
    if (fs_create_dir(full_path(l1->path), 0) < 0 || fs_create_dir(full_path(leaf->path), 0) < 0) return fail_out();
    if (tree_save() < 0 || tree_save() < 0) return fail_out();
    close_files();
    tree_release();
    return 0;
}

int dir_repair(const char* data_dir, const char* files_dir, dir_repair_callback callback) {
    trc_print("dir", "dir_repair \"%s\" \"%s\"\n", data_dir, files_dir);
    if (g.tree) {
        err_prog(__FILE__, __LINE__, "Directory tree already started\n");
        return -1;
    }
    set_dirs(data_dir, files_dir);
    if (create_tree_files() < 0 || tree_new() < 0) return fail_out();
    g_repair_growth = 1;
    if (repair_node(g.tree->root, 0, callback) < 0) return fail_out();
    set_limits(std::min(g_repair_growth, kMaxGrowth));
    if (tree_save() < 0 || tree_save() < 0) return fail_out();
    close_files();
    tree_release();
    return 0;
}

int dir_start(const char* data_dir, const char* files_dir, log_desc* log) {
    trc_print("dir", "dir_start \"%s\" \"%s\"\n", data_dir, files_dir);
    if (g.tree) {
        err_prog(__FILE__, __LINE__, "Directory tree already started\n");
        return -1;
    }
    set_dirs(data_dir, files_dir);
    if (lock_files_folder() < 0) return fail_out();
    for (int i = 0; i < 2; ++i)
        if (fs_handle_open(g.tree_path[i].c_str(), 2, &g.handle[i]) < 0) return fail_out();
    if (tree_new() < 0 || tree_restore() < 0) return fail_out();
    g.log = log;
    return 0;
}

int dir_stop() {
    trc_print("dir", "dir_stop\n");
    close_files();
    tree_release();
    g.log = nullptr;
    return 0;
}

dir_node* dir_alloc() {
    if (!g.tree) {
        err_prog(__FILE__, __LINE__, "Directory tree not started\n");
        return nullptr;
    }
    const int32_t a = growth();
    grow_check();
    dir_node* leaf = insertion_search(g.tree->root, 1);
    if (leaf) g.tree->changed = 1;
    else set_limits(a);  // as a replay of the records written would have them
    trc_print("dir", "dir_alloc -> \"%s\"\n", leaf ? leaf->path : "");
    return leaf;
}

int dir_add_file(dir_node* node) {
    if (!g.tree || !node) {
        err_prog(__FILE__, __LINE__, "Directory tree not started\n");
        return -1;
    }
    if (log_record(DIR_OP_FILE_ADDED, node->nfiles, node->path, nullptr) < 0) return -1;
    count_along(node, 1);
    g.tree->changed = 1;
    return 0;
}

int dir_remove_file(dir_node* node) {
    if (!g.tree || !node) {
        err_prog(__FILE__, __LINE__, "Directory tree not started\n");
        return -1;
    }
    if (log_record(DIR_OP_FILE_REMOVED, node->nfiles, node->path, nullptr) < 0) return -1;
    count_along(node, -1);
    g.tree->changed = 1;
    return 0;
}

dir_node* dir_lookup(const char* path) {
    if (!g.tree || !path) return nullptr;
    for (dir_node* n = g.tree->buckets[dir_hash(path)]; n; n = n->hash_next)
        if (std::strcmp(n->path, path) == 0) return n;
    return nullptr;
}

const char* dir_files_path() { return g.files_dir.c_str(); }

const char* dir_full_path(const dir_node* node) { return full_path(node->path); }

int dir_sync() {
    if (!g.tree) return 0;
    return sync_node(g.tree->root);
}

int dir_flush() {
    trc_print("dir", "dir_flush\n");
    if (!g.tree) return 0;
    if (dir_sync() < 0) return -1;
    if (!g.tree->changed) return 0;
    // The saved tree must not run ahead of the log: the records of every
    // change it holds reach the disk first.
    if (g.log && log_sync() < 0) return -1;
    if (tree_save() < 0) return -1;
    return 0;
}

int dir_redo(const log_entry* record) {
    if (record->length != DIR_RECORD_SIZE) {
        err_prog(__FILE__, __LINE__, "Wrong log record size (%d)", record->length);
        return -1;
    }
    if (!g.tree) {
        err_prog(__FILE__, __LINE__, "Directory tree not started\n");
        return -1;
    }
    const auto* rec = static_cast<const unsigned char*>(record->data);
    const int32_t op = ld32(rec);
    const int32_t count = ld32(rec + 4);
    char path[DIR_PATH_SIZE], parent_path[DIR_PATH_SIZE];
    if (!record_path(rec + 8, path) || (op == DIR_OP_CREATED && !record_path(rec + 15, parent_path))) {
        err_prog(__FILE__, __LINE__, "Wrong directory in log record\n");
        return -1;
    }
    trc_print("dir", "dir_redo %d %d \"%s\"\n", op, count, path);
    dir_node* n = dir_lookup(path);
    switch (op) {
    case DIR_OP_CREATED: {
        if (n) {
            err_prog_warning(__FILE__, __LINE__, "Already created \"%s\"", path);
            return 0;
        }
        dir_node* parent = dir_lookup(parent_path);
        const size_t len = std::strlen(path);
        if (!parent || len == 0 || std::strlen(parent_path) + 3 != len ||
            std::strncmp(path, parent_path, len - 3) != 0) {
            FSD_ERROR(FSD_DIR_LOG, g.data_dir.c_str());
            return -1;
        }
        n = node_make(parent, path, 0);
        if (!n) return -1;
        if (fs_create_dir(full_path(path), 2) < 0) return -1;
        break;
    }
    case DIR_OP_DELETED: {
        // A folder already gone is accepted, so that a second replay changes nothing.
        if (fs_remove_dir(full_path(path), nullptr, 2) < 0) return -1;
        if (!n) {
            err_prog_warning(__FILE__, __LINE__, "Already deleted \"%s\"", path);
            return 0;
        }
        if (!n->parent || n->child) {
            // The root, or a folder that still has children, stays.
            err_prog(__FILE__, __LINE__, "Directory \"%s\" cannot be deleted\n", path);
            return -1;
        }
        dir_node** b = &g.tree->buckets[dir_hash(path)];
        while (*b != n) b = &(*b)->hash_next;
        *b = n->hash_next;
        dir_node** s = &n->parent->child;
        while (*s != n) s = &(*s)->sibling;
        *s = n->sibling;
        n->parent->nchild--;
        count_along(n->parent, -n->nfiles);
        shm_free(n);
        break;
    }
    case DIR_OP_FILE_ADDED:
        if (!n) {
            FSD_ERROR(FSD_DIR_LOG, g.data_dir.c_str());
            return -1;
        }
        if (count == n->nfiles) {
            grow_check();
            count_along(n, 1);
        } else {
            err_prog_warning(__FILE__, __LINE__, "Already created in \"%s\" (%d, %d)", path, count, n->nfiles);
        }
        break;
    case DIR_OP_FILE_REMOVED:
        if (!n) {
            FSD_ERROR(FSD_DIR_LOG, g.data_dir.c_str());
            return -1;
        }
        if (count == n->nfiles && n->nfiles > 0) count_along(n, -1);
        else err_prog_warning(__FILE__, __LINE__, "Already deleted in \"%s\"", path);
        break;
    default:
        err_prog(__FILE__, __LINE__, "Undefined operation (%d)", op);
        return -1;
    }
    g.tree->changed = 1;
    return 0;
}

int dir_save(int save_handle, const char* save_path) {
    if (save_add(g.tree_path[0].c_str(), "dir0", 0, save_handle, save_path) < 0) return -1;
    return save_add(g.tree_path[1].c_str(), "dir1", 0, save_handle, save_path);
}

bool dir_tree_suspect() { return g.tree && g.suspect; }

int dir_folders_match(std::string* what) {
    if (!g.tree) {
        err_prog(__FILE__, __LINE__, "Directory tree not started\n");
        return -1;
    }
    // The storage folders of one level on the disk: two symbols of the
    // alphabet (the incoming folder and dot names are none of them).
    auto on_disk = [](const std::string& dir, std::vector<std::string>& out) {
        std::vector<std::string> names;
        if (list_entries(dir, names) < 0) return -1;
        for (const std::string& n : names)
            if (n.size() == 2 && is_symbol(n[0]) && is_symbol(n[1]) && exists_dir(dir + "/" + n)) out.push_back(n);
        return 0;
    };
    auto in_tree = [](const dir_node* parent) {
        std::vector<std::string> out;
        for (const dir_node* c = parent->child; c; c = c->sibling) {
            const char* p = c->path;
            const size_t len = std::strlen(p);
            out.emplace_back(p + (len >= 2 ? len - 2 : 0));
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    auto compare = [&](const dir_node* parent, const std::vector<std::string>& disk) {
        const std::vector<std::string> tree = in_tree(parent);
        for (const std::string& n : disk)
            if (!std::binary_search(tree.begin(), tree.end(), n)) {
                *what = std::string("the folder \"") + parent->path + "/" + n +
                        "\" is on the disk, but the tree does not hold it";
                return 1;
            }
        for (const std::string& n : tree)
            if (!std::binary_search(disk.begin(), disk.end(), n)) {
                *what = std::string("the tree holds the folder \"") + parent->path + "/" + n +
                        "\", which is not on the disk";
                return 1;
            }
        return 0;
    };
    std::vector<std::string> top;
    if (on_disk(g.files_dir, top) < 0) return -1;
    if (int r = compare(g.tree->root, top); r != 0) return r;
    for (const dir_node* c = g.tree->root->child; c; c = c->sibling) {
        std::vector<std::string> leaves;
        if (on_disk(g.files_dir + c->path, leaves) < 0) return -1;
        if (int r = compare(c, leaves); r != 0) return r;
    }
    return 0;
}

int dir_check() {
    if (!g.tree) {
        err_prog(__FILE__, __LINE__, "Directory tree not started\n");
        return -1;
    }
    int errors = 0;
    g_check_unreadable = 0;
    check_node(g.tree->root, 0, errors);
    return errors ? -1 : 0;
}

int dir_list() {
    if (!g.tree) return -1;
    std::printf("Max. files per level: ");
    for (int k = 0; k < 3; ++k) std::printf("%d ", g.tree->limits[k]);
    std::printf("\n");
    list_node(g.tree->root, 0);
    std::fflush(stdout);
    return 0;
}

int dir_statistics() {
    if (!g.tree) return -1;
    int number = 0, longest = 0, at = 0, empty = 0;
    for (int b = 0; b < DIR_HASH_SIZE; ++b) {
        int len = 0;
        for (const dir_node* n = g.tree->buckets[b]; n; n = n->hash_next) ++len;
        number += len;
        if (len == 0) ++empty;
        if (len > longest) {
            longest = len;
            at = b;
        }
    }
    std::printf("Directory statistics: number %d max %d (%d) null %d\n", number, longest, at, empty);
    std::fflush(stdout);
    return 0;
}

int dir_growth() { return g.tree ? growth() : 0; }
bool dir_changed() { return g.tree && g.tree->changed; }
