// The message format: header forms, what a received header becomes, the own
// identity, and messages over a connected socket pair.
#include <gtest/gtest.h>

#include <map>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "QRNTMMessage.h"
#include "QRNTransferCommon.h"

using namespace qrntm;

namespace {

// Owns both ends of a connected stream pair. If socketpair fails, both fields stay -1 and the
// destructor closes nothing. In the tests below, a is the sending end and b the receiving end.
struct SocketPair {
    int a = -1, b = -1;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            a = fds[0];
            b = fds[1];
        }
    }
    ~SocketPair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
};

// A frame as get_msg hands it on: header, zero byte, payload.
std::string frame_of(const std::string& header, const std::string& payload = {}) {
    // The zero byte is built with an explicit count because a plain "\0" literal would convert to
    // an empty string and the separator would vanish.
    return header + std::string(1, '\0') + payload;
}

// A short-form header written field by field (for headers the manager would
// never write itself).
std::string short_header(const std::string& fields) {
    std::string h = fields;
    // Pads with blanks up to the fixed header length; fields longer than that would be cut without
    // notice.
    h.resize(HEADER_LEN_SHORT, ' ');
    return h;
}

}  // namespace

TEST(TransferMessage, ManagerHeadersHaveTheirExactLengths) {
    MessagePtr m = new_text_message(MSG_CMD, ROUTE_REPLY, "ls -l");
    ASSERT_TRUE(m);
    m->socket = 7;
    EXPECT_EQ(m->size(), 6u);  // the text's zero is counted
    // The long form is three characters longer than the short one, 149 against 146: the two
    // columns of the route code and the blank after them.
    auto lng = format_header(*m, true);
    auto sht = format_header(*m, false);
    ASSERT_TRUE(lng && sht);
    EXPECT_EQ(lng->size(), 149u);
    EXPECT_EQ(sht->size(), 146u);
    // Columns: lead, size (12), version (4), route code (2) in the long form.
    EXPECT_EQ(lng->substr(0, 23), "0 6            3    1  ");
    EXPECT_EQ(sht->substr(0, 20), "0 6            3    ");
    EXPECT_NE(sht->find(" SERVER "), std::string::npos);
    // The platform fills the last 12 columns, so it starts at 146 - 12 = 134 and is padded with
    // blanks to the very end of the header.
    EXPECT_EQ(sht->substr(146 - 12), own_identity().platform + std::string(12 - own_identity().platform.size(), ' '));
}

TEST(TransferMessage, DefaultsOfANewMessage) {
    MessagePtr a = new_message(ACK, ROUTE_NONE, nullptr, 0);
    MessagePtr b = new_message(ACK, ROUTE_NONE, nullptr, 0);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->lead, 0);
    EXPECT_EQ(a->version, 3);
    EXPECT_EQ(a->value, -1);
    EXPECT_EQ(a->code, 0);
    EXPECT_EQ(a->pid, static_cast<int>(::getpid()));
    EXPECT_EQ(*a->client_id, "SERVER");
    EXPECT_EQ(*a->platform, "UNIX");
    // Holds only while no other message is created between a and b, since each new message takes
    // the next number.
    EXPECT_EQ(b->number, a->number + 1);
    EXPECT_TRUE(a->payload.empty());
    MessagePtr c = dup_message(*a);
    ASSERT_TRUE(c);
    // Comparing formatted headers covers the fields the short form carries in one step; a copy
    // that changed one of them would format differently.
    EXPECT_EQ(*format_header(*c, false), *format_header(*a, false));
    free_message(c);
    EXPECT_EQ(c, nullptr);
}

TEST(TransferMessage, FieldsAreCutAndOversizedHeadersAreNotSent) {
    SocketPair sp;
    MessagePtr m = new_message(MSG_CMD, ROUTE_REPLY, nullptr, 0);
    // 40 characters go into a field of 32. The two searches below prove the cut from both sides: a
    // run of 32 is present, a run of 33 is not.
    m->client_id = std::string(40, 'c');  // a relayed client's identifier
    m->user = "ABCDEFGHIJKL";             // 12 characters
    m->socket = sp.a;
    auto h = format_header(*m, true);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size(), 149u);
    EXPECT_NE(h->find(std::string(32, 'c') + " ABCDEFGH "), std::string::npos);
    EXPECT_EQ(h->find(std::string(33, 'c')), std::string::npos);
    // The flag picks the header form, false for short and true for long. Sender and receiver must
    // pass the same one, because the two forms differ in length.
    ASSERT_EQ(send_message(*m, false), 0);
    MessagePtr got = get_message(sp.b, false);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got->client_id, std::string(32, 'c'));
    EXPECT_EQ(*got->user, "ABCDEFGH");

    // A header that would not come out at its length is not sent.
    const struct {
        const char* what;
        // Captureless lambdas convert to this plain function pointer. Each one pushes a single
        // field past its width: -1234567890, for example, takes 11 characters with its sign where
        // 10 fit.
        void (*change)(TransferMessage&);
    } oversized[] = {
        {"lead of two digits", [](TransferMessage& x) { x.lead = 10; }},
        {"negative lead", [](TransferMessage& x) { x.lead = -1; }},
        {"code wider than 10", [](TransferMessage& x) { x.code = -1234567890; }},
        {"type wider than 3", [](TransferMessage& x) { x.type = 1000; }},
        {"route code wider than 2", [](TransferMessage& x) { x.route_code = 100; }},
    };
    for (const auto& c : oversized) {
        // Every case starts from a fresh copy of m, so only the one changed field can be the cause
        // of the refusal.
        TransferMessage x = *m;
        c.change(x);
        EXPECT_FALSE(format_header(x, true)) << c.what;
        EXPECT_NE(send_message(x, true), 0) << c.what;
    }
    // Nothing of those reached the peer.
    qrn_set_io_timeout(100);
    // sp.a is still open here, so a silent peer ends in timed_out and not in closed.
    EXPECT_FALSE(get_message(sp.b, true));
    EXPECT_EQ(get_message_failure(), MsgFailure::timed_out);
    // The timeout outlives this test, so the long value is put back for the tests that run after
    // it.
    qrn_set_io_timeout(300000);
}

TEST(TransferMessage, ReceivedHeaders) {
    // The sender's route code is dropped in the short form; user, host and
    // platform come out upper case, the client identifier as it was sent.
    MessagePtr m = new_message(MSG_GET, ROUTE_STREAM, "abc", 3);
    m->client_id = "MixedCase_Id";
    m->user = "jdoe";
    m->host = "box";
    m->platform = "linux";
    m->value = 1;
    m->code = 42;
    // The socket of the parsed message comes from the last argument, not from the frame: m never
    // had 9 assigned.
    MessagePtr s = parse_message(frame_of(*format_header(*m, false), "abc"), false, 9);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->route_code, ROUTE_NONE);
    EXPECT_EQ(s->socket, 9);
    EXPECT_EQ(*s->client_id, "MixedCase_Id");
    EXPECT_EQ(*s->user, "JDOE");
    EXPECT_EQ(*s->host, "BOX");
    EXPECT_EQ(*s->platform, "LINUX");
    EXPECT_EQ(s->type, MSG_GET);
    EXPECT_EQ(s->value, 1);
    EXPECT_EQ(s->code, 42);
    EXPECT_EQ(s->payload, "abc");
    MessagePtr l = parse_message(frame_of(*format_header(*m, true), "abc"), true, 9);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->route_code, ROUTE_STREAM);

    // Size 0: no payload; empty text fields are absent.
    MessagePtr e = parse_message(frame_of(short_header("0 0 3 5 77 7 3 -1 0 id")), false, 4);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->payload.empty());
    EXPECT_EQ(*e->client_id, "id");
    // Only blanks follow "id", and a blank field comes back without a value instead of as an empty
    // string.
    EXPECT_FALSE(e->user);
    EXPECT_FALSE(e->platform);

    // Headers that are no message.
    const struct {
        const char* what;
        // Each frame breaks one rule. The size case announces 5 bytes but carries the 3 of "abc".
        // The last one passes the length 23 explicitly, since the literal would otherwise end at
        // its embedded zero.
        std::string frame;
    } bad[] = {
        {"a letter in a number", frame_of(short_header("0 0 3 5 77 x 3 -1 0 id"))},
        {"too few numbers", frame_of(short_header("0 0 3 5 77 7"))},
        {"a number past int", frame_of(short_header("0 0 3 5 77 7 3 -1 99999999999 id"))},
        {"size does not match the payload", frame_of(short_header("0 5 3 5 77 7 3 -1 0 id"), "abc")},
        {"no zero after the header", short_header("0 0 3 5 77 7 3 -1 0 id") + "x"},
        {"a zero inside the header", frame_of(short_header(std::string("0 0 3 5 77 7 3 -1 0 i\0d", 23)))},
    };
    for (const auto& c : bad) EXPECT_FALSE(parse_message(c.frame, false, 4)) << c.what;
}

TEST(TransferMessage, IdentityFromTheEnvironment) {
    using Env = std::map<std::string, std::string>;
    // The user is the first non-empty value of USER, USERNAME, LOGNAME and the logon name, else
    // UNKNOWN. The host is cut at its first dot and then to 8 characters: buildhost.example.com
    // gives buildhost, then BUILDHOS. A blank becomes an underscore, as blanks separate the
    // header's fields.
    const struct {
        Env env;
        const char* host;
        const char* logon;
        const char* user;
        const char* host_word;
    } cases[] = {
        {{{"USER", "alice"}, {"USERNAME", "bob"}, {"LOGNAME", "carol"}}, "pc1", "dave", "ALICE", "PC1"},
        {{{"USERNAME", "bob"}, {"LOGNAME", "carol"}}, "pc1", "dave", "BOB", "PC1"},
        {{{"USER", ""}, {"LOGNAME", "carol"}}, "pc1", "dave", "CAROL", "PC1"},
        {{}, "buildhost.example.com", "dave", "DAVE", "BUILDHOS"},
        {{{"USER", "averyverylongname"}}, "a.b", "x", "AVERYVER", "A"},
        {{{"USER", "two words"}}, "h", "x", "TWO_WORD", "H"},
        {{}, "", "", "UNKNOWN", "UNKNOWN"},
    };
    for (const auto& c : cases) {
        // Returns null for a variable that is not set and "" for one set to nothing, as getenv
        // does. The pointer refers into c.env, which outlives the call.
        auto get = [&](const char* n) -> const char* {
            auto it = c.env.find(n);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        OwnIdentity id = make_identity(get, c.host, c.logon, 123);
        EXPECT_EQ(id.user, c.user) << c.user;
        EXPECT_EQ(id.host, c.host_word) << c.host;
        EXPECT_EQ(id.platform, "UNIX");
        EXPECT_EQ(id.pid, 123);
    }
}

TEST(TransferMessage, TypeNames) {
    EXPECT_STREQ(message_type_name(MSG_START), "MSG_START");
    EXPECT_STREQ(message_type_name(ACK), "ACK");
    EXPECT_STREQ(message_type_name(MSG_REFRESH), "MSG_REFRESH");
    EXPECT_EQ(message_type_name(1), nullptr);
    EXPECT_EQ(message_type_name(18), nullptr);
    EXPECT_EQ(message_type_name(-1), nullptr);
    // Runs over all codes up to the last and skips those without a name, such as 1, so each name
    // that exists must lead back to its own code.
    for (int t = 0; t <= MSG_TYPE_LAST; ++t)
        if (const char* n = message_type_name(t)) {
            EXPECT_EQ(message_type_from_name(n), t);
        }
    EXPECT_EQ(message_type_from_name("MSG_BOGUS"), std::nullopt);
}

TEST(TransferMessage, LargePayloadCrossesASocketWhole) {
    SocketPair sp;
    std::string data(5'000'000, '\0');
    // The pattern repeats every 251 bytes, a prime, so a block lost or shifted by a power of two
    // would not line up with the expected data.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
    MessagePtr m = new_message(ACK, ROUTE_ONE_WAY, data.data(), data.size());
    m->socket = sp.a;
    int sent = -1;
    // Sending needs its own thread: 5,000,000 bytes are more than a socket buffer normally holds,
    // so the sender would block until someone reads.
    std::thread sender([&] { sent = send_message(*m, true); });
    MessagePtr got = get_message(sp.b, true);
    // Joined before sent is read and before the ASSERT can return, because destroying a thread
    // that is still joinable ends the program.
    sender.join();
    EXPECT_EQ(sent, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->route_code, ROUTE_ONE_WAY);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both payloads.
    EXPECT_TRUE(got->payload == data);
}

TEST(TransferMessage, ReceiveFailures) {
    qrn_set_io_timeout(200);
    {
        // A header announcing 999999999999 bytes is refused before anything
        // is allocated for it.
        SocketPair sp;
        MessagePtr m = new_message(ACK, ROUTE_NONE, nullptr, 0);
        std::string h = *format_header(*m, false);
        // Lead and its blank take columns 0 and 1, so the 12 columns of the size start at 2. The
        // header keeps its length and only the announced size changes.
        h.replace(2, 12, "999999999999");
        ASSERT_EQ(send_msg(sp.a, h, nullptr, 0), 0);
        EXPECT_FALSE(get_message(sp.b, false));
        EXPECT_EQ(get_message_failure(), MsgFailure::malformed);
        EXPECT_NE(get_last_error_message().find("999999999999"), std::string::npos);
    }
    {
        // Ten bytes of a header, then nothing.
        SocketPair sp;
        ASSERT_EQ(::write(sp.a, "0 12345678", 10), 10);
        // The writing end stays open, so the missing rest of the header shows as a timeout; a
        // closed peer is reported differently, as the next block shows.
        EXPECT_FALSE(get_message(sp.b, false));
        EXPECT_EQ(get_message_failure(), MsgFailure::timed_out);
    }
    {
        // The peer closes in the middle of the payload.
        SocketPair sp;
        MessagePtr m = new_message(ACK, ROUTE_NONE, "abcdef", 6);
        std::string h = *format_header(*m, false);
        // The header announces 6 bytes and only 3 follow, which leaves the reader waiting for
        // payload when the peer closes.
        ASSERT_EQ(send_msg(sp.a, h, "abc", 3), 0);
        ::close(sp.a);
        // Marks the end as closed already; otherwise the destructor would close the same number
        // again, which might by then belong to another descriptor.
        sp.a = -1;
        EXPECT_FALSE(get_message(sp.b, false));
        EXPECT_EQ(get_message_failure(), MsgFailure::closed);
    }
    qrn_set_io_timeout(300000);
}
