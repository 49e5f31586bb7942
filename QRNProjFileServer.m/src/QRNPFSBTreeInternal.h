// Inside the B-tree modules: page layout, checked item access, raw page
// changes (no logging) and the logged page operations.
#pragma once

#include "QRNPFSBTree.h"
#include "QRNPFSPageCache.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace bt {

using base::load_u16le;
using base::load_u32le;
using base::store_u16le;
using base::store_u32le;

constexpr int PAGE = BT_PAGE_SIZE;
constexpr int HDR = 12;             // page header: n, free end, leaf flag
constexpr int AREA = PAGE - HDR;    // 4084: directory and item area
constexpr int BITMAP_FIRST = 1;
constexpr int BITMAP_PAGES = 8;
constexpr int BITS_PER_PAGE = PAGE * 8;
constexpr int KEY_STRING_MAX = 512;

// ---- Page header ----------------------------------------------------------
inline int n_items(const unsigned char* f) { return int(load_u32le(f)); }
inline int free_end(const unsigned char* f) { return int(load_u32le(f + 4)); }
inline int leaf_flag(const unsigned char* f) { return int(load_u32le(f + 8)); }
inline void set_n(unsigned char* f, int v) { store_u32le(f, uint32_t(v)); }
inline void set_free_end(unsigned char* f, int v) { store_u32le(f + 4, uint32_t(v)); }
inline void set_leaf_flag(unsigned char* f, int v) { store_u32le(f + 8, uint32_t(v)); }
inline int dir_size(int n, bool leaf) { return leaf ? 4 * n : 2 * n; }
inline int free_space(const unsigned char* f) { return free_end(f) - dir_size(n_items(f), leaf_flag(f) == 1); }
inline int used_bytes(const unsigned char* f) { return dir_size(n_items(f), leaf_flag(f) == 1) + AREA - free_end(f); }

// Key order: unsigned bytes, the shorter first on a common prefix. Eight
// bytes at a time, the first word that differs deciding as a big-endian number.
inline int compare(const unsigned char* a, int alen, const unsigned char* b, int blen) {
    const int common = alen < blen ? alen : blen;
    const auto differ = [](uint64_t x, uint64_t y) {
        if constexpr (std::endian::native == std::endian::little) {
            x = __builtin_bswap64(x);
            y = __builtin_bswap64(y);
        }
        return x < y ? -1 : 1;
    };
    uint64_t x, y;
    if (common >= 8) {
        // Whole words, the last one overlapping the one before it.
        for (int i = 0;; i += 8) {
            const int at = i + 8 <= common ? i : common - 8;
            std::memcpy(&x, a + at, 8);
            std::memcpy(&y, b + at, 8);
            if (x != y) return differ(x, y);
            if (at + 8 >= common) break;
        }
    } else {
        for (int i = 0; i < common; ++i)
            if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return alen < blen ? -1 : (alen > blen ? 1 : 0);
}
// Prefix match of a key against a prefix: 0 when the key starts with the
// prefix, <0 when the key sorts before, >0 after.
int prefix_compare(const unsigned char* key, int klen, const unsigned char* prefix, int plen);

// Printable form of a key for traces and messages (non-printable bytes '.').
std::string printable(const unsigned char* bytes, int len);
inline std::string printable(const void* s) { return printable(bt_string_bytes(s), bt_string_length(s)); }

// ---- Checked item access ----------------------------------------------------
// A page whose header or items are out of bounds is reported as corrupt.
void report_corrupt(const bt_desc* t, int page, const char* what);

// Header check of a tree page (n, free end, leaf flag, directory size).
bool check_header(const bt_desc* t, int page, const unsigned char* f);
// The whole page: its header, every item inside the item area, the area
// packed (its items fill it exactly), the keys in strictly ascending order
// and, in an internal page, item 0's key empty. A page that the tree's own
// operations left holds all of these between two operations.
bool check_page(const bt_desc* t, int page, const unsigned char* f);
// The same rules, telling only whether they all hold (nothing reported, no
// state touched: any thread may ask), for a caller that has a page it finds
// unsound told in detail by check_page.
bool page_is_sound(const unsigned char* f, int page);

// A checked view of one item.
struct Item {
    const unsigned char* key = nullptr;   // page-form string
    const unsigned char* data = nullptr;  // leaf: page-form data string
    int32_t child = 0;                    // internal
    int klen = 0;
    int ksize = 0;  // string sizes in the page
    int dsize = 0;
    int key_off = 0, data_off = 0;  // offsets from byte 12 (internal: the item's)
    const unsigned char* kbytes() const { return key + 4; }
};
bool get_item(const bt_desc* t, int page, const unsigned char* f, int i, Item* out);

// Position search: first index whose key is >= K (n when none); found when equal.
// -1 on a corrupt page.
int search_position(const bt_desc* t, int page, const unsigned char* f, const unsigned char* k, int klen,
                    bool* found);
// Child search on an internal page: the last item whose key is <= K.
int search_child(const bt_desc* t, int page, const unsigned char* f, const unsigned char* k, int klen);
// The same searches on a page that check_page found sound as it is now (its
// mark set): the page's bounds proven once, the items are read without
// proving them again. sound_child gives the child page of the last item whose
// key is <= K (the page holds at least one item).
int search_position_sound(const unsigned char* f, const unsigned char* k, int klen, bool* found);
int32_t sound_child(const unsigned char* f, const unsigned char* k, int klen);

// ---- Raw page changes (the caller has checked space and index) ---------------
void raw_format(unsigned char* f, int leaf);
void raw_leaf_add(unsigned char* f, int i, const unsigned char* kstr, const unsigned char* dstr);
void raw_internal_add(unsigned char* f, int i, int32_t child, const unsigned char* kstr);
void raw_remove(unsigned char* f, int i);
void raw_leaf_replace(unsigned char* f, int i, const unsigned char* dstr);

// ---- Pinned pages --------------------------------------------------------------
class Pin {
public:
    Pin() = default;
    Pin(const bt_desc* t, int page, bool fresh = false);
    ~Pin() { release(); }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    Pin(Pin&& o) noexcept : t_(o.t_), page_(o.page_), frame_(o.frame_), mark_(o.mark_) { o.frame_ = nullptr; }
    Pin& operator=(Pin&& o) noexcept {
        if (this != &o) {
            release();
            t_ = o.t_, page_ = o.page_, frame_ = o.frame_, mark_ = o.mark_;
            o.frame_ = nullptr;
        }
        return *this;
    }
    explicit operator bool() const { return frame_ != nullptr; }
    unsigned char* frame() const { return frame_; }
    int page() const { return page_; }
    // The cached page's mark (pc_get_marked): 1 once its frame was checked whole.
    int* mark() const { return mark_; }
    int modify() const { return pc_modify(t_->file, page_); }
    void release() {
        if (frame_) pc_release(t_->file, page_);
        frame_ = nullptr;
    }

private:
    const bt_desc* t_ = nullptr;
    int page_ = -1;
    unsigned char* frame_ = nullptr;
    int* mark_ = nullptr;
};
// A tree page pinned and its header checked (no pin on failure).
Pin fix_tree_page(const bt_desc* t, int page);
// A tree page pinned and checked whole (check_page): what lookups, walks,
// inserts and removes descend through, so that a damaged page is reported as
// such before anything is read from it or written into it. The logged page
// operations, redo and undo see pages between two steps of one operation and
// pin them with fix_tree_page.
Pin fix_sound_page(const bt_desc* t, int page);

// ---- Bitmap and header -----------------------------------------------------------
bool page_in_range(const bt_desc* t, int page);
// 1 free, 0 in use, -1 failure.
int page_is_free(const bt_desc* t, int page);
int set_page_free(const bt_desc* t, int page, bool free);
int first_free_page(const bt_desc* t);
// Grows the file until it holds `page`.
int ensure_pages(const bt_desc* t, int page);
// Formats page p as an empty page and marks it in use.
int format_page(const bt_desc* t, int page, int leaf);
int write_header(const bt_desc* t, int root);
int read_root(bt_desc* t);

// ---- Logged page operations ----------------------------------------------------
int secured_root_change(bt_desc* t, int new_root);
int secured_page_create(bt_desc* t, int leaf);
int secured_page_delete(bt_desc* t, int page);
int secured_leaf_change(bt_desc* t, int page, unsigned char* f, int new_flag);
int secured_leaf_item_add(bt_desc* t, int page, unsigned char* f, int pos, const unsigned char* kstr,
                          const unsigned char* dstr, bool replace);
int secured_leaf_item_remove(bt_desc* t, int page, unsigned char* f, int index);
int secured_internal_item_add(bt_desc* t, int page, unsigned char* f, int pos, int32_t child,
                              const unsigned char* kstr);
int secured_internal_item_remove(bt_desc* t, int page, unsigned char* f, int index);
int secured_move(bt_desc* t, int page_a, unsigned char* fa, int page_b, unsigned char* fb, int first);
int secured_clear_first_key(bt_desc* t, int page, unsigned char* f);
int log_filler(bt_desc* t);
// Writes a filler when the log has just been synced, then sets the mark.
int begin_operation(bt_desc* t);

// A tree log record, checked against its length.
struct Parsed {
    int op = 0, page = 0, third = 0, fourth = 0;
    const unsigned char* image = nullptr;  // op 0
    const unsigned char* key = nullptr;    // ops 5-7
    const unsigned char* data = nullptr;   // ops 5-7, leaf
    const unsigned char* data2 = nullptr;  // op 7: the new data
    int32_t child = 0;                     // ops 5-6, internal
};
bool parse_record(const bt_desc* t, const log_entry* e, Parsed* out);
// Runs a redo or an undo of one record with the change callback off or on.
int apply_record(bt_desc* t, const Parsed& r, bool undo);

// Record building.
class Record {
public:
    Record(int op, int page, int third, int fourth);
    void add_u32(uint32_t v);
    void add_string(const unsigned char* s);  // page form, padded
    int write(const bt_desc* t) const;
    const std::vector<unsigned char>& bytes() const { return bytes_; }

private:
    std::vector<unsigned char> bytes_;
};

// What the B-trees need from the log and the page cache beyond the common
// interface: whether the log's next record opens a new sync group, stopping
// the log when the engine breaks, and marking an undone page clean.
bool log_just_synced();
void stop_log();
int page_clean(const bt_desc* t, int page);

// Engine state.
void set_broken(const char* why);
bool refuse_if_broken();

}  // namespace bt
