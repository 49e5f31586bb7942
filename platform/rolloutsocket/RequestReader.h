// Reading whole requests on a listening socket without letting one peer hold
// up another.
//
// The reader accepts every connection that arrives, reads each one's text
// (the 10-digit length and its bytes, as BaseSocket frames it) in a buffer of
// its own without ever blocking on it, and hands out a connection only once
// its text is whole. A connection that sends nothing is closed at the idle
// time-out, and so is one whose 10-digit length is not whole within the idle
// time-out of its first byte; once the length is whole, the text must be
// whole within the request time-out counted from its first byte.
//
// A peer is the address at the other end and, on any loopback address, the
// local user owning the connecting socket alone ("local user 65534"). The
// slots are shared among peers (base::FairShare): while some are free a peer
// holds at most its share of them; when all are taken, a newcomer takes the
// slot of the longest idle (else the longest reading) connection of the peer
// holding the most, as long as that peer holds more than its fair share. The bytes
// buffered for the texts being read are bounded in all and per peer (to half
// of that). A connection dropped on any of these grounds is closed and
// reported through the drop callback with a text that names it ("read from
// 127.0.0.1:40112 failed : ...").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BaseSocket.h"
#include "FairShare.h"
#include "PeerIo.h"

class RequestReader {
public:
    struct Limits {
        int requestTimeout = 900;  // seconds from the first byte of a text (scaled for tests)
        int idleTimeout = 30;      // seconds a connection may stay without a byte or take over its length (scaled)
        std::uint32_t slots = 64;  // connections being read at once
        std::uint32_t sharePercent = 50;                     // of the slots, per peer while some are free
        std::uint64_t bufferedBytes = 256u * 1024u * 1024u;  // of all texts being read; half per peer
    };

    // Reads on `listener`, which must outlive the reader.
    explicit RequestReader(BaseSocket& listener);
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    void SetLimits(const Limits& limits);
    const Limits& GetLimits() const noexcept { return limits_; }
    // Called with the reason of every dropped or refused connection.
    void SetDropReport(std::function<void(const std::string&)> report) { report_ = std::move(report); }

    // A descriptor the reader waits on beside its connections (a worker
    // pool's event, say), and what to run on the reader's thread when it
    // turns readable. -1 waits on none.
    void SetWakeup(int fd, std::function<void()> ready);

    // Waits at most `timeout` seconds (scaled) for a whole text. 0: `text`
    // holds it, `connection` its (blocking) connection and `peerAddress` the
    // peer's address; 1: the listening socket failed (its error text in
    // LastError); 2: no text was whole within the time.
    int NextRequest(BaseSocket& connection, KVXUnicodeString& peerAddress, KVXUnicodeString& text, int timeout);

    // Connections being read now.
    std::size_t Pending() const noexcept { return pending_.size(); }
    // Bytes buffered for the texts being read now.
    std::uint64_t BufferedBytes() const { return budget_.total_held(); }
    const std::string& LastError() const noexcept { return lastError_; }

private:
    struct Connection;
    void accept_all();
    void read_some(Connection& c);
    void drop(std::size_t index, const std::string& why);
    void expire(base::SteadyClock::time_point now);
    void refuse(const std::string& peer, const std::string& why);
    void give_back(Connection& c, std::uint64_t n);

    BaseSocket& listener_;
    Limits limits_;
    base::FairShare share_;
    base::MemoryBudget budget_;
    std::vector<std::unique_ptr<Connection>> pending_;
    std::function<void(const std::string&)> report_;
    int wakeupFd_ = -1;
    std::function<void()> wakeup_;
    std::map<std::string, base::SteadyClock::time_point> lastRefusal_;
    std::string lastError_;
};
