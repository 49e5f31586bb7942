// Routing between transfer managers (the worker of MSG_ROUTE).
//
// The client asks its manager to relay to "host:port", optionally followed by
// "#" and the rest of the route, which the next manager relays in turn. The
// client side of a relay speaks the long header form (it carries the route
// code of each message); the remote side speaks the long form only when the
// route goes on beyond it. A next hop must be 127.0.0.1 or a peer listed in
// the access file.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "QRNCmdLine.h"
#include "QRNFormat.h"
#include "QRNTMAccess.h"
#include "QRNTMConnection.h"
#include "QRNTMHandlers.h"
#include "QRNTMOutput.h"
#include "QRNTMSettings.h"

namespace qrntm {

namespace {

const char* opt(const std::optional<std::string>& s) { return s ? s->c_str() : ""; }

// One TCP connect of at most `timeout_ms`: 0, or -1 with errno set.
int connect_within(int sock, const sockaddr_in& to, int timeout_ms) {
    // The socket is made non-blocking so that connect returns at once with EINPROGRESS and poll
    // can bound the wait. After a failure the flags may still be the changed ones; the caller
    // closes such a socket.
    const int flags = ::fcntl(sock, F_GETFL);
    if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    int rc = ::connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (rc < 0 && errno == EINPROGRESS) {
        pollfd p{sock, POLLOUT, 0};
        int n;
        do {
            n = ::poll(&p, 1, timeout_ms);
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
            // poll reports a time-out as 0 and leaves errno alone, so the cause is set here for
            // the caller's debug line.
            errno = ETIMEDOUT;
            return -1;
        }
        if (n < 0) return -1;
        // A writable socket only says that the attempt is over. SO_ERROR tells how it ended: 0 for
        // a connection, else the error, which is handed on through errno.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return -1;
        if (err != 0) {
            errno = err;
            return -1;
        }
        rc = 0;
    }
    if (rc < 0) return -1;
    // Back to the flags found at the start, so that the connected socket has the same blocking
    // mode as before the call.
    return ::fcntl(sock, F_SETFL, flags);
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The first hop of a route: the text before the first "#" after its first
// character.
std::string first_hop(const std::string& route) {
    // The search starts at the second character, so a leading "#" belongs to the hop.
    // "hostb:5000#hostc:5001" gives "hostb:5000", and a route with no further "#" is returned
    // whole. exec_routing repeats this search to find the rest, and the two must split at the same
    // place.
    const size_t hash = route.size() > 1 ? route.find('#', 1) : std::string::npos;
    return hash == std::string::npos ? route : route.substr(0, hash);
}

// Opens the connection to the route's first hop: the socket, or -1 with the
// text for the client in `error`. `remote` receives the host name.
int init_connection_as_client(const std::string& route, std::string& remote, std::string& error) {
    const std::string& me = own_identity().host;
    const LoopTimes& times = settings().times;
    const std::string hop = first_hop(route);
    const size_t colon = hop.find(':');
    // Without a colon, substr with npos takes the whole hop, so the error text below still names
    // what was asked for.
    remote = hop.substr(0, colon);
    if (colon == std::string::npos) {
        error = qrn_format("Missing port number for remote server %s\n", remote.c_str());
        return -1;
    }
    int port = 0;
    if (cmd_parse_port(hop.substr(colon + 1).c_str(), &port) != 0) {
        log_error("Invalid port number in route <%s>.\n", route.c_str());
        error = qrn_format("Missing port number for remote server %s\n", remote.c_str());
        return -1;
    }
    // The host's first IPv4 address.
    addrinfo hints{};
    // Only IPv4 results are asked for, and the cast of ai_addr to sockaddr_in below relies on it.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (remote.empty() || ::getaddrinfo(remote.c_str(), nullptr, &hints, &found) != 0 || !found) {
        if (found) ::freeaddrinfo(found);
        error = qrn_format("Could not identify host %s from current host %s\n", remote.c_str(), me.c_str());
        return -1;
    }
    // Copied by value, since the list it points into is freed on the next line.
    sockaddr_in to = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    to.sin_port = htons(static_cast<uint16_t>(port));
    const uint32_t ip = ntohl(to.sin_addr.s_addr);
    // Made once for three exits: a refused hop, a socket that cannot be created and six failed
    // connects. The client gets the same text for a refusal as for a dead host; the reason is in
    // the log.
    const std::string connect_text =
        qrn_format("Unable to establish connection from %s to server %s:%s\n", me.c_str(), remote.c_str(),
                   std::to_string(port).c_str());
    // The check is on the resolved address, not on the name, and `to` is the address connected to
    // below. Resolving the name again after this point would let the two differ.
    if (ip != LOOPBACK_IPV4 && !access_rules().find_peer(ip)) {
        log_error("Route to %s (%s:%d) refused: the next hop must be 127.0.0.1 or a peer listed in %s.\n",
                  remote.c_str(), ipv4_text(ip).c_str(), port,
                  access_rules().file.empty() ? ACCESS_FILE_NAME : access_rules().file.c_str());
        error = connect_text;
        return -1;
    }
    // Each attempt on a socket of its own (a failed connect leaves a socket
    // unusable); binding and connecting are tried 6 times each.
    int binds = 0, connects = 0;
    // The two counters are separate, so a failed bind does not use up a connect attempt. The sixth
    // failure of either kind returns without a pause: when no bind fails and every connect times
    // out, that makes 6 waits of connect_ms and 5 pauses of retry_ms.
    while (true) {
        const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock < 0) {
            sys_perror("init_connection_as_client:socket");
            error = connect_text;
            return -1;
        }
        set_socket_options(sock);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
            ::close(sock);
            if (++binds >= 6) {
                error = qrn_format("Unable to bind socket from %s to server %s\n", me.c_str(), remote.c_str());
                return -1;
            }
            pause_ms(times.retry_ms);
            continue;
        }
        if (connect_within(sock, to, times.connect_ms) == 0) return sock;
        // Printed before the close, which could change errno.
        debug_print("init_connection_as_client: connect to %s:%d failed (errno = %d).\n", remote.c_str(), port, errno);
        ::close(sock);
        if (++connects >= 6) {
            error = connect_text;
            return -1;
        }
        pause_ms(times.retry_ms);
    }
}

// The shutdown's result is only printed: the peer may have closed the connection already, and the
// descriptor must be released in either case.
void close_connection_as_client(int sock) {
    const int rc = ::shutdown(sock, SHUT_RDWR);
    debug_print("close_connection_as_client: Shutdown on %d returned code %d.\n", sock, rc);
    ::close(sock);
}

// The relay's two waits: a client message within the worker's idle time-out,
// a remote reply within the relay's own.
MessagePtr read_client(int sock) {
    qrn_set_io_timeout(settings().times.worker_ms);
    return get_message(sock, true);
}

// The relay time-out holds for this one read. The worker's is put back also when nothing was
// received, so the sends that follow run under it.
MessagePtr read_remote(int sock, bool long_form) {
    qrn_set_io_timeout(settings().times.relay_ms);
    MessagePtr m = get_message(sock, long_form);
    qrn_set_io_timeout(settings().times.worker_ms);
    return m;
}

bool forward(TransferMessage& m, int sock, bool long_form) {
    m.socket = sock;
    return send_message(m, long_form) == 0;
}

}  // namespace

// Returns 5 when the route could not be set up, and 0 once the relay loop was entered, however
// that loop ended. The request's message is freed on every path; the client's socket is left open.
int exec_routing(Request& req) {
    const int client = req.sock;
    const std::string user = req.msg->user.value_or("");
    const std::string host = req.msg->host.value_or("");
    const std::string& me = own_identity().host;
    MessagePtr reply = new_message(ACK, ROUTE_NONE, nullptr, 0);
    if (!reply) {
        log_error("Could not allocate a message for client (%s,%s).\n", user.c_str(), host.c_str());
        free_message(req.msg);
        return 5;
    }
    auto report = [&](const std::string& text) {
        reply->payload = text_payload(text);
        reply->code = 5;
        reply->socket = client;
        if (send_message(*reply, true) != 0) {
            error_print("exec_routing(%d): Failed sending message ACK to client using sock %d.\n",
                        static_cast<int>(::getpid()), client);
            log_error("exec_routing: Failed sending message ACK to client.\n");
        }
    };

    const std::string route = req.msg->payload_text();
    free_message(req.msg);
    if (route.empty()) {
        report("SiteMngr: Error message to route does not contain reference of server to contact");
        return 5;
    }
    std::string remote, error;
    const int server = init_connection_as_client(route, remote, error);
    if (server < 0) {
        report(error);
        return 5;
    }
    // From here on each return closes the connection to the next manager through this object, the
    // early ones included.
    struct Closer {
        int sock;
        ~Closer() { close_connection_as_client(sock); }
    } closer{server};

    // The remote's greeting, within the loop's receive time-out (30 seconds),
    // and never less than one connect attempt is given.
    qrn_set_io_timeout(std::max(settings().times.read_ms, settings().times.connect_ms));
    MessagePtr greeting = get_message(server, false);
    qrn_set_io_timeout(settings().times.worker_ms);
    if (!greeting || greeting->type != ACK) {
        report(qrn_format("Communication trouble with transfer manager on host %s", remote.c_str()));
        return 5;
    }

    // A route that goes on: the next manager relays the rest.
    bool long_form = false;
    // The next manager gets the route without its own hop: from "hostb:5000#hostc:5001#hostd:5002"
    // the one on hostb is sent "hostc:5001#hostd:5002" and splits it the same way.
    const size_t hash = route.size() > 1 ? route.find('#', 1) : std::string::npos;
    if (hash != std::string::npos) {
        long_form = true;
        if (greeting->version < 2) {
            report(qrn_format("Transfer manager on host %s does not support routing", remote.c_str()));
            return 5;
        }
        MessagePtr next = new_text_message(MSG_ROUTE, ROUTE_ONE_WAY, route.substr(hash + 1));
        if (!next) {
            error_print("#ERR# Could not create a ROUTE message to send to server %s.\n", remote.c_str());
            report(qrn_format("Working trouble on host %s", me.c_str()));
            return 5;
        }
        if (!forward(*next, server, false)) {
            error_print("#ERR# Failed sending message ROUTE to remote server %s.\n", remote.c_str());
            return 5;
        }
    }

    // The relay.
    const std::string failed_routing = qrn_format("Failed routing message from %s to %s", me.c_str(), remote.c_str());
    bool end = false;
    while (!end) {
        MessagePtr m = read_client(client);
        if (!m) {
            error_print("#ERR# Having communication trouble with client (%s,%s)?.\n", "", "");
            break;
        }
        // The client's code decides how many messages are read back from the remote: none for
        // ROUTE_LAST and ROUTE_ONE_WAY, one for the two reply codes, a series for ROUTE_STREAM.
        const int code = m->route_code;
        switch (code) {
        case ROUTE_NONE:
            break;
        case ROUTE_LAST:
            if (!forward(*m, server, long_form))
                error_print("#ERR# Failed routing message STOP to remote server %s.\n", remote.c_str());
            end = true;
            break;
        case ROUTE_REPLY:
        case ROUTE_REPLY_END: {
            if (!forward(*m, server, long_form)) {
                error_print("#ERR# Failed routing message to remote server %s.\n", remote.c_str());
                report(failed_routing);
                end = true;
                break;
            }
            // The remote's answer is read before the client is read again, so requests and replies
            // keep their order.
            MessagePtr r = read_remote(server, long_form);
            if (!r) {
                error_print("#ERR# Having communication trouble with server?.\n");
                end = true;
            } else if (!forward(*r, client, true)) {
                error_print("#ERR# Failed routing message to remote server %s.\n", remote.c_str());
                end = true;
            }
            if (code == ROUTE_REPLY_END) end = true;
            break;
        }
        case ROUTE_STREAM:
            if (!forward(*m, server, long_form)) {
                error_print("#ERR# Failed routing message to remote server %s.\n", remote.c_str());
                report(failed_routing);
            }
            // Messages flow back until one carries ROUTE_LAST, which is still passed on to the
            // client before the loop stops. A failed read or send ends it too.
            while (MessagePtr r = read_remote(server, long_form)) {
                const int rc = r->route_code;
                if (!forward(*r, client, true)) {
                    error_print("#ERR# Failed routing message to remote server %s.\n", remote.c_str());
                    break;
                }
                if (rc == ROUTE_LAST) break;
            }
            end = true;
            break;
        case ROUTE_ONE_WAY:
            if (!forward(*m, server, long_form)) {
                error_print("#ERR# Failed routing message to remote server %s.\n", remote.c_str());
                report(failed_routing);
                end = true;
            }
            break;
        default:
            error_print("#ERR# Received wrong routing information from client (%s,%s)?.\n", opt(m->user),
                        opt(m->host));
            end = true;
        }
    }
    return 0;
}

}  // namespace qrntm
