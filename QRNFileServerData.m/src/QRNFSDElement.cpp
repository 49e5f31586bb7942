/*
 * Keeps the table that maps an element identifier to the archive holding its versions, as a thin
 * typed layer over the shared fsd_table code. Each record has two forms: the 37-byte elem_record
 * in memory and the 16 data bytes stored under the identifier as key. elem_to_data and
 * elem_from_data convert between them, so adding packs a record while lookup, walk and file check
 * unpack one. The functions from elem_start to elem_stop share the single table object g_elements,
 * whereas the two elem_check_file functions also take the data directory to look in.
 */
#include "QRNFSDElement.h"

#include <cstring>

#include "QRNError.h"
#include "QRNFCSIdent.h"
#include "QRNFSDRecord.h"
#include "QRNFSDTable.h"
#include "QRNMemory.h"
#include "QRNTrace.h"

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
    // The empty braces zero all 37 bytes first, so no field holds leftovers of the allocated
    // memory.
    auto* r = new (p) elem_record{};
    ident_set(r->id, elem_id);
    put_text(r->dir, sizeof r->dir, dir);
    put_text(r->name, sizeof r->name, name);
    return r;
}

void elem_free(elem_record* record) { mem_free(record); }

void elem_to_data(const elem_record* r, uint8_t data[ELEM_DATA_SIZE]) {
    fsd_table::put_dir_name(r, data);
}

void elem_from_data(elem_record* r, const uint8_t data[ELEM_DATA_SIZE]) {
    fsd_table::get_dir_name(r, data);
}

void elem_trace(const char* component, const elem_record* r) {
    if (!trc_component_on(component)) return;
    // The precisions 20, 6 and 8 are the field sizes 21, 7 and 9 less their zero byte, so printing
    // stops inside the field even without a terminator.
    trc_print(component, "ID \"%.20s\" DIR \"%.6s\" NAME \"%.8s\"\n", r->id, r->dir, r->name);
}

// --- the element table ------------------------------------------------------

namespace {

fsd_table::Table g_elements{"/elements", "elements", ELEM_LOG_KIND, ELEM_DATA_SIZE};

// The operation text carries no newline, because elem_trace finishes the same trace line with the
// record's fields.
void trace_change(const char* operation, const elem_record* r) {
    trc_print("elem", "%s", operation);
    elem_trace("elem", r);
}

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

// The table code gets two helpers: one makes a record that has only the identifier, the other
// fills in directory and archive name from the stored bytes. A record handed out this way comes
// from elem_new and is released with elem_free.
int elem_lookup(const char* elem_id, elem_record** record) {
    return fsd_table::lookup_record<ELEM_DATA_SIZE>(
        g_elements, elem_id, record, [](const char* id) { return elem_new(id, nullptr, nullptr); }, elem_from_data);
}

int elem_flush() {
    trc_print("elem", "elem_flush\n");
    return fsd_table::flush(g_elements);
}

int elem_redo(const log_entry* record) { return fsd_table::redo(g_elements, record); }

// One scratch record serves the whole walk and is freed at its end, so `fn` must copy whatever it
// wants to keep and must not free the record.
int elem_walk(elem_walk_fn fn, void* user) {
    elem_record* scratch = elem_new(nullptr, nullptr, nullptr);
    if (!scratch) return -1;
    int r = fsd_table::walk_records<elem_record, elem_from_data>(g_elements, fn, user, scratch);
    elem_free(scratch);
    return r;
}

int elem_check_file(const char* data_dir, std::string* damage) {
    return fsd_table::check(g_elements, data_dir, nullptr, nullptr, damage);
}

int elem_check_file(const char* data_dir, elem_walk_fn fn, void* user, std::string* damage) {
    struct State {
        elem_walk_fn fn;
        void* user;
        elem_record rec;
    } s{fn, user, {}};
    // The lambda captures nothing and reaches the caller's function, its user value and the reused
    // record through the state pointer passed as `u`.
    return fsd_table::check(
        g_elements, data_dir,
        [](const char* id, const uint8_t* data, void* u) {
            auto* s = static_cast<State*>(u);
            // Only the identifier's characters are copied; the zero byte behind them comes from
            // the zeroed start of `rec`.
            std::memcpy(s->rec.id, id, IDENT_SIZE);
            elem_from_data(&s->rec, data);
            return s->fn(&s->rec, s->user);
        },
        &s, damage);
}

int elem_save(int save_handle, const char* save_path) { return fsd_table::save(g_elements, save_handle, save_path); }
int elem_print() { return fsd_table::print(g_elements); }
int elem_check() { return fsd_table::check(g_elements); }
int elem_fields_check(const elem_record* r) { return fsd_table::check_fields(g_elements, r->id, r->dir, r->name, false); }
