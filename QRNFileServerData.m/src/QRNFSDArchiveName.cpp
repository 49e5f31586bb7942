#include "QRNFSDArchiveName.h"
#include "QRNFSDDirectory.h"

#include "QRNError.h"
#include "QRNPFSFileSystem.h"
#include "QRNPFSSharedMem.h"

#include <cstring>
#include <string>

namespace {

// The allocator's state, kept in the shared region.
struct NameState {
    uint32_t last_time;  // time of the last name made
    uint16_t counter;    // counter of the next name
    uint16_t pad;
};

NameState* g_state = nullptr;
int64_t (*g_clock)() = nullptr;
char g_name[FSD_NAME_LEN + 1];
char g_short[7];

void put_group(const uint8_t b[3], char* out) {
    out[0] = FSD_ALPHABET[b[0] >> 2];
    out[1] = FSD_ALPHABET[((b[0] & 3) << 4) | (b[1] >> 4)];
    out[2] = FSD_ALPHABET[((b[1] & 15) << 2) | (b[2] >> 6)];
    out[3] = FSD_ALPHABET[b[2] & 63];
}

}  // namespace

void fn_encode(uint32_t time, uint16_t counter, char out[FSD_NAME_LEN + 1]) {
    const uint8_t b[6] = {uint8_t(time), uint8_t(time >> 8), uint8_t(time >> 16), uint8_t(time >> 24),
                          uint8_t(counter), uint8_t(counter >> 8)};
    put_group(b, out);
    put_group(b + 3, out + 4);
    out[FSD_NAME_LEN] = '\0';
}

int fn_start() {
    if (g_state) return 0;
    g_state = static_cast<NameState*>(shm_alloc(sizeof(NameState)));
    if (!g_state) return -1;
    *g_state = NameState{};
    return 0;
}

void fn_stop() {
    if (!g_state) return;
    shm_free(g_state);
    g_state = nullptr;
}

void fn_set_clock(int64_t (*clock)()) { g_clock = clock; }

const char* fn_alloc() {
    if (!g_state) {
        err_prog(__FILE__, __LINE__, "Archive names are not started\n");
        return nullptr;
    }
    uint32_t now = static_cast<uint32_t>(g_clock ? g_clock() : fs_time());
    uint32_t t = now > g_state->last_time ? now : g_state->last_time;
    uint16_t c = g_state->counter;
    fn_encode(t, c, g_name);
    g_state->counter = static_cast<uint16_t>(c + 1);
    // Every counter value of this second is used: the next name takes the next second.
    g_state->last_time = g_state->counter == 0 ? t + 1 : t;
    return g_name;
}

const char* fn_alloc_free(const char* directory) {
    // Each try makes a name this run has not made, so the loop ends at the first
    // name the folder lacks.
    for (;;) {
        const char* name = fn_alloc();
        if (!name) return nullptr;
        std::string path = std::string(directory) + "/" + name;
        int exists = 0, second = 0, is_dir = 0;
        if (fs_elem_type(path.c_str(), &exists, &second, &is_dir) != 0) return nullptr;
        if (!exists) return name;
    }
}

const char* num_to_name(uint32_t number, int short_form) {
    int width = short_form ? 2 : 6;
    for (int k = 0; k < width; ++k) g_short[width - 1 - k] = FSD_ALPHABET[(number >> (6 * k)) & 63];
    g_short[width] = '\0';
    return g_short;
}

bool fn_fields_sound(const char* dir, const char* name, bool incoming) {
    // An archive sits in the incoming folder or in a folder two levels down.
    return dir_archive_name_valid(name) && (incoming || (std::strlen(dir) == 6 && dir_path_valid(dir)));
}
