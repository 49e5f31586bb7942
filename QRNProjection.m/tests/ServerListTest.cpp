// Batching per server and transactions across servers, against the fake
// server; and the "host:port" parser.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "FakeServer.h"
#include "MemoryOps.h"
#include "QRNFCSIdent.h"
#include "QRNPServer.h"
#include "qrnbasic.h"

namespace {

using namespace memops;
using testing_support::eventually;

// Every test names its servers by a 20-character name; the address
// callback sends each to the fake, and counts the lookups.
struct Directory {
    int port = 0;
    // One entry per call of the address callback, in order. Tests read from it how many servers
    // the client believes it knows.
    std::vector<std::string> looked_up;
};

// Gives every name the same address, so SERVER_A and SERVER_B are separate servers to the client
// but end in one fake and one log.
int to_fake(const char* name, char* host, int* port, void* value) {
    auto* d = static_cast<Directory*>(value);
    d->looked_up.emplace_back(name);
    std::snprintf(host, PSRV_HOST_SIZE, "127.0.0.1");
    *port = d->port;
    return 0;
}

std::string item_name(int i) {
    char b[32];
    // The number has a fixed width, so names are distinct and equally long: item 7 becomes I00007
    // and underscores up to IDENT_LEN.
    std::snprintf(b, sizeof b, "I%05d______________", i);
    return std::string(b, IDENT_LEN);
}

// Lines of the log that start with one of the words.
std::vector<std::string> lines(const std::vector<std::string>& log, std::initializer_list<const char*> words) {
    std::vector<std::string> out;
    for (const auto& l : log)
        for (const char* w : words)
            if (l.rfind(w, 0) == 0) {
                // Requests are shortened to their kind and count.
                std::string s = l;
                if (l.rfind("put ", 0) == 0 || l.rfind("delete ", 0) == 0 || l.rfind("get ", 0) == 0) {
                    // Cuts at the second space, so "put 256 I00000..." becomes "put 256". A trans
                    // line is kept whole, since its operation and name are what the tests compare.
                    size_t second = s.find(' ', s.find(' ') + 1);
                    if (second != std::string::npos) s.resize(second);
                }
                out.push_back(s);
            }
    return out;
}

const char* const SERVER_A = "SERVER_A____________";
const char* const SERVER_B = "SERVER_B____________";
const char* const TRANS = "TRANSACTION_NAME____";

// The server list is one state for the whole process, without a handle. SetUp starts it and
// TearDown stops it, so queues and connections do not pass from one test to the next. The port is
// stored first because the callback reads it at the first lookup.
class ServerList : public ::testing::Test {
protected:
    void SetUp() override {
        err_clear();
        dir_.port = server_.port();
        ASSERT_EQ(psrv_start(to_fake, &dir_), 0);
    }
    void TearDown() override {
        psrv_stop();
        err_clear();
    }
    fake::Server server_;
    Directory dir_;
};

TEST_F(ServerList, TwoHundredFiftySevenPutsMakeTwoBatches) {
    std::vector<std::string> names;
    for (int i = 0; i < 257; ++i) names.push_back(item_name(i));
    PutSet put;
    // Item i holds i bytes, so an item stored under a wrong name would show by its length; item
    // 256 is checked for that at the end.
    for (int i = 0; i < 257; ++i) put.items[i].data = std::string(static_cast<size_t>(i), 'x');
    const ProjectionOps ops = put_ops();
    ASSERT_EQ(psrv_transaction(0, TRANS), 0);
    for (int i = 0; i < 255; ++i) ASSERT_EQ(psrv_put(SERVER_A, names[i].c_str(), &ops, i, &put), 0);
    // 255 puts are only queued. Even the begin is held back, since a server joins the transaction
    // with its first batch.
    EXPECT_EQ(lines(server_.log(), {"trans", "put"}), std::vector<std::string>{});
    // The 256th sends the first batch, TRANS BEGIN before it.
    ASSERT_EQ(psrv_put(SERVER_A, names[255].c_str(), &ops, 255, &put), 0) << err_format_pending();
    EXPECT_EQ(lines(server_.log(), {"trans", "put"}),
              (std::vector<std::string>{std::string("trans 0 ") + TRANS, "put 256"}));
    // Succeeds without sending: the count of stored versions stays at 256 until the flush.
    ASSERT_EQ(psrv_put(SERVER_A, names[256].c_str(), &ops, 256, &put), 0);
    EXPECT_EQ(server_.versions().size(), 256u);
    // The 257th waits for the flush; the server is in its transaction already.
    ASSERT_EQ(psrv_flush(&ops), 0);
    // Commit goes in two steps, 1 and then 2, and each reaches the server as a trans line of its
    // own.
    ASSERT_EQ(psrv_transaction(1, TRANS), 0);
    ASSERT_EQ(psrv_transaction(2, TRANS), 0);
    EXPECT_EQ(lines(server_.log(), {"trans", "put"}),
              (std::vector<std::string>{std::string("trans 0 ") + TRANS, "put 256", "put 1",
                                        std::string("trans 1 ") + TRANS, std::string("trans 2 ") + TRANS}));
    EXPECT_EQ(server_.versions().size(), 257u);
    EXPECT_EQ(server_.versions()[names[256]].plain, std::string(256, 'x'));
    EXPECT_EQ(dir_.looked_up, std::vector<std::string>{SERVER_A});  // one connection for the lot
}

// A queue belongs to one server and is sent as a single request with one user value. An item that
// does not fit is refused at once, and what is queued already stays.
TEST_F(ServerList, BatchesHoldOneKindAndOneUserValue) {
    PutSet put, other;
    const ProjectionOps ops = put_ops();
    ASSERT_EQ(psrv_transaction(0, TRANS), 0);
    ASSERT_EQ(psrv_put(SERVER_A, "C1__________________", &ops, 0, &put), 0);
    EXPECT_EQ(psrv_delete(SERVER_A, "C2__________________"), -1);
    EXPECT_NE(err_format_pending().find("Heterogeneous operation (3)"), std::string::npos) << err_format_pending();
    err_clear();
    GetSet get, get2;
    const ProjectionOps gops = get_ops();
    // Another server has its own queue, so a get is accepted here while puts wait for SERVER_A.
    ASSERT_EQ(psrv_get(SERVER_B, "C1__________________", &gops, 0, &get), 0);
    // Same kind and same callbacks; the user pointer is what differs, get2 in place of get.
    EXPECT_EQ(psrv_get(SERVER_B, "C2__________________", &gops, 1, &get2), -1);
    EXPECT_NE(err_format_pending().find("Heterogeneous data (2)"), std::string::npos) << err_format_pending();
    err_clear();
    // Rolls back, so no queued item is left that refers to the local put and get sets.
    ASSERT_EQ(psrv_transaction(3, TRANS), 0);
}

TEST_F(ServerList, EmptyFlushSendsNothingAndRollbackDropsTheQueue) {
    // Flushing with no callbacks is enough here, because a delete carries no data to read or
    // write.
    ASSERT_EQ(psrv_flush(nullptr), 0);
    ASSERT_EQ(psrv_transaction(0, TRANS), 0);
    ASSERT_EQ(psrv_delete(SERVER_A, "C1__________________"), 0);
    server_.clear_log();
    ASSERT_EQ(psrv_flush(nullptr), 0);  // sends the delete
    ASSERT_EQ(psrv_flush(nullptr), 0);  // and then nothing
    EXPECT_EQ(lines(server_.log(), {"trans", "delete"}),
              (std::vector<std::string>{std::string("trans 0 ") + TRANS, "delete 1"}));
    server_.clear_log();
    ASSERT_EQ(psrv_delete(SERVER_A, "C2__________________"), 0);
    // The server joined the transaction with the first delete, so it must hear of the rollback.
    // The second delete is still queued and is dropped, and the flush after it finds nothing to
    // send.
    ASSERT_EQ(psrv_transaction(3, TRANS), 0);
    ASSERT_EQ(psrv_flush(nullptr), 0);
    EXPECT_EQ(lines(server_.log(), {"trans", "delete"}),
              (std::vector<std::string>{std::string("trans 3 ") + TRANS}));
}

TEST_F(ServerList, CommitTwoRefusesQueuedItemsAndKeepsThem) {
    PutSet put;
    put.items[0].data = "kept";
    const ProjectionOps ops = put_ops();
    ASSERT_EQ(psrv_transaction(0, TRANS), 0);
    ASSERT_EQ(psrv_put(SERVER_A, "C1__________________", &ops, 0, &put), 0);
    // A final commit with items still queued would leave them out of the transaction, so it is
    // refused and the transaction stays open.
    EXPECT_EQ(psrv_transaction(2, TRANS), -1);
    EXPECT_NE(err_format_pending().find("still queued"), std::string::npos) << err_format_pending();
    err_clear();
    // Nothing was lost: the program flushes and commits.
    ASSERT_EQ(psrv_flush(&ops), 0);
    ASSERT_EQ(psrv_transaction(1, TRANS), 0);
    ASSERT_EQ(psrv_transaction(2, TRANS), 0);
    EXPECT_EQ(server_.versions()["C1__________________"].plain, "kept");
}

TEST_F(ServerList, PutOutsideATransactionIsDroppedAndBeginTwiceFails) {
    PutSet put;
    const ProjectionOps ops = put_ops();
    // Queuing does not check for a transaction; the put is accepted here and the error comes with
    // the flush.
    ASSERT_EQ(psrv_put(SERVER_A, "C1__________________", &ops, 0, &put), 0);
    EXPECT_EQ(psrv_flush(&ops), -1);
    EXPECT_NE(err_format_pending().find("outside a transaction"), std::string::npos);
    err_clear();
    ASSERT_EQ(psrv_flush(&ops), 0);  // the batch is gone
    EXPECT_EQ(lines(server_.log(), {"trans", "put"}), std::vector<std::string>{});

    ASSERT_EQ(psrv_transaction(0, TRANS), 0);
    ASSERT_EQ(psrv_put(SERVER_A, "C1__________________", &ops, 0, &put), 0);
    ASSERT_EQ(psrv_flush(&ops), 0);
    // The begin is refused because SERVER_A has joined the open transaction through the flush.
    // That transaction goes on, and the rollback at the end closes it.
    EXPECT_EQ(psrv_transaction(0, TRANS), -1);
    EXPECT_NE(err_format_pending().find("already a transaction for server \"SERVER_A"), std::string::npos);
    err_clear();
    // One past the last operation, 3.
    EXPECT_EQ(psrv_transaction(4, TRANS), -1);
    err_clear();
    ASSERT_EQ(psrv_transaction(3, TRANS), 0);
}

TEST_F(ServerList, ServersAreKnownByTwentyCharactersAndConnectionsLastToTheLastStop) {
    // Only the first 20 characters count, so this name and SERVER_A share one record, one queue
    // and one connection.
    const std::string long_name = std::string(SERVER_A) + "-and-more";
    ASSERT_EQ(psrv_transaction(0, TRANS), 0);
    ASSERT_EQ(psrv_delete(long_name.c_str(), "C1__________________"), 0);
    ASSERT_EQ(psrv_delete(SERVER_A, "C2__________________"), 0);
    // Short names are compared up to their end.
    ASSERT_EQ(psrv_delete("short", "C3__________________"), 0);
    ASSERT_EQ(psrv_delete("short", "C4__________________"), 0);
    EXPECT_EQ(dir_.looked_up, (std::vector<std::string>{SERVER_A, "short"}));
    ASSERT_EQ(psrv_flush(nullptr), 0);
    ASSERT_EQ(psrv_transaction(1, TRANS), 0);
    ASSERT_EQ(psrv_transaction(2, TRANS), 0);
    // One request of two deletes for each of the two servers, which shows that both pairs of names
    // were matched.
    EXPECT_EQ(lines(server_.log(), {"delete"}), (std::vector<std::string>{"delete 2", "delete 2"}));

    // A second start and one stop close nothing.
    ASSERT_EQ(psrv_start(to_fake, &dir_), 0);
    psrv_stop();
    // Gives a close sent by mistake the time to reach the fake; checked at once, the count could
    // still read 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server_.open_connections(), 2);
    ASSERT_EQ(psrv_transaction(0, TRANS), 0);
    ASSERT_EQ(psrv_delete(SERVER_A, "C5__________________"), 0);
    ASSERT_EQ(psrv_flush(nullptr), 0);
    ASSERT_EQ(psrv_transaction(3, TRANS), 0);
    // Still the two connections from the start of the test: the delete after the stop used the old
    // one and did not reconnect.
    EXPECT_EQ(server_.accepted(), 2);
    psrv_stop();
    EXPECT_TRUE(eventually([&] { return server_.open_connections() == 0; }));
    ASSERT_EQ(psrv_start(to_fake, &dir_), 0);  // for TearDown
}

TEST(ServerAddress, HostAndPortParser) {
    struct Case {
        std::string text;
        bool ok;
        const char* host;
        int port;
        const char* message;
    };
    const std::string long_host(512, 'h');
    // The port is read up to the first character that is no digit, so "12ab" gives 12 and "1:2"
    // gives 1, but at least one digit must come first and the value must lie in 1 to 65535. A host
    // of 511 characters passes and one of 512 does not. A null host means that only the port is
    // compared.
    const Case cases[] = {
        {"localhost:4000", true, "localhost", 4000, nullptr},
        {"h:12ab", true, "h", 12, nullptr},
        {"h:65535", true, "h", 65535, nullptr},
        {"h:1:2", true, "h", 1, nullptr},
        {std::string(511, 'h') + ":9", true, nullptr, 9, nullptr},
        {"localhost", false, nullptr, 0, "Missing ':' character"},
        {"h:", false, nullptr, 0, "port is incorrect"},
        {"h:x12", false, nullptr, 0, "port is incorrect"},
        {"h:-5", false, nullptr, 0, "port is incorrect"},
        {"h:0", false, nullptr, 0, "port is incorrect"},
        {"h:70000", false, nullptr, 0, "port is incorrect"},
        {"h:99999999999999999999", false, nullptr, 0, "port is incorrect"},
        {long_host + ":9", false, nullptr, 0, "name is too long"},
    };
    for (const Case& k : cases) {
        // Clears the message of the case before, which could otherwise satisfy the search for this
        // one.
        err_clear();
        char host[PSRV_HOST_SIZE];
        int port = 0;
        int r = psrv_parse_address(k.text.c_str(), host, &port, __FILE__, __LINE__);
        EXPECT_EQ(r == 0, k.ok) << k.text.substr(0, 40);
        if (k.ok) {
            if (k.host) {
                EXPECT_STREQ(host, k.host);
            }
            EXPECT_EQ(port, k.port) << k.text.substr(0, 40);
        } else {
            EXPECT_NE(err_format_pending().find(k.message), std::string::npos) << err_format_pending();
        }
    }
    err_clear();
}

TEST(ServerAddress, WithoutACallbackTheNameIsTheAddress) {
    fake::Server server;
    ASSERT_EQ(psrv_start(nullptr, nullptr), 0);
    const std::string name = "127.0.0.1:" + std::to_string(server.port());
    ASSERT_LE(name.size(), 20u);
    ASSERT_EQ(psrv_transaction(0, TRANS), 0);
    ASSERT_EQ(psrv_delete(name.c_str(), "C1__________________"), 0);
    ASSERT_EQ(psrv_flush(nullptr), 0);
    ASSERT_EQ(psrv_transaction(3, TRANS), 0);
    EXPECT_EQ(lines(server.log(), {"delete"}), std::vector<std::string>{"delete 1"});
    err_clear();
    EXPECT_EQ(psrv_delete("127.0.0.1:0", "C1__________________"), -1);  // no record is left behind
    // Must fail just as the first call did. A record left by that call would be found by its name,
    // and the delete would be queued for a server without a usable address.
    EXPECT_EQ(psrv_delete("127.0.0.1:0", "C1__________________"), -1);
    psrv_stop();
    err_clear();
}

}  // namespace
