// libFuzzer target: the workspace checker's reader of the SCM listing (the
// file the listing command writes) through ParseListing. Every record kept
// lies below the image folder and holds no line end; a folder's record
// carries no size or time; a lookup gives the first record of its key in
// table order (the newest line of that path).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "ScmListing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qrncheck;
    {
        const std::string_view text(reinterpret_cast<const char*>(data), size);
        ScmTable table;
        const int kept = ParseListing(text, CheckString::FromC("img"), table);
        int seen = 0;
        std::set<std::string, std::less<>> keys;
        table.ForEach([&](ScmEntry& record) {
            ++seen;
            const bool first = keys.emplace(record.path.View()).second;
            if (!record.path.View().starts_with("img/") || (FindEntry(table, record.path) == &record) != first ||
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
