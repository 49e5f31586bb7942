/*
 * Runs the client side of the request protocol spoken with a file server. proto_start comes first
 * and sets up the waits, the context record and the compressor pair that all connections share;
 * proto_open then connects, checks the version and sends the context. A request sends its message,
 * puts a state on the connection and sits in wait_reply, where incoming messages reach
 * proto_dispatch and its handlers, which call the caller's operations and move the state on. The
 * exchange is over at PC_IDLE, and finish turns its outcome into 0 or -1.
 */
#include "QRNPProtocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <cstring>
#include <memory>
#include <vector>

#include "QRNFCSClient.h"
#include "QRNFCSIdent.h"
#include "QRNFCSMessage.h"
#include "QRNEnvironmentVariable.h"
#include "QRNPContext.h"
#include "QRNPFSCompress.h"
#include "QRNPFSUncompress.h"
#include "qrnbasic.h"

namespace {

constexpr const char* kTrace = "proto";

// Process-wide state between proto_start and proto_stop. The compressor and
// decompressor serve every connection: one put or get runs at a time.
struct Globals {
    // Starts nest: only the first proto_start builds this state and only the matching last
    // proto_stop takes it down.
    int starts = 0;
    QRNPContext context{};
    comp_ctx* comp = nullptr;
    uncomp_ctx* uncomp = nullptr;
    int connect_ms = PROTO_CONNECT_TIMEOUT * 1000;
    int reply_ms = PROTO_REPLY_TIMEOUT * 1000;
    int save_ms = PROTO_SAVE_TIMEOUT * 1000;
    // Sticky: a timeout in one request stays visible through proto_timed_out during later ones,
    // until a proto_start that finds no start running clears it.
    bool timed_out = false;
};
Globals g;

// A wait in whole seconds from the environment (1 to a day), `fallback` when
// unset, into *ms; a value that is no such number is the user's error.
int wait_from(const char* variable, int fallback, int* ms) {
    int64_t seconds = 0;
    // The upper bound keeps the product within an int: 86400 seconds give 86,400,000 ms.
    if (QRNEnvironmentVariable(variable).ReadNumber(1, 86400, fallback, &seconds)) {
        *ms = static_cast<int>(seconds * 1000);
        return 0;
    }
    const std::string value = QRNEnvironmentVariable(variable).Read();
    err_msg("QRNPROJ", ERR_PART_CONTEXT, "WAIT", variable, nullptr);
    err_msg("QRNPROJ", ERR_PART_ERROR, "WAIT", variable, value.c_str(), nullptr);
    err_msg("QRNPROJ", ERR_PART_ADVICE, "WAIT", variable, nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
    return -1;
}

void report_timeout(const char* label, int ms) {
    // The flag lets a caller of proto_timed_out tell a timeout from other failures, as both come
    // back as -1.
    g.timed_out = true;
    // Rounds up so that a part of a second still shows: 1500 ms gives 2499 / 1000 = 2, while 30000
    // ms stays 30.
    const std::string seconds = std::to_string((ms + 999) / 1000);
    err_msg("QRNPROJ", ERR_PART_CONTEXT, "TIMEOUT", nullptr);
    err_msg("QRNPROJ", ERR_PART_ERROR, "TIMEOUT", label ? label : "", seconds.c_str(), nullptr);
    err_msg("QRNPROJ", ERR_PART_ADVICE, "TIMEOUT", nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
}

// Plain bytes the current get item has given so far, against its header.
struct GetItem {
    // get_output checks before it adds, so written never passes expected. There is one such record
    // for the process, like the decompressor it goes with.
    int64_t expected = 0;
    int64_t written = 0;
};
GetItem g_item;

perf_counter perf_open{"proto proto_open"};
perf_counter perf_delete{"proto proto_delete"};
perf_counter perf_get{"proto proto_get"};
perf_counter perf_put{"proto proto_put"};
perf_counter perf_stat{"proto proto_stat"};
perf_counter perf_transaction{"proto proto_transaction"};
perf_counter perf_admin{"proto proto_admin"};
perf_counter perf_data_proc{"proto data_proc"};
perf_counter perf_elem_proc{"proto elem_record_proc"};
perf_counter perf_header_proc{"proto header_proc"};
perf_counter perf_ver_proc{"proto proto_ver_proc"};
perf_counter perf_resource_proc{"proto resource_proc"};
perf_counter perf_state_proc{"proto state_proc"};
perf_counter perf_status_proc{"proto status_proc"};
perf_counter perf_task_proc{"proto task_record_proc"};
perf_counter perf_verrec_proc{"proto ver_record_proc"};

// Only reports. The state stays as it is, so a message out of place does not end the exchange and
// wait_reply goes on waiting.
void wrong_state(const char* file, int line, const ProjectionConnection* c) {
    err_prog(file, line, "Wrong state (%d)", c->state);
}

int item_value(const ProjectionConnection* c) {
    // Gives the number by which the caller knows the current item: with values {7, 9}, position 1
    // gives 9, and without values it gives 1. The position must be below item_count, as nothing is
    // checked here.
    return c->item_values ? c->item_values[c->position] : c->position;
}

// Answers the server with a status. A status that cannot be sent ends the
// exchange as failed: nothing more will come on this connection.
void answer(ProjectionConnection* c, int status) {
    // Callers set the state and the errors before they call, because a failed send has to
    // overwrite them: PC_IDLE stops wait_reply from waiting for an answer that cannot come, and
    // the local error makes finish return -1.
    if (vm_send_status(c->handle, status, nullptr) < 0) {
        c->state = PC_IDLE;
        c->server_status = -1;
        c->local_error = -1;
    }
}

// Waits for the end of the exchange: 1 done, 0 the server connection is
// lost, -1 a receive failure.
int wait_reply(ProjectionConnection* c, int wait_ms = -1) {
    // The wait counts afresh for each message, so a long transfer may take far longer in total as
    // long as the server keeps sending.
    if (wait_ms < 0) wait_ms = g.reply_ms;
    while (c->state != PC_IDLE) {
        // A server that accepts and then says nothing must not hold the
        // command for ever: each message has to come within the wait.
        pollfd p{c->handle->sock, POLLIN, 0};
        int w;
        // A signal may interrupt poll; it is then called again with the full wait.
        do {
            w = ::poll(&p, 1, wait_ms);
        } while (w < 0 && errno == EINTR);
        if (w == 0) {
            report_timeout(c->label, wait_ms);
            return -1;
        }
        // The connection is passed along here because proto_dispatch needs it as its user
        // argument; msg_clnt_start was given only the function.
        int r = msg_recv(c->handle, c, 1);
        if (r < 0) {
            // Stopped in the middle of a message (the socket's own wait).
            if (sock_error_code() == 10035) report_timeout(c->label, g.reply_ms);
            return -1;
        }
        // Leaving early keeps the state as it was, which is how proto_get can tell that an item
        // was still open.
        if (r == 0) return 0;
    }
    return 1;
}

// The end of a request: the "STATUS" trace, a lost connection and a failed
// server as projection errors. `strict` counts any status other than 0 as
// a failure (delete); otherwise only a negative one.
int finish(ProjectionConnection* c, int waited, bool strict, const char* lost_trace = nullptr) {
    // Nothing is added here for a failed wait; wait_reply has already reported a timeout where it
    // saw one.
    if (waited < 0) return -1;
    if (waited == 0) {
        if (lost_trace) trc_print(kTrace, "%s", lost_trace);
        pe_error(__FILE__, __LINE__, PE_SERVER, c->label);
        return -1;
    }
    trc_print(kTrace, "STATUS %d %d\n", c->local_error, c->server_status);
    // An error on the client's side goes before the server's status and adds no message of its own
    // here.
    if (c->local_error) return -1;
    // A status of 1 therefore fails proto_delete but passes as success for the other requests.
    if (strict ? c->server_status != 0 : c->server_status < 0) {
        if (c->reason.empty()) {
            pe_error(__FILE__, __LINE__, PE_SERVER_ERROR, c->label);
        } else {
            // The server's status names what it refused: shown with the rest.
            err_msg("QRNPROJ", ERR_PART_CONTEXT, "SERVER_ERROR", nullptr);
            err_msg("QRNPROJ", ERR_PART_ERROR, "SERVER_ERROR", c->label, nullptr);
            err_msg("QRNPROJ", ERR_PART_ERROR, "SERVER_REASON", c->reason.c_str(), nullptr);
            err_msg("QRNPROJ", ERR_PART_ADVICE, "SERVER_ERROR", nullptr);
            err_msg_record(__FILE__, __LINE__, ERR_ERROR);
        }
        return -1;
    }
    return 0;
}

// --- get -------------------------------------------------------------------

// A version whose stream decodes to another size than its header names: the
// bytes the server holds are damaged, which is the store's matter, not this
// program's.
void report_damaged_version(const ProjectionConnection* c, int64_t got, bool more) {
    const std::string expected = std::to_string(g_item.expected), sent = std::to_string(got);
    err_msg("QRNPROJ", ERR_PART_CONTEXT, "GET_DAMAGED", c->label ? c->label : "", nullptr);
    // When the stream runs over, decoding stops at that point and the true total is unknown, so
    // only the expected size is named. A stream that ended short is shown with both numbers.
    if (more)
        err_msg("QRNPROJ", ERR_PART_ERROR, "GET_DAMAGED_MORE", expected.c_str(), nullptr);
    else
        err_msg("QRNPROJ", ERR_PART_ERROR, "GET_DAMAGED", sent.c_str(), expected.c_str(), nullptr);
    err_msg("QRNPROJ", ERR_PART_ADVICE, "GET_DAMAGED", nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
}

int get_output(int32_t length, const uint8_t* bytes, void* user1, void*, void*) {
    auto* c = static_cast<ProjectionConnection*>(user1);
    // Tested before anything is written, so the caller never receives more than the header
    // promised. With 100 expected and 90 written, a block of 20 makes 110 and is refused whole.
    // The sum is taken in 64 bits and cannot wrap.
    if (length < 0 || g_item.written + length > g_item.expected) {
        report_damaged_version(c, g_item.written + (length > 0 ? length : 0), true);
        return -1;
    }
    g_item.written += length;
    // get_write needs no null test here: get_header starts the decompressor only when it is set.
    return c->operations->get_write(item_value(c), c->user, reinterpret_cast<const char*>(bytes), length) < 0 ? -1
                                                                                                              : 0;
}

// The current get item failed on the client's side.
void get_item_failed(ProjectionConnection* c, bool close) {
    c->decoding = false;
    if (close && c->operations->get_close) c->operations->get_close(item_value(c), c->user, 1);
    c->local_error = -1;
    c->state = PC_GET_DONE;
    answer(c, -1);
}

void get_header(ProjectionConnection* c, uint32_t binary, uint32_t size, uint32_t time) {
    const ProjectionOps* ops = c->operations;
    const int item = item_value(c);
    c->decoding = false;
    if (ops->get_open && ops->get_open(item, c->user, static_cast<int>(binary), size, time) < 0) {
        get_item_failed(c, false);
        return;
    }
    // Without a writer the data is not decoded or measured; data_proc then only follows the
    // messages up to the last one.
    if (ops->get_write) {
        g_item = GetItem{size, 0};
        // The shared decompressor starts afresh for each item, with the connection as the user
        // pointer that get_output casts back.
        uncomp_begin(g.uncomp, get_output, c, nullptr, nullptr);
        c->decoding = true;
    }
    c->state = PC_GET_DATA;
}

void stat_header(ProjectionConnection* c, uint32_t binary, uint32_t size, uint32_t time) {
    // Stops item_value from reading beyond the end of the caller's item_values.
    if (c->position >= c->item_count) {
        // A server that answers more items than were asked is not believed.
        err_prog(__FILE__, __LINE__, "More items in the reply than were asked for (%d)", c->item_count);
        c->local_error = -1;
        c->state = PC_STAT_FAILED;
        answer(c, -1);
        return;
    }
    const int item = item_value(c);
    // A size with its top bit set turns negative, 0xFFFFFFFF into -1 for example. Such an item
    // gets no stat_record call but still uses up its position, so the items after it keep their
    // right numbers.
    const auto signed_size = static_cast<int32_t>(size);
    ++c->position;
    if (signed_size >= 0 && c->operations->stat_record &&
        c->operations->stat_record(item, c->user, static_cast<int>(binary), signed_size, time) < 0) {
        c->local_error = -1;
        c->state = PC_STAT_FAILED;
        answer(c, -1);
    }
}

// --- reply handlers ----------------------------------------------------------

void data_proc(ProjectionConnection* c, int32_t size, int32_t length, uint32_t last, const char* bytes) {
    Timed t(perf_data_proc);
    trc_print(kTrace, "data_proc %d %d %u\n", size, length, last);
    // After a failed item the server may have more data under way; it is dropped quietly.
    if (c->state == PC_GET_DONE) return;
    if (c->state != PC_GET_DATA) {
        wrong_state(__FILE__, __LINE__, c);
        return;
    }
    if (length > 0 && c->decoding && uncomp_uncompress(g.uncomp, length, bytes) < 0) {
        get_item_failed(c, true);
        return;
    }
    // An item may span many messages; only the one marked last goes on to check and close it.
    if (!last) return;
    if (c->decoding) {
        if (uncomp_end(g.uncomp) < 0) {
            get_item_failed(c, true);
            return;
        }
        c->decoding = false;
        // get_output refuses only an excess, so a short stream, say 80 bytes of 100, is caught
        // here once the stream has ended.
        if (g_item.written != g_item.expected) {
            report_damaged_version(c, g_item.written, false);
            get_item_failed(c, true);
            return;
        }
    }
    // The 0 tells the caller that the item arrived complete. If this close fails, get_item_failed
    // is told not to close again.
    if (c->operations->get_close && c->operations->get_close(item_value(c), c->user, 0) < 0) {
        get_item_failed(c, false);
        return;
    }
    ++c->position;
    c->state = PC_GET_HEADER;
    // After the last item the client sends its own status first; the server's status then comes in
    // PC_GET_DONE and ends the exchange through status_proc.
    if (c->position >= c->item_count) {
        trc_print(kTrace, "data_proc: SEND STATUS 0\n");
        c->state = PC_GET_DONE;
        answer(c, 0);
    }
}

void header_proc(ProjectionConnection* c, const char* content, const char* element, uint32_t binary,
                 uint32_t size, uint32_t time) {
    Timed t(perf_header_proc);
    trc_print(kTrace, "header_proc \"%s\" \"%s\" %u %u 0x%08x\n", content, element, binary, size, time);
    // Headers still on their way after the get is done or the stat has failed are skipped without
    // a report.
    switch (c->state) {
    case PC_GET_HEADER: get_header(c, binary, size, time); break;
    case PC_STAT: stat_header(c, binary, size, time); break;
    case PC_GET_DONE:
    case PC_STAT_FAILED: break;
    default: wrong_state(__FILE__, __LINE__, c); break;
    }
}

void proto_ver_proc(ProjectionConnection* c, int32_t version) {
    Timed t(perf_ver_proc);
    trc_print(kTrace, "proto_ver_proc %d\n", version);
    if (c->state != PC_VERSION) {
        wrong_state(__FILE__, __LINE__, c);
        return;
    }
    // One version message completes the exchange. A mismatch is recorded as a server status of -1,
    // which version_check reports as PE_SERVER_PROTO.
    c->state = PC_IDLE;
    if (version != PROTO_CLIENT_VERSION) c->server_status = -1;
}

void status_proc(ProjectionConnection* c, int32_t status, const char* text) {
    Timed t(perf_status_proc);
    trc_print(kTrace, "status_proc %d \"%s\" state %d\n", status, text ? text : "", c->state);
    // Copied, because the message and its text are freed when proto_dispatch returns, while finish
    // shows the reason later.
    if (c->state != PC_IDLE) c->reason = text ? text : "";
    // The first group covers states in which the server ends the exchange before the client has
    // sent a status, so one is sent back. In the second group the client has already sent its
    // status or owes none, and the server's status alone closes the exchange.
    switch (c->state) {
    case PC_GET_DATA:
        // The server ended inside an item.
        c->decoding = false;
        if (c->operations->get_close && c->operations->get_close(item_value(c), c->user, 1) < 0)
            c->local_error = -1;
        // With the item closed as failed, the rest is the same as for an exchange that ended
        // between items; a failed close goes to the server as -1.
        [[fallthrough]];
    case PC_ADMIN:
    case PC_GET_HEADER:
    case PC_STAT:
        c->state = PC_IDLE;
        c->server_status = status;
        answer(c, c->local_error);
        break;
    case PC_ADMIN_FAILED:
    case PC_CONTEXT:
    case PC_DELETE:
    case PC_GET_DONE:
    case PC_VERSION:
    case PC_PUT:
    case PC_PUT_DONE:
    case PC_STAT_FAILED:
    case PC_TRANSACTION:
        c->state = PC_IDLE;
        c->server_status = status;
        break;
    default: wrong_state(__FILE__, __LINE__, c); break;
    }
}

// An administration record: `call` runs the callback in state 1.
template <typename Call>
void admin_record(ProjectionConnection* c, Call call) {
    // The -1 has already been sent when a callback failed; the records that follow are dropped
    // until the server's status ends the exchange.
    if (c->state == PC_ADMIN_FAILED) return;
    if (c->state != PC_ADMIN) {
        wrong_state(__FILE__, __LINE__, c);
        return;
    }
    // A negative result refuses the whole request, not just this record.
    if (call(c->operations) < 0) {
        c->local_error = -1;
        c->state = PC_ADMIN_FAILED;
        answer(c, -1);
    }
}

void elem_record_proc(ProjectionConnection* c, const vm_element& e) {
    Timed t(perf_elem_proc);
    trc_print(kTrace, "elem_record_proc \"%s\" \"%s\" \"%s\"\n", e.element, e.directory, e.archive);
    admin_record(c, [&](const ProjectionOps* ops) {
        // A callback the caller left out counts as success, here and in the other record handlers,
        // so its records are skipped and the request goes on.
        return ops->element_record ? ops->element_record(c->user, e.element, e.directory, e.archive) : 0;
    });
}

void resource_proc(ProjectionConnection* c, const vm_resources& r) {
    Timed t(perf_resource_proc);
    trc_print(kTrace, "resource_proc %d %d %d %d %d %d\n", r.shm_total, r.shm_free, r.data_total, r.data_free,
              r.files_total, r.files_free);
    admin_record(c, [&](const ProjectionOps* ops) {
        return ops->resource ? ops->resource(c->user, r.shm_total, r.shm_free, r.data_total, r.data_free,
                                             r.files_total, r.files_free)
                             : 0;
    });
}

void state_proc(ProjectionConnection* c, const vm_state& s) {
    Timed t(perf_state_proc);
    trc_print(kTrace, "state_proc %u %u\n", s.stopping, s.locked);
    admin_record(c, [&](const ProjectionOps* ops) {
        return ops->state ? ops->state(c->user, static_cast<int>(s.stopping), static_cast<int>(s.locked)) : 0;
    });
}

void task_record_proc(ProjectionConnection* c, const vm_task& k) {
    Timed t(perf_task_proc);
    trc_print(kTrace, "task_record_proc %d %d %d %u \"%s\" \"%s\" \"%s\" %d\n", k.task_id, k.task_state,
              k.trans_state, k.elapsed, k.host, k.system, k.user, k.pid);
    // The ranges are checked only while records are wanted; in other states admin_record decides
    // what happens. An unknown state number is reported and its record dropped, but no local error
    // is set, so the listing continues.
    if (c->state == PC_ADMIN) {
        if (k.task_state < 0 || k.task_state > 12) {
            err_prog(__FILE__, __LINE__, "Unknown task state: %d\n", k.task_state);
            return;
        }
        if (k.trans_state < 0 || k.trans_state > 4) {
            err_prog(__FILE__, __LINE__, "Unknown transaction state: %d\n", k.trans_state);
            return;
        }
    }
    admin_record(c, [&](const ProjectionOps* ops) {
        return ops->task_record ? ops->task_record(c->user, k.task_id, k.task_state, k.trans_state, k.elapsed,
                                                   k.host, k.system, k.user, k.pid)
                                : 0;
    });
}

void ver_record_proc(ProjectionConnection* c, const vm_version_record& v) {
    Timed t(perf_verrec_proc);
    trc_print(kTrace, "ver_record_proc \"%s\" \"%s\" \"%s\" 0x%x %d %d %d %u\n", v.content, v.directory, v.archive,
              v.flags, v.offset, v.size, v.compressed, v.time);
    admin_record(c, [&](const ProjectionOps* ops) {
        // The two lowest flag bits go to the callback as separate 0 or 1 arguments: flags 3 gives
        // 1 and 1, flags 2 gives 0 and 1.
        return ops->version_record
                   ? ops->version_record(c->user, v.content, v.directory, v.archive, (v.flags & 1) ? 1 : 0,
                                         (v.flags & 2) ? 1 : 0, v.offset, v.size, v.compressed, v.time)
                   : 0;
    });
}

// The dispatcher of the message client: every reply of the server.
void proto_dispatch(void* message, void* user) {
    auto* m = static_cast<vm_message*>(message);
    auto* c = static_cast<ProjectionConnection*>(user);
    if (!m) return;
    // The message belongs to this function and is freed on every return below. Strings handed to
    // the callbacks point into it, so a callback has to copy what it wants to keep.
    std::unique_ptr<vm_message, void (*)(void*)> owned(m, mem_free);
    if (m->type != VM_MESSAGE_TYPE) {
        err_prog(__FILE__, __LINE__, "Wrong message type: %d", m->type);
        return;
    }
    if (!c) {
        err_prog(__FILE__, __LINE__, "Reply without a connection");
        return;
    }
    // The subtype decides which member of the message is read.
    switch (m->subtype) {
    case VM_DATA: data_proc(c, m->data.size, m->data.length, m->data.last, m->data.bytes); break;
    case VM_ELEMENT: elem_record_proc(c, m->element); break;
    case VM_HEADER:
        header_proc(c, m->header.content, m->header.element, m->header.binary, m->header.size, m->header.time);
        break;
    case VM_VERSION: proto_ver_proc(c, m->version.version); break;
    case VM_RESOURCES: resource_proc(c, m->resources); break;
    case VM_STATE: state_proc(c, m->state); break;
    case VM_STATUS: status_proc(c, m->status.status, m->status.text); break;
    case VM_TASK: task_record_proc(c, m->task); break;
    case VM_VERSION_RECORD: ver_record_proc(c, m->version_record); break;
    default: err_prog(__FILE__, __LINE__, "Wrong version message subtype %d", m->subtype); break;
    }
}

// --- opening -------------------------------------------------------------------

int version_check(ProjectionConnection* c, const char* host) {
    // Nothing is sent first: the server opens with its version. The state has to be set before
    // waiting, or proto_ver_proc would take the message as out of place.
    c->state = PC_VERSION;
    c->local_error = 0;
    // Starts at 0 because proto_ver_proc touches it only on a mismatch.
    c->server_status = 0;
    int waited = wait_reply(c);
    if (waited < 0) return -1;
    if (waited == 0) {
        trc_print(kTrace, "proto version_check: Server connection is lost\n");
        pe_error(__FILE__, __LINE__, PE_SERVER, c->label);
        return -1;
    }
    if (c->local_error) return -1;
    if (c->server_status != 0) {
        pe_error(__FILE__, __LINE__, PE_SERVER_PROTO, host);
        return -1;
    }
    return 0;
}

int context_send(ProjectionConnection* c) {
    const QRNPContext& x = g.context;
    // The record filled by ctxt_create at proto_start is used for every connection.
    if (vm_send_context(c->handle, x.host, x.system, x.user, x.pid, static_cast<uint32_t>(x.value)) < 0) return -1;
    c->state = PC_CONTEXT;
    c->local_error = 0;
    c->server_status = 0;
    int waited = wait_reply(c);
    if (waited < 0) return -1;
    if (waited == 0) {
        trc_print(kTrace, "proto context_sen: Server connection is lost\n");
        pe_error(__FILE__, __LINE__, PE_SERVER, c->label);
        return -1;
    }
    if (c->local_error) return -1;
    // The context is accepted by a status of exactly 0; a positive one refuses the connection too.
    if (c->server_status != 0) {
        pe_error(__FILE__, __LINE__, PE_SERVER_ERROR, c->label);
        return -1;
    }
    return 0;
}

// --- put -----------------------------------------------------------------------

int check_output(int32_t, const uint8_t*, void*, void*, void*) { return 0; }

// Called by the compressor with each block: checked by the second
// decompressor, then sent.
int put_block(int32_t taken, int32_t length, int last, const uint8_t* bytes, void* user1, void*, void*) {
    auto* c = static_cast<ProjectionConnection*>(user1);
    trc_print(kTrace, "proto_put: DATA SEND SIZE %d SIZE_COMP %d\n", taken, length);
    // Decoding comes before sending, so a block that cannot be unpacked again never reaches the
    // server. `taken` counts the plain bytes the block stands for, `length` the compressed ones.
    if (uncomp_uncompress(g.uncomp, length, bytes) < 0) {
        err_prog(__FILE__, __LINE__, "Compression error\n");
        return -1;
    }
    return vm_send_data(c->handle, taken, length, last ? 1u : 0u, reinterpret_cast<const char*>(bytes)) < 0 ? -1
                                                                                                              : 0;
}

// One present item's data: 0, 1 when the item failed on the client's side
// (local error set), -1 when the request must end at once.
int put_data(ProjectionConnection* c, int item, int64_t size, char* buffer) {
    const ProjectionOps* ops = c->operations;
    // An empty item does not pass through the compressor: a single data message without bytes,
    // marked last, stands for all of it.
    if (size <= 0) {
        trc_print(kTrace, "proto_put: DATA SEND EMPTY\n");
        return vm_send_data(c->handle, 0, 0, 1, nullptr) < 0 ? -1 : 0;
    }
    if (!ops->put_read) {
        // Without a reader there is nothing to send the item's bytes from.
        err_prog(__FILE__, __LINE__, "No put read operation for a put of %lld bytes", static_cast<long long>(size));
        c->local_error = -1;
        return 1;
    }
    if (comp_begin(g.comp, put_block, c, nullptr, nullptr) < 0) return -1;
    // Must be running before the first comp_compress, since put_block feeds it. check_output
    // throws the plain bytes away; only the success of the decoding matters.
    uncomp_begin(g.uncomp, check_output, nullptr, nullptr, nullptr);
    int64_t remaining = size;
    while (remaining > 0) {
        // Reads at most one buffer's worth, and no more than what is left of the size already
        // given in the header.
        const auto wanted = static_cast<int32_t>(std::min<int64_t>(remaining, PROTO_PUT_PIECE));
        int32_t got = 0;
        int r = ops->put_read(item, c->user, buffer, wanted, &got);
        // A 0 is an error as well: the header has promised `size` bytes, so a source that ends
        // early cannot be stored.
        if (r < 1) {
            c->local_error = -1;
            break;
        }
        if (r > wanted) {
            err_prog(__FILE__, __LINE__, "Put read gave %d bytes of %d", r, wanted);
            c->local_error = -1;
            break;
        }
        // Short reads are fine: with 100 bytes left, a read of 40 leaves 60 for the next turn. As
        // r never exceeds wanted, the count ends at exactly 0.
        remaining -= r;
        trc_print(kTrace, "proto_put: DATA COMPRESSS\n");
        if (comp_compress(g.comp, r, buffer) < 0) return -1;
    }
    // Both streams are ended after a failed read too. The result is then 1, so that proto_put
    // still sends its failing status instead of breaking off.
    if (comp_end(g.comp) < 0) return -1;
    if (uncomp_end(g.uncomp) < 0) return -1;
    return c->local_error ? 1 : 0;
}

}  // namespace

// --- errors --------------------------------------------------------------------

void pe_error(const char* source, int line, int id, const char* text) {
    trc_print("pe", "pe_error \"%s\" %d: error %d\n", source, line, id);
    // Which lines a message has, and which of them carries the text.
    enum Where { NONE, CAUSE, TEXT };
    struct Entry {
        const char* key;
        Where where;
        bool cause;
        bool action;
        int level;
    };
    // The rows are found by position: id 0 is CHANGED, id 1 is CLEAN_MISMATCH. A row put in or
    // moved anywhere but at the end would give later ids the wrong message.
    static const Entry table[] = {
        {"CHANGED", CAUSE, true, true, ERR_ERROR},
        {"CLEAN_MISMATCH", CAUSE, true, true, ERR_ERROR},
        {"CONTENTS_CMP", CAUSE, true, true, ERR_ERROR},
        {"FORMAT_EXISTS", TEXT, true, true, ERR_ERROR},
        {"FULLPATH_BEGIN", CAUSE, true, true, ERR_ERROR},
        {"FULLPATH_DOT", CAUSE, true, true, ERR_ERROR},
        {"FULLPATH_INCOMPLETE", CAUSE, true, true, ERR_ERROR},
        {"FULLPATH_WIN", CAUSE, true, false, ERR_ERROR},
        {"GET_WRITE", CAUSE, true, true, ERR_ERROR},
        {"INFO_READ", NONE, true, true, ERR_ERROR},
        {"INFO_WRITE", NONE, true, true, ERR_ERROR},
        {"INVAL_NAME", CAUSE, true, true, ERR_ERROR},
        {"LAST_LINE", CAUSE, true, true, ERR_ERROR},
        {"RECOVERY", NONE, true, true, ERR_ERROR},
        {"RELPATH_OUT", CAUSE, true, true, ERR_ERROR},
        {"RELPATH_WRONG", CAUSE, true, true, ERR_ERROR},
        {"SERVER", TEXT, true, true, ERR_ERROR},
        {"SERVER_ERROR", TEXT, true, true, ERR_ERROR},
        {"SERVER_PROTO", CAUSE, true, true, ERR_ERROR},
        {"TODOS", CAUSE, true, true, ERR_ERROR},
        {"USERNAME", NONE, false, false, ERR_ERROR},
        {"CLEAN_EXIST", TEXT, false, false, ERR_WARNING},
    };
    // The record is still written for the caller's place in the source, so a bad id does not hide
    // where the error arose.
    if (id < 0 || id >= static_cast<int>(std::size(table))) {
        err_prog(__FILE__, __LINE__, "Unexpected error identifier (%d)\n", id);
        err_msg_record(source, line, ERR_ERROR);
        return;
    }
    const Entry& e = table[id];
    // err_msg's arguments end at a nullptr, so a null text must become an empty string rather than
    // cut the list short.
    const char* t = text ? text : "";
    auto add = [&](int part, bool with_text) {
        if (with_text) {
            err_msg("QRNPROJ", part, e.key, t, nullptr);
        } else {
            err_msg("QRNPROJ", part, e.key, nullptr);
        }
    };
    // The text goes into one line at most: SERVER carries it in the error line, CHANGED in the
    // context line, RECOVERY nowhere.
    if (e.cause) add(ERR_PART_CONTEXT, e.where == CAUSE);
    add(ERR_PART_ERROR, e.where == TEXT);
    if (e.action) add(ERR_PART_ADVICE, false);
    err_msg_record(source, line, e.level);
}

// --- start and stop --------------------------------------------------------------

bool proto_timed_out() { return g.timed_out; }

int proto_start(int value) {
    // A nested start only counts. Its `value` is not used; the context keeps the one from the
    // first start.
    if (g.starts > 0) {
        ++g.starts;
        return 0;
    }
    if (net_start() < 0) return -1;
    // Undoes a partial start. Either pointer may still be null here, and as starts is still 0 a
    // later proto_start can try again from the beginning.
    auto fail = [] {
        uncomp_free(g.uncomp);
        comp_free(g.comp);
        g.uncomp = nullptr;
        g.comp = nullptr;
        net_stop();
        return -1;
    };
    if (wait_from("QRN_CONNECT_TIMEOUT", PROTO_CONNECT_TIMEOUT, &g.connect_ms) < 0 ||
        wait_from("QRN_REPLY_TIMEOUT", PROTO_REPLY_TIMEOUT, &g.reply_ms) < 0 ||
        wait_from("QRN_FS_SAVE_TIMEOUT", PROTO_SAVE_TIMEOUT, &g.save_ms) < 0)
        return fail();
    g.timed_out = false;
    if (ctxt_create(&g.context, value) < 0) return fail();
    g.comp = comp_alloc();
    if (!g.comp) return fail();
    g.uncomp = uncomp_alloc();
    if (!g.uncomp) return fail();
    // Set last, so that proto_open refuses to work until everything above is in place.
    g.starts = 1;
    return 0;
}

void proto_stop() {
    // A stop without a start does nothing and cannot push the count below zero.
    if (g.starts <= 0) return;
    if (--g.starts > 0) return;
    // Reached only by the last stop. A connection still open after this has no compressor or
    // decompressor left for a put or get.
    uncomp_free(g.uncomp);
    comp_free(g.comp);
    g.uncomp = nullptr;
    g.comp = nullptr;
    g.context = QRNPContext{};
    net_stop();
}

// Returns a connection that has passed both the version and the context exchange, or null. The
// caller owns it and ends it with proto_close.
ProjectionConnection* proto_open(const char* host, int port, const char* label) {
    Timed t(perf_open);
    trc_print(kTrace, "proto_open \"%s\" %d \"%s\"\n", host ? host : "", port, label ? label : "");
    if (g.starts <= 0) {
        err_prog(__FILE__, __LINE__, "The projection protocol is not started");
        return nullptr;
    }
    // The record frees itself on failure, but the handle does not, so each failing path after the
    // connect has to call msg_clnt_stop.
    auto c = std::make_unique<ProjectionConnection>();
    c->handle = msg_clnt_start(host, port, proto_dispatch, g.connect_ms);
    if (!c->handle) {
        if (sock_error_code() == 10060) g.timed_out = true;
        return nullptr;
    }
    // Neither a message cut off half-way nor a server that stops reading
    // blocks for longer than a reply may take.
    timeval wait{g.reply_ms / 1000, (g.reply_ms % 1000) * 1000};
    ::setsockopt(c->handle->sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(c->handle->sock, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    if (vm_register() < 0) {
        msg_clnt_stop(c->handle);
        return nullptr;
    }
    // Only the pointer is kept, so the caller's label has to outlive the connection.
    c->label = label ? label : host;
    // A server known by the null ident (the commands' one server) is named
    // in messages by the address the client connected to.
    if (!label || (std::strlen(label) >= IDENT_LEN && ident_is_null(label))) {
        c->address = std::string(host ? host : "") + ":" + std::to_string(port);
        // The string lives in the connection record itself, so this pointer stays good until
        // proto_close; host "srv" and port 4000 give "srv:4000".
        c->label = c->address.c_str();
    }
    // The order matters: the server speaks first with its version, and the context is sent only
    // after that matched.
    if (version_check(c.get(), host) < 0 || context_send(c.get()) < 0) {
        msg_clnt_stop(c->handle);
        return nullptr;
    }
    return c.release();
}

int proto_close(ProjectionConnection* connection) {
    // Closing null is allowed and does nothing; otherwise the connection is gone afterwards and
    // the result is 0 in both cases.
    if (!connection) return 0;
    std::unique_ptr<ProjectionConnection> owned(connection);
    msg_clnt_stop(owned->handle);
    return 0;
}

// --- requests --------------------------------------------------------------------

int proto_delete(ProjectionConnection* c, int count, const char* const* names) {
    Timed t(perf_delete);
    trc_print(kTrace, "proto_delete %d\n", count);
    // An empty request succeeds without a message to the server, as in get, put and stat.
    if (count < 1) return 0;
    if (vm_send_delete(c->handle, count, names) < 0) return -1;
    // Starts as failed, so only a status that really arrives can turn the delete into a success.
    c->server_status = -1;
    c->state = PC_DELETE;
    c->local_error = 0;
    return finish(c, wait_reply(c), true, "proto_delete: Server connection is lost\n");
}

// A get or a stat was sent: its items come back one by one to `operations`.
static void begin_items(ProjectionConnection* c, int count, const int* values, const ProjectionOps* operations,
                        void* user) {
    // An empty table stands in for missing operations, so handlers test single callbacks and never
    // the table pointer itself.
    static const ProjectionOps none{};
    c->local_error = 0;
    c->server_status = -1;
    c->position = 0;
    // The values, the user pointer and the operations are borrowed, and must stay valid until the
    // request returns.
    c->item_values = values;
    c->user = user;
    c->item_count = count;
    c->operations = operations ? operations : &none;
}

// Fetches items in the order of `names`. For each one the callbacks run as get_open, get_write for
// each decoded block, then get_close with 0 for a complete item or 1 for a broken one; those left
// null are skipped. The first failure ends the whole request.
int proto_get(ProjectionConnection* c, int count, const char* const* names, const int* values,
              const ProjectionOps* operations, void* user) {
    Timed t(perf_get);
    trc_print(kTrace, "proto_get %d\n", count);
    if (count < 1) return 0;
    if (vm_send_get(c->handle, count, names) < 0) return -1;
    begin_items(c, count, values, operations, user);
    c->decoding = false;
    c->state = PC_GET_HEADER;
    const int waited = wait_reply(c);
    // The connection lost, or the wait failed, inside an item: the item is
    // closed as failed, as when the server ends inside it.
    if (waited != 1 && c->state == PC_GET_DATA) {
        c->decoding = false;
        if (c->operations->get_close) c->operations->get_close(item_value(c), c->user, 1);
        c->state = PC_GET_DONE;
    }
    return finish(c, waited, false);
}

// Sends one header per name in order, with data after it when the item is present, and one status
// at the end. An error on the client's side stops the loop but still sends that status, so the
// server learns of the failure; a failed send returns at once. The server's own status then
// decides the result.
int proto_put(ProjectionConnection* c, int count, const char* const* names, const int* values,
              const ProjectionOps* operations, void* user) {
    Timed t(perf_put);
    trc_print(kTrace, "proto_put %d\n", count);
    if (count < 1) return 0;
    static const ProjectionOps none{};
    const ProjectionOps* ops = operations ? operations : &none;
    // One buffer serves all items. It is allocated before the request goes out, so running out of
    // memory here leaves nothing half sent.
    std::vector<char> buffer(PROTO_PUT_PIECE);
    if (vm_send_put(c->handle, count, names) < 0) return -1;
    c->state = PC_PUT;
    c->local_error = 0;
    c->server_status = 0;
    c->operations = ops;
    c->user = user;
    c->item_count = count;
    c->item_values = values;
    for (int i = 0; i < count && !c->local_error; ++i) {
        const int item = values ? values[i] : i;
        c->position = i;
        int present = 0;
        const char* element = nullptr;
        int binary = 0;
        int64_t size = 0;
        uint32_t time = 0;
        if (!ops->put_open) {
            // Without it nothing says whether the item exists.
            err_prog(__FILE__, __LINE__, "No put open operation");
            c->local_error = -1;
            break;
        }
        // A failed open leaves nothing to close, so put_close is not called for this item.
        if (ops->put_open(item, user, &present, &element, &binary, &size, &time) < 0) {
            c->local_error = -1;
            break;
        }
        // An absent item is no error: a header with null idents keeps its place in the sequence,
        // and neither data nor put_close follows.
        if (!present) {
            trc_print(kTrace, "proto_put: HEADER NOT SENT\n");
            if (vm_send_header(c->handle, IDENT_NULL, LONG_IDENT_NULL, 0, 0, 0) < 0) return -1;
            continue;
        }
        // Every path below that leaves a present item calls this exactly once.
        auto close_item = [&] {
            if (ops->put_close) ops->put_close(item, user);
        };
        // Compared in 64 bits, before the size is narrowed to 32 bits for the header.
        if (size > PROTO_ITEM_SIZE_MAX) {
            err_prog(__FILE__, __LINE__, "Item \"%s\" too large to be stored (%lld bytes, at most %lld)", names[i],
                     static_cast<long long>(size), static_cast<long long>(PROTO_ITEM_SIZE_MAX));
            close_item();
            c->local_error = -1;
            break;
        }
        // A negative size is taken as empty, so the header and put_data agree on 0.
        if (size < 0) size = 0;
        const char* elem = element ? element : IDENT_NULL;
        trc_print(kTrace, "proto_put: HEADER SEND \"%s\" %d %d 0x%08x\n", names[i], binary,
                  static_cast<int>(size), time);
        if (vm_send_header(c->handle, names[i], elem, binary ? 1u : 0u, static_cast<uint32_t>(size), time) < 0) {
            close_item();
            return -1;
        }
        int r = put_data(c, item, size, buffer.data());
        close_item();
        if (r < 0) return -1;
    }
    buffer = {};
    // 0 says that all items were sent; -1 says that the client gave up. The wait for the server's
    // status comes after either.
    if (vm_send_status(c->handle, c->local_error, nullptr) < 0) return -1;
    c->state = PC_PUT_DONE;
    return finish(c, wait_reply(c), false);
}

// Asks for headers only. stat_record gets the item's number from `values` or its position, and may
// be called for fewer items than were asked, since stat_header passes over negative sizes.
int proto_stat(ProjectionConnection* c, int count, const char* const* names, const int* values,
               const ProjectionOps* operations, void* user) {
    Timed t(perf_stat);
    trc_print(kTrace, "proto_stat %d\n", count);
    if (count < 1) return 0;
    if (vm_send_stat(c->handle, count, names) < 0) return -1;
    begin_items(c, count, values, operations, user);
    c->state = PC_STAT;
    return finish(c, wait_reply(c), false);
}

int proto_transaction(ProjectionConnection* c, int operation, const char* name) {
    Timed t(perf_transaction);
    // A wrong operation is refused before anything is sent, so the connection's state is left
    // untouched.
    if (operation < 0 || operation > 3) {
        err_prog(__FILE__, __LINE__, "Wrong operation (%d)", operation);
        return -1;
    }
    trc_print(kTrace, "proto_transaction: SEND %d\n", operation);
    if (vm_send_transaction(c->handle, operation, name) < 0) return -1;
    c->local_error = 0;
    c->server_status = -1;
    c->state = PC_TRANSACTION;
    return finish(c, wait_reply(c), false);
}

// Sends one administration operation and passes the records that come back to the matching
// callbacks until the server's status arrives. A callback that returns a negative value ends the
// request as failed.
int proto_admin(ProjectionConnection* c, int operation, const char* argument, const ProjectionOps* operations,
                void* user) {
    Timed t(perf_admin);
    if (operation < 0 || operation > 11) {
        err_prog(__FILE__, __LINE__, "Wrong operation (%d)", operation);
        return -1;
    }
    trc_print(kTrace, "proto_admin: SEND %d\n", operation);
    static const ProjectionOps none{};
    if (vm_send_admin(c->handle, operation, argument) < 0) return -1;
    c->local_error = 0;
    c->server_status = -1;
    c->user = user;
    c->operations = operations ? operations : &none;
    c->state = PC_ADMIN;
    // A save is answered only once it is done.
    const bool save = operation == 5 || operation == 6;
    // Takes the longer of the two waits, so a save never gets less time than an ordinary reply:
    // with 600 seconds for replies and 300 for saves, it waits 600.
    return finish(c, wait_reply(c, save ? std::max(g.save_ms, g.reply_ms) : g.reply_ms), false);
}
