#include "QRNFSDVersion.h"

#include "ByteOrder.h"
#include "QRNError.h"
#include "QRNFCSIdent.h"
#include "QRNMemory.h"
#include "QRNTrace.h"

#include <cstring>
#include <new>

namespace {

// Copies a zero-terminated text into a field of `width` bytes, cut to
// width - 1 characters, the rest zero.
void put_text(char* field, size_t width, const char* text) {
    std::memset(field, 0, width);
    if (text) std::strncpy(field, text, width - 1);
}

}  // namespace

ver_record* ver_new(const char* content_id) {
    void* p = mem_alloc(sizeof(ver_record));
    if (!p) {
        err_prog(__FILE__, __LINE__, "Unable to allocate %zu bytes\n", sizeof(ver_record));
        return nullptr;
    }
    auto* r = new (p) ver_record{};
    ident_set(r->id, content_id);
    r->flags = VER_FLAG_NEW;
    return r;
}

void ver_free(ver_record* record) { mem_free(record); }

void ver_to_data(const ver_record* r, uint8_t data[VER_DATA_SIZE]) {
    char dir[sizeof r->dir];
    char name[sizeof r->name];
    put_text(dir, sizeof dir, r->dir);
    put_text(name, sizeof name, r->name);
    std::memcpy(data, dir, sizeof dir);
    std::memcpy(data + 7, name, sizeof name);
    base::store_u32le(data + 16, r->flags);
    base::store_u32le(data + 20, static_cast<uint32_t>(r->offset));
    base::store_u32le(data + 24, static_cast<uint32_t>(r->size));
    base::store_u32le(data + 28, static_cast<uint32_t>(r->stored));
    base::store_u32le(data + 32, r->time);
}

void ver_from_data(ver_record* r, const uint8_t data[VER_DATA_SIZE]) {
    std::memcpy(r->dir, data, sizeof r->dir);
    r->dir[sizeof r->dir - 1] = '\0';
    std::memcpy(r->name, data + 7, sizeof r->name);
    r->name[sizeof r->name - 1] = '\0';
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
