// Save files restored into an empty store folder: a save file is restored
// whole or refused, and a refused one writes nothing, folders included.
#include "QRNFSDSave.h"
#include "StoreSupport.h"

#include <filesystem>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_support::StartedStore();
    const std::string save = fuzz_support::WriteInput("fuzz.save", data, size);
    const std::string target = fuzz_support::Dir().file("restore");
    fs::remove_all(target);
    fs::create_directories(target + "/data");
    fs::create_directories(target + "/files");
    if (save_unpack(save.c_str(), (target + "/data").c_str(), (target + "/files").c_str()) != 0) {
        if (!fs::is_empty(target + "/data") || !fs::is_empty(target + "/files")) __builtin_trap();
    }
    err_clear();
    return 0;
}
