/*
 * Keeps fixed-size records in a B-tree file under fixed-length identifiers, turning each
 * identifier and record into the tree's length-prefixed strings and checking lengths again on the
 * way out. A table is started, used and stopped: start opens the tree and attaches the log, the
 * calls that work on the open tree refuse to run without it, and stop closes it. The format call
 * and the check by directory instead open and close the file themselves, each within its own
 * bt_begin and bt_end, and leave the Table's state as it was.
 */
#include "QRNFSDTable.h"

#include "QRNError.h"
#include "QRNFSDArchiveName.h"
#include "QRNFCSIdent.h"
#include "QRNFSDSave.h"
#include "QRNPFSBTree.h"
#include "QRNTrace.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace fsd_table {

namespace {

// Takes exactly IDENT_LEN bytes whether or not a zero byte comes earlier, so the caller's
// identifier must be at least that long; no terminator is needed.
std::vector<unsigned char> key_of(const char* id) { return bt_string(std::string_view(id, IDENT_LEN)); }

int not_started(const Table& t) {
    err_prog(__FILE__, __LINE__, "Table \"%s\" is not open\n", t.file);
    return -1;
}

// Lives on the stack of walk for the length of one walk. The id buffer is overwritten for each
// entry, so a callback that keeps an identifier must copy it.
struct WalkState {
    Table* table;
    walk_fn fn;
    void* user;
    char id[IDENT_SIZE];
};

}  // namespace

void put_text(char* field, size_t width, const char* text) {
    // Without this return, width - 1 would wrap to the largest size_t and the copy would run past
    // the field.
    if (width == 0) return;
    std::memset(field, 0, width);
    if (text) std::memcpy(field, text, strnlen(text, width - 1));
}

int format(Table& t, const char* data_dir) {
    if (bt_begin() != 0) return -1;
    std::string path = std::string(data_dir) + t.file;
    int r = bt_create(path.c_str());
    bt_end();
    return r;
}

// On success bt_begin stays in force until stop calls bt_end; a failed open ends it here, so a
// table that did not start needs no stop.
int start(Table& t, const char* data_dir, log_desc* log) {
    if (t.tree) {
        err_prog(__FILE__, __LINE__, "Table \"%s\" is already open\n", t.file);
        return -1;
    }
    if (bt_begin() != 0) return -1;
    t.path = std::string(data_dir) + t.file;
    t.tree = bt_open(t.path.c_str(), 0, t.kind);
    if (!t.tree) {
        bt_end();
        return -1;
    }
    bt_set_log(t.tree, log);
    return 0;
}

// A table that is not open counts as stopped, so a second call is harmless. The tree pointer is
// cleared and bt_end called even when the close fails, which leaves the table ready for another
// start.
int stop(Table& t) {
    if (!t.tree) return 0;
    int r = bt_close(t.tree);
    t.tree = nullptr;
    bt_end();
    return r;
}

// Reads data_size bytes from data whatever they contain; zero bytes are stored like others because
// the length is explicit.
int put(Table& t, const char* id, const uint8_t* data, int replace) {
    if (!t.tree) return not_started(t);
    auto key = key_of(id);
    auto value = bt_string(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(t.data_size)));
    return bt_insert(t.tree, key.data(), value.data(), replace);
}

int remove(Table& t, const char* id) {
    if (!t.tree) return not_started(t);
    auto key = key_of(id);
    return bt_remove(t.tree, key.data());
}

// A missing identifier is no error: the result is 0 with *found 0 and data untouched, so callers
// must test both.
int lookup(Table& t, const char* id, uint8_t* data, int* found) {
    *found = 0;
    if (!t.tree) return not_started(t);
    auto key = key_of(id);
    // Room for anything a tree item can hold, so that a wrong size is seen as such.
    std::vector<unsigned char> buf(4 + BT_ITEM_MAX);
    int present = 0;
    if (bt_lookup(t.tree, key.data(), buf.data(), static_cast<int>(buf.size()), &present) != 0) return -1;
    if (!present) return 0;
    int length = bt_string_length(buf.data());
    // Checked before the copy because the caller's buffer is only sure to hold data_size bytes.
    if (length != t.data_size) {
        err_prog(__FILE__, __LINE__, "Wrong data size (%d)", length);
        return -1;
    }
    std::memcpy(data, bt_string_bytes(buf.data()), static_cast<size_t>(t.data_size));
    *found = 1;
    return 0;
}

int flush(Table& t) {
    if (!t.tree) return not_started(t);
    return bt_flush(t.tree);
}

int redo(Table& t, const log_entry* record) {
    if (!t.tree) return not_started(t);
    return bt_redo(t.tree, record);
}

int walk(Table& t, walk_fn fn, void* user) {
    if (!t.tree) return not_started(t);
    WalkState state{&t, fn, user, {}};
    auto prefix = bt_string({});
    return bt_walk(
        t.tree, prefix.data(),
        [](const void* key, const void* data, void* u) -> int {
            auto* s = static_cast<WalkState*>(u);
            if (bt_string_length(key) != IDENT_LEN || bt_string_length(data) != s->table->data_size) {
                err_prog(__FILE__, __LINE__, "Wrong data size (%d)", bt_string_length(data));
                return -1;
            }
            // The stored key has no zero byte, so it is copied out and terminated for the
            // callback.
            std::memcpy(s->id, bt_string_bytes(key), IDENT_LEN);
            s->id[IDENT_LEN] = '\0';
            return s->fn(s->id, bt_string_bytes(data), s->user);
        },
        &state);
}

int check(const Table& t, const char* data_dir, walk_fn fn, void* user, std::string* damage) {
    const std::string path = std::string(data_dir) + t.file;
    struct State {
        const Table* table;
        walk_fn fn;
        void* user;
        std::string last;  // the key before
        std::string damage;
        // Tells a callback's own failure from damage, since both end the walk with -1.
        bool fn_failed = false;
        char id[IDENT_SIZE];
    } s{&t, fn, user, {}, {}, false, {}};
    if (bt_begin() != 0) return -1;
    bt_desc* tree = bt_open(path.c_str(), 1, t.kind);
    int rc = -1;
    if (!tree) {
        s.damage = "it cannot be opened as a table";
    } else {
        auto prefix = bt_string({});
        rc = bt_walk(
            tree, prefix.data(),
            [](const void* key, const void* data, void* u) -> int {
                auto* s = static_cast<State*>(u);
                const std::string_view k = bt_string_view(key);
                if (k.size() != size_t(IDENT_LEN)) {
                    s->damage = "it holds a key of " + std::to_string(k.size()) + " bytes";
                    return -1;
                }
                // Equal keys fail too, so a duplicate counts as damage: after a key ending in 05,
                // one ending in 05 or 04 is refused and one ending in 06 passes. An empty last
                // means this is the first entry.
                if (!s->last.empty() && std::string_view(s->last) >= k) {
                    s->damage = "its keys are out of order after \"" + s->last + "\"";
                    return -1;
                }
                // Set before the size test so that the message below names this entry and not the
                // one before.
                s->last.assign(k);
                if (bt_string_length(data) != s->table->data_size) {
                    s->damage = "the entry \"" + s->last + "\" holds " + std::to_string(bt_string_length(data)) +
                                " bytes, not " + std::to_string(s->table->data_size);
                    return -1;
                }
                if (!s->fn) return 0;
                std::memcpy(s->id, k.data(), IDENT_LEN);
                s->id[IDENT_LEN] = '\0';
                if (s->fn(s->id, bt_string_bytes(data), s->user) < 0) {
                    s->fn_failed = true;
                    return -1;
                }
                return 0;
            },
            &s);
        // The walk gives fn every entry it can reach; the whole-tree check
        // then finds what a walk in key order cannot see (a key outside its
        // parent page's range, a page reached twice, leaves at two depths).
        if (rc == 0 && bt_check(tree) != 0) {
            rc = -1;
            s.damage = "a page of it is damaged";
        }
        // No reason recorded yet means the tree walk itself failed; the last key reached is then
        // the best hint of where.
        if (rc < 0 && !s.fn_failed && s.damage.empty())
            s.damage = s.last.empty() ? "a page of it cannot be read"
                                      : "a page after the key \"" + s.last + "\" cannot be read";
        // A failed close counts only when nothing was wrong before, so the first cause found is
        // the one told.
        if (bt_close(tree) < 0 && rc == 0) {
            rc = -1;
            s.damage = "it cannot be read";
        }
    }
    bt_end();
    // Returns ahead of err_clear, so whatever error the callback left pending stays for the
    // caller.
    if (s.fn_failed) return -1;
    if (rc == 0) return 0;
    // The pending error text must be formatted before err_clear drops it.
    trc_print("damaged", "table \"%s\": %s: %s", path.c_str(), s.damage.c_str(), err_format_pending().c_str());
    err_clear();
    if (damage) *damage = s.damage;
    return 1;
}

int save(Table& t, int save_handle, const char* save_path) {
    // Tests the path and not the tree: stop leaves the path set, so a table that has been stopped
    // can still be saved. The file is read by its path, not through the tree.
    if (t.path.empty()) return not_started(t);
    return save_add(t.path.c_str(), t.save, SAVE_AREA_DATA, save_handle, save_path);
}

int check(Table& t) {
    if (!t.tree) return not_started(t);
    return bt_check(t.tree);
}

int check_fields(const Table& t, const char* id, const char* dir, const char* name, bool incoming) {
    if (fn_fields_sound(dir, name, incoming)) return 0;
    // The fields as read, with what is not a plain character shown as '.'.
    const auto shown = [](const char* text, size_t width) {
        std::string out;
        // Stops at the width or the first zero byte, so a damaged field without a terminator is
        // not read past its end. The bytes 41 07 42 (hex) come out as "A.B".
        for (size_t i = 0; i < width && text[i]; ++i)
            out += (text[i] >= 0x20 && text[i] < 0x7F) ? text[i] : '.';
        return out;
    };
    err_msg("QRNFSD", ERR_PART_CONTEXT, "FIELDS", t.path.empty() ? t.file : t.path.c_str(), nullptr);
    err_msg("QRNFSD", ERR_PART_ERROR, "FIELDS", shown(id, IDENT_LEN), shown(name, 8), shown(dir, 6), nullptr);
    err_msg("QRNFSD", ERR_PART_ADVICE, "FIELDS", nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
    return -1;
}

int print(Table& t) {
    if (!t.tree) return not_started(t);
    return bt_print(t.tree);
}

}  // namespace fsd_table
