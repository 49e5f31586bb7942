// B-tree files: creating, opening, flushing and closing; lookups, walks and
// the debugging prints.
#include "QRNPFSBTreeInternal.h"

#include "QRNError.h"
#include "QRNPFSError.h"
#include "QRNPFSLog.h"
#include "QRNPFSSharedMem.h"
#include "QRNTrace.h"

#include <algorithm>
#include <cstdio>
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
// the file, read ahead in runs of pages: a table is read in large runs
// rather than page by page in key order.
struct Bound {
    uint32_t off = 0, len = 0;
    bool set = false;
};

struct Leaf {
    int page;
    Bound lo, hi;  // the range its keys must lie in: [lo, hi)
};

struct CheckState {
    std::vector<bool> seen = std::vector<bool>(size_t(BT_MAX_PAGES), false);
    int leaf_depth = -1;
    std::vector<Leaf> leaves;  // pages at the leaf depth, checked by check_leaves
    std::string keys;          // the bytes of the leaves' bounds

    Bound keep(const Item* it) {
        if (!it) return {};
        const Bound b{uint32_t(keys.size()), uint32_t(it->klen), true};
        keys.append(reinterpret_cast<const char*>(it->kbytes()), size_t(it->klen));
        return b;
    }
    const unsigned char* bytes(const Bound& b) const {
        return reinterpret_cast<const unsigned char*>(keys.data()) + b.off;
    }
};

// Page p is reached from its parent: in range, reached once, in use.
bool reach(bt_desc* t, int p, CheckState* s) {
    if (!page_in_range(t, p)) return false;
    if (s->seen[size_t(p)]) {
        report_corrupt(t, p, "page reached twice");
        return false;
    }
    s->seen[size_t(p)] = true;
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
            if (!reach(t, it.child, s)) return -1;
            s->leaves.push_back({it.child, s->keep(clo), s->keep(chi)});
        } else if (check_subtree(t, it.child, depth + 1, clo, chi, s) != 0) {
            return -1;
        }
        it = next;
    }
    return 0;
}

// The listed leaves in the order of the file, each run of nearby pages read
// in one gathered read ahead of its checks.
int check_leaves(bt_desc* t, CheckState* s) {
    std::sort(s->leaves.begin(), s->leaves.end(), [](const Leaf& a, const Leaf& b) { return a.page < b.page; });
    int ahead_end = 0;
    for (size_t i = 0; i < s->leaves.size(); ++i) {
        const Leaf& l = s->leaves[i];
        if (l.page >= ahead_end) {
            // The run ends at the last listed page within reach of one read.
            size_t j = i;
            while (j + 1 < s->leaves.size() && s->leaves[j + 1].page < l.page + PC_READ_AHEAD_MAX) ++j;
            ahead_end = s->leaves[j].page + 1;
            pc_read_ahead(t->file, l.page, ahead_end - l.page);
        }
        Pin pin = fix_sound_page(t, l.page);
        if (!pin) return -1;
        if (!check_leaf(t, pin, s->bytes(l.lo), int(l.lo.len), l.lo.set, s->bytes(l.hi), int(l.hi.len), l.hi.set))
            return -1;
    }
    return 0;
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
    CheckState s;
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
