// The connection loop (monit_clients) and the client table.
//
// One thread polls the listening socket and every connection it may read (a
// connection owned by a worker is left to its worker), greets each new
// connection with an ACK, reads one request at a time and either handles it
// at once or hands the connection to a worker thread. At most 64 sockets are
// open at once (the listening socket and 63 connections, workers' included),
// in at most 400 client slots. One lock (the client lock) guards the socket
// set, the slots and their counters; it is never held while a handler runs or
// while the loop waits or reads.
#pragma once

#include <cstdint>
#include <string>

#include "QRNTMMessage.h"
#include "QRNTMSettings.h"

namespace base {
class MemoryBudget;
}

namespace qrntm {

inline constexpr int MAX_SELECT_SOCKETS = 64;
inline constexpr int MAX_CLIENT_SLOTS = 400;
inline constexpr int MAX_ACCEPT_FAILURES = 10;

struct ClientSlot {
    int pid = 0;              // pid of the last message
    uint32_t worker = 0;      // the worker that owns the connection; 0: the loop reads it
    int socket = -1;          // -1 when free
    int in_use = 0;
    std::string host;         // words of the last message (79, 31, 79 characters)
    std::string platform;
    std::string user;
    int routing = 0;          // 1 while a routing worker relays the connection
    MessagePtr last_message;  // the last message's header fields (its payload is not kept)
    uint32_t peer_ipv4 = 0;   // the peer, host byte order
    std::string peer;
};

// Creates the wake-up pipe of the loop (before the signal handlers that use
// it). 0, or -1.
int init_loop_wakeup();
// Wakes the loop from its wait (async-signal-safe).
void wake_loop();
// Records a signal for the loop, which writes "Received signal %d.\n" and ends
// with status 5 (async-signal-safe).
void loop_signal(int sig);

// Runs the loop on the listening socket until a stop request (0), ten failed
// accept calls in a row, a failing poll or a signal (5).
int monit_clients(int listen_sock, const LoopTimes& times);

// Closes a connection by slot index, or by socket.
void unregister_client(int index);
void unregister_client_from_sock(int sock);

// Sends MSG_STOP "Stop now!" to every connection the loop reads; a
// connection a worker owns is shut down instead, so that no message lands
// inside its stream.
void stop_clients();

// The blocks of the GETs being sent, counted per peer (Request::share_peer)
// and in all: a GET whose block the budget does not take sends smaller
// blocks, which it needs not ask for (GET_FREE_BLOCK_SIZE).
base::MemoryBudget& reply_budget();

// The debug count line's flag (toggled by MSG_INFO with code 1).
bool debug_count();

}  // namespace qrntm
