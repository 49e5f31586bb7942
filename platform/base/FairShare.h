// Sharing a daemon's connection slots and read memory fairly among its peers.
//
// One rule for every daemon of the suite:
//   - A peer is the address at the other end; on a loopback address it is the
//     address and the local user owning the connecting socket, so that one
//     user on this host cannot take the daemon from another.
//   - While slots are free, a peer may hold up to its cap (a percentage of
//     the slots). When every slot is taken, a newcomer takes one from the
//     peer holding the most, its own peer if that is the one, as long as that
//     peer holds more than its fair share (the slots divided by the peers,
//     the newcomer's counted in). That peer's connection idle the longest is
//     closed, or else the one whose request has waited longest to be whole; a
//     connection sending a reply is never taken. A peer at or below its fair
//     share keeps its slots, so N peers cannot keep an N+1-th out and a peer
//     that floods only churns its own slots.
//   - The bytes held for requests still being read are bounded in all and per
//     peer (MemoryBudget).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace base {

// Who is at the other end of a connected socket.
struct PeerIdentity {
    std::string address;          // numeric, as peer_address() gives it ("127.0.0.1", "::1")
    std::optional<uint32_t> uid;  // the owner of the connecting socket, for a loopback peer found
    // The peer's name in shares and messages: "127.0.0.1" or "127.0.0.1 uid 65534".
    std::string key() const;
};

// The address of a connected socket's peer and, when that address is a
// loopback one (127.0.0.0/8, ::1, ::ffff:127.x.y.z), the user owning the
// socket at the other end, which the kernel names. An empty address when the
// socket has no peer.
PeerIdentity identify_peer(int fd);
// The owner of the socket at the other end of a connection whose other end
// is on this host, whatever address it used (nullopt for another host, or
// when the kernel does not say).
std::optional<uint32_t> local_peer_uid(int fd);
bool is_loopback_address(const std::string& numeric);

// Where a connection stands, for choosing one to close when the slots run out.
enum class SlotState {
    idle,      // holds no part of a request (since the given time)
    reading,   // a request has begun and is not yet whole (since its first byte)
    replying,  // the daemon is answering or working for it: never taken
};

// The connection slots of one daemon and who holds them. Thread-safe.
class FairShare {
public:
    using Id = uint64_t;

    // slots: the connections the daemon serves at once; cap_percent: the most
    // of them one peer may take while slots are free (at least one).
    explicit FairShare(uint32_t slots, uint32_t cap_percent = 100);
    void configure(uint32_t slots, uint32_t cap_percent);

    struct Admission {
        bool admitted = false;
        Id id = 0;  // the newcomer's, when admitted
        // A connection the caller must close now: its slot went to the
        // newcomer. It is no longer counted (releasing it is harmless).
        std::optional<Id> evicted;
        std::string evicted_peer;
        uint32_t evicted_peer_held = 0;  // what that peer held before
        // Why a newcomer was refused: its peer holds its cap, or every peer
        // holding slots is at or below its fair share.
        enum class Refusal { none, cap, full } refusal = Refusal::none;
    };
    // A new connection of `peer` arrives; it starts idle.
    Admission admit(const std::string& peer);
    void set_state(Id id, SlotState state);
    void release(Id id);

    uint32_t held(const std::string& peer) const;
    uint32_t in_use() const;
    uint32_t slots() const;
    uint32_t cap() const;
    // The share message a daemon logs for an eviction.
    static std::string eviction_text(const Admission& a, const std::string& newcomer);

private:
    struct Slot {
        std::string peer;
        SlotState state = SlotState::idle;
        std::chrono::steady_clock::time_point since;
    };
    std::optional<Id> victim_locked(const std::string& newcomer) const;

    mutable std::mutex mutex_;
    uint32_t slots_ = 1;
    uint32_t cap_ = 1;
    Id next_ = 1;
    std::unordered_map<Id, Slot> slot_;
    std::map<std::string, uint32_t> held_;
};

// Bytes held for requests being read, bounded in all and per peer. Thread-safe.
class MemoryBudget {
public:
    MemoryBudget(uint64_t total, uint64_t per_peer);
    void configure(uint64_t total, uint64_t per_peer);
    // Counts n more bytes for the peer; false (and nothing counted) when either
    // bound would be passed.
    bool take(const std::string& peer, uint64_t n);
    void give_back(const std::string& peer, uint64_t n);
    uint64_t held(const std::string& peer) const;
    uint64_t total_held() const;

private:
    mutable std::mutex mutex_;
    uint64_t total_ = 0, per_peer_ = 0, in_use_ = 0;
    std::map<std::string, uint64_t> held_;
};

}  // namespace base
