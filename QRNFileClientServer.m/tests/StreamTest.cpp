// Streams of version messages in bulk: data blocks sent in one gathered
// write give the frames of single data messages, and a server connection
// that receives in large blocks hands out the same messages, one a call,
// however the peer's bytes are cut.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "EncodedMessage.h"
#include "QRNFCSMessage.h"
#include "QRNFCSServer.h"
#include "qrnbasic.h"

namespace {

using fcs_test::Bytes;
using fcs_test::encode;

vm_message data_message(const vm_data& d) {
    vm_message m;
    m.subtype = VM_DATA;
    m.data = d;
    return m;
}

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Reads exactly n bytes of a socket.
Bytes read_bytes(int sock, size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(sock, out.data() + got, n - got, 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

class DataBlocks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(vm_register(), 0);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        out_ = msg_connection_adopt(fds[0], nullptr, "out");
        in_ = fds[1];
        err_clear();
    }
    void TearDown() override {
        msg_clnt_stop(out_);
        ::close(in_);
        err_clear();
    }
    msg_connection* out_ = nullptr;
    int in_ = -1;
};

TEST_F(DataBlocks, OneGatheredWriteGivesTheFramesOfSingleDataMessages) {
    const std::string big = pattern(VM_DATA_LENGTH_MAX, 1);
    const std::string small = pattern(32768 + 17, 2);
    struct Case {
        const char* what;
        std::vector<vm_data> blocks;
    };
    std::vector<vm_data> many;  // more pieces than one system call takes
    for (int i = 0; i < 700; ++i) many.push_back({i, i % 3, i == 699 ? 1u : 0u, small.data() + i});
    const Case cases[] = {
        {"no block", {}},
        {"an empty last block", {{0, 0, 1, nullptr}}},
        {"a get's blocks", {{0, 32768, 0, small.data()}, {0, 17, 1, small.data() + 32768}}},
        {"fields as given", {{-5, 1, 7, small.data()}, {0x7FFFFE00, 0, 0, nullptr}}},
        {"the largest block, beyond what the socket holds", {{0, VM_DATA_LENGTH_MAX, 1, big.data()}}},
        {"700 blocks", many},
    };
    for (const Case& c : cases) {
        Bytes expected;
        for (const vm_data& d : c.blocks) {
            const Bytes f = encode(data_message(d));
            expected.insert(expected.end(), f.begin(), f.end());
        }
        Bytes got;
        std::thread reader([&] { got = read_bytes(in_, expected.size()); });
        EXPECT_EQ(vm_send_data_blocks(out_, c.blocks.data(), static_cast<int>(c.blocks.size())), 0) << c.what;
        reader.join();
        EXPECT_TRUE(got == expected) << c.what << ": " << got.size() << " bytes of " << expected.size();
        EXPECT_EQ(err_pending_count(), 0) << c.what << ": " << err_format_pending();
    }
}

TEST_F(DataBlocks, ABlockThatNoMessageCanCarryIsRefusedAndNothingIsSent) {
    const std::string bytes = pattern(64, 3);
    const std::vector<std::vector<vm_data>> refused = {
        {{0, 4, 0, bytes.data()}, {0, -1, 1, bytes.data()}},
        {{0, VM_DATA_LENGTH_MAX + 1, 1, bytes.data()}},
        {{0, 4, 1, nullptr}},
    };
    for (const auto& blocks : refused) {
        EXPECT_LT(vm_send_data_blocks(out_, blocks.data(), static_cast<int>(blocks.size())), 0);
        EXPECT_GT(err_pending_count(), 0);
        err_clear();
    }
    // Nothing of them reached the socket: the next frame is the first there.
    const vm_data d{0, 3, 1, bytes.data()};
    ASSERT_EQ(vm_send_data_blocks(out_, &d, 1), 0);
    const Bytes expected = encode(data_message(d));
    EXPECT_TRUE(read_bytes(in_, expected.size()) == expected);
}

// What the server side was handed, message by message.
struct Received {
    std::vector<std::string> seen;  // "data LENGTH LAST", "header CONTENT", "status S"
    std::string bytes;              // the data blocks' bytes, in order
};

void on_data(void* user, int32_t, int32_t length, uint32_t last, const char* bytes) {
    auto* r = static_cast<Received*>(user);
    r->seen.push_back("data " + std::to_string(length) + " " + std::to_string(last));
    r->bytes.append(bytes, static_cast<size_t>(length));
}
void on_header(void* user, const char* content, const char*, uint32_t, uint32_t, uint32_t) {
    static_cast<Received*>(user)->seen.push_back(std::string("header ") + content);
}
void on_status(void* user, int32_t status, const char*) {
    static_cast<Received*>(user)->seen.push_back("status " + std::to_string(status));
}

class ServerInbox : public ::testing::Test {
protected:
    void SetUp() override {
        vm_handlers h{};
        h.data = on_data;
        h.header = on_header;
        h.status = on_status;
        int port = 0;
        listener_ = vm_server_start(&port, "127.0.0.1");
        ASSERT_GE(listener_, 0);
        client_ = msg_clnt_start("127.0.0.1", port, nullptr);
        ASSERT_NE(client_, nullptr);
        server_ = vm_server_open(listener_, &h);
        ASSERT_NE(server_, nullptr);
        err_clear();
    }
    void TearDown() override {
        if (server_) vm_server_close(server_);
        if (client_) msg_clnt_stop(client_);
        vm_server_stop(listener_);
        err_clear();
    }
    // Writes the bytes from the client's end in pieces of the given sizes
    // (in turn, the last one repeated), each a moment after the one before.
    std::thread write_in_pieces(const std::string& bytes, std::vector<size_t> pieces) {
        return std::thread([this, &bytes, pieces] {
            size_t at = 0;
            for (size_t i = 0; at < bytes.size(); ++i) {
                const size_t n = std::min(pieces[std::min(i, pieces.size() - 1)], bytes.size() - at);
                ASSERT_EQ(::send(client_->sock, bytes.data() + at, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
                at += n;
                if (pieces.size() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    int listener_ = -1;
    msg_connection* client_ = nullptr;
    msg_connection* server_ = nullptr;
};

// A put's stream: a header, data blocks around the inbox's size and beyond
// it, the status.
struct PutStream {
    std::string bytes;  // every frame, in order
    std::vector<std::string> seen;
    std::string data;
    PutStream() {
        vm_message h;
        h.subtype = VM_HEADER;
        h.header = {"CCCCCCCCCCCCCCCCCCCC", "EEEEEEEEEEEEEEEEEEEE", 1, 0, 0};
        add(h, "header CCCCCCCCCCCCCCCCCCCC");
        const size_t lengths[] = {32768, 1, 0, 100000, 262144 - 28, 262144, 300000, 17};
        unsigned seed = 10;
        for (size_t i = 0; i < std::size(lengths); ++i) {
            const std::string bytes = pattern(lengths[i], ++seed);
            const uint32_t last = i + 1 == std::size(lengths) ? 1 : 0;
            add(data_message({0, static_cast<int32_t>(bytes.size()), last, bytes.data()}),
                "data " + std::to_string(bytes.size()) + " " + std::to_string(last));
            data += bytes;
        }
        vm_message s;
        s.subtype = VM_STATUS;
        s.status = {0, nullptr};
        add(s, "status 0");
    }
    void add(const vm_message& m, const std::string& what) {
        const Bytes f = encode(m);
        bytes.append(f.begin(), f.end());
        seen.push_back(what);
    }
};

TEST_F(ServerInbox, MessagesComeOutWholeAndInOrderHoweverTheBytesAreCut) {
    const PutStream stream;
    struct Case {
        const char* what;
        std::vector<size_t> pieces;
    };
    const Case cases[] = {
        {"all at once", {stream.bytes.size()}},
        {"odd pieces: length words and bodies cut", {3, 2, 30, 4093, 65537, 1, 200000, 7, 131071}},
        {"pieces of 1000", {1000, 1000}},
    };
    for (const Case& c : cases) {
        Received got;
        std::thread writer = write_in_pieces(stream.bytes, c.pieces);
        for (size_t i = 0; i < stream.seen.size(); ++i) {
            ASSERT_EQ(vm_server_recv(server_, &got, 10000), 1) << c.what << ", message " << i << ": "
                                                               << err_format_pending();
        }
        writer.join();
        EXPECT_EQ(got.seen, stream.seen) << c.what;
        EXPECT_TRUE(got.bytes == stream.data) << c.what;
        EXPECT_FALSE(vm_server_buffered(server_)) << c.what;
    }
    // The peer that goes between messages is a closed connection, not a fault.
    msg_clnt_stop(client_);
    client_ = nullptr;
    Received after;
    EXPECT_EQ(vm_server_recv(server_, &after, 10000), 0);
    EXPECT_EQ(err_pending_count(), 0) << err_format_pending();
}

TEST_F(ServerInbox, MessagesReceivedAheadAreShownAsWaitingAndTheirEndIsFound) {
    vm_message s;
    s.subtype = VM_STATUS;
    s.status = {7, "seven"};
    const Bytes status = encode(s);
    const std::string bytes = pattern(5000, 4);
    const Bytes data = encode(data_message({0, 5000, 1, bytes.data()}));
    // Two whole messages and the start of a third in one write, then the
    // peer stops writing.
    std::string wire(status.begin(), status.end());
    wire.append(data.begin(), data.end());
    wire.append(data.begin(), data.begin() + 1000);
    ASSERT_EQ(::send(client_->sock, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
    // The socket may be empty once the first receive took everything: the
    // inbox says what waits.
    Received got;
    ASSERT_EQ(vm_server_recv(server_, &got, 10000), 1);
    EXPECT_TRUE(vm_server_buffered(server_));
    ASSERT_EQ(vm_server_recv(server_, &got, 10000), 1);
    EXPECT_TRUE(vm_server_buffered(server_));
    EXPECT_EQ(got.seen, (std::vector<std::string>{"status 7", "data 5000 1"}));
    // The third is not whole in its time.
    EXPECT_EQ(vm_server_recv(server_, &got, 200), VM_RECV_TIMED_OUT);
    // A peer that ends inside it: the message layer's report of a cut message.
    ::shutdown(client_->sock, SHUT_WR);
    EXPECT_EQ(vm_server_recv(server_, &got, 10000), -1);
    EXPECT_NE(err_format_pending().find("ended inside a message"), std::string::npos) << err_format_pending();
}

// Each data message of a batch has the send time-out of its own, counted from
// the end of the one before: a client that keeps reading is served however
// long the whole batch takes; one that stops reading is given up.
TEST_F(ServerInbox, EveryMessageOfABatchHasItsOwnSendTimeOut) {
    const int buffer = 65536;  // far less than a batch
    ASSERT_EQ(::setsockopt(server_->sock, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer), 0);
    ASSERT_EQ(::setsockopt(client_->sock, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer), 0);
    vm_set_send_timeout_ms(1000);
    const std::string bytes = pattern(512 << 10, 5);
    std::vector<vm_data> blocks(4, vm_data{0, 512 << 10, 0, bytes.data()});
    blocks.back().last = 1;
    const size_t frame = VM_DATA_HEAD + (512 << 10);
    // A message's worth every 300 ms: the whole batch takes longer than one
    // time-out, each message far less.
    size_t got = 0;
    std::thread reader([&] {
        for (size_t i = 0; i < blocks.size(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const size_t n = read_bytes(client_->sock, frame).size();
            got += n;
            if (n < frame) return;
        }
    });
    const int sent = vm_send_data_blocks(server_, blocks.data(), static_cast<int>(blocks.size()));
    if (sent < 0) ::shutdown(client_->sock, SHUT_RDWR);  // the reader waits no longer
    reader.join();
    EXPECT_EQ(sent, 0) << err_format_pending();
    EXPECT_EQ(got, blocks.size() * frame);
    // Nobody reads now: the send is given up.
    err_clear();
    EXPECT_LT(vm_send_data_blocks(server_, blocks.data(), static_cast<int>(blocks.size())), 0);
    EXPECT_NE(err_format_pending().find("10060"), std::string::npos) << err_format_pending();
    vm_set_send_timeout_ms(0);  // back to the default
}

}  // namespace
