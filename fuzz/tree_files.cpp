// The directory tree files: "dir0" holds the input, "dir1" an older, empty
// tree; the tree is read from the newer one, checked and listed.
#include "QRNFSDDirectory.h"
#include "StoreSupport.h"

#include <fstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& store = fuzz_support::StartedStore();
    static const std::string older = [&] {
        // The empty tree of a new store, as dir_format writes it.
        dir_format(store.data.c_str(), store.files.c_str());
        std::ifstream in(store.data + "/dir1", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    fuzz_support::Dir().write("data/dir0", fuzz_support::Bytes(data, size));
    fuzz_support::Dir().write("data/dir1", older);
    if (dir_start(store.data.c_str(), store.files.c_str(), nullptr) == 0) {
        dir_check();
        dir_lookup("/++/++");
        dir_stop();
    }
    err_clear();
    return 0;
}
