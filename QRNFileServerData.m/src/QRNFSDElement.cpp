#include "QRNFSDElement.h"

#include "QRNError.h"
#include "QRNFCSIdent.h"
#include "QRNFSDTable.h"
#include "QRNMemory.h"
#include "QRNTrace.h"

#include <cstring>
#include <new>

namespace {

using fsd_table::put_text;

}  // namespace

elem_record* elem_new(const char* elem_id, const char* dir, const char* name) {
    void* p = mem_alloc(sizeof(elem_record));
    if (!p) {
        err_prog(__FILE__, __LINE__, "Unable to allocate %zu bytes\n", sizeof(elem_record));
        return nullptr;
    }
    auto* r = new (p) elem_record{};
    ident_set(r->id, elem_id);
    put_text(r->dir, sizeof r->dir, dir);
    put_text(r->name, sizeof r->name, name);
    return r;
}

void elem_free(elem_record* record) { mem_free(record); }

void elem_to_data(const elem_record* r, uint8_t data[ELEM_DATA_SIZE]) {
    char dir[sizeof r->dir];
    char name[sizeof r->name];
    put_text(dir, sizeof dir, r->dir);
    put_text(name, sizeof name, r->name);
    std::memcpy(data, dir, sizeof dir);
    std::memcpy(data + 7, name, sizeof name);
}

void elem_from_data(elem_record* r, const uint8_t data[ELEM_DATA_SIZE]) {
    std::memcpy(r->dir, data, sizeof r->dir);
    r->dir[sizeof r->dir - 1] = '\0';
    std::memcpy(r->name, data + 7, sizeof r->name);
    r->name[sizeof r->name - 1] = '\0';
}

void elem_trace(const char* component, const elem_record* r) {
    if (!trc_component_on(component)) return;
    trc_print(component, "ID \"%.20s\" DIR \"%.6s\" NAME \"%.8s\"\n", r->id, r->dir, r->name);
}

// --- the element table ------------------------------------------------------

namespace {

fsd_table::Table g_elements{"/elements", "elements", ELEM_LOG_KIND, ELEM_DATA_SIZE};

void trace_change(const char* operation, const elem_record* r) {
    trc_print("elem", "%s", operation);
    elem_trace("elem", r);
}

struct ElemWalk {
    elem_walk_fn fn;
    void* user;
    elem_record* record;
};

}  // namespace

int elem_format(const char* data_dir) { return fsd_table::format(g_elements, data_dir); }
int elem_start(const char* data_dir, log_desc* log) { return fsd_table::start(g_elements, data_dir, log); }
int elem_stop() { return fsd_table::stop(g_elements); }

int elem_add(const elem_record* record) {
    trace_change("elem_add ", record);
    uint8_t data[ELEM_DATA_SIZE];
    elem_to_data(record, data);
    return fsd_table::put(g_elements, record->id, data, 0);
}

int elem_remove(const char* elem_id) {
    trc_print("elem", "elem_remove ");
    trc_print("elem", "ID \"%.20s\"\n", elem_id);
    return fsd_table::remove(g_elements, elem_id);
}

int elem_lookup(const char* elem_id, elem_record** record) {
    *record = nullptr;
    uint8_t data[ELEM_DATA_SIZE];
    int found = 0;
    if (fsd_table::lookup(g_elements, elem_id, data, &found) != 0) return -1;
    if (!found) return 0;
    elem_record* r = elem_new(elem_id, nullptr, nullptr);
    if (!r) return -1;
    elem_from_data(r, data);
    *record = r;
    return 0;
}

int elem_flush() {
    trc_print("elem", "elem_flush\n");
    return fsd_table::flush(g_elements);
}

int elem_redo(const log_entry* record) { return fsd_table::redo(g_elements, record); }

int elem_walk(elem_walk_fn fn, void* user) {
    ElemWalk w{fn, user, elem_new(nullptr, nullptr, nullptr)};
    if (!w.record) return -1;
    int r = fsd_table::walk(
        g_elements,
        [](const char* id, const uint8_t* data, void* u) {
            auto* s = static_cast<ElemWalk*>(u);
            std::memcpy(s->record->id, id, sizeof s->record->id);
            elem_from_data(s->record, data);
            return s->fn(s->record, s->user);
        },
        &w);
    elem_free(w.record);
    return r;
}

int elem_save(int save_handle, const char* save_path) { return fsd_table::save(g_elements, save_handle, save_path); }
int elem_print() { return fsd_table::print(g_elements); }
