// The command line of MigrateElectricalExtensionsT6R11: the input is the
// argument list, words separated by NUL bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ElecMigrateur.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> words = {"MigrateElectricalExtensionsT6R11"};
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        words.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    using migration::elec::ParseResult;
    const ParseResult r = migration::elec::ParseElecArguments(static_cast<int>(words.size()), argv.data());
    if (r.status != ParseResult::Status::Run) return 0;
    if (r.options.vendor != 1 && r.options.vendor != 2) std::abort();
    // Every word was an option: a password given is no longer in the list.
    for (std::size_t i = 1; i < words.size(); i += 2) {
        if (std::strcmp(argv[i], "-t") == 0) {
            --i;
            continue;
        }
        if (i + 1 >= words.size()) std::abort();
        if (std::strcmp(argv[i], "-p") == 0 && argv[i + 1][0] != '\0') std::abort();
    }
    return 0;
}
