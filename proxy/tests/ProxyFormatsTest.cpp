#include "ProxyFormats.h"

#include <gtest/gtest.h>
#include <random>

using namespace proxy;

namespace {
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
}  // namespace

TEST(ProxyFormats, ForwardHeader) {
    char host[kForwardHostCapacity] = {};
    int32_t port = 0;
    std::string h = EncodeForwardHeader("appsrv", 1521);
    EXPECT_EQ(h, std::string("\x06" "appsrv" "\xf1\x05\x00\x00", 11));
    // Every shorter prefix asks for more; the whole header takes exactly its bytes.
    for (size_t n = 0; n < h.size(); ++n) EXPECT_EQ(ParseForwardHeader(U(h), n, host, &port), 0) << n;
    std::string more = h + "payload";
    EXPECT_EQ(ParseForwardHeader(U(more), more.size(), host, &port), 11);
    EXPECT_STREQ(host, "appsrv");
    EXPECT_EQ(port, 1521);

    std::string zero("\x00\x01\x02\x03\x04", 5);
    EXPECT_EQ(ParseForwardHeader(U(zero), zero.size(), host, &port), -1);

    std::string longest(255, 'h');
    std::string l = EncodeForwardHeader(longest, 80);
    char big[kForwardHostCapacity] = {};
    EXPECT_EQ(ParseForwardHeader(U(l), l.size(), big, &port), 260);
    EXPECT_EQ(std::string(big), longest);
}

TEST(ProxyFormats, TunnelHeader) {
    int32_t port = 0;
    bool processing = true;
    std::string plain = EncodeTunnelHeader(6001, false);
    EXPECT_EQ(plain, std::string("\x71\x17\x00\x00", 4));
    EXPECT_EQ(ParseTunnelHeader(U(plain), 4, &port, &processing), 4);
    EXPECT_EQ(port, 6001);
    EXPECT_FALSE(processing);

    std::string marked = EncodeTunnelHeader(6001, true);
    EXPECT_EQ(marked, std::string("****\x71\x17\x00\x00", 8));
    EXPECT_EQ(ParseTunnelHeader(U(marked), 4, &port, &processing), 0);  // the port is still to come
    EXPECT_EQ(ParseTunnelHeader(U(marked), 8, &port, &processing), 8);
    EXPECT_EQ(port, 6001);
    EXPECT_TRUE(processing);

    // A port whose second byte is 0x2A is no mark: its third byte is 0 below 65536.
    std::string p = EncodeTunnelHeader(0x2A2A, false);
    EXPECT_EQ(ParseTunnelHeader(U(p), 4, &port, &processing), 4);
    EXPECT_FALSE(processing);
    EXPECT_EQ(port, 0x2A2A);
}

TEST(ProxyFormats, ChunkHeader) {
    auto h = EncodeChunkHeader(kChunkProcessed, 16385);
    EXPECT_EQ(std::string(h.begin(), h.end()), std::string("Z\x01\x40\x00\x00", 5));
    uint8_t status = 0;
    int32_t length = 0;
    EXPECT_EQ(ParseChunkHeader(h.data(), 4, &status, &length), 0);
    EXPECT_EQ(ParseChunkHeader(h.data(), 5, &status, &length), 5);
    EXPECT_EQ(status, 'Z');
    EXPECT_EQ(length, 16385);
    struct Case {
        uint8_t status;
        int32_t length;
        bool valid;
    } cases[] = {{'0', 0, true},          {'Z', kMaxChunkLength, true}, {'0', kMaxChunkLength + 1, false},
                 {'Z', -1, false},        {'z', 10, false},             {0, 10, false}};
    for (auto c : cases) EXPECT_EQ(ChunkHeaderValid(c.status, c.length), c.valid) << int(c.status) << " " << c.length;
}

TEST(ProxyFormats, ConnectionData) {
    ConnectionData in{"untunnel.example", 12872, 1521};
    std::string bytes = EncodeConnectionData(in);
    ASSERT_EQ(bytes.size(), 1 + 16 + 8u);
    ConnectionData out;
    EXPECT_EQ(ParseConnectionData(U(bytes), bytes.size() - 1, &out), 0);
    EXPECT_EQ(ParseConnectionData(U(bytes), bytes.size(), &out), 25);
    EXPECT_EQ(out.host, in.host);
    EXPECT_EQ(out.peerPort, 12872);
    EXPECT_EQ(out.targetPort, 1521);
}

TEST(ProxyFormats, ConnectionIdBuiltFromHostPortsAndCounter) {
    ResetConnectionIdCounter();
    for (int i = 0; i < 7; ++i) BuildConnectionId("x", 1, 2);
    ConnectionId id = BuildConnectionId("appsrv", 18271, 1521);
    EXPECT_EQ(id.Text(), "appsrv:18271:01521-0000000007");
    for (int i = 8; i < 100; ++i) BuildConnectionId("x", 1, 2);
    EXPECT_EQ(BuildConnectionId("h", 1, 2).Text(), "h:00001:00002-0000000100");

    // The host is cut to 16 characters; the longest id leaves a NUL at the end.
    ConnectionId longest = BuildConnectionId("a-very-long-host-name.example", 65535, 65535);
    EXPECT_EQ(longest.Text(), "a-very-long-host:65535:65535-0000000101");
    EXPECT_EQ(longest.Text().size(), 39u);
    EXPECT_EQ(longest.bytes[39], '\0');

    ConnectionId unset;
    EXPECT_EQ(unset.Text(), "?");
    // Compared as all 40 bytes: bytes after the first NUL count too.
    ConnectionId a, b;
    a.Set("same");
    b.Set("same");
    EXPECT_EQ(a, b);
    b.bytes[20] = 'x';
    EXPECT_FALSE(a == b);
    ResetConnectionIdCounter();
}

TEST(ProxyFormats, KeepAliveCommands) {
    struct Case {
        uint8_t code;
        KaContext context;
        int size;
    } cases[] = {
        {KA_ASK_OPEN, KaContext::NewConnection, 5},        {KA_ASK_CONNECT, KaContext::NewConnection, 45},
        {KA_ASK_RECONNECT, KaContext::NewConnection, 57},  {KA_ASK_RECONNECT, KaContext::Established, 41},
        {KA_ASK_CLOSE, KaContext::Established, 41},        {KA_KEEP_ALIVE, KaContext::Established, 1},
        {KA_OPEN_ACK, KaContext::Established, 41},         {KA_CONNECT_ACK, KaContext::Established, 41},
        {KA_RECONNECT_ACK, KaContext::Established, 1},
    };
    for (auto c : cases) {
        EXPECT_EQ(KaCommandSize(c.code, c.context), c.size) << int(c.code);
        KaCommand cmd;
        cmd.code = c.code;
        cmd.port = 1521;
        cmd.id.Set("appsrv:18271:01521-0000000007");
        cmd.bytesSent = 0x1'8000'0000ull;
        cmd.bytesReceived = 0x8000'0001ull;
        std::string bytes = EncodeKaCommand(cmd, c.context);
        ASSERT_EQ(bytes.size(), static_cast<size_t>(c.size)) << int(c.code);
        KaCommand back;
        EXPECT_EQ(ParseKaCommand(U(bytes), bytes.size() - 1, c.context, &back), 0);
        ASSERT_EQ(ParseKaCommand(U(bytes), bytes.size(), c.context, &back), c.size);
        EXPECT_EQ(back.code, c.code);
        if (c.code == KA_ASK_RECONNECT && c.context == KaContext::NewConnection) {
            EXPECT_EQ(back.bytesSent, 0x1'8000'0000ull);
            EXPECT_EQ(back.bytesReceived, 0x8000'0001ull);
            // Low words first, each little-endian.
            EXPECT_EQ(bytes.substr(41, 8), std::string("\x00\x00\x00\x80\x01\x00\x00\x00", 8));
        }
        if (c.size == 41 || c.size == 45) {
            EXPECT_EQ(back.id, cmd.id);
        }
        if (c.code == KA_ASK_OPEN || c.code == KA_ASK_CONNECT) {
            EXPECT_EQ(back.port, 1521);
        }
    }
    std::string seven("\x07", 1);
    KaCommand back;
    EXPECT_EQ(KaCommandSize(7, KaContext::NewConnection), -1);
    EXPECT_EQ(ParseKaCommand(U(seven), 1, KaContext::NewConnection, &back), -1);
}

TEST(ProxyFormats, ReconnectCountersCompareAsUnsigned64Bits) {
    const uint64_t big = 2147483648ull;  // the low word's top bit set
    EXPECT_TRUE(ReconnectCountersMatch(big, big + 5, big + 5, big));
    EXPECT_FALSE(ReconnectCountersMatch(big, 5, 5, big + (1ull << 32)));
    EXPECT_FALSE(ReconnectCountersMatch(1, 2, 1, 2));  // crossed: sent against received
}

// Bounded random mutations of valid headers: the parsers never read past
// what they are given and never claim more bytes than that.
TEST(ProxyFormats, ParsersSurviveMutatedInput) {
    std::mt19937 rng(38);
    std::vector<std::string> seeds = {EncodeForwardHeader("host", 80), EncodeTunnelHeader(6001, true),
                                      EncodeConnectionData({"h", 1, 2}), std::string("Z\x01\x00\x00\x00", 5)};
    for (int round = 0; round < 20000; ++round) {
        std::string s = seeds[static_cast<size_t>(round) % seeds.size()];
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 3) {
            case 0:
                if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
                break;
            case 1: s.resize(rng() % (s.size() + 1)); break;
            case 2: s.push_back(static_cast<char>(rng())); break;
            }
        }
        // Copy into an exactly sized heap buffer so the sanitizer sees any over-read.
        std::vector<uint8_t> data(s.begin(), s.end());
        char host[kForwardHostCapacity] = {};
        int32_t port;
        bool processing;
        uint8_t status;
        ConnectionData cd;
        KaCommand cmd;
        int limit = static_cast<int>(data.size());
        EXPECT_LE(ParseForwardHeader(data.data(), data.size(), host, &port), limit);
        EXPECT_LE(ParseTunnelHeader(data.data(), data.size(), &port, &processing), limit);
        EXPECT_LE(ParseChunkHeader(data.data(), data.size(), &status, &port), limit);
        EXPECT_LE(ParseConnectionData(data.data(), data.size(), &cd), limit);
        EXPECT_LE(ParseKaCommand(data.data(), data.size(), KaContext::NewConnection, &cmd), limit);
        EXPECT_LE(ParseKaCommand(data.data(), data.size(), KaContext::Established, &cmd), limit);
    }
}
