// The .dp import: a dedicated post file read post by post, then imported
// into a fresh post database.
#include "EntryData.h"
#include "FuzzSupport.h"
#include "Messages.h"
#include "PostData.h"
#include "PostDatabase.h"

#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        SetMessageSink([](std::u16string_view) {});
        return true;
    }();
    (void)quiet;
    const std::string path = fuzz_support::WriteInput("fuzz.dp", data, size);
    const CWideString name(path.c_str());
    // Input not recognised as a dedicated post file ends here, before a database is made.
    if (!IsDedicatedPostFile(name)) return 0;
    {
        CPostData post;
        VersionInfo info;
        int more = 1;
        std::int64_t position = 0;
        CWideString error;
        // At most 16 posts are read, so the loop ends even if more never drops to 0.
        for (int posts = 0; posts < 16 && more; ++posts)
            if (!post.ReadDedicatedPost(name, info, more, position, error)) break;
    }
    const std::string dbPath = fuzz_support::Dir().file("import.dbf");
    // The path is the same for every input, so the previous input's database must go first for the
    // import to start fresh.
    std::filesystem::remove(dbPath);
    CPostDatabase db(1, CWideString(""));
    // The input's length picks the last argument: 7 bytes give 1, 8 give 0.
    if (db.CreateDatabase(1, 1, CWideString(dbPath.c_str()), 2, size % 2) != 0) return 0;
    db.SetDatabaseFileName(CWideString(dbPath.c_str()));
    db.ImportDedicatedPostFile(name);
    return 0;
}
