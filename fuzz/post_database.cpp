// The post database file: open, header and directory, every entry loaded
// (compressed sections inflated, old releases upgraded, signatures checked),
// then a save into the damaged file.
#include "EntryData.h"
#include "FuzzSupport.h"
#include "Messages.h"
#include "PostData.h"
#include "PostDatabase.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        SetMessageSink([](std::u16string_view) {});
        return true;
    }();
    (void)quiet;
    const std::string path = fuzz_support::WriteInput("fuzz.dbf", data, size);
    CPostDatabase db(1, CWideString(""));
    if (db.SetFileAndReadDirectory(CWideString(path.c_str()), 1) != 0) return 0;
    EntryCounts counts;
    db.CountEntriesByKind(&counts);
    std::unique_ptr<CData> kept;
    int loads = 0;
    for (std::int32_t p = 0; p < db.GetPostCount() && loads < 64; ++p) {
        PostInfo post;
        if (!db.GetPostInfo(p, post)) continue;
        for (std::int32_t v = 0; v < post.versions && loads < 64; ++v, ++loads) {
            VersionInfo info;
            if (!db.GetVersionInfo(p, v, info)) continue;
            db.FindEntry(info.fullName, nullptr);
            std::unique_ptr<CData> entry;
            if (db.LoadEntry(entry, info.fullName, 1, 0) && entry && !kept) kept = std::move(entry);
        }
    }
    // Saving into the damaged file: a loaded entry under a new name, or a fresh one.
    if (!kept) kept = MakeStandardEntry(kEntryPost);
    if (kept) {
        CWideString name("FUZZSAVE");
        db.SaveEntry(name, *kept, 0, 0, 0, 0);
    }
    return 0;
}
