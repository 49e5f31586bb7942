// B-tree pages: pinning, the allocation bitmap, page formatting and the header.
#include "QRNPFSBTreeInternal.h"

#include "QRNError.h"
#include "QRNPFSError.h"

namespace bt {

Pin::Pin(const bt_desc* t, int page, bool fresh) : t_(t), page_(page) {
    frame_ = static_cast<unsigned char*>(pc_get_marked(t->file, page, fresh ? 1 : 0, &mark_));
}

void report_corrupt(const bt_desc* t, int page, const char* what) {
    pfs_table_damaged(__FILE__, __LINE__, pc_file_name(t->file), page, what);
}

bool page_in_range(const bt_desc* t, int page) {
    if (page < BT_FIRST_ROOT || page >= BT_MAX_PAGES) {
        report_corrupt(t, page, "page number out of range");
        return false;
    }
    return true;
}

// An empty Pin stands for failure here, so callers test the result before touching the frame. The
// range test comes first, so a wild page number from a damaged page or record is refused before
// anything is pinned.
Pin fix_tree_page(const bt_desc* t, int page) {
    if (!page_in_range(t, page)) return Pin();
    Pin pin(t, page);
    if (pin && !check_header(t, page, pin.frame())) return Pin();
    return pin;
}

namespace {
bool g_page_check = true;
}  // namespace

Pin fix_sound_page(const bt_desc* t, int page) {
    if (!page_in_range(t, page)) return Pin();
    Pin pin(t, page);
    // A frame is checked whole once after it was read or changed; the check
    // holds its header's (and reports a broken header the same way).
    if (!pin || *pin.mark() == 1) return pin;
    // With the check off the mark is left alone, so a frame accepted on its header still gets the
    // whole check once it is switched on again.
    if (!g_page_check) return check_header(t, page, pin.frame()) ? std::move(pin) : Pin();
    if (!check_page(t, page, pin.frame())) return Pin();
    *pin.mark() = 1;
    return pin;
}

namespace {

struct BitPos {
    int page, word, bit;
};
// Bits run from the top of each word down: page 37 is word 1, bit 26 (31 - 5) of the first bitmap
// page. first_free_page inverts this, so the two must change together.
BitPos bit_of(int k) {
    return {k / BITS_PER_PAGE + BITMAP_FIRST, (k % BITS_PER_PAGE) / 32, 31 - (k % 32)};
}

}  // namespace

// 1 is free, 0 in use, -1 an error; test for the negative first, since -1 also counts as true.
// Unlike page_in_range, pages below BT_FIRST_ROOT are accepted.
int page_is_free(const bt_desc* t, int page) {
    if (page < 0 || page >= BT_MAX_PAGES) {
        report_corrupt(t, page, "page number out of range");
        return -1;
    }
    const BitPos b = bit_of(page);
    Pin pin(t, b.page);
    if (!pin) return -1;
    return (load_u32le(pin.frame() + 4 * b.word) >> b.bit) & 1;
}

int set_page_free(const bt_desc* t, int page, bool free) {
    if (page < 0 || page >= BT_MAX_PAGES) {
        report_corrupt(t, page, "page number out of range");
        return -1;
    }
    const BitPos b = bit_of(page);
    Pin pin(t, b.page);
    if (!pin || pin.modify() != 0) return -1;
    unsigned char* w = pin.frame() + 4 * b.word;
    uint32_t v = load_u32le(w);
    v = free ? (v | (1u << b.bit)) : (v & ~(1u << b.bit));
    store_u32le(w, v);
    return 0;
}

int first_free_page(const bt_desc* t) {
    for (int bp = 0; bp < BITMAP_PAGES; ++bp) {
        Pin pin(t, BITMAP_FIRST + bp);
        if (!pin) return -1;
        for (int w = 0; w < PAGE / 4; ++w) {
            const uint32_t v = load_u32le(pin.frame() + 4 * w);
            if (v == 0) continue;
            // The highest set bit is the lowest page number: word 1, bit 26 gives 32 + 5 = 37 on
            // the first bitmap page. The page is not claimed here; format_page clears its bit.
            for (int bit = 31; bit >= 0; --bit)
                if ((v >> bit) & 1) return bp * BITS_PER_PAGE + w * 32 + (31 - bit);
        }
    }
    pfs_error(__FILE__, __LINE__, PFS_NOPAGE, pc_file_name(t->file));
    return -1;
}

// Page numbers start at 0, so page 5 needs a file of at least 6 pages.
int ensure_pages(const bt_desc* t, int page) {
    while (page >= pc_pages(t->file))
        if (pc_extend(t->file) != 0) return -1;
    return 0;
}

int format_page(const bt_desc* t, int page, int leaf) {
    if (ensure_pages(t, page) != 0) return -1;
    {
        Pin pin(t, page, true);
        if (!pin || pin.modify() != 0) return -1;
        raw_format(pin.frame(), leaf);
    }
    // The bit is cleared last, so a page that could not be formatted stays marked free.
    return set_page_free(t, page, false);
}

int write_header(const bt_desc* t, int root) {
    Pin pin(t, 0);
    if (!pin || pin.modify() != 0) return -1;
    store_u32le(pin.frame(), 1);
    store_u32le(pin.frame() + 4, uint32_t(root));
    return 0;
}

int read_root(bt_desc* t) {
    Pin pin(t, 0);
    if (!pin) return -1;
    // Read as signed, so a version word of 0xFFFFFFFF is -1 and refused, as is 0. t->root is set
    // after both tests and keeps its old value on failure.
    const int32_t version = int32_t(load_u32le(pin.frame()));
    if (version <= 0) {
        pfs_error(__FILE__, __LINE__, PFS_BT_VERSION, pc_file_name(t->file));
        return -1;
    }
    const int32_t root = int32_t(load_u32le(pin.frame() + 4));
    if (root < BT_FIRST_ROOT || root >= BT_MAX_PAGES) {
        report_corrupt(t, 0, "root page number");
        return -1;
    }
    t->root = root;
    return 0;
}

}  // namespace bt

void bt_set_page_check(int on) { bt::g_page_check = on != 0; }
