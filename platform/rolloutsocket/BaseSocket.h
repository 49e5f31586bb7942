// The rollout agent's socket library: TCP over IPv4 for whole texts and raw
// file bytes.
//
// One text on the stream is its length as exactly 10 ASCII digits followed
// by that many bytes; a reader refuses a length above 64 MiB. The empty text
// (length 0) is a text, distinct from a connection closed without one. Raw
// bytes (after a "ReadOk" answer) end where the writer closes.
//
// Every time-out is in seconds (shortened by ROLLOUT_TEST_TIME_SCALE, see
// BaseString.h). Operations return 0 for success unless said
// otherwise; BaseSocketGetLastError gives the text of the last failure, which
// begins with the operation and the peer ("connect to 127.0.0.1:3000 failed :
// Connection refused"). Every socket is close-on-exec; SIGPIPE is ignored
// and sends use MSG_NOSIGNAL.
//
// ROLLOUT_TEST_OWN_HOST ("name,address") fixes the own host name and address
// (GetHostName, GetHostAddress) and what that name resolves to; listeners
// then bind that address. Tests set it to a loopback address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include "KVXUnicodeString.h"

class BaseSocket {
public:
    static constexpr std::uint32_t kMaxTextBytes = 64u * 1024u * 1024u;

    BaseSocket();
    ~BaseSocket();
    BaseSocket(BaseSocket&& other) noexcept;
    BaseSocket& operator=(BaseSocket&& other) noexcept;
    BaseSocket(const BaseSocket&) = delete;
    BaseSocket& operator=(const BaseSocket&) = delete;

    // Connects to host (a name or an IPv4 address) and port. The blocking
    // form gives up after the blocking connect time-out (75 s unless set);
    // the other after `timeout` seconds. `address`, when given, receives the
    // peer's address text.
    int OpenConnectionToServer(const KVXUnicodeString& host, int port, KVXUnicodeString* address = nullptr);
    int OpenConnectionToServerNonBlocking(const KVXUnicodeString& host, int port, int timeout,
                                          KVXUnicodeString* address = nullptr);
    // Writes one text (at most 64 MiB), within the write time-out.
    int WriteToBaseSocket(const std::string& text);
    // Reads one text, waiting at most `timeout` seconds for all of it.
    int ReadFromBaseSocketNonBlocking(KVXUnicodeString& text, int timeout);
    // Raw bytes, no framing; -1 on failure.
    int WriteBinaryFileToBaseSocket(const char* bytes, std::int64_t count);
    int CloseBaseSocket();
    // Closes with a reset (SO_LINGER 0) instead of an orderly end, so that
    // the peer cannot take cut raw bytes for a whole file.
    int AbortBaseSocket();

    // Listens on port (the second argument is unused, 0) with the backlog.
    int OpenServerSocket(int port, int unused, int backlog);
    // 0: a connection was accepted into `connection` with the peer's address
    // in `peerAddress`; 1: error; 2: nothing arrived within `timeout` seconds.
    int AcceptConnectionFromClientWithTimeOut(BaseSocket& connection, KVXUnicodeString& peerAddress, int timeout,
                                              int unused);

    // The own host name (no address given), or the name of an address.
    int GetHostName(KVXUnicodeString& name, const KVXUnicodeString* address = nullptr);
    // The IPv4 address text of a host name (or of an address text).
    int GetHostAddress(KVXUnicodeString& address, const KVXUnicodeString& name);

    // For a connection whose peer is on this host: the uid owning the socket
    // at the other end, as the kernel names it; nullopt otherwise.
    std::optional<uid_t> GetPeerUid() const;
    // The port a listener or connection is bound to (0 when none).
    int GetLocalPort() const;

    const std::string& BaseSocketGetLastError() const noexcept { return lastError_; }
    // "address:port" of the peer of a connection ("port N" for a listener).
    const std::string& GetPeerText() const noexcept { return peer_; }
    bool IsOpen() const noexcept { return fd_ >= 0; }
    int GetDescriptor() const noexcept { return fd_; }
    // Takes over a connected descriptor (tests, socket pairs).
    void AttachDescriptor(int fd, std::string peer = "peer");

    // Settable time-outs (seconds), shared by every socket.
    static void SetBlockingConnectTimeOut(int seconds);
    static int GetBlockingConnectTimeOut();
    static void SetWriteTimeOut(int seconds);

private:
    int connect_to(const KVXUnicodeString& host, int port, int timeout, KVXUnicodeString* address);
    int fail(const std::string& what, int err);
    int fail_text(const std::string& what, const std::string& why);
    bool write_all(const char* data, size_t size, const std::string& what);

    int fd_ = -1;
    std::string peer_;  // "address:port" of the peer, or "port N" of a listener
    std::string lastError_;
};
