// The proxy's two socket layers over POSIX sockets: the blocking layer of the
// relay modes and the non-blocking layer of the keep-alive engine. Sockets are
// plain descriptors (-1: none), all close-on-exec. Failed calls record the
// Windows Sockets code of their error (LastError), 0 after a call that
// succeeded; name resolution and connections fail quietly and the caller
// traces.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <string>
#include <vector>

namespace proxy {

// The text of a Windows Sockets error code, nullptr for a code with no text.
const char* SocketErrorText(int code);
// The code of the last failed call (0 after one that succeeded) and its text
// ("" when the code has none).
int LastError();
const char* LastErrorText();
void SetLastError(int code);

// Ignores SIGPIPE (sends use MSG_NOSIGNAL as well) and raises the open-file
// soft limit to the hard limit. Returns the soft limit now in force.
uint64_t PrepareProcess();

// Listeners bind all local addresses, or the IPv4 address in
// KVXProxyListenAddress when that is set.
void SetListenAddress(const char* address);  // nullptr or "": all addresses

// The peers the keep-alive modes accept: loopback addresses (127.0.0.0/8),
// and the IPv4 addresses of KVXProxyAllowedPeers (dotted addresses separated
// by ","). Returns the items that are no address, for the caller to report.
std::vector<std::string> SetAllowedPeers(const char* list);
bool PeerAllowed(uint32_t address);  // network order
std::string AddressText(uint32_t address);

// Resolves an IPv4 host name (first address), in network order.
bool ResolveHost(const char* host, uint32_t* address);
// The address of a host written as an IPv4 address, which needs no lookup.
bool NumericAddress(const std::string& host, uint32_t* address);
// ResolveHost for a worker thread: the Windows Sockets code of a failure
// goes to *code, and no state of the layer is touched.
bool LookupHost(const std::string& host, uint32_t* address, int* code);

void CloseSocket(int& sock);  // closes and sets -1

namespace blocking {

// Settings of the layer (seconds): how long ReadWithin waits for data, how
// long a send may make no progress, how long a connect may take.
void SetReadTimeout(int seconds);
int ReadTimeout();
void SetSendTimeout(int seconds);
void SetConnectTimeout(int seconds);

// A listening socket on `port` (backlog SOMAXCONN), or -1.
int OpenListener(int port);
// Accepts one connection (-1 on failure). With localOnly, a connection whose
// local address is not 127.0.0.1 is closed and fails. The socket gets
// no-delay, no linger and the send time-out.
int AcceptClient(int listener, bool localOnly);
// The same without the local test; also gives the client's IPv4 address
// (network order).
int AcceptClientFrom(int listener, uint32_t* address);
// Resolves host, connects within the connect time-out, sets the options of
// AcceptClient. -1 on failure.
int ConnectTo(const char* host, int port);
// The same in two steps, for a loop that must not wait: the first resolves
// and issues the connect (a non-blocking socket with the options above, or
// -1 on failure), which a relay may use at once (its writes wait); the
// second, called as often as needed, tells 0 (connected: the socket is made
// blocking with the options above), 2 (still under way) or 1 (failed: the
// socket is closed and set to -1).
int StartConnectTo(const char* host, int port);
// The first step for an address already resolved (network order).
int StartConnectToAddress(uint32_t address, int port);
int FinishConnect(int& sock);
int ConnectTimeout();  // seconds
// Waits until readable within the read time-out, then reads once at most
// capacity bytes. The count (> 0), or -1 on a time-out, an error or a close.
long ReadWithin(int sock, void* buffer, size_t capacity);
// Reads exactly `length` bytes, gathered within the read time-out for the
// whole. false on a time-out, an error or a close.
bool ReadExactWithin(int sock, void* buffer, size_t length);
// The same with the end of the wait given, for an item read in parts.
bool ReadExactBefore(int sock, void* buffer, size_t length, std::chrono::steady_clock::time_point end);
// Sends until every byte is gone; a send that fails or makes no progress
// within the send time-out is a failure.
bool SendAll(int sock, const void* data, size_t length);

}  // namespace blocking

namespace nonblocking {

// A listener as above with a backlog of 65536.
int OpenListener(int port);
// Accepts one connection and makes it non-blocking (no local test); the
// second form also gives the peer's IPv4 address (network order).
int AcceptClient(int listener);
int AcceptClient(int listener, uint32_t* address);
// A non-blocking socket with a connect issued through CompleteConnect; -1 only
// when no socket could be made. `result` receives CompleteConnect's result.
int StartConnect(const char* host, int port, int* result);
// 0: connected (no-delay and no linger set); 2: under way; 1: failed (when
// the name does not resolve the socket is closed and set to -1). Calling it
// again on the same socket polls an unfinished connect.
int CompleteConnect(int& sock, const char* host, int port);
// One read when the socket is readable at once: the count (> 0), or -1 when
// it is not readable, on an error, or when the read returns nothing.
long PollRead(int sock, void* buffer, size_t capacity);
// Zero-wait: true when the socket is not readable, or a one-byte peek gives
// nothing (the peer closed) or fails.
bool PeerClosed(int sock);
// Sends until all is gone or a send fails: 0 all sent, 2 the send would block,
// 1 any other failure; `sent` receives the count in every case.
int SendSome(int sock, const void* data, size_t length, size_t* sent);
// Waits up to `milliseconds` for readability of the set (events POLLIN are
// set by the call); the number of ready sockets, 0 on a time-out, -1 on failure.
int WaitReadable(std::vector<pollfd>& set, int milliseconds);
// The same for the events each entry asks for (POLLIN, POLLOUT or both).
int WaitReady(std::vector<pollfd>& set, int milliseconds);

}  // namespace nonblocking

}  // namespace proxy
