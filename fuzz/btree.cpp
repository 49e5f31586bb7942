// A damaged B-tree file opened read-only, checked whole and walked, with
// look-ups of the keys the walk finds and of keys taken from the input:
// refused or read, never outside its pages, every walk and check ends, and a
// tree the check finds sound finds every key its walk gave.
#include "QRNPFSBTree.h"
#include "StoreSupport.h"

#include <string>
#include <vector>

namespace {

struct Walk {
    int items = 0;
    std::vector<std::vector<unsigned char>> keys;
};

int visit(const void* key, const void*, void* user) {
    auto& w = *static_cast<Walk*>(user);
    if (++w.items > BT_MAX_PAGES * 8) __builtin_trap();  // more items than the file can hold
    if (w.keys.size() < 8) {
        const auto* k = static_cast<const unsigned char*>(key);
        w.keys.emplace_back(k, k + bt_string_size(bt_string_length(key)));
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool begun = [] {
        fuzz_support::StartedStore();
        return bt_begin() == 0;
    }();
    if (!begun) return 0;
    const std::string path = fuzz_support::WriteInput("fuzz.bt", data, size);
    bt_desc* tree = bt_open(path.c_str(), 1, 7);
    if (tree) {
        Walk w;
        const auto empty = bt_string("");
        bt_walk(tree, empty.data(), visit, &w);
        // A tree the whole check finds sound answers every key its walk gave.
        const bool sound = bt_check(tree) == 0;
        std::vector<unsigned char> buffer(4 + BT_DATA_MAX + 8);
        for (const auto& key : w.keys) {
            int found = 0;
            const int rc = bt_lookup(tree, key.data(), buffer.data(), int(buffer.size()), &found);
            if (sound && (rc != 0 || !found)) __builtin_trap();
        }
        // Keys from the input's last bytes, short and long.
        for (std::size_t n : {std::size_t(1), std::size_t(12), std::size_t(BT_KEY_MAX)}) {
            const std::size_t take = std::min(n, size);
            const auto key = bt_string(std::string_view(reinterpret_cast<const char*>(data + size - take), take));
            int found = 0;
            bt_exists(tree, key.data(), &found);
            const auto prefix = bt_string(std::string_view(reinterpret_cast<const char*>(data + size - take), std::min<std::size_t>(take, 2)));
            Walk part;
            bt_walk(tree, prefix.data(), visit, &part);
        }
        bt_close(tree);
    }
    bt_reset_broken();
    err_clear();
    return 0;
}
