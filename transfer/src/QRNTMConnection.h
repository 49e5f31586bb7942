// The manager's listening socket: port search, options of every socket.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qrntm {

// Ports tried when none is given: 1025 to 4999, then 1024 (3976 attempts).
std::vector<int> port_search_order();

// Binds through `try_bind` (true when the port could be bound): the given port
// once, else the search order as long as the previous attempt failed. The port
// bound, or -1 ("The port %d is already used by another process.\n" as an
// error line for a given port). `attempts` counts the calls of try_bind.
int bind_port(int port, const std::function<bool(int)>& try_bind, int* attempts = nullptr);

// TCP_NODELAY on, then SO_KEEPALIVE on; a failure is reported and the socket
// is used anyway.
void set_socket_options(int sock);

// Sets up the listening socket on `port` (0: search) of `address` (empty:
// every local address): the socket, or -1. `bound` receives the port.
int init_connection(int port, const std::string& address, int* bound);

// Shuts a connection down for both directions and closes it. The close is not
// retried after EINTR: Linux has released the descriptor by then.
int shutdown_and_close(int sock);

}  // namespace qrntm
