#include "FairShare.h"
#include "UniqueFd.h"

#include "PeerIo.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace base {

std::string PeerIdentity::key() const {
    // A connection reset before it was looked at has no address left: the
    // kernel names no one for it, and it is the same one peer as every
    // other such, wherever it came from.
    if (address.empty()) return kUnnamedLocalPeer;
    if (!loopback) return address;
    // Any local user may bind any loopback address: the user is the peer.
    // Every loopback peer whose user the kernel does not name is one peer
    // more, never a user's and never root's.
    return uid ? "local user " + std::to_string(*uid) : kUnnamedLocalPeer;
}

bool is_loopback_address(const std::string& numeric) {
    in6_addr v6{};
    if (::inet_pton(AF_INET6, numeric.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    in_addr v4{};
    return ::inet_pton(AF_INET, numeric.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

namespace {

// Both ends of a connection as the kernel's tables key them: the peer's
// endpoint is the local one of the socket we look for.
struct Endpoints {
    int family = 0;  // AF_INET or AF_INET6 of the socket at the other end
    uint8_t peer_addr[16] = {};
    uint8_t own_addr[16] = {};
    uint16_t peer_port = 0, own_port = 0;  // host order
};

std::optional<Endpoints> endpoints_of(int fd) {
    sockaddr_storage own{}, peer{};
    socklen_t len = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0) return std::nullopt;
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
    Endpoints e;
    if (own.ss_family == AF_INET && peer.ss_family == AF_INET) {
        const auto& o = reinterpret_cast<const sockaddr_in&>(own);
        const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
        e.family = AF_INET;
        std::memcpy(e.own_addr, &o.sin_addr, 4);
        std::memcpy(e.peer_addr, &p.sin_addr, 4);
        e.own_port = ntohs(o.sin_port);
        e.peer_port = ntohs(p.sin_port);
        return e;
    }
    if (own.ss_family == AF_INET6 && peer.ss_family == AF_INET6) {
        const auto& o = reinterpret_cast<const sockaddr_in6&>(own);
        const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
        e.own_port = ntohs(o.sin6_port);
        e.peer_port = ntohs(p.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&p.sin6_addr) && IN6_IS_ADDR_V4MAPPED(&o.sin6_addr)) {
            // An IPv4 connection that a v6 socket holds at this end: the
            // client's socket is a v4 one, or a v6 one holding IPv4-mapped
            // addresses, and the kernel keys both by the IPv4 addresses.
            e.family = AF_INET;
            std::memcpy(e.own_addr, o.sin6_addr.s6_addr + 12, 4);
            std::memcpy(e.peer_addr, p.sin6_addr.s6_addr + 12, 4);
        } else {
            e.family = AF_INET6;
            std::memcpy(e.own_addr, o.sin6_addr.s6_addr, 16);
            std::memcpy(e.peer_addr, p.sin6_addr.s6_addr, 16);
        }
        return e;
    }
    return std::nullopt;
}

// An IPv4 address as an IPv6 socket holds it (::ffff:a.b.c.d).
std::array<uint8_t, 16> v4_mapped(const uint8_t* v4) {
    std::array<uint8_t, 16> a{};
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, v4, 4);
    return a;
}

// Whether an address the kernel reports for a socket of `reported_family`
// is `want`, an address of `family`: an IPv6 socket connected to an IPv4
// address holds it IPv4-mapped, and the kernel reports it so.
bool same_address(int reported_family, const void* reported, int family, const uint8_t* want) {
    if (reported_family == family) return std::memcmp(reported, want, family == AF_INET ? 4 : 16) == 0;
    if (reported_family == AF_INET6 && family == AF_INET) return std::memcmp(reported, v4_mapped(want).data(), 16) == 0;
    return false;
}

// Whether a socket in `state` (the kernel's TCP state numbers) is one end of
// a live connection: a time-wait entry (TIME_WAIT, or FIN_WAIT2 once the
// socket is closed) is not, nor a socket still connecting or listening.
bool live_state(unsigned state) {
    switch (state) {
        case 1:   // ESTABLISHED
        case 4:   // FIN_WAIT1
        case 5:   // FIN_WAIT2
        case 8:   // CLOSE_WAIT
        case 9:   // LAST_ACK
        case 11:  // CLOSING
            return true;
        default:
            return false;
    }
}

// Sends one sock_diag request for the TCP sockets of `family` in `states`
// (one bit a state), with `id` naming the socket for an exact lookup; the
// netlink socket to read the kernel's answer from, or -1 when it cannot be
// asked.
int sock_diag_ask(int family, uint32_t states, uint16_t flags, const inet_diag_sockid& id) {
    UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.fd < 0) return -1;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } msg{};
    msg.header.nlmsg_len = sizeof msg;
    msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.header.nlmsg_flags = flags;
    msg.request.sdiag_family = static_cast<uint8_t>(family);
    msg.request.sdiag_protocol = IPPROTO_TCP;
    msg.request.idiag_states = states;
    msg.request.id = id;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof msg))
        return -1;
    return nl.release();
}

// What the kernel's tables say of the socket at the other end: whether they
// found it, and its owner when they name one.
struct Owner {
    bool answered = false;
    std::optional<uint32_t> uid;
};

// Asks the kernel's socket tables (sock_diag) for the one socket whose local
// end is the peer's: no privilege needed, and a single exact lookup. An
// owner is named only for a full socket (its inode is not 0) of a live
// connection whose two ends are the connection's: a client that has closed
// leaves a time-wait or orphaned entry, which the kernel reports with uid 0
// and inode 0, and which names no one.
Owner uid_by_sock_diag(const Endpoints& e) {
    Owner owner;
    inet_diag_sockid id{};
    id.idiag_sport = htons(e.peer_port);
    id.idiag_dport = htons(e.own_port);
    std::memcpy(id.idiag_src, e.peer_addr, sizeof id.idiag_src);
    std::memcpy(id.idiag_dst, e.own_addr, sizeof id.idiag_dst);
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    const UniqueFd nl(sock_diag_ask(e.family, ~0u, NLM_F_REQUEST, id));
    if (nl.fd >= 0) {
        alignas(nlmsghdr) char buf[8192];
        // The kernel answers at once (from its own tables), so a blocking
        // receive does not wait on anything outside.
        const ssize_t n = ::recv(nl.fd, buf, sizeof buf, 0);
        // An exact lookup answers with one message: the socket, or an error
        // (which is also what a kernel without the TCP tables would say).
        const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
        if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            owner.answered = true;
            const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // The answer carries the socket's own family: an IPv6 socket
            // that reached an IPv4 address is found by the IPv4 lookup and
            // reported with its addresses IPv4-mapped.
            if (ntohs(d->id.idiag_sport) == e.peer_port && ntohs(d->id.idiag_dport) == e.own_port &&
                same_address(d->idiag_family, d->id.idiag_src, e.family, e.peer_addr) &&
                same_address(d->idiag_family, d->id.idiag_dst, e.family, e.own_addr) && d->idiag_inode != 0 &&
                live_state(d->idiag_state))
                owner.uid = d->idiag_uid;
        }
    }
    return owner;
}

// The /proc/net/tcp{,6} form of an address and port: the words of the
// address as they lie in memory, then the port.
std::string proc_endpoint(int family, const uint8_t* addr, uint16_t port) {
    std::string text;
    char buf[16];
    const int words = family == AF_INET ? 1 : 4;
    for (int w = 0; w < words; ++w) {
        uint32_t v;
        std::memcpy(&v, addr + 4 * w, 4);
        std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(v));
        text += buf;
    }
    std::snprintf(buf, sizeof buf, ":%04X", static_cast<unsigned>(port));
    return text + buf;
}

// One socket's line of /proc/net/tcp{,6}: the words the lookups below read.
struct ProcRow {
    std::string local, remote, state, uid, inode;
};

// Calls `row` for each line of the table at `path` (its heading skipped)
// until it returns true.
template <typename Row>
void for_each_proc_row(const char* path, Row&& row) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string slot, queues, timer, retransmits, timeout;
        ProcRow r;
        if (!(words >> slot >> r.local >> r.remote >> r.state >> queues >> timer >> retransmits >> r.uid >> timeout >>
              r.inode))
            continue;
        if (row(r)) return;
    }
}

// A decimal uid as the table gives it.
std::optional<uint32_t> proc_uid(const std::string& text) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (!end || *end != '\0' || text.empty()) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// The same from /proc/net/tcp{,6}, where sock_diag is not to be had, by the
// same rule: a line of a live connection with an inode. An IPv6 socket that
// reached an IPv4 address is listed in tcp6, its addresses IPv4-mapped.
std::optional<uint32_t> uid_by_proc(const Endpoints& e) {
    struct Table {
        const char* path;
        std::string local, remote;
    };
    std::vector<Table> tables;
    if (e.family == AF_INET) {
        tables.push_back({"/proc/net/tcp", proc_endpoint(AF_INET, e.peer_addr, e.peer_port),
                          proc_endpoint(AF_INET, e.own_addr, e.own_port)});
        tables.push_back({"/proc/net/tcp6", proc_endpoint(AF_INET6, v4_mapped(e.peer_addr).data(), e.peer_port),
                          proc_endpoint(AF_INET6, v4_mapped(e.own_addr).data(), e.own_port)});
    } else {
        tables.push_back({"/proc/net/tcp6", proc_endpoint(AF_INET6, e.peer_addr, e.peer_port),
                          proc_endpoint(AF_INET6, e.own_addr, e.own_port)});
    }
    std::optional<uint32_t> found;
    for (const Table& t : tables) {
        for_each_proc_row(t.path, [&](const ProcRow& r) {
            if (r.local != t.local || r.remote != t.remote) return false;
            char* end = nullptr;
            const unsigned long st = std::strtoul(r.state.c_str(), &end, 16);
            if (!end || *end != '\0' || !live_state(static_cast<unsigned>(st)) || r.inode == "0") return false;
            found = proc_uid(r.uid);
            return found.has_value();
        });
        if (found) return found;
    }
    return std::nullopt;
}

// The listening sockets of one family on `port` (host order), from the
// kernel's tables: only the listeners are walked. Each with its address and
// owner; false when the tables cannot be asked.
bool listeners_by_sock_diag(int family, uint16_t port,
                            std::vector<std::pair<std::array<uint8_t, 16>, uint32_t>>& out) {
    const UniqueFd nl(sock_diag_ask(family, 1u << 10 /* TCP_LISTEN */, NLM_F_REQUEST | NLM_F_DUMP, {}));
    bool done = false;
    if (nl.fd >= 0) {
        alignas(nlmsghdr) char buf[16384];
        while (!done) {
            ssize_t n = ::recv(nl.fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            bool failed = false;
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
                 h = NLMSG_NEXT(h, n)) {
                if (h->nlmsg_type == NLMSG_DONE) {
                    done = true;
                    break;
                }
                if (h->nlmsg_type == NLMSG_ERROR) {
                    failed = true;
                    break;
                }
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    continue;
                const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                if (ntohs(d->id.idiag_sport) != port || d->idiag_inode == 0) continue;
                std::array<uint8_t, 16> addr{};
                std::memcpy(addr.data(), d->id.idiag_src, family == AF_INET ? 4 : 16);
                out.emplace_back(addr, d->idiag_uid);
            }
            if (failed) break;
        }
    }
    return done;
}

}  // namespace

std::optional<uint32_t> local_listener_uid(int fd) {
    const std::optional<Endpoints> e = endpoints_of(fd);
    if (!e) return std::nullopt;
    const uint8_t any[16] = {};
    {
        // A listener bound to the address itself takes the connection before
        // one on every address (an IPv6 one of which takes IPv4 too).
        std::vector<std::pair<std::array<uint8_t, 16>, uint32_t>> v4, v6;
        const bool asked = (e->family == AF_INET6 || listeners_by_sock_diag(AF_INET, e->peer_port, v4)) &&
                           listeners_by_sock_diag(AF_INET6, e->peer_port, v6);
        if (asked) {
            const size_t width = e->family == AF_INET ? 4 : 16;
            auto& same = e->family == AF_INET ? v4 : v6;
            for (const auto& [addr, uid] : same)
                if (std::memcmp(addr.data(), e->peer_addr, width) == 0) return uid;
            // An IPv6 listener bound to the IPv4 address itself, mapped.
            if (e->family == AF_INET)
                for (const auto& [addr, uid] : v6)
                    if (addr == v4_mapped(e->peer_addr)) return uid;
            for (const auto& [addr, uid] : same)
                if (std::memcmp(addr.data(), any, 16) == 0) return uid;
            for (const auto& [addr, uid] : v6)
                if (std::memcmp(addr.data(), any, 16) == 0) return uid;
            return std::nullopt;
        }
    }
    // Where the tables cannot be asked: the same from /proc/net/tcp{,6}.
    const std::string exact = proc_endpoint(e->family, e->peer_addr, e->peer_port);
    // A listener on every address takes the connection only where none is
    // bound to the address itself; an IPv6 one on every address also takes
    // IPv4 connections.
    const std::string wildcard = proc_endpoint(e->family, any, e->peer_port);
    const std::string wildcard6 = proc_endpoint(AF_INET6, any, e->peer_port);
    const std::string mapped = proc_endpoint(AF_INET6, v4_mapped(e->peer_addr).data(), e->peer_port);
    std::optional<uint32_t> found_exact, found_any;
    for (const bool v6 : {false, true}) {
        const char* table = v6 ? "/proc/net/tcp6" : "/proc/net/tcp";
        if (e->family == AF_INET6 && !v6) continue;
        for_each_proc_row(table, [&](const ProcRow& r) {
            if (r.state != "0A" || r.inode == "0") return false;  // a listening socket, still open
            const bool is_exact = ((e->family == AF_INET6) == v6 && r.local == exact) ||
                                  (v6 && e->family == AF_INET && r.local == mapped);
            const bool is_any = v6 ? r.local == wildcard6 : (e->family == AF_INET && r.local == wildcard);
            if (!is_exact && !is_any) return false;
            if (const auto uid = proc_uid(r.uid)) (is_exact ? found_exact : found_any) = uid;
            return false;
        });
    }
    return found_exact ? found_exact : found_any;
}

std::optional<uint32_t> local_peer_uid(int fd) {
    const std::optional<Endpoints> e = endpoints_of(fd);
    if (!e) return std::nullopt;
    const Owner owner = uid_by_sock_diag(*e);
    // A socket the kernel found names its owner or no one; the whole table
    // is read only where the exact lookup found nothing.
    if (owner.answered) return owner.uid;
    // Where the tables find this end of the connection they work, and the
    // peer's socket is gone (its client closed before we looked): no one,
    // without reading a table that holds every socket of the host (tens of
    // milliseconds with a crowd's time-wait entries, on the accepting loop).
    Endpoints mine = *e;
    std::swap(mine.peer_addr, mine.own_addr);
    std::swap(mine.peer_port, mine.own_port);
    if (uid_by_sock_diag(mine).answered) return std::nullopt;
    return uid_by_proc(*e);
}

PeerIdentity identify_peer(int fd) {
    PeerIdentity id;
    id.address = peer_address(fd);
    id.loopback = is_loopback_address(id.address);
    if (id.loopback) id.uid = local_peer_uid(fd);
    return id;
}

FairShare::FairShare(uint32_t slots, uint32_t cap_percent) { configure(slots, cap_percent); }

void FairShare::configure(uint32_t slots, uint32_t cap_percent) {
    std::lock_guard lock(mutex_);
    slots_ = std::max<uint32_t>(slots, 1);
    const uint64_t c = static_cast<uint64_t>(slots_) * std::min<uint32_t>(cap_percent, 100) / 100;
    cap_ = static_cast<uint32_t>(std::max<uint64_t>(c, 1));
}

std::optional<FairShare::Id> FairShare::victim_locked(const std::string& newcomer) const {
    const uint64_t peers = held_.size() + (held_.count(newcomer) ? 0 : 1);
    // The peer holding the most, as long as it holds more than its fair
    // share: however busy its connections, it gives one up.
    const std::string* peer = nullptr;
    uint32_t most = 0;
    for (const auto& [p, n] : held_)
        if (uint64_t{n} * peers > slots_ && n > most) {
            most = n;
            peer = &p;
        }
    if (!peer) return std::nullopt;
    // Its least active connection: the one idle the longest (since it became
    // idle or its bytes last moved), else the request begun the longest ago,
    // else the reply whose bytes moved the longest ago.
    using Time = std::chrono::steady_clock::time_point;
    std::optional<std::pair<int, Time>> best;
    std::optional<Id> victim;
    for (const auto& [id, s] : slot_) {
        if (s.peer != *peer) continue;
        const std::pair<int, Time> rank = s.state == SlotState::idle      ? std::pair{0, std::max(s.since, s.moved)}
                                          : s.state == SlotState::reading ? std::pair{1, s.since}
                                                                          : std::pair{2, std::max(s.since, s.moved)};
        if (!best || rank < *best) {
            best = rank;
            victim = id;
        }
    }
    return victim;
}

FairShare::Admission FairShare::admit(const std::string& peer) {
    std::lock_guard lock(mutex_);
    Admission a;
    const auto held = held_.find(peer);
    if (held != held_.end() && held->second >= cap_) {
        a.refusal = Admission::Refusal::cap;
        return a;
    }
    if (slot_.size() >= slots_) {
        const std::optional<Id> victim = victim_locked(peer);
        if (!victim) {
            a.refusal = Admission::Refusal::full;
            return a;
        }
        const auto it = slot_.find(*victim);
        a.evicted = *victim;
        a.evicted_peer = it->second.peer;
        a.evicted_peer_held = held_[it->second.peer];
        if (--held_[it->second.peer] == 0) held_.erase(it->second.peer);
        slot_.erase(it);
    }
    a.admitted = true;
    const Id id = next_++;
    const auto now = std::chrono::steady_clock::now();
    slot_.emplace(id, Slot{peer, SlotState::idle, now, now});
    ++held_[peer];
    a.slot = ShareSlot(this, id);
    return a;
}

void FairShare::set_state(Id id, SlotState state) {
    std::lock_guard lock(mutex_);
    const auto it = slot_.find(id);
    if (it == slot_.end() || it->second.state == state) return;
    it->second.state = state;
    it->second.since = std::chrono::steady_clock::now();
}

void FairShare::note_moved(Id id) {
    std::lock_guard lock(mutex_);
    const auto it = slot_.find(id);
    if (it != slot_.end()) it->second.moved = std::chrono::steady_clock::now();
}

void FairShare::release(Id id) {
    std::lock_guard lock(mutex_);
    const auto it = slot_.find(id);
    if (it == slot_.end()) return;
    const auto h = held_.find(it->second.peer);
    if (h != held_.end() && --h->second == 0) held_.erase(h);
    slot_.erase(it);
}

uint32_t FairShare::held(const std::string& peer) const {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(peer);
    return it == held_.end() ? 0 : it->second;
}

uint32_t FairShare::in_use() const {
    std::lock_guard lock(mutex_);
    return static_cast<uint32_t>(slot_.size());
}

uint32_t FairShare::slots() const {
    std::lock_guard lock(mutex_);
    return slots_;
}

uint32_t FairShare::cap() const {
    std::lock_guard lock(mutex_);
    return cap_;
}

std::string FairShare::eviction_text(const Admission& a, const std::string& newcomer) {
    return "All connection slots are taken: closed a connection of " + a.evicted_peer + " (which held " +
           std::to_string(a.evicted_peer_held) + ") to serve " + newcomer;
}

ShareSlot::ShareSlot(ShareSlot&& other) noexcept : share_(other.share_), id_(other.id_), state_(other.state_) {
    other.share_ = nullptr;
}

ShareSlot& ShareSlot::operator=(ShareSlot&& other) noexcept {
    if (this != &other) {
        reset();
        share_ = other.share_;
        id_ = other.id_;
        state_ = other.state_;
        other.share_ = nullptr;
    }
    return *this;
}

ShareSlot::~ShareSlot() { reset(); }

void ShareSlot::set(SlotState state) {
    // A slot starts idle, and only its handle changes its state.
    if (!share_ || state == state_) return;
    state_ = state;
    share_->set_state(id_, state);
}

void ShareSlot::moved() {
    if (share_) share_->note_moved(id_);
}

void ShareSlot::reset() {
    if (share_) share_->release(id_);
    share_ = nullptr;
}

MemoryBudget::MemoryBudget(uint64_t total, uint64_t per_peer) { configure(total, per_peer); }

void MemoryBudget::configure(uint64_t total, uint64_t per_peer) {
    std::lock_guard lock(mutex_);
    total_ = total;
    per_peer_ = per_peer;
}

bool MemoryBudget::take(const std::string& peer, uint64_t n) {
    std::lock_guard lock(mutex_);
    uint64_t& mine = held_[peer];
    // Compared as what is left, so that no sum can wrap round.
    if (n > total_ - std::min(in_use_, total_) || n > per_peer_ - std::min(mine, per_peer_)) {
        if (mine == 0) held_.erase(peer);
        return false;
    }
    mine += n;
    in_use_ += n;
    return true;
}

void MemoryBudget::give_back(const std::string& peer, uint64_t n) {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(peer);
    if (it == held_.end()) return;
    const uint64_t m = std::min(n, it->second);
    it->second -= m;
    in_use_ -= m;
    if (it->second == 0) held_.erase(it);
}

uint64_t MemoryBudget::held(const std::string& peer) const {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(peer);
    return it == held_.end() ? 0 : it->second;
}

uint64_t MemoryBudget::total_held() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

}  // namespace base
