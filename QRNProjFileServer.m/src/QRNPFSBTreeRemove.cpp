// B-tree removes: emptied pages are freed, the root shrinks when one item is
// left; half-empty pages are never merged.
#include "QRNPFSBTreeInternal.h"

#include "QRNError.h"
#include "QRNPFSLog.h"
#include "QRNTrace.h"

using namespace bt;

namespace {

// Bounds the recursion, so child numbers that form a loop in a damaged tree end in an error rather
// than a stack overflow. The root is depth 0, the deepest page allowed 63.
constexpr int MAX_DEPTH = 64;

// 1 when the page is left empty (the root: also with one item left), 0, -1.
int remove_from(bt_desc* t, int p, const unsigned char* kstr, bool root, int depth) {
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
        if (!found) {
            err_prog(__FILE__, __LINE__, "Unknown key");
            return -1;
        }
        if (secured_leaf_item_remove(t, p, f, i) != 0) return -1;
        // The emptied page is not freed here: the 1 tells the caller one level up to delete it and
        // drop its item.
        return n_items(f) == 0 ? 1 : 0;
    }
    if (n_items(f) == 0) {
        report_corrupt(t, p, "empty internal page");
        return -1;
    }
    const int ci = search_child(t, p, f, k, klen);
    Item it;
    if (ci < 0 || !get_item(t, p, f, ci, &it)) return -1;
    const int child = it.child;
    const int r = remove_from(t, child, kstr, false, depth + 1);
    // 0 means the child still holds items, so nothing changes on this level or above; -1 is passed
    // up for bt_remove to roll back.
    if (r != 1) return r;
    if (secured_page_delete(t, child) != 0) return -1;
    if (secured_internal_item_remove(t, p, f, ci) != 0) return -1;
    // When item 0 goes, the next item becomes the first, and its key is cleared because the first
    // key of an internal page is kept empty.
    if (ci == 0 && secured_clear_first_key(t, p, f) != 0) return -1;
    const int n = n_items(f);
    // A root going from two children to one returns 1 and is replaced by that child in
    // shrink_root; any other page with one item stays.
    return (n == 0 || (root && n <= 1)) ? 1 : 0;
}

int shrink_root(bt_desc* t) {
    const int root = t->root;
    int32_t child;
    {
        Pin pin = fix_tree_page(t, root);
        if (!pin) return -1;
        unsigned char* f = pin.frame();
        const int n = n_items(f);
        if (trc_component_on("bt")) trc_print("bt", "NODE NUMBER %d\n", n);
        // An internal root without items turns back into a leaf, leaving a valid empty tree on the
        // same page.
        if (n == 0) return leaf_flag(f) == 1 ? 0 : secured_leaf_change(t, root, f, 1);
        if (n > 1 || leaf_flag(f) == 1) return 0;
        Item it;
        if (!get_item(t, root, f, 0, &it)) return -1;
        child = it.child;
        // Logged before the page deletion: a rollback runs backward, so it first recreates the
        // page empty and then puts this item back.
        if (secured_internal_item_remove(t, root, f, 0) != 0) return -1;
    }
    if (secured_page_delete(t, root) != 0) return -1;
    return secured_root_change(t, child);
}

}  // namespace

int bt_remove(bt_desc* tree, const void* key) {
    if (refuse_if_broken()) return -1;
    if (!tree->log) {
        err_prog(__FILE__, __LINE__, "No log");
        return -1;
    }
    int found = 0;
    // Looked up before the operation begins, so an unknown key is refused without any change to
    // undo.
    if (bt_exists(tree, key, &found) != 0) return -1;
    if (!found) {
        err_prog(__FILE__, __LINE__, "Unknown key");
        return -1;
    }
    if (begin_operation(tree) != 0) return -1;
    int r = remove_from(tree, tree->root, static_cast<const unsigned char*>(key), true, 0);
    if (r == 1) r = shrink_root(tree);
    // Levels below may already have been changed when an error comes up, so the whole operation is
    // undone. The caller gets -1 even if the rollback succeeds.
    if (r < 0) {
        bt_rollback(tree);
        return -1;
    }
    return log_mark(tree->log, 0);
}
