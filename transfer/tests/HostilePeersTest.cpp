// Peers that misbehave on purpose: slow, silent, crowding and non-reading
// connections, one local user over many addresses or other local users
// holding the slots, requests that never finish, and large requests being
// read never keep the manager from a legitimate client on 127.0.0.1, nor
// take a connection from a busy one within its fair share; every connection
// they held is closed afterwards.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "CommandSite.h"
#include "Eventually.h"
#include "HostilePeers.h"
#include "QRNTMFiles.h"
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

// A site whose access file lets 127.0.0.2 to 127.0.0.120 in beside
// 127.0.0.1 (one local user may come from any of them), and a file of 10 MB
// in its temporary folder.
struct HostileSite : Site {
    HostileSite() {
        std::string access;
        for (int i = 2; i <= 120; ++i) access += "peer 127.0.0." + std::to_string(i) + " S" + std::to_string(i) + "\n";
        dir.write("user/admin/QRNTransferAccess.txt", access);
        std::string data(BIG_FILE, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 13);
        dir.write("tmp/big.bin", data);
    }
    std::string big() const { return tmp() + "/big.bin"; }
};

// A connection from `source` that sends the bytes of a large message as fast
// as the manager takes them, then holds on until it is closed or the
// connection is dropped. The manager closing it while it sends is no failure.
class LargeSender {
public:
    LargeSender(int port, const std::string& source, std::string head, uint64_t payload_bytes)
        : thread_([=, this, head = std::move(head)] { run(port, source, head, payload_bytes); }) {}
    ~LargeSender() {
        if (const int s = sock_.load(); s >= 0) ::shutdown(s, SHUT_RDWR);
        thread_.join();
        if (sock_ >= 0) ::close(sock_);
    }
    // Everything sent, or the manager closed the connection first.
    bool done() const { return done_.load(); }
    bool greeted() const { return greeted_.load(); }

private:
    void run(int port, const std::string& source, const std::string& head, uint64_t payload_bytes) {
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag = true; }
        } done{done_};
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A send the manager never takes ends in time.
        timeval limit{static_cast<time_t>(testing_support::scaled(60s).count() / 1000), 0};
        ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(s);
            return;
        }
        sock_ = s;
        std::string greeting;
        while (greeting.size() < GREETING && read_some(s, greeting, testing_support::scaled(60s)) > 0) {
        }
        greeted_ = greeting.size() >= GREETING;
        if (!greeted_) return;
        static const std::string zeros(1 << 20, '\0');
        if (::send(s, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return;
        while (payload_bytes > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(payload_bytes, zeros.size()));
            const ssize_t sent = ::send(s, zeros.data(), n, MSG_NOSIGNAL);
            if (sent <= 0) return;
            payload_bytes -= static_cast<uint64_t>(sent);
        }
    }
    std::atomic<bool> done_{false}, greeted_{false};
    std::atomic<int> sock_{-1};
    std::thread thread_;
};

// The header of a message announcing `size` payload bytes, with its zero byte.
std::string header_for(int type, uint64_t size, const std::string& payload_start = {}) {
    qrntm::TransferMessage m;
    m.type = type;
    m.client_id = "hostile";
    std::string out = *qrntm::format_header(m, false);
    // The size is the second field, twelve columns after the lead's digit.
    std::string field = std::to_string(size);
    field.resize(12, ' ');
    out.replace(2, 12, field);
    out.push_back('\0');
    return out + payload_start;
}

// A PUT (refused: its data is read to its end and dropped) whose worker
// waits for the rest of a first block that never comes.
std::string put_never_whole() {
    return frame(qrntm::MSG_PUT, qrntm::text_payload("0 0 0 /nonexistent/folder/file")) + header_for(qrntm::ACK, 1000);
}

// The manager with ticks of 1 s (stretched by the build's time factor), its
// sanitizer quarantine off: what is measured is the manager's keeping of
// buffers, not the sanitizer's.
EnvChanges memory_env() {
    const std::chrono::milliseconds tick = testing_support::scaled(1s);
    EnvChanges env = {{"QRN_TM_TICK_MS", std::to_string(tick.count())}};
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back({"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"});
    return env;
}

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
    const std::string put_never = put_never_whole();
    // The peer names the manager gives: an address, and on loopback the
    // local user owning the connection, whatever its address.
    const std::string me = "local user " + std::to_string(::getuid());
    constexpr uid_t nobody = 65534, another = 65533, third = 65532;
    const std::string other = "local user " + std::to_string(nobody);
    auto evicted = [](const std::string& peer, int held, const std::string& newcomer) {
        return "All connection slots are taken: closed a connection of " + peer + " (which held " +
               std::to_string(held) + ") to serve " + newcomer + ".\n";
    };
    // Connections of one peer: from an address (and the `spread - 1` after
    // it in turn), owned by a user (unset: ours).
    struct Group {
        std::string source;
        std::optional<uid_t> owner;
        size_t count;
        size_t spread = 1;
        bool mapped = false;  // from IPv6 sockets holding IPv4-mapped addresses
    };
    // Three other users holding every slot between them, the first two
    // above their fair share of 15 (the newcomer's user counted in).
    const std::vector<Group> every_slot = {
        {"127.0.0.2", nobody, 31, 2}, {"127.0.0.4", another, 31, 2}, {"127.0.0.1", third, 1}};
    const std::vector<std::string> first_gives_up = {evicted(other, 31, me), evicted("local user 65533", 31, me)};
    const char* taken = "All connection slots are taken: closed a connection of ";
    struct Attack {
        const char* name;
        Kind kind;
        std::string prefix;
        std::vector<Group> groups;
        const char* logged;  // what the manager says of them
        // When set, the line that says it is one of these.
        std::vector<std::string> one_of;
        std::chrono::milliseconds interval = 200ms;  // of a drip
    } attacks[] = {
        {"slow payload", Kind::drip, slow_header, {{"127.0.0.2", {}, 20}}, "#ERR# No whole message from ", {}},
        {"partial headers", Kind::partial, "0 12345", {{"127.0.0.2", {}, 30}}, "#ERR# No whole message from ", {}},
        {"silent up to the connection limit", Kind::silent, "",
         {{"127.0.0.2", nobody, 31}, {"127.0.0.3", another, 31}}, "#ERR# No request from ", {}},
        // Any local user may bind any loopback address: they are one peer.
        {"one user over 100 addresses past its share", Kind::silent, "", {{"127.0.0.2", nobody, 63, 100}},
         "connections from local user ", {"31 connections from " + other + " are open already.\n"}},
        {"readers that stop reading", Kind::stop_reading, get_big, {{"127.0.0.2", {}, 10}},
         "Failed sending message ACK to client(", {}},
        // Every slot taken: the legitimate client takes one from the peer
        // above its fair share, whatever the order the peers came in.
        {"two users past their share", Kind::silent, "", every_slot, taken, first_gives_up},
        {"three users past their share", Kind::silent, "",
         {{"127.0.0.2", nobody, 21}, {"127.0.0.3", another, 21}, {"127.0.0.4", third, 21}}, taken,
         {evicted(other, 21, me), evicted("local user 65533", 21, me), evicted("local user 65532", 21, me)}},
        {"another local user past its share", Kind::silent, "", {{"127.0.0.1", nobody, 63}},
         "connections from local user ", {"31 connections from " + other + " are open already.\n"}},
        // An IPv6 socket that connects to 127.0.0.1 is its user as well.
        {"another local user on IPv4-mapped sockets past its share", Kind::silent, "",
         {{"127.0.0.1", nobody, 63, 1, true}}, "connections from local user ",
         {"31 connections from " + other + " are open already.\n"}},
        // Busy connections protect a peer only up to its fair share: every
        // slot trickling a byte each half second, or held by a worker whose
        // request never finishes, still gives one up.
        {"two addresses trickling on every slot", Kind::drip, slow_header, every_slot, taken, first_gives_up, 500ms},
        {"PUTs whose block never comes on every slot", Kind::partial, put_never, every_slot, taken, first_gives_up},
        {"GETs whose peer never reads on every slot", Kind::stop_reading, get_big, every_slot, taken, first_gives_up},
    };
    for (const Attack& a : attacks) {
        SCOPED_TRACE(a.name);
        bool other_user = false;
        for (const Group& g : a.groups) other_user = other_user || g.owner;
        if (other_user && ::geteuid() != 0) {
            std::printf("[ SKIPPED  ] %s: connections of another local user need a test run as root\n", a.name);
            continue;
        }
        const size_t from = m.out().size();
        std::vector<std::unique_ptr<testing_support::HostilePeers>> peers;
        for (const Group& g : a.groups) {
            testing_support::HostileMode mode;
            mode.kind = a.kind;
            mode.prefix = a.prefix;
            mode.interval = a.interval;
            mode.read_first = GREETING;
            mode.source = g.source;
            mode.spread = g.spread;
            mode.owner = g.owner;
            mode.v4_mapped = g.mapped;
            peers.push_back(std::make_unique<testing_support::HostilePeers>(m.port, g.count, mode));
        }
        size_t opened = 0;
        for (const auto& p : peers) opened += p->opened();
        EXPECT_GT(opened, 0u);
        // While they hold on, and again once the manager has applied its
        // limit to them (refused or closed one, as it logs). The first wait
        // is kept in the test's record (--gtest_output) for comparing builds.
        const std::chrono::milliseconds beside = info_delay(m.port);
        EXPECT_LT(beside, prompt);
        ::testing::Test::RecordProperty(std::string("ms beside ") + a.name, static_cast<int>(beside.count()));
        EXPECT_TRUE(m.proc->wait_for(a.logged, patience, false, from)) << m.out().substr(from);
        if (!a.one_of.empty()) {
            const std::string said = m.out().substr(from);
            bool named = false;
            for (const std::string& line : a.one_of) named = named || said.find(line) != std::string::npos;
            EXPECT_TRUE(named) << "the manager said:\n" << said << "expected one of:\n" << [&] {
                std::string all;
                for (const std::string& line : a.one_of) all += line;
                return all;
            }();
        }
        EXPECT_LT(info_delay(m.port), prompt);
        // Every connection they held is closed by the manager's own limits.
        EXPECT_TRUE(eventually(
            [&] {
                for (size_t i = 0; i < peers.size(); ++i)
                    if (peers[i]->closed() < a.groups[i].count) return false;
                return true;
            },
            patience, 50ms))
            << [&] {
                   std::string n;
                   for (size_t i = 0; i < peers.size(); ++i)
                       n += std::to_string(peers[i]->closed()) + " of " + std::to_string(a.groups[i].count) + "; ";
                   return n;
               }() << "closed";
        peers.clear();
        EXPECT_TRUE(eventually([&] { return open_descriptors(m.proc->pid()) == idle_fds; }, patience, 50ms))
            << open_descriptors(m.proc->pid()) << " descriptors, " << idle_fds << " when idle";
        EXPECT_LT(info_delay(m.port), prompt);
        m.drain();
    }
    stop(m);
}

namespace {

// Another local user crowding the manager: connections from ten loopback
// addresses in turn, each greeted and then holding a worker with a PUT whose
// block never comes; whenever fewer than
// `keep` are open (the manager closed one to give its slot to a newcomer),
// another comes, until the object goes. They are made on a thread of their
// own that owns its sockets as `owner`.
class Crowd {
public:
    Crowd(int port, uid_t owner, const std::string& first, size_t keep)
        : thread_([=, this] { run(port, owner, first, keep); }) {}
    ~Crowd() {
        stop_ = true;
        thread_.join();
    }
    // Connections open now.
    size_t held() const { return held_.load(); }

private:
    void run(int port, uid_t owner, const std::string& first, size_t keep) {
        ::setfsuid(owner);  // this thread's sockets are the other user's
        testing_support::HostileMode mode;
        mode.kind = testing_support::HostileMode::Kind::partial;
        mode.prefix = put_never_whole();
        mode.read_first = GREETING;
        std::vector<std::unique_ptr<testing_support::HostilePeers>> open;
        while (!stop_) {
            std::erase_if(open, [](const auto& p) { return p->closed() > 0; });
            held_ = open.size();
            if (open.size() >= keep) {
                // Waits for the manager to close one of them.
                std::this_thread::sleep_for(5ms);
                continue;
            }
            mode.source = source_after(first, made_ % 10);
            open.push_back(std::make_unique<testing_support::HostilePeers>(port, 1, mode));
            ++made_;
            // At most one new connection every 2 ms: the crowds churn each
            // other's slots too, and need not flood the machine to do it.
            std::this_thread::sleep_for(2ms);
        }
    }
    static std::string source_after(const std::string& first, size_t n) {
        in_addr a{};
        ::inet_pton(AF_INET, first.c_str(), &a);
        a.s_addr = htonl(ntohl(a.s_addr) + static_cast<uint32_t>(n));
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a, text, sizeof text);
        return text;
    }
    std::atomic<bool> stop_{false};
    std::atomic<size_t> made_{0}, held_{0};
    std::thread thread_;
};

}  // namespace

// A busy legitimate user with many connections of its own, within its fair
// share, loses none of them while two other local users keep every other
// slot held by a worker and keep coming: each of its PUT and GET loops is
// whole, and only the crowding users give slots up, busy as they are.
TEST(HostilePeers, ABusyClientWithinItsShareLosesNoTransfer) {
    if (::geteuid() != 0) GTEST_SKIP() << "connections of another local user need a test run as root";
    HostileSite site;
    const std::chrono::milliseconds tick = testing_support::scaled(1s);
    Manager m(site, {}, {{"QRN_TM_TICK_MS", std::to_string(tick.count())}});
    ASSERT_GT(m.port, 0);
    ASSERT_LT(info_delay(m.port), std::chrono::hours(1));
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 40503u >> 7);
    {
        // Each crowd holds its user's share of the 63 (31): with our loops,
        // more than the manager has.
        Crowd first(m.port, 65534, "127.0.0.2", 31), second(m.port, 65533, "127.0.0.20", 31);
        EXPECT_TRUE(eventually([&] { return first.held() == 31 && second.held() == 31; }, testing_support::scaled(60s),
                               20ms));
        constexpr int kLoops = 12, kRounds = 3;
        std::atomic<int> whole{0};
        std::mutex lock;
        std::vector<std::string> lost;
        std::vector<std::thread> loops;
        std::atomic<int> ended{0};
        for (int i = 0; i < kLoops; ++i)
            loops.emplace_back([&, i] {
                struct End {
                    std::atomic<int>& n;
                    ~End() { ++n; }
                } end{ended};
                const std::string path = site.tmp() + "/heavy" + std::to_string(i);
                for (int round = 0; round < kRounds; ++round) {
                    const Reply put_reply = put(m.port, path, data);
                    const Got got = put_reply.code == 0 ? get(m.port, path) : Got{};
                    if (put_reply.code == 0 && got.code == 0 && got.data == data) {
                        ++whole;
                        continue;
                    }
                    std::lock_guard g(lock);
                    lost.push_back(std::to_string(i) + "." + std::to_string(round) + ": put " +
                                   std::to_string(put_reply.code) + " " + put_reply.text + ", get " +
                                   std::to_string(got.code) + " " + got.status + ", " + std::to_string(got.data.size()) +
                                   " bytes");
                }
            });
        // The manager's lines about the crowds are taken in meanwhile: a
        // manager whose output pipe is full waits to write its next line.
        while (ended.load() < kLoops) m.drain();
        for (auto& t : loops) t.join();
        EXPECT_EQ(whole.load(), kLoops * kRounds) << [&] {
            std::string all;
            for (const auto& w : lost) all += w + "\n";
            return all;
        }();
    }
    // The crowds gave slots up, and we none.
    EXPECT_TRUE(m.proc->wait_for("closed a connection of local user 6553", testing_support::scaled(20s)))
        << m.out().substr(0, 4000);
    stop(m);
    const std::string ours = "local user " + std::to_string(::getuid());
    EXPECT_EQ(m.out().find("closed a connection of " + ours + " "), std::string::npos) << m.out().substr(0, 4000);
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
    // The connections are opened and greeted one after the other first: a
    // connection left waiting in a full queue may not be taken in before the
    // client's own time-out on a loaded machine. All but two of them send
    // small blocks (the peer's share of the reply budget is two).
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

// GETs whose peer does not read hold one whole block each, two per peer at
// most: the peer's next GET sends small blocks, whole all the same, and once
// the unread ones have gone its GETs send whole blocks again.
TEST(HostilePeers, APeersUnreadGetsHoldTwoWholeBlocksAtMost) {
    HostileSite site;
    Manager m(site, {}, {});
    ASSERT_GT(m.port, 0);
    // A GET of the big file begun on `c`, its status read (with a small
    // receive buffer, for one whose blocks are never read).
    auto start_get = [&](std::unique_ptr<Connection>& c, bool small_buffer) {
        c = std::make_unique<Connection>(m.port);
        if (c->sock < 0) return false;
        if (small_buffer) {
            const int size = 4096;
            ::setsockopt(c->sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        if (!c->read()) return false;
        qrntm::MessagePtr req = qrntm::new_text_message(qrntm::MSG_GET, qrntm::ROUTE_NONE, site.big());
        req->code = 1;
        req->socket = c->sock;
        if (qrntm::send_message(*req, false) != 0) return false;
        qrntm::MessagePtr status = c->read();
        return status && status->code == 0;
    };
    auto blocks_of_a_get = [&] {
        std::unique_ptr<Connection> c;
        std::vector<uint64_t> blocks;
        if (!start_get(c, false)) return blocks;
        while (qrntm::MessagePtr block = c->read()) {
            blocks.push_back(block->size());
            if (block->size() == 0) break;
        }
        return blocks;
    };
    auto total = [](const std::vector<uint64_t>& blocks) {
        uint64_t n = 0;
        for (uint64_t b : blocks) n += b;
        return n;
    };
    auto largest = [](const std::vector<uint64_t>& blocks) {
        return blocks.empty() ? uint64_t{0} : *std::max_element(blocks.begin(), blocks.end());
    };
    std::vector<uint64_t> alone = blocks_of_a_get();
    EXPECT_EQ(total(alone), BIG_FILE);
    EXPECT_EQ(largest(alone), BIG_FILE);
    {
        std::unique_ptr<Connection> unread[2];
        for (auto& c : unread) ASSERT_TRUE(start_get(c, true));
        const std::vector<uint64_t> beside = blocks_of_a_get();
        EXPECT_EQ(total(beside), BIG_FILE);
        EXPECT_LE(largest(beside), qrntm::GET_FREE_BLOCK_SIZE);
    }
    // The unread GETs gone, their blocks are given back.
    EXPECT_TRUE(eventually([&] { return largest(blocks_of_a_get()) == BIG_FILE; }, testing_support::scaled(60s),
                           100ms));
    stop(m);
}

// Requests as large as a message may be, from two addresses at once: what
// they hold while they are read is bounded per peer and in all, the
// legitimate client is answered meanwhile, and every byte and descriptor is
// given back once they are gone. A PUT's data blocks are written as they come,
// so a PUT holds one piece of memory whatever its blocks announce.
TEST(HostilePeers, LargeRequestsBeingReadAreBoundedAndGivenBack) {
    HostileSite site;
    const auto patience = testing_support::scaled(60s);
    Manager m(site, {}, memory_env());
    ASSERT_GT(m.port, 0);
    const pid_t pid = m.proc->pid();
    // Its descriptors before any client came, its memory after one request.
    const size_t idle_fds = open_descriptors(pid);
    ASSERT_LT(info_delay(m.port), std::chrono::hours(1));
    const long idle = rss_kib(pid);
    ASSERT_GT(idle, 0);
    // A peer held 8 of them (512 MiB) before.
    constexpr long bound_kib = 160 * 1024;

    constexpr uint64_t most = QRN_MSG_MAX_PAYLOAD;
    const std::string refused_put = qrntm::text_payload("0 0 0 /nonexistent/folder/file");
    const struct {
        const char* name;
        std::string head;       // what each connection sends before the filler bytes
        uint64_t filler;        // zero bytes sent after it
        const char* logged;     // what the manager says of them, if anything
    } cases[] = {
        // Requests the loop reads, one byte short of whole.
        {"requests one byte short", header_for(qrntm::MSG_ERR, most), most - 1,
         "would pass what requests being read may hold (20000000 bytes per peer, 80000000 in all; local user "},
        // A PUT (refused: its data is read to its end and dropped) whose
        // first block is one byte short.
        {"a PUT's block one byte short",
         header_for(qrntm::MSG_PUT, refused_put.size(), refused_put) + header_for(qrntm::ACK, most), most - 1,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t from = m.out().size();
        std::atomic<long> peak{0};
        std::atomic<bool> watching{true};
        std::thread watch([&] {
            while (watching) {
                peak = std::max(peak.load(), rss_kib(pid));
                std::this_thread::sleep_for(5ms);
            }
        });
        {
            std::vector<std::unique_ptr<LargeSender>> senders;
            for (int i = 0; i < 8; ++i)
                senders.push_back(std::make_unique<LargeSender>(m.port, i % 2 ? "127.0.0.3" : "127.0.0.2", c.head, c.filler));
            // The legitimate client while they send.
            EXPECT_LT(info_delay(m.port), std::chrono::hours(1));
            EXPECT_TRUE(eventually(
                [&] {
                    for (const auto& sd : senders)
                        if (!sd->done()) return false;
                    return true;
                },
                patience, 20ms));
            for (const auto& sd : senders) EXPECT_TRUE(sd->greeted());
            if (c.logged) {
                EXPECT_TRUE(m.proc->wait_for(c.logged, patience, false, from)) << m.out().substr(from);
            }
            EXPECT_LT(info_delay(m.port), std::chrono::hours(1));
            watching = false;
            watch.join();
            EXPECT_LT(peak.load(), idle + bound_kib) << "KiB resident at most while they sent, " << idle << " idle";
        }
        // They are gone: the manager's memory and descriptors come back.
        long after = 0;
        EXPECT_TRUE(eventually(
            [&] {
                after = rss_kib(pid);
                return after <= 2 * idle;
            },
            patience, 100ms))
            << after << " KiB resident after them, " << idle << " KiB when idle";
        EXPECT_TRUE(eventually([&] { return open_descriptors(pid) == idle_fds; }, patience, 50ms))
            << open_descriptors(pid) << " descriptors, " << idle_fds << " when idle";
        EXPECT_LT(info_delay(m.port), std::chrono::hours(1));
        m.drain();
    }
    stop(m);
}
