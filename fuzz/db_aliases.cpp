// The alias file of the database layer ("name = sqlite:<folder>" or
// "name = pg:<dbname>" lines).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "KVXDbAlias.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The name to look for is the first line; the file is the rest.
    const auto nl = text.find('\n');
    const std::string_view name = text.substr(0, nl);
    const std::string_view file = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    std::string error;
    const auto found = px5base::FindAlias(file, name, error);
    if (found && !error.empty()) std::abort();
    if (found && found->where.empty()) std::abort();
    (void)px5base::ParseDbTarget(name);
    return 0;
}
