// Client sessions and environments.
//
// Not served yet: the manager's own environment is not captured, and the
// session requests are closed without a reply.
#include "QRNTMHandlers.h"

namespace qrntm {

int load_server_environment() { return 0; }

void start_client_session(Request& req) { free_message(req.msg); }

void end_client_session(Request& req, const char*) { free_message(req.msg); }

void Register_env(Request& req) { free_message(req.msg); }

void send_info(Request& req) { free_message(req.msg); }

}  // namespace qrntm
