// The protocol end to end: the server program and the test client. Every
// fault a client can make is answered with status -1 and the connection is
// closed; the server goes on serving.
#include "Loopback.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

using namespace testing_support;
using namespace std::chrono_literals;

#ifdef QRN_TEST_CLIENT

namespace {

class ClientProtocol : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;  // shared by the suite's tests
        env_ = {{"QRN_FS_DATA", dir_->file("data")}, {"QRN_FS_FILES", dir_->file("files")}, {"QRN_TRACE", std::nullopt}};
        std::filesystem::create_directories(dir_->file("data"));
        std::filesystem::create_directories(dir_->file("files"));
        ASSERT_EQ(run_program(QRNFS_PROGRAM, {"-format"}, env_).status, 0);
        server_ = new ChildProcess(QRNFS_PROGRAM, {"-port", "0", "-bind", "127.0.0.1"}, env_);
        std::optional<int> port = server_->read_port();
        ASSERT_TRUE(port) << server_->err();
        port_ = *port;
    }
    static void TearDownTestSuite() {
        server_->signal(SIGTERM);
        std::optional<int> status = server_->wait_exit(15s);
        EXPECT_EQ(status, 0) << server_->err();
        delete server_;
        delete dir_;
    }
    // Runs a script; returns the client's output.
    std::string client(const std::string& script) {
        std::string path = dir_->file("script" + std::to_string(++scripts_));
        std::ofstream(path) << script;
        RunResult r = run_program(QRN_TEST_CLIENT, {"-server", "127.0.0.1:" + std::to_string(port_), path}, {});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    static inline TempDir* dir_ = nullptr;
    static inline EnvChanges env_;
    static inline ChildProcess* server_ = nullptr;
    static inline int port_ = 0;
    static inline int scripts_ = 0;
};

const std::string C1 = "C1__________________";

TEST_F(ClientProtocol, VersionSixComesFirstAndRequestsAreAnswered) {
    // A version the store does not hold; an administrative null.
    EXPECT_EQ(client("get " + C1 + "\n"), "< version 6\n> get " + C1 + "\n< status -1\n");
    EXPECT_EQ(client("admin 3\n"), "< version 6\n> admin 3\n< status 0\n");
}

TEST_F(ClientProtocol, EveryFaultIsStatusMinusOneAndAClosedConnection) {
    std::string many = "send-request 3 4097";
    for (int i = 0; i < 4097; ++i) many += " " + C1;
    const std::string faults[] = {
        "send-request 1 0",                          // no names
        "send-request 1 -1",                         // no names
        many,                                        // more names than a request may carry
        "send-request 1 1000 " + C1,                 // more names than the message holds
        "send-request 0 1 C1_________________",      // a content ident of 19 characters
        "send-request 1 1 " + C1 + "x",              // and of 21
        "send-context " + std::string(256, 'h') + " LINUX me 1 0",  // a string beyond 255 bytes
        "send-raw 0000000c000000000000000800000009",  // message set version 8
        "send-raw 0000000800000000" "00000009",       // a message cut short
        "send-raw 000000140000000000000009" "0000000500000006" "00000000",  // bytes after the message
        "send-data 5 1 hello",                       // a data block outside a put
        "send-header " + C1 + " E1__________________ 0 5 0",  // an item header outside a put
        "status 0",                                  // a status with no request
        "send-admin 12 x",                           // no such administration operation
        "send-trans 4 t",                            // no such transaction operation
    };
    for (const std::string& f : faults) {
        std::string out = client(f + "\nwait-close\n");
        EXPECT_EQ(out, "< version 6\n> " + f + "\n> wait-close\n< status -1\n< closed\n") << f.substr(0, 60);
    }
    // And the server serves the next client.
    EXPECT_EQ(client("admin 3\n"), "< version 6\n> admin 3\n< status 0\n");
}

}  // namespace

#endif
