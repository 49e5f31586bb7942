// The wire frame decoder with the version message set registered: a frame is
// decoded or refused with a report; whatever is accepted encodes again to the
// same bytes.
#include "QRNFCSMessage.h"
#include "qrnbasic.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int registered = vm_register();
    (void)registered;
    void* m = msg_decode(data, size, "fuzz");
    if (m) {
        unsigned char* frame = nullptr;
        size_t n = 0;
        if (msg_encode(m, &frame, &n) != 0 || n != size || std::memcmp(frame, data, size) != 0) std::abort();
        mem_free(frame);
        mem_free(m);
    }
    err_clear();
    return 0;
}
