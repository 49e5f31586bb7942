// The readers of the installation tables (a medium's TOC, a destination's
// PRESENT). The unit texts of a table that reads, concatenated, read back as
// PRESENT with the same units.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "TocMedia.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    KVXINSInstToc installed;
    installed.Parse(text, "PRESENT", true, error);
    KVXINSMediaToc media;
    if (!media.Parse(text, "TOC", false, error)) return 0;
    std::ostringstream present;
    for (const auto& u : media.Units())
        if (media.GetUnitToc(present, u.name) != 0) std::abort();
    KVXINSInstToc again;
    if (!again.Parse(present.str(), "PRESENT", true, error)) std::abort();
    if (again.Units().size() != media.Units().size()) std::abort();
    for (const auto& p : media.Packages())
        if (p.units > 0 && again.IsInstalled(p.name, p.type) != 0) std::abort();
    return 0;
}
