// The byte formats exchanged by the ends of a KVXRelayProxy tunnel, between an
// application and a proxy end, and written to the capture file.
//
// All integers are 4-byte little-endian; a port travels as 4 bytes; 8-byte
// counters are two little-endian words, low word first; fixed text fields are
// NUL-padded. The parsers work on bytes alone (what has arrived so far) and
// tell how many bytes a complete item took, so a reader can gather an item
// across several receives; the socket readers and writers are below them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace proxy {

// --- ForwardHeader: hostLength (1, 0 refused), host, port (4) ---------------
constexpr size_t kForwardHostCapacity = 256;  // the readers' host buffer, NUL included

// Result of a parser: the bytes the item took (> 0), 0 when more bytes are
// needed, -1 when the bytes can never form the item.
using ParseResult = int;

// Fills `host` (a zeroed buffer of kForwardHostCapacity bytes) and `port`.
ParseResult ParseForwardHeader(const uint8_t* data, size_t length, char* host, int32_t* port);
std::string EncodeForwardHeader(std::string_view host, int32_t port);  // host of 1 to 255 bytes

// --- TunnelHeader: plain port (4), or four 0x2A bytes then the port --------
constexpr uint8_t kProcessingMark = 0x2A;
ParseResult ParseTunnelHeader(const uint8_t* data, size_t length, int32_t* port, bool* processing);
std::string EncodeTunnelHeader(int32_t port, bool processing);

// --- Keep-alive byte ---------------------------------------------------------
constexpr uint8_t kKeepAliveByte = 'K';

// --- ChunkHeader: status (1: '0' or 'Z'), length (4) -------------------------
constexpr uint8_t kChunkPlain = '0';
constexpr uint8_t kChunkProcessed = 'Z';
constexpr size_t kChunkHeaderSize = 5;
// The largest chunk either end takes or sends.
constexpr int32_t kMaxChunkLength = 1 << 20;
// Takes any status and length; ChunkHeaderValid says whether they may be used.
ParseResult ParseChunkHeader(const uint8_t* data, size_t length, uint8_t* status, int32_t* chunkLength);
bool ChunkHeaderValid(uint8_t status, int32_t chunkLength);
std::array<uint8_t, kChunkHeaderSize> EncodeChunkHeader(uint8_t status, int32_t chunkLength);

// --- Connection data: hostLength (1), host, peerPort (4), targetPort (4) -----
struct ConnectionData {
    std::string host;
    int32_t peerPort = 0;
    int32_t targetPort = 0;
};
ParseResult ParseConnectionData(const uint8_t* data, size_t length, ConnectionData* out);
std::string EncodeConnectionData(const ConnectionData& data);

// --- ConnectionId: a 40-byte NUL-padded text ----------------------------------
constexpr size_t kConnectionIdSize = 40;
struct ConnectionId {
    std::array<char, kConnectionIdSize> bytes{};
    ConnectionId() { Set("?"); }
    // Copies at most 39 characters and fills the rest with NUL.
    void Set(std::string_view text);
    std::string Text() const;  // up to the first NUL
    bool operator==(const ConnectionId& other) const { return bytes == other.bytes; }  // all 40 bytes
};
// host (at most its first 16 characters), then ":%05d:%05d-%010d" of port,
// target port and the process counter, which grows by one per identifier.
ConnectionId BuildConnectionId(std::string_view host, int port, int targetPort);
// Sets the counter back to 0 (tests only).
void ResetConnectionIdCounter();

// --- Keep-alive engine commands ----------------------------------------------
enum KaCode : uint8_t {
    KA_ASK_OPEN = 1,
    KA_ASK_CONNECT = 2,
    KA_ASK_RECONNECT = 3,
    KA_ASK_CLOSE = 4,
    KA_KEEP_ALIVE = 5,
    KA_OPEN_ACK = 100,
    KA_CONNECT_ACK = 101,
    KA_RECONNECT_ACK = 102,
};

// Where a command is read: its first bytes on a newly accepted connection
// (KA_ASK_RECONNECT then carries the byte counters) or on a control
// connection or data link (KA_ASK_RECONNECT holds the tube id alone).
enum class KaContext { NewConnection, Established };

// The bytes of a command in all, code included (5, 45, 57 or 41, ...); -1 for
// a code with no command.
int KaCommandSize(uint8_t code, KaContext context);

struct KaCommand {
    uint8_t code = 0;
    int32_t port = 0;         // KA_ASK_OPEN: the control's port; KA_ASK_CONNECT: the target port
    ConnectionId id;          // the control or data tube id of the codes that carry one
    uint64_t bytesSent = 0;   // KA_ASK_RECONNECT, new connection form
    uint64_t bytesReceived = 0;
};
ParseResult ParseKaCommand(const uint8_t* data, size_t length, KaContext context, KaCommand* out);
std::string EncodeKaCommand(const KaCommand& command, KaContext context);

// A reconnection is taken when the remote "bytes sent" equals the local
// "bytes received" and the remote "bytes received" equals the local "bytes sent".
bool ReconnectCountersMatch(uint64_t remoteSent, uint64_t remoteReceived, uint64_t localSent, uint64_t localReceived);

// --- Capture records ------------------------------------------------------------
enum CaptureType : uint8_t {
    CAPTURE_NEW_CONNECTION = 1,    // "New connection": slot, target port
    CAPTURE_CLOSE_CONNECTION = 2,  // "Close connection": slot
    CAPTURE_CLIENT_MESSAGE = 3,    // "Client message": slot, length, the bytes written to the target
    CAPTURE_SERVER_MESSAGE = 4,    // "Server message": slot, length, the bytes written to the client
};

// --- Socket writer --------------------------------------------------------------
// Sends the whole command with SendAll of the blocking layer (false on failure).
bool WriteKaCommand(int sock, const KaCommand& command, KaContext context);

}  // namespace proxy
