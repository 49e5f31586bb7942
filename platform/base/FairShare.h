// Sharing a daemon's connection slots and read memory fairly among its peers.
//
// One rule for every daemon of the suite:
//   - A peer is the address at the other end. Every loopback address
//     (127.0.0.0/8, ::1 and their IPv4-mapped forms) is this one host, and
//     any local user may bind any of them, so a loopback peer is the local
//     user owning the connecting socket alone, whatever address it used: one
//     user on this host is one peer, and cannot take the daemon from another.
//     The user is named only from the kernel's entry for a live socket of
//     that very connection. A client that has closed before the daemon looks
//     leaves a time-wait or orphaned entry, which the kernel gives as uid 0
//     and inode 0: it names no one. Such a peer is never the daemon's own
//     user, nor root, nor any other user (a check that depends on the user
//     refuses it), and all of them together are one peer of their own, so
//     that closing early neither borrows another user's share nor makes more
//     shares.
//   - While slots are free, a peer may hold up to its cap (a percentage of
//     the slots). When every slot is taken, a newcomer takes one from the
//     peer holding the most, its own peer if that is the one, as long as that
//     peer holds more than its fair share (the slots divided by the peers,
//     the newcomer's counted in). That peer gives up its least active
//     connection: the one idle the longest, else the one whose request has
//     waited longest to be whole, else the reply whose bytes moved longest
//     ago. Being busy protects a connection only up to the fair share: a
//     peer at or below it keeps its slots, so N peers cannot keep an N+1-th
//     out, a peer that floods only churns its own slots, and a peer above it
//     gives up slots however busy they are.
//   - A daemon holds each slot through a ShareSlot, which gives it back when
//     it goes, and tells it where the connection stands (SlotState) and when
//     its bytes move; it never decides alone who keeps a slot.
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

// The one peer that every peer the kernel names no owner for counts as: a
// loopback peer whose user is not named, and a connection reset before its
// peer was looked at (no address left).
inline constexpr const char* kUnnamedLocalPeer = "an unnamed local peer";

// Who is at the other end of a connected socket.
struct PeerIdentity {
    std::string address;    // numeric, as peer_address() gives it ("127.0.0.1", "::1")
    bool loopback = false;  // the address is one of this host's loopback ones
    // The owner of the connecting socket, for a loopback peer whose live
    // socket the kernel names; nullopt is no one (never uid 0, never the
    // daemon's own user).
    std::optional<uint32_t> uid;
    // The peer's name in shares and messages: "10.1.2.3" for another host,
    // "local user 65534" for a loopback one (whatever its address), and
    // kUnnamedLocalPeer for every loopback one whose user is not named and
    // for one with no address (it was reset before the look).
    std::string key() const;
};

// The address of a connected socket's peer and, when that address is a
// loopback one (127.0.0.0/8, ::1, ::ffff:127.x.y.z), the user owning the
// socket at the other end, which the kernel names. An empty address when the
// socket has no peer.
PeerIdentity identify_peer(int fd);
// The owner of the socket at the other end of a connection whose other end
// is on this host, whatever address it used: named only from the kernel's
// entry for a full socket (inode not 0) of a live connection whose two ends
// are this one's. nullopt, no one, for another host, for a client that has
// closed (its time-wait or orphaned entry has uid 0 and inode 0), and when
// the kernel does not say.
std::optional<uint32_t> local_peer_uid(int fd);
// For a connection this process made to a server on this host: the owner of
// the socket listening at the address and port it reached (one bound to
// that address, else one on every address), which, unlike the server's end
// of the connection, is there before the server accepts and after it
// closes. nullopt when no open listener is listed.
std::optional<uint32_t> local_listener_uid(int fd);
bool is_loopback_address(const std::string& numeric);

// Where a connection stands, for choosing one to close when the slots run out.
// The daemon waiting for the peer's bytes is reading, never replying, however
// long the request; a reply the peer does not take is replying with no bytes
// moving, and so the least active reply.
enum class SlotState {
    idle,      // holds no part of a request (ranked from when it became idle or its bytes last moved)
    reading,   // a request has begun and is not yet whole (from its first byte)
    replying,  // the daemon is answering or working for it (from its bytes' last move)
};

class FairShare;

// A connection's slot in a FairShare, given back when the handle goes, is
// reset or is assigned over. Move-only; an empty handle holds no slot. The
// handle must not outlive its share. Its calls are as thread-safe as the
// share's.
class ShareSlot {
public:
    ShareSlot() = default;
    ShareSlot(ShareSlot&& other) noexcept;
    ShareSlot& operator=(ShareSlot&& other) noexcept;
    ShareSlot(const ShareSlot&) = delete;
    ShareSlot& operator=(const ShareSlot&) = delete;
    ~ShareSlot();

    explicit operator bool() const noexcept { return share_ != nullptr; }
    // The slot's number in its share (0: none), to find the connection an
    // admission names as evicted.
    uint64_t id() const noexcept { return share_ ? id_ : 0; }
    // Where the connection stands now; setting the state it is in already
    // keeps its time (a request is ranked from its first byte) and costs no
    // lock, so a daemon may report it at every turn.
    void set(SlotState state);
    // The connection's bytes moved just now, either way.
    void moved();
    // Gives the slot back now.
    void reset();

private:
    friend class FairShare;
    ShareSlot(FairShare* share, uint64_t id) : share_(share), id_(id) {}
    FairShare* share_ = nullptr;
    uint64_t id_ = 0;
    SlotState state_ = SlotState::idle;  // as last set through this handle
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
        ShareSlot slot;  // the newcomer's, when admitted (it starts idle)
        // A connection the caller must close now (by its ShareSlot::id): its
        // slot went to the newcomer. It is no longer counted, and its handle
        // gives nothing back.
        std::optional<Id> evicted;
        std::string evicted_peer;
        uint32_t evicted_peer_held = 0;  // what that peer held before
        // Why a newcomer was refused: its peer holds its cap, or every peer
        // holding slots is at or below its fair share.
        enum class Refusal { none, cap, full } refusal = Refusal::none;
    };
    // A new connection of `peer` arrives.
    Admission admit(const std::string& peer);

    uint32_t held(const std::string& peer) const;
    uint32_t in_use() const;
    uint32_t slots() const;
    uint32_t cap() const;
    // The share message a daemon logs for an eviction.
    static std::string eviction_text(const Admission& a, const std::string& newcomer);

private:
    friend class ShareSlot;
    void set_state(Id id, SlotState state);
    void note_moved(Id id);
    void release(Id id);

    struct Slot {
        std::string peer;
        SlotState state = SlotState::idle;
        std::chrono::steady_clock::time_point since;  // entered its state
        std::chrono::steady_clock::time_point moved;  // its bytes last moved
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
