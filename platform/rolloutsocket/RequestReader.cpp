/*
 * Serves many inbound connections from one thread and hands out the first whose length-prefixed
 * text is complete. NextRequest drives it in rounds: drop late connections, return a whole text if
 * there is one, poll, let read_some advance the ready connections, then let accept_all take new
 * ones. A Connection keeps its partial text, share slot and budget count between rounds and leaves
 * pending_ through drop or by being handed out. Poll results match pending_ by index, which fixes
 * the order of steps in a round, and nothing is locked, so calls must not overlap.
 */
#include "RequestReader.h"

#include "BaseString.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = base::SteadyClock;
using std::chrono::milliseconds;

constexpr std::size_t kHeaderBytes = 10;
// Bytes taken from one connection before the others get their turn.
constexpr std::size_t kReadPerTurn = 1u << 20;
// A large text's buffer is given back to the system once it is handed on.
constexpr std::size_t kLargeText = 1u << 20;
// Refusals of one address are traced at most once in this time.
constexpr auto kRefusalTracePause = std::chrono::seconds(10);

// Negative seconds count as zero. Widening comes before the multiplication, so 3000000 s gives
// 3000000000 ms, which a 32-bit int could not hold.
milliseconds scaled_seconds(int seconds) {
    return milliseconds(BaseString::ScaledMilliseconds(static_cast<std::int64_t>(seconds > 0 ? seconds : 0) * 1000));
}

std::string address_text(const in_addr& a) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

}  // namespace

struct RequestReader::Connection {
    Connection(int f, std::string p, std::string a, std::string k, base::ShareSlot s, const Limits& l)
        : fd(f), peer(std::move(p)), address(std::move(a)), key(std::move(k)), slot(std::move(s)),
          clock(scaled_seconds(l.requestTimeout), scaled_seconds(l.idleTimeout), /*bound_header=*/true) {}
    ~Connection() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
    std::string peer;     // "address:port"
    std::string address;  // "address"
    std::string key;      // the peer as the shares name it
    base::ShareSlot slot;  // given back when the connection is dropped or handed out
    base::RequestClock clock;
    std::string header;
    std::string body;
    std::size_t want = 0;
    bool haveHeader = false;
    bool whole = false;
    // Must match what budget_ counts for this connection, since drop and the hand-over return
    // exactly this amount.
    std::uint64_t held = 0;  // bytes counted against the budget
};

// share_ and budget_ are built from the default limits, so limits_ has to stay declared before
// them in the class.
RequestReader::RequestReader(BaseSocket& listener)
    : listener_(listener), share_(limits_.slots, limits_.sharePercent),
      budget_(limits_.bufferedBytes, limits_.bufferedBytes / 2) {}

// Defined here because destroying pending_ needs the full Connection type, which the header only
// declares.
RequestReader::~RequestReader() = default;

// New time-outs reach only connections accepted afterwards, because each clock takes them when its
// Connection is built. A slot count of 0 becomes 1, and a share outside 1 to 100 becomes 50.
void RequestReader::SetLimits(const Limits& limits) {
    limits_ = limits;
    if (limits_.slots < 1) limits_.slots = 1;
    if (limits_.sharePercent < 1 || limits_.sharePercent > 100) limits_.sharePercent = 50;
    share_.configure(limits_.slots, limits_.sharePercent);
    budget_.configure(limits_.bufferedBytes, limits_.bufferedBytes / 2);
}

// The reader polls fd but neither reads nor closes it. poll keeps reporting a descriptor with
// unread input, so `ready` has to consume it or NextRequest spins.
void RequestReader::SetWakeup(int fd, std::function<void()> ready) {
    wakeupFd_ = fd;
    wakeup_ = std::move(ready);
}

void RequestReader::refuse(const std::string& peer, const std::string& why) {
    const auto now = Clock::now();
    auto it = lastRefusal_.find(peer);
    // A suppressed refusal leaves the stored time alone, so refusals at 0, 4 and 11 s are traced
    // at 0 and 11 s.
    if (it != lastRefusal_.end() && now - it->second < kRefusalTracePause) return;
    if (lastRefusal_.size() > 1024) lastRefusal_.clear();
    lastRefusal_[peer] = now;
    if (report_) report_("accept on port " + std::to_string(listener_.GetLocalPort()) + " : connection from " + peer +
                         " refused : " + why);
}

void RequestReader::give_back(Connection& c, std::uint64_t n) {
    budget_.give_back(c.key, n);
    c.held -= n;
}

// Erasing shifts the later connections down by one, so callers that go on looping afterwards walk
// pending_ from the back.
void RequestReader::drop(std::size_t index, const std::string& why) {
    Connection& c = *pending_[index];
    // Reported before the erase, which destroys c with its peer text, closes the descriptor and
    // returns the slot.
    if (report_) report_("read from " + c.peer + " failed : " + why);
    give_back(c, c.held);
    const bool large = c.body.capacity() >= kLargeText;
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
    if (large) base::release_free_memory();
}

void RequestReader::accept_all() {
    const int lfd = listener_.GetDescriptor();
    // After 64 attempts the loop returns so that connections already accepted get read; poll
    // reports the listener again if more are queued.
    for (int i = 0; i < 64; ++i) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // A signal or a peer that gave up while queued says nothing about the listener. An
            // empty queue ends the loop quietly, and other errors go into lastError_, which makes
            // NextRequest return 1.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                lastError_ = "accept on port " + std::to_string(listener_.GetLocalPort()) + " failed : " +
                             std::strerror(errno);
            return;
        }
        const std::string address = address_text(sa.sin_addr);
        const std::string peer = address + ":" + std::to_string(ntohs(sa.sin_port));
        const std::string key = base::identify_peer(fd).key();
        base::FairShare::Admission a = share_.admit(key);
        if (!a.admitted) {
            ::close(fd);
            if (a.refusal == base::FairShare::Admission::Refusal::cap)
                refuse(key, "the peer holds its share of " + std::to_string(share_.cap()) + " connections");
            else
                refuse(key, "all " + std::to_string(share_.slots()) +
                                " connection slots are taken by peers within their fair share");
            continue;
        }
        if (a.evicted) {
            for (std::size_t j = 0; j < pending_.size(); ++j)
                if (pending_[j]->slot.id() == *a.evicted) {
                    drop(j, base::FairShare::eviction_text(a, key));
                    break;
                }
        }
        pending_.push_back(std::make_unique<Connection>(fd, peer, address, std::move(key), std::move(a.slot), limits_));
    }
}

// Reads what the connection has; marks it whole, or leaves `fd` -1 with the
// reason in `body` when it must be dropped (done by the caller).
void RequestReader::read_some(Connection& c) {
    // Failures are thrown, and both callers turn them into a drop. Returning with `whole` still
    // false means that nothing more has come yet or the turn is used up: about 16 chunks of 64
    // KiB, after which poll reports the rest again.
    std::size_t taken = 0;
    while (!c.whole && taken < kReadPerTurn) {
        char* into;
        std::size_t room;
        if (!c.haveHeader) {
            const std::size_t old = c.header.size();
            // The header is stretched for recv and cut back to what came, so its size stays the
            // number of digits received: with 4 there, room is 6.
            c.header.resize(kHeaderBytes);
            into = c.header.data() + old;
            room = kHeaderBytes - old;
            ssize_t r = ::recv(c.fd, into, room, MSG_DONTWAIT);
            c.header.resize(old + (r > 0 ? static_cast<std::size_t>(r) : 0));
            if (r < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                throw std::runtime_error(std::strerror(errno));
            }
            if (r == 0) throw std::runtime_error(old == 0 ? "connection closed without an answer" : "connection closed inside a text");
            if (old == 0) {
                c.clock.bytes_arrived();
                c.slot.set(base::SlotState::reading);
            }
            taken += static_cast<std::size_t>(r);
            if (c.header.size() < kHeaderBytes) continue;
            // Ten digits reach at most 9999999999, so the sum cannot overflow 64 bits before the
            // limit is checked. "0000000010" gives 10.
            std::uint64_t length = 0;
            for (char d : c.header) {
                if (d < '0' || d > '9') throw std::runtime_error("bad length header");
                length = length * 10 + static_cast<std::uint64_t>(d - '0');
            }
            if (length > BaseSocket::kMaxTextBytes)
                throw std::runtime_error("text of " + std::to_string(length) + " bytes is above the limit of " +
                                         std::to_string(BaseSocket::kMaxTextBytes));
            c.haveHeader = true;
            c.clock.length_known();
            c.want = static_cast<std::size_t>(length);
            // An empty text is finished here. Another pass would ask recv for 0 bytes, get 0 and
            // take that for a close.
            if (c.want == 0) c.whole = true;
            continue;
        }
        // The buffer grows with what arrives, never with what is announced.
        const std::size_t chunk = std::min<std::size_t>(c.want - c.body.size(), 64u * 1024u);
        // The chunk is reserved before the buffer grows. With bufferedBytes at 1024 a peer may
        // hold 512, so an announced 1000 asks for 1000 at once and is dropped before any of its
        // body is read.
        if (!budget_.take(c.key, chunk))
            throw std::runtime_error("the texts being read hold " + std::to_string(budget_.total_held()) +
                                     " bytes already, " + std::to_string(budget_.held(c.key)) + " of them for " +
                                     c.key);
        c.held += chunk;
        const std::size_t old = c.body.size();
        c.body.resize(old + chunk);
        ssize_t r = ::recv(c.fd, c.body.data() + old, chunk, MSG_DONTWAIT);
        const std::size_t got = r > 0 ? static_cast<std::size_t>(r) : 0;
        c.body.resize(old + got);
        // Give back what was reserved but did not come.
        give_back(c, chunk - got);
        // The reservation is settled by now, so a retry after EINTR reserves afresh instead of
        // counting the chunk twice.
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            throw std::runtime_error(std::strerror(errno));
        }
        if (r == 0) throw std::runtime_error("connection closed inside a text");
        taken += got;
        if (c.body.size() == c.want) c.whole = true;
    }
}

void RequestReader::expire(Clock::time_point now) {
    for (std::size_t i = pending_.size(); i-- > 0;) {
        Connection& c = *pending_[i];
        if (c.whole) continue;
        base::RequestClock::Expiry expiry = c.clock.expired(now);
        if (expiry == base::RequestClock::Expiry::none) continue;
        // What came while the owner was busy elsewhere is read before the
        // connection is judged: the peer did send it in time.
        pollfd ready{c.fd, POLLIN, 0};
        if (::poll(&ready, 1, 0) == 1 && (ready.revents & (POLLIN | POLLHUP | POLLERR))) {
            try {
                read_some(c);
            } catch (const std::exception& e) {
                drop(i, e.what());
                continue;
            }
            if (c.whole) continue;
            // Judged again, since the bytes just read may have begun the request or completed its
            // length, which changes the limit that applies.
            expiry = c.clock.expired(now);
        }
        switch (expiry) {
            case base::RequestClock::Expiry::request:
                drop(i, "no whole text within " + std::to_string(limits_.requestTimeout) + " s of its first byte");
                break;
            case base::RequestClock::Expiry::idle:
                if (c.clock.in_request())
                    drop(i, "no whole length within " + std::to_string(limits_.idleTimeout) +
                                " s of its first byte");
                else
                    drop(i, "nothing sent within " + std::to_string(limits_.idleTimeout) + " s");
                break;
            case base::RequestClock::Expiry::none:
                break;
        }
    }
}

int RequestReader::NextRequest(BaseSocket& connection, KVXUnicodeString& peerAddress, KVXUnicodeString& text,
                               int timeout) {
    text.clear();
    lastError_.clear();
    const int lfd = listener_.GetDescriptor();
    if (lfd < 0) {
        lastError_ = "accept failed : not listening";
        return 1;
    }
    // accept_all calls accept4 until the queue is empty, and on a blocking listener that last call
    // would hang.
    base::set_nonblocking(lfd, true);
    const auto end = Clock::now() + scaled_seconds(timeout);
    std::vector<pollfd> polls;
    while (true) {
        auto now = Clock::now();
        expire(now);
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            Connection& c = *pending_[i];
            if (!c.whole) continue;
            // The caller gets a blocking socket and owns it from the attach on; fd becomes -1 so
            // that erasing the entry does not close it.
            base::set_nonblocking(c.fd, false);
            connection.AttachDescriptor(c.fd, c.peer);
            c.fd = -1;
            peerAddress = KVXUnicodeString(c.address);
            const bool large = c.body.capacity() >= kLargeText;
            text = KVXUnicodeString(std::move(c.body));
            give_back(c, c.held);
            pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
            if (large) base::release_free_memory();
            return 0;
        }
        // polls is empty only in the first round, so even a time-out of 0 looks at the sockets
        // once before giving up.
        if (now >= end && !polls.empty()) return 2;

        polls.clear();
        polls.push_back({lfd, POLLIN, 0});
        auto wake = end;
        // None of these is whole, or the loop above would have returned it. The wait ends at the
        // caller's limit or the earliest deadline of a connection, whichever comes first, so that
        // expire runs in time.
        for (const auto& c : pending_) {
            polls.push_back({c->fd, POLLIN, 0});
            wake = std::min(wake, c->clock.due());
        }
        // With 3 connections the listener is entry 0, the connections are 1 to 3 and the wake-up
        // descriptor is 4.
        const std::size_t wakeupAt = polls.size();
        if (wakeupFd_ >= 0) polls.push_back({wakeupFd_, POLLIN, 0});
        const auto left = std::chrono::duration_cast<milliseconds>(wake - now).count();
        // The cast to milliseconds truncates, so one is added: with 1500.6 ms left poll waits
        // 1501, not 1500, which would end just short of the deadline. The cap keeps the value
        // within int.
        const int wait = left <= 0 ? 0 : left > 1000000000 ? 1000000000 : static_cast<int>(left) + 1;
        const int n = ::poll(polls.data(), polls.size(), wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            lastError_ = "accept on port " + std::to_string(listener_.GetLocalPort()) + " failed : " + std::strerror(errno);
            return 1;
        }
        if (n == 0) continue;
        // The callback runs between poll and the reads, so it must not call NextRequest: a changed
        // pending_ would no longer match polls.
        if (wakeupFd_ >= 0 && (polls[wakeupAt].revents & POLLIN) && wakeup_) wakeup_();
        // The connections first (their indexes match the poll list), then new ones.
        for (std::size_t i = pending_.size(); i-- > 0;) {
            // Walking backwards keeps i + 1 right for the remaining entries after a drop.
            // Accepting comes later because new connections have no entry in polls.
            if ((polls[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            try {
                read_some(*pending_[i]);
            } catch (const std::exception& e) {
                drop(i, e.what());
            }
        }
        if (polls[0].revents & (POLLERR | POLLNVAL)) {
            lastError_ = "accept on port " + std::to_string(listener_.GetLocalPort()) + " failed : listening socket error";
            return 1;
        }
        if (polls[0].revents & POLLIN) {
            accept_all();
            // lastError_ was cleared on entry and dropped peers do not set it, so a text here
            // comes from a failed accept.
            if (!lastError_.empty()) return 1;
        }
    }
}
