// File transfer and trace requests.
//
// Not served yet: the requests are closed without a reply.
#include "QRNTMHandlers.h"

namespace qrntm {

int put_file(Request& req) {
    free_message(req.msg);
    return 5;
}

int get_file(Request& req) {
    free_message(req.msg);
    return 5;
}

void delete_files(Request& req) { free_message(req.msg); }

void log_write(Request& req) { free_message(req.msg); }

void log_append(Request& req) { free_message(req.msg); }

}  // namespace qrntm
