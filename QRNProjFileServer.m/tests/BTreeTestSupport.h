// Shared pieces of the B-tree tests: a started store (shared region, log with
// a "redo" log, page cache), a std::map model, and an invariant checker that
// reads the tree's pages through the page cache and knows only the layout.
#pragma once

#include "ByteOrder.h"
#include "QRNError.h"
#include "QRNPFSBTree.h"
#include "QRNPFSLog.h"
#include "QRNPFSPageCache.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace bt_test {

constexpr int KIND = 7;  // record ident of the test trees
using Model = std::map<std::string, std::string>;

inline int g_fail_stops = 0;
// SetUp installs this as the fail-stop function of both the log and the B-tree. It only counts and
// returns, so the test process keeps running and a test can look at g_fail_stops.
inline void count_fail_stop() { ++g_fail_stops; }

// Callers keep the returned vector in a local variable, because they pass its data() pointer to
// the tree functions.
inline std::vector<unsigned char> S(const std::string& s) { return bt_string(s); }

// Every item of the tree in key order, through bt_walk.
inline Model contents(bt_desc* t, const std::string& prefix = "", int* rc = nullptr) {
    Model out;
    auto p = S(prefix);
    // The lambda captures nothing so that it converts to a plain function pointer; the map reaches
    // it through the user pointer.
    const int r = bt_walk(
        t, p.data(),
        [](const void* k, const void* d, void* u) {
            auto* m = static_cast<Model*>(u);
            m->emplace(std::string(bt_string_view(k)), std::string(bt_string_view(d)));
            return 0;
        },
        &out);
    // The map is returned even if the walk fails partway, so a caller that cares about failure
    // must ask for rc.
    if (rc) *rc = r;
    return out;
}

// Checks the structure of the tree; an empty result means sound.
class Checker {
public:
    explicit Checker(bt_desc* t) : t_(t) {}

    // Descends from the root and marks every page it reaches, then compares the marks with the
    // bitmap; bitmap() therefore has to run last. Faults are collected one per line instead of
    // stopping at the first.
    std::string check() {
        errors_.str("");
        reachable_.assign(BT_MAX_PAGES, 0);
        // The header and the eight bitmap pages are in use though no tree page points to them.
        // Marking them first also makes a child pointer to one of them show up as a page reached
        // twice.
        for (int p = 0; p < BT_FIRST_ROOT; ++p) reachable_[size_t(p)] = 1;
        leaf_depth_ = -1;
        const unsigned char* h = pin(0);
        if (!h) return "page 0 not readable";
        const int root = int(base::load_u32le(h + 4));
        if (base::load_u32le(h) != 1) errors_ << "header version " << base::load_u32le(h) << "\n";
        unpin(0);
        if (root != t_->root) errors_ << "header root " << root << " descriptor root " << t_->root << "\n";
        page(root, 0, nullptr, nullptr);
        bitmap();
        return errors_.str();
    }

private:
    // Each non-null result must be matched by an unpin of the same page; after null there is
    // nothing to release.
    const unsigned char* pin(int p) { return static_cast<const unsigned char*>(pc_get(t_->file, p, 0)); }
    void unpin(int p) { pc_release(t_->file, p); }

    static int cmp(const std::string& a, const std::string& b) {
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);  // std::string compares chars as unsigned via char_traits
    }

    // Reads the string at off, counted from the end of the 12-byte page header, and sets size to
    // the space it takes on the page. A string outside the page is reported and returned empty,
    // and the check goes on.
    std::string str_at(const unsigned char* f, int off, int* size, int page) {
        if (off + 4 > 4084) {
            errors_ << "page " << page << ": string at " << off << " outside\n";
            *size = 4;
            return {};
        }
        // Four length bytes plus the data, rounded up to a multiple of 4: length 5 gives (5 + 7) &
        // ~3 = 12, length 0 gives 4.
        const uint32_t len = base::load_u32le(f + 12 + off);
        *size = int((len + 7) & ~3u);
        if (off + *size > 4084) {
            errors_ << "page " << page << ": string at " << off << " of " << len << " outside\n";
            return {};
        }
        return std::string(reinterpret_cast<const char*>(f + 12 + off + 4), len);
    }

    // Checks page p whose keys must lie in [lo, hi) (null: unbounded).
    void page(int p, int depth, const std::string* lo, const std::string* hi) {
        // The mark also ends the descent if child pointers form a cycle.
        if (p < 0 || p >= BT_MAX_PAGES || reachable_[size_t(p)]) {
            errors_ << "page " << p << " reached twice or out of range\n";
            return;
        }
        reachable_[size_t(p)] = 1;
        const unsigned char* f = pin(p);
        if (!f) {
            errors_ << "page " << p << " not readable\n";
            return;
        }
        const int n = int(base::load_u32le(f)), fe = int(base::load_u32le(f + 4)), leaf = int(base::load_u32le(f + 8));
        // Keys are copied here with their child page numbers, because the page is unpinned before
        // the descent and the keys then serve as bounds for the children.
        std::vector<std::pair<std::string, int>> children;
        if (leaf != 0 && leaf != 1) errors_ << "page " << p << ": leaf flag " << leaf << "\n";
        const int dir = leaf ? 4 * n : 2 * n;
        if (fe > 4084 || dir > fe) errors_ << "page " << p << ": n " << n << " free end " << fe << "\n";
        int area = 0;
        std::vector<std::pair<int, int>> spans;
        std::string prev;
        // The directory is read only if it ends at or before the free end and the free end lies
        // within the page.
        for (int i = 0; i < n && dir <= fe && fe <= 4084; ++i) {
            std::string key;
            if (leaf) {
                // A leaf entry is two 16-bit offsets, first the key string and then the data
                // string.
                const int koff = base::load_u16le(f + 12 + 4 * i), doff = base::load_u16le(f + 12 + 4 * i + 2);
                int ks = 0, ds = 0;
                key = str_at(f, koff, &ks, p);
                str_at(f, doff, &ds, p);
                spans.push_back({koff, ks});
                spans.push_back({doff, ds});
                area += ks + ds;
            } else {
                // An internal entry is a single offset to an item made of a 4-byte child page
                // number followed by the key string.
                const int off = base::load_u16le(f + 12 + 2 * i);
                int ks = 0;
                key = str_at(f, off + 4, &ks, p);
                spans.push_back({off, ks + 4});
                area += ks + 4;
                children.push_back({key, int(base::load_u32le(f + 12 + off))});
                if (i == 0 && !key.empty()) errors_ << "page " << p << ": first key of an internal page not empty\n";
            }
            if (i > 0 && cmp(prev, key) >= 0) errors_ << "page " << p << ": keys out of order at " << i << "\n";
            // The first key of an internal page is empty and stands for the page's own lower
            // bound, so it would fail the comparison with lo on any page but the leftmost.
            if (!(leaf == 0 && i == 0)) {
                if (lo && cmp(key, *lo) < 0) errors_ << "page " << p << ": key below its separator at " << i << "\n";
                if (hi && cmp(key, *hi) >= 0) errors_ << "page " << p << ": key above its bound at " << i << "\n";
            }
            prev = key;
        }
        // Items must fill the space from the free end to 4084 without holes. Two items with four
        // 8-byte strings take 32 bytes, so the free end must be 4052.
        if (area != 4084 - fe) errors_ << "page " << p << ": item area " << area << " != " << 4084 - fe << "\n";
        // The directory is in key order, not storage order, so the spans are sorted by offset
        // before neighbours are tested for overlap.
        std::sort(spans.begin(), spans.end());
        for (size_t i = 0; i < spans.size(); ++i) {
            if (spans[i].first < fe) errors_ << "page " << p << ": item below the free end\n";
            if (i + 1 < spans.size() && spans[i].first + spans[i].second > spans[i + 1].first)
                errors_ << "page " << p << ": items overlap\n";
        }
        // Released before the recursion, so the descent holds no more than one page at a time.
        unpin(p);
        if (leaf) {
            // The first leaf sets the depth that every other leaf must have.
            if (leaf_depth_ < 0) leaf_depth_ = depth;
            if (leaf_depth_ != depth) errors_ << "leaf " << p << " at depth " << depth << " not " << leaf_depth_ << "\n";
            return;
        }
        if (n == 0) errors_ << "internal page " << p << " empty\n";
        if (depth > 20) return;
        for (size_t i = 0; i < children.size(); ++i) {
            // Child i holds keys from its own key up to the next one. With keys "", "g" and "p"
            // the children cover [lo, g), [g, p) and [p, hi).
            const std::string* clo = i == 0 ? lo : &children[i].first;
            const std::string* chi = i + 1 < children.size() ? &children[i + 1].first : hi;
            page(children[i].second, depth + 1, clo, chi);
        }
    }

    // Needs the complete marks from page(). It reports both directions: a reachable page marked
    // free, and a page marked in use that nothing points to.
    void bitmap() {
        for (int bp = 1; bp <= 8; ++bp) {
            const unsigned char* f = pin(bp);
            if (!f) {
                errors_ << "bitmap page " << bp << " not readable\n";
                continue;
            }
            for (int w = 0; w < 1024; ++w) {
                const uint32_t v = base::load_u32le(f + 4 * w);
                // Each bitmap page covers 32768 pages and each word 32, with the lowest page in
                // the top bit. Word 3 of bitmap page 2 starts at page 32768 + 96 = 32864.
                const size_t base_page = size_t(bp - 1) * 32768 + size_t(w) * 32;
                uint32_t expect = 0;  // free bits as the reachable pages say
                for (int b = 0; b < 32; ++b)
                    if (!reachable_[base_page + size_t(b)]) expect |= 1u << (31 - b);
                if (v == expect) continue;
                for (int b = 0; b < 32; ++b) {
                    const bool free = (v >> (31 - b)) & 1;
                    if (free != ((expect >> (31 - b)) & 1))
                        errors_ << "page " << base_page + size_t(b)
                                << (free ? " reachable but free\n" : " in use but unreachable\n");
                }
            }
            unpin(bp);
        }
    }

    bt_desc* t_;
    std::ostringstream errors_;
    std::vector<char> reachable_;
    int leaf_depth_ = -1;
};

// A started store with one tree "t.bt" and the log "redo" attached.
class TreeFixture : public ::testing::Test {
protected:
    // Order matters: semaphores and shared region come first, the log is formatted before it is
    // started, and the redo log must exist before open_tree attaches it. A failed assertion here
    // skips the test body, but TearDown still runs and so must cope with a null tree.
    void SetUp() override {
        err_clear();
        bt_reset_broken();
        sem_start(0);
        ASSERT_EQ(shm_start(64 << 20, nullptr), 0);
        g_fail_stops = 0;
        log_set_fail_stop(count_fail_stop);
        bt_set_fail_stop(count_fail_stop);
        ASSERT_EQ(log_format(dir.str().c_str()), 0) << errors();
        ASSERT_EQ(start_log(), 0) << errors();
        ASSERT_EQ(bt_begin(), 0);
        path = dir.file("t.bt");
        ASSERT_EQ(bt_create(path.c_str()), 0) << errors();
        redo = log_create("redo", 0);
        ASSERT_NE(redo, nullptr) << errors();
        ASSERT_TRUE(open_tree()) << errors();
    }
    // Takes things down in reverse order of SetUp.
    void TearDown() override {
        if (tree) bt_close(tree);
        tree = nullptr;
        bt_end();
        log_stop();
        log_set_fail_stop(nullptr);
        bt_set_fail_stop(nullptr);
        bt_reset_broken();
        // Measured after the tree, the B-tree layer and the log have stopped but before the region
        // itself goes: by then everything allocated in it must have been given back.
        int64_t total = 0, free = 0;
        shm_info(&total, &free);
        EXPECT_EQ(total, free) << "records of the shared region left allocated";
        shm_stop();
        sem_stop();
        err_clear();
    }
    // Recovery runs only after a successful start; the result is the first nonzero code.
    int start_log() {
        int rc = log_start(dir.str().c_str(), 0);
        if (rc == 0) rc = log_recovery();
        return rc;
    }
    // Overwrites tree without closing it, so an earlier tree must be closed first. On failure tree
    // is null.
    bool open_tree() {
        tree = bt_open(path.c_str(), 0, KIND);
        if (!tree) return false;
        bt_set_log(tree, redo);
        return true;
    }
    int put(const std::string& k, const std::string& d, int replace = 0) {
        auto ks = S(k), ds = S(d);
        return bt_insert(tree, ks.data(), ds.data(), replace);
    }
    int del(const std::string& k) {
        auto ks = S(k);
        return bt_remove(tree, ks.data());
    }
    // The data of k, or "<absent>" / "<error>".
    std::string get(const std::string& k) {
        auto ks = S(k);
        std::vector<unsigned char> buf(4 + 1100);
        int found = -1;
        if (bt_lookup(tree, ks.data(), buf.data(), int(buf.size()), &found) != 0) return "<error>";
        return found ? std::string(bt_string_view(buf.data())) : "<absent>";
    }
    // A restart without writing the tree's modified pages: the tree file is
    // left as the disk has it, the log is started again and the redo log
    // replayed into the tree. Empty, or what failed.
    std::string restart_and_replay() {
        // The modified pages are dropped before the close, so that bt_close has none of them left
        // to write.
        pc_discard(tree->file, 0);
        bt_set_log(tree, nullptr);
        bt_close(tree);
        tree = nullptr;
        log_stop();
        if (start_log() != 0) return "log start: " + errors();
        // log_stop ended the old descriptor, so the log is looked up by name in the restarted
        // store.
        redo = log_find("redo");
        if (!redo) return "no redo log";
        if (!open_tree()) return "tree open: " + errors();
        if (log_set_state(redo, LOG_REPLAYING) != 0) return "replay: " + errors();
        log_entry e{};
        int err = 0, n = 0;
        // The loop ends both at the end of the log and on a read error; err tells the two apart.
        while (log_read(redo, &e, &err) == 1) {
            ++n;
            if (bt_redo(tree, &e) != 0) return "redo of record " + std::to_string(n) + ": " + errors();
        }
        if (err) return "log read: " + errors();
        // Inserts and removes need an open log, so the tree can be changed again only after this.
        if (log_set_state(redo, LOG_OPEN) != 0) return "reopen: " + errors();
        return "";
    }
    // Checkpoint: trees flushed (log synced first), then the log emptied.
    int checkpoint() {
        // If the flush fails the log is left alone, since its records are still needed to rebuild
        // the pages.
        if (bt_flush(tree) != 0) return -1;
        int cleaned = 0;
        return log_clean(1, &cleaned);
    }
    std::string check() { return Checker(tree).check(); }
    // Header fields of a page as the cache holds it: n, used bytes, leaf flag.
    struct PageInfo {
        // The values stay -1 if the page cannot be read.
        int n = -1, used = -1, leaf = -1;
    };
    PageInfo info(int page) {
        PageInfo r;
        auto* f = static_cast<const unsigned char*>(pc_get(tree->file, page, 0));
        if (!f) return r;
        r.n = int(base::load_u32le(f));
        r.leaf = int(base::load_u32le(f + 8));
        // Directory plus item area, using the leaf flag set just above. A leaf with 2 items and
        // free end 4052 gives 8 + 32 = 40, the SIZE that bt_stat prints for it.
        r.used = (r.leaf ? 4 : 2) * r.n + 4084 - int(base::load_u32le(f + 4));
        pc_release(tree->file, page);
        return r;
    }
    // Tree pages in use (bitmap bits clear, pages 0-8 not counted).
    int pages_in_use() {
        int used = 0;
        for (int bp = 1; bp <= 8; ++bp) {
            auto* f = static_cast<const unsigned char*>(pc_get(tree->file, bp, 0));
            if (!f) return -1;
            // A set bit means free, so the zero bits of each word are counted.
            for (int w = 0; w < 1024; ++w) used += 32 - __builtin_popcount(base::load_u32le(f + 4 * w));
            pc_release(tree->file, bp);
        }
        // Pages 0 to 8 are taken off; a new tree has 10 bits clear and so gives 1, its root.
        return used - BT_FIRST_ROOT;
    }
    // The records of the redo log, read forward (the log is then open again).
    std::vector<std::pair<int32_t, std::string>> redo_records() {
        // Each record is copied with its explicit length, because the data is binary and may
        // contain zero bytes.
        std::vector<std::pair<int32_t, std::string>> out;
        EXPECT_EQ(log_set_state(redo, LOG_REPLAYING), 0) << errors();
        log_entry e{};
        int err = 0;
        while (log_read(redo, &e, &err) == 1) out.emplace_back(e.ident, std::string(static_cast<char*>(e.data), size_t(e.length)));
        EXPECT_EQ(err, 0) << errors();
        EXPECT_EQ(log_set_state(redo, LOG_OPEN), 0) << errors();
        return out;
    }
    static std::string errors() { return err_format_pending(); }

    // Declared first and so destroyed last; TearDown has closed the files in it by then.
    testing_support::TempDir dir;
    std::string path;
    // Set by SetUp and replaced by restart_and_replay, so a copy of the pointer must not be kept
    // across a restart.
    log_desc* redo = nullptr;
    bt_desc* tree = nullptr;
};

}  // namespace bt_test
