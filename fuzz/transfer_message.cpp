// libFuzzer target: the transfer manager's message reader (get_msg and the
// header parser behind get_message) on the bytes a peer sends. The first byte
// chooses the header form (odd: long), the rest is what the peer wrote before
// closing its side.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "QRNTMMessage.h"
#include "QRNTransferCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A socket pair holds what fits in its buffer; larger inputs say nothing more.
    if (size < 1 || size > 60000) return 0;
    const bool long_form = data[0] & 1;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    const char* p = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    while (left > 0) {
        ssize_t n = ::write(fds[0], p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fds[0]);
    qrn_set_io_timeout(1000);
    qrntm::MessagePtr m = qrntm::get_message(fds[1], long_form);
    if (m) (void)qrntm::format_header(*m, long_form);
    ::close(fds[1]);
    return 0;
}
