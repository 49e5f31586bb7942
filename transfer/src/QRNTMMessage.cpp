/*
 * Builds, encodes, sends, reads and decodes the manager's messages. An outgoing message starts in
 * new_message, which stamps it with the process identity and the next number; the caller sets its
 * socket, and send_message turns the fields into header text and passes header and payload to
 * send_msg. An incoming one goes the other way: get_message reads header and payload apart,
 * parse_header checks and decodes the header, and the payload is moved in last. The threads share
 * the message counter and the identity, while the reason of a failed read is kept per thread.
 */
#include "QRNTMMessage.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <new>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "QRNFormat.h"
#include "QRNTMOutput.h"

namespace qrntm {

namespace {

// Shared by all threads; the atomic increment gives concurrent callers different numbers without a
// lock. Received messages keep the number in their header and draw none.
std::atomic<int> message_counter{0};
// Per thread, so that a failed read in one worker cannot replace the reason another thread is
// about to ask for.
thread_local MsgFailure last_failure = MsgFailure::none;

// The identity is written once under this flag and only read afterwards, so the reference
// own_identity returns can be used without a lock.
std::once_flag identity_once;
OwnIdentity identity;

// Indexed by the type value; the nullptr at 1 keeps ACK at 2. The assertion below checks the
// number of entries, not their order, so a new type must be added here at its own value.
constexpr const char* type_names[] = {
    "MSG_START", nullptr,    "ACK",       "MSG_CMD",  "MSG_PUT",    "MSG_GET",       "MSG_STOP",
    "MSG_EXIT",  "MSG_ERR",  "MSG_ENV",   "MSG_FINISH", "MSG_DELETE", "MSG_ABORT",   "MSG_INFO",
    "MSG_ROUTE", "MSG_LOG_WRITE", "MSG_LOG_APPEND", "MSG_REFRESH",
};
static_assert(sizeof type_names / sizeof type_names[0] == MSG_TYPE_LAST + 1);

std::string upper(std::string_view s) {
    std::string out(s);
    // toupper is undefined for negative values other than EOF, so a character above 127 must pass
    // through unsigned char first.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// A word that keeps the header's fields in place: no blanks, never empty.
std::string header_word(std::string_view s, size_t width) {
    std::string out(s.substr(0, width));
    for (char& c : out)
        if (std::isspace(static_cast<unsigned char>(c)) || c == '\0') c = '_';
    // The receiver tells fields apart by blanks alone, so an empty word would vanish and the next
    // field would take its place.
    if (out.empty()) out = std::string("UNKNOWN").substr(0, width);
    return out;
}

// An absent field becomes an empty text, which the format pads to a column of blanks. The cut
// matters because a printf width is only a minimum.
std::string column(const std::optional<std::string>& s, size_t width) {
    return s ? s->substr(0, width) : std::string();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The views point into `text`, which must outlive them. Runs of blanks count as one separator, so
// a padded column gives one word and an all-blank one gives none.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !is_blank(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// from_chars takes a minus sign but no plus, so one plus is skipped by hand. The whole word must
// be used up: "12x" fails, as does a value outside the range of int.
bool parse_int(std::string_view w, int& out) {
    const char* b = w.data();
    const char* e = w.data() + w.size();
    if (b != e && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, out);
    return ec == std::errc() && p == e && b != e;
}

// No sign is accepted here, so a size of "-1" is refused instead of wrapping to a huge number.
bool parse_u64(std::string_view w, uint64_t& out) {
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), out);
    return ec == std::errc() && p == w.data() + w.size() && !w.empty();
}

}  // namespace

const char* message_type_name(int type) {
    if (type < 0 || type > MSG_TYPE_LAST) return nullptr;
    return type_names[type];
}

std::optional<int> message_type_from_name(std::string_view name) {
    for (int t = 0; t <= MSG_TYPE_LAST; ++t)
        if (type_names[t] && name == type_names[t]) return t;
    return std::nullopt;
}

std::string TransferMessage::payload_text() const {
    // The three bytes 'o', 'k', zero give "ok"; a payload without a zero byte is returned whole.
    size_t z = payload.find('\0');
    return z == std::string::npos ? payload : payload.substr(0, z);
}

OwnIdentity make_identity(const std::function<const char*(const char*)>& getenv, const char* system_host,
                          const char* logon_name, int pid) {
    OwnIdentity id;
    std::string user;
    for (const char* name : {"USER", "USERNAME", "LOGNAME"}) {
        const char* v = getenv ? getenv(name) : nullptr;
        if (v && *v) {
            user = v;
            break;
        }
    }
    if (user.empty() && logon_name) user = std::string(logon_name).substr(0, 256);
    id.user = header_word(upper(user), USER_WIDTH);
    std::string host = system_host ? system_host : "";
    // Without a dot, find returns npos and the whole name stays. The cut at the dot comes before
    // the cut to width: "alpha12345.site" becomes "alpha12345" and then "ALPHA123".
    host = host.substr(0, host.find('.'));
    id.host = header_word(upper(host), HOST_WIDTH);
    id.platform = "UNIX";
    id.pid = pid;
    return id;
}

OwnIdentity system_identity() {
    char host[256] = {};
    const char* host_word = host;
    // The last byte of the zeroed buffer is never offered to the call, so the name ends with a
    // zero even when it is cut short.
    if (::gethostname(host, sizeof host - 1) < 0) {
        sys_perror("get_hostname:gethostname");
        // make_identity turns the empty name into "UNKNOWN", so a failed call does not stop the
        // start-up.
        host_word = "";
    }
    std::string logon;
    if (!std::getenv("USER") && !std::getenv("USERNAME") && !std::getenv("LOGNAME")) {
        passwd pw{};
        passwd* found = nullptr;
        std::vector<char> buf(16384);
        // getpwuid_r also returns 0 when the user has no entry and then leaves `found` null, so
        // both must be tested. The strings of `pw` lie in `buf`, hence the copy into `logon`
        // before the buffer goes.
        if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
            logon = found->pw_name;
        else
            error_print("Unable to get name of current user.\n");
    }
    return make_identity([](const char* n) { return std::getenv(n); }, host_word, logon.c_str(),
                         static_cast<int>(::getpid()));
}

void init_own_identity() {
    // Threads arriving during the first call wait until the identity is complete.
    std::call_once(identity_once, [] { identity = system_identity(); });
}

const OwnIdentity& own_identity() {
    init_own_identity();
    return identity;
}

std::string text_payload(std::string_view text) {
    std::string out(text);
    out.push_back('\0');
    return out;
}

// The socket stays -1, so the caller must set it before send_message. A null payload or a size of
// 0 gives an empty payload.
MessagePtr new_message(int type, int route_code, const void* payload, uint64_t size) {
    try {
        const OwnIdentity& me = own_identity();
        auto m = std::make_unique<TransferMessage>();
        m->route_code = route_code;
        m->number = message_counter.fetch_add(1);
        m->pid = me.pid;
        m->type = type;
        m->client_id = "SERVER";
        m->user = me.user;
        m->host = me.host;
        m->platform = me.platform;
        if (payload && size > 0) m->payload.assign(static_cast<const char*>(payload), static_cast<size_t>(size));
        return m;
    } catch (const std::bad_alloc&) {
        // A bad_alloc need not set errno, which sys_perror prints, so it is set by hand.
        errno = ENOMEM;
        sys_perror("new_message:malloc");
        return nullptr;
    }
}

MessagePtr new_text_message(int type, int route_code, std::string_view text) {
    std::string p = text_payload(text);
    return new_message(type, route_code, p.data(), p.size());
}

// Copies every field, the message number and the socket included; no new number is drawn.
MessagePtr dup_message(const TransferMessage& m) {
    try {
        return std::make_unique<TransferMessage>(m);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        sys_perror("dup_message:malloc");
        return nullptr;
    }
}

void free_message(MessagePtr& m) { m.reset(); }

// The short form has 13 fields: their widths add up to 134 and the 12 blanks between them make
// 146. The route code adds two characters and a blank, which makes 149.
std::optional<std::string> format_header(const TransferMessage& m, bool long_form) {
    const std::string id = column(m.client_id, CLIENT_ID_WIDTH);
    const std::string user = column(m.user, USER_WIDTH);
    const std::string host = column(m.host, HOST_WIDTH);
    const std::string platform = column(m.platform, PLATFORM_WIDTH);
    const unsigned long long size = m.size();
    std::string h;
    if (long_form)
        h = qrn_format("%d %-12llu %-4d %-2d %-12d %-10d %-3d %-10d %-12d %-10d %-32s %-8s %-8s %-12s", m.lead, size,
                       m.version, m.route_code, m.number, m.pid, m.type, m.socket, m.value, m.code, id.c_str(),
                       user.c_str(), host.c_str(), platform.c_str());
    else
        h = qrn_format("%d %-12llu %-4d %-12d %-10d %-3d %-10d %-12d %-10d %-32s %-8s %-8s %-12s", m.lead, size,
                       m.version, m.number, m.pid, m.type, m.socket, m.value, m.code, id.c_str(), user.c_str(),
                       host.c_str(), platform.c_str());
    // A number wider than its column pushes the rest to the right: a lead of 10 makes the short
    // form 147 characters, and the header is refused.
    if (h.size() != (long_form ? HEADER_LEN_LONG : HEADER_LEN_SHORT)) return std::nullopt;
    return h;
}

// A header that cannot be formatted ends the call with EINVAL before anything is sent; otherwise
// the result is that of send_msg.
int send_message(const TransferMessage& m, bool long_form) {
    std::optional<std::string> header = format_header(m, long_form);
    if (!header) {
        errno = EINVAL;
        return -1;
    }
    debug_print("Sending message: %s\n", header->c_str());
    int rc = send_msg(m.socket, *header, m.payload.data(), m.size());
    debug_print("Message has been sent\n");
    return rc;
}

MsgFailure get_message_failure() { return last_failure; }

namespace {

// The header of a frame whose payload is `payload_size` bytes (the payload
// itself is left to the caller).
MessagePtr parse_header(std::string_view frame, bool long_form, int sock, uint64_t payload_size);

}  // namespace

MessagePtr parse_message(std::string_view frame, bool long_form, int sock) {
    const size_t len = long_form ? HEADER_LEN_LONG : HEADER_LEN_SHORT;
    // A short-form frame of 150 bytes has 150 - 146 - 1 = 3 payload bytes. A frame too short for
    // its header counts as 0 here and is refused by parse_header.
    const uint64_t payload_size = frame.size() >= len + 1 ? frame.size() - len - 1 : 0;
    MessagePtr m = parse_header(frame.substr(0, std::min(frame.size(), len + 1)), long_form, sock, payload_size);
    if (m && payload_size > 0) m->payload.assign(frame.substr(len + 1));
    return m;
}

// The size is taken before the erase changes the frame. The message owns copies of its header
// words, so no view into the buffer is left when it is erased and moved. When decoding fails, the
// caller's frame is untouched.
MessagePtr parse_message(std::string&& frame, bool long_form, int sock) {
    const size_t len = long_form ? HEADER_LEN_LONG : HEADER_LEN_SHORT;
    const uint64_t payload_size = frame.size() >= len + 1 ? frame.size() - len - 1 : 0;
    MessagePtr m = parse_header(std::string_view(frame).substr(0, std::min(frame.size(), len + 1)), long_form, sock,
                                payload_size);
    if (m && payload_size > 0) {
        // The frame's buffer becomes the payload: no second copy of a block.
        frame.erase(0, len + 1);
        m->payload = std::move(frame);
    }
    return m;
}

MessagePtr parse_message_header(std::string_view head, bool long_form, int sock, uint64_t payload_size) {
    return parse_header(head, long_form, sock, payload_size);
}

namespace {

// Checks run from the outside in: length and closing zero, stray zero bytes, number of fields,
// their syntax, then the size. Only syntax is checked for the type: 99 passes, and
// message_type_name gives nullptr for it.
MessagePtr parse_header(std::string_view frame, bool long_form, int sock, uint64_t payload_size) {
    const size_t len = long_form ? HEADER_LEN_LONG : HEADER_LEN_SHORT;
    if (frame.size() < len + 1 || frame[len] != '\0') {
        store_last_error_message("The message header is not %s characters long.\n", std::to_string(len).c_str());
        return nullptr;
    }
    const std::string_view header = frame.substr(0, len);
    // A zero byte is no blank to split_words, so it would end up inside a word.
    if (header.find('\0') != std::string_view::npos) {
        store_last_error_message("The message header holds a zero byte.\n");
        return nullptr;
    }
    const std::vector<std::string_view> words = split_words(header);
    const size_t numbers = long_form ? 10 : 9;
    // This also keeps the indexing below in range; only the four text words may be missing.
    if (words.size() < numbers) {
        store_last_error_message("The message header holds %s fields where %s numbers are expected.\n",
                                 std::to_string(words.size()).c_str(), std::to_string(numbers).c_str());
        return nullptr;
    }
    auto m = std::make_unique<TransferMessage>();
    uint64_t size = 0;
    size_t w = 0;
    // The fields must be read in the order format_header writes them. After the first failure the
    // && chain skips the rest, and the half-filled message is dropped.
    bool ok = parse_int(words[w++], m->lead);
    ok = ok && parse_u64(words[w++], size);
    ok = ok && parse_int(words[w++], m->version);
    if (long_form) ok = ok && parse_int(words[w++], m->route_code);
    ok = ok && parse_int(words[w++], m->number) && parse_int(words[w++], m->pid) && parse_int(words[w++], m->type) &&
         parse_int(words[w++], m->socket) && parse_int(words[w++], m->value) && parse_int(words[w++], m->code);
    if (!ok) {
        store_last_error_message("The message header holds a field that is not a number: %s\n",
                                 std::string(header).c_str());
        return nullptr;
    }
    if (size != payload_size) {
        store_last_error_message("The message announces %s payload bytes but carries %s.\n",
                                 std::to_string(size).c_str(), std::to_string(payload_size).c_str());
        return nullptr;
    }
    if (!long_form) m->route_code = ROUTE_NONE;
    // The number in the header is the sender's own descriptor and means nothing in this process,
    // so the socket the message came from replaces it.
    m->socket = sock;
    // Text words are assigned by position, and those missing at the end stay unset. The client
    // identifier keeps its case, while the other three become upper case.
    if (w < words.size()) m->client_id = std::string(words[w++]);
    if (w < words.size()) m->user = upper(words[w++]);
    if (w < words.size()) m->host = upper(words[w++]);
    if (w < words.size()) m->platform = upper(words[w++]);
    return m;
}

}  // namespace

MessagePtr get_message(int sock, bool long_form) {
    // Cleared first, so that a success does not leave the reason of an earlier failure behind.
    last_failure = MsgFailure::none;
    const size_t len = long_form ? HEADER_LEN_LONG : HEADER_LEN_SHORT;
    std::string head, payload;
    if (!get_msg_parts(sock, len, head, payload)) {
        last_failure = get_msg_failure();
        if (last_failure == MsgFailure::no_memory)
            log_error("get_message: allocation for new message failed. No more memory to proceed.\n");
        return nullptr;
    }
    MessagePtr m;
    try {
        // The bytes actually read are compared with the announced size, so a mismatch ends as
        // malformed.
        m = parse_message_header(head, long_form, sock, payload.size());
    } catch (const std::bad_alloc&) {
        log_error("get_message: allocation for new message failed. No more memory to proceed.\n");
        last_failure = MsgFailure::no_memory;
        return nullptr;
    }
    if (!m) {
        last_failure = MsgFailure::malformed;
        return nullptr;
    }
    // The payload's buffer becomes the message's: a block is not copied.
    m->payload = std::move(payload);
    debug_print("Received message: %s\n", head.substr(0, len).c_str());
    return m;
}

}  // namespace qrntm
