/*
 * Builds the manager's listening TCP socket and takes connections down. init_connection creates
 * one non-blocking socket, sets its options and gives bind_port a lambda that binds this same
 * socket, so the choice of a port stays apart from the system call. Without a given port, the
 * lambda is called along port_search_order until one bind succeeds. Each failure after the socket
 * exists closes it before -1 is returned.
 */
#include "QRNTMConnection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QRNTMAccess.h"
#include "QRNTMOutput.h"

namespace qrntm {

std::vector<int> port_search_order() {
    std::vector<int> order;
    // 1025 to 4999 are 3975 ports and 1024 is one more, so the vector never has to grow.
    order.reserve(3976);
    for (int p = 1025; p <= 4999; ++p) order.push_back(p);
    order.push_back(1024);
    return order;
}

int bind_port(int port, const std::function<bool(int)>& try_bind, int* attempts) {
    int tries = 0;
    int bound = -1;
    if (port > 0) {
        ++tries;
        if (try_bind(port))
            bound = port;
        else
            log_error("The port %d is already used by another process.\n", port);
    } else {
        for (int p : port_search_order()) {
            ++tries;
            if (try_bind(p)) {
                bound = p;
                break;
            }
        }
    }
    if (attempts) *attempts = tries;
    return bound;
}

void set_socket_options(int sock) {
    int on = 1;
    bool failed = false;
    // SO_KEEPALIVE is tried only once TCP_NODELAY has been set, so at most one of the two failures
    // is reported.
    if (::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0) {
        sys_perror("setsockopt2");
        failed = true;
    } else if (::setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0) {
        sys_perror("setsockopt3");
        failed = true;
    }
    if (failed) log_error("Failed to set socket options.\n");
}

int init_connection(int port, const std::string& address, int* bound) {
    // Windows Sockets needs no start on Linux.
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0) {
        sys_perror("Opening stream socket");
        return -1;
    }
    set_socket_options(sock);
    // A restarted manager binds at once while old connections wait in
    // TIME_WAIT; a second live listener on the port still fails.
    int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Held in host byte order; try_bind converts it with htonl.
    uint32_t ip = INADDR_ANY;
    if (!address.empty()) {
        std::optional<uint32_t> a = parse_ipv4(address);
        if (!a) {
            log_error("Invalid listening address: %s\n", address.c_str());
            ::close(sock);
            errno = EINVAL;
            return -1;
        }
        ip = *a;
    }
    auto try_bind = [&](int p) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(p));
        sa.sin_addr.s_addr = htonl(ip);
        return ::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    };
    int p = bind_port(port, try_bind);
    if (p < 0) {
        // close may overwrite errno, so the reason is carried across it.
        const int err = errno;
        ::close(sock);
        errno = err;
        return -1;
    }
    log_message("Port = %d\n", p);
    verbose_print("Port = %d\n", p);
    // The system's longest queue: a burst of connections beyond a short one
    // has its connects dropped and retried a second or more later.
    if (::listen(sock, SOMAXCONN) < 0) {
        sys_perror("listen");
        log_error("Cannot listen on socket using port %d.\n", p);
        const int err = errno;
        ::close(sock);
        errno = err;
        return -1;
    }
    if (bound) *bound = p;
    return sock;
}

int shutdown_and_close(int sock) {
    // The result is that of shutdown alone: the descriptor is closed even when the peer has
    // already gone and shutdown fails.
    int rc = ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return rc;
}

}  // namespace qrntm
