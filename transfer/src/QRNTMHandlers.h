// The handlers the connection loop dispatches to, and the loaders of start-up.
//
// In-loop handlers run in the loop thread and take over the request's message;
// the loop closes the connection after them (MSG_ERR aside). Workers run in a
// thread of their own that owns the connection: they read from and send on it
// with the worker's idle time-out, and return their exit status; the thread
// closes the connection when the worker returns, so a worker never closes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "QRNTMRequest.h"

namespace qrntm {

// An open MSG_LOG_APPEND stream: the session's trace file and who writes it.
struct TraceStream {
    int fd = -1;
    std::string client_id, user, host, peer;
    uint64_t total = 0;
};

// Start-up steps 5 to 7: 0, or 5 after their error lines.
int load_authorized_commands();
int init_control();
int load_server_environment();

// In the loop.
void start_client_session(Request& req);                    // MSG_START
void end_client_session(Request& req, const char* status);  // MSG_FINISH ("STOP"), MSG_ABORT ("ABORT")
void Register_env(Request& req);                            // MSG_ENV
void delete_files(Request& req);                            // MSG_DELETE
void send_info(Request& req);                               // MSG_INFO
void log_write(Request& req);                               // MSG_LOG_WRITE
// MSG_LOG_APPEND: writes the first message's payload; the stream, when the
// loop is to go on with the messages that follow on the connection (the
// manager has an event manager and the client a session).
std::optional<TraceStream> log_append(Request& req);
// One further message of the stream: false when the stream ends (an empty
// message, or the stream's size limit passed); the loop then calls
// log_append_end and closes the connection.
bool log_append_more(TraceStream& stream, const TransferMessage& part);
void log_append_end(TraceStream& stream);
void refresh_control(Request& req);                         // MSG_REFRESH

// Workers.
int exec_command(Request& req);  // MSG_CMD
int put_file(Request& req);      // MSG_PUT
int get_file(Request& req);      // MSG_GET
int exec_routing(Request& req);  // MSG_ROUTE

}  // namespace qrntm
