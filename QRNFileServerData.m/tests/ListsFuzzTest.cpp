// Bounded random mutation of the files the data layer reads back: tree files,
// the deleted-list journal and save files. Every mutant is either read or
// refused with a report; nothing is read outside what the file holds, and a
// refused save file writes nothing.
#include "StoreListsSupport.h"

#include "QRNFSDSave.h"

#include <random>
#include <utility>

namespace {

using namespace store_lists_test;
using testing_support::read_file;

std::string mutate(std::mt19937& rng, std::string s) {
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        switch (rng() % 5) {
        case 0:
            if (!s.empty()) s[rng() % s.size()] = char(rng());
            break;
        case 1:
            if (!s.empty()) s[rng() % s.size()] ^= char(1u << (rng() % 8));
            break;
        case 2: s.resize(rng() % (s.size() + 1)); break;
        case 3: s.insert(rng() % (s.size() + 1), std::string(1 + rng() % 30, char(rng()))); break;
        case 4:
            // A 32-bit field set to an edge value.
            if (s.size() >= 4) {
                static const uint32_t edges[] = {0, 1, 20, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 4096, 15};
                const size_t at = (rng() % (s.size() / 4)) * 4;
                base::store_u32le(s.data() + at, edges[rng() % 8]);
            }
            break;
        }
    }
    return s;
}

class ListsFuzz : public StoreFixture {};

TEST_F(ListsFuzz, MutatedFilesAreReadOrRefused) {
    std::mt19937 rng(20261215);
    ASSERT_EQ(dir_format(data.c_str(), files.c_str()), 0);
    ASSERT_EQ(dir_start(data.c_str(), files.c_str(), redo), 0);
    for (int i = 0; i < 20; ++i) ASSERT_NE(dir_alloc(), nullptr);
    ASSERT_EQ(del_start(redo, data.c_str()), 0);
    for (const char* n : {"AAAAAAAA", "BBBBBBBB", "CCCCCCCC"}) ASSERT_EQ(del_add("/++/++", n), 0);
    ASSERT_EQ(del_remove("/++/++", "BBBBBBBB"), 0);
    ASSERT_EQ(writer_flush(), 0);
    dir_stop();
    del_stop();
    const std::string tree = read_file(data + "/dir" + std::to_string(time_word(data + "/dir0") > time_word(data + "/dir1") ? 0 : 1));
    const std::string journal = read_file(data + "/deleted");
    const std::string save = root.file("good.save");
    {
        const int h = save_open(save.c_str());
        ASSERT_GE(h, 0);
        // The writer's four records (the journal's bytes stand in for the
        // tables'), so that a mutant may still be a whole save.
        const std::pair<const char*, const char*> records[] = {
            {"dir0", "dir0"}, {"dir1", "dir1"}, {"deleted", "versions"}, {"deleted", "elements"}};
        for (const auto& [file, name] : records)
            ASSERT_EQ(save_add((data + "/" + file).c_str(), name, SAVE_AREA_DATA, h, save.c_str()), 0);
        ASSERT_EQ(save_close(h, save.c_str()), 0);
    }
    const std::string save_bytes = read_file(save);

    int read_back = 0;
    for (int i = 0; i < 300; ++i) {
        write_bytes(data + "/dir0", mutate(rng, tree));
        write_bytes(data + "/dir1", tree_file(0, 1, {}));
        err_clear();
        if (dir_start(data.c_str(), files.c_str(), nullptr) == 0) ++read_back;
        dir_stop();

        write_bytes(data + "/deleted", mutate(rng, journal));
        err_clear();
        if (del_start(redo, data.c_str()) == 0) ++read_back;
        del_stop();

        const std::string target = root.file("t" + std::to_string(i));
        fs::create_directories(target);
        write_bytes(save, mutate(rng, save_bytes));
        err_clear();
        if (save_unpack(save.c_str(), target.c_str(), (target + "/f").c_str()) != 0) {
            EXPECT_TRUE(fs::is_empty(target)) << "mutant " << i;
        }
        fs::remove_all(target);
    }
    EXPECT_GT(read_back, 0);
    err_clear();
}

}  // namespace
