// The client context: who this client is, as it introduces itself to a file
// server after connecting.
#pragma once

#include <cstdint>

inline constexpr int CTXT_NAME_SIZE = 256;

struct QRNPContext {
    char host[CTXT_NAME_SIZE];    // the computer's name
    const char* system;           // operating-system name: always "WIN"
    char user[CTXT_NAME_SIZE];    // the user's name
    int32_t pid;
    int32_t value;                // 0 an ordinary client, 1 the administration command
};

// Fills the record; -1 (reported) when the computer or user name is unknown.
int ctxt_create(QRNPContext* context, int value);
