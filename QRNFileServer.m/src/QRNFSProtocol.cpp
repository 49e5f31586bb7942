/*
 * Serves one client connection as a state machine: messages from the client are turned into calls
 * on the table of server operations, and the results go back as status, header or data messages.
 * proto_begin, proto_run and proto_end are called in that order; proto_run receives messages and
 * the message layer hands them to the handlers in kHandlers. A request starts from PROTO_WAIT and
 * moves the shared proto_state through its own states, back to PROTO_WAIT or on to PROTO_END,
 * which stops the loop. A put spans many messages, so its progress is kept in the state; a get or
 * stat streams its whole answer inside one handler call.
 */
#include "QRNFSProtocol.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>

#include "QRNFCSIdent.h"
#include "QRNFCSServer.h"
#include "QRNFSOperations.h"
#include "qrnbasic.h"

namespace {

constexpr const char* kTrace = "proto";

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A client's text as a trace shows it: control characters escaped.
std::string shown(const char* s) {
    // A null text gives an empty string. The backslash is escaped too, so that an escape in the
    // trace cannot be confused with the same characters sent by the client: a newline shows as
    // \x0a, a backslash as \x5c. Bytes from 0x80 up pass unchanged.
    std::string out;
    if (!s) return out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        if (*p < 0x20 || *p == 0x7F || *p == '\\') {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", *p);
            out += esc;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out;
}

// One counter per handler. A Timed object at the top of the handler refers to it, so for a get or
// stat the measured scope includes streaming the whole answer.
perf_counter perf_admin{"proto admin_proc"};
perf_counter perf_context{"proto context_proc"};
perf_counter perf_data{"proto data_proc"};
perf_counter perf_delete{"proto delete_proc"};
perf_counter perf_get{"proto get_proc"};
perf_counter perf_header{"proto header_proc"};
perf_counter perf_put{"proto put_proc"};
perf_counter perf_stat{"proto stat_proc"};
perf_counter perf_status{"proto status_proc"};
perf_counter perf_transaction{"proto transaction_proc"};

// The untyped pointer is the proto_state that proto_run gives to vm_server_recv, or that
// admin_proc gives to an administrative walk as its value.
proto_state* of(void* user) { return static_cast<proto_state*>(user); }

// Once a message could not be sent, the connection ends: no later step of
// the request moves the state away from the end.
void set_state(proto_state* p, int s) {
    if (!p->send_failed) p->state = s;
}

// The state is assigned directly, because set_state refuses any change once send_failed is true.
// The client status of -1 makes proto_run report the connection as failed.
void send_failed(proto_state* p) {
    p->send_failed = true;
    p->client_status = -1;
    p->state = PROTO_END;
}

// Does nothing after a failed send, so handlers may call it without testing. Callers that choose a
// next state set it before the reply: if this send fails, PROTO_END must be the last value
// written.
void reply(proto_state* p, int status, const char* text = nullptr) {
    if (p->send_failed) return;
    if (vm_send_status(p->connection, status, text) < 0) send_failed(p);
}

// What a failed put was refused for, when the store holds one of its
// versions already: the ident goes back as the failed status's text.
const char* put_refusal(proto_state* p) {
    // The slot may be null in the operations table. An empty ident is turned into null as well, so
    // the status then carries no text.
    const char* id = p->ops->put_refusal ? p->ops->put_refusal(p->task) : nullptr;
    return id && *id ? id : nullptr;
}

// A fault of the client: the connection ends with status -1.
void fault(proto_state* p, const char* text = nullptr) {
    p->client_status = -1;
    set_state(p, PROTO_END);
    reply(p, -1, text);
}

// A message that does not fit the current state ends the connection with a failed status. On false
// the reply has already been sent, so the caller must only return.
bool need_state(proto_state* p, int wanted) {
    if (p->state == wanted) return true;
    err_prog_warning(__FILE__, __LINE__, "Wrong task state %d", p->state.load());
    fault(p);
    return false;
}

// Names of a request: 1 to PROTO_NAMES_MAX content idents of exactly 20 characters.
bool names_ok(int count, char** names) {
    // The count is checked before the array is touched, which also gives callers the guarantee
    // that names[0] exists.
    if (count < 1 || count > PROTO_NAMES_MAX) {
        err_prog_warning(__FILE__, __LINE__, "Request of %d names refused (1 to %d)", count, PROTO_NAMES_MAX);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        if (!names[i] || std::strlen(names[i]) != IDENT_LEN) {
            err_prog_warning(__FILE__, __LINE__, "Request name \"%s\" is not a content identifier",
                             shown(names[i]).c_str());
            return false;
        }
    }
    return true;
}

// The client sent something: a status that interrupts a get or stat.
bool pending_message(proto_state* p) {
    // The connection's own buffer is asked first, because bytes already taken from the socket
    // would not show up in poll.
    if (vm_server_buffered(p->connection)) return true;
    pollfd fd{p->connection->sock, POLLIN, 0};
    int r;
    do {
        // A timeout of 0 only looks and does not wait. The result is also positive for a hang-up
        // or a socket error, so a client that has gone interrupts the stream as well.
        r = ::poll(&fd, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

std::string date_text(uint32_t time) {
    time_t t = static_cast<time_t>(time);
    char buf[64];
    // ctime_r ends its text with a newline, and the fallback keeps one too; header_proc's trace
    // format relies on it and has no newline of its own.
    if (!ctime_r(&t, buf)) return "?\n";
    return buf;
}

// --- administration senders --------------------------------------------------

int send_element(void* value, const char* element, const char* directory, const char* archive) {
    // On a failed send the -1 ends the walk, and the connection is already marked as ended, so
    // admin_proc's later set_state and reply have no effect.
    auto* p = of(value);
    if (vm_send_element(p->connection, element, directory, archive) < 0) {
        send_failed(p);
        return -1;
    }
    return 0;
}

int send_task(void* value, int32_t task_id, int32_t task_state, int32_t trans_state, uint32_t elapsed,
              const char* host, const char* system, const char* user, int32_t pid) {
    auto* p = of(value);
    if (vm_send_task(p->connection, task_id, task_state, trans_state, elapsed, host, system, user, pid) < 0) {
        send_failed(p);
        return -1;
    }
    return 0;
}

int send_version_record(void* value, const char* content, const char* directory, const char* archive,
                        uint32_t flags, int32_t offset, int32_t size, int32_t compressed, uint32_t time) {
    auto* p = of(value);
    if (vm_send_version_record(p->connection, content, directory, archive, flags, offset, size, compressed, time) <
        0) {
        send_failed(p);
        return -1;
    }
    return 0;
}

// --- handlers --------------------------------------------------------------------

void admin_proc(void* user, int32_t operation, const char* text) {
    // Operations 1, 4, 8, 9 and 11 send back data before the final status; the others in the range
    // 0 to 11 go to the general operation with their text. Whatever the result, the request stops
    // in PROTO_ADMIN_DONE and waits for the client's own status, which status_proc uses to pick
    // PROTO_WAIT or PROTO_END.
    Timed timed(perf_admin);
    auto* p = of(user);
    trc_print(kTrace, "proto admin_proc: %d \"%s\"\n", operation, shown(text).c_str());
    if (!need_state(p, PROTO_WAIT)) return;
    // need_state has just proved PROTO_WAIT, so no send has failed yet and the state can be
    // assigned directly. Both statuses restart at 0 for each request, so an earlier client status
    // does not colour this one.
    p->state = PROTO_ADMIN;
    p->local_status = p->client_status = 0;
    if (operation < 0 || operation > 11) {
        err_prog(__FILE__, __LINE__, "Wrong administration operation (%d)", operation);
        fault(p);
        return;
    }
    const srv_operations* ops = p->ops;
    int r = 0;
    switch (operation) {
    case 1:
        r = ops->admin_elem_proc(p->task, send_element, p);
        break;
    case 4: {
        int32_t v[6] = {};
        r = ops->admin_resource_proc(p->task, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
        // The values are sent only if the operation succeeded; otherwise the client gets just the
        // failed status below.
        if (r >= 0 && vm_send_resources(p->connection, v[0], v[1], v[2], v[3], v[4], v[5]) < 0) send_failed(p);
        break;
    }
    case 8: {
        int stop = 0, locked = 0;
        r = ops->state(p->task, &stop, &locked);
        if (r >= 0 && vm_send_state(p->connection, static_cast<uint32_t>(stop), static_cast<uint32_t>(locked)) < 0)
            send_failed(p);
        break;
    }
    case 9:
        r = ops->admin_task_proc(p->task, send_task, p);
        break;
    case 11:
        r = ops->admin_ver_proc(p->task, send_version_record, p);
        break;
    default:
        r = ops->admin_proc(p->task, operation, text);
        break;
    }
    if (r < 0) p->local_status = -1;
    set_state(p, PROTO_ADMIN_DONE);
    reply(p, p->local_status);
}

void context_proc(void* user, const char* host, const char* system, const char* user_name, int32_t pid,
                  uint32_t admin) {
    Timed timed(perf_context);
    auto* p = of(user);
    trc_print(kTrace, "proto context_proc: \"%s\" \"%s\" \"%s\" %d %u\n", shown(host).c_str(), shown(system).c_str(),
              shown(user_name).c_str(), pid, admin);
    if (!need_state(p, PROTO_WAIT)) return;
    p->state = PROTO_CONTEXT;
    p->local_status = p->client_status = 0;
    // A refused context ends the connection. An accepted one returns straight to PROTO_WAIT:
    // unlike an administration request, no closing status from the client is expected.
    if (p->ops->context_proc(p->task, host, system, user_name, pid, admin) < 0) {
        p->local_status = -1;
        set_state(p, PROTO_END);
        reply(p, -1);
        return;
    }
    set_state(p, PROTO_WAIT);
    reply(p, 0);
}

void delete_proc(void* user, int32_t count, char** names) {
    Timed timed(perf_delete);
    auto* p = of(user);
    trc_print(kTrace, "proto delete_proc: 0x%08" PRIxPTR " %d VERSIONS\n", addr(p), count);
    if (!need_state(p, PROTO_WAIT)) return;
    p->local_status = p->client_status = 0;
    p->state = PROTO_DELETE;
    if (!names_ok(count, names)) return fault(p);
    // A failed delete ends the connection, with no wait for a status from the client; after a
    // success the next request may follow at once.
    if (p->ops->del(p->task, count, names) < 0) {
        p->local_status = -1;
        set_state(p, PROTO_END);
        reply(p, -1);
        return;
    }
    trc_print(kTrace, "proto delete_proc: AV STATUS\n");
    set_state(p, PROTO_WAIT);
    reply(p, p->local_status);
}

// Opens a batch of count items. Success sends no reply: the client goes on with a header for each
// item, data blocks for those that have content, and a closing status, and the outcome is reported
// at that status or at the first failure.
void put_proc(void* user, int32_t count, char** names) {
    Timed timed(perf_put);
    auto* p = of(user);
    trc_print(kTrace, "proto put_proc: 0x%08" PRIxPTR " %d VERSIONS\n", addr(p), count);
    p->large = true;
    if (!need_state(p, PROTO_WAIT)) return;
    p->state = PROTO_PUT_HEADER;
    p->local_status = p->client_status = 0;
    p->expected_items = count;
    p->current_item = 0;
    p->item_open = false;
    if (!names_ok(count, names)) return fault(p);
    if (p->ops->put(p->task, count, names) < 0) {
        p->local_status = -1;
        // The client may already be sending headers and blocks. In PROTO_PUT_FAILED these are
        // swallowed without a further reply until its status arrives, so it gets one failure for
        // the batch and not one for each message.
        set_state(p, PROTO_PUT_FAILED);
        reply(p, -1, put_refusal(p));
        return;
    }
    // From here until the batch is ended by the operations' status_proc, proto_end must call
    // put_clean if the connection stops.
    p->put_open = true;  // the client goes on with headers and data blocks
}

void header_proc(void* user, const char* content, const char* element, uint32_t binary, uint32_t size,
                 uint32_t time) {
    Timed timed(perf_header);
    auto* p = of(user);
    trc_print(kTrace, "proto header_proc: \"%s\" \"%s\" BIN %u SIZE %d %s", shown(content).c_str(),
              shown(element).c_str(), binary, static_cast<int32_t>(size), date_text(time).c_str());
    if (p->state == PROTO_PUT_FAILED) return;
    if (!need_state(p, PROTO_PUT_HEADER)) return;
    // current_item counts finished items, so with 2 announced it is 2 after the second one and a
    // third header is refused here.
    if (p->current_item >= p->expected_items) {
        trc_print(kTrace, "proto header_proc: OVERFLOW 0x%08" PRIxPTR "\n", addr(p));
        err_prog(__FILE__, __LINE__, "Two many contents");
        fault(p, content);
        return;
    }
    // The server takes 20 characters of each ident: shorter ones would read
    // past the client's text. A null header carries a long null ident.
    if (std::strlen(content) != IDENT_LEN || std::strlen(element) < IDENT_LEN) {
        err_prog_warning(__FILE__, __LINE__, "Item header with identifiers \"%s\" \"%s\" refused",
                         shown(content).c_str(), shown(element).c_str());
        fault(p);
        return;
    }
    // A null content takes its place in the batch but has no data: the item number advances and
    // the next message must be another header or the status.
    if (ident_is_null(content)) {
        trc_print(kTrace, "proto header_proc: NULL CONTENT 0x%08" PRIxPTR "\n", addr(p));
        p->ops->write_null(p->current_item, p->task);
        ++p->current_item;
        p->state = PROTO_PUT_HEADER;
        return;
    }
    // Checked while still unsigned, before the value is narrowed to int32_t for write_open.
    if (size > PROTO_SIZE_MAX) {
        err_prog_warning(__FILE__, __LINE__, "Item size %u refused", size);
        fault(p);
        return;
    }
    // Set before write_open, so that it also holds when the open fails. The batch then stays open,
    // the client's status leads to PROTO_END, and proto_end passes the item on to put_clean.
    p->item_open = true;
    int r = p->ops->write_open(p->current_item, element, binary ? 1 : 0, static_cast<int32_t>(size), time, p->task);
    if (r < 0) {
        p->state = PROTO_PUT_FAILED;
        p->local_status = r;
        reply(p, r);
        return;
    }
    p->state = PROTO_PUT_DATA;
}

// size is the plain size of the block and length the number of bytes that came with it. Blocks are
// written to the current item until one is marked last; successful blocks get no reply.
void data_proc(void* user, int32_t size, int32_t length, uint32_t last, const char* bytes) {
    Timed timed(perf_data);
    auto* p = of(user);
    trc_print(kTrace, "proto data_proc: SIZE %d\n", size);
    if (p->state == PROTO_PUT_FAILED) return;
    if (!need_state(p, PROTO_PUT_DATA)) return;
    if (size < 0 || size > PROTO_SIZE_MAX || length < 0) {
        err_prog_warning(__FILE__, __LINE__, "Data block of size %d, length %d refused", size, length);
        fault(p);
        return;
    }
    // A block without bytes is not written but may still carry the last mark, which is how an
    // empty item is closed.
    if (length > 0 && p->ops->write_oper(p->current_item, bytes, size, length, p->task) < 0) {
        p->ops->status_proc(p->task, -1);  // ends the batch without inserting anything
        // The operations have just ended the batch, so the flags are cleared to keep proto_end
        // from cleaning it up a second time.
        p->put_open = p->item_open = false;
        p->state = PROTO_PUT_FAILED;
        p->local_status = -1;
        reply(p, -1);
        return;
    }
    if (last) {
        // If the close fails, put_open and item_open stay set, so proto_end still drops the batch
        // together with this item.
        if (p->ops->write_close(p->current_item, p->task) < 0) {
            p->state = PROTO_PUT_FAILED;
            p->local_status = -1;
            reply(p, -1);
            return;
        }
        p->item_open = false;
        ++p->current_item;
        p->state = PROTO_PUT_HEADER;
    }
}

// Streams the items of a get: header and data blocks per item. Returns the
// number of items served, or -1.
int get_stream(proto_state* p, int count, char** names) {
    const srv_operations* ops = p->ops;
    for (int i = 0; i < count; ++i) {
        trc_print(kTrace, "proto get: AV READ OPEN \"%s\"\n", shown(names[i]).c_str());
        char* element = nullptr;
        int binary = 0;
        int32_t size = 0;
        uint32_t time = 0;
        // A failed open leaves nothing to close, and no header has been sent for this item;
        // read_request sends the failed status.
        if (ops->read_open(i, &element, &binary, &size, &time, p->task) < 0) {
            p->local_status = -1;
            set_state(p, PROTO_GET_DONE);
            return -1;
        }
        trc_print(kTrace, "proto get: HEADER SEND \"%s\" %d %d %d 0x%08x\n", shown(names[i]).c_str(), i, binary, size,
                  time);
        bool sent = vm_send_header(p->connection, names[i], element ? element : "", binary ? 1 : 0,
                                   static_cast<uint32_t>(size), time) >= 0;
        bool read_failed = false;
        if (sent && size > 0) {
            int last = 0;
            while (!last) {
                char* buffer = nullptr;
                int n = ops->read_oper(i, &buffer, PROTO_READ_AHEAD, &last, p->task);
                // More than PROTO_READ_AHEAD bytes would overrun the array of blocks below, and
                // bytes without a buffer cannot be sent, so both count as a failed read.
                if (n < 0 || n > PROTO_READ_AHEAD || (n > 0 && !buffer)) {
                    read_failed = true;
                    break;
                }
                // The read goes out as blocks of PROTO_READ_BLOCK bytes at
                // most (an empty read as one empty block), the item's last
                // block marked.
                vm_data blocks[PROTO_READ_AHEAD / PROTO_READ_BLOCK];
                // Counts the blocks of this read and hides the parameter of the same name inside
                // the loop; the return at the end of the function uses the parameter. The array
                // needs PROTO_READ_AHEAD to be a multiple of PROTO_READ_BLOCK, or a full read
                // would have one piece more than there are entries.
                int count = 0;
                int at = 0;
                // The body runs once even for n = 0, so an empty final read still yields a block
                // that can carry the last mark. A final read of two and a half blocks gives pieces
                // of 1, 1 and 0.5 blocks, with only the third marked. The entries point into the
                // read buffer, so they are sent before the next read.
                do {
                    const int piece = std::min(PROTO_READ_BLOCK, n - at);
                    const bool final = last && at + piece == n;
                    trc_print(kTrace, "proto get: DATA SEND %d\n", piece);
                    blocks[count++] = vm_data{0, piece, final ? 1u : 0u, buffer ? buffer + at : nullptr};
                    at += piece;
                } while (at < n);
                if (vm_send_data_blocks(p->connection, blocks, count) < 0) {
                    sent = false;
                    break;
                }
            }
        } else if (sent) {
            // An item of size 0 is not read at all; one empty block marked last ends it, so the
            // client sees the same sequence as for other items.
            sent = vm_send_data(p->connection, 0, 0, 1, nullptr) >= 0;
        }
        // Reached after each successful read_open, also when a send or read failed, so the item is
        // closed before any of the returns below.
        ops->read_close(i, p->task);
        if (!sent) {
            send_failed(p);
            return -1;
        }
        if (read_failed) {
            p->local_status = -1;
            set_state(p, PROTO_GET_DONE);
            return -1;
        }
        // Looked at only between items, so an item once begun is sent whole. The message itself
        // stays unread for proto_run; the positive result makes read_request finish with status 0.
        if (pending_message(p)) {
            trc_print(kTrace, "proto get: INTERRUPT\n");
            return i + 1;
        }
    }
    return count;
}

// Works like get_stream, but each item is only a header: there are no data blocks and nothing to
// close afterwards.
int stat_stream(proto_state* p, int count, char** names) {
    for (int i = 0; i < count; ++i) {
        trc_print(kTrace, "proto stat: AV READ OPEN \"%s\"\n", shown(names[i]).c_str());
        char* element = nullptr;
        int binary = 0;
        int32_t size = 0;
        uint32_t time = 0;
        if (p->ops->ver_stat(i, &element, &binary, &size, &time, p->task) < 0) {
            p->local_status = -1;
            set_state(p, PROTO_STAT_DONE);
            return -1;
        }
        trc_print(kTrace, "proto stat: HEADER SEND \"%s\" %d %d 0x%08x\n", shown(names[i]).c_str(), binary, size,
                  time);
        if (vm_send_header(p->connection, names[i], element ? element : "", binary ? 1 : 0,
                           static_cast<uint32_t>(size), time) < 0) {
            send_failed(p);
            return -1;
        }
        if (pending_message(p)) {
            trc_print(kTrace, "proto stat: INTERRUPT\n");
            return i + 1;
        }
    }
    return count;
}

// A get or a stat: the operation prepares the items, then they are streamed
// back and the request ends with its status.
template <typename State, typename Op, typename Stream>
void read_request(proto_state* p, int32_t count, char** names, State running, State done, Op op,
                  Stream stream) {
    // The running state holds while the items are streamed; the done state then waits for the
    // client's status. If a send failed on the way, set_state and reply do nothing and the state
    // stays PROTO_END.
    if (!need_state(p, PROTO_WAIT)) return;
    p->local_status = p->client_status = 0;
    p->state = running;
    if (!names_ok(count, names)) return fault(p);
    if (op() < 0) {
        p->local_status = -1;
        set_state(p, done);
        // The text is the first name of the request, whichever item the operation failed on.
        reply(p, -1, names[0]);
        return;
    }
    int r = stream(p, count, names);
    set_state(p, done);
    if (r < 0) p->local_status = -1;
    reply(p, p->local_status);
}

void get_proc(void* user, int32_t count, char** names) {
    Timed timed(perf_get);
    auto* p = of(user);
    trc_print(kTrace, "proto get_proc: 0x%08" PRIxPTR " %d VERSIONS\n", addr(p), count);
    p->large = true;
    read_request(p, count, names, PROTO_GET, PROTO_GET_DONE,
                 [&] { return p->ops->get(p->task, count, names); }, get_stream);
}

void stat_proc(void* user, int32_t count, char** names) {
    Timed timed(perf_stat);
    auto* p = of(user);
    trc_print(kTrace, "proto stat_proc: 0x%08" PRIxPTR " %d VERSIONS\n", addr(p), count);
    read_request(p, count, names, PROTO_STAT, PROTO_STAT_DONE,
                 [&] { return p->ops->stat(p->task, count, names); }, stat_stream);
}

void status_proc(void* user, int32_t status, const char* /*text*/) {
    Timed timed(perf_status);
    auto* p = of(user);
    // Read once, so that the switch, the test for completeness and the messages all work on the
    // same value.
    const int state = p->state;
    trc_print(kTrace, "status_proc: %d state %d\n", status, state);
    switch (state) {
    case PROTO_ADMIN_DONE:
    case PROTO_GET_DONE:
    case PROTO_PUT_FAILED:
    case PROTO_STAT_DONE:
        // The client closes a request whose result it already has, so no reply is sent. Only a
        // local failure ends the connection; a failure reported by the client is recorded, and the
        // next request resets it.
        p->client_status = status;
        p->state = p->local_status != 0 ? PROTO_END : PROTO_WAIT;
        return;
    case PROTO_PUT_HEADER:
    case PROTO_PUT_DATA: {
        // A status of 0 says every item arrived whole: in the middle of an
        // item, or with items still announced, it would insert versions whose
        // data never came. Such a batch ends as the client's failure.
        const bool complete = state == PROTO_PUT_HEADER && p->current_item >= p->expected_items;
        const bool premature = status == 0 && !complete;
        int r = p->ops->status_proc(p->task, premature ? -1 : status);
        // The batch has been handed to the operations for its end, whatever they returned, so
        // proto_end must not clean it up again.
        p->put_open = p->item_open = false;
        trc_print(kTrace, "status_proc: DATA END 0x%08" PRIxPTR " %d\n", addr(p), r);
        if (premature) {
            err_prog_warning(__FILE__, __LINE__, "Status 0 before every item of the put arrived (%d of %d)",
                             p->current_item, p->expected_items);
            p->local_status = -1;
            fault(p);
            return;
        }
        if (r < 0) {
            p->state = PROTO_END;
            p->local_status = r;
            reply(p, r, put_refusal(p));
            return;
        }
        p->client_status = status;
        p->state = PROTO_WAIT;
        reply(p, p->local_status);
        trc_print(kTrace, "status_proc: AP STATUS GET\n");
        return;
    }
    case PROTO_ADMIN:
        p->client_status = status;
        p->state = PROTO_WAIT;
        reply(p, p->local_status);
        trc_print(kTrace, "status_proc: AP STATUS GET\n");
        return;
    default:
        err_prog_warning(__FILE__, __LINE__, "Wrong task state %d", state);
        fault(p);
        return;
    }
}

// Follows the pattern of context_proc: success returns to PROTO_WAIT at once, and a failure or an
// operation outside 0 to 3 ends the connection.
void transaction_proc(void* user, int32_t operation, const char* name) {
    Timed timed(perf_transaction);
    auto* p = of(user);
    trc_print(kTrace, "proto transaction_proc: %d \"%s\"\n", operation, shown(name).c_str());
    if (!need_state(p, PROTO_WAIT)) return;
    p->state = PROTO_TRANSACTION;
    p->local_status = p->client_status = 0;
    if (operation < 0 || operation > 3) {
        err_prog(__FILE__, __LINE__, "Wrong transaction operation (%d)", operation);
        fault(p);
        return;
    }
    if (p->ops->transaction(p->task, operation, name) < 0) {
        p->local_status = -1;
        set_state(p, PROTO_END);
        reply(p, -1);
        return;
    }
    set_state(p, PROTO_WAIT);
    reply(p, 0);
}

// A message that no handler takes is dropped without a reply. The first one
// of a connection is reported at once (never kept until the connection
// ends); a run of PROTO_DROPPED_MAX in a row closes the connection.
void dropped_proc(void* user, int32_t subtype, int32_t kind) {
    auto* p = of(user);
    const char* peer = p->connection ? p->connection->peer : "?";
    // dropped is the total for the connection and decides the first report and the closing
    // summary. dropped_in_row is set back to 0 by proto_run once a receive passes without a drop:
    // after two drops, a good request and another drop they are 3 and 1.
    ++p->dropped;
    ++p->dropped_in_row;
    if (p->dropped == 1) {
        if (kind >= 0)
            err_prog_warning(__FILE__, __LINE__, "Message from %s dropped: unknown request kind %d", peer, kind);
        else
            err_prog_warning(__FILE__, __LINE__, "Message from %s dropped: subtype %d is not a request", peer, subtype);
        err_display();
    }
    // The test for PROTO_END avoids a second failed status on a connection that is already ending.
    if (p->dropped_in_row >= PROTO_DROPPED_MAX && p->state != PROTO_END) {
        err_prog_warning(__FILE__, __LINE__, "Connection from %s closed: %d messages in a row dropped", peer,
                         p->dropped_in_row);
        fault(p);
    }
}

// Waits for the client's next message: 1 one is there, 0 none came in time.
int wait_message(proto_state* p) {
    // A message already buffered must be noticed here, since poll would see nothing on the socket
    // and could wait until the client counted as idle. After an interrupting signal the wait
    // starts again with the full idle_ms.
    if (vm_server_buffered(p->connection)) return 1;
    pollfd fd{p->connection->sock, POLLIN, 0};
    int r;
    do {
        r = ::poll(&fd, 1, p->idle_ms);
    } while (r < 0 && errno == EINTR);
    return r == 0 ? 0 : 1;  // an error shows in the receive itself
}

// The entries are matched to the fields of vm_handlers by position, so their order must follow
// that structure.
constexpr vm_handlers kHandlers{admin_proc, context_proc, data_proc, delete_proc, get_proc,
                                header_proc, put_proc, stat_proc, status_proc, transaction_proc};

}  // namespace

// Resets what belongs to one connection. idle_ms and message_ms are not touched here but are used
// by proto_run, so they must hold their values before it starts. After a result of -1 there is no
// connection, and proto_run must not be called.
int proto_begin(proto_state* p, int listener, const srv_operations* ops, task_record* task) {
    p->state = PROTO_WAIT;
    p->local_status = p->client_status = 0;
    p->expected_items = p->current_item = 0;
    p->send_failed = p->put_open = p->item_open = false;
    p->dropped = 0;
    p->dropped_in_row = 0;
    p->ops = ops;
    p->task = task;
    vm_set_drop_handler(dropped_proc);
    p->connection = vm_server_open(listener, &kHandlers);
    return p->connection ? 0 : -1;
}

int proto_run(proto_state* p) {
    // The protocol version is the first message on the connection, sent before anything is read
    // from the client.
    if (vm_send_version(p->connection, PROTO_VERSION) < 0) {
        send_failed(p);
        return -1;
    }
    while (p->state != PROTO_END) {
        trc_print(kTrace, "proto_run: WAITING 0x%08" PRIxPTR "\n", addr(p));
        if (wait_message(p) == 0) {
            // An idle client (between requests, or between the messages of
            // one) must not hold its task for ever: it goes as a lost client.
            err_prog_warning(__FILE__, __LINE__, "Connection from %s closed: nothing received for %d ms",
                             p->connection->peer, p->idle_ms);
            // The loop is left without a reply; the client status alone turns the result into -1.
            // An open put batch is left to proto_end.
            p->client_status = -1;
            break;
        }
        const int64_t dropped_before = p->dropped;
        // The message must arrive whole in its own time, however the client
        // spreads its bytes.
        int r = vm_server_recv(p->connection, p, p->message_ms);
        // The drop handler runs inside vm_server_recv, so an unchanged total means that this
        // receive dropped nothing, and the run of drops is over.
        if (p->dropped == dropped_before) p->dropped_in_row = 0;
        if (r == VM_RECV_TIMED_OUT) {
            err_prog_warning(__FILE__, __LINE__, "Connection from %s closed: a message not whole within %d ms",
                             p->connection->peer, p->message_ms);
            p->client_status = -1;
            break;
        }
        if (r < 0) {
            // A message that cannot be read (reported by the message layer)
            // is a fault of the client: refused, and the connection ends.
            fault(p);
            return -1;
        }
        if (r == 0) {
            trc_print(kTrace, "proto_run: CLIENT LOST 0x%08" PRIxPTR "\n", addr(p));
            // The end of the connection sets no status of its own, so a client that leaves after a
            // successful request gives a result of 0.
            break;
        }
    }
    if (p->dropped > 0) {
        err_prog_warning(__FILE__, __LINE__, "Connection from %s: %" PRId64 " messages dropped in all",
                         p->connection->peer, p->dropped);
        err_display();
    }
    trc_print(kTrace, "proto_run: local %d client %d\n", p->local_status, p->client_status);
    // Both statuses are reset at the start of each request, so the result describes the last
    // request and how the connection ended, not earlier failures that the client reported.
    return p->local_status == 0 && p->client_status == 0 ? 0 : -1;
}

// Called after proto_run, whatever it returned. put_open still set means that the batch never
// reached its end; item_open tells put_clean whether current_item was begun and not finished.
int proto_end(proto_state* p) {
    int rc = 0;
    if (p->put_open) {
        // The connection ends inside a put batch: its records and an open
        // item's archive are dropped.
        if (p->ops->put_clean(p->task, p->current_item, p->item_open ? 1 : 0) < 0) rc = -1;
        p->put_open = p->item_open = false;
    }
    // Closed whatever the clean-up gave, so that the client sees the end.
    vm_server_close(p->connection);
    p->connection = nullptr;
    return rc;
}

// Translates the protocol state into the task state number shown to administrators. Several states
// share one number: waiting for a header, taking data and swallowing a failed batch are all 9, and
// a get counts as 5 until the client's status has arrived. A new protocol state needs a case here,
// or it is reported as an error and gives -1.
int proto_task_state(const proto_state* p) {
    const int s = p->state;
    switch (s) {
    case PROTO_WAIT: return 6;  // IDLE
    case PROTO_END: return 4;   // ERROR
    case PROTO_ADMIN:
    case PROTO_ADMIN_DONE: return 1;  // ADMIN
    case PROTO_CONTEXT: return 2;     // CONTEXT
    case PROTO_DELETE: return 3;      // DELETE
    case PROTO_GET:
    case PROTO_GET_DONE: return 5;  // GET
    case PROTO_PUT_HEADER:
    case PROTO_PUT_DATA:
    case PROTO_PUT_FAILED: return 9;  // PUT
    case PROTO_STAT:
    case PROTO_STAT_DONE: return 10;  // STAT
    case PROTO_TRANSACTION: return 11;  // TRANS
    default:
        err_prog(__FILE__, __LINE__, "Wrong protocol state: %d\n", s);
        return -1;
    }
}
