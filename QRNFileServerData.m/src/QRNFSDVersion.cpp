/*
 * Keeps the table that says in which archive, and at what offset, each version lies, and helps
 * decide whether archive bytes may be deleted. Records pass through a fixed 36-byte form on their
 * way to and from the one shared table, while the generic table code does the storing, logging and
 * walking. The archive walk asks the same table through a callback built here. The deletion check
 * combines what such a walk met with what the table lists, and answers no or fails when either
 * cannot be read.
 */
#include "QRNFSDVersion.h"

#include "ByteOrder.h"
#include "QRNError.h"
#include "QRNFCSIdent.h"
#include "QRNFSDRecord.h"
#include "QRNFSDTable.h"
#include "QRNMemory.h"
#include "QRNTrace.h"

#include <cstring>
#include <new>

ver_record* ver_new(const char* content_id) {
    void* p = mem_alloc(sizeof(ver_record));
    if (!p) {
        err_prog(__FILE__, __LINE__, "Unable to allocate %zu bytes\n", sizeof(ver_record));
        return nullptr;
    }
    // The allocated memory is raw, so the braces matter: they zero every field, which leaves the
    // directory and name as empty strings.
    auto* r = new (p) ver_record{};
    ident_set(r->id, content_id);
    r->flags = VER_FLAG_NEW;
    return r;
}

void ver_free(ver_record* record) { mem_free(record); }

// Directory and name take the first 7 + 9 = 16 bytes, and five 4-byte integers follow, ending at
// 36. The identifier is not among them, since it is the table key.
void ver_to_data(const ver_record* r, uint8_t data[VER_DATA_SIZE]) {
    fsd_table::put_dir_name(r, data);
    base::store_u32le(data + 16, r->flags);
    base::store_u32le(data + 20, static_cast<uint32_t>(r->offset));
    base::store_u32le(data + 24, static_cast<uint32_t>(r->size));
    base::store_u32le(data + 28, static_cast<uint32_t>(r->stored));
    base::store_u32le(data + 32, r->time);
}

// Leaves r->id alone because the data does not hold it, so the caller must set it. The casts bring
// signed values back: a stored length of -1 is written as 0xffffffff and read as -1.
void ver_from_data(ver_record* r, const uint8_t data[VER_DATA_SIZE]) {
    fsd_table::get_dir_name(r, data);
    r->flags = base::load_u32le(data + 16);
    r->offset = static_cast<int32_t>(base::load_u32le(data + 20));
    r->size = static_cast<int32_t>(base::load_u32le(data + 24));
    r->stored = static_cast<int32_t>(base::load_u32le(data + 28));
    r->time = base::load_u32le(data + 32);
}

void ver_trace(const char* component, const ver_record* r) {
    if (!trc_component_on(component)) return;
    trc_print(component, "ID \"%.20s\" DIR \"%.6s\" NAME \"%.8s\" BIN %d OFFSET 0x%08x SIZE %d TIME 0x%08x\n", r->id,
              r->dir, r->name, static_cast<int>(r->flags & VER_FLAG_BINARY), static_cast<unsigned>(r->offset),
              static_cast<int>(r->size), static_cast<unsigned>(r->time));
}

// --- the version table ------------------------------------------------------

namespace {

fsd_table::Table g_versions{"/versions", "versions", VER_LOG_KIND, VER_DATA_SIZE};

void trace_change(const char* operation, const ver_record* r) {
    // The operation text carries no newline; the record printed next completes the line.
    trc_print("ver", "%s", operation);
    ver_trace("ver", r);
}

}  // namespace

int ver_format(const char* data_dir) { return fsd_table::format(g_versions, data_dir); }
int ver_start(const char* data_dir, log_desc* log) { return fsd_table::start(g_versions, data_dir, log); }
int ver_stop() { return fsd_table::stop(g_versions); }

int ver_add(const ver_record* record) {
    trace_change("ver_add ", record);
    uint8_t data[VER_DATA_SIZE];
    ver_to_data(record, data);
    // The final 0 makes an identifier already present an error, where ver_update passes 1 to
    // replace it.
    return fsd_table::put(g_versions, record->id, data, 0);
}

int ver_update(const ver_record* record) {
    trace_change("ver_update ", record);
    uint8_t data[VER_DATA_SIZE];
    ver_to_data(record, data);
    return fsd_table::put(g_versions, record->id, data, 1);
}

int ver_remove(const char* content_id) {
    trc_print("ver", "ver_remove ");
    trc_print("ver", "ID \"%.20s\"\n", content_id);
    return fsd_table::remove(g_versions, content_id);
}

int ver_lookup(const char* content_id, ver_record** record) {
    return fsd_table::lookup_record<VER_DATA_SIZE>(
        g_versions, content_id, record, [](const char* id) { return ver_new(id); }, ver_from_data);
}

int ver_flush() {
    trc_print("ver", "ver_flush\n");
    return fsd_table::flush(g_versions);
}

int ver_redo(const log_entry* record) { return fsd_table::redo(g_versions, record); }

int ver_walk(ver_walk_fn fn, void* user) {
    // The callback gets this same buffer for each record, so it must copy whatever it wants to
    // keep and must not free it.
    ver_record* scratch = ver_new(nullptr);
    if (!scratch) return -1;
    int r = fsd_table::walk_records<ver_record, ver_from_data>(g_versions, fn, user, scratch);
    ver_free(scratch);
    return r;
}

bool ver_placed_in(const ver_record* v, const char* dir, const char* name) {
    // An empty directory stands for the incoming area, and the new flag has to agree with it. A
    // record with flags 2 can match directory "" but no named one, even if its archive name is
    // equal.
    const bool incoming = dir[0] == 0;
    if (((v->flags & VER_FLAG_NEW) != 0) != incoming) return false;
    return std::strncmp(v->dir, dir, sizeof v->dir) == 0 && std::strncmp(v->name, name, sizeof v->name) == 0;
}

std::function<int(const char*, int64_t, int32_t, int32_t)> ver_walk_table(const char* dir, const char* name) {
    // The strings are captured by value, so the returned function stays usable after the caller's
    // pointers are gone.
    return [d = std::string(dir), n = std::string(name)](const char* id, int64_t offset, int32_t size,
                                                         int32_t stored) {
        ver_record* found = nullptr;
        if (ver_lookup(id, &found) < 0) return -1;
        // A negative stored length means unknown. The walk passes -1 for a layout-1 record, so
        // there only place, offset and size decide.
        const bool placed = found && ver_placed_in(found, d.c_str(), n.c_str()) && found->offset == offset &&
                            found->size == size && (found->stored < 0 || stored < 0 || found->stored == stored);
        if (found) ver_free(found);
        return placed ? 1 : 0;
    };
}

int ver_archive_may_go(const char* dir, const char* name, const std::vector<ver_met>* met,
                       const std::function<bool(const ver_met& m)>& settled, std::string* held) {
    held->clear();
    if (!met) {
        *held = "(records the walk cannot prove)";
        trc_print("ver", "ver_archive_may_go(\"%s\", \"%s\") -> no: the walk was not clean\n", dir, name);
        return 0;
    }
    // Appends to the caller's string, giving for instance "A, B"; an empty string at the end means
    // nothing holds the archive.
    auto hold = [held](const std::string& id) { *held += (held->empty() ? "" : ", ") + id; };
    // Every version the bytes hold is dead by its own marks, or lives on
    // whole elsewhere; the table is not asked.
    for (const ver_met& m : *met)
        if (!m.gone && !settled(m)) hold(m.id);
    if (!held->empty()) {
        trc_print("ver", "ver_archive_may_go(\"%s\", \"%s\") -> %s (not marked deleted)\n", dir, name,
                  held->c_str());
        return 0;
    }
    // The table places nothing there that the walk did not meet: looked up
    // by the versions met as long as each is placed here at the offset it
    // was met at or not here at all; otherwise the whole table is read.
    bool exact = true;
    // A differing offset is not yet a reason to hold. If one identifier was met at 1024 and again
    // at 4096 and the table lists 4096, the first lookup clears exact, and the full read then
    // finds the matching pair.
    for (const ver_met& m : *met) {
        ver_record* found = nullptr;
        if (ver_lookup(m.id.c_str(), &found) < 0) return -1;
        if (!found) continue;
        if (ver_placed_in(found, dir, name) && found->offset != m.offset) exact = false;
        ver_free(found);
        if (!exact) break;
    }
    if (!exact) {
        // ver_walk takes a plain function pointer, which cannot capture, so the state travels
        // through the user pointer.
        struct Walk {
            const char* dir;
            const char* name;
            const std::vector<ver_met>* met;
            std::function<void(const std::string&)> hold;
        } w{dir, name, met, hold};
        if (ver_walk(
                [](ver_record* v, void* user) {
                    auto* w = static_cast<Walk*>(user);
                    if (!ver_placed_in(v, w->dir, w->name)) return 0;
                    // Offset and identifier must both match one met version; otherwise the listing
                    // holds the archive. Returning 0 afterwards keeps the walk going, so every
                    // such version is named.
                    for (const ver_met& m : *w->met)
                        if (m.offset == v->offset && std::strncmp(m.id.c_str(), v->id, IDENT_LEN) == 0) return 0;
                    w->hold(std::string(v->id, strnlen(v->id, IDENT_LEN)));
                    return 0;
                },
                &w) < 0)
            return -1;
    }
    trc_print("ver", "ver_archive_may_go(\"%s\", \"%s\") -> %s\n", dir, name, held->empty() ? "yes" : held->c_str());
    return held->empty() ? 1 : 0;
}

int ver_check_file(const char* data_dir, ver_walk_fn fn, void* user, std::string* damage) {
    struct State {
        ver_walk_fn fn;
        void* user;
        ver_record rec;
    } s{fn, user, {}};
    return fsd_table::check(
        g_versions, data_dir,
        [](const char* id, const uint8_t* data, void* u) {
            auto* s = static_cast<State*>(u);
            // Without a callback the records are not decoded, and only the table's own check
            // counts.
            if (!s->fn) return 0;
            // The key arrives apart from the data, so it is copied in before decoding. The record
            // is reused for the next entry.
            std::memcpy(s->rec.id, id, IDENT_SIZE);
            ver_from_data(&s->rec, data);
            return s->fn(&s->rec, s->user);
        },
        &s, damage);
}

int ver_save(int save_handle, const char* save_path) { return fsd_table::save(g_versions, save_handle, save_path); }
int ver_print() { return fsd_table::print(g_versions); }
int ver_check() { return fsd_table::check(g_versions); }

int ver_fields_check(const ver_record* r) {
    return fsd_table::check_fields(g_versions, r->id, r->dir, r->name, (r->flags & VER_FLAG_NEW) != 0);
}
