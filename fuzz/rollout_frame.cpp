// The rollout socket library's text reader on a peer's bytes: whatever
// arrives, each read gives a whole text within the limit or a failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "BaseSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // What fits in a socket buffer without a reader on the other side.
    if (size > 60000) size = 60000;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    int buffer = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (::write(fds[1], data, size) != static_cast<ssize_t>(size)) {
        ::close(fds[0]);
        ::close(fds[1]);
        return 0;
    }
    ::shutdown(fds[1], SHUT_WR);
    BaseSocket reader;
    reader.AttachDescriptor(fds[0]);
    KVXUnicodeString text;
    size_t consumed = 0;
    while (reader.ReadFromBaseSocketNonBlocking(text, 1) == 0) {
        consumed += 10 + text.size();
        if (consumed > size || text.size() > BaseSocket::kMaxTextBytes) std::abort();
    }
    ::close(fds[1]);
    return 0;
}
