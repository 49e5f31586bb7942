#include "QRNFSDElement.h"

#include "QRNError.h"
#include "QRNFCSIdent.h"
#include "QRNMemory.h"
#include "QRNTrace.h"

#include <cstring>
#include <new>

namespace {

void put_text(char* field, size_t width, const char* text) {
    std::memset(field, 0, width);
    if (text) std::strncpy(field, text, width - 1);
}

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
