// B-tree items: key order, checked item access, searches within a page and
// the raw changes of a page's directory and item area.
#include "QRNPFSBTreeInternal.h"

#include "QRNError.h"

#include <algorithm>
#include <cstring>

namespace bt {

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

// The strings of a page as edges from their first 4-byte unit to the unit
// after them, counted per unit: `starts` how many begin there, `ends` how
// many end there. When, with the area's end counted as a start and the free
// end as an end, every unit has as many starts as ends, the strings tile
// [free end, area end): no string ends at the free end or begins at the
// area's end, so one run leaves the free end and one reaches the area's end,
// and as every string goes forward, the balance at each unit leaves no room
// for a second run or a string beside the run. Counting in two arrays, not
// marking bits of shared words, keeps the strings of one page from waiting
// on each other's stores.
// Counts of one byte suffice while no unit can be counted 256 times: fewer
// than 255 strings in all.
template <typename Count>
class Tiling {
public:
    void add(uint32_t off, uint32_t size) {
        starts_[off >> 2]++;
        ends_[(off + size) >> 2]++;
    }
    bool tiles(uint32_t fe) {
        starts_[AREA >> 2]++;
        ends_[fe >> 2]++;
        unsigned diff = 0;
        for (int u = 0; u < UNITS; ++u) diff |= unsigned(starts_[u] ^ ends_[u]);
        return diff == 0;
    }

private:
    static constexpr int UNITS = AREA / 4 + 1;
    Count starts_[UNITS] = {}, ends_[UNITS] = {};
};

// The same rules as check_page_reporting, in one pass that tells only
// whether they all hold: every string on a 4-byte unit inside the used area
// with its length, the strings tiling the area, the keys in order.
template <typename Count>
bool page_sound_counted(const unsigned char* f, int page, uint32_t n, uint32_t fe, bool leaf) {
    Tiling<Count> tiling;
    const unsigned char* prev = nullptr;
    uint32_t prev_len = 0;
    constexpr uint32_t LAST = AREA - 4;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t koff;
        if (leaf) {
            koff = load_u16le(f + HDR + 4 * i);
            const uint32_t doff = load_u16le(f + HDR + 4 * i + 2);
            if (((koff | doff) & 3) | (koff < fe) | (doff < fe) | (koff > LAST) | (doff > LAST)) return false;
            const uint32_t klen = load_u32le(f + HDR + koff), dlen = load_u32le(f + HDR + doff);
            if ((klen > uint32_t(BT_KEY_MAX)) | (dlen > uint32_t(AREA))) return false;
            const uint32_t ksize = (klen + 7) & ~uint32_t(3), dsize = (dlen + 7) & ~uint32_t(3);
            if ((koff + ksize > uint32_t(AREA)) | (doff + dsize > uint32_t(AREA))) return false;
            tiling.add(koff, ksize);
            tiling.add(doff, dsize);
        } else {
            const uint32_t off = load_u16le(f + HDR + 2 * i);
            koff = off + 4;
            if ((off & 3) | (off < fe) | (koff > LAST)) return false;
            const uint32_t klen = load_u32le(f + HDR + koff), child = load_u32le(f + HDR + off);
            const uint32_t ksize = (klen + 7) & ~uint32_t(3);
            if ((klen > uint32_t(BT_KEY_MAX)) | (koff + ksize > uint32_t(AREA)) | (child < uint32_t(BT_FIRST_ROOT)) |
                (child >= uint32_t(BT_MAX_PAGES)) | (child == uint32_t(page)) | (i == 0 && klen != 0))
                return false;
            tiling.add(off, ksize + 4);
        }
        const unsigned char* key = f + HDR + koff + 4;
        const uint32_t klen = load_u32le(f + HDR + koff);
        if (i > 0 && compare(prev, int(prev_len), key, int(klen)) >= 0) return false;
        prev = key;
        prev_len = klen;
    }
    return tiling.tiles(fe);
}

bool page_sound(const unsigned char* f, int page) {
    const uint32_t n = load_u32le(f), fe = load_u32le(f + 4), leaf_word = load_u32le(f + 8);
    if (leaf_word > 1 || fe > uint32_t(AREA) || n > uint32_t(AREA)) return false;
    const bool leaf = leaf_word == 1;
    if (uint32_t(dir_size(int(n), leaf)) > fe) return false;
    // Strings: 2n in a leaf, n in an internal page; one more count each for
    // the area's end and the free end.
    return (leaf ? 2 * n : n) < 255 ? page_sound_counted<uint8_t>(f, page, n, fe, leaf)
                                    : page_sound_counted<uint16_t>(f, page, n, fe, leaf);
}

}  // namespace

bool check_page(const bt_desc* t, int page, const unsigned char* f) {
    if (page_sound(f, page)) return true;
    // Told in detail; a rule the one pass found broken is always one of them.
    if (check_page_reporting(t, page, f)) report_corrupt(t, page, "the items of the page");
    return false;
}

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
    const int lo = child_of(n_items(f), k, klen, [f](int i, const unsigned char** key, int* len) {
        *key = sound_key(f, false, i, len);
        return true;
    });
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
