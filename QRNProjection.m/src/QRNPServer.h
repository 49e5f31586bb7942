// The front of the projection client: file servers named by 20-character
// names, one connection per server, the items of each server collected into
// a batch of one kind (delete, get, put or stat) that is sent when it holds
// 256 items or when the program flushes, and transactions across servers.
//
// A program runs: psrv_start, psrv_transaction (0, name), queue calls,
// psrv_flush, psrv_transaction (1, name), psrv_transaction (2, name),
// psrv_stop; after a failure it may roll back with psrv_transaction (3, name).
// TRANS BEGIN reaches a server with its first delete or put batch.
//
// The records keep the item names the caller gave: the texts must stay alive
// until their batch is sent. One thread; the state is process-wide.
#pragma once

#include "QRNPProtocol.h"

inline constexpr int PSRV_NAME_LEN = 20;
inline constexpr int PSRV_HOST_SIZE = 512;
inline constexpr int PSRV_BATCH_MAX = 256;

// Kinds of a batch.
enum : int { PSRV_IDLE = 0, PSRV_DELETE = 1, PSRV_GET = 2, PSRV_PUT = 3, PSRV_STAT = 4 };
// Transaction operations.
enum : int { PSRV_BEGIN = 0, PSRV_COMMIT1 = 1, PSRV_COMMIT2 = 2, PSRV_ROLLBACK = 3 };

// Fills the host (a buffer of PSRV_HOST_SIZE bytes) and the port of a server
// from its name; 0 or more on success. `value` is the one given to psrv_start.
using psrv_address_fn = int (*)(const char* name, char* host, int* port, void* value);

// Reference counted: only the first call starts the library (with the
// address callback and value; without a callback the server names are read
// as "host:port"), the last psrv_stop closes every connection.
int psrv_start(psrv_address_fn address, void* value);
void psrv_stop();

int psrv_delete(const char* server, const char* item);
int psrv_get(const char* server, const char* item, const ProjectionOps* operations, int value, void* user);
int psrv_put(const char* server, const char* item, const ProjectionOps* operations, int value, void* user);
int psrv_stat(const char* server, const char* item, const ProjectionOps* operations, int value, void* user);
// Sends the batch of every server, in list order, with these operations;
// stops at the first failure.
int psrv_flush(const ProjectionOps* operations);
int psrv_transaction(int operation, const char* name);

// Reads "host:port" (the port 1-65535 in base 10; text after its digits is
// ignored) into a host buffer of PSRV_HOST_SIZE bytes. Failures are program
// errors recorded under the caller's source and line.
int psrv_parse_address(const char* text, char* host, int* port, const char* file, int line);

// The address of the commands' one server: "host:port" from the environment
// variable `variable` (QRN_FILE_SERVER); an unset variable is said on the
// standard error stream, a bad value is a user error that names the value and
// what to give (the source and line are no longer shown).
int psrv_env_address(const char* variable, char* host, int* port, const char* file, int line);
