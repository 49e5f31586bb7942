// Authorized commands and attach control.
//
// Not served yet: the authorized-command file and the control file are not
// loaded, and a command request is closed without a reply.
#include "QRNTMHandlers.h"

namespace qrntm {

int load_authorized_commands() { return 0; }

int init_control() { return 0; }

int exec_command(Request& req) {
    free_message(req.msg);
    return 5;
}

void refresh_control(Request& req) { free_message(req.msg); }

}  // namespace qrntm
