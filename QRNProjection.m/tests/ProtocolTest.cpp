// The requests and their replies against the fake server: what goes on the
// wire, what reaches the callbacks, and how each fault of a server ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "Eventually.h"
#include "FakeServer.h"
#include "MemoryOps.h"
#include "QRNFCSIdent.h"
#include "QRNPProtocol.h"
#include "qrnbasic.h"

namespace {

using namespace memops;

const char* const C1 = "C1__________________";
const char* const C2 = "C2__________________";
const char* const C3 = "C3__________________";

// Waits for the fake to have logged `n` lines.
std::vector<std::string> log_of(fake::Server& s, size_t n) {
    // The wait may end without n lines, and its result is not looked at. Callers therefore check
    // the size before they index into the log.
    testing_support::eventually([&] { return s.log().size() >= n; });
    return s.log();
}

// Each test gets a fake server of its own and one open connection to it. The server is a member,
// so it listens before SetUp asks for its port and is destroyed after TearDown has closed the
// client's side.
class Protocol : public ::testing::Test {
protected:
    void SetUp() override {
        err_clear();
        ASSERT_EQ(proto_start(0), 0);
        c_ = proto_open("127.0.0.1", server_.port(), "fake");
        ASSERT_NE(c_, nullptr) << err_format_pending();
        // Drops the line that opening the connection logged, so log[0] in a test is the first
        // request the test itself makes.
        server_.clear_log();
    }
    void TearDown() override {
        proto_close(c_);
        proto_stop();
        err_clear();
    }
    fake::Server server_;
    ProjectionConnection* c_ = nullptr;
};

TEST(ProtocolOpen, VersionSixIsAcceptedOthersFailTheOpen) {
    fake::Server server;
    ASSERT_EQ(proto_start(0), 0);
    ProjectionConnection* c = proto_open("127.0.0.1", server.port(), "fake");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(log_of(server, 1), std::vector<std::string>{"context 0 WIN"});
    proto_close(c);
    // The neighbours of 6 on both sides: an older and a newer version must both be refused, each
    // with no connection returned and a message pending.
    for (int version : {5, 7}) {
        err_clear();
        server.protocol_version = version;
        EXPECT_EQ(proto_open("127.0.0.1", server.port(), "fake"), nullptr) << version;
        EXPECT_NE(err_format_pending().find("another version of the protocol"), std::string::npos)
            << err_format_pending();
    }
    // Nothing was left open on the client's side.
    testing_support::eventually([&] { return server.open_connections() == 0; });
    EXPECT_EQ(server.open_connections(), 0);
    proto_stop();
    err_clear();
}

TEST_F(Protocol, PutAndGetRoundTripEverySize) {
    // Sizes around the read piece (32768) and the compressed block (16384).
    const size_t sizes[] = {0, 1, 16384, 32767, 32768, 32769, 200000};
    // Every round puts under the same name C1, and the fake's map then holds the newest data. The
    // size doubles as the seed, so the rounds do not share their byte sequence and a stale version
    // would be noticed.
    for (size_t size : sizes) {
        PutSet put;
        put.items[0].data = noise(size, static_cast<uint32_t>(size));
        const ProjectionOps pops = put_ops();
        // The numbers in values are handed to the callbacks as their item argument; here 0 selects
        // items[0] on the put and out[0] on the get.
        const int values[] = {0};
        const char* names[] = {C1};
        ASSERT_EQ(proto_put(c_, 1, names, values, &pops, &put), 0) << size << err_format_pending();
        EXPECT_EQ(put.items[0].opens, 1);
        EXPECT_EQ(put.items[0].closes, 1);
        EXPECT_EQ(server_.versions()[C1].plain, put.items[0].data) << size;

        GetSet get;
        const ProjectionOps gops = get_ops();
        ASSERT_EQ(proto_get(c_, 1, names, values, &gops, &get), 0) << size << err_format_pending();
        EXPECT_EQ(get.out[0], put.items[0].data) << size;
        // One close with abort 0: the item was opened once and ended well. A failed item would
        // show as {0, 1}.
        EXPECT_EQ(get.closes, (std::vector<std::pair<int, int>>{{0, 0}}));
        EXPECT_EQ(get.sizes, std::vector<uint32_t>{static_cast<uint32_t>(size)});
    }
}

// In a data line the first number is the plain bytes the block stands for, the second the length
// of its piece of compressed stream. The test checks them apart: lengths against the block size,
// plain sizes against the header's total.
TEST_F(Protocol, PutSendsBlocksOfTheStreamWithThePlainBytesTheyCover) {
    PutSet put;
    put.items[0].data = "";
    // Noise hardly shrinks, so 70000 bytes give a stream of several blocks and the loop below
    // meets both full blocks and a last one.
    put.items[1].data = noise(70000);
    const ProjectionOps ops = put_ops();
    const int values[] = {0, 1};
    const char* names[] = {C1, C2};
    ASSERT_EQ(proto_put(c_, 2, names, values, &ops, &put), 0);
    std::vector<std::string> log = log_of(server_, 1);
    // Six is the least this put can log: the request, a header and a data line for the empty item,
    // a header and at least one data line for the second, and the status.
    ASSERT_GE(log.size(), 6u);
    EXPECT_EQ(log[0], std::string("put 2 ") + C1 + " " + C2);
    EXPECT_EQ(log[1], std::string("header ") + C1 + " ELEMENT_____________ 1 0");
    EXPECT_EQ(log[2], "data 0 0 1");  // an empty item: one empty block, no stream
    EXPECT_EQ(log[3], std::string("header ") + C2 + " ELEMENT_____________ 1 70000");
    // Full blocks of 16384 stream bytes, the last one flagged; the plain sizes add up.
    long plain = 0;
    size_t i = 4;
    for (; i < log.size() && log[i].rfind("data ", 0) == 0; ++i) {
        int size = 0, length = 0, last = 0;
        ASSERT_EQ(std::sscanf(log[i].c_str(), "data %d %d %d", &size, &length, &last), 3);
        plain += size;
        if (!last) {
            EXPECT_EQ(length, 16384);
        }
        // The flag must be set exactly on the block that no further data line follows: a missing
        // flag fails here, and so does one set too early.
        EXPECT_EQ(last, i + 1 < log.size() && log[i + 1].rfind("data ", 0) == 0 ? 0 : 1);
    }
    EXPECT_EQ(plain, 70000);
    ASSERT_LT(i, log.size());
    EXPECT_EQ(log[i], "status 0");
}

// An absent item is one whose open succeeds with present set to 0. Its place in the batch is kept
// by a header of null idents without a data block, so the server still gets one header per name.
TEST_F(Protocol, AbsentItemSendsNullHeaderAndTheBatchGoesOn) {
    PutSet put;
    put.items[0].present = 0;
    put.items[1].data = "abc";
    const ProjectionOps ops = put_ops();
    const int values[] = {0, 1};
    const char* names[] = {C1, C2};
    ASSERT_EQ(proto_put(c_, 2, names, values, &ops, &put), 0);
    // Five lines are due: the request, the null header, the header of C2, its single data block
    // and the status.
    std::vector<std::string> log = log_of(server_, 5);
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[1], std::string("header ") + IDENT_NULL + " " + LONG_IDENT_NULL + " 0 0");
    EXPECT_EQ(log[2], std::string("header ") + C2 + " ELEMENT_____________ 1 3");
    EXPECT_EQ(put.items[0].closes, 0);  // never closed: it was not there
    EXPECT_EQ(put.items[1].closes, 1);
    EXPECT_EQ(server_.versions().count(C1), 0u);
    EXPECT_EQ(server_.versions()[C2].plain, "abc");
}

// Three ways a put can fail on the client's side, each with a second item queued behind the first.
// The connection is shared by the cases, so each one also shows that the failure before it left
// the connection usable.
TEST_F(Protocol, ClientFailuresInAPutSendStatusMinusOne) {
    struct Case {
        const char* what;
        int fail_open;
        int fail_read;
        bool no_reader;
    };
    const Case cases[] = {
        {"failed open", 0, -1, false},
        {"failed read", -1, 0, false},
        {"no put read callback", -1, -1, true},
    };
    for (const Case& k : cases) {
        server_.clear_log();
        PutSet put;
        put.items[0].data = noise(1000);
        put.fail_open = k.fail_open;
        put.fail_read = k.fail_read;
        ProjectionOps ops = put_ops();
        // The open and close callbacks stay in place, so the item is opened before the missing
        // reader is noticed and must still be closed once.
        if (k.no_reader) ops.put_read = nullptr;
        const int values[] = {0, 1};
        const char* names[] = {C1, C2};
        EXPECT_EQ(proto_put(c_, 2, names, values, &ops, &put), -1) << k.what;
        std::vector<std::string> log = log_of(server_, 2);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "status -1") << k.what;
        // The batch stops at the failed item; an opened item is closed.
        EXPECT_EQ(put.items[1].opens, 0) << k.what;
        EXPECT_EQ(put.items[0].closes, k.fail_open == 0 ? 0 : 1) << k.what;
        // Nothing of the batch may be kept, not even the item whose header the server may already
        // have seen.
        EXPECT_TRUE(server_.versions().empty()) << k.what;
        err_clear();
    }
}

TEST_F(Protocol, PutRefusesAnItemTooLargeForTheSizeFields) {
    PutSet put;
    ProjectionOps ops = put_ops();
    // Replaces only the open. It reports 2147483648 bytes, one more than a signed 32-bit field can
    // hold, without any data behind it. The close is still the counting one from put_ops.
    ops.put_open = [](int, void*, int* present, const char** element, int* binary, int64_t* size, uint32_t*) {
        *present = 1;
        *element = "ELEMENT_____________";
        *binary = 1;
        *size = int64_t{1} << 31;
        return 0;
    };
    const int values[] = {0};
    const char* names[] = {C1};
    EXPECT_EQ(proto_put(c_, 1, names, values, &ops, &put), -1);
    // No header line stands between the two: the size is checked after the open and before
    // anything about the item is sent. The item is open by then, which is why one close is
    // expected below.
    EXPECT_EQ(log_of(server_, 2), (std::vector<std::string>{std::string("put 1 ") + C1, "status -1"}));
    EXPECT_EQ(put.items[0].closes, 1);
}

// Runs each way a get can break off inside an item, on one connection, and then a clean get. The
// client must leave the message stream in step after a failure, or the next request would read
// leftovers of the last.
TEST_F(Protocol, GetFaults) {
    // Large enough to take more than one write, which the first case needs: it lets one write
    // succeed and fails the second.
    server_.store(C1, noise(100000));
    struct Case {
        const char* what;
        fake::GetFault fault;
        int fail_write_after;
    };
    const Case cases[] = {
        {"write fails inside the item", fake::GetFault::None, 1},
        {"damaged stream", fake::GetFault::Corrupt, -1},
        {"more data than the header says", fake::GetFault::LongerThanHeader, -1},
        {"less data than the header says", fake::GetFault::ShorterThanHeader, -1},
    };
    const int values[] = {0};
    const char* names[] = {C1};
    const ProjectionOps ops = get_ops();
    for (const Case& k : cases) {
        server_.clear_log();
        server_.get_fault = static_cast<int>(k.fault);
        GetSet get;
        get.fail_write_after = k.fail_write_after;
        EXPECT_EQ(proto_get(c_, 1, names, values, &ops, &get), -1) << k.what;
        // The item is closed as failed, once, and status -1 is sent once.
        EXPECT_EQ(get.closes, (std::vector<std::pair<int, int>>{{0, 1}})) << k.what;
        std::vector<std::string> log = log_of(server_, 2);
        // Counts are compared instead of the whole log, since a second status -1 or a status 0
        // after the failure would put client and server out of step.
        EXPECT_EQ(std::count(log.begin(), log.end(), "status -1"), 1) << k.what;
        EXPECT_EQ(std::count(log.begin(), log.end(), "status 0"), 0) << k.what;
        err_clear();
    }
    // The last case left its fault set, and the fake reads it as messages come, so it has to go
    // before the get that should succeed.
    server_.get_fault = 0;
    // The connection is still good for the next request.
    GetSet get;
    EXPECT_EQ(proto_get(c_, 1, names, values, &ops, &get), 0) << err_format_pending();
    EXPECT_EQ(get.out[0], noise(100000));
}

TEST_F(Protocol, StatusesOfTheServer) {
    const char* names[] = {C1};
    const int values[] = {0};
    // A delete fails on any status but 0; a get only on a negative one.
    server_.delete_status = 1;
    EXPECT_EQ(proto_delete(c_, 1, names), -1);
    EXPECT_NE(err_format_pending().find("refused or failed"), std::string::npos);
    err_clear();
    server_.delete_status = 0;
    EXPECT_EQ(proto_delete(c_, 1, names), 0);

    server_.store(C1, "x");
    // A positive status on a get is not a failure, while the same value made the delete above
    // fail.
    server_.get_status = 1;
    GetSet get;
    const ProjectionOps ops = get_ops();
    EXPECT_EQ(proto_get(c_, 1, names, values, &ops, &get), 0);
    server_.get_status = 0;
    // A get of a version the server does not have: no open, no close.
    const char* missing[] = {C2};
    GetSet none;
    EXPECT_EQ(proto_get(c_, 1, missing, values, &ops, &none), -1);
    EXPECT_TRUE(none.sizes.empty());
    EXPECT_TRUE(none.closes.empty());
    // The client's answer to that status.
    EXPECT_EQ(log_of(server_, 6).back(), "status 0");
    // A count below 1 sends nothing.
    server_.clear_log();
    EXPECT_EQ(proto_delete(c_, 0, names), 0);
    EXPECT_EQ(proto_get(c_, 0, names, values, &ops, &get), 0);
    // An empty batch succeeds, but an unknown operation is an error: transactions go from 0 to 3,
    // and 12 is no administration request. Both are refused before anything is sent.
    EXPECT_EQ(proto_transaction(c_, 4, "t"), -1);
    EXPECT_EQ(proto_admin(c_, 12, "", nullptr, nullptr), -1);
    EXPECT_TRUE(server_.log().empty());
    err_clear();
}

// A version the server lacks gives no record and no failure. An empty one does give a record, with
// size 0, so a caller can tell the two apart.
TEST_F(Protocol, StatReportsExistingVersionsAndRefusesExtraHeaders) {
    server_.store(C1, "hello");
    server_.store(C3, "");
    struct Seen {
        std::vector<std::pair<int, int32_t>> records;
    } seen;
    ProjectionOps ops{};
    // The callback is a plain function pointer, so the lambda cannot capture and reaches the
    // records through user.
    ops.stat_record = [](int item, void* user, int, int32_t size, uint32_t) {
        static_cast<Seen*>(user)->records.emplace_back(item, size);
        return 0;
    };
    const char* names[] = {C1, C2, C3};
    const int values[] = {10, 11, 12};
    ASSERT_EQ(proto_stat(c_, 3, names, values, &ops, &seen), 0);
    // The items are the caller's values 10 and 12, not positions in the batch. C2, value 11, is
    // missing because the server does not hold it.
    EXPECT_EQ(seen.records, (std::vector<std::pair<int, int32_t>>{{10, 5}, {12, 0}}));
    // More headers than items asked for: refused, never indexed past the batch.
    server_.stat_extra_headers = 3;
    seen.records.clear();
    EXPECT_EQ(proto_stat(c_, 3, names, values, &ops, &seen), -1);
    // The two good headers were reported before the surplus one was refused, so a failed stat can
    // already have called the callback.
    EXPECT_EQ(seen.records.size(), 2u);
    err_clear();
}

TEST_F(Protocol, AdministrationRecordsAndUnknownTaskStates) {
    struct Seen {
        std::vector<int> tasks;
        int locked = -1;
    } seen;
    ProjectionOps ops{};
    ops.task_record = [](void* user, int32_t id, int32_t, int32_t, uint32_t, const char*, const char*, const char*,
                         int32_t) {
        static_cast<Seen*>(user)->tasks.push_back(id);
        return 0;
    };
    ops.state = [](void* user, int, int locked) {
        static_cast<Seen*>(user)->locked = locked;
        return 0;
    };
    // The fake puts this state into a record it sends for operation 9, to stand for a state the
    // client does not know.
    server_.admin_task_state = 13;
    EXPECT_EQ(proto_admin(c_, 9, "", &ops, &seen), 0);
    EXPECT_EQ(seen.tasks, std::vector<int>{2});  // the record in state 13 is skipped
    // The request returned 0 and yet leaves a message pending: an unknown state costs one record,
    // not the whole answer. The message is cleared before the next request is checked.
    EXPECT_NE(err_format_pending().find("Unknown task state: 13"), std::string::npos) << err_format_pending();
    err_clear();
    EXPECT_EQ(proto_admin(c_, 8, "", &ops, &seen), 0);
    EXPECT_EQ(seen.locked, 1);
    // A failing record callback: status -1 to the server, the request fails.
    ops.state = [](void*, int, int) { return -1; };
    // Each request logs its admin line and a status, four in all. A line that came in after
    // clear_log would spoil the exact comparison below.
    log_of(server_, 4);  // the client's answers to both requests are in
    server_.clear_log();
    EXPECT_EQ(proto_admin(c_, 8, "", &ops, &seen), -1);
    // The space after 8 belongs to the line: the text of the request is empty.
    EXPECT_EQ(log_of(server_, 2), (std::vector<std::string>{"admin 8 ", "status -1"}));
    err_clear();
}

TEST_F(Protocol, LostConnectionInsideAPutOrGetFailsTheRequest) {
    // The fake hangs up after the second data block. 100000 bytes of noise need more blocks than
    // that, so the client is still inside the item.
    server_.close_after_data = 2;
    PutSet put;
    put.items[0].data = noise(100000);
    const ProjectionOps pops = put_ops();
    const int values[] = {0};
    const char* names[] = {C1};
    EXPECT_EQ(proto_put(c_, 1, names, values, &pops, &put), -1);
    EXPECT_EQ(put.items[0].closes, 1);
    err_clear();

    // A new connection; the server goes away in the middle of a get.
    proto_close(c_);
    server_.close_after_data = -1;
    // Stored in c_ again, so TearDown closes this connection and not the one already closed above.
    c_ = proto_open("127.0.0.1", server_.port(), "fake");
    ASSERT_NE(c_, nullptr);
    server_.store(C1, noise(100000));
    server_.get_fault = static_cast<int>(fake::GetFault::CloseInside);
    GetSet get;
    const ProjectionOps gops = get_ops();
    EXPECT_EQ(proto_get(c_, 1, names, values, &gops, &get), -1);
    // The message names the server by the third argument of proto_open, not by its address.
    EXPECT_NE(err_format_pending().find("connection to the file server \"fake\" is lost"), std::string::npos)
        << err_format_pending();
    // The item opened is closed as failed (its caller removes what it wrote).
    EXPECT_EQ(get.closes, (std::vector<std::pair<int, int>>{{0, 1}}));
    err_clear();
}

TEST(ProtocolErrors, EveryProjectionErrorHasItsCatalogueTexts) {
    // Identifiers 0 to 21 must each give a text. The test takes "[QRNPROJ" in the shown message as
    // the sign that one is missing; a new error needs this bound and the 22 below moved.
    for (int id = 0; id <= 21; ++id) {
        err_clear();
        pe_error(__FILE__, __LINE__, id, "TEXT");
        const std::string shown = err_format_pending();
        EXPECT_EQ(shown.find("[QRNPROJ"), std::string::npos) << id << ": " << shown;
    }
    err_clear();
    // The first identifier past the range is reported as unexpected, with its number.
    pe_error(__FILE__, __LINE__, 22, "x");
    EXPECT_NE(err_format_pending().find("Unexpected error identifier (22)"), std::string::npos);
    err_clear();
    pe_error(__FILE__, __LINE__, PE_CLEAN_EXIST, "x");
    // This one is pending as a warning, so its severity is checked and not just its text.
    EXPECT_EQ(err_pending_severity(), ERR_WARNING);
    err_clear();
}

}  // namespace
