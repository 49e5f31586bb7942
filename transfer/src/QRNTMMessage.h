// The transfer manager's message: a header of fourteen fixed-width fields and
// a payload of bytes.
//
// Header text, long form (149 characters; only on relayed connections):
//   "%d %-12d %-4d %-2d %-12d %-10d %-3d %-10d %-12d %-10d %-32s %-8s %-8s %-12s"
//   lead, payload size, version, route code, message number, pid, type, socket,
//   value, code, client identifier, user, host, platform
// Short form (146 characters): the same without the route code.
//
// On the wire the header is followed by one zero byte and the payload
// (qrntransfercommon). A header that would not come out at exactly its length
// (a lead of two digits, a number wider than its column) is not sent; text
// fields are cut to their column widths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "QRNTransferCommon.h"

namespace qrntm {

// Message types; 1 is not used, above 17 is unknown.
enum : int {
    MSG_START = 0,
    ACK = 2,
    MSG_CMD = 3,
    MSG_PUT = 4,
    MSG_GET = 5,
    MSG_STOP = 6,
    MSG_EXIT = 7,
    MSG_ERR = 8,
    MSG_ENV = 9,
    MSG_FINISH = 10,
    MSG_DELETE = 11,
    MSG_ABORT = 12,
    MSG_INFO = 13,
    MSG_ROUTE = 14,
    MSG_LOG_WRITE = 15,
    MSG_LOG_APPEND = 16,
    MSG_REFRESH = 17,
};
inline constexpr int MSG_TYPE_LAST = 17;

// Route codes (long form only): what a relaying manager does with a message.
enum : int {
    ROUTE_NONE = -1,       // nothing to relay: read the next message
    ROUTE_LAST = 0,        // forward it and end the relayed session
    ROUTE_REPLY = 1,       // one reply; the session goes on
    ROUTE_REPLY_END = 2,   // one reply; then the session ends
    ROUTE_STREAM = 3,      // replies until one with route code 0
    ROUTE_ONE_WAY = 4,     // forward, no reply awaited
};

inline constexpr int PROTOCOL_VERSION = 3;
inline constexpr size_t HEADER_LEN_LONG = 149;
inline constexpr size_t HEADER_LEN_SHORT = 146;
inline constexpr size_t CLIENT_ID_WIDTH = 32;
inline constexpr size_t USER_WIDTH = 8;
inline constexpr size_t HOST_WIDTH = 8;
inline constexpr size_t PLATFORM_WIDTH = 12;

// The name of a message type ("MSG_CMD", "ACK" …), or nullptr for 1 and
// unknown types; and back (names are compared exactly).
const char* message_type_name(int type);
std::optional<int> message_type_from_name(std::string_view name);

struct TransferMessage {
    int lead = 0;
    int version = PROTOCOL_VERSION;
    int route_code = ROUTE_NONE;
    int number = 0;
    int pid = 0;
    int type = 0;
    int socket = -1;
    int value = -1;
    int code = 0;
    std::optional<std::string> client_id;
    std::optional<std::string> user;
    std::optional<std::string> host;
    std::optional<std::string> platform;
    std::string payload;  // empty when the size is 0

    uint64_t size() const noexcept { return payload.size(); }
    // The payload as a text: up to its first zero byte.
    std::string payload_text() const;
};
using MessagePtr = std::unique_ptr<TransferMessage>;

// The words the manager's own messages carry.
struct OwnIdentity {
    std::string user;      // upper case, at most 8 characters
    std::string host;      // cut at the first '.', at most 8 characters
    std::string platform;  // "UNIX"
    int pid = 0;
};

// The identity for an environment: the user is the first set (non-empty) of
// USER, USERNAME, LOGNAME, else `logon_name`; the host is `system_host` cut at
// its first '.'. Both upper case, cut to 8 characters; a blank becomes "_"
// and an empty word "UNKNOWN", so that no word shifts the header's fields.
OwnIdentity make_identity(const std::function<const char*(const char*)>& getenv, const char* system_host,
                          const char* logon_name, int pid);
// The identity of this process, from the system (reporting a failure of the
// host-name call or of the user lookup as the manager's texts say).
OwnIdentity system_identity();
// Computes the process's identity once; the manager calls it at start-up,
// before any worker exists. own_identity computes it on first use otherwise.
void init_own_identity();
const OwnIdentity& own_identity();

// A text payload as the manager sends it: the text and its terminating zero.
std::string text_payload(std::string_view text);

// A new message with the manager's defaults (lead 0, version 3, the next
// message number, own pid, value -1, code 0, client identifier SERVER, own
// user, host and platform words) and a copy of the payload. nullptr when it
// cannot be allocated ("new_message:malloc" through the system error printer).
MessagePtr new_message(int type, int route_code, const void* payload, uint64_t size);
MessagePtr new_text_message(int type, int route_code, std::string_view text);
MessagePtr dup_message(const TransferMessage& m);
// Destroys the message and clears the caller's reference.
void free_message(MessagePtr& m);

// The header text in the chosen form, or nothing when it would not come out at
// exactly 146 or 149 characters.
std::optional<std::string> format_header(const TransferMessage& m, bool long_form);

// Sends the message on its socket: 0 when sent; non-zero otherwise (also when
// its header cannot be formatted).
int send_message(const TransferMessage& m, bool long_form);

// Why the last get_message of the calling thread returned nothing.
MsgFailure get_message_failure();

// Reads one message from `sock`: nothing when the connection closed or broke,
// the time-out passed, or the bytes are no message (get_message_failure; the
// reason of a malformed one is in the last error message).
MessagePtr get_message(int sock, bool long_form);

// Decodes a received frame: `frame` holds the header text of the form's length,
// a zero byte and the payload. Every number must parse and the size must match
// the payload. nullptr otherwise (the reason in the last error message).
MessagePtr parse_message(std::string_view frame, bool long_form, int sock);
// The same, taking the frame's buffer over as the payload (no copy of it).
MessagePtr parse_message(std::string&& frame, bool long_form, int sock);
// Decodes the header of a frame whose payload is read apart: `head` holds the
// header text and its zero byte, and the header must announce `payload_size`
// bytes. The message comes without payload.
MessagePtr parse_message_header(std::string_view head, bool long_form, int sock, uint64_t payload_size);

}  // namespace qrntm
