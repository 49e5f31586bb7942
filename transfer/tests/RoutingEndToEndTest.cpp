// Routing end to end: three managers A, B and C on loopback ports, a client
// that asks A to relay, and a fake manager that speaks protocol version 1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>

#include "CommandSite.h"
#include "Eventually.h"

using namespace tm_fixture;
namespace fs = std::filesystem;

namespace {

struct PlainManager : Manager {
    explicit PlainManager(const Site& site) : Manager(site, {"-port", free_port()}) {}
};

std::string hop(int port) { return "127.0.0.1:" + std::to_string(port); }

// A client of a relay: the greeting and MSG_ROUTE in the short form, every
// later message in the long form.
struct RelayClient {
    Connection c;
    bool greeted = false;
    RelayClient(int port, const std::string& route) : c(port) {
        greeted = c.sock >= 0 && c.read() && c.send(qrntm::MSG_ROUTE, route, "relay1");
    }
    bool send(qrntm::TransferMessage& m) {
        m.socket = c.sock;
        return qrntm::send_message(m, true) == 0;
    }
    bool send(int type, int route, const std::string& payload, int value = -1) {
        qrntm::MessagePtr m = qrntm::new_message(type, route, payload.data(), payload.size());
        m->value = value;
        m->client_id = "relay1";
        return send(*m);
    }
    qrntm::MessagePtr read() { return qrntm::get_message(c.sock, true); }
};

// A fake manager: greets each connection with an ACK of protocol version
// `version`, then holds it until the peer closes.
struct FakeManager {
    int listen_sock = -1;
    int port = 0;
    std::thread thread;
    explicit FakeManager(int version) {
        listen_sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_sock, 4) != 0 ||
            ::getsockname(listen_sock, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        thread = std::thread([this, version] {
            const int s = ::accept4(listen_sock, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0) return;
            qrntm::MessagePtr g = qrntm::new_message(qrntm::ACK, qrntm::ROUTE_NONE, nullptr, 0);
            g->version = version;
            g->socket = s;
            qrntm::send_message(*g, false);
            std::string got;
            while (read_some(s, got, 20s) > 0) {
            }
            ::close(s);
        });
    }
    ~FakeManager() {
        ::shutdown(listen_sock, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        ::close(listen_sock);
    }
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    std::mt19937 gen(11);
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

}  // namespace

TEST(Routing, FailuresBeforeTheRelayAreReportedToTheClient) {
    Site site_a;
    // A lists 127.0.0.2 as a peer that may connect, never as a next hop it
    // would refuse: only listed peers and 127.0.0.1 are next hops.
    site_a.dir.write("user/admin/QRNTransferAccess.txt", "peer 127.0.0.3\n");
    PlainManager a(site_a);
    ASSERT_GT(a.port, 0);
    const std::string me = qrntm::own_identity().host;
    auto first_reply = [&](const std::string& route) {
        RelayClient r(a.port, route);
        EXPECT_TRUE(r.greeted);
        Reply out;
        if (qrntm::MessagePtr m = r.read()) {
            out.code = m->code;
            out.text = m->payload_text();
            out.type = m->type;
        }
        EXPECT_TRUE(r.c.closed_silently());
        return out;
    };
    Reply no_port = first_reply("nohost");
    EXPECT_EQ(no_port.type, qrntm::ACK);
    EXPECT_EQ(no_port.code, 5);
    EXPECT_EQ(no_port.text, "Missing port number for remote server nohost\n");
    Reply empty = first_reply("");
    EXPECT_EQ(empty.text, "SiteMngr: Error message to route does not contain reference of server to contact");
    Reply unknown = first_reply("no-such-host.invalid:4000");
    EXPECT_EQ(unknown.text, "Could not identify host no-such-host.invalid from current host " + me + "\n");

    // A next hop that is neither 127.0.0.1 nor a listed peer.
    const std::string port = free_port();
    Reply unlisted = first_reply("127.0.0.2:" + port);
    EXPECT_EQ(unlisted.text, "Unable to establish connection from " + me + " to server 127.0.0.2:" + port + "\n");
    EXPECT_TRUE(a.saw("Route to 127.0.0.2 (127.0.0.2:" + port + ") refused"));
    // Nobody listening: six attempts, then the same text.
    Reply refused = first_reply("127.0.0.1:" + port);
    EXPECT_EQ(refused.text, "Unable to establish connection from " + me + " to server 127.0.0.1:" + port + "\n");

    // A manager of protocol version 1 cannot pass a route on.
    FakeManager old(1);
    ASSERT_GT(old.port, 0);
    Reply v1 = first_reply(hop(old.port) + "#127.0.0.1:4001");
    EXPECT_EQ(v1.text, "Transfer manager on host 127.0.0.1 does not support routing");
    stop(a);
}

TEST(Routing, RequestsTravelThroughOneAndTwoManagers) {
    Site site_a, site_c;
    CommandSite site_b;
    PlainManager a(site_a), c(site_c);
    SiteManager b(site_b);
    ASSERT_GT(a.port, 0);
    ASSERT_GT(b.port, 0);
    ASSERT_GT(c.port, 0);

    // A command with route code 2 through A to B: its output comes back, then
    // both connections close. The test client, as a user would run it.
    RunResult cmd = client(a.port, {"-long", "MSG_ROUTE", "-text", hop(b.port), ":", "MSG_CMD", "-route", "2", "-text",
                                    "echo hello routed"});
    EXPECT_NE(cmd.out.find("< ACK lead=0 version=3 route=-1 type=2 value=-1 code=0 "), std::string::npos) << cmd.out;
    EXPECT_NE(cmd.out.find("  payload: hello routed\\n\\0\n< closed\n"), std::string::npos) << cmd.out;

    // A GET with route code 3 through A and B to C: the status and every
    // block in the long form, until C closes.
    const std::string data = pattern(12'000'001);
    site_c.dir.write("tmp/big", data);
    {
        RelayClient r(a.port, hop(b.port) + "#" + hop(c.port));
        ASSERT_TRUE(r.greeted);
        ASSERT_TRUE(r.send(qrntm::MSG_GET, qrntm::ROUTE_STREAM, qrntm::text_payload(site_c.tmp() + "/big"), 0));
        qrntm::MessagePtr st = r.read();
        ASSERT_TRUE(st);
        EXPECT_EQ(st->code, 0);
        std::vector<uint64_t> sizes;
        std::string got;
        while (qrntm::MessagePtr blk = r.read()) {
            sizes.push_back(blk->size());
            got += blk->payload;
        }
        EXPECT_EQ(sizes, (std::vector<uint64_t>{10'000'000, 2'000'001, 0}));
        EXPECT_TRUE(got == data);
    }

    // A PUT through A to C: request and blocks with route code 4, the empty
    // last block with route code 2, whose reply is the PUT's own.
    {
        RelayClient r(a.port, hop(c.port));
        ASSERT_TRUE(r.greeted);
        ASSERT_TRUE(r.send(qrntm::MSG_PUT, qrntm::ROUTE_ONE_WAY,
                           qrntm::text_payload("420 1234567890 0 " + site_c.tmp() + "/relayed")));
        ASSERT_TRUE(r.send(qrntm::ACK, qrntm::ROUTE_ONE_WAY, data.substr(0, 5'000'000)));
        ASSERT_TRUE(r.send(qrntm::ACK, qrntm::ROUTE_ONE_WAY, data.substr(5'000'000)));
        ASSERT_TRUE(r.send(qrntm::ACK, qrntm::ROUTE_REPLY_END, ""));
        qrntm::MessagePtr reply = r.read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->code, 0) << reply->payload_text();
        EXPECT_TRUE(r.c.closed_silently());
    }
    EXPECT_TRUE(read_file(site_c.tmp() + "/relayed") == data);

    // Route code 7: the wrong-routing line and the end of the relay.
    {
        RelayClient r(a.port, hop(c.port));
        ASSERT_TRUE(r.greeted);
        ASSERT_TRUE(r.send(qrntm::MSG_INFO, 7, qrntm::text_payload("0")));
        EXPECT_TRUE(r.c.closed_silently());
        EXPECT_TRUE(a.saw("#ERR# Received wrong routing information from client (", true));
    }
    // Route code -1 forwards nothing; 1 keeps the relay open for the next.
    {
        RelayClient r(a.port, hop(c.port));
        ASSERT_TRUE(r.greeted);
        ASSERT_TRUE(r.send(qrntm::MSG_INFO, qrntm::ROUTE_NONE, qrntm::text_payload("0")));
        ASSERT_TRUE(r.send(qrntm::MSG_INFO, qrntm::ROUTE_REPLY, qrntm::text_payload("1 ;")));
        qrntm::MessagePtr info = r.read();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->type, qrntm::MSG_INFO);
        EXPECT_EQ(info->payload_text().rfind("_MNGR;", 0), 0u) << info->payload_text();
        // C closed its connection after that one request: the next one
        // gets no answer of C, and the relay ends.
        r.send(qrntm::MSG_INFO, qrntm::ROUTE_REPLY_END, qrntm::text_payload("1 ;"));
        while (qrntm::MessagePtr more = r.read()) EXPECT_NE(more->type, qrntm::MSG_INFO);
        EXPECT_TRUE(a.saw("#ERR# ", true));
    }
    stop(a);
    stop(b);
    stop(c);
}
