/*
 * Two hooks on the store's file layer, and a scope that installs them. One hook counts calls and
 * answers chosen ones with an error. The other mirrors a folder in memory: its before() takes in
 * files it has not met, while their old content can still be read, and its after() records the
 * change. File data and folder entries are tracked apart, each as a synced state plus an ordered
 * list of later changes; syncs move changes from the list to the state, and an image is drawn from
 * both. Each of the two guards its state with its own mutex.
 */
#include "FaultFs.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testing_support {

namespace {

// Asks the kernel for the path behind a descriptor; a file renamed since it was opened gives its
// present path. Empty when the link cannot be read.
std::string fd_path(int fd) {
    char buf[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink writes no closing zero, so the length it returns ends the string.
    return std::string(buf, size_t(n));
}

// A file that cannot be opened reads as empty.
std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes into the string as a file would take it: a gap before the offset is filled with zeros.
// With "abc", offset 5 and "xy" the size becomes 7 and bytes 3 and 4 are zero.
void apply_change(std::string& content, int64_t offset, const std::string& bytes) {
    size_t end = size_t(offset) + bytes.size();
    if (content.size() < end) content.resize(end, '\0');
    std::copy(bytes.begin(), bytes.end(), content.begin() + offset);
}

}  // namespace

// --- FaultInjector -----------------------------------------------------------

FaultInjector& FaultInjector::fail_nth(pfs_io::Op op, int n, int err) {
    std::lock_guard lock(mu_);
    // The rule holds an absolute call number: with 3 calls counted so far, n = 1 stands for call
    // 4. The counter passes that number once, so the rule needs no removal.
    rules_.push_back({op, counts_[int(op)] + n, err, false});
    return *this;
}

FaultInjector& FaultInjector::fail_from(pfs_io::Op op, int n, int err) {
    std::lock_guard lock(mu_);
    rules_.push_back({op, counts_[int(op)] + n, err, true});
    return *this;
}

FaultInjector& FaultInjector::only_paths_containing(std::string text) {
    std::lock_guard lock(mu_);
    filter_ = std::move(text);
    return *this;
}

// Drops the rules alone. The counters and the path filter stay, and new rules go on from the
// present counts.
void FaultInjector::clear() {
    std::lock_guard lock(mu_);
    rules_.clear();
}

int FaultInjector::calls(pfs_io::Op op) const {
    std::lock_guard lock(mu_);
    return counts_[int(op)];
}

int FaultInjector::failed() const {
    std::lock_guard lock(mu_);
    return failed_;
}

int FaultInjector::before(const pfs_io::Event& ev) {
    std::lock_guard lock(mu_);
    if (!filter_.empty()) {
        std::string path = ev.path ? ev.path : (ev.fd >= 0 ? fd_path(ev.fd) : std::string());
        std::string path2 = ev.path2 ? ev.path2 : "";
        // A call outside the filter leaves before it is counted, so it does not use up a rule's n.
        if (path.find(filter_) == std::string::npos && path2.find(filter_) == std::string::npos) return 0;
    }
    int n = ++counts_[int(ev.op)];
    // The first matching rule in the order of adding decides the error, and the call adds one to
    // failed_ even when several rules match.
    for (const Rule& r : rules_) {
        if (r.op == ev.op && (r.repeat ? n >= r.n : n == r.n)) {
            ++failed_;
            return r.err;
        }
    }
    return 0;
}

// --- CrashRecorder -----------------------------------------------------------

CrashRecorder::CrashRecorder(const std::string& root) {
    // The root is kept absolute, with symlinks resolved and no slash at its end, which is the form
    // relative() compares against.
    root_ = fs::weakly_canonical(fs::absolute(root)).string();
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    if (!fs::is_directory(root_)) throw std::runtime_error("CrashRecorder: no folder " + root_);
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root_).string();
        // This test comes first because is_directory() and is_regular_file() look through a
        // symlink at its target.
        if (it->is_symlink()) continue;
        if (it->is_directory()) {
            names_[rel] = Node{true, -1};
        } else if (it->is_regular_file()) {
            struct stat st{};
            if (::lstat(it->path().c_str(), &st) != 0) continue;
            int id = new_file(Key{st.st_dev, st.st_ino}, read_whole(it->path().string()));
            names_[rel] = Node{false, id};
        }
    }
    synced_names_ = names_;
}

// The id is the index in files_, which never shrinks. When an inode number is used again, live_
// moves on to the new record, while the old one stays for names in synced_names_ that an image may
// still bring back.
int CrashRecorder::new_file(const Key& key, std::string synced) {
    files_.push_back(FileState{std::move(synced), {}});
    int id = int(files_.size()) - 1;
    live_[key] = id;
    return id;
}

// Turns a path into a name below the root, by its text alone: "." and ".." are folded but symlinks
// are not resolved. The root itself gives true with an empty name, which callers that need an
// entry must rule out.
bool CrashRecorder::relative(const char* path, std::string& rel) const {
    if (!path) return false;
    fs::path p(path);
    if (p.is_relative()) p = fs::current_path() / p;
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s == root_) {
        rel.clear();
        return true;
    }
    // The slash test keeps a neighbour out: with the root /tmp/a, the path /tmp/ab shares the
    // first 6 characters but has 'b' where the slash must be.
    if (s.size() <= root_.size() || s.compare(0, root_.size(), root_) != 0 || s[root_.size()] != '/') return false;
    rel = s.substr(root_.size() + 1);
    return true;
}

// "a/b" gives "a", and "a" gives the empty string, the same name relative() gives the root. The
// folder sync relies on the two being equal.
std::string CrashRecorder::parent(const std::string& rel) {
    auto slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// Looks the file up by device and inode, so a descriptor is still matched after its file was
// renamed or removed.
int CrashRecorder::id_of_fd(int fd) const {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return -1;
    auto it = live_.find(Key{st.st_dev, st.st_ino});
    return it == live_.end() ? -1 : it->second;
}

// Enters unknown folders above a name, from the nearest up, as already synced: "a/b/c" adds "a/b",
// then "a". It stops at the first known one.
void CrashRecorder::add_parents(const std::string& rel) {
    for (std::string p = parent(rel); !p.empty(); p = parent(p)) {
        if (names_.count(p)) break;
        names_[p] = Node{true, -1};
        synced_names_[p] = Node{true, -1};
    }
}

void CrashRecorder::adopt_fd(int fd) {
    // A known file must not be read again: its present content may include changes still pending.
    if (id_of_fd(fd) >= 0) return;
    std::string rel;
    std::string path = fd_path(fd);
    if (path.empty() || !relative(path.c_str(), rel) || rel.empty()) return;
    adopt_path(rel);
}

void CrashRecorder::adopt_path(const std::string& rel) {
    std::string full = rel.empty() ? root_ : root_ + "/" + rel;
    struct stat st{};
    // A path that does not exist yet is left alone here, so a file about to be created is not
    // taken as synced; after() records it as an unsynced entry.
    if (::lstat(full.c_str(), &st) != 0 || rel.empty()) return;
    add_parents(rel);
    if (S_ISDIR(st.st_mode)) {
        if (!names_.count(rel)) names_[rel] = synced_names_[rel] = Node{true, -1};
        return;
    }
    if (!S_ISREG(st.st_mode)) return;
    Key key{st.st_dev, st.st_ino};
    auto it = live_.find(key);
    // A known inode under a new name keeps its record with its pending changes; an unknown one
    // starts with its present content as synced.
    int id = it != live_.end() ? it->second : new_file(key, read_whole(full));
    auto n = names_.find(rel);
    if (n == names_.end() || n->second.id != id) {
        // Taken as it is now: it came behind the layer's back.
        names_[rel] = synced_names_[rel] = Node{false, id};
    }
}

// Fails no call. It must run ahead of the change, since afterwards the old content or the replaced
// name could no longer be read from the disk.
int CrashRecorder::before(const pfs_io::Event& ev) {
    std::lock_guard lock(mu_);
    std::string rel;
    using pfs_io::Op;
    switch (ev.op) {
    case Op::create:
    case Op::remove:
    case Op::rmdir:
    case Op::dir_sync:
        if (relative(ev.path, rel)) adopt_path(rel);
        break;
    case Op::rename:
        if (relative(ev.path, rel)) adopt_path(rel);
        // The target may be a file about to be replaced; once known, it can come back in an image
        // where the rename was lost.
        if (relative(ev.path2, rel)) adopt_path(rel);
        break;
    case Op::write:
    case Op::truncate:
    case Op::sync:
        adopt_fd(ev.fd);
        break;
    default:
        break;
    }
    return 0;
}

// Plays one entry change on the given map. The same code serves the present names, the synced
// names and an image's copy, so all of them follow the same rules.
void CrashRecorder::apply(Names& names, const EntryChange& c) {
    switch (c.kind) {
    case EntryKind::create: names[c.rel] = Node{false, c.id}; break;
    case EntryKind::mkdir: names[c.rel] = Node{true, -1}; break;
    case EntryKind::remove:
    case EntryKind::rmdir: {
        names.erase(c.rel);
        // The slash in the prefix limits this to what lies under the name: removing "a" takes
        // "a/x" but leaves "ab".
        std::string prefix = c.rel + "/";
        std::erase_if(names, [&](const auto& kv) { return kv.first.starts_with(prefix); });
        break;
    }
    case EntryKind::rename: {
        auto it = names.find(c.rel);
        if (it == names.end()) break;
        Node node = it->second;
        std::string from = c.rel + "/", to = c.rel2 + "/";
        // The children are copied out under their new names first, since the erase below drops the
        // old ones and whatever lay under the target. Renaming a to b turns "a/x" into "b/x".
        std::vector<std::pair<std::string, Node>> children;
        for (auto& [k, v] : names)
            if (k.starts_with(from)) children.emplace_back(to + k.substr(from.size()), v);
        std::erase_if(names, [&](const auto& kv) {
            return kv.first == c.rel || kv.first.starts_with(from) || kv.first.starts_with(to);
        });
        names[c.rel2] = node;
        for (auto& [k, v] : children) names[k] = v;
        break;
    }
    }
}

void CrashRecorder::after(const pfs_io::Event& ev) {
    std::lock_guard lock(mu_);
    std::string rel, rel2;
    using pfs_io::Op;
    // The present names change at once; the queued copy waits for a folder sync or for an image to
    // replay it.
    auto push = [&](EntryChange c) {
        apply(names_, c);
        entries_.push_back(std::move(c));
    };
    switch (ev.op) {
    case Op::create: {
        if (!relative(ev.path, rel) || rel.empty()) break;
        if (ev.created) {
            struct stat st{};
            if (::fstat(ev.fd, &st) != 0) break;
            add_parents(rel);
            // The record starts empty even if the inode number was seen before, so nothing of an
            // earlier file shows through.
            push({EntryKind::create, rel, {}, new_file(Key{st.st_dev, st.st_ino}, {})});
        } else if (ev.flags & O_TRUNC) {
            int id = id_of_fd(ev.fd);
            // Emptying an existing file on open is a pending change like any other, so an image
            // may still hold the old content.
            if (id >= 0) files_[size_t(id)].pending.push_back({true, 0, {}});
        }
        break;
    }
    case Op::write: {
        int id = id_of_fd(ev.fd);
        if (id < 0) break;
        FileState& f = files_[size_t(id)];
        if (ev.iov) {
            // Each piece of a gathered write reaches the disk, or not, on its own.
            int64_t at = ev.offset;
            for (int i = 0; i < ev.iovcnt; ++i) {
                const iovec& v = ev.iov[i];
                if (v.iov_len == 0) continue;
                f.pending.push_back({false, at, std::string(static_cast<const char*>(v.iov_base), v.iov_len)});
                // Pieces of 4 and 6 bytes written at offset 100 become changes at 100 and 104.
                at += int64_t(v.iov_len);
            }
        } else {
            f.pending.push_back({false, ev.offset, std::string(static_cast<const char*>(ev.data), size_t(ev.length))});
        }
        break;
    }
    case Op::truncate: {
        int id = id_of_fd(ev.fd);
        if (id >= 0) files_[size_t(id)].pending.push_back({true, ev.offset, {}});
        break;
    }
    case Op::sync: {
        int id = id_of_fd(ev.fd);
        if (id < 0) break;
        FileState& f = files_[size_t(id)];
        // The changes are folded in the order they were made, as later ones may overlap earlier
        // ones. Only the data is settled: a new file's entry stays unsynced until a folder sync
        // covers it.
        for (const Change& c : f.pending) {
            if (c.truncate) f.synced.resize(size_t(c.offset), '\0');
            else apply_change(f.synced, c.offset, c.bytes);
        }
        f.pending.clear();
        break;
    }
    case Op::rename: {
        bool in1 = relative(ev.path, rel) && !rel.empty();
        bool in2 = relative(ev.path2, rel2) && !rel2.empty();
        if (in1 && in2) {
            add_parents(rel2);
            push({EntryKind::rename, rel, rel2, -1});
        } else if (in1) {
            // A file that leaves the root is a removal as seen from inside; one that comes in is
            // adopted with its present content as synced.
            push({EntryKind::remove, rel, {}, -1});
        } else if (in2) {
            adopt_path(rel2);
        }
        break;
    }
    case Op::mkdir:
        if (relative(ev.path, rel) && !rel.empty()) {
            add_parents(rel);
            push({EntryKind::mkdir, rel, {}, -1});
        }
        break;
    case Op::remove:
        if (relative(ev.path, rel) && !rel.empty()) push({EntryKind::remove, rel, {}, -1});
        break;
    case Op::rmdir:
        if (relative(ev.path, rel) && !rel.empty()) push({EntryKind::rmdir, rel, {}, -1});
        break;
    case Op::dir_sync: {
        if (!relative(ev.path, rel)) break;
        // The folder's changes reach the disk, and with them every change made before.
        size_t last = 0;
        for (size_t i = 0; i < entries_.size(); ++i) {
            const EntryChange& c = entries_[i];
            if (parent(c.rel) == rel || (c.kind == EntryKind::rename && parent(c.rel2) == rel)) last = i + 1;
        }
        // With the queue a/x, b/y, a/z, a sync of b gives last = 2: a/x and b/y become synced and
        // a/z stays queued. When no entry belongs to the folder, last is 0 and nothing moves.
        for (size_t i = 0; i < last; ++i) apply(synced_names_, entries_[i]);
        entries_.erase(entries_.begin(), entries_.begin() + std::ptrdiff_t(last));
        break;
    }
    default:
        break;
    }
}

// Records of removed files are counted too.
int CrashRecorder::unsynced_changes() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const FileState& f : files_) n += int(f.pending.size());
    return n;
}

int CrashRecorder::unsynced_entries() const {
    std::lock_guard lock(mu_);
    return int(entries_.size());
}

void CrashRecorder::build_image(const std::string& dest, const CrashOptions& opts) const {
    std::lock_guard lock(mu_);
    // The seed alone drives the choices, so the same recorded state, seed and options give the
    // same image.
    std::mt19937 rng(opts.seed);
    auto coin = [&] { return (rng() & 1u) != 0; };

    Names names = synced_names_;
    if (!opts.lose_unsynced && !entries_.empty()) {
        // With 3 queued entries this keeps 0 to 3 of them, always from the front, so no later
        // entry appears without the earlier ones.
        size_t keep = size_t(rng() % (entries_.size() + 1));
        for (size_t i = 0; i < keep; ++i) apply(names, entries_[i]);
    }

    std::map<int, std::string> contents;
    for (const auto& [rel, node] : names) {
        // Content is built once per id, so names that share a file get the same bytes rather than
        // separate draws.
        if (node.dir || contents.count(node.id)) continue;
        const FileState& f = files_[size_t(node.id)];
        std::string content = f.synced;
        if (!opts.lose_unsynced) {
            for (const Change& c : f.pending) {
                // Each change is drawn by itself, so a later write can survive an earlier one that
                // is lost; a gap left that way reads as zeros.
                if (!coin()) continue;
                if (c.truncate) {
                    content.resize(size_t(c.offset), '\0');
                } else if (!opts.torn) {
                    apply_change(content, c.offset, c.bytes);
                } else {
                    // Sectors of 512 bytes reach the disk whole or not at all.
                    int64_t pos = c.offset, end = c.offset + int64_t(c.bytes.size());
                    while (pos < end) {
                        // A write of 600 bytes at 500 is cut into 500-512, 512-1024 and 1024-1100,
                        // each with its own draw.
                        int64_t next = std::min(end, (pos / 512 + 1) * 512);
                        if (coin())
                            apply_change(content, pos, c.bytes.substr(size_t(pos - c.offset), size_t(next - pos)));
                        pos = next;
                    }
                }
            }
        }
        contents[node.id] = std::move(content);
    }

    fs::create_directories(dest);
    for (const auto& [rel, node] : names) {
        fs::path p = fs::path(dest) / rel;
        if (node.dir) {
            fs::create_directories(p);
            continue;
        }
        // A kept file may lie in a folder that has no entry of its own in the map.
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        const std::string& c = contents[node.id];
        out.write(c.data(), std::streamsize(c.size()));
        if (!out) throw std::runtime_error("CrashRecorder: cannot write " + p.string());
    }
}

// --- ScopedIoHook ------------------------------------------------------------

ScopedIoHook::ScopedIoHook(std::initializer_list<pfs_io::IoHook*> hooks)
    : hooks_(hooks), previous_(pfs_io::current_hook()) {
    // The hook that was active is noted before this one takes its place, and is not called
    // meanwhile. Nested scopes must end in reverse order, and the listed hooks must outlive the
    // scope, which does not own them.
    pfs_io::set_hook(this);
}

ScopedIoHook::~ScopedIoHook() { pfs_io::set_hook(previous_); }

// Hooks listed after the one that fails do not get this call, so their counts do not move.
int ScopedIoHook::before(const pfs_io::Event& ev) {
    for (pfs_io::IoHook* h : hooks_)
        if (int err = h->before(ev)) return err;
    return 0;
}

void ScopedIoHook::after(const pfs_io::Event& ev) {
    for (pfs_io::IoHook* h : hooks_) h->after(ev);
}

}  // namespace testing_support
