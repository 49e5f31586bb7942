// The feature-catalog stand-in's readers of catalog and specs files. A
// catalog that reads writes out to a text that reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KVXSpecsModel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    kvxspecs::ReadSpecsText(text, "fuzz.KVXSpecs", error);
    auto catalog = kvxspecs::ReadCatalogText(text, "fuzz.KVXfct", nullptr, error);
    if (!catalog) return 0;
    std::string written = kvxspecs::WriteCatalogText(*catalog);
    auto again = kvxspecs::ReadCatalogText(written, "written.KVXfct", nullptr, error);
    if (!again || kvxspecs::WriteCatalogText(*again) != written) std::abort();
    kvxspecs::WriteSpecsText(*catalog);
    return 0;
}
