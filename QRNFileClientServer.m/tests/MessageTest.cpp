// The version message set over a socketpair: every subtype round-trips
// through vm_output and vm_input, and the reader refuses what a peer cannot
// mean.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "ByteOrder.h"
#include "EncodedMessage.h"
#include "QRNFCSMessage.h"
#include "QRNFCSServer.h"
#include "qrnbasic.h"

namespace {

using fcs_test::Bytes;
using fcs_test::encode;

// What the receiving end got: each message encoded again.
struct Seen {
    std::vector<Bytes> frames;
    // Pointers inside a copy must not be followed: keep() frees the message they came from right
    // after copying it.
    std::vector<vm_message> copies;  // fixed fields only
};

// Receive callback for both ends; the user pointer given to msg_recv arrives here. The callback
// owns the message, so whatever a test needs is taken before the free at the end.
void keep(void* message, void* user) {
    auto* m = static_cast<vm_message*>(message);
    auto* seen = static_cast<Seen*>(user);
    // Encoding again turns strings and arrays into plain bytes, so one comparison serves every
    // subtype and nothing depends on the freed message.
    seen->frames.push_back(encode(*m));
    seen->copies.push_back(*m);
    if (m->subtype == VM_REQUEST) {
        // The names array ends with a null entry in every case.
        int n = m->request.count < 1 ? 0 : m->request.count;
        // A count of 2 looks at names[2]; a count of 0 or -1 looks at names[0].
        EXPECT_EQ(m->request.names[n], nullptr);
    }
    mem_free(message);
}

// Both ends of a socket pair live in one thread, so a test sends first and receives afterwards.
// What is sent before a receive must fit in the socket's buffer, or the write would block for
// good.
class VersionMessages : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(vm_register(), 0);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // The connections take over the descriptors here; TearDown closes the connections and not
        // the descriptors.
        a_ = msg_connection_adopt(fds[0], keep, "a");
        b_ = msg_connection_adopt(fds[1], keep, "b");
        err_clear();
    }
    void TearDown() override {
        msg_srv_close(a_);
        msg_srv_close(b_);
        err_clear();
    }
    // Writes a payload (after the length word) as one frame from a's end.
    void send_payload(const Bytes& payload) {
        // Going round msg_send lets a test deliver payloads that the encoder would not produce.
        Bytes frame(4);
        // The length word does not count itself: a payload of 16 bytes makes a frame of 20.
        base::store_u32be(frame.data(), static_cast<uint32_t>(payload.size()));
        frame.insert(frame.end(), payload.begin(), payload.end());
        ASSERT_EQ(::write(a_->sock, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    }
    msg_connection* a_ = nullptr;
    msg_connection* b_ = nullptr;
    Seen seen_;
};

// Payload builder: big-endian words and strings as the base library writes them.
struct Payload {
    Bytes b;
    // Negative values travel as two's complement, so -1 becomes four 0xFF bytes. Returning the
    // builder lets calls be chained in wire order.
    Payload& i32(int32_t v) {
        unsigned char w[4];
        base::store_u32be(w, static_cast<uint32_t>(v));
        b.insert(b.end(), w, w + 4);
        return *this;
    }
    // The length comes from the string object, so embedded zero bytes are kept and no terminator
    // is added: "ab" gives the word 2 and two bytes.
    Payload& str(const std::string& s) {
        i32(static_cast<int32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // Three words, 12 bytes, stand before the fields of a subtype. The version can be set so that
    // a test can claim another protocol version.
    Payload& head(int32_t subtype, int32_t version = VM_SET_VERSION) { return i32(VM_MESSAGE_TYPE).i32(version).i32(subtype); }
};

// The index of an entry is its subtype, which the round-trip test relies on. The names and bytes
// are static because the messages hold pointers to them after the return.
std::vector<vm_message> one_of_each() {
    static char n0[] = "AAAAAAAAAAAAAAAAAAAA", n1[] = "BBBBBBBBBBBBBBBBBBBB";
    static char* names[] = {n0, n1, nullptr};
    // Four raw bytes and the seven of "payload" make the length of 11 given below. The leading
    // zero would cut the block short if it were handled as a string.
    static const char bytes[] = "\x00\x01\xfe\xffpayload";
    std::vector<vm_message> all(VM_SUBTYPE_COUNT);
    for (int i = 0; i < VM_SUBTYPE_COUNT; ++i) all[i].subtype = i;
    all[0].admin = {6, "/save/here"};
    all[1].context = {"host", "LINUX", "user", 4242, 1};
    all[2].data = {100, 11, 1, bytes};
    all[3].element = {"EEEEEEEEEEEEEEEEEEEE", "+-/AB", "ab012345"};
    all[4].header = {"CCCCCCCCCCCCCCCCCCCC", "EEEEEEEEEEEEEEEEEEEE", 1, 0xFFFFFFFFu, 1700000000u};
    all[5].version = {6};
    all[6].request = {VM_REQ_PUT, 2, names};
    // Covers both ends of the signed 32-bit range; the smallest value is written as a subtraction
    // because 2147483648 does not fit an int.
    all[7].resources = {65536, 1000, -1, 0, 2147483647, -2147483647 - 1};
    all[8].state = {1, 0};
    all[9].status = {-1, "text"};
    all[10].task = {77, 9, 1, 12, "h", "s", "u", -1};
    all[11].transaction = {3, "trans name"};
    all[12].version_record = {"CCCCCCCCCCCCCCCCCCCC", "AB", "ab012345", 3, 64, 10, 9, 0x80000000u};
    return all;
}

TEST_F(VersionMessages, EverySubtypeRoundTrips) {
    const std::vector<vm_message> all = one_of_each();
    // Everything is queued before the first receive, so the reader must also find where each frame
    // ends.
    for (const vm_message& m : all) ASSERT_EQ(msg_send(&m, a_, 1), 0) << m.subtype;
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(msg_recv(b_, &seen_, 1), 1) << i;
    ASSERT_EQ(seen_.frames.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(seen_.frames[i], encode(all[i])) << "subtype " << i;
        EXPECT_EQ(seen_.copies[i].type, 0);
        EXPECT_EQ(seen_.copies[i].subtype, static_cast<int32_t>(i));
    }
    // A size above the signed range must come back as the same unsigned value.
    EXPECT_EQ(seen_.copies[4].header.size, 0xFFFFFFFFu);
    EXPECT_EQ(seen_.copies[2].data.length, 11);
    EXPECT_EQ(err_pending_count(), 0) << err_format_pending();
}

TEST_F(VersionMessages, EmptyDataBlockAndEmptyStrings) {
    vm_message d;
    d.subtype = VM_DATA;
    // A null pointer is acceptable because the length is 0; the last mark must still arrive.
    d.data = {0, 0, 1, nullptr};
    vm_message s;
    s.subtype = VM_STATUS;
    s.status = {0, nullptr};  // no text goes as ""
    ASSERT_EQ(msg_send(&d, a_, 1), 0);
    ASSERT_EQ(msg_send(&s, a_, 1), 0);
    ASSERT_EQ(msg_recv(b_, &seen_, 1), 1);
    ASSERT_EQ(msg_recv(b_, &seen_, 1), 1);
    EXPECT_EQ(seen_.copies[0].data.length, 0);
    EXPECT_EQ(seen_.copies[0].data.last, 1u);
}

TEST_F(VersionMessages, RequestCountBelowOneGivesTheNullFormAndKeepsTheCount) {
    for (int32_t count : {0, -1}) {
        // No names follow the count. The count must come back as sent, -1 included, while keep()
        // checks that the array is just its null entry.
        send_payload(Payload().head(VM_REQUEST).i32(VM_REQ_GET).i32(count).b);
        ASSERT_EQ(msg_recv(b_, &seen_, 1), 1) << count;
        EXPECT_EQ(seen_.copies.back().request.count, count);
    }
}

TEST_F(VersionMessages, OtherSetVersionIsNotDispatched) {
    // Apart from the version word this is a well-formed status, so that word alone causes the
    // refusal.
    send_payload(Payload().head(VM_STATUS, 8).i32(0).str("").b);
    EXPECT_LT(msg_recv(b_, &seen_, 1), 0);
    EXPECT_TRUE(seen_.frames.empty());
    std::string report = err_format_pending();
    EXPECT_NE(report.find("another version of the protocol"), std::string::npos) << report;
}

TEST_F(VersionMessages, ReaderRefusals) {
    struct Case {
        const char* what;
        Bytes payload;
    };
    // The limits are the longest accepted lengths: the cases add one character to each, and the
    // sends after the loop use them exactly. Admin text has a limit of its own.
    const std::string longest(VM_STRING_MAX, 'x');
    const std::string path(VM_TEXT_MAX, 'p');
    // Lengths and counts are checked against what the frame holds: "string past the frame" claims
    // 50 bytes where 4 follow, and "data past the frame" claims 8 where 4 follow.
    const Case refused[] = {
        {"subtype 13", Payload().head(13).i32(0).b},
        {"subtype -1", Payload().head(-1).i32(0).b},
        {"truncated status", Payload().head(VM_STATUS).i32(0).b},
        {"string past the frame", Payload().head(VM_STATUS).i32(0).i32(50).i32(0).b},
        {"negative string length", Payload().head(VM_STATUS).i32(0).i32(-4).b},
        {"trailing bytes", Payload().head(VM_VERSION).i32(6).i32(0).b},
        {"string of 256", Payload().head(VM_STATUS).i32(0).str(longest + "y").b},
        {"admin text of 1024", Payload().head(VM_ADMIN).i32(6).str(path + "q").b},
        {"count beyond the frame", Payload().head(VM_REQUEST).i32(1).i32(1000).str("AAAAAAAAAAAAAAAAAAAA").b},
        {"huge count", Payload().head(VM_REQUEST).i32(1).i32(0x7FFFFFFF).b},
        {"names missing", Payload().head(VM_REQUEST).i32(1).i32(2).str("AAAAAAAAAAAAAAAAAAAA").i32(5).b},
        {"zero byte in a string", Payload().head(VM_STATUS).i32(0).str(std::string("ab\0c", 4)).b},
        {"negative data length", Payload().head(VM_DATA).i32(10).i32(-1).i32(1).b},
        {"data past the frame", Payload().head(VM_DATA).i32(10).i32(8).i32(1).i32(0).b},
    };
    // All cases share one connection, so a refused frame must be consumed whole. Bytes left behind
    // would be taken for the next length word and upset the cases after it.
    for (const Case& c : refused) {
        send_payload(c.payload);
        EXPECT_LT(msg_recv(b_, &seen_, 1), 0) << c.what;
        EXPECT_TRUE(seen_.frames.empty()) << c.what;
        err_clear();
        seen_ = {};
    }
    // The limits themselves pass.
    send_payload(Payload().head(VM_STATUS).i32(0).str(longest).b);
    // Passing here also shows that the connection is still usable after the refusals.
    EXPECT_EQ(msg_recv(b_, &seen_, 1), 1);
    send_payload(Payload().head(VM_ADMIN).i32(6).str(path).b);
    EXPECT_EQ(msg_recv(b_, &seen_, 1), 1);
}

// The server's dispatch: a message the server does not take is freed with
// an internal error; a request kind outside 0-3 reaches no handler.
int g_calls = 0;
// The kind is not recorded, so one function can stand in for all four request handlers.
void count_request(void*, int32_t, char**) { ++g_calls; }
void count_status(void*, int32_t, const char*) { ++g_calls; }

TEST_F(VersionMessages, DispatchOfMessagesTheServerDoesNotTake) {
    vm_handlers h{};
    h.get = count_request;
    h.del = count_request;
    h.put = count_request;
    h.stat = count_request;
    h.status = count_status;
    int listener = -1;
    int port = 0;
    // Port 0 asks the system for a free port, which is written back for the client to use.
    listener = vm_server_start(&port, "127.0.0.1");
    ASSERT_GE(listener, 0);
    // The client can connect before the server side is opened in this same thread, because the
    // listening socket queues the connection.
    msg_connection* client = msg_clnt_start("127.0.0.1", port, keep);
    ASSERT_NE(client, nullptr);
    msg_connection* server = vm_server_open(listener, &h);
    ASSERT_NE(server, nullptr);

    vm_message element;
    element.subtype = VM_ELEMENT;
    element.element = {"E", "D", "A"};
    ASSERT_EQ(msg_send(&element, client, 1), 0);
    // The result is 1 although no handler takes the message: the frame was received properly, and
    // the complaint is left as a pending error.
    EXPECT_EQ(msg_recv(server, nullptr, 1), 1);
    EXPECT_NE(err_format_pending().find("Wrong version message subtype 3"), std::string::npos) << err_format_pending();
    err_clear();

    static char n0[] = "AAAAAAAAAAAAAAAAAAAA";
    static char* names[] = {n0, nullptr};
    vm_message req;
    req.subtype = VM_REQUEST;
    // Kind 7 passes both the encoder and the reader; it is the dispatch that turns it down.
    req.request = {7, 1, names};
    ASSERT_EQ(msg_send(&req, client, 1), 0);
    EXPECT_EQ(msg_recv(server, nullptr, 1), 1);
    EXPECT_NE(err_format_pending().find("Wrong request type: 7"), std::string::npos) << err_format_pending();
    EXPECT_EQ(g_calls, 0);
    err_clear();

    for (int32_t kind : {VM_REQ_DELETE, VM_REQ_GET, VM_REQ_PUT, VM_REQ_STAT}) {
        // The same request is sent again with only its kind changed, so a missing call can only
        // come from the dispatch of that kind.
        req.request.kind = kind;
        ASSERT_EQ(msg_send(&req, client, 1), 0);
        EXPECT_EQ(msg_recv(server, nullptr, 1), 1);
    }
    ASSERT_EQ(vm_send_status(client, 0, nullptr), 0);
    EXPECT_EQ(msg_recv(server, nullptr, 1), 1);
    // Four requests and one status make 5; the two messages turned down earlier added nothing.
    EXPECT_EQ(g_calls, 5);

    vm_server_close(server);
    msg_clnt_stop(client);
    vm_server_stop(listener);
}

}  // namespace
