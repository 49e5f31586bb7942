/*
 * Converts the tunnel's headers, connection data, identifiers and commands to and from bytes. The
 * parsers keep no state: a caller passes everything gathered so far, calls again with more after a
 * 0, and finds the outputs filled only when the result is positive. Encoders return the bytes to
 * send, and only WriteKaCommand touches a socket. The one piece of shared state is the identifier
 * counter.
 */
#include "ProxyFormats.h"

#include "ByteOrder.h"
#include "ProxySockets.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace proxy {

namespace {

// Unsigned, so it wraps to 0 after 4294967295, a value that still fits the ten digits of an
// identifier.
uint32_t g_idCounter = 0;

void append_u32(std::string& out, uint32_t v) {
    char b[4];
    base::store_u32le(b, v);
    out.append(b, 4);
}

void append_u64(std::string& out, uint64_t v) {
    char b[8];
    base::store_u64le(b, v);
    out.append(b, 8);
}

// The cast keeps the bit pattern, so FF FF FF FF loads as -1. Callers must expect negative ports
// and lengths from the wire.
int32_t load_i32(const uint8_t* p) { return static_cast<int32_t>(base::load_u32le(p)); }

}  // namespace

ParseResult ParseForwardHeader(const uint8_t* data, size_t length, char* host, int32_t* port) {
    if (length < 1) return 0;
    size_t hostLength = data[0];
    if (hostLength == 0) return -1;
    // For the host "abc" the item is complete at 1 + 3 + 4 = 8 bytes.
    if (length < 1 + hostLength + 4) return 0;
    std::memcpy(host, data + 1, hostLength);
    // The length byte is at most 255, so the NUL lands at the latest on the last byte of a
    // kForwardHostCapacity buffer.
    host[hostLength] = '\0';
    *port = load_i32(data + 1 + hostLength);
    return static_cast<int>(1 + hostLength + 4);
}

std::string EncodeForwardHeader(std::string_view host, int32_t port) {
    std::string out;
    out.push_back(static_cast<char>(static_cast<uint8_t>(host.size())));
    out.append(host.substr(0, 255));
    append_u32(out, static_cast<uint32_t>(port));
    return out;
}

ParseResult ParseTunnelHeader(const uint8_t* data, size_t length, int32_t* port, bool* processing) {
    if (length < 4) return 0;
    // A port up to 65535 has zeros in its two high bytes, so a mark in byte 2 cannot belong to
    // such a port. Four bytes are enough to tell the forms apart, but the marked form then waits
    // for all 8.
    if (data[1] == kProcessingMark && data[2] == kProcessingMark) {
        if (length < 8) return 0;
        *processing = true;
        *port = load_i32(data + 4);
        return 8;
    }
    *processing = false;
    *port = load_i32(data);
    return 4;
}

std::string EncodeTunnelHeader(int32_t port, bool processing) {
    std::string out;
    if (processing) out.assign(4, static_cast<char>(kProcessingMark));
    append_u32(out, static_cast<uint32_t>(port));
    return out;
}

ParseResult ParseChunkHeader(const uint8_t* data, size_t length, uint8_t* status, int32_t* chunkLength) {
    if (length < kChunkHeaderSize) return 0;
    *status = data[0];
    *chunkLength = load_i32(data + 1);
    return static_cast<int>(kChunkHeaderSize);
}

bool ChunkHeaderValid(uint8_t status, int32_t chunkLength) {
    // The length is signed, so the lower bound matters as much as the upper one: a header can
    // carry -1.
    return (status == kChunkPlain || status == kChunkProcessed) && chunkLength >= 0 && chunkLength <= kMaxChunkLength;
}

std::array<uint8_t, kChunkHeaderSize> EncodeChunkHeader(uint8_t status, int32_t chunkLength) {
    std::array<uint8_t, kChunkHeaderSize> out{};
    out[0] = status;
    base::store_u32le(out.data() + 1, static_cast<uint32_t>(chunkLength));
    return out;
}

// Unlike the forward header, an empty host is accepted here, giving a 9-byte item. The longest,
// with a 255-byte host, takes 264 bytes, which is kMaxGathered.
ParseResult ParseConnectionData(const uint8_t* data, size_t length, ConnectionData* out) {
    if (length < 1) return 0;
    size_t hostLength = data[0];
    if (length < 1 + hostLength + 8) return 0;
    out->host.assign(reinterpret_cast<const char*>(data + 1), hostLength);
    out->peerPort = load_i32(data + 1 + hostLength);
    out->targetPort = load_i32(data + 5 + hostLength);
    return static_cast<int>(1 + hostLength + 8);
}

std::string EncodeConnectionData(const ConnectionData& data) {
    // Cut before the length byte is taken, so that the byte and the text that follows agree.
    std::string host = data.host.substr(0, 255);
    std::string out;
    out.push_back(static_cast<char>(static_cast<uint8_t>(host.size())));
    out += host;
    append_u32(out, static_cast<uint32_t>(data.peerPort));
    append_u32(out, static_cast<uint32_t>(data.targetPort));
    return out;
}

void ConnectionId::Set(std::string_view text) {
    // Clearing first matters because identifiers are compared over all 40 bytes; leftovers of a
    // longer text would make equal names differ.
    bytes.fill('\0');
    std::memcpy(bytes.data(), text.data(), std::min(text.size(), kConnectionIdSize - 1));
}

// Identifiers copied from a command may fill all 40 bytes without a NUL, so the search is bounded
// by the array.
std::string ConnectionId::Text() const { return std::string(bytes.data(), ::strnlen(bytes.data(), bytes.size())); }

ConnectionId BuildConnectionId(std::string_view host, int port, int targetPort) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ":%05d:%05d-%010" PRIu32, port, targetPort, g_idCounter++);
    ConnectionId id;
    // With five-digit ports the text is 16 + 6 + 6 + 11 = 39 characters, exactly what Set keeps. A
    // longer host prefix would push the last counter digits out, and with them the uniqueness.
    id.Set(std::string(host.substr(0, 16)) + suffix);
    return id;
}

void ResetConnectionIdCounter() { g_idCounter = 0; }

int KaCommandSize(uint8_t code, KaContext context) {
    switch (code) {
    case KA_ASK_OPEN: return 5;
    case KA_ASK_CONNECT: return 45;
    // The long form is 1 + 40 + 8 + 8 = 57 bytes, the short one 1 + 40 = 41. Both ends must use
    // the same context, or the 16 counter bytes would be read as the next command.
    case KA_ASK_RECONNECT: return context == KaContext::NewConnection ? 57 : 41;
    case KA_ASK_CLOSE: return 41;
    case KA_KEEP_ALIVE: return 1;
    case KA_OPEN_ACK: return 41;
    case KA_CONNECT_ACK: return 41;
    case KA_RECONNECT_ACK: return 1;
    default: return -1;
    }
}

ParseResult ParseKaCommand(const uint8_t* data, size_t length, KaContext context, KaCommand* out) {
    if (length < 1) return 0;
    // The code alone fixes the size, so an unknown code is refused at its first byte instead of
    // waiting for more.
    int size = KaCommandSize(data[0], context);
    if (size < 0) return -1;
    if (length < static_cast<size_t>(size)) return 0;
    *out = KaCommand{};
    out->code = data[0];
    const uint8_t* body = data + 1;
    switch (out->code) {
    case KA_ASK_OPEN: out->port = load_i32(body); break;
    case KA_ASK_CONNECT:
        std::memcpy(out->id.bytes.data(), body, kConnectionIdSize);
        out->port = load_i32(body + kConnectionIdSize);
        break;
    case KA_ASK_RECONNECT:
        std::memcpy(out->id.bytes.data(), body, kConnectionIdSize);
        if (context == KaContext::NewConnection) {
            out->bytesSent = base::load_u64le(body + kConnectionIdSize);
            out->bytesReceived = base::load_u64le(body + kConnectionIdSize + 8);
        }
        break;
    case KA_ASK_CLOSE:
    case KA_OPEN_ACK:
    case KA_CONNECT_ACK: std::memcpy(out->id.bytes.data(), body, kConnectionIdSize); break;
    // KA_KEEP_ALIVE and KA_RECONNECT_ACK are the code byte alone.
    default: break;
    }
    return size;
}

// The fields appended for each code must add up to KaCommandSize for the same context, since
// ParseKaCommand relies on that size.
std::string EncodeKaCommand(const KaCommand& command, KaContext context) {
    std::string out(1, static_cast<char>(command.code));
    auto id = [&] { out.append(command.id.bytes.data(), kConnectionIdSize); };
    switch (command.code) {
    case KA_ASK_OPEN: append_u32(out, static_cast<uint32_t>(command.port)); break;
    case KA_ASK_CONNECT:
        id();
        append_u32(out, static_cast<uint32_t>(command.port));
        break;
    case KA_ASK_RECONNECT:
        id();
        if (context == KaContext::NewConnection) {
            append_u64(out, command.bytesSent);
            append_u64(out, command.bytesReceived);
        }
        break;
    case KA_ASK_CLOSE:
    case KA_OPEN_ACK:
    case KA_CONNECT_ACK: id(); break;
    default: break;
    }
    return out;
}

bool ReconnectCountersMatch(uint64_t remoteSent, uint64_t remoteReceived, uint64_t localSent, uint64_t localReceived) {
    // The counters are compared crosswise: remote 500 sent and 200 received matches local 200 sent
    // and 500 received. Had the remote received only 180, 20 bytes would be missing and the result
    // is false.
    return remoteSent == localReceived && remoteReceived == localSent;
}

bool WriteKaCommand(int sock, const KaCommand& command, KaContext context) {
    std::string bytes = EncodeKaCommand(command, context);
    return blocking::SendAll(sock, bytes.data(), bytes.size());
}

}  // namespace proxy
