// The client side of the version message set: the requests a client sends.
// The data, header and status messages are the ones the server sends too
// (QRNFCSServer.h). Each sender builds one message and returns the result of
// msg_send (< 0 failed, reported).
#pragma once

#include <cstdint>

#include "QRNFCSServer.h"

struct msg_connection;

int vm_send_admin(msg_connection* c, int32_t operation, const char* text);
int vm_send_context(msg_connection* c, const char* host, const char* system, const char* user, int32_t pid,
                    uint32_t value);
int vm_send_delete(msg_connection* c, int32_t count, const char* const* names);
int vm_send_get(msg_connection* c, int32_t count, const char* const* names);
int vm_send_put(msg_connection* c, int32_t count, const char* const* names);
int vm_send_stat(msg_connection* c, int32_t count, const char* const* names);
int vm_send_transaction(msg_connection* c, int32_t operation, const char* name);
