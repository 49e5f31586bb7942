// Redo of the B-tree log records (replay after a restart), and the checks
// shared with the undo: every redo and undo first finds out whether its
// change is already present and refuses to make it twice.
#include "QRNPFSBTreeInternal.h"

#include "QRNError.h"
#include "QRNPFSLog.h"
#include "QRNTrace.h"

#include <cstring>

namespace bt {

namespace {

bool tracing() { return trc_component_on("bt"); }

// Returns -1: a change found already present counts as a failure of the redo or undo, not as a
// silent success.
int already_done(const char* text = "Already done") {
    err_prog(__FILE__, __LINE__, "%s", text);
    return -1;
}

// A byte string at `at` of the record: inside it, length within `max`.
bool take_string(const unsigned char* rec, int len, int* at, int max, const unsigned char** out) {
    if (*at + 4 > len) return false;
    const uint32_t slen = load_u32le(rec + *at);
    // Compared unsigned, before the cast to int: a length of 0xFFFFFFFF is refused here instead of
    // turning into -1 and slipping under the limit.
    if (slen > uint32_t(max)) return false;
    const int size = bt_string_size(int(slen));
    // The sum is made in 64 bits so it can't overflow. *at moves on only after success, which lets
    // calls be chained with && to read strings that follow one another.
    if (int64_t(*at) + size > len) return false;
    *out = rec + *at;
    *at += size;
    return true;
}

void report_bad(const bt_desc* t, int op, int len) {
    err_prog(__FILE__, __LINE__, "Corrupt log record of \"%s\" (operation %d, %d bytes)", pc_file_name(t->file), op,
             len);
}

// The page of an item record, pinned, of the record's kind.
Pin fix_item_page(const bt_desc* t, const Parsed& r) {
    // The record may name a page beyond the present end of the file, so the file is grown before
    // the page is pinned.
    if (ensure_pages(t, r.page) != 0) return Pin();
    Pin pin = fix_tree_page(t, r.page);
    if (!pin) return pin;
    if (leaf_flag(pin.frame()) != (r.fourth ? 1 : 0)) {
        err_prog(__FILE__, __LINE__, "Wrong node type");
        return Pin();
    }
    return pin;
}

// A negative need is allowed and comes from a replace by a shorter string. Callers ask before
// pin.modify(), so a refused change leaves the page as it was.
int room_or_fail(int page, const unsigned char* f, int needed) {
    if (free_space(f) < needed) {
        err_prog(__FILE__, __LINE__, "Page %d is full (%d, %d)", page, free_space(f), needed);
        return -1;
    }
    return 0;
}

// pos must come from a search on this same frame that did not find the key. A leaf item needs both
// strings plus 4 bytes; an internal one the key, 4 bytes of child number and 2 more.
int add_item(const bt_desc* t, const Parsed& r, Pin& pin, int pos) {
    unsigned char* f = pin.frame();
    const int ksize = bt_string_size(bt_string_length(r.key));
    if (r.fourth) {
        if (room_or_fail(r.page, f, ksize + bt_string_size(bt_string_length(r.data)) + 4) != 0) return -1;
        if (pin.modify() != 0) return -1;
        raw_leaf_add(f, pos, r.key, r.data);
    } else {
        if (room_or_fail(r.page, f, ksize + 4 + 2) != 0) return -1;
        if (pin.modify() != 0) return -1;
        raw_internal_add(f, pos, r.child, r.key);
    }
    (void)t;
    return 0;
}

int remove_item(Pin& pin, int pos) {
    if (pin.modify() != 0) return -1;
    raw_remove(pin.frame(), pos);
    return 0;
}

// Item add (add = true) or remove, in the direction asked.
int item_op(const bt_desc* t, const Parsed& r, bool add, bool undo) {
    Pin pin = fix_item_page(t, r);
    if (!pin) return -1;
    bool present = false;
    // One search serves both directions: present tells whether the change was already made, and
    // pos is where the item is or where it belongs in key order.
    const int pos = search_position(t, r.page, pin.frame(), bt_string_bytes(r.key), bt_string_length(r.key), &present);
    if (pos < 0) return -1;
    const bool leaf = r.fourth != 0;
    const bool empty_key = bt_string_length(r.key) == 0;
    if (add) {  // the item must be absent
        if (present) return already_done(leaf && undo ? "Already done." : "Already done");
        return add_item(t, r, pin, pos);
    }
    // the item must be present
    if (!present) {
        if (!leaf && undo && empty_key) return 0;  // undo of an empty first key: nothing to take back
        // A redo that misses an empty key is an error of its own, while the undo above passes over
        // the same case.
        if (!leaf && !undo && empty_key) {
            err_prog(__FILE__, __LINE__, "Key not found");
            return -1;
        }
        return already_done(leaf && undo ? "Already done." : "Already done");
    }
    return remove_item(pin, pos);
}

// A redo puts in data2, an undo puts back data; the key stays. There is no test for a change
// already made, since writing the same value twice gives the same page.
int replace_op(const bt_desc* t, const Parsed& r, bool undo) {
    if (r.fourth == 0) {
        err_prog(__FILE__, __LINE__, "Replace on internal node");
        return -1;
    }
    Pin pin = fix_item_page(t, r);
    if (!pin) return -1;
    bool present = false;
    const int pos = search_position(t, r.page, pin.frame(), bt_string_bytes(r.key), bt_string_length(r.key), &present);
    if (pos < 0) return -1;
    if (!present) {
        err_prog(__FILE__, __LINE__, "Key not found");
        return -1;
    }
    Item it;
    if (!get_item(t, r.page, pin.frame(), pos, &it)) return -1;
    const unsigned char* to = undo ? r.data : r.data2;
    // Only the growth has to fit: putting a 28-byte string in place of a 20-byte one asks for 8
    // bytes.
    if (room_or_fail(r.page, pin.frame(), bt_string_size(bt_string_length(to)) - it.dsize) != 0) return -1;
    if (pin.modify() != 0) return -1;
    raw_leaf_replace(pin.frame(), pos, to);
    return 0;
}

// page holds the old root and third the new one. For a record 5 to 9, a redo needs the current
// root to be 5 and writes 9; an undo needs 9 and writes 5.
int root_op(bt_desc* t, const Parsed& r, bool undo) {
    const int from = undo ? r.third : r.page, to = undo ? r.page : r.third;
    if (t->root != from) {
        err_prog(__FILE__, __LINE__, undo ? "Wrong root page (%d, %d)" : "Wrong root page (%d, %d)\n", t->root, from);
        return -1;
    }
    if (r.page == r.third) return already_done();
    // Parsing holds third to the root range but page only to 0 up to BT_MAX_PAGES, so this test
    // matters for an undo, where page becomes the root.
    if (to < BT_FIRST_ROOT || to >= BT_MAX_PAGES) {
        report_corrupt(t, to, "root page number");
        return -1;
    }
    // The header page is written before t->root changes, so a failed write leaves the descriptor
    // on the old root.
    if (write_header(t, to) != 0) return -1;
    t->root = to;
    return 0;
}

// Page creation (create = true) or deletion, in the direction asked.
int page_op(const bt_desc* t, const Parsed& r, bool create) {
    if (!page_in_range(t, r.page)) return -1;
    const int is_free = page_is_free(t, r.page);
    // Must come before the tests below, where -1 would pass for "free".
    if (is_free < 0) return -1;
    if (create) {
        if (!is_free) return already_done();
        // Undoing a deletion also ends here and yields a freshly formatted page, not the old
        // items. Those come back through the undo of the item removals logged before the deletion.
        return format_page(t, r.page, r.fourth ? 1 : 0);
    }
    if (is_free) return already_done();
    return set_page_free(t, r.page, true);
}

int leaf_op(const bt_desc* t, const Parsed& r, bool undo) {
    if (ensure_pages(t, r.page) != 0) return -1;
    Pin pin = fix_tree_page(t, r.page);
    if (!pin) return -1;
    const int recorded = r.fourth ? 1 : 0;
    // The record holds the flag from before the change. With fourth = 0 a redo sets the flag to 1
    // and an undo sets it to 0.
    const int target = undo ? recorded : 1 - recorded;
    if (leaf_flag(pin.frame()) == target) return already_done();
    if (pin.modify() != 0) return -1;
    set_leaf_flag(pin.frame(), target);
    return 0;
}

// Redo and undo copy the same image over the whole page, so neither the old content nor its header
// is checked, and repeating the copy does no harm.
int image_op(bt_desc* t, const Parsed& r, bool undo) {
    if (tracing()) trc_print("bt", undo ? "bt_rollback_page_change: %d\n" : "bt_redo_page_change: %d\n", r.page);
    if (ensure_pages(t, r.page) != 0) return -1;
    {
        Pin pin(t, r.page, true);
        if (!pin || pin.modify() != 0) return -1;
        std::memcpy(pin.frame(), r.image, PAGE);
    }
    // Undone, the page is again what the disk holds: clean, so that its next
    // change logs a fresh image (the record of this one is about to be cut).
    if (undo && page_clean(t, r.page) != 0) return -1;
    // Page 0 holds the root number, so t->root is read again; otherwise the descriptor could point
    // to a root the restored header no longer names.
    return r.page == 0 ? read_root(t) : 0;
}

}  // namespace

namespace {

// The record's fields, its form checked (lengths, bounds); nothing reported.
// 1 sound, 0 not, -2 an unknown operation (out->op holds it).
int parse_quiet(const log_entry* e, Parsed* out) {
    const auto* rec = static_cast<const unsigned char*>(e->data);
    const int len = e->length;
    // Four 32-bit fields open each record. A shorter one gets op = -1, so that the report has a
    // defined operation to print.
    if (len < 16 || !rec) {
        out->op = -1;
        return 0;
    }
    out->op = int32_t(load_u32le(rec));
    out->page = int32_t(load_u32le(rec + 4));
    out->third = int32_t(load_u32le(rec + 8));
    out->fourth = int32_t(load_u32le(rec + 12));
    // Tested before the page number, so an unknown operation is told apart from a damaged record
    // even if its other fields make no sense.
    if (out->op < 0 || out->op > BT_OP_FILLER) return -2;
    if (out->page < 0 || out->page >= BT_MAX_PAGES) return 0;
    int at = 16;
    bool ok = true;
    switch (out->op) {
    case BT_OP_PAGE_CHANGE:
        ok = len == 16 + PAGE;
        // image, key, data and data2 point into the record's own bytes, so the log entry must stay
        // in place as long as the Parsed is used.
        out->image = rec + 16;
        at = len;
        break;
    case BT_OP_ITEM_ADD:
    case BT_OP_ITEM_REMOVE:
        if (out->fourth) {
            ok = take_string(rec, len, &at, BT_KEY_MAX, &out->key) && take_string(rec, len, &at, AREA, &out->data);
        } else {
            ok = at + 4 <= len;
            if (ok) out->child = int32_t(load_u32le(rec + at)), at += 4;
            // The child number is checked here because add_item writes it into the page without
            // another test.
            ok = ok && out->child >= BT_FIRST_ROOT && out->child < BT_MAX_PAGES &&
                 take_string(rec, len, &at, BT_KEY_MAX, &out->key);
        }
        break;
    case BT_OP_ITEM_REPLACE:
        if (out->fourth)
            ok = take_string(rec, len, &at, BT_KEY_MAX, &out->key) && take_string(rec, len, &at, AREA, &out->data) &&
                 take_string(rec, len, &at, AREA, &out->data2);
        else
            at = len;  // refused when applied
        break;
    case BT_OP_ROOT_CHANGE:
        ok = out->third >= BT_FIRST_ROOT && out->third < BT_MAX_PAGES;
        break;
    default: break;
    }
    // The fields must use up the record exactly; trailing bytes make it corrupt. Operations
    // without a body, such as a root change or a page creation, must therefore be 16 bytes long.
    return ok && at == len ? 1 : 0;
}

}  // namespace

bool parse_record(const bt_desc* t, const log_entry* e, Parsed* out) {
    const int rc = parse_quiet(e, out);
    if (rc == -2) {
        err_prog(__FILE__, __LINE__, "Unknown operation %d", out->op);
        return false;
    }
    if (rc == 0) {
        report_bad(t, out->op, e->length);
        return false;
    }
    return true;
}

// The record must have passed parse_record, since the operations use its strings and image
// untested. Returns 0 when the change was made, -1 when it was refused or failed.
int apply_record(bt_desc* t, const Parsed& r, bool undo) {
    if (tracing() && r.op != BT_OP_PAGE_CHANGE)
        trc_print("bt", "%s: %d %d %d %d%s%s\n", undo ? "rollback_one" : "bt_redo", r.op, r.page, r.third, r.fourth,
                  r.key ? " " : "", r.key ? printable(r.key).c_str() : "");
    switch (r.op) {
    case BT_OP_PAGE_CHANGE: return image_op(t, r, undo);
    case BT_OP_ROOT_CHANGE: return root_op(t, r, undo);
    // Creation and deletion are each other's inverse, as are item add and remove. One function
    // serves each pair, and undo flips the direction: undoing a creation frees the page, undoing a
    // deletion formats it.
    case BT_OP_PAGE_CREATE: return page_op(t, r, !undo);
    case BT_OP_PAGE_DELETE: return page_op(t, r, undo);
    case BT_OP_LEAF_CHANGE: return leaf_op(t, r, undo);
    case BT_OP_ITEM_ADD: return item_op(t, r, !undo, undo);
    case BT_OP_ITEM_REMOVE: return item_op(t, r, undo, undo);
    case BT_OP_ITEM_REPLACE: return replace_op(t, r, undo);
    case BT_OP_FILLER: return 0;
    default: err_prog(__FILE__, __LINE__, "Unknown operation %d", r.op); return -1;
    }
}

}  // namespace bt

// Examines a record without a tree and applies nothing. Returns 1 and fills item for a sound
// record; returns 0 and leaves item untouched for a damaged or unknown one.
int bt_redo_check(const log_entry* record, bt_redo_item* item) {
    bt::Parsed r;
    if (bt::parse_quiet(record, &r) != 1) return 0;
    *item = bt_redo_item{};
    item->op = r.op;
    item->page = r.page;
    item->leaf = r.fourth != 0;
    auto text = [](const unsigned char* s) {
        return std::string(reinterpret_cast<const char*>(bt_string_bytes(s)), size_t(bt_string_length(s)));
    };
    if (r.key) item->key = text(r.key);
    // For a replace the item shows data2, the value a redo would put in, not the one it replaces.
    if (r.op == BT_OP_ITEM_REPLACE ? r.data2 != nullptr : r.data != nullptr)
        item->data = text(r.op == BT_OP_ITEM_REPLACE ? r.data2 : r.data);
    return 1;
}

int bt_redo(bt_desc* tree, const log_entry* record) {
    using namespace bt;
    if (refuse_if_broken()) return -1;
    // The identifier must match the tree's kind, or a record of something else would be applied to
    // this tree's pages.
    if (record->ident != tree->kind) {
        err_prog(__FILE__, __LINE__, "Wrong record identifier (%d)", record->ident);
        return -1;
    }
    Parsed r;
    if (!parse_record(tree, record, &r)) return -1;
    if (trc_component_on("bt")) trc_print("bt", "bt_redo: OPER %d\n", r.op);
    // A redo writes no records: the change callback is off meanwhile.
    pc_set_callback(tree->file, nullptr);
    const int rc = apply_record(tree, r, false);
    // Set again whether or not the record could be applied. A return between the two calls would
    // leave later changes to this file without their callback.
    pc_set_callback(tree->file, bt_secured_change_callback);
    return rc;
}
