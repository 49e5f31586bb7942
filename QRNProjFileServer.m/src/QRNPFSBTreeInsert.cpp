// B-tree inserts: placing an item into a page and splitting full pages.
#include "QRNPFSBTreeInternal.h"

#include "QRNError.h"
#include "QRNPFSLog.h"
#include "QRNTrace.h"

using namespace bt;

namespace {

constexpr int MAX_DEPTH = 64;

struct Split {
    int page = 0;
    std::vector<unsigned char> separator;  // page-form key string
};

// The new item: a leaf key and data, or an internal child and key.
struct NewItem {
    const unsigned char* key;
    const unsigned char* data;  // leaf
    int32_t child;              // internal
    bool replace;               // leaf: replaces the data of the item at the position
};

int put_item(bt_desc* t, int page, unsigned char* f, int pos, const NewItem& item) {
    if (leaf_flag(f) == 1) return secured_leaf_item_add(t, page, f, pos, item.key, item.data, item.replace);
    return secured_internal_item_add(t, page, f, pos, item.child, item.key);
}

// Places the item at position i of the pinned page; 0, 1 when the page split
// (out: the new page and its separator), -1.
int place(bt_desc* t, Pin& pin, int i, const NewItem& item, Split* out) {
    unsigned char* f = pin.frame();
    const int page = pin.page();
    const bool leaf = leaf_flag(f) == 1;
    const int n = n_items(f);
    const int ksize = bt_string_size(bt_string_length(item.key));
    const int dsize = leaf ? bt_string_size(bt_string_length(item.data)) : 0;
    int add;
    if (!leaf) {
        add = ksize + 4 + 2;
    } else if (item.replace) {
        Item old;
        if (!get_item(t, page, f, i, &old)) return -1;
        add = dsize - old.dsize;
    } else {
        add = ksize + dsize + 4;
    }
    const int used = used_bytes(f) + add;
    if (used <= AREA) return put_item(t, page, f, i, item) == 0 ? 0 : -1;

    // Split: the first item at which the running total passes half of what
    // the page would hold, the new item counted in its place, starts the
    // new page.
    const int half = used / 2;
    int total = 0, s = -1;
    for (int j = 0; j < n && s < 0; ++j) {
        if (!item.replace && j == i) {
            total += add;
            if (total > half) {
                s = j;
                break;
            }
        }
        Item it;
        if (!get_item(t, page, f, j, &it)) return -1;
        if (leaf)
            total += it.ksize + ((item.replace && j == i) ? dsize : it.dsize) + 4;
        else
            total += it.ksize + 4 + 2;
        if (total > half) s = j;
    }
    if (s <= 0) {
        err_prog(__FILE__, __LINE__, "Wrong insertion position (%d)", i);
        return -1;
    }
    const int new_page = secured_page_create(t, leaf ? 1 : 0);
    if (new_page < 0) return -1;
    Pin np(t, new_page);
    if (!np) return -1;
    if (secured_move(t, page, f, new_page, np.frame(), s) != 0) return -1;
    const bool to_new = i > s || (i == s && item.replace);
    if (to_new ? put_item(t, new_page, np.frame(), i - s, item) != 0 : put_item(t, page, f, i, item) != 0) return -1;
    Item first;
    if (!get_item(t, new_page, np.frame(), 0, &first)) return -1;
    out->separator.assign(first.key, first.key + 4 + first.klen);
    if (!leaf && secured_clear_first_key(t, new_page, np.frame()) != 0) return -1;
    out->page = new_page;
    return 1;
}

int insert_into(bt_desc* t, int p, const unsigned char* kstr, const unsigned char* dstr, bool replace, Split* out,
                int depth) {
    if (depth >= MAX_DEPTH) {
        report_corrupt(t, p, "tree too deep");
        return -1;
    }
    Pin pin = fix_sound_page(t, p);
    if (!pin) return -1;
    unsigned char* f = pin.frame();
    const unsigned char* k = bt_string_bytes(kstr);
    const int klen = bt_string_length(kstr);
    if (leaf_flag(f) == 1) {
        bool found = false;
        const int i = search_position(t, p, f, k, klen, &found);
        if (i < 0) return -1;
        if (found && !replace) {
            err_prog(__FILE__, __LINE__, "Duplicate key (\"%s\")", printable(k, klen).c_str());
            return -1;
        }
        return place(t, pin, i, NewItem{kstr, dstr, 0, found}, out);
    }
    if (n_items(f) == 0) {
        report_corrupt(t, p, "empty internal page");
        return -1;
    }
    const int ci = search_child(t, p, f, k, klen);
    Item it;
    if (ci < 0 || !get_item(t, p, f, ci, &it)) return -1;
    Split child;
    const int r = insert_into(t, it.child, kstr, dstr, replace, &child, depth + 1);
    if (r <= 0) return r;
    return place(t, pin, ci + 1, NewItem{child.separator.data(), nullptr, child.page, false}, out);
}

int split_root(bt_desc* t, const Split& split) {
    if (trc_component_on("bt"))
        trc_print("bt", "ROOT SPLIT 0x%08x %d %s\n", unsigned(split.page), bt_string_length(split.separator.data()),
                  printable(split.separator.data()).c_str());
    const int old_root = t->root;
    const int r = secured_page_create(t, 0);
    if (r < 0) return -1;
    {
        Pin rp(t, r);
        if (!rp) return -1;
        const auto empty = bt_string({});
        if (secured_internal_item_add(t, r, rp.frame(), 0, old_root, empty.data()) != 0 ||
            secured_internal_item_add(t, r, rp.frame(), 1, split.page, split.separator.data()) != 0)
            return -1;
    }
    return secured_root_change(t, r);
}

}  // namespace

namespace bt {

// Starts an atomic operation: the mark must lie in the group being written,
// so right after a sync a filler record opens the group first.
int begin_operation(bt_desc* t) {
    // A log that takes no records cannot take the operation back either:
    // refused before anything changes.
    if (log_failed()) {
        err_prog(__FILE__, __LINE__, "The log takes no more changes");
        return -1;
    }
    if (log_state(t->log) != LOG_OPEN) {
        err_prog(__FILE__, __LINE__, "Wrong state (%d)", log_state(t->log));
        return -1;
    }
    if (log_just_synced() && log_filler(t) != 0) return -1;
    return log_mark(t->log, 1);
}

}  // namespace bt

int bt_insert(bt_desc* tree, const void* key, const void* data, int replace) {
    if (refuse_if_broken()) return -1;
    const int klen = bt_string_length(key), dlen = bt_string_length(data);
    if (klen < 0 || bt_string_size(klen) > KEY_STRING_MAX) {
        err_prog(__FILE__, __LINE__, "Key is too long");
        return -1;
    }
    if (dlen < 0 || int64_t(bt_string_size(klen)) + bt_string_size(dlen) > BT_ITEM_MAX) {
        err_prog(__FILE__, __LINE__, "Item is too big (%d bytes of key and data)", klen + dlen);
        return -1;
    }
    if (!tree->log) {
        err_prog(__FILE__, __LINE__, "No log");
        return -1;
    }
    // A duplicate is refused before anything is logged.
    if (!replace) {
        int found = 0;
        if (bt_exists(tree, key, &found) != 0) return -1;
        if (found) {
            err_prog(__FILE__, __LINE__, "Duplicate key (\"%s\")", printable(key).c_str());
            return -1;
        }
    }
    if (begin_operation(tree) != 0) return -1;
    const auto* k = static_cast<const unsigned char*>(key);
    const auto* d = static_cast<const unsigned char*>(data);
    Split split;
    int r = insert_into(tree, tree->root, k, d, replace != 0, &split, 0);
    if (r == 1) r = split_root(tree, split);
    if (r < 0) {
        bt_rollback(tree);
        return -1;
    }
    return log_mark(tree->log, 0);
}
