// A save file restored into a store (QRNFileServer -restore): the save is
// checked, unpacked and its tables read whole before the store's are
// replaced, so a refused restore leaves every file of the store as it was,
// to the byte. A restore that installs the save's tables and names versions
// no archive holds is no refusal; one that succeeds leaves tables that open.
//
// The input is the save file. Each run restores it into a store made afresh
// by -format.
#include "FuzzSupport.h"
#include "QRNFSFormat.h"
#include "QRNFSRepair.h"
#include "qrnbasic.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> StoreFiles(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out[e.path().string()] = e.is_regular_file() ? testing_support::read_file(e.path().string()) : "(folder)";
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string root = fuzz_support::Dir().file("store");
    std::error_code ec;
    fs::remove_all(root, ec);
    const std::string store_data = root + "/data", store_files = root + "/files";
    fs::create_directories(store_data);
    fs::create_directories(store_files);
    if (srv_format(store_data.c_str(), store_files.c_str()) != 0) std::abort();
    err_clear();
    const std::string save = fuzz_support::WriteInput("fuzz.save", data, size);
    const auto before = StoreFiles(root);
    const int rc = save_restore(save.c_str(), store_data.c_str(), store_files.c_str());
    const std::string said = err_format_pending();
    err_clear();
    // A message with a source line is a program error, never a user's.
    if (said.find("Program error") != std::string::npos) __builtin_trap();
    if (rc != 0 && said.find("is restored, but") == std::string::npos && StoreFiles(root) != before)
        __builtin_trap();
    return 0;
}
