// The server's protocol state machine fed a client's byte stream over a
// loopback connection, with a fake table of server operations. The first
// four bytes choose which operations fail (one bit per slot); the rest is
// what the client sends. Every stream ends the connection cleanly.
#include "QRNFCSServer.h"
#include "QRNFSOperations.h"
#include "QRNFSProtocol.h"
#include "QRNFSTask.h"
#include "qrnbasic.h"

#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Bit n of this word belongs to slot n of kFake. The input's first four bytes are copied in before
// each connection, so on a little-endian machine 00 40 00 00 sets bit 14 and makes f_read_open
// fail.
uint32_t g_fail = 0;
int64_t g_read_left = 0;
std::string g_buffer;

// Gives -1 when the slot's bit is set and 0 otherwise. The number a fake passes must equal its
// position in kFake. Slot 17, f_write_null, returns nothing and so tests no bit.
int result(int slot) { return (g_fail >> slot) & 1 ? -1 : 0; }

int f_admin(task_record*, int, const char*) { return result(0); }
int f_elements(task_record*, srv_elem_sender send, void* v) {
    if (result(1)) return -1;
    return send(v, "EEEEEEEEEEEEEEEEEEEE", "AB", "arch0001");
}
int f_resources(task_record*, int32_t* a, int32_t* b, int32_t* c, int32_t* d, int32_t* e, int32_t* f) {
    *a = 1, *b = 2, *c = 3, *d = 4, *e = 5, *f = 6;
    // The six outputs are filled before the failure bit is looked at, so they hold values even
    // when -1 is returned.
    return result(2);
}
int f_tasks(task_record*, srv_task_sender send, void* v) {
    if (result(3)) return -1;
    return send(v, 7, 9, 1, 3, "h", "s", "u", 42);
}
int f_versions(task_record*, srv_ver_sender send, void* v) {
    if (result(4)) return -1;
    return send(v, "CCCCCCCCCCCCCCCCCCCC", "AB", "arch0001", 1, 64, 5, 4, 0);
}
int f_context(task_record*, const char*, const char*, const char*, int32_t, uint32_t) { return result(5); }
int f_del(task_record*, int, char**) { return result(6); }
int f_get(task_record*, int, char**) { return result(7); }
int f_put(task_record*, int, char**) { return result(8); }
int f_stat(task_record*, int, char**) { return result(9); }
int f_state(task_record*, int* stop, int* locked) {
    *stop = 0, *locked = 0;
    return result(10);
}
int f_status(task_record*, int) { return result(11); }
int f_put_clean(task_record*, int, int) { return result(12); }
int f_trans(task_record*, int, const char*) { return result(13); }
int f_read_open(int, char** element, int* binary, int32_t* size, uint32_t* time, task_record*) {
    *element = const_cast<char*>("");
    *binary = 1;
    *size = 70000;  // three blocks
    *time = 0;
    // Restarts the countdown that f_read_oper works from, so each open offers the full 70000 bytes
    // again.
    g_read_left = *size;
    return result(14);
}
int f_read_close(int, task_record*) { return result(15); }
int f_read_oper(int, char** buffer, int wanted, int* last, task_record*) {
    if (result(16)) return -1;
    // Hands out at most what is left. With a wanted of 32768, successive calls return 32768, 32768
    // and 4464 bytes, and the third sets *last.
    const int n = static_cast<int>(std::min<int64_t>(wanted, g_read_left));
    // The bytes live in a global because the caller gets only a pointer to them, which must
    // outlast this call. The next call's assign overwrites them.
    g_buffer.assign(static_cast<size_t>(n), 'x');
    g_read_left -= n;
    *last = g_read_left == 0;
    *buffer = g_buffer.data();
    return n;
}
void f_write_null(int, task_record*) {}
int f_write_open(int, const char*, int, int32_t, uint32_t, task_record*) { return result(18); }
int f_write_close(int, task_record*) { return result(19); }
// Success reports the whole size as written, so a short write is never simulated.
int f_write_oper(int, const char*, int32_t size, int32_t, task_record*) { return result(20) ? -1 : size; }
// Odd items report size -1 and a time of all ones, even items size 5 and time 9, so both kinds of
// answer are produced within one request for several items.
int f_ver_stat(int item, char** element, int* binary, int32_t* size, uint32_t* time, task_record*) {
    *element = const_cast<char*>("");
    *binary = 0;
    *size = item % 2 ? -1 : 5;
    *time = item % 2 ? 0xFFFFFFFFu : 9;
    return result(21);
}

// The order is the contract here: each function's position is the slot number it hands to
// result(). Moving an entry without changing its number would make the wrong bit control it.
const srv_operations kFake{f_admin,      f_elements,    f_resources,  f_tasks,     f_versions,   f_context,
                           f_del,        f_get,         f_put,        f_stat,      f_state,      f_status,
                           f_put_clean,  f_trans,       f_read_open,  f_read_close, f_read_oper, f_write_null,
                           f_write_open, f_write_close, f_write_oper, f_ver_stat,  nullptr};

int listener() {
    // The static initializer runs once per process, so all inputs share one listening socket, and
    // a failed start is remembered too. The port is dropped here; listener_port asks the socket
    // for it.
    static const int sock = [] {
        net_start();
        int port = 0;
        return vm_server_start(&port, "127.0.0.1");
    }();
    return sock;
}

// libFuzzer's timer signal can interrupt a connect on a loaded machine; the
// connection then goes on by itself, and its outcome is read once it is done.
bool connect_loopback(int client, const sockaddr_in& to) {
    if (::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
    if (errno != EINTR) return false;
    pollfd p{client, POLLOUT, 0};
    int r;
    // An interrupted poll starts again with the full ten seconds.
    while ((r = ::poll(&p, 1, 10000)) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t n = sizeof error;
    // A poll result of 1 rules out both timeout and error, but the socket also becomes writable
    // when the connect failed. SO_ERROR tells the two apart.
    return r == 1 && ::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &n) == 0 && error == 0;
}

int listener_port(int sock) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    // Copied rather than cast, since data need not be aligned for a uint32_t.
    std::memcpy(&g_fail, data, 4);
    data += 4;
    size -= 4;
    const int l = listener();
    if (l < 0) return 0;
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(listener_port(l)));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes a loopback connect from the listen queue, so this thread can connect
    // first and only then go on to proto_begin.
    if (client < 0 || !connect_loopback(client, to)) std::abort();
    // The client writes its bytes and reads whatever comes back until the end.
    std::thread peer([client, data, size] {
        size_t at = 0;
        while (at < size) {
            // MSG_NOSIGNAL makes a send to a closed connection return an error, which ends the
            // loop, instead of raising SIGPIPE.
            const ssize_t n = ::send(client, data + at, size - at, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += size_t(n);
        }
        ::shutdown(client, SHUT_WR);
        char sink[4096];
        for (;;) {
            const ssize_t n = ::recv(client, sink, sizeof sink, 0);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
    });
    task_record task{};
    proto_state p;
    // If the start fails, shutting the client socket down both ways wakes a peer blocked in send
    // or recv, so that the join below can return.
    if (proto_begin(&p, l, &kFake, &task) == 0) {
        proto_run(&p);
        proto_end(&p);
    } else {
        ::shutdown(client, SHUT_RDWR);
    }
    // Tested before the join, since a connection left open could keep the peer waiting in recv for
    // ever.
    if (p.connection) std::abort();  // the connection must be closed on every path
    peer.join();
    ::close(client);
    err_clear();
    return 0;
}
