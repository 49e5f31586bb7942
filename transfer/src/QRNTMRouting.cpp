// Routing between transfer managers.
//
// Not served yet: a routing request is closed without a reply.
#include "QRNTMHandlers.h"

namespace qrntm {

int exec_routing(Request& req) {
    free_message(req.msg);
    return 5;
}

}  // namespace qrntm
