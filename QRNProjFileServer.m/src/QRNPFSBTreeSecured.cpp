// Logged page operations of the B-trees: each writes its record into the
// tree's log and changes the page. Item operations log first and then apply;
// root change, page creation and page deletion apply first (so that the page
// images of the header and the bitmap precede their record) and are reverted
// in place when their record cannot be written.
#include "QRNPFSBTreeInternal.h"

#include "QRNError.h"
#include "QRNPFSLog.h"
#include "QRNTrace.h"

#include <cstdlib>
#include <cstring>

namespace bt {

namespace {

// Set by set_broken and cleared only by bt_reset_broken. Operations here don't test it themselves;
// refuse_if_broken is the check to make before starting a change.
bool g_broken = false;
// Null selects default_fail_stop.
bt_fail_stop_handler g_fail_stop = nullptr;

void default_fail_stop() {
    err_display();
    // _Exit runs no atexit handlers and no static destructors, so none of them can write anything
    // after the engine has stopped.
    std::_Exit(1);
}

// Guards each trace call, so that printable() builds its strings only when they will be printed.
bool tracing() { return trc_component_on("bt"); }

bool check_kind(const unsigned char* f, int leaf) {
    if (leaf_flag(f) != leaf) {
        err_prog(__FILE__, __LINE__, "Wrong node type");
        return false;
    }
    return true;
}

// `needed` may be negative: replacing 40 bytes of data by 24 asks for -16, which passes on a page
// with no free bytes at all.
bool check_room(int page, const unsigned char* f, int needed) {
    if (free_space(f) < needed) {
        err_prog(__FILE__, __LINE__, "Page %d is full (%d, %d)", page, free_space(f), needed);
        return false;
    }
    return true;
}

// pos == n is allowed because it means appending; with 3 items, 0 to 3 pass and 4 fails.
bool check_position(int pos, int n) {
    if (pos < 0 || pos > n) {
        err_prog(__FILE__, __LINE__, "Wrong position (%d, %d)", pos, n);
        return false;
    }
    return true;
}

}  // namespace

// ---- Records ----------------------------------------------------------------

Record::Record(int op, int page, int third, int fourth) {
    bytes_.reserve(64);
    add_u32(uint32_t(op));
    add_u32(uint32_t(page));
    add_u32(uint32_t(third));
    add_u32(uint32_t(fourth));
}

void Record::add_u32(uint32_t v) {
    const size_t at = bytes_.size();
    bytes_.resize(at + 4);
    store_u32le(bytes_.data() + at, v);
}

// Copies the 4-byte length and the text, then leaves zeros up to bt_string_size. Padding is
// therefore the same for equal strings and doesn't carry over bytes from the page.
void Record::add_string(const unsigned char* s) {
    const int len = bt_string_length(s), size = bt_string_size(len);
    const size_t at = bytes_.size();
    bytes_.resize(at + size_t(size), 0);
    std::memcpy(bytes_.data() + at, s, size_t(4 + len));
}

// The entry only borrows the record's bytes, so the Record must live until log_add returns.
// Nonzero means the log didn't take it, and the caller must then leave the page unchanged or
// revert it.
int Record::write(const bt_desc* t) const {
    log_entry e{t->kind, int32_t(bytes_.size()), const_cast<unsigned char*>(bytes_.data())};
    return log_add(t->log, LOG_DATA, &e);
}

// ---- Broken engine ----------------------------------------------------------------

void set_broken(const char* why) {
    if (!g_broken)
        err_prog(__FILE__, __LINE__,
                 "The storage engine is broken (%s): the tables may hold a half-applied change, so nothing more is "
                 "written; restart to recover from the log",
                 why);
    // Must be read before the flag is set, or the handler would never run. The log is stopped
    // before the handler, which may not return.
    const bool first = !g_broken;
    g_broken = true;
    stop_log();
    if (first) (g_fail_stop ? g_fail_stop : default_fail_stop)();
}

// True means the caller has to give up; the message is repeated at each refusal.
bool refuse_if_broken() {
    if (!g_broken) return false;
    err_prog(__FILE__, __LINE__, "The storage engine is broken: no more changes until a restart");
    return true;
}

// ---- Operations -------------------------------------------------------------------

int secured_root_change(bt_desc* t, int new_root) {
    const int old_root = t->root;
    if (tracing()) trc_print("bt", "bt_secured_root_change: %d %d\n", old_root, new_root);
    if (write_header(t, new_root) != 0) return -1;
    // The descriptor follows only after the header is written, so a failed write_header leaves
    // t->root at the old page.
    t->root = new_root;
    if (Record(BT_OP_ROOT_CHANGE, old_root, new_root, 0).write(t) != 0) {
        t->root = old_root;
        if (write_header(t, old_root) != 0) set_broken("a root change could not be taken back");
        return -1;
    }
    return 0;
}

int secured_page_create(bt_desc* t, int leaf) {
    const int page = first_free_page(t);
    if (page < 0) return -1;
    if (tracing()) trc_print("bt", "bt_secured_page_create: %d\n", page);
    if (format_page(t, page, leaf) != 0) return -1;
    if (Record(BT_OP_PAGE_CREATE, page, 0, leaf).write(t) != 0) {
        // Only the free mark is taken back; the formatted content stays, as the page will be
        // formatted again when it is next created.
        if (set_page_free(t, page, true) != 0) set_broken("a page creation could not be taken back");
        return -1;
    }
    return page;
}

int secured_page_delete(bt_desc* t, int page) {
    int leaf;
    {
        Pin pin = fix_tree_page(t, page);
        if (!pin) return -1;
        if (n_items(pin.frame()) != 0) {
            err_prog(__FILE__, __LINE__, "Page %d is not empty", page);
            return -1;
        }
        leaf = leaf_flag(pin.frame());
    }
    if (tracing()) trc_print("bt", "bt_secured_page_delete: %d\n", page);
    if (set_page_free(t, page, true) != 0) return -1;
    if (Record(BT_OP_PAGE_DELETE, page, 0, leaf).write(t) != 0) {
        // Marking the page used again is a complete undo, since its content was not touched here.
        if (set_page_free(t, page, false) != 0) set_broken("a page deletion could not be taken back");
        return -1;
    }
    return 0;
}

int secured_leaf_change(bt_desc* t, int page, unsigned char* f, int new_flag) {
    if (tracing()) trc_print("bt", "bt_secured_leaf_change: %d %d\n", page, new_flag);
    // The record carries the old flag, not the new one, so it has to be read before set_leaf_flag
    // overwrites it.
    const int old_flag = leaf_flag(f);
    if (pc_modify(t->file, page) != 0) return -1;
    if (Record(BT_OP_LEAF_CHANGE, page, 0, old_flag).write(t) != 0) return -1;
    set_leaf_flag(f, new_flag);
    return 0;
}

// With `replace`, pos names an existing item whose data is exchanged while its key stays, and kstr
// serves only the trace. Otherwise a new item goes in at pos. The key order is not checked here,
// so the caller must pass the right position.
int secured_leaf_item_add(bt_desc* t, int page, unsigned char* f, int pos, const unsigned char* kstr,
                          const unsigned char* dstr, bool replace) {
    if (tracing())
        trc_print("bt", "bt_secured_leaf_item_add: %d %d %s%s\n", page, pos, printable(kstr).c_str(),
                  replace ? " (replace)" : "");
    if (!check_kind(f, 1)) return -1;
    const int n = n_items(f);
    const int ksize = bt_string_size(bt_string_length(kstr)), dsize = bt_string_size(bt_string_length(dstr));
    if (replace) {
        Item it;
        if (!get_item(t, page, f, pos, &it)) return -1;
        // Only the growth of the data needs room, as the old data gives up its place.
        if (!check_room(page, f, dsize - it.dsize)) return -1;
        if (pc_modify(t->file, page) != 0) return -1;
        // Holds the key, the old data and the new data, in that order, so the change can be
        // followed in both directions.
        Record r(BT_OP_ITEM_REPLACE, page, 0, 1);
        r.add_string(it.key);
        r.add_string(it.data);
        r.add_string(dstr);
        if (r.write(t) != 0) return -1;
        raw_leaf_replace(f, pos, dstr);
        return 0;
    }
    // Key and data of 24 and 40 bytes need 68. secured_move uses the same sum, so a change in the
    // item layout must reach both.
    if (!check_position(pos, n) || !check_room(page, f, ksize + dsize + 4)) return -1;
    if (pc_modify(t->file, page) != 0) return -1;
    Record r(BT_OP_ITEM_ADD, page, 0, 1);
    r.add_string(kstr);
    r.add_string(dstr);
    if (r.write(t) != 0) return -1;
    raw_leaf_add(f, pos, kstr, dstr);
    return 0;
}

int secured_leaf_item_remove(bt_desc* t, int page, unsigned char* f, int index) {
    if (!check_kind(f, 1)) return -1;
    Item it;
    if (!get_item(t, page, f, index, &it)) return -1;
    if (tracing()) trc_print("bt", "bt_secured_leaf_item_remove: %d %d %s\n", page, index, printable(it.key).c_str());
    if (pc_modify(t->file, page) != 0) return -1;
    Record r(BT_OP_ITEM_REMOVE, page, 0, 1);
    // The removed item is logged whole, because after raw_remove the page no longer has it.
    r.add_string(it.key);
    r.add_string(it.data);
    if (r.write(t) != 0) return -1;
    raw_remove(f, index);
    return 0;
}

int secured_internal_item_add(bt_desc* t, int page, unsigned char* f, int pos, int32_t child,
                              const unsigned char* kstr) {
    if (tracing())
        trc_print("bt", "bt_secured_internal_item_add: %d %d %d %s\n", page, pos, child, printable(kstr).c_str());
    if (!check_kind(f, 0)) return -1;
    if (!check_position(pos, n_items(f)) ||
        !check_room(page, f, bt_string_size(bt_string_length(kstr)) + 4 + 2))
        return -1;
    if (pc_modify(t->file, page) != 0) return -1;
    Record r(BT_OP_ITEM_ADD, page, 0, 0);
    r.add_u32(uint32_t(child));
    r.add_string(kstr);
    if (r.write(t) != 0) return -1;
    raw_internal_add(f, pos, child, kstr);
    return 0;
}

int secured_internal_item_remove(bt_desc* t, int page, unsigned char* f, int index) {
    if (!check_kind(f, 0)) return -1;
    Item it;
    if (!get_item(t, page, f, index, &it)) return -1;
    if (tracing())
        trc_print("bt", "bt_secured_internal_item_remove: %d %d %s\n", page, index, printable(it.key).c_str());
    if (pc_modify(t->file, page) != 0) return -1;
    Record r(BT_OP_ITEM_REMOVE, page, 0, 0);
    r.add_u32(uint32_t(it.child));
    r.add_string(it.key);
    if (r.write(t) != 0) return -1;
    raw_remove(f, index);
    return 0;
}

// Appends the items of fa from `first` on to the end of fb, keeping their order. Both pages must
// be of the same kind. On -1 some items may already have moved, each of them logged.
int secured_move(bt_desc* t, int page_a, unsigned char* fa, int page_b, unsigned char* fb, int first) {
    const int leaf = leaf_flag(fa);
    if (tracing())
        trc_print("bt", leaf ? "bt_secured_leaf_move: %d (%d) -> %d\n" : "bt_secured_internal_move: %d (%d) -> %d\n",
                  page_a, first, page_b);
    if (!check_kind(fb, leaf) || !check_position(first, n_items(fa))) return -1;
    if (pc_modify(t->file, page_a) != 0 || pc_modify(t->file, page_b) != 0) return -1;
    // Record by record: each item is logged and moved before the next one, so
    // a failed log write leaves the pages as the records say.
    while (n_items(fa) > first) {
        Item it;
        if (!get_item(t, page_a, fa, first, &it)) return -1;
        const int need = leaf ? it.ksize + it.dsize + 4 : it.ksize + 4 + 2;
        if (!check_room(page_b, fb, need)) return -1;
        Record add(BT_OP_ITEM_ADD, page_b, 0, leaf);
        Record remove(BT_OP_ITEM_REMOVE, page_a, 0, leaf);
        // Both records are filled before either page changes, while the item is still in place in
        // fa.
        for (Record* r : {&add, &remove}) {
            if (leaf) {
                r->add_string(it.key);
                r->add_string(it.data);
            } else {
                r->add_u32(uint32_t(it.child));
                r->add_string(it.key);
            }
        }
        // The add goes before the remove, so a failure between the two leaves the item on both
        // pages rather than on neither.
        if (add.write(t) != 0) return -1;
        if (leaf)
            raw_leaf_add(fb, n_items(fb), it.key, it.data);
        else
            raw_internal_add(fb, n_items(fb), it.child, it.key);
        if (remove.write(t) != 0) return -1;
        raw_remove(fa, first);
    }
    return 0;
}

// Gives the first item of an internal page an empty key and keeps its child, by a logged remove
// and a logged add. An empty page or an already empty key needs no record and returns 0.
int secured_clear_first_key(bt_desc* t, int page, unsigned char* f) {
    if (!check_kind(f, 0)) return -1;
    if (n_items(f) == 0) return 0;
    Item it;
    if (!get_item(t, page, f, 0, &it)) return -1;
    if (it.klen == 0) return 0;
    if (tracing()) trc_print("bt", "bt_secured_clear_first_key: %d %s\n", page, printable(it.key).c_str());
    // Saved before the removal, since the add that follows needs it.
    const int32_t child = it.child;
    if (secured_internal_item_remove(t, page, f, 0) != 0) return -1;
    const auto empty = bt_string({});
    return secured_internal_item_add(t, page, f, 0, child, empty.data());
}

bool log_just_synced() { return log_group_pending(); }
void stop_log() { log_break(); }
int page_clean(const bt_desc* t, int page) { return pc_clean(t->file, page); }

// A bare 16-byte record; no page is changed.
int log_filler(bt_desc* t) { return Record(BT_OP_FILLER, 0, 0, 0).write(t); }

}  // namespace bt

// Logs the full image of a page: the 16-byte record head followed by bt::PAGE bytes from `frame`,
// joined in one buffer because a log entry takes a single pointer and length. A tree without a log
// succeeds with nothing written.
int bt_secured_change_callback(int page, void* frame, void* tree) {
    const auto* t = static_cast<const bt_desc*>(tree);
    if (trc_component_on("bt")) trc_print("bt", "bt_secured_change_callback: %d\n", page);
    if (!t->log) return 0;
    bt::Record r(BT_OP_PAGE_CHANGE, page, 0, 0);
    std::vector<unsigned char> bytes = r.bytes();
    bytes.insert(bytes.end(), static_cast<unsigned char*>(frame), static_cast<unsigned char*>(frame) + bt::PAGE);
    log_entry e{t->kind, int32_t(bytes.size()), bytes.data()};
    return log_add(t->log, LOG_DATA, &e);
}

bool bt_broken() { return bt::g_broken; }
void bt_set_fail_stop(bt_fail_stop_handler handler) { bt::g_fail_stop = handler; }
// Clears the flag alone, so the next set_broken counts as the first again and runs the handler.
void bt_reset_broken() { bt::g_broken = false; }
