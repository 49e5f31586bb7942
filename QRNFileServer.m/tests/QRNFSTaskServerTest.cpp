// The server with every task record taken: the connection that finds no free
// record is accepted and closed, and the server goes on serving.
#include "Eventually.h"
#include "Loopback.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Whether the server has decided on the connection: it greeted it (a task
// took it) or closed it (none could); either leaves something to read.
bool decided(int sock) {
    pollfd p{sock, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// True when the server greets the connection (a task serves it); false when
// it closes it, or says nothing for long.
bool greeted(int sock) {
    std::string got;
    return read_some(sock, got, 20s) > 0;
}

}  // namespace

TEST(TaskTableServer, ClientBeyondTheLastTaskRecordIsClosedAndServingGoesOn) {
    TempDir dir;
    // One address may hold every task here: the table itself runs out.
    EnvChanges env{{"QRN_FS_DATA", dir.file("data")}, {"QRN_FS_FILES", dir.file("files")}, {"QRN_TRACE", std::nullopt},
                   {"QRN_FS_PEER_SHARE", "100"}};
    std::filesystem::create_directories(dir.file("data"));
    std::filesystem::create_directories(dir.file("files"));
    RunResult format = run_program(QRNFS_PROGRAM, {"-format"}, env);
    ASSERT_EQ(format.status, 0) << format.err;
    ChildProcess server(QRNFS_PROGRAM, {"-port", "0", "-bind", "127.0.0.1"}, env);
    ASSERT_TRUE(server.started());
    std::optional<int> port = server.read_port();
    ASSERT_TRUE(port) << server.err();

    // More clients than task records: the server closes those beyond the last record.
    constexpr int kClients = 205;
    std::vector<int> socks;
    for (int i = 0; i < kClients; ++i) {
        int s = connect_loopback(*port);
        ASSERT_GE(s, 0) << i;
        socks.push_back(s);
    }
    auto closed = [&socks] {
        std::vector<int> out;
        for (int s : socks) {
            pollfd p{s, POLLIN, 0};
            char c;
            if (::poll(&p, 1, 0) == 1 && ::recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) out.push_back(s);
        }
        return out;
    };
    // Once the server has taken in every connection.
    EXPECT_TRUE(testing_support::eventually(
        [&] { return std::all_of(socks.begin(), socks.end(), decided); }, 60s, 20ms));
    std::vector<int> refused = closed();
    ASSERT_GE(refused.size(), 5u) << "connections beyond the task records were not closed";
    std::vector<int> held;
    for (int s : socks) {
        if (std::find(refused.begin(), refused.end(), s) == refused.end()) held.push_back(s);
        else ::close(s);
    }
    // 200 records, less the daemons'.
    EXPECT_LE(held.size(), 200u);
    EXPECT_GE(held.size(), 190u);

    // Once a client leaves, a new one is served again (the record comes free
    // when the server reaps, after its next wake-up, once the client's task
    // has seen its peer go). A record that never came free fails here.
    ::close(held.back());
    held.pop_back();
    bool served = false;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!served && std::chrono::steady_clock::now() < give_up) {
        int s = connect_loopback(*port);
        ASSERT_GE(s, 0);
        if (greeted(s)) {
            held.push_back(s);
            served = true;
        } else {
            ::close(s);
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_TRUE(served);

    // A stop waits for the client tasks to see their peers go.
    for (int s : held) ::close(s);
    server.signal(SIGTERM);
    std::optional<int> status = server.wait_exit(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << server.err();
    // The refusal was shown: by the task table, or, where the connections
    // came faster than tasks are made, by the room where they wait for one.
    EXPECT_TRUE(server.err().find("A new connection was refused.") != std::string::npos ||
                server.err().find(" connections wait for a task already, ") != std::string::npos)
        << server.err();
}

// Every writer of a store locks its log file: a second server on the same
// store is refused with LOCKED while the first one runs.
TEST(TaskTableServer, SecondServerOnTheSameStoreIsRefused) {
    TempDir dir;
    EnvChanges env{{"QRN_FS_DATA", dir.file("data")}, {"QRN_FS_FILES", dir.file("files")}, {"QRN_TRACE", std::nullopt}};
    std::filesystem::create_directories(dir.file("data"));
    std::filesystem::create_directories(dir.file("files"));
    ASSERT_EQ(run_program(QRNFS_PROGRAM, {"-format"}, env).status, 0);
    ChildProcess first(QRNFS_PROGRAM, {"-port", "0", "-bind", "127.0.0.1"}, env);
    ASSERT_TRUE(first.read_port()) << first.err();
    RunResult second = run_program(QRNFS_PROGRAM, {"-port", "0", "-bind", "127.0.0.1"}, env);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("Another process holds the file open."), std::string::npos) << second.err;
    first.signal(SIGTERM);
    std::optional<int> status = first.wait_exit(15s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << first.err();
}
