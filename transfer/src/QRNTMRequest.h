// One request as the connection loop hands it to its handler: the message and
// what the loop knows of its connection.
#pragma once

#include <cstdint>
#include <string>

#include "QRNTMAccess.h"
#include "QRNTMMessage.h"

namespace qrntm {

struct Request {
    MessagePtr msg;          // the request; the handler takes it over
    int slot = -1;           // index of its client slot
    int sock = -1;           // its connection
    uint32_t peer_ipv4 = 0;  // the peer's address, host byte order
    std::string peer;        // the same as dotted text
    std::string share_peer;  // the peer as the shares count it ("10.1.2.3", "local user 1000")
    // The slot's words when the request was read (host, platform, user of the
    // last message, cut to 79, 31 and 79 characters).
    std::string host, platform, user;

    bool from_loopback() const noexcept { return peer_ipv4 == LOOPBACK_IPV4; }
};

}  // namespace qrntm
