// The three commands against the file server program itself: a store made
// with -format in a temporary folder, the server on 127.0.0.1 with a port of
// its own, and the commands run as a user runs them.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "Loopback.h"
#include "MemoryOps.h"
#include "TempDir.h"

#if defined(QRN_PUT_PROGRAM) && defined(QRN_GET_PROGRAM) && defined(QRN_DELETE_PROGRAM) && defined(QRNFS_PROGRAM)

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::string E1 = "ELEMENT_1___________";

std::string content_id(const std::string& tag) { return (tag + std::string(20, '_')).substr(0, 20); }

class RealServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(QRNFS_PROGRAM)) GTEST_SKIP() << "QRNFileServer is not built";
        std::filesystem::create_directories(dir_.file("data"));
        std::filesystem::create_directories(dir_.file("files"));
        store_env_ = {{"QRN_FS_DATA", dir_.file("data")}, {"QRN_FS_FILES", dir_.file("files")},
                      {"QRN_TRACE", std::nullopt}};
        RunResult f = run_program(QRNFS_PROGRAM, {"-format"}, store_env_);
        ASSERT_EQ(f.status, 0) << f.err;
        start_server();
    }
    void TearDown() override { stop_server(); }

    void start_server() {
        server_ = std::make_unique<ChildProcess>(QRNFS_PROGRAM,
                                                 std::vector<std::string>{"-port", "0", "-bind", "127.0.0.1"},
                                                 store_env_);
        std::optional<int> port = server_->read_port();
        ASSERT_TRUE(port) << server_->err();
        env_ = {{"QRN_FILE_SERVER", "127.0.0.1:" + std::to_string(*port)}, {"QRN_TRACE", std::nullopt}};
    }
    void stop_server() {
        if (!server_) return;
        server_->signal(SIGTERM);
        std::optional<int> status = server_->wait_exit(30s);
        EXPECT_EQ(status, 0) << server_->err();
        server_.reset();
    }
    RunResult put(const std::string& in, const std::string& content) {
        return run_program(QRN_PUT_PROGRAM, {in, content, E1, "y"}, env_, 60s);
    }
    RunResult get(const std::string& content, const std::string& out) {
        return run_program(QRN_GET_PROGRAM, {content, out}, env_, 60s);
    }

    TempDir dir_;
    EnvChanges store_env_;
    EnvChanges env_;
    std::unique_ptr<ChildProcess> server_;
};

TEST_F(RealServer, PutGetDeleteComeBackByteIdentical) {
    const size_t sizes[] = {0, 1, 32768, 32769, 10u << 20};
    for (size_t size : sizes) {
        const std::string content = content_id("RT" + std::to_string(size));
        const std::string data = memops::noise(size, static_cast<uint32_t>(size + 11));
        const std::string in = dir_.write("in" + std::to_string(size), data);
        RunResult p = put(in, content);
        ASSERT_EQ(p.status, 0) << size << p.err << server_->err();
        const std::string out = dir_.file("out" + std::to_string(size));
        RunResult g = get(content, out);
        ASSERT_EQ(g.status, 0) << size << g.err << server_->err();
        EXPECT_TRUE(read_file(out) == data) << "size " << size;
        EXPECT_TRUE(std::filesystem::exists(out)) << size;
    }
    const std::string content = content_id("RT1");
    RunResult d = run_program(QRN_DELETE_PROGRAM, {content}, env_);
    ASSERT_EQ(d.status, 0) << d.err << server_->err();
    const std::string out = dir_.file("after-delete");
    RunResult g = get(content, out);
    EXPECT_EQ(g.status, 255) << g.err;
    EXPECT_FALSE(std::filesystem::exists(out));
    // A second put of the same content ident is refused by the server; the
    // message names the server by the address the command used, and the
    // ident the server's answer names. The server reports it as the
    // client's mistake, and still serves the stored version.
    const size_t server_seen = server_->err().size();
    RunResult again = put(dir_.file("in1"), content_id("RT32768"));
    EXPECT_EQ(again.status, 255) << again.err;
    const std::string address = std::get<1>(env_[0]).value();
    EXPECT_NE(again.err.find("The file server \"" + address + "\" refused or failed the request.\n  Its answer names \"" +
                             content_id("RT32768") + "\"."),
              std::string::npos)
        << again.err;
    EXPECT_TRUE(server_->wait_for("holds a version with that content identifier already", 10s, true, server_seen))
        << server_->err();
    EXPECT_EQ(server_->err().find("Program error"), std::string::npos) << server_->err();
    const std::string kept = dir_.file("kept");
    ASSERT_EQ(get(content_id("RT32768"), kept).status, 0);
    EXPECT_TRUE(read_file(kept) == memops::noise(32768, 32768 + 11));
}

// A text version ("n" or "N") is put as its bytes with the text flag in its
// header, and comes back byte for byte: line ends of every kind, a NUL, a
// last line without its end.
TEST_F(RealServer, TextVersionsComeBackByteForByte) {
    const std::string text = std::string("one\r\ntwo\nthree\rfour\r\r\n\n") + std::string(1, '\0') + "\x1a tail" +
                             memops::noise(70000, 4) + "\r\nlast line without its end";
    int n = 0;
    for (const char* flag : {"n", "N"}) {
        const std::string content = content_id("TEXT" + std::to_string(++n));
        const std::string in = dir_.write("text" + std::to_string(n), text);
        RunResult p = run_program(QRN_PUT_PROGRAM, {in, content, E1, flag}, env_, 60s);
        ASSERT_EQ(p.status, 0) << p.err << server_->err();
        EXPECT_EQ(p.out, "FILE \"" + in + "\" -> CONTENT_ID \"" + content + "\" ELEM_ID \"" + E1 + "\" BINARY 0 ?\n");
        const std::string out = dir_.file("text-out" + std::to_string(n));
        RunResult g = get(content, out);
        ASSERT_EQ(g.status, 0) << g.err << server_->err();
        EXPECT_TRUE(read_file(out) == text) << flag;
    }
}

TEST_F(RealServer, ServerKilledInsideAPut) {
    const std::string kept = content_id("KEPT");
    const std::string kept_data = memops::noise(100000, 5);
    ASSERT_EQ(put(dir_.write("kept", kept_data), kept).status, 0);

    // A put large enough to be caught in the middle: the server is killed
    // once its incoming archive has grown.
    const std::string big = dir_.write("big", memops::noise(24u << 20, 9));
    const std::string lost = content_id("LOST");
    ChildProcess client(QRN_PUT_PROGRAM, {big, lost, E1, "y"}, env_);
    const std::filesystem::path incoming = std::filesystem::path(dir_.file("files")) / "incoming";
    bool growing = false;
    for (int i = 0; i < 3000 && !growing; ++i) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(incoming, ec))
            if (e.is_regular_file(ec) && e.file_size(ec) > (512u << 10)) growing = true;
        if (!growing) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(growing) << "the put did not reach the server";
    server_->signal(SIGKILL);
    server_->wait_exit(10s);
    server_.reset();
    std::optional<int> status = client.wait_exit(30s);
    EXPECT_EQ(status, 255) << client.err();

    start_server();
    EXPECT_EQ(get(lost, dir_.file("lost-out")).status, 255);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("lost-out")));
    RunResult g = get(kept, dir_.file("kept-out"));
    ASSERT_EQ(g.status, 0) << g.err << server_->err();
    EXPECT_TRUE(read_file(dir_.file("kept-out")) == kept_data);
}

}  // namespace

#endif
