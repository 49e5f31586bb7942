// The client protocol handlers against a small fake operations table: a
// table of (messages sent from a state) -> (replies, next state, operations
// called), over a loopback connection of this process.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "QRNFCSIdent.h"
#include "QRNFCSServer.h"
#include "QRNFSOperations.h"
#include "QRNFSProtocol.h"
#include "QRNFSTask.h"
#include "TempDir.h"
#include "qrnbasic.h"

namespace {

// Pads a short name with '_' to IDENT_LEN characters and cuts a longer one there, so "C1" becomes
// C1 followed by underscores. The operations and handlers take identifiers of exactly this length;
// the cases for 19 and 21 characters start from such a name and make it one shorter or longer.
std::string id(const std::string& s) { return (s + std::string(IDENT_LEN, '_')).substr(0, IDENT_LEN); }

// --- the fake operations -------------------------------------------------------

struct Fake {
    // One entry for each operation called, in call order. Entries are added before the failure
    // check, so a call that is made to fail still appears here.
    std::vector<std::string> log;
    // The keys are the operation names that the fakes pass to failing() or result(). "stored" is
    // an extra key: it fails nothing by itself and only makes f_put_refusal name a version.
    std::set<std::string> fail;  // operations that fail
    // The names of the latest delete, get, put or stat, copied by f_names. f_ver_stat indexes this
    // list by item number, so a stat must come before it.
    std::vector<std::string> names;
    int32_t item_size = 5;       // size of every item a get reads (70000: several blocks)
    // Bytes still to be handed out for the item that f_read_open opened last. There is a single
    // counter, so the fakes support one open item at a time.
    int64_t read_left = 0;
    // Holds the block that f_read_oper returns by pointer; the next read overwrites it.
    std::string buffer;
    bool failing(const std::string& op) { return fail.count(op) > 0; }
    // The entry is the text for the log, with the arguments; op is the bare key looked up in fail.
    // They differ because a test switches off "delete" whatever the count in "delete 2" is.
    int result(const std::string& entry, const std::string& op) {
        log.push_back(entry);
        return failing(op) ? -1 : 0;
    }
} g;

int f_admin(task_record*, int op, const char* text) { return g.result("admin " + std::to_string(op) + " " + text, "admin"); }
// Passes two elements to the handler's sender and gives up with -1 as soon as the sender fails. An
// injected failure returns before the first send, so the client then gets no element.
int f_elements(task_record*, srv_elem_sender send, void* v) {
    g.log.push_back("elements");
    if (g.failing("elements")) return -1;
    for (const char* e : {"E1", "E2"})
        if (send(v, id(e).c_str(), "AB", "arch0001") < 0) return -1;
    return 0;
}
// Six different values, so that a mix-up of the output parameters shows in the reply. They are
// filled in even when the call fails; the handler must go by the result and send only the status.
int f_resources(task_record*, int32_t* a, int32_t* b, int32_t* c, int32_t* d, int32_t* e, int32_t* f) {
    *a = 1, *b = 2, *c = 3, *d = 4, *e = 5, *f = 6;
    return g.result("resources", "resources");
}
int f_tasks(task_record*, srv_task_sender send, void* v) {
    g.log.push_back("tasks");
    return send(v, 7, 9, 1, 3, "h", "s", "u", 42);
}
int f_versions(task_record*, srv_ver_sender send, void* v) {
    g.log.push_back("versions");
    return send(v, id("C1").c_str(), "AB", "arch0001", 1, 64, 5, 4, 0);
}
int f_context(task_record*, const char* host, const char*, const char*, int32_t, uint32_t admin) {
    return g.result(std::string("context ") + host + " " + std::to_string(admin), "context");
}
// Shared by the four operations that take a list of names. It stores the names for later calls and
// logs only their number, as in "get 2".
int f_names(const char* op, int count, char** names) {
    g.names.assign(names, names + count);
    return g.result(std::string(op) + " " + std::to_string(count), op);
}
int f_del(task_record*, int n, char** names) { return f_names("delete", n, names); }
int f_get(task_record*, int n, char** names) { return f_names("get", n, names); }
int f_put(task_record*, int n, char** names) { return f_names("put", n, names); }
int f_stat(task_record*, int n, char** names) { return f_names("stat", n, names); }
int f_state(task_record*, int* stop, int* locked) {
    *stop = 1, *locked = 0;
    return g.result("state", "state");
}
int f_status(task_record*, int s) { return g.result("status " + std::to_string(s), "status"); }
// With "stored" among the failures, the failed put names C1 as held already.
const char* f_put_refusal(task_record*) {
    // Static, because the caller receives a pointer into the string and uses it after this
    // function has returned.
    static const std::string stored = id("C1");
    return g.failing("stored") ? stored.c_str() : nullptr;
}
int f_put_clean(task_record*, int item, int in_item) {
    return g.result("put_clean " + std::to_string(item) + " " + std::to_string(in_item), "put_clean");
}
int f_trans(task_record*, int op, const char* name) { return g.result("trans " + std::to_string(op) + " " + name, "trans"); }
// Starts an item of g.item_size bytes and resets read_left to match. f_read_oper counts down from
// there, so an open must precede the reads of each item.
int f_read_open(int item, char** element, int* binary, int32_t* size, uint32_t* time, task_record*) {
    *element = const_cast<char*>("");
    *binary = 1;
    *size = g.item_size;
    *time = 0;
    g.read_left = g.item_size;
    return g.result("read_open " + std::to_string(item), "read_open");
}
int f_read_close(int item, task_record*) { return g.result("read_close " + std::to_string(item), "read_close"); }
// Hands out at most wanted bytes and sets last when nothing is left. With an item of 70000 bytes
// and 32768 wanted, three calls return 32768, 32768 and 4464, and only the third sets last. A
// failure returns -1 and leaves the output parameters untouched.
int f_read_oper(int item, char** buffer, int wanted, int* last, task_record*) {
    g.log.push_back("read_oper " + std::to_string(item));
    if (g.failing("read_oper")) return -1;
    int n = static_cast<int>(std::min<int64_t>(wanted, g.read_left));
    g.buffer.assign(static_cast<size_t>(n), 'x');
    g.read_left -= n;
    *last = g.read_left == 0;
    *buffer = g.buffer.data();
    return n;
}
void f_write_null(int item, task_record*) { g.log.push_back("write_null " + std::to_string(item)); }
int f_write_open(int item, const char* element, int binary, int32_t size, uint32_t, task_record*) {
    // The element is read by length and not up to a terminator, so the handler must pass at least
    // IDENT_LEN characters.
    return g.result("write_open " + std::to_string(item) + " " + std::string(element, IDENT_LEN) + " " +
                        std::to_string(binary) + " " + std::to_string(size),
                    "write_open");
}
int f_write_close(int item, task_record*) { return g.result("write_close " + std::to_string(item), "write_close"); }
// Logs the announced size next to the bytes themselves, which are taken by length. A disagreement
// between the two would therefore show in the log.
int f_write_oper(int item, const char* bytes, int32_t size, int32_t length, task_record*) {
    return g.result("write_oper " + std::to_string(item) + " " + std::to_string(size) + " " +
                        std::string(bytes, static_cast<size_t>(length)),
                    "write_oper");
}
int f_ver_stat(int item, char** element, int* binary, int32_t* size, uint32_t* time, task_record*) {
    g.log.push_back("ver_stat " + std::to_string(item));
    if (g.failing("ver_stat")) return -1;
    *element = const_cast<char*>("");
    // A name that starts with 'U' plays a version the store does not know. It is reported by size
    // -1 and a time with all bits set, while the call still returns 0: an unknown version is an
    // answer to a stat and not a failure.
    bool unknown = g.names[static_cast<size_t>(item)][0] == 'U';
    *binary = 0;
    *size = unknown ? -1 : 5;
    *time = unknown ? 0xFFFFFFFFu : 9;
    return 0;
}

// The initializers are positional, so their order must follow the members of srv_operations. Two
// operations with the same signature could be swapped here without a compile error, f_read_close
// and f_write_close for example.
const srv_operations kFake{f_admin,   f_elements,  f_resources, f_tasks,      f_versions,  f_context,
                           f_del,     f_get,       f_put,       f_stat,       f_state,     f_status,
                           f_put_clean, f_trans,   f_read_open, f_read_close, f_read_oper, f_write_null,
                           f_write_open, f_write_close, f_write_oper, f_ver_stat, f_put_refusal};

// --- what the client sees -----------------------------------------------------

std::vector<std::string> g_replies;

// The client's message callback, run from msg_recv on the client connection. It reduces each reply
// to one line of text that the tests can compare, and it owns the message, which it frees at the
// end.
void collect(void* message, void*) {
    auto* m = static_cast<vm_message*>(message);
    std::string s;
    switch (m->subtype) {
    case VM_STATUS:
        // The text is appended only when it is not empty, which separates a plain "status -1" from
        // one that names a version.
        s = "status " + std::to_string(m->status.status) + (*m->status.text ? std::string(" ") + m->status.text : "");
        break;
    case VM_HEADER:
        // The cast to a signed number makes the size of an unknown version print as -1 instead of
        // 4294967295.
        s = "header " + std::string(m->header.content) + " size " + std::to_string(static_cast<int32_t>(m->header.size));
        break;
    case VM_DATA: s = "data " + std::to_string(m->data.length) + (m->data.last ? " last" : ""); break;
    case VM_VERSION: s = "version " + std::to_string(m->version.version); break;
    case VM_ELEMENT: s = "element " + std::string(m->element.element); break;
    // Only the first and the last of the six numbers are shown; with the values of f_resources
    // this gives "resources 1..6".
    case VM_RESOURCES: s = "resources " + std::to_string(m->resources.shm_total) + ".." + std::to_string(m->resources.files_free); break;
    case VM_STATE: s = "state " + std::to_string(m->state.stopping) + " " + std::to_string(m->state.locked); break;
    case VM_TASK: s = "task " + std::to_string(m->task.task_id) + " " + std::to_string(m->task.task_state); break;
    case VM_VERSION_RECORD: s = "version_record " + std::string(m->version_record.content); break;
    default: s = "subtype " + std::to_string(m->subtype);
    }
    g_replies.push_back(s);
    mem_free(message);
}

// --- client messages ------------------------------------------------------------

struct Msg {
    vm_message m;
    std::vector<std::string> strings;  // storage
    std::vector<char*> names;
};
using Send = std::function<void(msg_connection*)>;

// Returns a step that builds and sends its message only when it is run, because the table of cases
// is set up before there is a connection for the case. The fill function must therefore hold by
// value whatever it needs.
Send raw(std::function<void(vm_message&)> fill) {
    return [fill](msg_connection* c) {
        vm_message m;
        fill(m);
        ASSERT_EQ(msg_send(&m, c, 1), 0);
    };
}
Send context(uint32_t admin = 0) {
    return raw([admin](vm_message& m) { m.subtype = VM_CONTEXT; m.context = {"host", "LINUX", "me", 1, admin}; });
}
Send trans(int op) {
    return raw([op](vm_message& m) { m.subtype = VM_TRANSACTION; m.transaction = {op, "t"}; });
}
// The text is kept as a pointer until the step runs, so it must outlive the table; the callers
// pass string literals.
Send admin(int op, const char* text = "") {
    return raw([op, text](vm_message& m) { m.subtype = VM_ADMIN; m.admin = {op, text}; });
}
// A count of -2 stands for the number of names given, and another value is sent as it is. Two
// names thus give a count of 2 and an array of three pointers, the last one null.
Send request(int kind, std::vector<std::string> names, int count = -2) {
    return [kind, names, count](msg_connection* c) {
        // The names captured by the lambda are constant, while the message wants pointers to
        // writable characters. This local copy supplies them and has to stay unchanged until
        // msg_send has returned.
        std::vector<std::string> keep = names;
        std::vector<char*> ptrs;
        for (auto& s : keep) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
        vm_message m;
        m.subtype = VM_REQUEST;
        m.request = {kind, count == -2 ? static_cast<int32_t>(names.size()) : count, ptrs.data()};
        ASSERT_EQ(msg_send(&m, c, 1), 0);
    };
}
Send header(std::string content, std::string element = id("E1"), uint32_t size = 5, uint32_t binary = 0) {
    return [=](msg_connection* c) { ASSERT_EQ(vm_send_header(c, content.c_str(), element.c_str(), binary, size, 0), 0); };
}
// Marks "use the length of the bytes". The marker is INT32_MIN and not -1 so that small negative
// sizes stay available as test input.
constexpr int32_t kSizeOfBytes = INT32_MIN;
// Size and length are separate fields of a data block. By default both are the number of bytes;
// data("x", 1, -6) sends a size of -6 with a length of 1.
Send data(std::string bytes, uint32_t last = 1, int32_t size = kSizeOfBytes) {
    return [=](msg_connection* c) {
        ASSERT_EQ(vm_send_data(c, size == kSizeOfBytes ? static_cast<int32_t>(bytes.size()) : size, static_cast<int32_t>(bytes.size()),
                               last, bytes.data()),
                  0);
    };
}
Send status(int s) {
    return [s](msg_connection* c) { ASSERT_EQ(vm_send_status(c, s, nullptr), 0); };
}

// --- the harness ------------------------------------------------------------------

class Protocol : public ::testing::Test {
protected:
    void SetUp() override {
        // The fakes and the reply list are globals, so without this reset one case would see the
        // entries and failures of the case before.
        g = Fake{};
        g_replies.clear();
        err_clear();
        listener_ = vm_server_start(&port_, "127.0.0.1");
        ASSERT_GE(listener_, 0);
        // The client connects before proto_begin is called, because both ends run in this one
        // thread and the server side needs a connection to take from the listener.
        client_ = msg_clnt_start("127.0.0.1", port_, collect);
        ASSERT_NE(client_, nullptr);
        ASSERT_EQ(proto_begin(&p_, listener_, &kFake, &task_), 0);
    }
    void TearDown() override {
        // After run() the connection has already been ended and the pointer is null; proto_end is
        // needed here only when a test stopped earlier.
        if (p_.connection) proto_end(&p_);
        msg_clnt_stop(client_);
        vm_server_stop(listener_);
        err_clear();
    }
    // Sends the messages, lets the handlers take each one, then ends the
    // connection and collects every reply.
    void run(const std::vector<Send>& messages) {
        // Everything is sent before the server side takes its first message. The messages of a
        // case must therefore fit into the buffers of the connection, and a later message is
        // already waiting while an earlier one is handled.
        for (const Send& s : messages) s(client_);
        // One message is taken per pass. Once a handler has moved to PROTO_END the rest stays
        // unread, which is why a refused put can be given its whole message sequence and still log
        // only "put 1".
        for (size_t i = 0; i < messages.size() && p_.state != PROTO_END; ++i) ASSERT_EQ(msg_recv(p_.connection, &p_, 1), 1);
        // Saved before proto_end so that the tests see the state the last handler left. A
        // connection lost inside an item is expected as PROTO_PUT_DATA, while the clean-up that
        // proto_end does still reaches the log.
        state_ = p_.state;
        ASSERT_EQ(proto_end(&p_), 0);
        // Ending the server side lets this loop finish: the client reads the replies that are
        // still buffered, then meets the end of the connection, and msg_recv no longer returns a
        // positive value.
        while (msg_recv(client_, nullptr, 1) > 0) {
        }
    }
    int port_ = 0;
    int listener_ = -1;
    msg_connection* client_ = nullptr;
    task_record task_;
    proto_state p_;
    int state_ = -1;
};

using Lines = std::vector<std::string>;

struct Case {
    const char* what;
    // Copied into g.fail before the messages are sent.
    std::set<std::string> fail;
    std::vector<Send> messages;
    Lines replies;
    // The state after the last message that was taken, before proto_end.
    int state;
    // Includes what proto_end calls, such as a put_clean for a put that was left open.
    Lines log;  // operations called, in order
};

// Items are numbered from 0 in the log, so for two names "write_null 1" is the second. A client
// status is passed to the status operation only while a put is open; after a get or an
// administration request it just brings the state back to PROTO_WAIT, and the log shows no status
// entry.
TEST_F(Protocol, StateMachine) {
    const std::string C1 = id("C1"), C2 = id("C2"), NUL = std::string(IDENT_NULL);
    const std::string LNUL = std::string(LONG_IDENT_NULL);
    // An unfinished put ends in one of two ways. A client status or a failed write calls the
    // status operation, while a protocol error, a failed open or a lost connection calls
    // put_clean. Its first number counts the items completed and the second is 1 when an item was
    // begun: "put_clean 1 0" follows one full item, "put_clean 0 1" a header whose data did not
    // arrive. Requests outside the bounds are answered with status -1 before an operation is
    // called, so their log is empty.
    const std::vector<Case> cases = {
        {"context", {}, {context()}, {"status 0"}, PROTO_WAIT, {"context host 0"}},
        {"context refused ends the connection", {"context"}, {context()}, {"status -1"}, PROTO_END, {"context host 0"}},
        {"transaction begin", {}, {trans(0)}, {"status 0"}, PROTO_WAIT, {"trans 0 t"}},
        {"transaction operation 4", {}, {trans(4)}, {"status -1"}, PROTO_END, {}},
        {"transaction failed", {"trans"}, {trans(1)}, {"status -1"}, PROTO_END, {"trans 1 t"}},
        {"delete", {}, {request(VM_REQ_DELETE, {C1, C2})}, {"status 0"}, PROTO_WAIT, {"delete 2"}},
        {"delete failed", {"delete"}, {request(VM_REQ_DELETE, {C1})}, {"status -1"}, PROTO_END, {"delete 1"}},
        {"put of a text item and an item not sent",
         {},
         {request(VM_REQ_PUT, {C1, C2}), header(C1), data("hello"), header(NUL, LNUL, 0), status(0)},
         {"status 0"},
         PROTO_WAIT,
         {"put 2", "write_open 0 " + id("E1") + " 0 5", "write_oper 0 5 hello", "write_close 0", "write_null 1",
          "status 0"}},
        {"put of an empty item in two blocks",
         {},
         {request(VM_REQ_PUT, {C1}), header(C1, id("E1"), 3, 1), data("ab", 0), data("c", 0), data("", 1), status(0)},
         {"status 0"},
         PROTO_WAIT,
         {"put 1", "write_open 0 " + id("E1") + " 1 3", "write_oper 0 2 ab", "write_oper 0 1 c", "write_close 0",
          "status 0"}},
        {"header beyond the announced items",
         {},
         {request(VM_REQ_PUT, {C1}), header(C1), data("hello"), header(C2)},
         {"status -1 " + C2},
         PROTO_END,
         {"put 1", "write_open 0 " + id("E1") + " 0 5", "write_oper 0 5 hello", "write_close 0", "put_clean 1 0"}},
        {"data block before any header", {}, {request(VM_REQ_PUT, {C1}), data("x")}, {"status -1"}, PROTO_END,
         {"put 1", "put_clean 0 0"}},
        {"status 0 with an item still announced",
         {},
         {request(VM_REQ_PUT, {C1, C2}), header(C1), data("hello"), status(0)},
         {"status -1"},
         PROTO_END,
         {"put 2", "write_open 0 " + id("E1") + " 0 5", "write_oper 0 5 hello", "write_close 0", "status -1"}},
        {"status 0 in the middle of an item",
         {},
         {request(VM_REQ_PUT, {C1}), header(C1), data("hel", 0), status(0)},
         {"status -1"},
         PROTO_END,
         {"put 1", "write_open 0 " + id("E1") + " 0 5", "write_oper 0 3 hel", "status -1"}},
        {"client gives up in the middle of an item",
         {},
         {request(VM_REQ_PUT, {C1}), header(C1), data("hel", 0), status(-1)},
         {"status 0"},
         PROTO_WAIT,
         {"put 1", "write_open 0 " + id("E1") + " 0 5", "write_oper 0 3 hel", "status -1"}},
        {"put refused", {"put"}, {request(VM_REQ_PUT, {C1}), header(C1), data("hello"), status(0)}, {"status -1"},
         PROTO_END, {"put 1"}},
        // A version the store holds already: the failed status names it.
        {"put refused as stored",
         {"put", "stored"},
         {request(VM_REQ_PUT, {C1}), header(C1), data("hello"), status(0)},
         {"status -1 " + C1},
         PROTO_END,
         {"put 1"}},
        {"put whose end finds a version stored meanwhile",
         {"status", "stored"},
         {request(VM_REQ_PUT, {C1}), header(C1), data("hello"), status(0)},
         {"status -1 " + C1},
         PROTO_END,
         {"put 1", "write_open 0 " + id("E1") + " 0 5", "write_oper 0 5 hello", "write_close 0", "status 0"}},
        {"put whose end fails otherwise names nothing",
         {"status"},
         {request(VM_REQ_PUT, {C1}), header(C1), data("hello"), status(0)},
         {"status -1"},
         PROTO_END,
         {"put 1", "write_open 0 " + id("E1") + " 0 5", "write_oper 0 5 hello", "write_close 0", "status 0"}},
        {"item that cannot be opened",
         {"write_open"},
         {request(VM_REQ_PUT, {C1}), header(C1), data("hello"), status(-1)},
         {"status -1"},
         PROTO_END,
         {"put 1", "write_open 0 " + id("E1") + " 0 5", "put_clean 0 1"}},
        {"item that cannot be written",
         {"write_oper"},
         {request(VM_REQ_PUT, {C1}), header(C1), data("hello"), status(-1)},
         {"status -1"},
         PROTO_END,
         {"put 1", "write_open 0 " + id("E1") + " 0 5", "write_oper 0 5 hello", "status -1"}},
        {"connection lost in the middle of an item",
         {},
         {request(VM_REQ_PUT, {C1}), header(C1), data("hel", 0)},
         {},
         PROTO_PUT_DATA,
         {"put 1", "write_open 0 " + id("E1") + " 0 5", "write_oper 0 3 hel", "put_clean 0 1"}},
        {"get of two items",
         {},
         {request(VM_REQ_GET, {C1, C2})},
         {"header " + C1 + " size 5", "data 5 last", "header " + C2 + " size 5", "data 5 last", "status 0"},
         PROTO_GET_DONE,
         {"get 2", "read_open 0", "read_oper 0", "read_close 0", "read_open 1", "read_oper 1", "read_close 1"}},
        {"get refused", {"get"}, {request(VM_REQ_GET, {C1, C2}), status(-1)}, {"status -1 " + C1}, PROTO_END,
         {"get 2"}},
        {"get of a version that cannot be opened",
         {"read_open"},
         {request(VM_REQ_GET, {C1}), status(0)},
         {"status -1"},
         PROTO_END,
         {"get 1", "read_open 0"}},
        {"get whose read fails", {"read_oper"}, {request(VM_REQ_GET, {C1})}, {"header " + C1 + " size 5", "status -1"},
         PROTO_GET_DONE, {"get 1", "read_open 0", "read_oper 0", "read_close 0"}},
        {"stat of a known and an unknown version",
         {},
         {request(VM_REQ_STAT, {C1, id("U1")})},
         {"header " + C1 + " size 5", "header " + id("U1") + " size -1", "status 0"},
         PROTO_STAT_DONE,
         {"stat 2", "ver_stat 0", "ver_stat 1"}},
        {"administration null", {}, {admin(3), status(0)}, {"status 0"}, PROTO_WAIT, {"admin 3 "}},
        {"administration save with its path", {}, {admin(6, "/tmp/save")}, {"status 0"}, PROTO_ADMIN_DONE,
         {"admin 6 /tmp/save"}},
        {"administration failed", {"admin"}, {admin(7), status(0)}, {"status -1"}, PROTO_END, {"admin 7 "}},
        {"administration operation 12", {}, {admin(12)}, {"status -1"}, PROTO_END, {}},
        {"elements", {}, {admin(1), status(0)}, {"element " + id("E1"), "element " + id("E2"), "status 0"}, PROTO_WAIT,
         {"elements"}},
        {"resources", {}, {admin(4)}, {"resources 1..6", "status 0"}, PROTO_ADMIN_DONE, {"resources"}},
        {"server state", {}, {admin(8)}, {"state 1 0", "status 0"}, PROTO_ADMIN_DONE, {"state"}},
        {"tasks", {}, {admin(9)}, {"task 7 9", "status 0"}, PROTO_ADMIN_DONE, {"tasks"}},
        {"versions", {}, {admin(11)}, {"version_record " + C1, "status 0"}, PROTO_ADMIN_DONE, {"versions"}},
        {"resources that cannot be read", {"resources"}, {admin(4)}, {"status -1"}, PROTO_ADMIN_DONE, {"resources"}},
        {"status while waiting for a request", {}, {status(0)}, {"status -1"}, PROTO_END, {}},
        {"request while a get waits for the client's status", {}, {request(VM_REQ_GET, {C1}), context()},
         {"header " + C1 + " size 5", "data 5 last", "status 0", "status -1"}, PROTO_END,
         {"get 1", "read_open 0", "read_oper 0", "read_close 0"}},
        // Bounds of what a client may send.
        {"request without names", {}, {request(VM_REQ_GET, {})}, {"status -1"}, PROTO_END, {}},
        {"request of 4097 names", {}, {request(VM_REQ_STAT, std::vector<std::string>(4097, C1))}, {"status -1"},
         PROTO_END, {}},
        {"request name of 19 characters", {}, {request(VM_REQ_DELETE, {C1, C1.substr(1)})}, {"status -1"}, PROTO_END,
         {}},
        {"request name of 21 characters", {}, {request(VM_REQ_PUT, {C1 + "x"})}, {"status -1"}, PROTO_END, {}},
        {"header content ident of 19 characters", {}, {request(VM_REQ_PUT, {C1}), header(C1.substr(1))}, {"status -1"},
         PROTO_END, {"put 1", "put_clean 0 0"}},
        {"header element ident of 19 characters", {}, {request(VM_REQ_PUT, {C1}), header(C1, id("E1").substr(1))},
         {"status -1"}, PROTO_END, {"put 1", "put_clean 0 0"}},
        {"header size beyond the largest item", {}, {request(VM_REQ_PUT, {C1}), header(C1, id("E1"), 0x7FFFFE01u)},
         {"status -1"}, PROTO_END, {"put 1", "put_clean 0 0"}},
        {"data block of a negative size", {}, {request(VM_REQ_PUT, {C1}), header(C1), data("x", 1, -6)},
         {"status -1"}, PROTO_END, {"put 1", "write_open 0 " + id("E1") + " 0 5", "put_clean 0 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The framework calls SetUp once for the whole test, so each case replaces the fixture by
        // hand to get a new connection and a new state. The first pass discards the unused one.
        TearDown();
        SetUp();
        // Has to follow SetUp, which resets g and would drop the failures.
        g.fail = c.fail;
        run(c.messages);
        // The three checks do not stop the loop, so one run shows the differences in replies,
        // state and calls for every case that deviates.
        EXPECT_EQ(g_replies, c.replies);
        EXPECT_EQ(state_, c.state);
        EXPECT_EQ(g.log, c.log);
    }
}

TEST_F(Protocol, GetReadsInBlocksOf32KiB) {
    // Two full blocks of 32768 bytes leave 70000 - 65536 = 4464 bytes for the third, the only one
    // marked as last.
    g.item_size = 70000;
    run({request(VM_REQ_GET, {id("C1")})});
    EXPECT_EQ(g_replies, (Lines{"header " + id("C1") + " size 70000", "data 32768", "data 32768", "data 4464 last",
                                "status 0"}));
}

TEST_F(Protocol, GetInterruptedByAnEarlyStatusStopsAfterTheCurrentItem) {
    // The client's status is there before the server streams.
    run({request(VM_REQ_GET, {id("C1"), id("C2"), id("C3")}), status(0)});
    // The item already begun is sent to its end, C2 and C3 are left out, and the reply is still
    // status 0.
    EXPECT_EQ(g_replies, (Lines{"header " + id("C1") + " size 5", "data 5 last", "status 0"}));
    // The waiting client status is consumed as well, so the state is PROTO_WAIT and not the
    // PROTO_GET_DONE of a get that still expects it.
    EXPECT_EQ(state_, PROTO_WAIT);
    EXPECT_EQ(p_.local_status, 0);
}

TEST_F(Protocol, RunAnnouncesTheVersionAndEndsWhenTheClientGoes) {
    context()(client_);
    ::shutdown(client_->sock, SHUT_WR);
    // Only the sending direction of the client was shut down. The server finds the end of the
    // input after the context message, which counts as a normal end with result 0, and the client
    // can still read the replies.
    EXPECT_EQ(proto_run(&p_), 0);
    EXPECT_EQ(proto_end(&p_), 0);
    while (msg_recv(client_, nullptr, 1) > 0) {
    }
    // The version line comes from proto_run. Tests that go through run() call msg_recv directly
    // and so do not see it.
    EXPECT_EQ(g_replies, (Lines{"version 6", "status 0"}));
}

TEST_F(Protocol, MessageThatCannotBeReadIsAnsweredWithStatusMinusOne) {
    // Three big-endian words; the first, 8, equals the number of bytes after it. The message is
    // therefore complete and the failure comes from its content, not from waiting for more input.
    const unsigned char bad[] = {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 9};  // type 0, set version 9, no subtype
    // Written straight to the socket, since msg_send builds messages from a vm_message and could
    // not produce this one.
    ASSERT_EQ(::send(client_->sock, bad, sizeof bad, 0), static_cast<ssize_t>(sizeof bad));
    EXPECT_EQ(proto_run(&p_), -1);
    EXPECT_EQ(p_.state, PROTO_END);
    EXPECT_EQ(proto_end(&p_), 0);
    while (msg_recv(client_, nullptr, 1) > 0) {
    }
    EXPECT_EQ(g_replies, (Lines{"version 6", "status -1"}));
}

TEST_F(Protocol, EndClosesTheConnectionEvenWhenThePutCleanUpFails) {
    g.fail = {"put_clean"};
    // Only the request is sent, without a header, so the put is open with no item begun when
    // proto_end runs.
    request(VM_REQ_PUT, {id("C1")})(client_);
    ASSERT_EQ(msg_recv(p_.connection, &p_, 1), 1);
    ASSERT_TRUE(p_.put_open);
    // The failed clean-up is reported in the result, yet the connection is closed and put_open
    // reset all the same. A second proto_end is then not needed, and TearDown skips it because the
    // pointer is null.
    EXPECT_EQ(proto_end(&p_), -1);
    EXPECT_EQ(p_.connection, nullptr);
    EXPECT_FALSE(p_.put_open);
    // The client reads the end of the connection instead of waiting.
    pollfd ready{client_->sock, POLLIN, 0};
    // Waits at most 30 seconds. If the server had kept the connection open, the test would fail
    // here instead of blocking in the msg_recv below.
    ASSERT_EQ(::poll(&ready, 1, 30000), 1);
    while (msg_recv(client_, nullptr, 1) > 0) {
    }
    EXPECT_EQ(g.log, (Lines{"put 1", "put_clean 0 0"}));
}

TEST_F(Protocol, ClientTextsReachTracesWithControlCharactersEscaped) {
    // Traces are written only for components that are switched on; without this the captured text
    // would lack the line that is searched for.
    trc_set_component("proto");
    ::testing::internal::CaptureStderr();
    // The host name carries a line feed and an escape sequence. Written out unchanged, the line
    // feed would make the rest look like a trace line of its own.
    raw([](vm_message& m) { m.subtype = VM_CONTEXT; m.context = {"evil\nproto_run: forged\x1b[2J", "LINUX", "me", 1, 0}; })(client_);
    ASSERT_EQ(msg_recv(p_.connection, &p_, 1), 1);
    std::string traced = ::testing::internal::GetCapturedStderr();
    trc_clear_components();
    // Control characters must appear as a backslash, an x and two hex digits: the line feed as
    // \x0a and the escape character as \x1b. The next check makes sure that the real line feed is
    // not there as well.
    EXPECT_NE(traced.find("evil\\x0aproto_run: forged\\x1b[2J"), std::string::npos) << traced;
    EXPECT_EQ(traced.find("\nproto_run: forged"), std::string::npos) << traced;
}

#ifdef QRN_TEST_CLIENT
// The test client's requests, as later tests of the server use them, against
// the fake table served in this process.
TEST(ProtocolTestClient, ScriptOfEveryRequest) {
    g = Fake{};
    int port = 0;
    int listener = vm_server_start(&port, "127.0.0.1");
    ASSERT_GE(listener, 0);
    // A starting value that differs from the expected 0, so a thread that returns early because
    // proto_begin failed is noticed below.
    int run_result = 99;
    // The server side needs its own thread here because the client is a separate program that
    // waits for replies between its requests.
    std::thread server([&] {
        task_record task;
        proto_state p;
        if (proto_begin(&p, listener, &kFake, &task) < 0) return;
        run_result = proto_run(&p);
        proto_end(&p);
    });
    const std::string C1 = id("C1"), U1 = id("U1"), E1 = id("E1");
    testing_support::TempDir dir;
    // The put line has one real item and one that is not sent, written as "-::0:". The "%20"
    // stands for a space, so the item reaches the store as "hello you" with 9 bytes, not the 11
    // characters of the script.
    const std::string script = "# one of each\n"
                               "context\n"
                               "begin t1\n"
                               "put " + C1 + ":" + E1 + ":0:hello%20you -::0:\n"
                               "get " + C1 + "\n"
                               "stat " + C1 + " " + U1 + "\n"
                               "delete " + C1 + "\n"
                               "admin 9\n"
                               "commit1 t1\n";
    // The temporary stream is destroyed at the end of this statement, which writes out and closes
    // the file before the client program opens it.
    std::ofstream(dir.file("script")) << script;
    testing_support::RunResult r =
        testing_support::run_program(QRN_TEST_CLIENT, {"-server", "127.0.0.1:" + std::to_string(port), dir.file("script")});
    // The join must come before run_result and g.log are read, as the server thread writes both.
    server.join();
    vm_server_stop(listener);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run_result, 0);
    EXPECT_EQ(r.out, "< version 6\n"
                     "> context\n< status 0\n"
                     "> begin t1\n< status 0\n"
                     "> put " + C1 + ":" + E1 + ":0:hello%20you -::0:\n< status 0\n"
                     "> get " + C1 + "\n"
                     "< header \"" + C1 + "\" \"\" binary 1 size 5 time 0\n"
                     "< data size 0 length 5 last 1 \"xxxxx\"\n"
                     "< status 0\n"
                     "> stat " + C1 + " " + U1 + "\n"
                     "< header \"" + C1 + "\" \"\" binary 0 size 5 time 9\n"
                     "< header \"" + U1 + "\" \"\" binary 0 size -1 time -1\n"
                     "< status 0\n"
                     "> delete " + C1 + "\n< status 0\n"
                     "> admin 9\n< task 7 state 9 transaction 1 \"h\" \"s\" \"u\" 42\n< status 0\n"
                     "> commit1 t1\n< status 0\n");
    // The only "status 0" belongs to the put. The client also ends its get, stat and
    // administration requests, but those endings do not reach the operations table.
    EXPECT_EQ(g.log, (Lines{"context testhost 0", "trans 0 t1", "put 2", "write_open 0 " + E1 + " 0 9",
                            "write_oper 0 9 hello you", "write_close 0", "write_null 1", "status 0", "get 1",
                            "read_open 0", "read_oper 0", "read_close 0", "stat 2", "ver_stat 0", "ver_stat 1",
                            "delete 1", "tasks", "trans 1 t1"}));
}
#endif

TEST(ProtocolTaskState, ReportedCodes) {
    // Pairs of protocol state and reported code. Several states share a code, for example 2 and 3
    // both give 1, and 10 to 12 all give 9. The numbers 7 and 9 are gaps in the list and are
    // tested below as wrong states.
    const std::pair<int, int> codes[] = {{0, 6}, {1, 4}, {2, 1}, {3, 1}, {4, 2}, {5, 3},  {6, 5},  {8, 5},
                                         {10, 9}, {11, 9}, {12, 9}, {13, 10}, {14, 10}, {15, 11}};
    proto_state p;
    for (auto [state, code] : codes) {
        p.state = state;
        EXPECT_EQ(proto_task_state(&p), code) << state;
    }
    for (int bad : {7, 9, 16}) {
        p.state = bad;
        EXPECT_EQ(proto_task_state(&p), -1);
    }
    // The message for state 7, the first of the three, must still be among the pending errors
    // after the two later failures.
    EXPECT_NE(err_format_pending().find("Wrong protocol state: 7"), std::string::npos);
    // Pending errors outlast the test, so they are removed here for the tests that follow.
    err_clear();
}

}  // namespace
