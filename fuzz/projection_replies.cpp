// The projection client's handling of a file server's replies. A server on
// 127.0.0.1 sends the messages the input describes, whatever the client
// asked, then closes; the client opens the connection (the first message is
// its protocol version) and makes one request. Every request ends (the
// server's close ends a wait); a get writes no more than each item's header
// announced, and an item the client closes as complete got all of it.
//
// The input: one byte choosing the request (get, stat, delete, transaction,
// administration, put) and its operation, then messages: a subtype byte and
// its fields, ints as 4 bytes little-endian, strings as a length byte and
// the bytes, data blocks as a flag byte (bit 0: the bytes are plain text that
// the server compresses into the store's stream first), a length byte and
// the bytes.
#include "QRNFCSIdent.h"
#include "QRNFCSMessage.h"
#include "QRNFCSServer.h"
#include "QRNPFSCompress.h"
#include "QRNPProtocol.h"
#include "qrnbasic.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Turns the input into fields. Reads past the end give zeros and short strings instead of failing,
// so an input cut anywhere is still a full script. at starts at 0 unless the initializer sets it
// and does not pass size.
struct Reader {
    const std::uint8_t* data;
    std::size_t size, at = 0;
    bool more() const { return at < size; }
    unsigned byte() { return at < size ? data[at++] : 0u; }
    std::int32_t i32() {
        std::uint32_t v = 0;
        // The lowest byte comes first: 01 02 00 00 is 513. Bytes missing at the end count as zero.
        for (int i = 0; i < 4; ++i) v |= std::uint32_t(byte()) << (8 * i);
        return static_cast<std::int32_t>(v);
    }
    std::string bytes(std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n && at < size; ++i) out += static_cast<char>(data[at++]);
        return out;
    }
    // One length byte limits a text to 255 bytes. A zero byte inside it ends the string early
    // wherever it is sent through c_str().
    std::string text() { return bytes(byte()); }
};

// parts[i] and last[i] describe the same block; keep_block adds to both at once.
struct Blocks {
    std::vector<std::string> parts;
    std::vector<int> last;
};

int keep_block(int32_t, int32_t length, int last, const uint8_t* bytes, void* user, void*, void*) {
    auto* b = static_cast<Blocks*>(user);
    // The bytes are copied, because the blocks are sent only after comp_end, when the compressor
    // is done with its buffer.
    b->parts.emplace_back(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    b->last.push_back(last);
    return 0;
}

// Sends the messages of the input; stops at the first that cannot be sent.
void Serve(msg_connection* c, Reader in) {
    while (in.more()) {
        // The remainder maps each byte value to a subtype, so no input is refused here.
        const unsigned subtype = in.byte() % VM_SUBTYPE_COUNT;
        int rc = 0;
        switch (subtype) {
            case VM_VERSION: rc = vm_send_version(c, in.i32()); break;
            case VM_STATUS: {
                // Fields are read into variables before the call, here and below, because C++
                // leaves the order in which arguments are evaluated open; reading inside the call
                // could shift the input's meaning between compilers.
                const std::int32_t status = in.i32();
                const std::string text = in.text();
                // An empty text is sent as a null pointer, so both forms of the argument are used.
                rc = vm_send_status(c, status, text.empty() ? nullptr : text.c_str());
                break;
            }
            case VM_HEADER: {
                const std::string content = in.text(), element = in.text();
                const std::int32_t binary = in.i32(), size = in.i32(), time = in.i32();
                rc = vm_send_header(c, content.c_str(), element.c_str(), std::uint32_t(binary), std::uint32_t(size),
                                    std::uint32_t(time));
                break;
            }
            case VM_DATA: {
                // Bit 1 depends on bit 0. With flags 3 the text is compressed and no block is
                // marked as last, so the stream lacks its end mark; with flags 2 the raw bytes go
                // out marked as last.
                const unsigned flags = in.byte();
                const std::string bytes = in.text();
                if (flags & 1) {
                    Blocks b;
                    comp_ctx* ctx = comp_alloc();
                    if (!ctx || comp_begin(ctx, keep_block, &b, nullptr, nullptr) != 0 ||
                        comp_compress(ctx, static_cast<int64_t>(bytes.size()), bytes.data()) != 0 ||
                        comp_end(ctx) != 0)
                        std::abort();
                    comp_free(ctx);
                    // A compressed text can give several blocks, each sent as its own message; the
                    // first failed send ends the loop.
                    for (std::size_t i = 0; i < b.parts.size() && rc >= 0; ++i)
                        rc = vm_send_data(c, 0, static_cast<std::int32_t>(b.parts[i].size()),
                                          (flags & 2) ? 0u : std::uint32_t(b.last[i]), b.parts[i].data());
                } else {
                    rc = vm_send_data(c, 0, static_cast<std::int32_t>(bytes.size()), (flags >> 1) & 1,
                                      bytes.data());
                }
                break;
            }
            case VM_ELEMENT: {
                const std::string e = in.text(), d = in.text(), a = in.text();
                rc = vm_send_element(c, e.c_str(), d.c_str(), a.c_str());
                break;
            }
            case VM_RESOURCES: {
                std::int32_t v[6];
                for (auto& x : v) x = in.i32();
                rc = vm_send_resources(c, v[0], v[1], v[2], v[3], v[4], v[5]);
                break;
            }
            case VM_STATE: {
                const std::int32_t stopping = in.i32(), locked = in.i32();
                rc = vm_send_state(c, std::uint32_t(stopping), std::uint32_t(locked));
                break;
            }
            case VM_TASK: {
                const std::int32_t id = in.i32(), state = in.i32(), trans = in.i32(), elapsed = in.i32();
                const std::string h = in.text(), s = in.text(), u = in.text();
                rc = vm_send_task(c, id, state, trans, std::uint32_t(elapsed), h.c_str(), s.c_str(), u.c_str(),
                                  in.i32());
                break;
            }
            case VM_VERSION_RECORD: {
                const std::string content = in.text(), d = in.text(), a = in.text();
                const std::int32_t flags = in.i32(), offset = in.i32(), size = in.i32(), comp = in.i32(),
                                   time = in.i32();
                rc = vm_send_version_record(c, content.c_str(), d.c_str(), a.c_str(), std::uint32_t(flags), offset,
                                            size, comp, std::uint32_t(time));
                break;
            }
            default: {
                // Messages only a client sends, sent by the server all the same.
                vm_message m;
                m.subtype = static_cast<std::int32_t>(subtype);
                const std::string text = in.text();
                if (subtype == VM_ADMIN) {
                    // Inside braces the order is fixed from left to right. text outlives msg_send
                    // below, so the pointer into it stays valid.
                    m.admin = {in.i32(), text.c_str()};
                } else if (subtype == VM_TRANSACTION) {
                    m.transaction = {in.i32(), text.c_str()};
                } else if (subtype == VM_CONTEXT) {
                    m.context = {text.c_str(), text.c_str(), text.c_str(), in.i32(), 0};
                } else {
                    // The remainder keeps the sign, so kind runs from -3 to 3. The name list is
                    // empty but still ends with a null pointer.
                    m.request.kind = in.i32() % 4;
                    m.request.count = 0;
                    static char* none[] = {nullptr};
                    m.request.names = none;
                }
                rc = msg_send(&m, c);
                break;
            }
        }
        if (rc < 0) break;
    }
    // The end of the replies; the client's own close ends the wait.
    ::shutdown(c->sock, SHUT_WR);
    char sink[4096];
    // Reads and drops what the client still sends until it closes, or until 20 seconds pass
    // without data. Closing a TCP socket with unread data can reset the connection, and the client
    // could then lose replies it has not read yet.
    for (;;) {
        pollfd p{c->sock, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) break;
        const ssize_t n = ::read(c->sock, sink, sizeof sink);
        if (n <= 0) break;
    }
}

// The record that the get callbacks check the client against. open is the item now open, or -1 for
// none; the byte counts are kept per item number.
struct GetState {
    std::map<int, std::int64_t> expected, written;
    int open = -1;
};

int get_open(int item, void* user, int, uint32_t size, uint32_t) {
    auto* s = static_cast<GetState*>(user);
    s->open = item;
    // The unsigned 32-bit size goes into 64 bits, so a size above 2^31 does not turn negative in
    // the comparisons.
    s->expected[item] = size;
    s->written[item] = 0;
    return 0;
}
int get_write(int item, void* user, const char*, int32_t length) {
    auto* s = static_cast<GetState*>(user);
    if (item != s->open || length < 0) std::abort();
    s->written[item] += length;
    // Checked after each block, so writing too much is caught even if the client later closes the
    // item as aborted.
    if (s->written[item] > s->expected[item]) std::abort();
    return 0;
}
int get_close(int item, void* user, int abort) {
    auto* s = static_cast<GetState*>(user);
    if (item != s->open) std::abort();
    // An aborted item may be short. One closed as complete must match its header exactly: 10 bytes
    // announced and 9 written ends the run.
    if (!abort && s->written[item] != s->expected[item]) std::abort();
    s->open = -1;
    return 0;
}
int stat_record(int, void*, int, int32_t, uint32_t) { return 0; }
int state(void*, int, int) { return 0; }
// The client must hand over real strings even for fields the server left empty, so a null pointer
// ends the run.
int element_record(void*, const char* e, const char* d, const char* a) {
    if (!e || !d || !a) std::abort();
    return 0;
}
int resource(void*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return 0; }
int task_record(void*, int32_t, int32_t, int32_t, uint32_t, const char* h, const char* s, const char* u, int32_t) {
    if (!h || !s || !u) std::abort();
    return 0;
}
int version_record(void*, const char* c, const char* d, const char* a, int, int, int32_t, int32_t, int32_t,
                   uint32_t) {
    if (!c || !d || !a) std::abort();
    return 0;
}

const char kElement[] = "EEEEEEEEEEEEEEEEEEEE";
const char kPlain[] = "the data of a put version, the data of a put version";
struct PutState {
    std::size_t given = 0;
};
int put_open(int, void* user, int* present, const char** element, int* binary, int64_t* size, uint32_t* time) {
    // Each item starts the text again from its first byte, so both items of a put carry the same
    // 52 bytes.
    static_cast<PutState*>(user)->given = 0;
    *present = 1;
    *element = kElement;
    *binary = 1;
    *size = sizeof kPlain - 1;
    *time = 1234;
    return 0;
}
int put_close(int, void*) { return 0; }
int put_read(int, void* user, char* buffer, int32_t wanted, int32_t* read) {
    auto* s = static_cast<PutState*>(user);
    // Gives what is left, at most wanted. With wanted = 40 the calls return 40, then 12, then 0
    // for the end of the data.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(wanted), sizeof kPlain - 1 - s->given);
    std::memcpy(buffer, kPlain + s->given, n);
    s->given += n;
    *read = static_cast<int32_t>(n);
    return static_cast<int>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int port = 0;
    // Runs once per process: the listener and the port that msg_srv_start fills in serve all later
    // inputs, and each input brings its own connection.
    static const int listener = [] {
        ::setenv("QRN_REPLY_TIMEOUT", "20", 1);
        ::setenv("QRN_CONNECT_TIMEOUT", "20", 1);
        net_start();
        vm_register();
        if (proto_start(1) < 0) std::abort();
        const int l = msg_srv_start(&port, "127.0.0.1");
        if (l < 0) std::abort();
        return l;
    }();
    if (size == 0) return 0;
    // One byte holds two choices: choice % 6 is the request and choice / 6 the operation. 22 gives
    // 4, administration, with operation 3.
    const unsigned choice = data[0];
    // Starts at 1, past the choice byte.
    Reader script{data, size, 1};

    // The server needs its own thread, because proto_open and the request wait for its replies. It
    // uses listener and script by reference, so it must be joined before this function returns.
    std::thread server([&] {
        pollfd p{listener, POLLIN, 0};
        // The time limit lets the thread end, and the join below return, when no client connects.
        if (::poll(&p, 1, 5000) <= 0) return;  // the client made no connection
        msg_connection* c = msg_srv_open(listener, nullptr);
        if (!c) return;
        Serve(c, script);
        msg_srv_close(c);
    });

    // The script's first message answers the opening. If the client refuses it, no request is made
    // and only the join remains.
    ProjectionConnection* connection = proto_open("127.0.0.1", port, "fuzz");
    if (connection) {
        static const char* names[] = {"C0000000000000000001", "C0000000000000000002", "____________________"};
        static const int values[] = {0, 1, 2};
        // The braces clear the whole table, so a callback that is not set below is null.
        ProjectionOps ops{};
        ops.get_open = get_open;
        ops.get_write = get_write;
        ops.get_close = get_close;
        ops.stat_record = stat_record;
        ops.state = state;
        ops.element_record = element_record;
        ops.resource = resource;
        ops.task_record = task_record;
        ops.version_record = version_record;
        ops.put_open = put_open;
        ops.put_close = put_close;
        ops.put_read = put_read;
        // Declared outside the switch, so the check of get.open holds for every request; those
        // other than a get leave it at -1.
        GetState get;
        PutState put;
        int rc = 0;
        switch (choice % 6) {
            case 0: rc = proto_get(connection, 2, names, values, &ops, &get); break;
            case 1: rc = proto_stat(connection, 3, names, values, &ops, nullptr); break;
            case 2: rc = proto_delete(connection, 2, names); break;
            case 3: rc = proto_transaction(connection, static_cast<int>((choice / 6) % 4), "T"); break;
            case 4: rc = proto_admin(connection, static_cast<int>((choice / 6) % 16), "x", &ops, nullptr); break;
            default: rc = proto_put(connection, 2, names, values, &ops, &put); break;
        }
        // The requests have two results, 0 and -1; another value ends the run.
        if (rc != 0 && rc != -1) std::abort();
        if (get.open != -1) std::abort();  // every item opened was closed
        // Must come before the join: Serve waits for the client's close, and without it the join
        // would last until the poll in Serve gives up.
        proto_close(connection);
    }
    server.join();
    // Errors are expected here; clearing them keeps one input's errors from reaching the next run.
    err_clear();
    return 0;
}
