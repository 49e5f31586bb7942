// Bounded random mutation of a database file: listing, finding, loading and
// saving must neither crash nor hang, whatever the header, directory and
// chains say.
#include "DbTestSupport.h"

#include <chrono>
#include <fstream>
#include <random>

using namespace dbtest;

namespace {

// The stream is a temporary: it is flushed and closed at the end of the statement, before the
// database is opened. Truncation removes the rest of a longer file from the round before.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

using PostDbFuzz = DbTest;

// Only the making of the seed file is asserted. For a damaged file each result code is accepted;
// what counts is that the calls return.
TEST_F(PostDbFuzz, MutatedFilesAreReadSafely) {
    const std::string seedPath = dir.file("seed.dbf");
    {
        CPostDatabase db(1, CWideString(""));
        ASSERT_EQ(db.CreateDatabase(0, 1, seedPath.c_str(), 2, 0), 0);
        ASSERT_EQ(db.ReadDirectory(0), 0);
        const char* names[] = {"MILL01", "MILL01", "LATHE02", "A", "ZZ", "0DIGIT", "B7", "MILL01"};
        int i = 0;
        for (const char* n : names) {
            // The data grows from 100 to 2200 bytes, so the seed has entries within one 512-byte
            // block as well as chains over several.
            auto e = MakeEntry(i % 2 ? "some comments" : "", std::string(static_cast<std::size_t>(100 + 300 * i), 'x'));
            CWideString name(n);
            ASSERT_EQ(db.SaveEntry(name, *e, 0, 0, 0, 0), 1);
            ++i;
        }
    }
    const std::string seed = testing_support::read_file(seedPath);
    const std::int32_t blocks = static_cast<std::int32_t>(seed.size() / 512);
    const std::string path = dir.file("fuzz.dbf");
    // A fixed start value gives the same mutations in the same order on each run, so a failing
    // round can be reached again; only the number of rounds depends on the time.
    std::mt19937 rng(20261215);
    // Blocks are numbered from 1, so blocks is the last one in the file and blocks + 1 the first
    // beyond it.
    const std::int32_t interesting[] = {0, 1, 2, 3, -1, -2, blocks, blocks + 1, 4, 5, 0x7FFFFFFF,
                                        static_cast<std::int32_t>(0x80000000), 0x20202020, 0xFFFFFF, 508, 160};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int rounds = 0;
    // A fixed number of rounds always runs, however busy the machine; more
    // follow while time is left.
    for (; rounds < 4000 && (rounds < 200 || std::chrono::steady_clock::now() < deadline); ++rounds) {
        std::string bytes = seed;
        const int mutations = 1 + static_cast<int>(rng() % 6);
        for (int m = 0; m < mutations; ++m) {
            std::size_t off;
            switch (rng() % 4) {
            case 0: off = rng() % 152; break;                               // header
            case 1: off = 512 + rng() % 2048; break;                        // first pairs
            case 2: off = (rng() % static_cast<std::uint32_t>(blocks)) * 512 + 508; break;  // a link
            default: off = rng() % bytes.size(); break;
            }
            // Half of the changes replace a whole aligned word, so offset 1027 becomes 1024; the
            // others change one byte.
            if (rng() % 2) {
                off &= ~std::size_t(3);
                if (off + 4 > bytes.size()) continue;
                const std::int32_t v = interesting[rng() % std::size(interesting)];
                // The seed was created in the machine's byte order, so the value must be stored
                // that way to be read back as the number chosen.
                base::store_i32(bytes.data(), off, v, base::machine_order());
            } else if (off < bytes.size()) {
                bytes[off] = static_cast<char>(rng());
            }
        }
        // About one file in eight is also cut at a random length, possibly to nothing.
        if (rng() % 8 == 0) bytes.resize(rng() % bytes.size());
        WriteFile(path, bytes);

        shown.clear();
        CPostDatabase db(1, CWideString(""));
        if (db.SetFileAndReadDirectory(path.c_str(), 1) != 0) continue;
        EntryCounts counts;
        db.CountEntriesByKind(&counts);
        // The loops trust the counts the database itself reports, and the names looked up come
        // from the damaged directory.
        for (std::int32_t p = 0; p < db.GetPostCount(); ++p) {
            PostInfo post;
            db.GetPostInfo(p, post);
            for (std::int32_t v = 0; v < post.versions; ++v) {
                VersionInfo info;
                db.GetVersionInfo(p, v, info);
                db.FindEntry(info.fullName, nullptr);
                std::unique_ptr<CData> entry;
                db.LoadEntry(entry, info.fullName, 0, 0);
            }
        }
        if (rounds % 4 == 0) {
            auto e = MakeEntry("c", "new data");
            // Within these rounds, multiples of 8 add a new name and the others a further version
            // of an existing one.
            CWideString name(rounds % 8 ? "MILL01" : "NEW");
            db.SaveEntry(name, *e, 0, 0, 0, 0);
        }
    }
    RecordProperty("rounds", rounds);
}
