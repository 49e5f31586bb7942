// B-tree files: creating, opening, flushing and closing; lookups, walks and
// the debugging prints.
#include "QRNPFSBTreeInternal.h"

#include "QRNError.h"
#include "QRNPFSError.h"
#include "QRNPFSFileIo.h"
#include "QRNPFSLog.h"
#include "QRNPFSPageMem.h"
#include "QRNPFSSharedMem.h"
#include "QRNTrace.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

using namespace bt;

namespace {

constexpr int MAX_DEPTH = 64;  // far beyond any real tree: a deeper descent is a loop

bool check_key(const void* key) {
    if (bt_string_size(bt_string_length(key)) > KEY_STRING_MAX || bt_string_length(key) < 0) {
        err_prog(__FILE__, __LINE__, "Key is too long");
        return false;
    }
    return true;
}

// Pins the leaf that holds (or would hold) key K.
Pin descend(const bt_desc* t, const unsigned char* k, int klen) {
    int p = t->root;
    for (int depth = 0; depth < MAX_DEPTH; ++depth) {
        Pin pin = fix_sound_page(t, p);
        if (!pin) return pin;
        const unsigned char* f = pin.frame();
        // The header and the directory of a page of about a hundred items,
        // fetched together (the search's first probes read the directory).
        for (int line = 64; line < 256; line += 64) __builtin_prefetch(f + line);
        if (leaf_flag(f) == 1) return pin;
        if (n_items(f) == 0) {
            report_corrupt(t, p, "empty internal page");
            return Pin();
        }
        if (*pin.mark() == 1) {
            p = sound_child(f, k, klen);
            continue;
        }
        const int ci = search_child(t, p, f, k, klen);
        Item it;
        if (ci < 0 || !get_item(t, p, f, ci, &it)) return Pin();
        p = it.child;
    }
    report_corrupt(t, p, "tree too deep");
    return Pin();
}

int find(bt_desc* t, const void* key, void* data, int capacity, int* found) {
    *found = 0;
    if (!check_key(key)) return -1;
    const unsigned char* k = bt_string_bytes(key);
    const int klen = bt_string_length(key);
    Pin leaf = descend(t, k, klen);
    if (!leaf) return -1;
    bool hit = false;
    const int i = *leaf.mark() == 1 ? search_position_sound(leaf.frame(), k, klen, &hit)
                                    : search_position(t, leaf.page(), leaf.frame(), k, klen, &hit);
    if (i < 0) return -1;
    if (!hit) return 0;
    if (data) {
        Item it;
        if (!get_item(t, leaf.page(), leaf.frame(), i, &it)) return -1;
        const int len = bt_string_length(it.data);
        if (int64_t(len) + 4 > capacity) {
            err_prog(__FILE__, __LINE__, "The data buffer is too small (%d bytes for %d)", capacity, len + 4);
            return -1;
        }
        std::memcpy(data, it.data, size_t(len) + 4);
    }
    *found = 1;
    return 0;
}

}  // namespace

int bt_begin() { return pc_start(); }
void bt_end() { pc_stop(); }

int bt_create(const char* path) {
    bt_desc t{0, nullptr, nullptr, 0};
    t.file = pc_open(path, 0, 1, nullptr, nullptr);
    if (!t.file) return -1;
    int rc = -1;
    do {
        if (ensure_pages(&t, BT_FIRST_ROOT) != 0) break;
        {
            Pin header(&t, 0, true);
            if (!header || header.modify() != 0) break;
            std::memset(header.frame(), 0, PAGE);
        }
        bool ok = true;
        for (int p = BITMAP_FIRST; ok && p < BITMAP_FIRST + BITMAP_PAGES; ++p) {
            Pin bm(&t, p, true);
            ok = bm && bm.modify() == 0;
            if (ok) std::memset(bm.frame(), 0xFF, PAGE);
        }
        for (int p = 0; ok && p < BT_FIRST_ROOT; ++p) ok = set_page_free(&t, p, false) == 0;
        if (!ok) break;
        const int root = first_free_page(&t);
        if (root < 0 || format_page(&t, root, 1) != 0 || write_header(&t, root) != 0) break;
        rc = 0;
    } while (false);
    if (pc_close(t.file) != 0) rc = -1;
    return rc;
}

bt_desc* bt_open(const char* path, int read_only, int kind) {
    void* mem = shm_alloc(sizeof(bt_desc));
    if (!mem) return nullptr;
    auto* t = new (mem) bt_desc{0, nullptr, nullptr, int32_t(kind)};
    t->file = pc_open(path, read_only, 0, bt_secured_change_callback, t);
    if (t->file && read_root(t) == 0) return t;
    if (t->file) pc_close(t->file);
    shm_free(mem);
    return nullptr;
}

int bt_set_log(bt_desc* tree, log_desc* log) {
    tree->log = log;
    return 0;
}

int bt_flush(bt_desc* tree) {
    if (refuse_if_broken()) return -1;
    // The page images of every modified page lie in the log: they must be on
    // the disk before the pages are, or a crash during the flush could leave
    // pages that no record can take back.
    if (tree->log && log_sync() != 0) return -1;
    return pc_flush(tree->file);
}

int bt_close(bt_desc* tree) {
    int rc = 0;
    if (bt_broken()) {
        pc_discard(tree->file, 0);  // half-applied pages never reach the disk
    } else if (bt_flush(tree) != 0) {
        // What was not written is in the synced log (or the log failed and
        // the engine stops): nothing is lost by closing.
        rc = -1;
        pc_discard(tree->file, 0);
    }
    if (pc_close(tree->file) != 0) rc = -1;
    shm_free(tree);
    return rc;
}

int bt_lookup(bt_desc* tree, const void* key, void* data, int capacity, int* found) {
    if (!data) {
        err_prog(__FILE__, __LINE__, "The data buffer is too small (%d bytes for %d)", 0, 4);
        return -1;
    }
    return find(tree, key, data, capacity, found);
}

int bt_exists(bt_desc* tree, const void* key, int* found) { return find(tree, key, nullptr, 0, found); }

int bt_walk(bt_desc* tree, const void* prefix, bt_walk_fn fn, void* user) {
    if (!check_key(prefix)) return -1;
    const unsigned char* pk = bt_string_bytes(prefix);
    const int plen = bt_string_length(prefix);
    // The matching keys are one run that starts at the first key not below
    // the prefix: descend to it, then walk forward leaf by leaf.
    struct Level {
        Pin pin;
        int index;
    };
    std::vector<Level> path;
    int p = tree->root;
    int i = 0;
    for (;;) {
        if (int(path.size()) >= MAX_DEPTH) {
            report_corrupt(tree, p, "tree too deep");
            return -1;
        }
        Pin pin = fix_sound_page(tree, p);
        if (!pin) return -1;
        const unsigned char* f = pin.frame();
        if (leaf_flag(f) == 1) {
            bool found = false;
            i = search_position(tree, p, f, pk, plen, &found);
            if (i < 0) return -1;
            path.push_back({std::move(pin), i});
            break;
        }
        if (n_items(f) == 0) {
            report_corrupt(tree, p, "empty internal page");
            return -1;
        }
        const int ci = search_child(tree, p, f, pk, plen);
        Item it;
        if (ci < 0 || !get_item(tree, p, f, ci, &it)) return -1;
        path.push_back({std::move(pin), ci});
        p = it.child;
    }
    for (;;) {
        Level& leaf = path.back();
        const unsigned char* f = leaf.pin.frame();
        for (; leaf.index < n_items(f); ++leaf.index) {
            Item it;
            if (!get_item(tree, leaf.pin.page(), f, leaf.index, &it)) return -1;
            if (prefix_compare(it.kbytes(), it.klen, pk, plen) != 0) return 0;
            if (fn(it.key, it.data, user) < 0) return -1;
        }
        // Next leaf: up to the first level with an item to the right, then
        // down its leftmost edge.
        path.pop_back();
        while (!path.empty() && path.back().index + 1 >= n_items(path.back().pin.frame())) path.pop_back();
        if (path.empty()) return 0;
        Level* top = &path.back();
        top->index++;
        for (;;) {
            Item it;
            if (!get_item(tree, top->pin.page(), top->pin.frame(), top->index, &it)) return -1;
            if (int(path.size()) >= MAX_DEPTH) {
                report_corrupt(tree, it.child, "tree too deep");
                return -1;
            }
            Pin pin = fix_sound_page(tree, it.child);
            if (!pin) return -1;
            const bool is_leaf = leaf_flag(pin.frame()) == 1;
            if (!is_leaf && n_items(pin.frame()) == 0) {
                report_corrupt(tree, it.child, "empty internal page");
                return -1;
            }
            path.push_back({std::move(pin), 0});
            top = &path.back();
            if (is_leaf) break;
        }
    }
}

namespace {

// The whole check walks the internal pages from the root and leaves the
// leaves, nearly all of a table's pages, for a second pass in the order of
// the file, read in runs of pages: a table is read in large runs rather than
// page by page in key order.
//
// The range a leaf's keys must lie in is [lo, hi) of the separators of the
// pages above it. In key order the hi of each leaf is the lo of the next
// (both are the one separator of the lowest page above the two that parts
// them), so each separator is kept once: the k-th leaf listed (in key order)
// lies in [sep k, sep k + 1).
//
// What the check keeps lives in page frames of the engine's frame pool
// (taken and given back) or in arrays sized once: on a table of a million
// items, memory the process touches for the first time costs more than the
// checks themselves.
constexpr uint32_t UNBOUNDED = 0xFFFFFFFF;

// The separators' bytes, page-form strings packed into frames; a separator
// is named by its frame's index times PAGE plus its offset in the frame.
class KeyArena {
public:
    KeyArena() = default;
    KeyArena(const KeyArena&) = delete;
    KeyArena& operator=(const KeyArena&) = delete;
    ~KeyArena() {
        for (unsigned char* f : frames_) pmem_free(f);
    }
    // The name of a copy of page-form string `str`, UNBOUNDED for none, or
    // -1 when no frame could be had (reported by the frame pool).
    int64_t keep(const unsigned char* str) {
        if (!str) return UNBOUNDED;
        const uint32_t size = 4 + load_u32le(str);
        if (used_ + size > uint32_t(PAGE)) {
            auto* f = static_cast<unsigned char*>(pmem_alloc());
            if (!f) return -1;
            frames_.push_back(f);
            used_ = 0;
        }
        const uint32_t name = uint32_t(frames_.size() - 1) * PAGE + used_;
        std::memcpy(frames_.back() + used_, str, size);
        used_ += size;
        return name;
    }
    const unsigned char* at(uint32_t name) const { return frames_[name / PAGE] + name % PAGE; }

private:
    std::vector<unsigned char*> frames_;
    uint32_t used_ = PAGE;  // in the last frame
};

// What the check knows of each page, by page number: not reached, reached
// (and not listed), or listed as the k-th leaf in key order: k while the
// leaf is to be read past the cache, CACHED - k once it is found cached (it
// is checked as it is cached). One array serves as the pages reached, the
// leaves listed and their order in the file.
constexpr int32_t UNSEEN = -1;
constexpr int32_t REACHED = -2;
constexpr int32_t CACHED = -3;

struct CheckState {
    std::vector<int32_t> slot;
    int leaf_depth = -1;
    size_t listed = 0;            // leaves listed for check_leaves
    std::vector<uint32_t> seps;   // their bounds: listed + 1 separators (UNBOUNDED: none)
    int last_leaf = -1;           // the highest page number among them
    KeyArena keys;
    // What a read-through of the file proved of each page as it passed:
    // empty for none; else, by page number, SOUND_EMPTY for a sound leaf
    // without items, the name of a copy of the first key of a sound leaf,
    // or NOT_PROVEN; `last` holds the copies of their last keys.
    std::vector<uint32_t> first, last;
    KeyArena passed_keys;

    explicit CheckState(const bt_desc* t) : slot(size_t(std::max(pc_pages(t->file), 0)), UNSEEN) {
        // A sound table cannot list more leaves than it has pages: no array grows.
        seps.reserve(slot.size() + 2);
    }
    // Page p (in range) is reached: false when it was reached before.
    bool reached(int p) {
        // Only a damaged table names a page past the end of its file.
        if (size_t(p) >= slot.size()) slot.resize(size_t(p) + 1, UNSEEN);
        if (slot[size_t(p)] != UNSEEN) return false;
        slot[size_t(p)] = REACHED;
        return true;
    }
    // Lists reached leaf `page`, whose keys lie in [lo, hi) (null: unbounded).
    bool list(int page, const Item* lo, const Item* hi) {
        if (listed == 0) {
            const int64_t name = keys.keep(lo ? lo->key : nullptr);
            if (name < 0) return false;
            seps.push_back(uint32_t(name));
        }
        const int64_t name = keys.keep(hi ? hi->key : nullptr);
        if (name < 0) return false;
        seps.push_back(uint32_t(name));
        slot[size_t(page)] = int32_t(listed++);
        last_leaf = std::max(last_leaf, page);
        return true;
    }
    // A bound of the k-th leaf listed: the page-form string, null for none.
    const unsigned char* lo(size_t k) const { return seps[k] == UNBOUNDED ? nullptr : keys.at(seps[k]); }
    const unsigned char* hi(size_t k) const { return seps[k + 1] == UNBOUNDED ? nullptr : keys.at(seps[k + 1]); }
};

constexpr uint32_t NOT_PROVEN = 0xFFFFFFFF;
constexpr uint32_t SOUND_EMPTY = 0xFFFFFFFE;

// Page p is reached from its parent: in range, reached once, in use.
bool reach(bt_desc* t, int p, CheckState* s) {
    if (!page_in_range(t, p)) return false;
    if (!s->reached(p)) {
        report_corrupt(t, p, "page reached twice");
        return false;
    }
    const int free = page_is_free(t, p);
    if (free < 0) return false;
    if (free == 1) {
        report_corrupt(t, p, "page marked free in the allocation bitmap");
        return false;
    }
    return true;
}

// The keys of page f (from `lowest` on) lie in [lo, hi) (unset: unbounded).
bool keys_in_range(bt_desc* t, int p, const unsigned char* f, int lowest, const unsigned char* lo, int lo_len,
                   bool has_lo, const unsigned char* hi, int hi_len, bool has_hi) {
    const int n = n_items(f);
    if (n <= lowest) return true;
    Item it;
    if (has_lo) {
        if (!get_item(t, p, f, lowest, &it)) return false;
        if (compare(it.kbytes(), it.klen, lo, lo_len) < 0) {
            report_corrupt(t, p, "a key below the range of its parent page");
            return false;
        }
    }
    if (has_hi) {
        if (!get_item(t, p, f, n - 1, &it)) return false;
        if (compare(it.kbytes(), it.klen, hi, hi_len) >= 0) {
            report_corrupt(t, p, "a key above the range of its parent page");
            return false;
        }
    }
    return true;
}

// A page at the leaf depth: a leaf whose keys lie in its range.
bool check_leaf(bt_desc* t, const Pin& pin, const unsigned char* lo, int lo_len, bool has_lo,
                const unsigned char* hi, int hi_len, bool has_hi) {
    const unsigned char* f = pin.frame();
    if (leaf_flag(f) != 1) {
        report_corrupt(t, pin.page(), "leaves at different depths");
        return false;
    }
    return keys_in_range(t, pin.page(), f, 0, lo, lo_len, has_lo, hi, hi_len, has_hi);
}

// Checks page p and the pages above the leaf depth below it; its keys must
// lie in [lo, hi) (null: unbounded). Item 0 of an internal page stands for
// the lowest key of its range and is not compared. The pages at the leaf
// depth, once it is known, are listed for check_leaves.
int check_subtree(bt_desc* t, int p, int depth, const Item* lo, const Item* hi, CheckState* s) {
    if (depth >= MAX_DEPTH) {
        report_corrupt(t, p, "tree too deep");
        return -1;
    }
    if (!reach(t, p, s)) return -1;
    Pin pin = fix_sound_page(t, p);
    if (!pin) return -1;
    const unsigned char* f = pin.frame();
    const int n = n_items(f);
    const bool leaf = leaf_flag(f) == 1;
    if (!leaf && n == 0) {
        report_corrupt(t, p, "empty internal page");
        return -1;
    }
    if (leaf) {
        // The first leaf met, at the end of the leftmost descent, sets the
        // depth of every leaf; a leaf met above it is at another depth.
        if (s->leaf_depth < 0) s->leaf_depth = depth;
        if (s->leaf_depth != depth) {
            report_corrupt(t, p, "leaves at different depths");
            return -1;
        }
        return check_leaf(t, pin, lo ? lo->kbytes() : nullptr, lo ? lo->klen : 0, lo != nullptr,
                          hi ? hi->kbytes() : nullptr, hi ? hi->klen : 0, hi != nullptr)
                   ? 0
                   : -1;
    }
    if (s->leaf_depth >= 0 && depth >= s->leaf_depth) {
        report_corrupt(t, p, "leaves at different depths");
        return -1;
    }
    if (!keys_in_range(t, p, f, 1, lo ? lo->kbytes() : nullptr, lo ? lo->klen : 0, lo != nullptr,
                       hi ? hi->kbytes() : nullptr, hi ? hi->klen : 0, hi != nullptr))
        return -1;
    Item it, next;
    if (!get_item(t, p, f, 0, &it)) return -1;
    for (int i = 0; i < n; ++i) {
        if (i + 1 < n && !get_item(t, p, f, i + 1, &next)) return -1;
        const Item* clo = i == 0 ? lo : &it;
        const Item* chi = i + 1 < n ? &next : hi;
        if (s->leaf_depth >= 0 && depth + 1 == s->leaf_depth) {
            if (!reach(t, it.child, s) || !s->list(it.child, clo, chi)) return -1;
        } else if (check_subtree(t, it.child, depth + 1, clo, chi, s) != 0) {
            return -1;
        }
        it = next;
    }
    return 0;
}

// Leaf p, the k-th listed, through the cache as a lookup meets it: what is
// wrong with it is reported.
bool check_listed(bt_desc* t, const CheckState& s, int p, size_t k) {
    Pin pin = fix_sound_page(t, p);
    if (!pin) return false;
    const unsigned char *lo = s.lo(k), *hi = s.hi(k);
    return check_leaf(t, pin, lo ? bt_string_bytes(lo) : nullptr, lo ? bt_string_length(lo) : 0, lo != nullptr,
                      hi ? bt_string_bytes(hi) : nullptr, hi ? bt_string_length(hi) : 0, hi != nullptr);
}

// What fix_sound_page and check_leaf prove of leaf p, the k-th listed, read
// into frame f, telling only whether it all holds.
bool leaf_sound(const unsigned char* f, const CheckState& s, int p, size_t k) {
    if (!page_is_sound(f, p) || leaf_flag(f) != 1) return false;
    const int n = n_items(f);
    if (n == 0) return true;
    // A sound leaf's offsets and lengths are proven: its keys are read as they lie.
    const auto key = [f](int i) { return f + HDR + load_u16le(f + HDR + 4 * i); };
    const unsigned char *lo = s.lo(k), *hi = s.hi(k);
    if (lo) {
        const unsigned char* first = key(0);
        if (compare(bt_string_bytes(first), bt_string_length(first), bt_string_bytes(lo), bt_string_length(lo)) < 0)
            return false;
    }
    if (hi) {
        const unsigned char* last = key(n - 1);
        if (compare(bt_string_bytes(last), bt_string_length(last), bt_string_bytes(hi), bt_string_length(hi)) >= 0)
            return false;
    }
    return true;
}

// Whether leaf p, the k-th listed, which the read-through proved sound,
// lies in its range: the rest of what leaf_sound proves.
bool passed_in_range(const CheckState& s, int p, size_t k) {
    const uint32_t first = s.first[size_t(p)];
    if (first == SOUND_EMPTY) return true;
    const unsigned char *lo = s.lo(k), *hi = s.hi(k);
    if (lo) {
        const unsigned char* f = s.passed_keys.at(first);
        if (compare(bt_string_bytes(f), bt_string_length(f), bt_string_bytes(lo), bt_string_length(lo)) < 0)
            return false;
    }
    if (hi) {
        const unsigned char* l = s.passed_keys.at(s.last[size_t(p)]);
        if (compare(bt_string_bytes(l), bt_string_length(l), bt_string_bytes(hi), bt_string_length(hi)) >= 0)
            return false;
    }
    return true;
}

// The listed leaf at page p of the slots: k for the k-th listed, cached or
// not; -1 for a page that is no listed leaf.
inline int64_t leaf_at(const std::vector<int32_t>& slot, int p) {
    const int32_t v = slot[size_t(p)];
    return v >= 0 ? v : (v <= CACHED ? int64_t(CACHED) - v : -1);
}

// The leaves that are not cached are checked block by block of BLOCK pages,
// each thread taking the next block not yet taken, so that the threads end
// together however fast each goes. Each run of nearby pages of a block is
// read in one read into frames of the thread's own, which stay in the
// processor's cache, and its leaves are checked there without being cached.
// Nothing is reported (the checks run on several threads): a thread stops
// at the first leaf it finds not sound, or not read whole, after lowering
// `failed` to its page; a block past `failed` is not checked at all. Blocks
// are taken in the order of the file, so every leaf before the lowest page
// in `failed` was found sound.
constexpr int BLOCK = 4 * PC_READ_AHEAD_MAX;

struct Blocks {
    std::atomic<int> next{0};
    std::atomic<int> failed{std::numeric_limits<int>::max()};
    int end = 0;  // past the last leaf
};

struct Share {
    unsigned char* frames[PC_READ_AHEAD_MAX] = {};
};

void lower(std::atomic<int>* v, int to) {
    int now = v->load(std::memory_order_relaxed);
    while (to < now && !v->compare_exchange_weak(now, to, std::memory_order_relaxed)) {
    }
}

void check_share(const bt_desc* t, const CheckState* s, Blocks* blocks, const Share* sh) {
    const std::vector<int32_t>* slot = &s->slot;
    const auto listed = [&](int p) { return (*slot)[size_t(p)] >= 0; };
    for (;;) {
        const int64_t start = int64_t(blocks->next.fetch_add(1, std::memory_order_relaxed)) * BLOCK;
        if (start >= blocks->end || start > blocks->failed.load(std::memory_order_relaxed)) return;
        const int end = int(std::min<int64_t>(start + BLOCK, blocks->end));
        int p = int(start);
        while (p < end && !listed(p)) ++p;
        while (p < end) {
            // The run ends at the last listed page within reach of one read.
            const int first = p;
            int last = p, next = p + 1;
            for (; next < end && next < first + PC_READ_AHEAD_MAX; ++next)
                if (listed(next)) last = next;
            while (next < end && !listed(next)) ++next;
            const int64_t got = pc_read_uncached(t->file, first, last + 1 - first, sh->frames);
            for (int q = first; q <= last; ++q) {
                if (!listed(q)) continue;
                const size_t k = size_t((*slot)[size_t(q)]);
                // The bounds of the leaves a little ahead, scattered over the
                // frames in key order, are fetched meanwhile.
                if (q + 4 <= last && listed(q + 4)) {
                    const size_t ahead = size_t((*slot)[size_t(q + 4)]);
                    if (const unsigned char* b = s->lo(ahead)) __builtin_prefetch(b);
                    if (const unsigned char* b = s->hi(ahead)) __builtin_prefetch(b);
                }
                if (got < int64_t(q + 1 - first) * PAGE || !leaf_sound(sh->frames[q - first], *s, q, k)) {
                    lower(&blocks->failed, q);
                    return;
                }
            }
            p = next;
        }
    }
}

// The threads the leaves not cached are shared among: as many as the
// processors this process may run on, at most MAX_SHARES, each with at
// least MIN_SHARE leaves; only the caller while an I/O hook is in force, as
// a hook need not bear calls from several threads.
constexpr int MAX_SHARES = 4;
constexpr size_t MIN_SHARE = 512;

// Where the helping threads run. A new thread starts on its creator's
// processor, and the system moves it to an idle one only after some
// milliseconds, about as long as the whole check takes: two threads left on
// one processor check no faster than one, and a thread let free after it
// was placed is as often moved back beside another. So each helping thread
// is made on a processor of its own, the next ones of the set after the
// caller's, and stays there for its share, a few milliseconds; one that
// lands on a busy processor only takes fewer blocks.
struct Placement {
    int cpus[MAX_SHARES] = {};  // cpus[i]: where share i runs (i >= 1)
    bool known = false;
};

int share_count(size_t leaves, Placement* where) {
    if (pfs_io::current_hook()) return 1;
    int cpus = 1;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) cpus = CPU_COUNT(&allowed);
    const int count = int(std::clamp<size_t>(leaves / MIN_SHARE, 1, size_t(std::clamp(cpus, 1, MAX_SHARES))));
    const int own = sched_getcpu();
    if (count < 2 || own < 0 || own >= CPU_SETSIZE || !CPU_ISSET(own, &allowed)) return count;
    // The processors of the set in order, from the one after the caller's on,
    // round to the start.
    int found = 1;
    for (int c = (own + 1) % CPU_SETSIZE; found < count && c != own; c = (c + 1) % CPU_SETSIZE)
        if (CPU_ISSET(c, &allowed)) where->cpus[found++] = c;
    where->known = found == count;
    return count;
}

// A helping thread: its share of the blocks, with the state it checks.
struct Helper {
    const bt_desc* t = nullptr;
    const CheckState* s = nullptr;
    Blocks* blocks = nullptr;
    const Share* share = nullptr;
    pthread_t id{};
    bool running = false;
};

void* run_helper(void* arg) {
    const Helper* h = static_cast<const Helper*>(arg);
    check_share(h->t, h->s, h->blocks, h->share);
    return nullptr;
}

// Starts h on processor `cpu` (-1: where the system puts it); false when no
// thread could be had.
bool start_helper(Helper* h, int cpu) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool placed = false;
    if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        placed = pthread_attr_setaffinity_np(&attr, sizeof one, &one) == 0;
    }
    h->running = pthread_create(&h->id, &attr, run_helper, h) == 0;
    pthread_attr_destroy(&attr);
    if (!h->running && placed) return start_helper(h, -1);  // the processor refused: anywhere
    return h->running;
}

// The helping threads, joined when it ends.
struct Helpers {
    Helper h[MAX_SHARES];
    Helpers() = default;
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;
    ~Helpers() {
        for (Helper& x : h)
            if (x.running) pthread_join(x.id, nullptr);
    }
};

// The listed leaves in the order of the file. Those not cached are read past
// the cache and checked quietly, shared among threads; a leaf that is cached
// (changed and not yet written, say) is checked as it is cached. The first
// leaf found wrong, and every leaf after it, is then checked again through
// the cache, as a lookup would meet it, which reports what is wrong with it:
// the report names the same page in the same words as one thread checking
// every leaf through the cache in the order of the file.
int check_leaves(bt_desc* t, CheckState* s) {
    if (s->listed == 0) return 0;
    // The leaves are placed by page number: the cached ones are met in the
    // order of the file.
    std::vector<int32_t>& slot = s->slot;
    std::vector<int> cached;
    for (int p = 0; p <= s->last_leaf; ++p) {
        if (slot[size_t(p)] >= 0 && pc_cached(t->file, p)) {
            slot[size_t(p)] = CACHED - slot[size_t(p)];
            cached.push_back(p);
        }
    }
    // The leaves the read-through proved sound as it passed are read no
    // more: their ranges are checked here, in the order of the file, and
    // they are left out of the blocks. The first out of its range, and every
    // leaf after it, is checked again through the cache below.
    int first_wrong_passed = std::numeric_limits<int>::max();
    size_t passed = 0;
    if (!s->first.empty()) {
        for (int p = 0; p <= s->last_leaf && size_t(p) < s->first.size(); ++p) {
            const int32_t k = slot[size_t(p)];
            if (k < 0 || s->first[size_t(p)] == NOT_PROVEN) continue;
            if (!passed_in_range(*s, p, size_t(k))) {
                first_wrong_passed = p;
                break;
            }
            slot[size_t(p)] = CACHED - k;  // not read again, its place kept
            ++passed;
        }
    }
    Blocks blocks;
    blocks.end = s->last_leaf + 1;
    blocks.failed = first_wrong_passed;
    const size_t left = s->listed - cached.size() - passed;
    Placement where;
    const int count = left == 0 ? 0 : share_count(left, &where);
    struct Shares {
        Share s[MAX_SHARES];
        ~Shares() {
            for (const Share& sh : s)
                for (unsigned char* f : sh.frames) pmem_free(f);
        }
    } shares;
    for (int i = 0; i < count; ++i)
        for (unsigned char*& f : shares.s[i].frames)
            if (!(f = static_cast<unsigned char*>(pmem_alloc()))) return -1;  // reported by the frame pool
    if (count > 0) {
        Helpers helpers;
        for (int i = 1; i < count; ++i) {
            Helper& h = helpers.h[i];
            h.t = t;
            h.s = s;
            h.blocks = &blocks;
            h.share = &shares.s[i];
            // No thread to be had: fewer threads share the blocks.
            if (!start_helper(&h, where.known ? where.cpus[i] : -1)) break;
        }
        check_share(t, s, &blocks, &shares.s[0]);
    }
    const int first_wrong = blocks.failed.load();
    // The cached leaves before it, as they are cached.
    for (const int p : cached) {
        if (p >= first_wrong) break;
        if (!check_listed(t, *s, p, size_t(leaf_at(slot, p)))) return -1;
    }
    if (first_wrong > s->last_leaf) return 0;
    // From the first leaf found wrong on, every leaf through the cache, each
    // run of nearby pages read ahead in one gathered read.
    int ahead_end = 0;
    for (int p = first_wrong; p <= s->last_leaf; ++p) {
        const int64_t k = leaf_at(slot, p);
        if (k < 0) continue;
        if (p >= ahead_end) {
            int last = p;
            for (int q = p + 1; q <= s->last_leaf && q < p + PC_READ_AHEAD_MAX; ++q)
                if (leaf_at(slot, q) >= 0) last = q;
            ahead_end = last + 1;
            pc_read_ahead(t->file, p, ahead_end - p);
        }
        if (!check_listed(t, *s, p, size_t(k))) return -1;
    }
    return 0;
}

// The check reads every page: the inner pages one by one in the order of
// the tree, then the leaves in runs in the order of the file, on several
// threads. Out of the system's cache each inner page would be a seek of its
// own, and the threads' runs would break the system's reading ahead; so a
// file that is not in the system's cache is first read through once in the
// order of the file, in runs of pages into frames of its own, as `cat`
// would read it, and then checked from the system's cache. The leaves are
// checked as they pass, but for their ranges, which the tree gives later:
// the leaf check then reads none it proved sound, and the reading hides
// the checking. A hint: a read that fails ends it, and the check meets (and
// reports) the failure itself.
// Not while an I/O hook is in force (its reads would be the hook's), nor
// for a file of more than half the machine's memory, which the system's
// cache might not keep until the check reads it again.
void read_through(const bt_desc* t, CheckState* s) {
    if (pfs_io::current_hook() || pc_in_system_cache(t->file)) return;
    const long memory_pages = ::sysconf(_SC_PHYS_PAGES), memory_page = ::sysconf(_SC_PAGESIZE);
    if (memory_pages > 0 && memory_page > 0 &&
        int64_t(pc_pages(t->file)) * PC_PAGE_SIZE > int64_t(memory_pages) / 2 * memory_page)
        return;
    struct Frames {
        unsigned char* f[PC_READ_AHEAD_MAX] = {};
        ~Frames() {
            for (unsigned char* x : f) pmem_free(x);
        }
    } frames;
    for (unsigned char*& f : frames.f)
        if (!(f = static_cast<unsigned char*>(pmem_alloc()))) return;
    const int pages = pc_pages(t->file);
    s->first.assign(size_t(pages), NOT_PROVEN);
    s->last.assign(size_t(pages), NOT_PROVEN);
    bool keeping = true;  // while the copies of keys find room
    pc_read_sequentially(t->file, true);
    for (int p = 0; p < pages; p += PC_READ_AHEAD_MAX) {
        const int n = std::min(PC_READ_AHEAD_MAX, pages - p);
        if (pc_read_uncached(t->file, p, n, frames.f) != int64_t(n) * PC_PAGE_SIZE) break;
        // Each sound leaf as it passes: what leaf_sound proves of it but its
        // range, which the tree gives later.
        for (int i = 0; i < n && keeping; ++i) {
            const unsigned char* f = frames.f[i];
            if (!page_is_sound(f, p + i) || leaf_flag(f) != 1) continue;
            const int items = n_items(f);
            if (items == 0) {
                s->first[size_t(p + i)] = SOUND_EMPTY;
                continue;
            }
            const auto key = [f](int k) { return f + HDR + load_u16le(f + HDR + 4 * k); };
            const int64_t first = s->passed_keys.keep(key(0));
            const int64_t last = first < 0 ? -1 : s->passed_keys.keep(key(items - 1));
            if (last < 0) {
                keeping = false;  // reported by the frame pool; the rest is read again
                break;
            }
            s->first[size_t(p + i)] = uint32_t(first);
            s->last[size_t(p + i)] = uint32_t(last);
        }
    }
    pc_read_sequentially(t->file, false);
}

struct Stat {
    int64_t nodes = 0, total = 0;
    int min = std::numeric_limits<int>::max(), max = 0;
};

int stat_page(bt_desc* t, int p, int depth, Stat* s) {
    if (depth >= MAX_DEPTH) {
        report_corrupt(t, p, "tree too deep");
        return -1;
    }
    Pin pin = fix_sound_page(t, p);
    if (!pin) return -1;
    const unsigned char* f = pin.frame();
    const int used = used_bytes(f);
    s->nodes++;
    s->total += used;
    s->min = std::min(s->min, used);
    s->max = std::max(s->max, used);
    if (leaf_flag(f) == 1) return 0;
    for (int i = 0; i < n_items(f); ++i) {
        Item it;
        if (!get_item(t, p, f, i, &it) || stat_page(t, it.child, depth + 1, s) != 0) return -1;
    }
    return 0;
}

int print_page(bt_desc* t, int p, int depth) {
    if (depth >= MAX_DEPTH) {
        report_corrupt(t, p, "tree too deep");
        return -1;
    }
    Pin pin = fix_sound_page(t, p);
    if (!pin) return -1;
    const unsigned char* f = pin.frame();
    std::printf("Page %d:\n", p);
    const std::string tabs(size_t(depth), '\t');
    for (int i = 0; i < n_items(f); ++i) {
        Item it;
        if (!get_item(t, p, f, i, &it)) return -1;
        if (leaf_flag(f) == 1) {
            std::printf("%s%s %s\n", tabs.c_str(), printable(it.key).c_str(), printable(it.data).c_str());
        } else {
            std::printf("%s<KEY %s\n", tabs.c_str(), printable(it.key).c_str());
            if (print_page(t, it.child, depth + 1) != 0) return -1;
        }
    }
    return 0;
}

}  // namespace

int bt_check(bt_desc* tree) {
    CheckState s(tree);
    read_through(tree, &s);
    if (check_subtree(tree, tree->root, 0, nullptr, nullptr, &s) != 0) return -1;
    return check_leaves(tree, &s);
}

int bt_stat(bt_desc* tree) {
    Stat s;
    if (stat_page(tree, tree->root, 0, &s) != 0) return -1;
    const int64_t avg100 = s.nodes ? s.total * 100 / s.nodes : 0;
    std::printf("bt_stat: NNODE %d SIZE %d MIN %d MAX %d AVERAGE %d.%02d\n", int(s.nodes), int(s.total),
                s.nodes ? s.min : 0, s.max, int(avg100 / 100), int(avg100 % 100));
    return 0;
}

int bt_print(bt_desc* tree) {
    std::printf("bt_print:\n");
    print_page(tree, tree->root, 0);
    std::fflush(stdout);
    return 0;
}
