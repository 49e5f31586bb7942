// The import's readers of what it takes from files: rename records of the
// import log and the items of the imported version and element tables.
//
// Input: one byte choosing the reader (0 rename record, 1 version item,
// 2 element item), then the record's bytes; for an item, the key string and
// the data string follow each other as the tree's walk hands them (each a
// 32-bit little-endian length and its bytes).
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "QRNFSDElement.h"
#include "QRNFSDVersion.h"
#include "QRNFSIImport.h"
#include "QRNPFSBTree.h"
#include "qrnbasic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int which = data[0] % 3;
    // The readers get at least a length word for each string.
    std::vector<uint8_t> bytes(data + 1, data + size);
    if (which == 0) {
        std::string source, target;
        if (fsi_read_rename(bytes.data(), int(bytes.size()), source, target) == 0 &&
            (source.size() >= FSI_PATH_SIZE || target.size() >= FSI_PATH_SIZE))
            __builtin_trap();
    } else {
        const size_t n = std::max<size_t>(bytes.size(), 8);
        // Zeros after the input: a string the readers accept is read whole
        // (a tree's page holds what its length words say).
        bytes.resize(n + 64, 0);
        const uint32_t klen = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                              uint32_t(bytes[3]) << 24;
        // The data string starts where the key string ends (when that lies
        // inside the input), else right after the key's length word.
        const size_t at = klen <= n - 8 ? 4 + size_t(klen) : 4;
        if (which == 1) {
            ver_record r{};
            fsi_read_version_item(bytes.data(), bytes.data() + at, &r);
        } else {
            elem_record r{};
            fsi_read_element_item(bytes.data(), bytes.data() + at, &r);
        }
    }
    err_clear();
    return 0;
}
