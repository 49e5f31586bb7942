// libFuzzer target: the workspace checker's reader of the SCM listing (the
// file the listing command writes) through ParseListing. Every record kept
// must be found again under its key, below the image folder, and a folder's
// record carries no size or time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ScmListing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qrncheck;
    {
        const std::string_view text(reinterpret_cast<const char*>(data), size);
        ScmTable table;
        const int kept = ParseListing(text, CheckString::FromC("img"), table);
        int seen = 0;
        table.ForEach([&](ScmEntry& record) {
            ++seen;
            if (!record.path.View().starts_with("img/") || FindEntry(table, record.path) == nullptr ||
                (record.isDirectory && (record.size != 0 || record.time != 0)) ||
                record.path.View().find('\n') != std::string_view::npos) {
                std::abort();
            }
        });
        if (seen != kept || static_cast<std::size_t>(kept) > size) {
            std::abort();
        }
    }
    ReleaseArena();
    return 0;
}
