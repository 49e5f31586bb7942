// QRNArchiveAdmin over an archive file of any bytes: -list walks it, and
// -get copies out the version at each of its first block offsets, reading
// every version to its end flag. Damaged archives fail the command; none may
// crash it or make a read that never ends.
#include "FuzzSupport.h"
#include "QRNAACommand.h"
#include "qrnbasic.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

int run(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return aa_main(int(words.size()), argv.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string archive = fuzz_support::WriteInput("AAAAAAAA", data, size);
    const std::string out = fuzz_support::Dir().file("out");
    run({"QRNArchiveAdmin", archive, "-list"});
    for (std::size_t offset = 512; offset < size && offset <= 16 * 512; offset += 512) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%zx", offset);
        run({"QRNArchiveAdmin", archive, "-get", hex, out});
    }
    err_clear();
    return 0;
}
