// Reading whole requests on a listening socket without letting one peer hold
// up another.
//
// The reader accepts every connection that arrives, reads each one's text
// (the 10-digit length and its bytes, as BaseSocket frames it) in a buffer of
// its own without ever blocking on it, and hands out a connection only once
// its text is whole. A text must be whole within the request time-out
// counted from its first byte; a connection that sends nothing is closed at
// the idle time-out; one peer address holds at most its share of the
// connection slots, and the bytes buffered for the texts being read are
// bounded (in all, and per address to half of that). A connection dropped on
// any of these grounds is closed and reported through the drop callback with
// a text that names the peer ("read from 127.0.0.1:40112 failed : ...").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BaseSocket.h"
#include "PeerIo.h"

class RequestReader {
public:
    struct Limits {
        int requestTimeout = 900;  // seconds from the first byte of a text (scaled for tests)
        int idleTimeout = 30;      // seconds a connection may stay without a byte (scaled)
        std::uint32_t slots = 64;  // connections being read at once
        std::uint32_t sharePercent = 50;                     // of the slots, per peer address
        std::uint64_t bufferedBytes = 256u * 1024u * 1024u;  // of all texts being read; half per address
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

    // Waits at most `timeout` seconds (scaled) for a whole text. 0: `text`
    // holds it, `connection` its (blocking) connection and `peerAddress` the
    // peer's address; 1: the listening socket failed (its error text in
    // LastError); 2: no text was whole within the time.
    int NextRequest(BaseSocket& connection, KVXUnicodeString& peerAddress, KVXUnicodeString& text, int timeout);

    // Connections being read now.
    std::size_t Pending() const noexcept { return pending_.size(); }
    const std::string& LastError() const noexcept { return lastError_; }

private:
    struct Connection;
    void accept_all();
    void read_some(Connection& c);
    void drop(std::size_t index, const std::string& why);
    void expire(base::SteadyClock::time_point now);
    void refuse(const std::string& address, const std::string& why);
    bool take_bytes(Connection& c, std::size_t n);

    BaseSocket& listener_;
    Limits limits_;
    base::PeerShare share_;
    std::vector<std::unique_ptr<Connection>> pending_;
    std::map<std::string, std::uint64_t> bytesOf_;  // buffered per address
    std::uint64_t bytes_ = 0;
    std::function<void(const std::string&)> report_;
    std::map<std::string, base::SteadyClock::time_point> lastRefusal_;
    std::string lastError_;
};
