// The deleted list: memory, redo records, the journal, flush and clear.
#include "StoreListsSupport.h"

#include "FaultFs.h"

#include <cerrno>
#include <set>

namespace {

using namespace store_lists_test;
using testing_support::read_file;

using Archive = std::pair<std::string, std::string>;
using Archives = std::set<Archive>;

// The set makes comparisons independent of bucket order. An archive listed twice would collapse
// into one element here, so duplicates show up only through del_count.
Archives listed() {
    Archives out;
    del_iterator it;
    for (del_record* r = del_first(&it); r; r = del_next(&it)) out.emplace(r->dir, r->name);
    return out;
}

// Builds one 20-byte record: the operation at byte 0, the folder in bytes 4 to 10, the name in
// bytes 11 to 19. The buffer starts zeroed, so "/++/++" (6 of 7 bytes) and an 8-character name (8
// of 9) keep their closing zero, while a 9-character name fills its field and leaves none.
std::string entry(int32_t op, const std::string& dir, const std::string& name) {
    std::string e(DEL_RECORD_SIZE, '\0');
    base::store_u32le(e.data(), uint32_t(op));
    dir.copy(e.data() + 4, 7);
    name.copy(e.data() + 11, 9);
    return e;
}

// The header is two little-endian words, the format and the committed length. The length counts
// entry bytes without the 8 of the header, and it is passed apart from the entries so that a test
// can make the two disagree.
std::string journal(int32_t length, const std::string& entries, int32_t format = 1) {
    std::string j(8, '\0');
    base::store_u32le(j.data(), uint32_t(format));
    base::store_u32le(j.data() + 4, uint32_t(length));
    return j + entries;
}

// Number of deleted-list records in the redo log.
int del_records(log_desc* redo) {
    int n = 0;
    // Records are read in the replaying state. The log has to be back in the open state on return,
    // because callers go on to add and remove archives that must be logged.
    EXPECT_EQ(log_set_state(redo, LOG_REPLAYING), 0);
    log_entry e{};
    int error = 0;
    while (log_read(redo, &e, &error) == 1) n += e.ident == DEL_LOG_IDENT;
    EXPECT_EQ(log_set_state(redo, LOG_OPEN), 0);
    return n;
}

const Archive X{"/++/++", "aaaaaaaa"};
const Archive Y{"/+-/++", "S3Mo2U++"};

// SetUp formats the store but does not start the list, so each test picks its own start: del_start
// on the formatted journal, or load with bytes of its own.
class DeletedTest : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        ASSERT_EQ(dir_format(data.c_str(), files.c_str()), 0) << errors();
    }
    std::string path() const { return data + "/deleted"; }
    // Stops the list before its file is replaced, so that del_start builds the list from the new
    // bytes. The errors are cleared in between, and what errors() holds afterwards belongs to this
    // start alone.
    int load(const std::string& bytes) {
        del_stop();
        write_bytes(path(), bytes);
        err_clear();
        return del_start(redo, data.c_str());
    }
};

// dir_format in SetUp also writes the journal: it is there before del_start has run, as a bare
// 8-byte header with length 0.
TEST_F(DeletedTest, FormatAndBuckets) {
    EXPECT_EQ(read_file(path()), journal(0, ""));
    EXPECT_EQ(del_hash("/++/++", "aaaaaaaa"), 17714);
}

TEST_F(DeletedTest, AddRemoveLogOnlyWhatChanges) {
    ASSERT_EQ(del_start(redo, data.c_str()), 0) << errors();
    ASSERT_EQ(del_add(X.first.c_str(), X.second.c_str()), 0);
    // Repeating an add, like repeating the remove of Y below, succeeds without a record. The log
    // therefore ends with three records: add X, add Y, remove Y.
    ASSERT_EQ(del_add(X.first.c_str(), X.second.c_str()), 0);
    ASSERT_EQ(del_add(Y.first.c_str(), Y.second.c_str()), 0);
    EXPECT_EQ(del_count(), 2);
    EXPECT_EQ(del_records(redo), 2) << "an archive already listed writes no record";
    ASSERT_EQ(del_remove(Y.first.c_str(), Y.second.c_str()), 0);
    ASSERT_EQ(del_remove(Y.first.c_str(), Y.second.c_str()), 0);
    EXPECT_EQ(del_records(redo), 3);
    EXPECT_EQ(listed(), Archives{X});
    EXPECT_TRUE(del_present("/++/++", "aaaaaaaa"));

    // The first two cases are one character over what their fields hold with a closing zero: 7
    // characters for a 7-byte folder, 9 for a 9-byte name. The last two fit in length but contain
    // dots, which the folder and name shapes do not allow.
    struct Bad {
        const char* dir;
        const char* name;
        const char* report;
    } bad[] = {{"/++/+++", "aaaaaaaa", "DIR TOO LONG"},
               {"/++", "aaaaaaaaa", "NAME TOO LONG"},
               {"/..", "aaaaaaaa", "Wrong archive"},
               {"/++/++", "../../ab", "Wrong archive"}};
    for (const Bad& b : bad) {
        err_clear();
        EXPECT_EQ(del_add(b.dir, b.name), -1);
        EXPECT_NE(errors().find(b.report), std::string::npos) << errors();
    }
    // Refused archives are turned away without a record, so the count stays at the three from
    // above.
    EXPECT_EQ(del_records(redo), 3);
}

TEST_F(DeletedTest, IterationRunsFromTheLastBucketDown) {
    ASSERT_EQ(del_start(redo, data.c_str()), 0);
    // Same bucket for the first two (same characters), lower bucket for the third.
    ASSERT_EQ(del_add("/++/++", "aaaaaaab"), 0);
    ASSERT_EQ(del_add("/++/++", "aaaaaaba"), 0);
    ASSERT_EQ(del_add("/++/++", "aaaaaaaa"), 0);
    ASSERT_LT(del_hash("/++/++", "aaaaaaaa"), del_hash("/++/++", "aaaaaaab"));
    std::vector<std::string> order;
    del_iterator it;
    for (del_record* r = del_first(&it); r; r = del_next(&it)) order.push_back(r->name);
    // The higher bucket comes first, and within it the archive added last, so "aaaaaaba" precedes
    // "aaaaaaab". "aaaaaaaa" was added last of all but sits in the lower bucket and comes out at
    // the end.
    EXPECT_EQ(order, (std::vector<std::string>{"aaaaaaba", "aaaaaaab", "aaaaaaaa"}));
    int seen = 0;
    // The callback returns -1 on its second call. del_walk hands that value back and stops, so the
    // third record is not visited and seen stays at 2.
    EXPECT_EQ(del_walk([](const del_record*, void* u) { return ++*static_cast<int*>(u) == 2 ? -1 : 0; }, &seen), -1);
    EXPECT_EQ(seen, 2);
}

TEST_F(DeletedTest, JournalLoads) {
    // Entries are applied in file order, operation 0 adding and 1 removing, and bytes after the
    // committed length are ignored. Repeated adds and removes of unlisted archives must load
    // without error, because a flush can append records whose effect the journal already has.
    struct Case {
        const char* what;
        std::string bytes;
        Archives expected;
    } cases[] = {
        {"add then remove", journal(40, entry(0, X.first, X.second) + entry(1, X.first, X.second)), {}},
        {"uncommitted entry after the length",
         journal(20, entry(0, X.first, X.second) + entry(0, Y.first, Y.second)),
         {X}},
        {"the same add twice", journal(40, entry(0, X.first, X.second) + entry(0, X.first, X.second)), {X}},
        {"remove of an archive not listed", journal(40, entry(1, Y.first, Y.second) + entry(0, X.first, X.second)), {X}},
        {"last operation wins",
         journal(60, entry(0, X.first, X.second) + entry(1, X.first, X.second) + entry(0, X.first, X.second)),
         {X}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(load(c.bytes), 0) << errors();
        EXPECT_EQ(listed(), c.expected);
    }
    // The next append goes right after the committed entries.
    ASSERT_EQ(load(cases[1].bytes), 0);
    // cases[1] commits 20 bytes, so the new entry starts at byte 8 + 20 = 28, on top of the
    // uncommitted Y. The file then commits 40 bytes and nothing of the old entry is left.
    ASSERT_EQ(del_add(Y.first.c_str(), "S3Mo2U2+"), 0);
    ASSERT_EQ(del_flush(), 0) << errors();
    EXPECT_EQ(read_file(path()), journal(40, entry(0, X.first, X.second) + entry(0, Y.first, "S3Mo2U2+")));
}

TEST_F(DeletedTest, BadJournalsAreReported) {
    // The report depends on the kind of damage: a file too short for its header or its stated
    // length (40 committed, 20 present) counts as incomplete, while a bad format, length or entry
    // counts as an unknown version.
    struct Case {
        const char* what;
        std::string bytes;
        const char* report;
    } cases[] = {
        {"format 2", journal(0, "", 2), "unknown version"},
        {"shorter than its header", journal(0, "").substr(0, 6), "could not be read completely"},
        {"length past the end", journal(40, entry(0, X.first, X.second)), "could not be read completely"},
        {"length not a multiple of 20", journal(10, entry(0, X.first, X.second)), "unknown version"},
        {"negative length", journal(-20, entry(0, X.first, X.second)), "unknown version"},
        {"name outside the shape", journal(20, entry(0, X.first, "../../..")), "unknown version"},
        {"folder outside the shape", journal(20, entry(0, "/../..", X.second)), "unknown version"},
        {"name without its zero", journal(20, entry(0, X.first, "aaaaaaaaa")), "unknown version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(load(c.bytes), -1);
        EXPECT_NE(errors().find(c.report), std::string::npos) << errors();
        // A start that fails leaves the list empty; no entry of the rejected journal stays in
        // memory.
        EXPECT_EQ(del_count(), 0);
    }
}

TEST_F(DeletedTest, FlushAppendsTheRedoRecordsAndCommits) {
    ASSERT_EQ(del_start(redo, data.c_str()), 0);
    ASSERT_EQ(del_flush(), 0) << "nothing to do";
    ASSERT_EQ(del_add(X.first.c_str(), X.second.c_str()), 0);
    ASSERT_EQ(del_add(Y.first.c_str(), Y.second.c_str()), 0);
    ASSERT_EQ(del_remove(X.first.c_str(), X.second.c_str()), 0);
    ASSERT_EQ(writer_flush(), 0) << errors();
    // The journal keeps operations and does not fold them: X is added and later removed, and both
    // entries stay, giving 3 * 20 = 60 bytes.
    const std::string committed =
        journal(60, entry(0, X.first, X.second) + entry(0, Y.first, Y.second) + entry(1, X.first, X.second));
    EXPECT_EQ(read_file(path()), committed);

    // A flush that fails leaves the committed journal as it was; the next one
    // writes the same entries again.
    ASSERT_EQ(del_add(X.first.c_str(), X.second.c_str()), 0);
    testing_support::FaultInjector faults;
    // Only the first sync on the journal fails. The hook lives in its own block, so the retry
    // further down runs without the fault.
    faults.only_paths_containing("deleted").fail_nth(pfs_io::Op::sync, 1, EIO);
    {
        testing_support::ScopedIoHook hook({&faults});
        EXPECT_EQ(del_flush(), -1);
    }
    // Only the header is compared, since the failed flush may have left entry bytes behind the
    // committed length, where a load ignores them.
    EXPECT_EQ(read_file(path()).substr(0, 8), committed.substr(0, 8));
    err_clear();
    ASSERT_EQ(writer_flush(), 0) << errors();
    // The length is 60 + 20 = 80, not 100: the retry writes over what the failed attempt appended
    // instead of adding a second copy.
    EXPECT_EQ(read_file(path()), journal(80, committed.substr(8) + entry(0, X.first, X.second)));
    ASSERT_EQ(restart(), 0) << errors();
    EXPECT_EQ(listed(), (Archives{X, Y}));
}

TEST_F(DeletedTest, ClearLeavesAnEmptyJournal) {
    ASSERT_EQ(del_start(redo, data.c_str()), 0);
    for (int i = 0; i < 300; ++i) {  // more than one chunk of entries
        std::string name = "aaaaa" + std::to_string(100 + i);
        ASSERT_EQ(del_add("/++/++", name.c_str()), 0);
    }
    ASSERT_EQ(writer_flush(), 0);
    ASSERT_EQ(del_clear(), 0);
    // The whole file is compared, so clearing must cut the 300 * 20 = 6000 entry bytes off as well
    // as set the length to 0.
    EXPECT_EQ(read_file(path()), journal(0, ""));
    EXPECT_EQ(del_count(), 0);
    ASSERT_EQ(restart(), 0) << errors();
    EXPECT_EQ(del_count(), 0);
}

// The cleaner's round under one hold of the data lock: it cleans the last
// archive (redo "remove X"), finds the list empty and clears the journal;
// the writer's next flush appends the whole redo log again. The store must
// start again afterwards, with the list empty.
TEST_F(DeletedTest, CleanThenClearThenFlushStillStarts) {
    ASSERT_EQ(del_start(redo, data.c_str()), 0);
    ASSERT_EQ(del_add(X.first.c_str(), X.second.c_str()), 0);
    ASSERT_EQ(writer_flush(), 0);
    ASSERT_EQ(del_add(Y.first.c_str(), Y.second.c_str()), 0);  // since the checkpoint
    ASSERT_EQ(del_remove(X.first.c_str(), X.second.c_str()), 0);
    ASSERT_EQ(del_remove(Y.first.c_str(), Y.second.c_str()), 0);
    ASSERT_EQ(del_count(), 0);
    ASSERT_EQ(del_clear(), 0);
    // This flush puts "remove X" into a journal that no longer holds the add of X. The restart
    // works only because loading accepts the removal of an archive that is not listed.
    ASSERT_EQ(writer_flush(), 0) << errors();
    ASSERT_EQ(restart(), 0) << errors();
    EXPECT_EQ(del_count(), 0);

    // A crash before the writer's flush: the journal still says X, the redo
    // log says add Y, remove X, remove Y; after replay the list is empty, and
    // the flush after it appends the same records once more.
    ASSERT_EQ(del_add(X.first.c_str(), X.second.c_str()), 0);
    ASSERT_EQ(writer_flush(), 0);
    ASSERT_EQ(del_remove(X.first.c_str(), X.second.c_str()), 0);
    ASSERT_EQ(del_clear(), 0);
    ASSERT_EQ(restart(), 0) << errors();
    EXPECT_EQ(del_count(), 0);
    ASSERT_EQ(del_flush(), 0) << errors();
    ASSERT_EQ(restart(), 0) << errors();
    EXPECT_EQ(del_count(), 0);
    ASSERT_EQ(writer_flush(), 0) << errors();
    ASSERT_EQ(restart(), 0) << errors();
    EXPECT_EQ(del_count(), 0);
}

TEST_F(DeletedTest, RedoRecordsAreChecked) {
    ASSERT_EQ(del_start(redo, data.c_str()), 0);
    std::string add = entry(0, X.first, X.second);
    // The log entry only points at the bytes of the string, so the string has to outlive the calls
    // to del_redo.
    log_entry e{DEL_LOG_IDENT, DEL_RECORD_SIZE, add.data()};
    ASSERT_EQ(del_redo(&e), 0);
    // Replaying the same record again succeeds and changes nothing, as do the two removals below.
    // A restart depends on this when the journal already contains what the log replays.
    ASSERT_EQ(del_redo(&e), 0);
    EXPECT_EQ(listed(), Archives{X});
    std::string other = entry(7, X.first, X.second);  // any other operation removes
    e.data = other.data();
    ASSERT_EQ(del_redo(&e), 0);
    ASSERT_EQ(del_redo(&e), 0);
    EXPECT_EQ(del_count(), 0);
    // One byte short of a full record: the size is refused and named in the error. The record
    // after it has the right size and fails on its folder instead.
    e.length = 19;
    EXPECT_EQ(del_redo(&e), -1);
    EXPECT_NE(errors().find("Wrong log record size (19)"), std::string::npos);
    std::string bad = entry(0, "/../..", X.second);
    log_entry b{DEL_LOG_IDENT, DEL_RECORD_SIZE, bad.data()};
    EXPECT_EQ(del_redo(&b), -1);
}

}  // namespace

namespace {

using namespace store_lists_test;

// Nothing is formatted or started by this fixture; the test does both itself, because it needs the
// tree and the deleted list running on the same redo log.
class RefusingLogTest : public StoreFixture {};

// A redo log that takes no record: nothing changes in memory either.
TEST_F(RefusingLogTest, ChangesThatCannotBeLoggedAreNotMade) {
    ASSERT_EQ(dir_format(data.c_str(), files.c_str()), 0);
    ASSERT_EQ(dir_start(data.c_str(), files.c_str(), redo), 0);
    ASSERT_EQ(del_start(redo, data.c_str()), 0);
    ASSERT_NE(dir_alloc(), nullptr);
    ASSERT_EQ(del_add("/++/++", "AAAAAAAA"), 0);
    const std::string before = list_tree().text;
    // In the committed state the log refuses new records, which makes the logging step of every
    // later change fail.
    ASSERT_EQ(log_set_state(redo, LOG_COMMITTED), 0);
    EXPECT_EQ(dir_alloc(), nullptr) << "the 2nd allocation would make a new folder";
    EXPECT_EQ(dir_alloc(), nullptr);
    EXPECT_EQ(dir_add_file(dir_lookup("/++/++")), -1);
    // The listing covers folders and file counts, so it would show a change made in memory before
    // the refused record and not taken back.
    EXPECT_EQ(list_tree().text, before);
    EXPECT_EQ(del_add("/++/++", "BBBBBBBB"), -1);
    // The removal fails too, so the archive stays listed. A removal done only in memory would come
    // back at the next restart.
    EXPECT_EQ(del_remove("/++/++", "AAAAAAAA"), -1);
    EXPECT_EQ(del_count(), 1);
    EXPECT_TRUE(del_present("/++/++", "AAAAAAAA"));
    EXPECT_FALSE(del_present("/++/++", "BBBBBBBB"));
}

}  // namespace
