// The version and element tables over the logged B-trees.
#include "ByteOrder.h"
#include "QRNError.h"
#include "QRNFSDArchiveName.h"
#include "QRNFSDElement.h"
#include "QRNFSDVersion.h"
#include "QRNFSDSave.h"
#include "QRNFSDVersionArchive.h"
#include "QRNPFSBTree.h"
#include "QRNPFSLog.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "StreamHelpers.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Lets unique_ptr hand records back through ver_free. They live in the shared region, which
// TearDown expects to be entirely free. A null result of a lookup needs no special care, since
// unique_ptr does not call its deleter for null.
struct VerFree {
    void operator()(ver_record* r) const { ver_free(r); }
};
struct ElemFree {
    void operator()(elem_record* r) const { elem_free(r); }
};
using Ver = std::unique_ptr<ver_record, VerFree>;
using Elem = std::unique_ptr<elem_record, ElemFree>;

// Gives exactly 20 characters: the 8 of content_ and 12 digits. The leading zeros make the byte
// order of the keys equal to the order of the numbers, which the walk test relies on.
std::string id_of(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "content_%012d", i);
    return buf;
}

// Derives every field from i, so a test can build the expected record again instead of keeping it.
// For i = 3 the offset is 2048, the size 1003 and the stored size 103.
Ver make_version(int i) {
    Ver v(ver_new(id_of(i).c_str()));
    std::snprintf(v->dir, sizeof v->dir, "/%s", num_to_name(static_cast<uint32_t>(i), 1));
    std::snprintf(v->name, sizeof v->name, "N%07d", i);
    v->flags = static_cast<uint32_t>(i % 2);
    v->offset = 512 * (i + 1);
    v->size = 1000 + i;
    v->stored = 100 + i;
    v->time = 0x5F000000u + static_cast<uint32_t>(i);
    return v;
}

// The identifier is compared over its 20 characters and the closing zero. The strings are compared
// only up to their zero, so leftover bytes behind it do not count.
bool same(const ver_record& a, const ver_record& b) {
    return std::memcmp(a.id, b.id, 21) == 0 && std::strcmp(a.dir, b.dir) == 0 && std::strcmp(a.name, b.name) == 0 &&
           a.flags == b.flags && a.offset == b.offset && a.size == b.size && a.stored == b.stored && a.time == b.time;
}

int no_fail_stop_count = 0;
void on_fail_stop() { ++no_fail_stop_count; }

class Tables : public ::testing::Test {
protected:
    // The order matters: semaphores and shared memory come before the log, the log is recovered
    // before the redo log is created, and the tables are formatted before start() hands them that
    // redo log.
    void SetUp() override {
        err_clear();
        bt_reset_broken();
        sem_start(0);
        ASSERT_EQ(shm_start(64 << 20, nullptr), 0);
        log_set_fail_stop(on_fail_stop);
        bt_set_fail_stop(on_fail_stop);
        data = dir.str();
        ASSERT_EQ(log_format(data.c_str()), 0) << errors();
        ASSERT_EQ(log_start(data.c_str(), 0), 0) << errors();
        ASSERT_EQ(log_recovery(), 0) << errors();
        redo = log_create("redo", 0);
        ASSERT_NE(redo, nullptr) << errors();
        ASSERT_EQ(ver_format(data.c_str()), 0) << errors();
        ASSERT_EQ(elem_format(data.c_str()), 0) << errors();
        start();
    }
    // The tables stop before the log they write to. Only after all three have stopped is the
    // shared region measured, so a record that a test forgot to free shows up as a difference
    // between total and free.
    void TearDown() override {
        ver_stop();
        elem_stop();
        log_stop();
        log_set_fail_stop(nullptr);
        bt_set_fail_stop(nullptr);
        int64_t total = 0, free = 0;
        shm_info(&total, &free);
        EXPECT_EQ(total, free) << "records of the shared region left allocated";
        shm_stop();
        sem_stop();
        err_clear();
    }
    // Also called in the middle of tests, after they have stopped the tables and changed the
    // files. A failed ASSERT in here leaves start() alone; the calling test goes on.
    void start() {
        ASSERT_EQ(ver_start(data.c_str(), redo), 0) << errors();
        ASSERT_EQ(elem_start(data.c_str(), redo), 0) << errors();
    }
    Ver lookup(const std::string& id) {
        // The pointer starts as a non-null dummy, so a lookup that finds nothing must set it to
        // null itself; an untouched pointer would look like a record.
        ver_record* r = reinterpret_cast<ver_record*>(1);
        EXPECT_EQ(ver_lookup(id.c_str(), &r), 0) << errors();
        return Ver(r);
    }
    static std::string errors() { return err_format_pending(); }

    testing_support::TempDir dir;
    std::string data;
    log_desc* redo = nullptr;
};

TEST_F(Tables, AddLookupUpdateRemove) {
    // The keys go in out of order. Each record is a temporary freed at the end of its statement,
    // so the table has to keep its own copy of the contents.
    for (int i : {5, 1, 9, 3}) ASSERT_EQ(ver_add(make_version(i).get()), 0) << errors();
    Ver got = lookup(id_of(3));
    ASSERT_TRUE(got);
    EXPECT_TRUE(same(*got, *make_version(3)));
    EXPECT_FALSE(lookup(id_of(4))) << "an absent identifier gives no record and no error";
    EXPECT_EQ(err_pending_count(), 0);

    // A second add of the same identifier fails and leaves the stored record.
    Ver other = make_version(7);
    // Record 7 takes the identifier of record 3. Only the 20 characters are copied, as the closing
    // zero is already there. The two now differ in their other fields, for example offset 4096
    // against 2048.
    std::memcpy(other->id, id_of(3).c_str(), 20);
    EXPECT_EQ(ver_add(other.get()), -1);
    EXPECT_NE(errors().find("Duplicate key"), std::string::npos);
    err_clear();
    EXPECT_TRUE(same(*lookup(id_of(3)), *make_version(3)));
    // Update replaces it.
    ASSERT_EQ(ver_update(other.get()), 0) << errors();
    got = lookup(id_of(3));
    EXPECT_EQ(got->offset, other->offset);
    EXPECT_EQ(std::string(got->name), std::string(other->name));

    ASSERT_EQ(ver_remove(id_of(3).c_str()), 0) << errors();
    EXPECT_FALSE(lookup(id_of(3)));
    // Removing an absent identifier is an error, unlike looking one up.
    EXPECT_EQ(ver_remove(id_of(3).c_str()), -1);
    err_clear();

    // Elements: add, lookup, a duplicate, remove.
    Elem e(elem_new("element_00000000001", "/+-", "S3Mo2U++"));
    ASSERT_EQ(elem_add(e.get()), 0) << errors();
    EXPECT_EQ(elem_add(e.get()), -1);
    err_clear();
    elem_record* found = nullptr;
    ASSERT_EQ(elem_lookup("element_00000000001", &found), 0);
    // The Elem takes over the record, so it stays valid after the element is removed from the
    // table. The variable found can then be reused, and the second lookup must set it to null.
    Elem f(found);
    ASSERT_TRUE(f);
    EXPECT_EQ(std::string(f->dir), "/+-");
    EXPECT_EQ(std::string(f->name), "S3Mo2U++");
    ASSERT_EQ(elem_remove("element_00000000001"), 0);
    ASSERT_EQ(elem_lookup("element_00000000001", &found), 0);
    EXPECT_EQ(found, nullptr);
}

TEST_F(Tables, WalkInKeyOrderAndStop) {
    // Added from 300 down to 1, so the ascending order seen below must come from the tree and not
    // from the order of insertion.
    for (int i = 300; i > 0; --i) ASSERT_EQ(ver_add(make_version(i).get()), 0) << errors();
    std::vector<std::string> seen;
    ASSERT_EQ(ver_walk(
                  [](ver_record* r, void* u) {
                      auto* s = static_cast<std::vector<std::string>*>(u);
                      s->push_back(r->id);
                      // The number is read back from the 12 digits behind content_ and the record
                      // is compared with a fresh one. A mismatch returns -1, which ends the walk
                      // and fails the test.
                      return same(*r, *make_version(std::stoi(std::string(r->id + 8, 12)))) ? 0 : -1;
                  },
                  &seen),
              0)
        << errors();
    ASSERT_EQ(seen.size(), 300u);
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], id_of(static_cast<int>(i) + 1));

    int calls = 0;
    EXPECT_EQ(ver_walk(
                  [](ver_record*, void* u) {
                      // The tenth call returns -1. The walk must end at once and return that
                      // value, leaving the other 290 records unvisited.
                      return ++*static_cast<int*>(u) == 10 ? -1 : 0;
                  },
                  &calls),
              -1);
    EXPECT_EQ(calls, 10);
}

TEST_F(Tables, StoredDataOfAnotherSizeIsRefused) {
    // The tables let go of their files here, because the test now opens the versions file directly
    // as a B-tree.
    ver_stop();
    elem_stop();
    // A table file whose entry carries 10 data bytes.
    std::string path = data + "/versions";
    ASSERT_EQ(bt_begin(), 0);
    bt_desc* t = bt_open(path.c_str(), 0, VER_LOG_KIND);
    ASSERT_NE(t, nullptr);
    bt_set_log(t, redo);
    auto key = bt_string(id_of(1));
    auto value = bt_string("0123456789");
    ASSERT_EQ(bt_insert(t, key.data(), value.data(), 0), 0) << errors();
    // The tree is closed before start() opens the same file as the version table again.
    ASSERT_EQ(bt_close(t), 0);
    bt_end();
    start();
    ver_record* r = nullptr;
    // An entry of the wrong size is an error, not an absent record: the result is -1 where a
    // missing identifier would give 0, and no record comes back.
    EXPECT_EQ(ver_lookup(id_of(1).c_str(), &r), -1);
    EXPECT_EQ(r, nullptr);
    EXPECT_NE(errors().find("Wrong data size (10)"), std::string::npos) << errors();
}

// The check of a table file reads it whole without opening the table: a
// key out of order or a page that cannot be read makes it damaged, said in
// words for a user; the entries of the pages before the damage reach the
// caller.
TEST_F(Tables, CheckOfATableFileFindsItsDamage) {
    for (int i = 1; i <= 30; ++i) ASSERT_EQ(ver_add(make_version(i).get()), 0) << errors();
    // Brings all 30 entries into the file, since the check reads the file and not the running
    // table.
    ASSERT_EQ(ver_flush(), 0) << errors();
    ver_stop();
    elem_stop();
    const std::string path = data + "/versions";
    const std::string sound = testing_support::read_file(path);
    const size_t key = sound.find(id_of(12));
    ASSERT_NE(key, std::string::npos);
    struct Case {
        const char* what;
        size_t at;
        char bit;
        int result;
        const char* says;
        int entries;  // reach the caller, at least
    };
    // Flipping 0x08 in the last digit turns the 2 of key 12 into a colon, which sorts after 9, so
    // the key now comes after that of 13. The third case rounds the key's position down to its
    // 4096-byte page and changes that page's first byte. The first case flips nothing.
    const Case cases[] = {
        {"sound", 0, 0, 0, "", 30},
        // The page is checked whole when it is read, so none of its entries
        // reach the caller.
        {"a key out of order", key + 19, 0x08, 1, "cannot be read", 0},
        {"the header of the page", key / 4096 * 4096, 0x40, 1, "cannot be read", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = sound;
        bytes[c.at] = char(bytes[c.at] ^ c.bit);
        // The stream is a temporary that closes at the end of the statement, so the bytes are in
        // the file before the check opens it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        std::vector<std::string> seen;
        std::string damage;
        EXPECT_EQ(ver_check_file(
                      data.c_str(),
                      [](ver_record* v, void* user) {
                          static_cast<std::vector<std::string>*>(user)->push_back(v->id);
                          return 0;
                      },
                      &seen, &damage),
                  c.result);
        EXPECT_NE(damage.find(c.says), std::string::npos) << damage;
        EXPECT_GE(int(seen.size()), c.entries);
        // Damage is told through the return value and the text only; no error may stay pending.
        EXPECT_EQ(err_pending_count(), 0) << errors();
        EXPECT_TRUE(testing_support::read_file(path) == bytes) << "read only";
    }
    // The sound bytes go back before the tables start again, so TearDown finds them running on a
    // good file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << sound;
    start();
}

TEST_F(Tables, ChangesAreLoggedByKindAndReplayed) {
    for (int i = 1; i <= 40; ++i) ASSERT_EQ(ver_add(make_version(i).get()), 0) << errors();
    Elem e(elem_new("element_00000000001", "/zz", "ABCDEFGH"));
    ASSERT_EQ(elem_add(e.get()), 0);

    // The redo log holds the tables' page changes, kind 0 and kind 1.
    std::vector<std::pair<int32_t, std::string>> records;
    // The log is read in the replaying state and must return to open afterwards. The records are
    // copied out, because they are needed after the loop has ended.
    ASSERT_EQ(log_set_state(redo, LOG_REPLAYING), 0);
    log_entry entry{};
    int error = 0;
    while (log_read(redo, &entry, &error) == 1)
        records.emplace_back(entry.ident, std::string(static_cast<char*>(entry.data), static_cast<size_t>(entry.length)));
    // The loop ends both at the end of the log and on a failure; only the error flag tells them
    // apart.
    ASSERT_EQ(error, 0);
    ASSERT_EQ(log_set_state(redo, LOG_OPEN), 0);
    bool kinds[2] = {false, false};
    for (const auto& r : records) {
        // Checked before the next line, which uses the kind as an index into an array of two.
        ASSERT_TRUE(r.first == VER_LOG_KIND || r.first == ELEM_LOG_KIND) << r.first;
        kinds[r.first] = true;
    }
    EXPECT_TRUE(kinds[0] && kinds[1]);

    // Replayed into empty tables, the records give the same contents.
    ver_stop();
    elem_stop();
    ASSERT_EQ(ver_format(data.c_str()), 0);
    ASSERT_EQ(elem_format(data.c_str()), 0);
    // Started without a redo log, so the replayed changes have no log to be written to a second
    // time.
    ASSERT_EQ(ver_start(data.c_str(), nullptr), 0);
    ASSERT_EQ(elem_start(data.c_str(), nullptr), 0);
    for (const auto& r : records) {
        log_entry le{r.first, static_cast<int32_t>(r.second.size()), const_cast<char*>(r.second.data())};
        // The records are applied in the order they were logged, each by the table its kind names.
        // They are page changes, so a later one can build on the page an earlier one left.
        ASSERT_EQ(r.first == VER_LOG_KIND ? ver_redo(&le) : elem_redo(&le), 0) << errors();
    }
    for (int i = 1; i <= 40; ++i) {
        Ver got = lookup(id_of(i));
        ASSERT_TRUE(got) << i;
        EXPECT_TRUE(same(*got, *make_version(i)));
    }
    elem_record* found = nullptr;
    ASSERT_EQ(elem_lookup("element_00000000001", &found), 0);
    ASSERT_NE(found, nullptr);
    elem_free(found);
    ASSERT_EQ(ver_flush(), 0) << errors();
    ASSERT_EQ(elem_flush(), 0) << errors();
}

TEST_F(Tables, SavedUnderTheirNames) {
    ASSERT_EQ(ver_add(make_version(1).get()), 0);
    // The size expected below is that of the file on disk, so the table is flushed before it is
    // saved.
    ASSERT_EQ(ver_flush(), 0) << errors();
    ASSERT_EQ(elem_flush(), 0) << errors();
    const std::string save_path = dir.file("save");
    int h = save_open(save_path.c_str());
    ASSERT_GE(h, 0) << errors();
    ASSERT_EQ(ver_save(h, save_path.c_str()), 0) << errors();
    ASSERT_EQ(elem_save(h, save_path.c_str()), 0) << errors();
    ASSERT_EQ(save_close(h, save_path.c_str()), 0) << errors();
    const std::string saved = testing_support::read_file(save_path);
    const auto vsize = std::filesystem::file_size(data + "/versions");
    // Makes sure both headers are present before the lines below read at fixed offsets. With a
    // table of 4096 bytes, the second header would start at 4608 and its name at 4620.
    ASSERT_GE(saved.size(), 512 + vsize + 512);
    EXPECT_EQ(base::load_u32le(saved.data() + 8), vsize);
    EXPECT_STREQ(saved.data() + 12, "versions");
    EXPECT_STREQ(saved.data() + 512 + vsize + 12, "elements");
}

TEST_F(Tables, FileThroughArchiveAndVersionTableBack) {
    // A file: compressed, appended to an archive, its version record added,
    // looked up, read back and decompressed.
    std::string text;
    // The lines repeat after 97, so the text of about 100,000 bytes compresses well.
    for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i % 97) + " of the file\n";
    const Bytes plain(text.begin(), text.end());
    const Bytes stream = testing_support::compress<Bytes>(plain);
    // A failed assertion inside the compress helper would not stop this test by itself, so it is
    // checked here before the stream is used.
    ASSERT_FALSE(HasFailure());

    ASSERT_EQ(fn_start(), 0);
    std::string name = fn_alloc_free(data.c_str());
    fn_stop();
    arch_desc* a = arch_open(data.c_str(), name.c_str(), 1, ARCH_CREATE_NEW);
    ASSERT_NE(a, nullptr) << errors();
    // The position returned for the header is the only way back to this file: it goes into the
    // version record as the offset and is later given to arch_seek.
    const int64_t off = arch_write_header(a, id_of(1).c_str(), "element_00000000001", 42, 0, 0, 0);
    ASSERT_EQ(arch_write_data(a, stream.data(), static_cast<int64_t>(stream.size())), 0);
    ASSERT_EQ(arch_write_footer(a, static_cast<int32_t>(plain.size())), 0);
    ASSERT_EQ(arch_close(a, nullptr), 0);

    Ver v(ver_new(id_of(1).c_str()));
    std::strcpy(v->name, name.c_str());
    v->flags = 0;
    v->offset = static_cast<int32_t>(off);
    v->size = static_cast<int32_t>(plain.size());
    // Both lengths are kept: size counts the plain bytes, stored the compressed ones that lie in
    // the archive.
    v->stored = static_cast<int32_t>(stream.size());
    v->time = 42;
    ASSERT_EQ(ver_add(v.get()), 0) << errors();

    Ver got = lookup(id_of(1));
    ASSERT_TRUE(got);
    // The archive is opened again using only the name and offset from the looked-up record, which
    // shows that the table alone is enough to find the data.
    a = arch_open(data.c_str(), got->name, 0, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(arch_seek(a, got->offset), 0);
    Bytes back_stream, buf(65536);
    int end = 0;
    // One call gives at most 65536 bytes, so the pieces are joined until the archive reports the
    // end of this file's data.
    while (!end) {
        int64_t n = arch_read_data(a, buf.data(), static_cast<int64_t>(buf.size()), &end);
        ASSERT_GE(n, 0) << errors();
        back_stream.insert(back_stream.end(), buf.begin(), buf.begin() + n);
    }
    arch_close(a, nullptr);
    // What is read back is the compressed stream alone, without the header and footer written
    // around it, so its length must equal the stored size.
    ASSERT_EQ(static_cast<int32_t>(back_stream.size()), got->stored);
    Bytes back;
    ASSERT_TRUE(testing_support::decompress(back_stream, &back)) << errors();
    EXPECT_EQ(back, plain);
}

}  // namespace
