// Peers that misbehave on purpose: slow, silent, crowding and non-reading
// connections never keep the manager from a legitimate client on 127.0.0.1,
// and every connection they held is closed afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "CommandSite.h"
#include "Eventually.h"
#include "HostilePeers.h"
#include "TestTime.h"

using namespace tm_fixture;
namespace fs = std::filesystem;

namespace {

constexpr size_t GREETING = qrntm::HEADER_LEN_SHORT + 1;
constexpr size_t BIG_FILE = 10'000'000;

// A request as it goes on the wire: header, zero byte, payload.
std::string frame(int type, const std::string& payload, int code = 0) {
    qrntm::MessagePtr m = qrntm::new_message(type, qrntm::ROUTE_NONE, payload.data(), payload.size());
    m->client_id = "hostile";
    m->code = code;
    std::string out = *qrntm::format_header(*m, false);
    out.push_back('\0');
    return out + payload;
}

size_t open_descriptors(pid_t pid) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::end(it);
         it.increment(ec))
        ++n;
    return n;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// MSG_INFO from 127.0.0.1, as a legitimate client asks it: how long the
// answer took (a refused or unanswered request counts as never).
std::chrono::milliseconds info_delay(int port) {
    const auto t0 = std::chrono::steady_clock::now();
    qrntm::MessagePtr r = request(port, qrntm::MSG_INFO, "0", "legit");
    if (!r || r->type != qrntm::MSG_INFO) return std::chrono::hours(1);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

// A site whose access file lets two more loopback addresses in, and a file
// of 10 MB in its temporary folder.
struct HostileSite : Site {
    HostileSite() {
        dir.write("user/admin/QRNTransferAccess.txt", "peer 127.0.0.2 S2\npeer 127.0.0.3 S3\n");
        std::string data(BIG_FILE, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 13);
        dir.write("tmp/big.bin", data);
    }
    std::string big() const { return tmp() + "/big.bin"; }
};

}  // namespace

TEST(HostilePeers, NoPeerKeepsTheManagerFromALegitimateClient) {
    using Kind = testing_support::HostileMode::Kind;
    HostileSite site;
    // Ticks of 100 ms (stretched by the build's time factor): 6 ticks for a
    // whole request, 60 of idleness, 60 for a worker's send.
    const std::chrono::milliseconds tick = testing_support::scaled(100ms);
    // A legitimate request is answered within half the idle and send limits:
    // a loop that waited on the attackers, even on one of them for its whole
    // idle or send time, or on each in turn for a whole-request time, would
    // take longer.
    const auto prompt = 30 * tick;
    // How long the manager may take to apply a limit or give back what it
    // held on a loaded machine (each wait ends as soon as it is seen).
    const auto patience = testing_support::scaled(60s);
    Manager m(site, {}, {{"QRN_TM_TICK_MS", std::to_string(tick.count())}});
    ASSERT_GT(m.port, 0);
    // Its descriptors before any client came: what it holds when idle.
    const size_t idle_fds = open_descriptors(m.proc->pid());
    ASSERT_LT(info_delay(m.port), prompt);
    EXPECT_TRUE(eventually([&] { return open_descriptors(m.proc->pid()) == idle_fds; }, patience, 20ms))
        << open_descriptors(m.proc->pid()) << " descriptors after one request, " << idle_fds << " before";

    // A valid header announcing 1000 bytes, then one byte every 200 ms.
    const std::string slow_header = frame(qrntm::MSG_ERR, std::string(1000, 'p')).substr(0, GREETING);
    const std::string get_big = frame(qrntm::MSG_GET, qrntm::text_payload(site.big()), 1);
    struct Attack {
        const char* name;
        Kind kind;
        std::string prefix;
        size_t count;
        std::vector<std::string> sources;
        const char* logged;  // what the manager says of them
    } attacks[] = {
        {"slow payload", Kind::drip, slow_header, 20, {"127.0.0.2"}, "#ERR# No whole message from "},
        {"partial headers", Kind::partial, "0 12345", 30, {"127.0.0.2"}, "#ERR# No whole message from "},
        {"silent up to the connection limit", Kind::silent, "", 31, {"127.0.0.2", "127.0.0.3"},
         "#ERR# No request from "},
        {"one address past its share", Kind::silent, "", 63, {"127.0.0.2"},
         "connections from 127.0.0.2 are open already.\n"},
        {"readers that stop reading", Kind::stop_reading, get_big, 10, {"127.0.0.2"},
         "Failed sending message ACK to client("},
    };
    for (const Attack& a : attacks) {
        SCOPED_TRACE(a.name);
        const size_t from = m.out().size();
        std::vector<std::unique_ptr<testing_support::HostilePeers>> peers;
        for (const std::string& source : a.sources) {
            testing_support::HostileMode mode;
            mode.kind = a.kind;
            mode.prefix = a.prefix;
            mode.interval = 200ms;
            mode.read_first = GREETING;
            mode.source = source;
            peers.push_back(std::make_unique<testing_support::HostilePeers>(m.port, a.count, mode));
        }
        size_t opened = 0;
        for (const auto& p : peers) opened += p->opened();
        EXPECT_GT(opened, 0u);
        // While they hold on, and again once the manager has applied its
        // limit to them (refused or closed one, as it logs).
        EXPECT_LT(info_delay(m.port), prompt);
        EXPECT_TRUE(m.proc->wait_for(a.logged, patience, false, from)) << m.out().substr(from);
        EXPECT_LT(info_delay(m.port), prompt);
        // Every connection they held is closed by the manager's own limits.
        EXPECT_TRUE(eventually(
            [&] {
                for (const auto& p : peers)
                    if (p->closed() < a.count) return false;
                return true;
            },
            patience, 50ms))
            << [&] {
                   std::string n;
                   for (const auto& p : peers) n += std::to_string(p->closed()) + " ";
                   return n;
               }() << "closed of " << a.count << " each";
        peers.clear();
        EXPECT_TRUE(eventually([&] { return open_descriptors(m.proc->pid()) == idle_fds; }, patience, 50ms))
            << open_descriptors(m.proc->pid()) << " descriptors, " << idle_fds << " when idle";
        EXPECT_LT(info_delay(m.port), prompt);
        m.drain();
    }
    stop(m);
}

TEST(HostilePeers, MemoryOfLargeTransfersIsGivenBack) {
    HostileSite site;
    // Ticks of 1 s (stretched by the build's time factor): a worker's send of
    // a 10 MB block may take up to a minute while 62 others compete for the
    // machine. The manager answers within 5 ticks, less than one whole-request
    // time-out of a loop that waited on a peer.
    const std::chrono::milliseconds tick = testing_support::scaled(1s);
    const auto prompt = 5 * tick;
    EnvChanges env = {{"QRN_TM_PEER_SHARE", "100"}, {"QRN_TM_TICK_MS", std::to_string(tick.count())}};
    // The sanitizers keep freed blocks in a quarantine of their own; what is
    // measured here is the manager's keeping of buffers, not theirs.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back({"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"});
    Manager m(site, {}, env);
    ASSERT_GT(m.port, 0);
    ASSERT_LT(info_delay(m.port), prompt);
    const long idle = rss_kib(m.proc->pid());
    ASSERT_GT(idle, 0);

    // 63 GETs at once, each read to its end; a GET that falls short says where.
    // The connections are opened and greeted one after the other first: the
    // manager's backlog is 10, and a connection left waiting in a full queue
    // may not be taken in before the client's own time-out on a loaded machine.
    std::vector<std::unique_ptr<Connection>> conns;
    for (int i = 0; i < 63; ++i) {
        conns.push_back(std::make_unique<Connection>(m.port));
        ASSERT_GE(conns.back()->sock, 0) << i;
        ASSERT_TRUE(conns.back()->read()) << "no greeting on connection " << i;
    }
    std::atomic<int> whole{0};
    std::mutex lock;
    std::vector<std::string> short_gets;
    std::vector<std::thread> clients;
    for (int i = 0; i < 63; ++i)
        clients.emplace_back([&, i] {
            auto fail = [&](const std::string& why) {
                std::lock_guard g(lock);
                short_gets.push_back(std::to_string(i) + ": " + why + " (errno " + std::to_string(errno) + ")");
            };
            Connection& c = *conns[i];
            qrntm::MessagePtr req = qrntm::new_text_message(qrntm::MSG_GET, qrntm::ROUTE_NONE, site.big());
            req->code = 1;
            req->socket = c.sock;
            if (qrntm::send_message(*req, false) != 0) return fail("request not sent");
            qrntm::MessagePtr status = c.read();
            if (!status || status->code != 0) return fail("no status");
            uint64_t total = 0;
            while (qrntm::MessagePtr block = c.read()) {
                if (block->size() == 0) break;
                total += block->size();
            }
            if (total == BIG_FILE) ++whole;
            else fail(std::to_string(total) + " bytes");
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(whole.load(), 63) << [&] {
        std::string all;
        for (const auto& w : short_gets) all += w + "\n";
        return all;
    }();
    EXPECT_LT(info_delay(m.port), prompt);
    long after = 0;
    EXPECT_TRUE(eventually(
        [&] {
            after = rss_kib(m.proc->pid());
            return after <= 2 * idle;
        },
        testing_support::scaled(30s), 100ms))
        << after << " KiB resident after the GETs, " << idle << " KiB when idle";
    stop(m);
}
