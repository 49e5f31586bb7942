// B-tree items: key order, checked item access, searches within a page and
// the raw changes of a page's directory and item area.
#include "QRNPFSBTreeInternal.h"

#include "QRNError.h"

#include <algorithm>
#include <cstring>

namespace bt {

using base::load_u64be;

int prefix_compare(const unsigned char* key, int klen, const unsigned char* prefix, int plen) {
    const int common = std::min(klen, plen);
    if (common > 0) {
        const int c = std::memcmp(key, prefix, size_t(common));
        if (c != 0) return c;
    }
    return klen < plen ? -1 : 0;
}

std::string printable(const unsigned char* bytes, int len) {
    std::string s;
    s.reserve(size_t(std::max(len, 0)));
    for (int i = 0; i < len; ++i) s += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? char(bytes[i]) : '.';
    return s;
}

bool check_header(const bt_desc* t, int page, const unsigned char* f) {
    const uint32_t n = load_u32le(f), fe = load_u32le(f + 4), leaf = load_u32le(f + 8);
    if (leaf > 1) {
        report_corrupt(t, page, "leaf flag");
        return false;
    }
    if (fe > uint32_t(AREA) || n > uint32_t(AREA) || uint32_t(dir_size(int(n), leaf == 1)) > fe) {
        report_corrupt(t, page, "item count or free end");
        return false;
    }
    return true;
}

namespace {

// A byte string at area offset `off`: within the used area, its length
// inside the page; its size through `size`.
bool string_at(const unsigned char* f, int off, int fe, int max_len, int* size) {
    if (off < fe || int64_t(off) + 4 > AREA) return false;
    const uint32_t len = load_u32le(f + HDR + off);
    if (len > uint32_t(max_len)) return false;
    const int64_t sz = bt_string_size(int(len));
    if (int64_t(off) + sz > AREA) return false;
    *size = int(sz);
    return true;
}

}  // namespace

bool get_item(const bt_desc* t, int page, const unsigned char* f, int i, Item* out) {
    const int n = n_items(f), fe = free_end(f);
    if (i < 0 || i >= n) {
        err_prog(__FILE__, __LINE__, "Wrong position (%d, %d)", i, n);
        return false;
    }
    if (leaf_flag(f) == 1) {
        const int koff = load_u16le(f + HDR + 4 * i), doff = load_u16le(f + HDR + 4 * i + 2);
        if (!string_at(f, koff, fe, BT_KEY_MAX, &out->ksize) || !string_at(f, doff, fe, AREA, &out->dsize)) {
            report_corrupt(t, page, "leaf item");
            return false;
        }
        out->key_off = koff;
        out->data_off = doff;
        out->key = f + HDR + koff;
        out->data = f + HDR + doff;
        out->child = 0;
    } else {
        const int off = load_u16le(f + HDR + 2 * i);
        if (off < fe || !string_at(f, off + 4, fe, BT_KEY_MAX, &out->ksize)) {
            report_corrupt(t, page, "internal item");
            return false;
        }
        const int32_t child = int32_t(load_u32le(f + HDR + off));
        if (child < BT_FIRST_ROOT || child >= BT_MAX_PAGES || child == page) {
            report_corrupt(t, page, "child page number");
            return false;
        }
        out->key_off = off;
        out->data_off = 0;
        out->key = f + HDR + off + 4;
        out->data = nullptr;
        out->dsize = 0;
        out->child = child;
    }
    out->klen = int(load_u32le(out->key));
    return true;
}

namespace {

// The detailed check: the first thing wrong with the page reported.
bool check_page_reporting(const bt_desc* t, int page, const unsigned char* f) {
    if (!check_header(t, page, f)) return false;
    const bool leaf = leaf_flag(f) == 1;
    const int n = n_items(f), fe = free_end(f);
    // The strings of a packed area begin on 4-byte units (every size is a
    // multiple of 4 and the area ends on one); `starts` marks the unit each
    // string begins on, so that two items naming the same bytes are seen.
    constexpr int UNITS = AREA / 4;
    uint64_t starts[(UNITS + 63) / 64] = {};
    const auto mark = [&](int off) {
        if ((off & 3) != 0) return false;
        uint64_t& w = starts[off / 4 / 64];
        const uint64_t bit = uint64_t(1) << (off / 4 % 64);
        if (w & bit) return false;
        w |= bit;
        return true;
    };
    int64_t area = 0;
    Item prev, it;
    for (int i = 0; i < n; ++i) {
        if (!get_item(t, page, f, i, &it)) return false;
        area += leaf ? it.ksize + it.dsize : it.ksize + 4;
        if (!mark(it.key_off) || (leaf && !mark(it.data_off))) {
            report_corrupt(t, page, "two items share their bytes");
            return false;
        }
        if (!leaf && i == 0 && it.klen != 0) {
            report_corrupt(t, page, "the first key of an internal page is not empty");
            return false;
        }
        if (i > 0 && compare(prev.kbytes(), prev.klen, it.kbytes(), it.klen) >= 0) {
            report_corrupt(t, page, "keys out of order");
            return false;
        }
        prev = it;
    }
    if (area != AREA - fe) {
        report_corrupt(t, page, "the items do not fill the item area");
        return false;
    }
    // The strings tile the area: from the free end up, each string ends where
    // the next begins, and every string is met on the way. The sizes read
    // here are those get_item bounded above, as every offset met is a start.
    int met = 0;
    for (int off = fe; off < AREA; ++met) {
        if ((off & 3) != 0 || !(starts[off / 4 / 64] >> (off / 4 % 64) & 1)) {
            report_corrupt(t, page, "two items share their bytes");
            return false;
        }
        const int len = int(load_u32le(f + HDR + (leaf ? off : off + 4)));
        off += bt_string_size(len) + (leaf ? 0 : 4);
    }
    if (met != (leaf ? 2 * n : n)) {
        report_corrupt(t, page, "two items share their bytes");
        return false;
    }
    return true;
}

// The strings of a page as two sets of 4-byte units, one bit a unit: the
// units strings begin on, with the area's end counted as one, and the units
// just after them; and the sum of their sizes. The strings tile
// [free end, area end) exactly when the free end and every string's end are
// in the first set and the sizes add up to the used area: from the string at
// the free end, each string is followed by one beginning where it ends, a
// run that reaches the area's end and so fills the used area alone; the
// sizes of all strings add up to no more, and none is empty, so every string
// is in the run (two strings on one unit included: only one of them is).
class Tiling {
public:
    void add(uint32_t off, uint32_t size) {
        set(starts_, off >> 2);
        set(ends_, (off + size) >> 2);
        total_ += size;
    }
    bool tiles(uint32_t fe) {
        set(starts_, AREA >> 2);
        uint64_t stray = 0;
        for (int w = 0; w < WORDS; ++w) stray |= ends_[w] & ~starts_[w];
        return stray == 0 && (fe & 3) == 0 && (starts_[fe >> 8] >> (fe >> 2 & 63) & 1) != 0 &&
               total_ == uint32_t(AREA) - fe;
    }

private:
    static constexpr int WORDS = (AREA / 4 + 1 + 63) / 64;
    static void set(uint64_t* bits, uint32_t unit) { bits[unit >> 6] |= uint64_t(1) << (unit & 63); }
    uint64_t starts_[WORDS] = {}, ends_[WORDS] = {};
    uint32_t total_ = 0;
};

// The same rules as check_page_reporting, in one pass over the directory's
// offsets and one over the items, telling only whether they all hold: every
// string on a 4-byte unit inside the used area with its length, the strings
// tiling the area, the keys in order. A leaf item whose data string ends
// where its key string begins (as an insert lays them out) counts as one
// string of both sizes: the two tile with the rest exactly when that one does.
template <bool leaf>
bool page_sound_items(const unsigned char* f, int page, uint32_t n, uint32_t fe) {
    // Each offset on a unit, inside the used area and with room for the
    // length word of its string (in an internal page: the child's word too).
    const uint32_t entries = leaf ? 2 * n : n, last = leaf ? AREA - 4 : AREA - 8;
    if (entries > 0 && fe > last) return false;
    const uint16_t span = uint16_t(last - fe);
    uint16_t bad = 0;
    for (size_t e = 0; e < entries; ++e) {
        const uint16_t off = load_u16le(f + HDR + 2 * e);
        bad |= uint16_t((off & 3) | (uint16_t(off - fe) > span));
    }
    if (bad != 0) return false;
    Tiling tiling;
    const unsigned char* prev = nullptr;
    uint32_t prev_len = 0;
    // The first eight bytes of the key before as a big-endian number (keys
    // of eight bytes or more): a key whose own first eight differ from them
    // is ordered by that alone.
    uint64_t prev_word = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t koff, klen;
        if constexpr (leaf) {
            koff = load_u16le(f + HDR + 4 * i);
            const uint32_t doff = load_u16le(f + HDR + 4 * i + 2);
            klen = load_u32le(f + HDR + koff);
            const uint32_t dlen = load_u32le(f + HDR + doff);
            const uint32_t ksize = (klen + 7) & ~uint32_t(3), dsize = (dlen + 7) & ~uint32_t(3);
            if ((klen > uint32_t(BT_KEY_MAX)) | (dlen > uint32_t(AREA)) | (koff + ksize > uint32_t(AREA)) |
                (doff + dsize > uint32_t(AREA)))
                return false;
            if (doff + dsize == koff) {
                tiling.add(doff, dsize + ksize);
            } else {
                tiling.add(koff, ksize);
                tiling.add(doff, dsize);
            }
        } else {
            const uint32_t off = load_u16le(f + HDR + 2 * i);
            koff = off + 4;
            klen = load_u32le(f + HDR + koff);
            const uint32_t child = load_u32le(f + HDR + off), ksize = (klen + 7) & ~uint32_t(3);
            if ((klen > uint32_t(BT_KEY_MAX)) | (koff + ksize > uint32_t(AREA)) | (child < uint32_t(BT_FIRST_ROOT)) |
                (child >= uint32_t(BT_MAX_PAGES)) | (child == uint32_t(page)) | (i == 0 && klen != 0))
                return false;
            tiling.add(off, ksize + 4);
        }
        const unsigned char* key = f + HDR + koff + 4;
        const uint64_t word = klen >= 8 ? load_u64be(key) : 0;
        if (i > 0 && !(klen >= 8 && prev_len >= 8 && word > prev_word) &&
            compare(prev, int(prev_len), key, int(klen)) >= 0)
            return false;
        prev = key;
        prev_len = klen;
        prev_word = word;
    }
    return tiling.tiles(fe);
}

bool page_sound(const unsigned char* f, int page) {
    const uint32_t n = load_u32le(f), fe = load_u32le(f + 4), leaf_word = load_u32le(f + 8);
    if (leaf_word > 1 || fe > uint32_t(AREA) || n > uint32_t(AREA)) return false;
    const bool leaf = leaf_word == 1;
    if (uint32_t(dir_size(int(n), leaf)) > fe) return false;
    return leaf ? page_sound_items<true>(f, page, n, fe) : page_sound_items<false>(f, page, n, fe);
}

}  // namespace

bool check_page(const bt_desc* t, int page, const unsigned char* f) {
    if (page_sound(f, page)) return true;
    // Told in detail; a rule the one pass found broken is always one of them.
    if (check_page_reporting(t, page, f)) report_corrupt(t, page, "the items of the page");
    return false;
}

bool page_is_sound(const unsigned char* f, int page) { return page_sound(f, page); }

namespace {

// Key i of a page that check_page found sound: its bounds are proven.
inline const unsigned char* sound_key(const unsigned char* f, bool leaf, int i, int* klen) {
    const int off = leaf ? load_u16le(f + HDR + 4 * i) : load_u16le(f + HDR + 2 * i) + 4;
    *klen = int(load_u32le(f + HDR + off));
    return f + HDR + off + 4;
}

}  // namespace

namespace {

// The binary searches of a page, over its keys as `key_at(i, &bytes, &len)`
// gives them (false when key i cannot be read, which ends the search with
// -1). The position of `k` in a leaf: the index of the first key not below
// it, *found when that key is `k`.
template <class KeyAt>
int position_of(int n, const unsigned char* k, int klen, KeyAt key_at, bool* found) {
    *found = false;
    if (n == 0) return 0;
    const unsigned char* key;
    int len;
    if (!key_at(0, &key, &len)) return -1;
    int c = compare(k, klen, key, len);
    if (c <= 0) {
        *found = c == 0;
        return 0;
    }
    int lo = 0, hi = n;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (!key_at(mid, &key, &len)) return -1;
        c = compare(k, klen, key, len);
        if (c > 0) {
            lo = mid;
        } else if (c == 0) {
            *found = true;
            return mid;
        } else {
            hi = mid;
        }
    }
    return hi;
}

// The item of an internal page whose subtree holds `k`: the last key not
// above it.
template <class KeyAt>
int child_of(int n, const unsigned char* k, int klen, KeyAt key_at) {
    int lo = 0, hi = n;
    const unsigned char* key;
    int len;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (!key_at(mid, &key, &len)) return -1;
        const int c = compare(k, klen, key, len);
        if (c > 0) {
            lo = mid;
        } else if (c == 0) {
            return mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace

int search_position_sound(const unsigned char* f, const unsigned char* k, int klen, bool* found) {
    const bool leaf = leaf_flag(f) == 1;
    return position_of(n_items(f), k, klen,
                       [f, leaf](int i, const unsigned char** key, int* len) {
                           *key = sound_key(f, leaf, i, len);
                           return true;
                       },
                       found);
}

int32_t sound_child(const unsigned char* f, const unsigned char* k, int klen) {
    // An internal page is seldom in the processor's cache when a descent
    // meets it: each probe fetches ahead the keys of both probes that may
    // come after it, so that the search waits for memory about once a level
    // of two probes, not once a probe (a proven page's offsets lie inside it).
    const auto ahead = [f](int i) { __builtin_prefetch(f + HDR + load_u16le(f + HDR + 2 * i) + 4); };
    int lo = 0, hi = n_items(f);
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        ahead((lo + mid) / 2);
        ahead((mid + hi) / 2);
        int len;
        const unsigned char* key = sound_key(f, false, mid, &len);
        const int c = compare(k, klen, key, len);
        if (c > 0) {
            lo = mid;
        } else if (c == 0) {
            lo = mid;
            break;
        } else {
            hi = mid;
        }
    }
    return int32_t(load_u32le(f + HDR + load_u16le(f + HDR + 2 * lo)));
}

int search_position(const bt_desc* t, int page, const unsigned char* f, const unsigned char* k, int klen,
                    bool* found) {
    Item it;
    return position_of(n_items(f), k, klen,
                       [&](int i, const unsigned char** key, int* len) {
                           if (!get_item(t, page, f, i, &it)) return false;
                           *key = it.kbytes();
                           *len = it.klen;
                           return true;
                       },
                       found);
}

int search_child(const bt_desc* t, int page, const unsigned char* f, const unsigned char* k, int klen) {
    Item it;
    return child_of(n_items(f), k, klen, [&](int i, const unsigned char** key, int* len) {
        if (!get_item(t, page, f, i, &it)) return false;
        *key = it.kbytes();
        *len = it.klen;
        return true;
    });
}

// ---- Raw changes ----------------------------------------------------------------

namespace {

// Copies a page-form string to area offset `off`, padding with zeros.
void put_string(unsigned char* f, int off, const unsigned char* s) {
    const int len = bt_string_length(s), size = bt_string_size(len);
    std::memcpy(f + HDR + off, s, size_t(4 + len));
    std::memset(f + HDR + off + 4 + len, 0, size_t(size - 4 - len));
}

// Adds `delta` to every directory offset below `off`.
void shift_offsets(unsigned char* f, int off, int delta) {
    const int n = n_items(f);
    const int entries = leaf_flag(f) == 1 ? 2 * n : n;
    for (int e = 0; e < entries; ++e) {
        unsigned char* p = f + HDR + 2 * e;
        const int v = load_u16le(p);
        if (v < off) store_u16le(p, uint16_t(v + delta));
    }
}

// Cuts `size` bytes at area offset `off` out of the item area.
void cut(unsigned char* f, int off, int size) {
    const int fe = free_end(f);
    std::memmove(f + HDR + fe + size, f + HDR + fe, size_t(off - fe));
    shift_offsets(f, off, size);
    set_free_end(f, fe + size);
}

}  // namespace

void raw_format(unsigned char* f, int leaf) {
    std::memset(f, 0, PAGE);
    set_n(f, 0);
    set_free_end(f, AREA);
    set_leaf_flag(f, leaf);
}

void raw_leaf_add(unsigned char* f, int i, const unsigned char* kstr, const unsigned char* dstr) {
    const int n = n_items(f);
    std::memmove(f + HDR + 4 * (i + 1), f + HDR + 4 * i, size_t(4 * (n - i)));
    int fe = free_end(f) - bt_string_size(bt_string_length(kstr));
    put_string(f, fe, kstr);
    const int koff = fe;
    fe -= bt_string_size(bt_string_length(dstr));
    put_string(f, fe, dstr);
    store_u16le(f + HDR + 4 * i, uint16_t(koff));
    store_u16le(f + HDR + 4 * i + 2, uint16_t(fe));
    set_free_end(f, fe);
    set_n(f, n + 1);
}

void raw_internal_add(unsigned char* f, int i, int32_t child, const unsigned char* kstr) {
    const int n = n_items(f);
    std::memmove(f + HDR + 2 * (i + 1), f + HDR + 2 * i, size_t(2 * (n - i)));
    const int fe = free_end(f) - bt_string_size(bt_string_length(kstr)) - 4;
    store_u32le(f + HDR + fe, uint32_t(child));
    put_string(f, fe + 4, kstr);
    store_u16le(f + HDR + 2 * i, uint16_t(fe));
    set_free_end(f, fe);
    set_n(f, n + 1);
}

void raw_remove(unsigned char* f, int i) {
    const int n = n_items(f);
    if (leaf_flag(f) == 1) {
        unsigned char* e = f + HDR + 4 * i;
        cut(f, load_u16le(e), bt_string_size(int(load_u32le(f + HDR + load_u16le(e)))));
        cut(f, load_u16le(e + 2), bt_string_size(int(load_u32le(f + HDR + load_u16le(e + 2)))));
        std::memmove(e, e + 4, size_t(4 * (n - i - 1)));
    } else {
        unsigned char* e = f + HDR + 2 * i;
        const int off = load_u16le(e);
        cut(f, off, 4 + bt_string_size(int(load_u32le(f + HDR + off + 4))));
        std::memmove(e, e + 2, size_t(2 * (n - i - 1)));
    }
    set_n(f, n - 1);
}

void raw_leaf_replace(unsigned char* f, int i, const unsigned char* dstr) {
    unsigned char* e = f + HDR + 4 * i + 2;
    const int doff = load_u16le(e);
    const int old_size = bt_string_size(int(load_u32le(f + HDR + doff)));
    const int diff = bt_string_size(bt_string_length(dstr)) - old_size;
    if (diff != 0) {
        const int fe = free_end(f);
        std::memmove(f + HDR + fe - diff, f + HDR + fe, size_t(doff - fe));
        shift_offsets(f, doff, -diff);
        store_u16le(e, uint16_t(doff - diff));
        set_free_end(f, fe - diff);
    }
    put_string(f, doff - diff, dstr);
}

}  // namespace bt
