/*
 * Builds each client message on the stack, sets its subtype and the member that goes with it, and
 * passes it to msg_send through one helper, whose result goes back to the caller unchanged.
 * Delete, get, put and stat share one request layout and differ just in the kind. Nothing is kept
 * here between calls.
 */
#include "QRNFCSClient.h"

#include "QRNFCSMessage.h"
#include "qrnbasic.h"

namespace {

int send(msg_connection* c, const vm_message& m) { return msg_send(&m, c, 1); }

// Puts the pointer to the names into the message, not a copy, so the array must stay valid during
// the call and hold at least count entries.
int send_request(msg_connection* c, int32_t kind, int32_t count, const char* const* names) {
    vm_message m;
    m.subtype = VM_REQUEST;
    // The writer only reads the names.
    m.request = {kind, count, const_cast<char**>(names)};
    return send(c, m);
}

}  // namespace

int vm_send_admin(msg_connection* c, int32_t operation, const char* text) {
    vm_message m;
    m.subtype = VM_ADMIN;
    m.admin = {operation, text};
    return send(c, m);
}

int vm_send_context(msg_connection* c, const char* host, const char* system, const char* user, int32_t pid,
                    uint32_t value) {
    vm_message m;
    m.subtype = VM_CONTEXT;
    m.context = {host, system, user, pid, value};
    return send(c, m);
}

int vm_send_delete(msg_connection* c, int32_t count, const char* const* names) {
    return send_request(c, VM_REQ_DELETE, count, names);
}
int vm_send_get(msg_connection* c, int32_t count, const char* const* names) {
    return send_request(c, VM_REQ_GET, count, names);
}
int vm_send_put(msg_connection* c, int32_t count, const char* const* names) {
    return send_request(c, VM_REQ_PUT, count, names);
}
int vm_send_stat(msg_connection* c, int32_t count, const char* const* names) {
    return send_request(c, VM_REQ_STAT, count, names);
}

int vm_send_transaction(msg_connection* c, int32_t operation, const char* name) {
    vm_message m;
    m.subtype = VM_TRANSACTION;
    m.transaction = {operation, name};
    return send(c, m);
}
