// The write-ahead log: layout, named logs, reading, recovery, checkpoint.
#include "LogTestSupport.h"

#include "FaultFs.h"
#include "QRNPFSFileIo.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace {

using namespace log_test;
namespace fs = std::filesystem;

using Log = LogFixture;

// Writes bytes into the log file in place (the log must be stopped).
void patch(const std::string& path, int64_t offset, const std::string& bytes) {
    // Opening for both input and output keeps the file's content; output alone would empty it, and
    // the patch would be all that is left.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}
// The log file stores its numbers in little-endian order, so u32 and u16 build the bytes that
// patch() can put straight over a field.
std::string u32(uint32_t v) {
    std::string s(4, '\0');
    base::store_u32le(s.data(), v);
    return s;
}
std::string u16(uint16_t v) {
    std::string s(2, '\0');
    base::store_u16le(s.data(), v);
    return s;
}

// Every case is a lambda run on a newly formatted and started log. An ASSERT that fails inside one
// returns from that lambda alone, so the loop goes on with the next case.
TEST_F(Log, EdgeCases) {
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"a fresh log ends at page 1 and writes page 2 with sequence number 2",
         [&] {
             std::string f = file();
             // 0x40000 bytes are 64 pages of 4096. Page 0 is the header and page 1 the first
             // group. Each of a page's 8 sectors carries the group's number; flag 1 marks the
             // first sector of the group and flag 2 its last.
             ASSERT_EQ(f.size(), 0x40000u);
             EXPECT_EQ(base::load_u32le(f.data()), 1u) << "header page: version 1";
             for (int s = 0; s < 8; ++s) EXPECT_EQ(seq_of(f, 1, s), 1u);
             EXPECT_EQ(flags_of(f, 1, 0), 1);
             EXPECT_EQ(flags_of(f, 1, 7), 2);
             ASSERT_NE(log_create("redo", 0), nullptr);
             ASSERT_EQ(log_sync(), 0);
             f = file();
             for (int s = 0; s < 8; ++s) EXPECT_EQ(seq_of(f, 2, s), 2u);
             EXPECT_EQ(flags_of(f, 2, 0), 1);
             EXPECT_EQ(flags_of(f, 2, 7), 2);
             ASSERT_EQ(page_records(f, 2).size(), 1u);
             // Flag 0x100 marks the first piece of a record and 0x200 the last, so a record in one
             // piece has both. The low byte, 1 here, is the kind of record.
             EXPECT_EQ(page_records(f, 2)[0].flags, 0x301) << "log created, one piece";
         }},
        {"a group whose sync wrote only some pages is not part of the log, and is overwritten",
         [&] {
             log_desc* a = log_create("a", 0);
             ASSERT_TRUE(add(a, 1, "kept"));
             ASSERT_EQ(log_sync(), 0);  // group 2: page 2
             for (int i = 0; i < 3; ++i) ASSERT_TRUE(add(a, 10 + i, payload(i, 4000)));
             ASSERT_EQ(log_sync(), 0);  // group 3: pages 3-5
             log_stop();
             ASSERT_EQ(seq_of(file(), 5, 0), 3u);
             // This is the number of sector 3 on page 4, at 4 * 4096 + 3 * 512 = 17920. Since 77
             // is not the group's number 3, the page counts as unfinished, and the whole group is
             // dropped although page 5 was written completely.
             patch(dir.file("log"), 4 * 4096 + 3 * 512, u32(77));  // page 4 half written
             ASSERT_EQ(start(), 0) << errors();
             Logs logs = replay_all();
             ASSERT_EQ(logs["a"].size(), 1u);
             EXPECT_EQ(logs["a"][0].second, "kept");
             ASSERT_EQ(log_sync(), 0);
             EXPECT_EQ(seq_of(file(), 3, 0), 3u) << "writing resumed on page 3 with the group's number";
             ASSERT_EQ(restart(), 0) << errors();
             EXPECT_EQ(replay_all()["a"].size(), 1u);
         }},
        {"a 1000-byte record with 300 bytes left in the sector is cut 280, 484, 236",
         [&] {
             log_desc* a = log_create("a", 0);  // 48 bytes: 456 left
             ASSERT_TRUE(add(a, 1, payload(1, 136)));  // 156 bytes: 300 left
             // Each piece carries its own 20-byte header, and a sector has 512 - 8 = 504 bytes for
             // records. So 300 - 20 = 280 bytes fit here, 504 - 20 = 484 in the next sector, and
             // 1000 - 280 - 484 = 236 remain for the third.
             const std::string big = payload(2, 1000);
             ASSERT_TRUE(add(a, 2, big));
             ASSERT_EQ(log_sync(), 0);
             auto recs = page_records(file(), 2);
             // The log-created record, the 136-byte record and the three pieces.
             ASSERT_EQ(recs.size(), 5u);
             EXPECT_EQ(recs[2].data.size(), 280u);
             EXPECT_EQ(recs[3].data.size(), 484u);
             EXPECT_EQ(recs[4].data.size(), 236u);
             EXPECT_EQ(recs[2].flags, 0x104);
             EXPECT_EQ(recs[3].flags, 0x004);
             EXPECT_EQ(recs[4].flags, 0x204);
             EXPECT_EQ(recs[3].offset, 512 + 8);
             EXPECT_EQ(recs[2].data + recs[3].data + recs[4].data, big);
             ASSERT_EQ(log_set_state(a, LOG_REPLAYING), 0);
             auto back = read_all(a);
             ASSERT_EQ(back.size(), 2u);
             EXPECT_EQ(back[1].second, big);
         }},
        {"a log-created record never splits: with fewer than 48 bytes left it starts the next sector",
         [&] {
             log_desc* a = log_create("a", 0);
             // 392 bytes and the 20-byte header take 412 of the 456 bytes left. The next
             // log-created record needs 48, so the last 44 bytes stay unused and it begins at 512
             // + 8 = 520, after the next sector's header.
             ASSERT_TRUE(add(a, 1, payload(1, 392)));  // 412 bytes: 44 left
             ASSERT_NE(log_create("b", 3), nullptr);
             ASSERT_EQ(log_sync(), 0);
             auto recs = page_records(file(), 2);
             ASSERT_EQ(recs.size(), 3u);
             EXPECT_EQ(recs[2].offset, 512 + 8);
             EXPECT_EQ(recs[2].flags, 0x301);
         }},
        {"log_clean without force while a log is open does nothing",
         [&] {
             log_desc* a = log_create("t", 3);
             ASSERT_TRUE(add(a, 1, "x"));
             ASSERT_EQ(log_sync(), 0);
             // The 7 makes sure that the 0 checked below was written by log_clean and was not
             // there before.
             int cleaned = 7;
             ASSERT_EQ(log_clean(0, &cleaned), 0);
             EXPECT_EQ(cleaned, 0);
             ASSERT_EQ(restart(), 0);
             EXPECT_EQ(replay_all()["t"].size(), 1u);
         }},
        {"state 2 to 0 is refused; 3 to 0 needs a mark",
         [&] {
             log_desc* a = log_create("a", 0);
             ASSERT_EQ(log_set_state(a, LOG_COMMITTED), 0);
             ASSERT_EQ(log_set_state(a, LOG_VALIDATING), 0);
             // A refused change leaves the log in the state it had, here and for b below, so a
             // caller can go on from log_state().
             EXPECT_EQ(log_set_state(a, LOG_OPEN), -1);
             EXPECT_NE(errors().find("Wrong state (0)"), std::string::npos);
             EXPECT_EQ(log_state(a), LOG_VALIDATING);
             log_desc* b = log_create("b", 0);
             ASSERT_EQ(log_set_state(b, LOG_ROLLING_BACK), 0);
             EXPECT_EQ(log_set_state(b, LOG_OPEN), -1);
             EXPECT_NE(errors().find("Invalid operation"), std::string::npos);
             EXPECT_EQ(log_state(b), LOG_ROLLING_BACK);
         }},
        {"a mark taken right after a sync cannot be cut back to",
         [&] {
             log_desc* a = log_create("a", 0);
             ASSERT_TRUE(add(a, 1, "one"));
             ASSERT_EQ(log_sync(), 0);
             // This is true between a sync and the next record. A mark set in that gap is
             // accepted; what gets refused is the later cut back to it, at the change from rolling
             // back to open.
             EXPECT_TRUE(log_group_pending());
             ASSERT_EQ(log_mark(a, 1), 0);
             ASSERT_TRUE(add(a, 2, "two"));
             EXPECT_FALSE(log_group_pending());
             ASSERT_EQ(log_set_state(a, LOG_ROLLING_BACK), 0);
             EXPECT_EQ(log_set_state(a, LOG_OPEN), -1);
             EXPECT_NE(errors().find("A \"log_sync\" has occured"), std::string::npos);
         }},
        {"log_add needs state 0; a null log is a no-op",
         [&] {
             log_desc* a = log_create("a", 0);
             ASSERT_EQ(log_set_state(a, LOG_COMMITTED), 0);
             EXPECT_FALSE(add(a, 1, "x"));
             EXPECT_NE(errors().find("Wrong state (1)"), std::string::npos);
             EXPECT_TRUE(add(nullptr, 1, "x"));
         }},
        {"names of more than 23 characters, records above 8192 bytes and unknown types are refused",
         [&] {
             // This name has 24 characters, one too many, and the next has 23. The 8193-byte and
             // 8192-byte records below try the size limit the same way, one step past it and
             // exactly on it.
             EXPECT_EQ(log_create("123456789012345678901234", 0), nullptr);
             log_desc* a = log_create("12345678901234567890123", 0);
             ASSERT_NE(a, nullptr);
             EXPECT_EQ(log_create("12345678901234567890123", 0), nullptr);
             EXPECT_NE(errors().find("already exists"), std::string::npos);
             EXPECT_FALSE(add(a, 1, std::string(8193, 'x')));
             EXPECT_NE(errors().find("Record size is too big (8193)"), std::string::npos);
             EXPECT_FALSE(add(a, 1, "x", 3));
             EXPECT_NE(errors().find("Wrong log type (3)"), std::string::npos);
             EXPECT_TRUE(add(a, 1, std::string(8192, 'y')));
             ASSERT_EQ(restart(), 0);
             ASSERT_NE(log_find("12345678901234567890123"), nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log of the previous case has to be stopped before its file is formatted again.
        log_stop();
        err_clear();
        ASSERT_EQ(log_format(dir.str().c_str()), 0);
        ASSERT_EQ(start(), 0) << errors();
        c.run();
        err_clear();
    }
}

TEST_F(Log, RecordsComeBackForwardBackwardAndAfterRestart) {
    ASSERT_EQ(start(), 0);
    log_desc* redo = log_create("redo", 0);
    log_desc* tx = log_create("tx1", 3);
    ASSERT_TRUE(redo && tx);
    std::vector<Record> want_redo, want_tx, want_valid;
    std::mt19937 rng(11);
    for (int i = 0; i < 120; ++i) {
        // Records 0, 17, 34 and so on are empty; the others have 0 to 8192 bytes, so many of them
        // run over sector and page borders.
        const int len = i % 17 == 0 ? 0 : int(rng() % 8193);  // empty records included
        std::string bytes = payload(uint32_t(i), len);
        if (rng() % 3 == 0) {
            // Odd numbers go in as validation records and even ones as plain data. The two kinds
            // are expected back separately, because the log's state decides which of them a read
            // returns.
            ASSERT_TRUE(add(tx, i, bytes, i % 2 ? LOG_VALIDATION : LOG_DATA1));
            (i % 2 ? want_valid : want_tx).emplace_back(i, bytes);
        } else {
            ASSERT_TRUE(add(redo, i, bytes));
            want_redo.emplace_back(i, bytes);
        }
        if (i % 25 == 24) {
            ASSERT_EQ(log_sync(), 0);
        }
    }
    // Rolling back reads the transaction's plain records newest first.
    ASSERT_EQ(log_set_state(tx, LOG_ROLLING_BACK), 0);
    std::vector<Record> back = read_all(tx);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, want_tx);
    ASSERT_EQ(log_sync(), 0);

    ASSERT_EQ(restart(), 0) << errors();
    EXPECT_EQ(log_count(), 2);
    // After the restart the descriptor is looked up by name; the pointer from before it is not
    // used again.
    tx = log_find("tx1");
    ASSERT_NE(tx, nullptr);
    EXPECT_EQ(log_state(tx), LOG_ROLLING_BACK) << "the state comes back from its record";
    std::vector<Record> back2 = read_all(tx);
    std::reverse(back2.begin(), back2.end());
    EXPECT_EQ(back2, want_tx);
    // Each change of state starts a new read: replaying returns the plain records oldest first,
    // and validating returns the validation records. The log is led through open and committed to
    // get there.
    ASSERT_EQ(log_set_state(tx, LOG_REPLAYING), 0);
    EXPECT_EQ(read_all(tx), want_tx);
    ASSERT_EQ(log_set_state(tx, LOG_OPEN), 0);
    ASSERT_EQ(log_set_state(tx, LOG_COMMITTED), 0);
    ASSERT_EQ(log_set_state(tx, LOG_VALIDATING), 0);
    EXPECT_EQ(read_all(tx), want_valid);
    redo = log_find("redo");
    ASSERT_EQ(log_set_state(redo, LOG_REPLAYING), 0);
    EXPECT_EQ(read_all(redo), want_redo);
}

// A replay keeps the page it stopped on pinned between reads. Whatever comes
// between two reads (records of another log on that very page, a sync, a
// stop, a checkpoint that cuts the file below that page) must find the page
// let go of, and the replay must go on where it was.
TEST_F(Log, ReplayStoppedPartWayLetsGoOfItsPage) {
    enum class Then { add_other, sync, stop, stop_read_only, checkpoint };
    struct Case {
        const char* what;
        Then then;
        int records;  // of log "a"; enough for a file past the checkpoint's size for the checkpoint
        int length;
    };
    // The checkpoint case needs 2200 * 8000 = 17.6 million bytes of data, so that the page where
    // reading stops lies in the part of the file that is cut off.
    const Case cases[] = {
        {"records of another log", Then::add_other, 400, 64},
        {"a sync", Then::sync, 400, 64},
        {"a stop and restart", Then::stop, 400, 64},
        {"a stop of a log opened read-only", Then::stop_read_only, 400, 64},
        {"a checkpoint", Then::checkpoint, 2200, 8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_stop();
        ASSERT_EQ(log_format(dir.str().c_str()), 0) << errors();
        ASSERT_EQ(start(), 0) << errors();
        log_desc* a = log_create("a", 0);
        log_desc* b = log_create("b", 0);
        ASSERT_TRUE(a && b);
        std::vector<Record> want;
        for (int i = 0; i < c.records; ++i) {
            want.emplace_back(i, payload(uint32_t(i), c.length));
            ASSERT_TRUE(add(a, i, want.back().second));
            if (i % 7 == 0) {
                ASSERT_TRUE(add(b, i, "b"));
            }
            // The last tenth stays on pages not synced yet.
            if (i % 100 == 99 && i < c.records * 9 / 10) {
                ASSERT_EQ(log_sync(), 0);
            }
        }
        ASSERT_EQ(log_set_state(a, LOG_REPLAYING), 0);
        if (c.then == Then::stop_read_only) {
            // An offline tool reads the log as the recovery finds it.
            ASSERT_EQ(restart(1), 0) << errors();
            a = log_find("a");
            ASSERT_NE(a, nullptr);
            // The change to replaying was logged before the restart, so the log comes back in that
            // state and can be read without a change that a read-only log could not write.
            ASSERT_EQ(log_state(a), LOG_REPLAYING);
        }
        // Stop in the middle of a page past the last sync.
        const size_t part = size_t(c.records) * 19 / 20;
        std::vector<Record> got;
        log_entry e{};
        int error = 0;
        while (got.size() < part && log_read(a, &e, &error) == 1)
            got.emplace_back(e.ident, std::string(static_cast<char*>(e.data), size_t(e.length)));
        ASSERT_EQ(got.size(), part) << errors();
        switch (c.then) {
        case Then::add_other:
            for (int i = 0; i < 20; ++i) ASSERT_TRUE(add(b, 1000 + i, std::string(40, 'x')));
            break;
        case Then::sync: ASSERT_EQ(log_sync(), 0); break;
        case Then::stop:
        case Then::stop_read_only:
            ASSERT_EQ(log_stop(), 0) << errors();
            EXPECT_EQ(err_format_pending(), "");
            ASSERT_EQ(start(), 0) << errors();
            // The expected list includes the records added after the last log_sync call, so a
            // normal stop has to write them out.
            EXPECT_EQ(replay_all()["a"], want);
            continue;
        case Then::checkpoint: {
            const int pages_before = int(fs::file_size(dir.file("log")) / 4096);
            ASSERT_GT(pages_before, int(LOG_CLEAN_SIZE / 4096)) << "the scan's page lies past the cut";
            int cleaned = 0;
            ASSERT_EQ(log_clean(1, &cleaned), 0) << errors();
            EXPECT_EQ(fs::file_size(dir.file("log")), uint64_t(LOG_CLEAN_SIZE));
            EXPECT_EQ(err_format_pending(), "");
            // The descriptor survives the checkpoint but its records do not, so a new replay finds
            // the log empty.
            ASSERT_EQ(log_set_state(a, LOG_REPLAYING), 0);
            EXPECT_TRUE(read_all(a).empty());
            continue;
        }
        }
        // For the two cases that get here the same scan goes on without a new change of state. The
        // two parts together must equal the full list, which shows a record read twice as well as
        // one left out.
        std::vector<Record> rest = read_all(a, &error);
        EXPECT_EQ(error, 0) << errors();
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, want);
        EXPECT_EQ(err_format_pending(), "");
    }
}

TEST_F(Log, RollbackToTheMarkCutsTheLogBack) {
    ASSERT_EQ(start(), 0);
    log_desc* tx = log_create("tx", 3);
    ASSERT_TRUE(add(tx, 1, "before"));
    ASSERT_EQ(log_sync(), 0);
    // This record opens a new group after the sync, so the mark that follows lies inside an
    // unwritten group and can be cut back to. A sync between the mark and the rollback would make
    // the cut fail.
    ASSERT_TRUE(add(tx, 2, "kept"));
    ASSERT_EQ(log_mark(tx, 1), 0);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(add(tx, 10 + i, payload(i, 3000)));  // into the next pages
    ASSERT_EQ(log_set_state(tx, LOG_ROLLING_BACK), 0);
    std::vector<Record> undo = read_all(tx);
    ASSERT_EQ(undo.size(), 5u) << "backward reading stops at the mark";
    EXPECT_EQ(undo[0].first, 14);
    // Going from rolling back to open is what cuts the log: the five marked records disappear and
    // "after" follows "kept".
    ASSERT_EQ(log_set_state(tx, LOG_OPEN), 0) << errors();
    ASSERT_TRUE(add(tx, 3, "after"));
    ASSERT_EQ(log_sync(), 0);
    ASSERT_EQ(restart(), 0) << errors();
    Logs logs = replay_all();
    std::vector<Record> want{{1, "before"}, {2, "kept"}, {3, "after"}};
    EXPECT_EQ(logs["tx"], want);
}

TEST_F(Log, RecoveryRebuildsTheListOfLogs) {
    ASSERT_EQ(start(), 0);
    log_desc* a = log_create("a", 1);
    log_desc* b = log_create("b", 2);
    log_desc* c = log_create("c", 1);
    ASSERT_TRUE(a && b && c);
    ASSERT_EQ(log_set_state(c, LOG_COMMITTED), 0);
    ASSERT_EQ(log_delete(b), 0);
    // Deleting a null log is an error, whereas log_add accepts a null log and does nothing.
    EXPECT_EQ(log_delete(b = nullptr), -1);
    err_clear();
    ASSERT_EQ(log_sync(), 0);
    ASSERT_EQ(restart(), 0);
    EXPECT_EQ(log_count(), 2);
    log_desc* cursor = nullptr;
    // The walk returns the logs of one type and keeps its place in the caller's cursor. Type 1
    // gives c and then a; type 2 gives nothing, since b was deleted.
    log_desc* first = log_first(1, &cursor);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->name, "c") << "newest first";
    EXPECT_EQ(log_state(first), LOG_COMMITTED);
    log_desc* second = log_next(1, &cursor);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->name, "a");
    EXPECT_EQ(log_next(1, &cursor), nullptr);
    EXPECT_EQ(log_first(2, &cursor), nullptr);
    log_desc* d = log_create("d", 0);
    ASSERT_NE(d, nullptr);
    // The id of the deleted log b is not handed out again, even though b is no longer in the list
    // after recovery.
    EXPECT_EQ(d->id, 4) << "ids go on after the highest one seen (a 1, b 2, c 3)";
}

// Recovery acts on the pages that hold log, state and delete records, however
// many pages of data lie between them (more than the cache keeps and more
// than one read-ahead); a broken record chain on a page of data alone is
// still refused.
TEST_F(Log, RecoveryFindsEveryLogRecordBetweenLongRunsOfData) {
    ASSERT_EQ(start(), 0);
    log_desc* a = log_create("a", 1);
    ASSERT_NE(a, nullptr);
    std::vector<Record> written;
    for (int i = 0; i < 1500; ++i) {
        written.emplace_back(i, payload(uint32_t(i), 3000 + i % 7));
        ASSERT_TRUE(add(a, i, written.back().second));
        if (i % 100 == 99) {
            ASSERT_EQ(log_sync(), 0);
        }
        // The records that create, commit and delete b, and the one that creates c, are placed
        // hundreds of data records apart. Recovery that skipped a page holding one of them would
        // bring b back, lose c or miss b's id.
        if (i == 700) {
            log_desc* b = log_create("b", 2);
            ASSERT_NE(b, nullptr);
            ASSERT_EQ(log_set_state(b, LOG_COMMITTED), 0);
        }
        if (i == 1200) {
            ASSERT_EQ(log_delete(log_find("b")), 0);
        }
        if (i == 1300) {
            ASSERT_NE(log_create("c", 3), nullptr);
        }
    }
    ASSERT_EQ(log_set_state(a, LOG_COMMITTED), 0);
    ASSERT_EQ(log_sync(), 0);
    ASSERT_EQ(restart(), 0) << errors();
    EXPECT_EQ(log_count(), 2);
    ASSERT_NE(log_find("a"), nullptr);
    EXPECT_EQ(log_find("b"), nullptr);
    ASSERT_NE(log_find("c"), nullptr);
    EXPECT_EQ(log_state(log_find("a")), LOG_COMMITTED);
    EXPECT_EQ(log_find("c")->type, 3);
    EXPECT_EQ(log_create("d", 0)->id, 4);
    ASSERT_EQ(log_delete(log_find("d")), 0);
    ASSERT_EQ(log_set_state(log_find("c"), LOG_REPLAYING), 0);
    EXPECT_TRUE(read_all(log_find("c")).empty());
    log_stop();
    // Page 600 holds data records of "a" alone; its first record's link
    // back is made to point past itself.
    const std::string original = file();
    ASSERT_GT(original.size(), size_t(601) * 4096);
    // The first record of a page starts at offset 8, after the sector header, and its link back is
    // at byte 2 of the record. The value 12 is larger than the record's own offset 8, so the link
    // points forward.
    patch(dir.file("log"), 600 * 4096 + 8 + 2, u16(12));
    EXPECT_EQ(start(), -1);
    EXPECT_NE(errors().find("damaged record"), std::string::npos) << errors();
    err_clear();
    log_stop();
    std::ofstream(dir.file("log"), std::ios::binary | std::ios::trunc) << original;
    ASSERT_EQ(start(), 0) << errors();
    log_desc* again = log_find("a");
    ASSERT_NE(again, nullptr);
    // The log comes back committed, so it is taken to rolling back and from there to replaying,
    // which reads from the oldest record.
    ASSERT_EQ(log_set_state(again, LOG_ROLLING_BACK), 0);
    ASSERT_EQ(log_set_state(again, LOG_REPLAYING), 0);
    int error = 0;
    // Comparing the result of == keeps about 4.5 MB of record data out of the message if the lists
    // differ.
    EXPECT_EQ(read_all(again, &error) == written, true) << "every record once, in order";
    EXPECT_EQ(error, 0) << errors();
}

TEST_F(Log, CheckpointEmptiesTheFileAndKeepsOpenLogs) {
    ASSERT_EQ(start(), 0);
    log_desc* redo = log_create("redo", 0);
    for (int i = 0; i < 2100; ++i) {  // about 16.8 MB
        ASSERT_TRUE(add(redo, i, std::string(8000, char(i))));
        if (i % 100 == 99) {
            ASSERT_EQ(log_sync(), 0);
        }
    }
    ASSERT_EQ(log_sync(), 0);
    EXPECT_GT(fs::file_size(dir.file("log")), uint64_t(LOG_CLEAN_SIZE));
    const int32_t id = redo->id;
    int cleaned = 0;
    // With force the records go while the log stays open: redo keeps its descriptor and its id,
    // and takes the next record at once. The file must be larger than LOG_CLEAN_SIZE beforehand,
    // or the check of its size would not show a cut.
    ASSERT_EQ(log_clean(1, &cleaned), 0);
    EXPECT_EQ(cleaned, 1);
    EXPECT_EQ(fs::file_size(dir.file("log")), uint64_t(LOG_CLEAN_SIZE));
    ASSERT_TRUE(add(redo, 1, "new"));
    ASSERT_EQ(log_sync(), 0);
    ASSERT_EQ(restart(), 0) << errors();
    redo = log_find("redo");
    ASSERT_NE(redo, nullptr);
    EXPECT_EQ(redo->id, id);
    EXPECT_EQ(replay_all()["redo"], (std::vector<Record>{{1, "new"}}));
    ASSERT_EQ(log_delete(log_find("redo")), 0);
    // No log is open any more, so the checkpoint runs without force.
    ASSERT_EQ(log_clean(0, &cleaned), 0);
    EXPECT_EQ(cleaned, 1);
    ASSERT_EQ(restart(), 0);
    EXPECT_EQ(log_count(), 0);
}

TEST_F(Log, PageOneTornByACheckpointIsAFinishedCheckpoint) {
    ASSERT_EQ(start(), 0);
    log_desc* a = log_create("a", 0);
    ASSERT_TRUE(add(a, 1, "gone"));
    ASSERT_EQ(log_sync(), 0);
    ASSERT_EQ(log_delete(a), 0);
    int cleaned = 0;
    ASSERT_EQ(log_clean(0, &cleaned), 0);
    log_stop();
    std::string f = file();
    // The checkpoint wrote page 1 with a new number, higher than the 1 that formatting gives it.
    // That makes old and new sectors distinguishable after a torn write.
    const uint32_t fresh = seq_of(f, 1, 0);
    ASSERT_GT(fresh, 1u);
    // Sectors 4 to 7 get the old number back, as if only the first half of the page had reached
    // the disk.
    for (int s = 4; s < 8; ++s) patch(dir.file("log"), 4096 + s * 512, u32(1));  // old number in half the sectors
    ASSERT_EQ(start(1), 0) << "read-only: accepted as it is\n" << errors();
    log_stop();
    EXPECT_EQ(seq_of(file(), 1, 7), 1u) << "read-only start wrote nothing";
    // A writable start repairs the page: all 8 sectors must carry the new number again. The
    // read-only start before it accepted the same torn page and left it alone.
    ASSERT_EQ(start(), 0) << errors();
    EXPECT_EQ(log_count(), 0);
    f = file();
    for (int s = 0; s < 8; ++s) EXPECT_EQ(seq_of(f, 1, s), fresh) << "page 1 rewritten whole";
    ASSERT_NE(log_create("b", 0), nullptr);
    ASSERT_EQ(log_sync(), 0);
    ASSERT_EQ(restart(), 0);
    EXPECT_NE(log_find("b"), nullptr);
}

TEST_F(Log, ReadOnlyStartChangesNothing) {
    ASSERT_EQ(start(), 0);
    log_desc* a = log_create("a", 0);
    // Fill the file to its last page so that the next write would grow it.
    while (true) {
        // Each turn writes one group with an 8000-byte record. The loop ends once the file has
        // grown past its first 0x40000 bytes.
        ASSERT_TRUE(add(a, 1, payload(1, 8000)));
        ASSERT_EQ(log_sync(), 0);
        if (fs::file_size(dir.file("log")) > 0x40000) break;
    }
    log_stop();
    // Four extra bytes leave the file at a size that is no multiple of a page, so a start that
    // evened out the size would show up in the comparisons below.
    std::ofstream(dir.file("log"), std::ios::app | std::ios::binary) << "tail";  // not a whole growth block
    const auto size = fs::file_size(dir.file("log"));
    const std::string before = file();
    ASSERT_EQ(start(1), 0) << errors();
    EXPECT_FALSE(add(log_find("a"), 2, "x"));
    EXPECT_EQ(log_create("b", 0), nullptr);
    int cleaned = 0;
    EXPECT_EQ(log_clean(1, &cleaned), -1);
    EXPECT_NE(errors().find("read-only"), std::string::npos);
    err_clear();
    // Refused changes do not break a read-only log: its stop succeeds, unlike the stop of a log
    // that has failed.
    ASSERT_EQ(log_stop(), 0);
    EXPECT_EQ(fs::file_size(dir.file("log")), size);
    EXPECT_EQ(file(), before);
}

TEST_F(Log, StartRefusesWrongVersionFlagsAndEmptyLogs) {
    struct Case {
        const char* name;
        int64_t offset;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"version", 0, u32(2), "Its header is not of version 1"},
        {"no closed group", 4096 + 7 * 512 + 4, u16(0), "no complete group"},
        {"end flag in sector 0", 4096 + 4, u16(3), "flags of its sectors"},
        {"flag in a middle sector", 4096 + 3 * 512 + 4, u16(1), "flags of its sectors"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(log_format(dir.str().c_str()), 0);
        patch(dir.file("log"), c.offset, c.bytes);
        EXPECT_EQ(log_start(dir.str().c_str(), 0), -1);
        EXPECT_NE(errors().find(c.message), std::string::npos) << errors();
        err_clear();
    }
    ASSERT_EQ(log_format(dir.str().c_str()), 0);
    // Only the header page is left, so there is no page 1 to hold a group. A read-only start is
    // refused as well.
    fs::resize_file(dir.file("log"), 4096);
    EXPECT_EQ(log_start(dir.str().c_str(), 1), -1);
    err_clear();
}

// A page header's "last record" field that cannot name a record of its page
// (beyond the page, inside a sector header, off the 4-byte grid) is the log's
// corruption error at start, read-only or not: it never reaches a walk.
TEST_F(Log, StartRefusesALastRecordFieldOutsideItsPage) {
    ASSERT_EQ(start(), 0);
    log_desc* a = log_create("a", 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(add(a, i, payload(uint32_t(i), 3000)));
        ASSERT_EQ(log_sync(), 0);
    }
    // The state is logged and comes back with the restart, so the final read of the undamaged file
    // runs newest first without another change of state.
    ASSERT_EQ(log_set_state(a, LOG_ROLLING_BACK), 0);
    log_stop();
    const std::string original = file();
    ASSERT_NE(base::load_u16le(original.data() + 2 * 4096 + 6), 0);
    // 4104 and 0xFFFC lie beyond the page, 4 is in the header of sector 0, and 512 and 514 are in
    // that of sector 1. 22 is past a header but not a multiple of 4.
    for (uint16_t last : {uint16_t(4096 + 8), uint16_t(0xFFFC), uint16_t(4), uint16_t(512), uint16_t(514), uint16_t(22)}) {
        for (int read_only : {0, 1}) {
            SCOPED_TRACE(std::to_string(last) + (read_only ? " read-only" : ""));
            // The whole file is put back before each round, so that one damaged field is tested at
            // a time.
            std::ofstream(dir.file("log"), std::ios::binary | std::ios::trunc) << original;
            patch(dir.file("log"), 2 * 4096 + 6, u16(last));
            EXPECT_EQ(start(read_only), -1);
            EXPECT_NE(errors().find("damaged record"), std::string::npos) << errors();
            err_clear();
            log_stop();
        }
    }
    // The undamaged file still rolls back, every record once, newest first.
    std::ofstream(dir.file("log"), std::ios::binary | std::ios::trunc) << original;
    ASSERT_EQ(start(), 0) << errors();
    const auto back = read_all(log_find("a"));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back.front().first, 2);
}

// A record whose write fails half way leaves no fragment behind.
TEST_F(Log, AFailedRecordWriteLeavesNoFragment) {
    ASSERT_EQ(start(), 0);
    log_desc* a = log_create("a", 0);
    std::vector<Record> want;
    // Fill the first 256 KB up to its last page.
    int i = 0;
    while (true) {
        std::string bytes = payload(uint32_t(i), 4000);
        ASSERT_TRUE(add(a, i, bytes));
        want.emplace_back(i++, bytes);
        ASSERT_EQ(log_sync(), 0);
        if (fs::file_size(dir.file("log")) > 0x40000) break;
    }
    // Now fill the current group until the next record must grow the file.
    testing_support::FaultInjector faults;
    testing_support::ScopedIoHook hook({&faults});
    // Records are collected in memory, so adding them goes well while writes fail. The first write
    // comes when the file has to grow, and by then part of an 8192-byte record, which needs more
    // than two pages, may already be placed.
    faults.fail_from(pfs_io::Op::write, 1, ENOSPC);
    int failed_at = -1;
    for (int k = 0; k < 200 && failed_at < 0; ++k) {
        std::string bytes = payload(uint32_t(i), 8192);
        if (add(a, i, bytes)) {
            want.emplace_back(i, bytes);
        } else {
            // The failed record is left out of the expected list, and its number is not used
            // again.
            failed_at = i;
        }
        ++i;
    }
    ASSERT_GE(failed_at, 0) << "the file never had to grow";
    err_clear();
    faults.clear();
    // A failed growth is not a failed sync: the log stays usable, and the next record must follow
    // the last complete one. A piece left over from the failed record would spoil the replay at
    // the end.
    ASSERT_TRUE(add(a, 9999, "after the failure"));
    want.emplace_back(9999, "after the failure");
    ASSERT_EQ(log_sync(), 0) << errors();
    ASSERT_EQ(restart(), 0) << errors();
    EXPECT_EQ(replay_all()["a"], want);
}

TEST_F(Log, ForwardReadingRefusesFragmentsThatDoNotBelong) {
    ASSERT_EQ(start(), 0);
    log_desc* a = log_create("a", 0);
    log_desc* b = log_create("b", 0);
    ASSERT_TRUE(add(a, 1, payload(1, 1500)));  // fragments on page 2
    ASSERT_TRUE(add(b, 2, "b"));
    ASSERT_EQ(log_sync(), 0);
    log_stop();
    // Records 0 and 1 create a and b, record 2 is the first piece of a's long record and record 3
    // its continuation, which the cases below damage.
    auto recs = page_records(file(), 2);
    ASSERT_GE(recs.size(), 5u);
    ASSERT_EQ(recs[2].flags, 0x104);
    struct Case {
        const char* name;
        int field;  // offset in the record header
        std::string bytes;
    } cases[] = {
        {"continuation of another log", 4, u32(recs[1].id)},
        {"continuation that starts a record", 12, u16(0x104)},
    };
    const std::string original = file();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream(dir.file("log"), std::ios::binary | std::ios::trunc) << original;
        }
        patch(dir.file("log"), 2 * 4096 + recs[3].offset + c.field, c.bytes);
        // The start accepts this damage, because the links between the records are intact. It is
        // found when the pieces are joined: the read returns no record and sets error to 1.
        ASSERT_EQ(start(), 0) << errors();
        log_desc* la = log_find("a");
        ASSERT_EQ(log_set_state(la, LOG_REPLAYING), 0);
        int error = 0;
        EXPECT_TRUE(read_all(la, &error).empty());
        EXPECT_EQ(error, 1);
        EXPECT_NE(errors().find("damaged record"), std::string::npos);
        err_clear();
        log_stop();
    }
}

// Two crashes in a row: the pages a crashed sync left behind carry the number
// the next group uses again, and must not be taken for part of it after a
// second crash.
TEST_F(Log, PagesOfACrashedGroupAreNotTakenForTheNextOne) {
    ASSERT_EQ(start(), 0);
    log_desc* a = log_create("a", 0);
    ASSERT_TRUE(add(a, 1, "base"));
    ASSERT_EQ(log_sync(), 0);  // group 2: page 2
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(add(a, 10 + i, payload(uint32_t(i), 3600)));
    ASSERT_EQ(log_sync(), 0);  // group 3: pages 3-5
    log_stop();
    std::string f = file();
    ASSERT_EQ(seq_of(f, 5, 7), 3u);
    ASSERT_EQ(flags_of(f, 5, 7), 2);
    // First crash: page 3 never reached the disk, pages 4 and 5 did.
    patch(dir.file("log"), 3 * 4096, std::string(4096, '\0'));
    const std::string crashed = file();
    // A start that writes nothing leaves them: the next start finds them again.
    ASSERT_EQ(start(), 0) << errors();  // finds the end at page 2
    log_stop();
    EXPECT_TRUE(file() == crashed) << "a start that writes nothing changed the file";
    // The next group (number 3 again) takes pages 3-4: before any of its
    // pages is written, they are cleared on the disk and the clearing
    // synced. Only page 3 of that group reaches the disk.
    struct AtGroupWrite : pfs_io::IoHook {
        std::function<std::string()> read_file;
        int syncs = 0, syncs_before = -1;
        std::string disk;  // the file as the group's first write met it
        int before(const pfs_io::Event& e) override {
            if (e.op == pfs_io::Op::sync) ++syncs;
            // A group goes out in gathered writes; the clearing writes page by page.
            if (e.op == pfs_io::Op::write && e.iov && syncs_before < 0) {
                syncs_before = syncs;
                disk = read_file();
            }
            return 0;
        }
    } at_write;
    at_write.read_file = [this] { return file(); };
    ASSERT_EQ(start(), 0);
    ASSERT_TRUE(add(log_find("a"), 20, payload(20, 3000)));
    EXPECT_TRUE(file() == crashed) << "the first record changed the disk before its group was written";
    ASSERT_TRUE(add(log_find("a"), 21, payload(21, 3000)));
    {
        // The hook covers this sync alone, so the syncs it counts before the group's first write
        // belong to the clearing and not to the start.
        testing_support::ScopedIoHook hook({&at_write});
        ASSERT_EQ(log_sync(), 0);
    }
    log_stop();
    ASSERT_GE(at_write.syncs_before, 1) << "the clearing was not synced before the group was written";
    const std::string& before_second = at_write.disk;
    for (int p = 3; p <= 5; ++p)
        for (int s = 0; s < 8; ++s) EXPECT_NE(seq_of(before_second, p, s), 3u) << "page " << p;
    ASSERT_EQ(seq_of(file(), 4, 0), 3u);
    // Pages 4 and 5 are put back as the snapshot has them, which leaves page 3 as the one page of
    // the new group that reached the disk. Had the old pages kept their number 3, the three would
    // look like a finished group made of old and new records.
    patch(dir.file("log"), 4 * 4096, before_second.substr(4 * 4096, 2 * 4096));
    ASSERT_EQ(start(), 0) << errors();
    const std::vector<Record> got = replay_all()["a"];
    ASSERT_EQ(got.size(), 1u) << "records of the crashed groups were taken";
    EXPECT_EQ(got[0].second, "base");
}

// An engine that stopped writing breaks the log: nothing after the last sync
// reaches the disk, and the next start recovers up to that sync.
// Syncs in two steps: a group is written under the caller's lock, and one
// sync covers every group written before it started; waits return only once
// their group is on the disk.
TEST_F(Log, SharedSyncsCoverEveryGroupWrittenBeforeThem) {
    ASSERT_EQ(start(), 0);
    testing_support::CrashRecorder recorder(dir.str());
    testing_support::FaultInjector faults;
    testing_support::ScopedIoHook hook({&faults, &recorder});
    log_desc* a = log_create("a", 0);
    ASSERT_TRUE(add(a, 1, "one"));
    int64_t t1 = 0, t2 = 0, t3 = 0;
    // log_sync_start writes the group and returns a ticket, and log_sync_wait returns once a sync
    // covers that ticket. Waiting for the later ticket first makes one sync serve both groups, so
    // the wait for t1 needs none of its own.
    ASSERT_EQ(log_sync_start(&t1), 0);
    ASSERT_TRUE(add(a, 2, "two"));
    ASSERT_EQ(log_sync_start(&t2), 0);
    EXPECT_LT(t1, t2);
    EXPECT_EQ(faults.calls(pfs_io::Op::sync), 0) << "groups are written, not synced";
    ASSERT_EQ(log_sync_wait(t2), 0);
    EXPECT_EQ(faults.calls(pfs_io::Op::sync), 1);
    ASSERT_EQ(log_sync_wait(t1), 0);
    ASSERT_EQ(log_sync_start(&t3), 0);
    EXPECT_EQ(t3, t2) << "nothing new: the last group's ticket";
    ASSERT_EQ(log_sync_wait(t3), 0);
    EXPECT_EQ(faults.calls(pfs_io::Op::sync), 1) << "covered already: no sync";

    // Four writers under one lock (the data lock's part), waiting without it.
    std::mutex lock;
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 25; ++i) {
                int64_t ticket = 0;
                {
                    std::lock_guard hold(lock);
                    // Writer w uses the numbers from 100 * (w + 1), that is 100 to 124 up to 400
                    // to 424, which cannot clash with each other or with records 1 and 2.
                    ASSERT_TRUE(add(a, 100 * (w + 1) + i, payload(uint32_t(w * 100 + i), 300)));
                    // The ticket is taken under the same lock as the record, so it covers that
                    // record. The wait is outside the lock, so other writers can write their
                    // groups while a sync runs and share the next one.
                    ASSERT_EQ(log_sync_start(&ticket), 0);
                }
                ASSERT_EQ(log_sync_wait(ticket), 0);
            }
        });
    for (auto& t : writers) t.join();
    // One sync came before the threads and there are 4 * 25 = 100 waits, each needing one sync at
    // most. How many are shared depends on timing, so only the upper limit is checked.
    EXPECT_LE(faults.calls(pfs_io::Op::sync), 1 + 100);
    // A power cut now loses nothing that any wait returned for.
    testing_support::TempDir image;
    // The image is built before log_stop(), whose own writes and syncs could otherwise hide a wait
    // that returned too early.
    recorder.build_image(image.file("data"), {.lose_unsynced = true});
    log_stop();
    ASSERT_EQ(log_start(image.file("data").c_str(), 0), 0) << errors();
    ASSERT_EQ(log_recovery(), 0) << errors();
    const std::vector<Record> got = replay_all()["a"];
    // 2 + 100 records; with each of the expected numbers present, none can be there twice.
    EXPECT_EQ(got.size(), 102u);
    std::set<int32_t> idents;
    for (const auto& r : got) idents.insert(r.first);
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 25; ++i) EXPECT_TRUE(idents.count(100 * (w + 1) + i)) << w << " " << i;
}

// Fails the first sync after arm() once `waiters` callers have come to wait
// for it, and counts the writes and syncs made after that.
class FailingSync : public pfs_io::IoHook {
public:
    explicit FailingSync(int waiters) : waiters_(waiters) {}
    // Before arm() everything passes. The first sync after it is held here until enough callers
    // have arrived, then fails; later operations pass and are counted. Waiting on cv_ releases
    // mu_, without which arrive() could never get in.
    int before(const pfs_io::Event& ev) override {
        std::unique_lock lock(mu_);
        if (failed_) {
            if (ev.op == pfs_io::Op::write || ev.op == pfs_io::Op::sync) ++after_failure_;
            return 0;
        }
        if (ev.op != pfs_io::Op::sync || !armed_) return 0;
        syncing_ = true;
        cv_.notify_all();
        // The limit of 60 seconds lets the test fail instead of hanging if a caller never arrives.
        cv_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_ >= waiters_; });
        failed_ = true;
        return EIO;
    }
    void arm() {
        std::lock_guard lock(mu_);
        armed_ = true;
    }
    void wait_syncing() {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(60), [&] { return syncing_; });
    }
    void arrive() {
        std::lock_guard lock(mu_);
        ++arrived_;
        cv_.notify_all();
    }
    int after_failure() {
        std::lock_guard lock(mu_);
        return after_failure_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    const int waiters_;
    // These flags and the two counters are touched by several threads and are read and changed
    // under mu_.
    bool armed_ = false, syncing_ = false, failed_ = false;
    int arrived_ = 0, after_failure_ = 0;
};

// A shared sync that fails fails every caller waiting for it (on its own group
// or on a later one), nothing reaches the file after it, and the log is let go
// at its stop: the next start in the same process opens it and recovers what
// the last successful sync covered.
TEST_F(Log, AFailedSharedSyncFailsEveryWaiterAndLetsGoOfTheLog) {
    ASSERT_EQ(start(), 0);
    log_desc* a = log_create("a", 0);
    ASSERT_TRUE(add(a, 1, "synced"));
    ASSERT_EQ(log_sync(), 0);
    testing_support::CrashRecorder recorder(dir.str());
    // The two expected callers are "same" and "later"; "first" is the one that runs the sync and
    // is held inside it.
    FailingSync failing(2);
    testing_support::ScopedIoHook hook({&failing, &recorder});
    std::mutex lock;  // the data lock's part
    int64_t t1 = 0;
    {
        std::lock_guard hold(lock);
        ASSERT_TRUE(add(a, 2, "same group"));
        ASSERT_EQ(log_sync_start(&t1), 0);
    }
    failing.arm();
    int rc_first = 0, rc_same = 0, rc_later = 0;
    std::thread first([&] { rc_first = log_sync_wait(t1); });
    std::thread same([&] {
        // Waiting until the sync is under way makes sure that "first" runs it and this thread
        // joins it. It reports its arrival just before the call, so it may reach the wait after
        // the failure, and must get -1 then too.
        failing.wait_syncing();
        failing.arrive();
        rc_same = log_sync_wait(t1);
    });
    std::thread later([&] {
        failing.wait_syncing();
        int64_t t2 = 0;
        {
            std::lock_guard hold(lock);
            // The record and its group are written while the other sync is held, so they belong to
            // a later group. The arrival is reported afterwards, which keeps this write out of the
            // count of operations after the failure.
            if (add(a, 3, "later group")) log_sync_start(&t2);
        }
        failing.arrive();
        rc_later = log_sync_wait(t2);
    });
    first.join();
    same.join();
    later.join();
    EXPECT_EQ(rc_first, -1);
    EXPECT_EQ(rc_same, -1) << "a waiter on the failed sync's group";
    EXPECT_EQ(rc_later, -1) << "a waiter on a later group";
    // Three callers failed, but the handler ran once.
    EXPECT_EQ(g_fail_stops, 1);
    EXPECT_TRUE(log_failed());
    EXPECT_EQ(log_sync(), -1);
    EXPECT_EQ(log_stop(), -1);
    EXPECT_EQ(failing.after_failure(), 0) << "written or synced after the failed sync";
    testing_support::TempDir image;
    recorder.build_image(image.file("data"), {.lose_unsynced = true});
    err_clear();
    // This start shows that the stop let go of the log although it returned -1. The records are
    // checked on the image instead, because the file itself also holds groups that were written
    // but never synced.
    ASSERT_EQ(start(), 0) << "the log is still held: " << errors();
    EXPECT_FALSE(log_failed());
    log_stop();
    ASSERT_EQ(log_start(image.file("data").c_str(), 0), 0) << errors();
    ASSERT_EQ(log_recovery(), 0) << errors();
    EXPECT_EQ(replay_all()["a"], (std::vector<Record>{{1, "synced"}}));
}

TEST_F(Log, ABrokenLogRefusesChangesAndKeepsTheLastSync) {
    ASSERT_EQ(start(), 0);
    log_desc* a = log_create("a", 0);
    ASSERT_TRUE(add(a, 1, "synced"));
    ASSERT_EQ(log_sync(), 0);
    ASSERT_TRUE(add(a, 2, "not synced"));
    // Record 2 is still waiting for a sync here. A normal stop would write it out, but after
    // log_break() the stop returns -1 and the record must not appear after the next start.
    log_break();
    EXPECT_TRUE(log_failed());
    EXPECT_FALSE(add(a, 3, "refused"));
    EXPECT_EQ(log_sync(), -1);
    int cleaned = 0;
    EXPECT_EQ(log_clean(1, &cleaned), -1);
    EXPECT_EQ(log_create("b", 0), nullptr);
    EXPECT_EQ(g_fail_stops, 0) << "no fail-stop: the caller decides";
    EXPECT_EQ(log_stop(), -1);
    err_clear();
    ASSERT_EQ(start(), 0) << errors();
    // The failed state ends with the stop, so the same process can start the log again.
    EXPECT_FALSE(log_failed());
    EXPECT_EQ(replay_all()["a"], (std::vector<Record>{{1, "synced"}}));
}

}  // namespace
