/*
 * Tests the message layer end to end: encoding and decoding of frames, sending over a socket pair,
 * and clients and servers over loopback TCP. One message type is registered with a reader and a
 * writer; a receive decodes a frame and hands the message to a dispatch function, which records it
 * as a line of text and frees it. The tests compare those lines, the return values and the pending
 * errors. Errors stay pending from one check to the next, so they are cleared between cases that
 * count or read them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ByteOrder.h"
#include "qrnbasic.h"

namespace {

constexpr int TEST_TYPE = 3;

// A message that uses every codec: an int, an unsigned, a string, a text whose
// length is the field before it, and a second string.
struct TestMessage {
    int32_t type;
    int32_t number;
    uint32_t flags;
    char* name;
    int32_t length;
    char* bytes;
    char* tail;
};

// Builds the message in one block: the struct first, then area_size bytes that the string and text
// readers fill through the shared cursor. The pointers in the struct lead into that same block, so
// a single mem_free releases everything.
void* test_reader(int32_t area_size, msg_stream* s) {
    auto* m = static_cast<TestMessage*>(mem_alloc(sizeof(TestMessage) + static_cast<size_t>(area_size)));
    if (!m) return nullptr;
    char* cursor = reinterpret_cast<char*>(m + 1);
    // The stream already stands behind the type word when the reader runs, so this member has to
    // be filled in by hand.
    m->type = TEST_TYPE;
    // The order is that of the writer, and the || chain keeps it: length has to be read before
    // msg_text_get uses it. The first failure ends the chain and the half-filled block is freed.
    if (msg_int_get(s, &m->number) < 0 || msg_unsigned_get(s, &m->flags) < 0 ||
        msg_string_get(s, &cursor, &m->name) < 0 || msg_int_get(s, &m->length) < 0 ||
        msg_text_get(s, m->length, &cursor, &m->bytes) < 0 || msg_string_get(s, &cursor, &m->tail) < 0) {
        mem_free(m);
        return nullptr;
    }
    return m;
}

// Puts the fields only; the length and type words in front of them come from msg_encode. A field
// added here needs its match at the same place in test_reader.
int test_writer(const void* message, msg_stream* s) {
    auto* m = static_cast<const TestMessage*>(message);
    if (msg_int_put(m->number, s) < 0 || msg_unsigned_put(m->flags, s) < 0 || msg_string_put(m->name, s) < 0 ||
        msg_int_put(m->length, s) < 0 || msg_text_put(m->bytes, m->length, s) < 0 || msg_string_put(m->tail, s) < 0)
        return -1;
    return 0;
}

struct Received {
    std::vector<std::string> seen;
};

// Owns the message it is given, hence the mem_free at the end. The user pointer is the one the
// test handed to msg_recv. The text is taken by its length, so zero bytes inside it survive.
void keep(void* message, void* user) {
    auto* m = static_cast<TestMessage*>(message);
    auto* r = static_cast<Received*>(user);
    r->seen.push_back(std::to_string(m->number) + "|" + std::to_string(m->flags) + "|" + m->name + "|" +
                      std::string(m->bytes, static_cast<size_t>(m->length)) + "|" + m->tail);
    mem_free(message);
}

class MessageTest : public ::testing::Test {
protected:
    // Some tests call TearDown and SetUp again between cases to get a fresh socket pair, so
    // registering the same type once more has to succeed too. The errors are cleared last so that
    // counts start from zero.
    void SetUp() override {
        ASSERT_EQ(msg_register(TEST_TYPE, test_reader, test_writer), 0);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a_ = msg_connection_adopt(fds[0], keep, "a");
        b_ = msg_connection_adopt(fds[1], keep, "b");
        err_clear();
    }
    void TearDown() override {
        msg_srv_close(a_);
        msg_srv_close(b_);
        err_clear();
    }
    // Writes raw bytes to b's end as if a peer had sent them, then ends the stream.
    void send_raw(const std::vector<uint8_t>& bytes) {
        // Ending the stream afterwards matters for cut frames: msg_recv then meets the end instead
        // of waiting for bytes that do not come.
        ASSERT_EQ(::send(a_->sock, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        ::shutdown(a_->sock, SHUT_WR);
    }
    // Gives the whole frame, length word included. The buffer from msg_encode belongs to the
    // caller, so it is copied and then freed.
    static std::vector<uint8_t> frame_of(const TestMessage& m) {
        unsigned char* frame = nullptr;
        size_t size = 0;
        EXPECT_EQ(msg_encode(&m, &frame, &size), 0);
        std::vector<uint8_t> out(frame, frame + size);
        mem_free(frame);
        return out;
    }
    msg_connection* a_ = nullptr;
    msg_connection* b_ = nullptr;
    Received got_;
};

TEST_F(MessageTest, EveryCodecRoundTrips) {
    std::string big(100000, 'z');
    // The leading zero byte shows that the text travels by its length: code that stopped at a zero
    // would deliver nothing of these four bytes.
    char bin[] = {'\0', '\x01', '\xff', '|'};
    TestMessage cases[] = {
        {TEST_TYPE, 0, 0, const_cast<char*>(""), 0, nullptr, const_cast<char*>("")},
        {TEST_TYPE, -1, 0xFFFFFFFFu, const_cast<char*>("h\xc3\xa9llo"), 4, bin, const_cast<char*>("t")},
        {TEST_TYPE, INT32_MIN, 0x80000000u, big.data(), 3, const_cast<char*>("abc"), nullptr},
        {TEST_TYPE, INT32_MAX, 1, const_cast<char*>("x"), static_cast<int32_t>(big.size()), big.data(),
         const_cast<char*>("end")},
    };
    // The sender runs beside the receiver: the frames are larger than a socket buffer.
    std::thread sender([&] {
        for (const auto& m : cases) EXPECT_EQ(msg_send(&m, a_, 1), 0);
    });
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(msg_recv(b_, &got_, 1), 1) << err_format_pending();
    sender.join();
    ASSERT_EQ(got_.seen.size(), 4u);
    EXPECT_EQ(got_.seen[0], "0|0|||");
    EXPECT_EQ(got_.seen[1], "-1|4294967295|h\xc3\xa9llo|" + std::string(bin, 4) + "|t");
    EXPECT_EQ(got_.seen[2], "-2147483648|2147483648|" + big + "|abc|");
    EXPECT_EQ(got_.seen[3], "2147483647|1|x|" + big + "|end");
    // The peer closing between messages is no error.
    ::shutdown(a_->sock, SHUT_WR);
    EXPECT_EQ(msg_recv(b_, &got_, 1), 0);
    EXPECT_EQ(err_pending_count(), 0);
}

TEST_F(MessageTest, FieldsAreBigEndianFourByteWords) {
    TestMessage m{TEST_TYPE, 0x01020304, 7, const_cast<char*>("ab"), 1, const_cast<char*>("c"), nullptr};
    std::vector<uint8_t> f = frame_of(m);
    // The length word counts what follows it: type, number, flags and name length are 16 bytes,
    // "ab" 2, the text length 4, "c" 1 and the tail length 4, together 27. The null tail is sent
    // as a zero length.
    std::vector<uint8_t> expected = {0, 0, 0, 27,  0, 0, 0, 3,  1, 2, 3, 4,  0, 0, 0, 7,  0, 0, 0, 2, 'a', 'b',
                                     0, 0, 0, 1,  'c', 0, 0, 0, 0};
    EXPECT_EQ(f, expected);
}

TEST_F(MessageTest, DamagedFramesFailWithoutDispatch) {
    TestMessage m{TEST_TYPE, 5, 6, const_cast<char*>("name"), 2, const_cast<char*>("xy"), const_cast<char*>("tail")};
    const std::vector<uint8_t> good = frame_of(m);
    auto with_length = [](std::vector<uint8_t> f, uint32_t length) {
        base::store_u32be(f.data(), length);
        return f;
    };
    auto set_word = [](std::vector<uint8_t> f, size_t off, uint32_t v) {
        base::store_u32be(f.data() + off, v);
        return f;
    };
    std::vector<uint8_t> trailing = good;
    trailing.push_back(0);
    // The length word goes from 34 to 35, so the frame agrees with itself and only the fields
    // leave a byte over. That leftover alone must make the decoding fail.
    trailing = with_length(trailing, static_cast<uint32_t>(trailing.size() - 4));
    // Offsets in good: 0 length, 4 type, 8 number, 12 flags, 16 name length, 20 "name", 24 text
    // length, 28 "xy", 30 tail length, 34 "tail", 38 bytes in all. The words set at 16 and 24
    // therefore hit the two lengths.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"cut inside the length word", {0, 0}},
        {"cut inside the fields", std::vector<uint8_t>(good.begin(), good.end() - 3)},
        {"length below the type word", with_length(good, 3)},
        {"length above the cap", with_length(good, MSG_FRAME_MAX + 1)},
        {"length of 4 GiB", with_length(good, 0xFFFFFFFFu)},
        {"trailing byte", trailing},
        {"unknown type", set_word(good, 4, 9)},
        {"negative type", set_word(good, 4, 0xFFFFFFFFu)},
        {"negative string length", set_word(good, 16, 0xFFFFFFFFu)},
        {"string past the end", set_word(good, 16, 1000)},
        {"negative text length", set_word(good, 24, 0x80000000u)},
        {"text past the end", set_word(good, 24, 100)},
        {"only the type", {0, 0, 0, 4, 0, 0, 0, 3}},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        got_.seen.clear();
        send_raw(c.bytes);
        EXPECT_LT(msg_recv(b_, &got_, 1), 0) << c.what;
        EXPECT_TRUE(got_.seen.empty()) << c.what;
        EXPECT_EQ(err_pending_severity(), ERR_ERROR) << c.what;
    }
    // The same checks hold without a socket.
    TestMessage* back = static_cast<TestMessage*>(msg_decode(good.data(), good.size(), "file"));
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->tail, "tail");
    mem_free(back);
    // One byte is withheld here: the length word announces 35 bytes after itself but only 34 are
    // given, so the size passed and the size announced disagree.
    EXPECT_EQ(msg_decode(trailing.data(), trailing.size() - 1, "file"), nullptr);
}

TEST_F(MessageTest, OversizedMessagesAreNotSent) {
    // The name alone is as long as the cap, so together with the other fields the frame must
    // exceed it.
    std::string huge(MSG_FRAME_MAX, 'h');
    TestMessage m{TEST_TYPE, 0, 0, huge.data(), 0, nullptr, nullptr};
    EXPECT_LT(msg_send(&m, a_, 1), 0);
    // The tests register no reader or writer for type 12. Each of the two refused sends leaves one
    // error, hence the count of 2.
    TestMessage unknown{12, 0, 0, nullptr, 0, nullptr, nullptr};
    EXPECT_LT(msg_send(&unknown, a_, 1), 0);
    EXPECT_EQ(err_pending_count(), 2);
}

TEST_F(MessageTest, SendToAClosedPeerFailsWithoutASignal) {
    msg_srv_close(b_);
    b_ = nullptr;
    std::string payload(200000, 'p');
    TestMessage m{TEST_TYPE, 1, 1, payload.data(), 0, nullptr, nullptr};
    int r = 0;
    // Up to five sends are tried and the loop stops at the first that fails. A SIGPIPE, whose
    // default action ends the process, would take the whole test run with it.
    for (int i = 0; i < 5 && r >= 0; ++i) r = msg_send(&m, a_, 1);
    EXPECT_LT(r, 0);
}

// The frames of a stream come whole and in order however their bytes arrive:
// together, cut one to five bytes past the start of a frame (inside or just
// after its length word), or byte by byte.
TEST_F(MessageTest, AStreamOfFramesArrivesWholeHoweverItIsCut) {
    std::string large(100000, 'L'), mid(40000, 'm');
    const TestMessage frames[] = {
        {TEST_TYPE, 1, 0, const_cast<char*>(""), 0, nullptr, const_cast<char*>("")},
        {TEST_TYPE, 2, 9, const_cast<char*>("abc"), 3, const_cast<char*>("xyz"), const_cast<char*>("t")},
        {TEST_TYPE, 3, 0, mid.data(), 0, nullptr, const_cast<char*>("")},
        {TEST_TYPE, 4, 0, large.data(), 0, nullptr, const_cast<char*>("end")},
        {TEST_TYPE, 5, 7, const_cast<char*>("last"), 0, nullptr, const_cast<char*>("")},
    };
    std::vector<uint8_t> stream;
    // The first frame has 28 bytes (seven words, no text) and the second 35 (28 plus 3, 3 and 1),
    // so starts begins 0, 28, 63. With past at 2 the first cut falls at 30, inside the length word
    // of the second frame.
    std::vector<size_t> starts;
    std::vector<std::string> expected;
    for (const auto& m : frames) {
        starts.push_back(stream.size());
        const std::vector<uint8_t> f = frame_of(m);
        stream.insert(stream.end(), f.begin(), f.end());
        expected.push_back(std::to_string(m.number) + "|" + std::to_string(m.flags) + "|" + m.name + "|" +
                           std::string(m.bytes ? m.bytes : "", static_cast<size_t>(m.length)) + "|" + m.tail);
    }
    for (int past = -1; past <= 5; ++past) {
        // -1: in one piece; 0 to 5: cut that many bytes into every frame after the first.
        std::vector<size_t> cuts;
        if (past >= 0)
            for (size_t i = 1; i < starts.size(); ++i) cuts.push_back(starts[i] + static_cast<size_t>(past));
        cuts.push_back(stream.size());
        TearDown();
        SetUp();
        got_.seen.clear();
        std::thread sender([&] {
            size_t at = 0;
            for (const size_t cut : cuts) {
                while (at < cut) {
                    const ssize_t n = ::send(a_->sock, stream.data() + at, cut - at, MSG_NOSIGNAL);
                    if (n <= 0) return;
                    at += static_cast<size_t>(n);
                }
                // The pause gives the receiver time to drain the piece, which makes it likely to
                // meet the cut as a short read.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            ::shutdown(a_->sock, SHUT_WR);
        });
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(msg_recv(b_, &got_, 1), 1) << past << " " << i;
        EXPECT_EQ(msg_recv(b_, &got_, 1), 0) << past;
        sender.join();
        EXPECT_EQ(got_.seen, expected) << past;
        EXPECT_EQ(err_pending_count(), 0) << past;
    }
    // Byte by byte, the small frames only.
    TearDown();
    SetUp();
    got_.seen.clear();
    // The start of the third frame is the size of the first two, 63 bytes, so the loop below makes
    // 63 sends of one byte.
    const size_t small = starts[2];
    std::thread sender([&] {
        for (size_t at = 0; at < small; ++at) ASSERT_EQ(::send(a_->sock, stream.data() + at, 1, MSG_NOSIGNAL), 1);
        ::shutdown(a_->sock, SHUT_WR);
    });
    EXPECT_EQ(msg_recv(b_, &got_, 1), 1);
    EXPECT_EQ(msg_recv(b_, &got_, 1), 1);
    EXPECT_EQ(msg_recv(b_, &got_, 1), 0);
    sender.join();
    EXPECT_EQ(got_.seen, std::vector<std::string>(expected.begin(), expected.begin() + 2));
}

// A caller that waits for the socket before each receive must find it
// readable while a frame is still to come: no receive takes in a whole frame
// beyond the one it returns. And a stream that ends inside the next frame's
// length word ends inside a message.
TEST_F(MessageTest, NoFrameIsTakenInAheadOfItsReceive) {
    const TestMessage tiny{TEST_TYPE, 1, 0, const_cast<char*>(""), 0, nullptr, const_cast<char*>("")};
    const TestMessage other{TEST_TYPE, 2, 0, const_cast<char*>("b"), 0, nullptr, const_cast<char*>("")};
    const std::vector<uint8_t> a = frame_of(tiny), b = frame_of(other);
    struct Case {
        const char* what;
        size_t tail;   // bytes of the next frame sent after the whole ones
        int last;      // what the receive after the whole frames gives
    } cases[] = {
        {"the stream ends between frames", 0, 0},
        {"one byte of the next length word", 1, -1},
        {"three bytes of it", 3, -1},
        {"the whole length word", 4, -1},
        {"the length word and its type", 8, -1},
    };
    for (const Case& k : cases) {
        TearDown();
        SetUp();
        got_.seen.clear();
        std::vector<uint8_t> bytes;
        for (int i = 0; i < 3; ++i) {
            bytes.insert(bytes.end(), a.begin(), a.end());
            bytes.insert(bytes.end(), b.begin(), b.end());
        }
        bytes.insert(bytes.end(), b.begin(), b.begin() + static_cast<long>(k.tail));
        // All there before the first receive; the end of the stream only
        // after the waits (it would make the socket readable by itself).
        ASSERT_EQ(::send(a_->sock, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        // The frames have 28 and 29 bytes, so at least 171 bytes wait at the start. A receive that
        // read ahead would drain the socket into memory, and poll, given no time to wait, would
        // return 0 while frames were still owed.
        for (int i = 0; i < 6; ++i) {
            pollfd p{b_->sock, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 0), 1) << k.what << ": frame " << i << " is not readable";
            ASSERT_EQ(msg_recv(b_, &got_, 1), 1) << k.what << " " << i;
        }
        ::shutdown(a_->sock, SHUT_WR);
        EXPECT_EQ(msg_recv(b_, &got_, 1), k.last) << k.what;
        EXPECT_EQ(got_.seen.size(), 6u) << k.what;
        EXPECT_EQ(err_pending_count(), k.last < 0 ? 1 : 0) << k.what;
    }
}

// Bounded random mutation of valid frames: the decoder must fail cleanly or
// decode something, never read or write outside what it was given.
TEST_F(MessageTest, FuzzFrameDecoder) {
    // The fixed seed makes runs repeatable: an iteration that fails will fail again at the same
    // number.
    std::mt19937 rng(20261215);
    std::string name(40, 'n');
    char bytes[16] = "0123456789abcde";
    TestMessage m{TEST_TYPE, 77, 88, name.data(), 15, bytes, const_cast<char*>("tail")};
    const std::vector<uint8_t> seed = frame_of(m);
    for (int iteration = 0; iteration < 20000; ++iteration) {
        std::vector<uint8_t> f = seed;
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 4) {
            case 0: f[rng() % f.size()] = static_cast<uint8_t>(rng()); break;
            case 1: f.resize(rng() % (f.size() + 1)); break;
            case 2: f.insert(f.begin() + static_cast<long>(rng() % (f.size() + 1)), static_cast<uint8_t>(rng())); break;
            default:
                if (f.size() >= 8) {
                    // The word fits within the frame: with 10 bytes, 10 / 4 is 2 and the offset is
                    // 0 or 4. In the unedited seed this grid meets the name length at 16 and the
                    // text length at 60, but the tail length at 79 only in part.
                    size_t off = 4 * (rng() % (f.size() / 4));
                    uint32_t words[] = {0, 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, static_cast<uint32_t>(f.size())};
                    base::store_u32be(f.data() + off, words[rng() % std::size(words)]);
                }
            }
            // An empty frame ends the edits, since another one could take a remainder by a size of
            // zero.
            if (f.empty()) break;
        }
        void* out = msg_decode(f.data(), f.size(), "fuzz");
        if (out) {
            auto* t = static_cast<TestMessage*>(out);
            // Damage may go unnoticed, but whatever decodes must be well formed: no negative
            // length, and strings that strlen can walk to a zero byte.
            ASSERT_GE(t->length, 0);
            (void)std::strlen(t->name);
            (void)std::strlen(t->tail);
            mem_free(out);
        }
        err_clear();
    }
}

TEST(LoopbackTest, ServerPicksAPortAndClientsConnect) {
    ASSERT_EQ(net_start(), 0);
    ASSERT_EQ(msg_register(TEST_TYPE, test_reader, test_writer), 0);
    int port = 0;
    // Port 0 leaves the choice to the system, and the number chosen comes back through the pointer
    // for the client to use.
    int listener = msg_srv_start(&port, "127.0.0.1");
    ASSERT_GE(listener, 0) << err_format_pending();
    ASSERT_GT(port, 0);

    // A second listener on the same port fails and says why.
    int again = port;
    EXPECT_LT(msg_srv_start(&again, "127.0.0.1"), 0);
    EXPECT_NE(err_format_pending().find("socket error 10048"), std::string::npos) << err_format_pending();
    err_clear();

    msg_connection* client = msg_clnt_start("127.0.0.1", port, keep);
    ASSERT_NE(client, nullptr) << err_format_pending();
    ASSERT_EQ(net_wait_readable(listener, 5), 1);
    msg_connection* server = msg_srv_open(listener, keep);
    ASSERT_NE(server, nullptr);
    // The socket has to stay the first member of msg_connection: a pointer to the connection, read
    // as a pointer to int, must give the descriptor.
    EXPECT_EQ(server->sock, *reinterpret_cast<int*>(server));

    TestMessage m{TEST_TYPE, 42, 1, const_cast<char*>("ping"), 0, nullptr, const_cast<char*>("")};
    ASSERT_EQ(msg_send(&m, client, 1), 0);
    Received got;
    ASSERT_EQ(msg_recv(server, &got, 1), 1);
    m.number = 43;
    ASSERT_EQ(msg_send(&m, server, 1), 0);
    ASSERT_EQ(msg_recv(client, &got, 1), 1);
    ASSERT_EQ(got.seen.size(), 2u);
    EXPECT_EQ(got.seen[1], "43|1|ping||");
    msg_clnt_stop(client);
    EXPECT_EQ(msg_recv(server, &got, 1), 0);
    msg_srv_close(server);
    EXPECT_EQ(net_wait_readable(listener, 0), 0);
    msg_srv_stop(listener);

    // Nobody listens there any more.
    EXPECT_EQ(msg_clnt_start("127.0.0.1", port, keep), nullptr);
    EXPECT_EQ(sock_error_code(), 10061);
    EXPECT_EQ(err_pending_count(), 1);
    err_clear();
    net_stop();
}

// An address that names no server is the caller's mistake: an error that
// says what to give, never a program error with a source file and line.
TEST(LoopbackTest, AnAddressThatNamesNoServerIsAUserError) {
    msg_dispatch keep = [](void*, void*) {};
    // Ports 0 and 65536 lie just outside the range 1 to 65535. A null host must be shown like an
    // empty one, as ":5000".
    struct Case {
        const char* host;
        int port;
        const char* shown;
    } cases[] = {{"localhost", 0, "localhost:0"}, {"", 5000, ":5000"}, {nullptr, 5000, ":5000"},
                 {"127.0.0.1", 65536, "127.0.0.1:65536"}, {"127.0.0.1", -1, "127.0.0.1:-1"}};
    for (const Case& c : cases) {
        EXPECT_EQ(msg_clnt_start(c.host, c.port, keep), nullptr) << c.shown;
        const std::string err = err_format_pending();
        EXPECT_NE(err.find(std::string("Error: Wrong server address \"") + c.shown + "\"."), std::string::npos) << err;
        EXPECT_NE(err.find("a port from 1 to 65535"), std::string::npos) << err;
        EXPECT_EQ(err.find("Program error"), std::string::npos) << err;
        err_clear();
    }
}

// A host text with a byte that no host holds is named for that byte, shown
// escaped, never looked up and told "Host not found".
TEST(LoopbackTest, AHostTextWithAByteNoHostHoldsIsNamed) {
    msg_dispatch keep = [](void*, void*) {};
    // The byte-order mark has a literal of its own because a \x escape takes in the hex digits
    // that follow it: written together, the 1 of the address would become part of \xBF. A blank is
    // shown as it is.
    const struct {
        std::string host, shown, why;
    } cases[] = {
        {"127.0.0.1\nx", "127.0.0.1\\nx:5000", "a line end"},
        {"127.0.0.1\r", "127.0.0.1\\r:5000", "a carriage return"},
        {"\xEF\xBB\xBF" "127.0.0.1", "\\xEF\\xBB\\xBF127.0.0.1:5000", "a byte-order mark before the host"},
        {"local host", "local host:5000", "a blank"},
        {"h\xC3\xA9te", "h\\xC3\\xA9te:5000", "a byte outside ASCII"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(msg_clnt_start(c.host.c_str(), 5000, keep), nullptr) << c.shown;
        const std::string err = err_format_pending();
        EXPECT_NE(err.find("Error: Wrong server address \"" + c.shown + "\"."), std::string::npos) << err;
        EXPECT_NE(err.find("The host holds " + c.why + ", which no host name or address holds."), std::string::npos)
            << err;
        EXPECT_EQ(err.find("Host not found"), std::string::npos) << err;
        err_clear();
    }
}

}  // namespace
