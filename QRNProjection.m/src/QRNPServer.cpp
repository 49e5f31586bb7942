/*
 * Gathers file requests per server and passes them on in batches to the proto_ calls. A request
 * goes through queue, which has find_server look up or connect the named server, stores the item
 * there and calls send_batch once the batch is full; psrv_flush sends what remains. The
 * process-wide state g holds the server list and the program's transaction, while each server
 * remembers whether it has been told of that transaction. Nothing can be queued before psrv_start.
 * Address texts are read by one parser, whose faults are reported either as program errors or as
 * user messages.
 */
#include "QRNPServer.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QRNFCSIdent.h"
#include "qrnbasic.h"

namespace {

constexpr const char* kTrace = "psrv";

// Owns its connection and closes it on destruction; copying is deleted because two copies would
// close the same connection. A batch is open exactly while count is above 0, and batch_kind is
// PSRV_IDLE otherwise.
struct ProjectionServer {
    char name[PSRV_NAME_LEN + 1] = {};
    int batch_kind = PSRV_IDLE;
    // Set once this server has accepted BEGIN. It differs from the flag in Globals, which only
    // says that the program has begun a transaction.
    int in_transaction = 0;
    ProjectionConnection* connection = nullptr;
    int count = 0;
    std::array<const char*, PSRV_BATCH_MAX> names{};
    std::array<int, PSRV_BATCH_MAX> values{};
    void* user = nullptr;

    ProjectionServer() = default;
    ProjectionServer(const ProjectionServer&) = delete;
    ProjectionServer& operator=(const ProjectionServer&) = delete;
    ~ProjectionServer() { proto_close(connection); }
};

struct Globals {
    // Held by pointer, so that inserting at the front moves the pointers and not the records: a
    // ProjectionServer* and its name array stay where they are.
    std::vector<std::unique_ptr<ProjectionServer>> servers;  // newest first
    int in_transaction = 0;
    char transaction[IDENT_SIZE] = {};
    psrv_address_fn address = nullptr;
    void* address_value = nullptr;
    int starts = 0;
    // Working buffer of find_server, overwritten for each server that is newly looked up.
    char host[PSRV_HOST_SIZE] = {};
};
Globals g;

// Names are compared on their first 20 characters, or up to the end of the
// shorter one.
bool same_name(const char* a, const char* b) { return std::strncmp(a, b, PSRV_NAME_LEN) == 0; }

// Returns the listed server or connects a new one. A server enters the list only after its
// connection is made, so a failed attempt leaves no entry and the next request for that name tries
// again.
ProjectionServer* find_server(const char* name) {
    if (!name) {
        err_prog(__FILE__, __LINE__, "No file server name");
        return nullptr;
    }
    for (auto& s : g.servers)
        if (same_name(s->name, name)) return s.get();
    auto s = std::make_unique<ProjectionServer>();
    // The stored name is cut to 20 characters, and this cut name is what the address callback or
    // the parser receives.
    std::strncpy(s->name, name, PSRV_NAME_LEN);
    s->name[PSRV_NAME_LEN] = '\0';
    int port = 0;
    if (g.address) {
        if (g.address(s->name, g.host, &port, g.address_value) < 0) return nullptr;
        // Ends the host text whatever the callback wrote, at the cost of the last byte if it
        // filled the whole buffer.
        g.host[PSRV_HOST_SIZE - 1] = '\0';
    } else if (psrv_parse_address(s->name, g.host, &port, __FILE__, __LINE__) < 0) {
        return nullptr;
    }
    s->connection = proto_open(g.host, port, s->name);
    if (!s->connection) return nullptr;
    g.servers.insert(g.servers.begin(), std::move(s));
    return g.servers.front().get();
}

// The first 20 characters of the name (fewer when it is shorter).
void set_transaction_name(const char* name) {
    // Cleared first, so that no tail of a longer earlier name stays behind a shorter one.
    std::memset(g.transaction, 0, sizeof g.transaction);
    if (name) std::strncpy(g.transaction, name, IDENT_LEN);
}

// Sends the BEGIN that psrv_transaction only noted. The first delete or put batch of a server
// sends it and later ones return at once, until commit 2 or rollback clears the flag. The flag is
// set only after success, so a failed BEGIN does not count as begun.
int begin_on_flush(ProjectionServer* s) {
    if (s->in_transaction) return 0;
    if (!g.in_transaction) {
        err_prog(__FILE__, __LINE__, "outside a transaction\n");
        return -1;
    }
    if (proto_transaction(s->connection, PSRV_BEGIN, g.transaction) < 0) return -1;
    s->in_transaction = 1;
    return 0;
}

// Sends the whole batch with one set of operations and one user value, then empties it whatever
// the result. An idle server gives 0, which lets psrv_flush call this for each server. Only delete
// and put need a transaction.
int send_batch(ProjectionServer* s, const ProjectionOps* ops) {
    int r = 0;
    const int count = s->count;
    const char* const* names = s->names.data();
    const int* values = s->values.data();
    switch (s->batch_kind) {
    case PSRV_IDLE: break;
    case PSRV_DELETE:
        r = begin_on_flush(s);
        if (r == 0) r = proto_delete(s->connection, count, names);
        break;
    case PSRV_GET: r = proto_get(s->connection, count, names, values, ops, s->user); break;
    case PSRV_PUT:
        r = begin_on_flush(s);
        if (r == 0) r = proto_put(s->connection, count, names, values, ops, s->user);
        break;
    case PSRV_STAT: r = proto_stat(s->connection, count, names, values, ops, s->user); break;
    default:
        err_prog(__FILE__, __LINE__, "Wrong server state (%d)", s->batch_kind);
        r = -1;
        break;
    }
    // A failed batch is not kept for a retry.
    s->batch_kind = PSRV_IDLE;
    s->count = 0;
    s->user = nullptr;
    return r < 0 ? -1 : 0;
}

// Adds one item to the server's batch. The operations are not stored: the call that fills the
// batch, or the flush, supplies them for all its items, so a caller must use the same operations
// throughout a batch. A refused item leaves the batch as it was.
int queue(int kind, const char* server, const char* item, const ProjectionOps* ops, int value, void* user) {
    if (g.starts <= 0) {
        err_prog(__FILE__, __LINE__, "The projection client is not started");
        return -1;
    }
    ProjectionServer* s = find_server(server);
    if (!s) return -1;
    if (s->batch_kind == PSRV_IDLE) {
        s->batch_kind = kind;
        // A delete has no callbacks and so no user value to keep or compare.
        if (kind != PSRV_DELETE) s->user = user;
    } else if (s->batch_kind != kind) {
        err_prog(__FILE__, __LINE__, "Heterogeneous operation (%d)", s->batch_kind);
        return -1;
    } else if (kind != PSRV_DELETE && s->user != user) {
        err_prog(__FILE__, __LINE__, "Heterogeneous data (%d)", s->batch_kind);
        return -1;
    }
    // The index is in range because a full batch never stays queued: the 256th item goes to index
    // 255, count becomes 256 and the batch is sent at once, which sets count back to 0.
    s->names[s->count] = item;
    s->values[s->count] = value;
    if (++s->count >= PSRV_BATCH_MAX) return send_batch(s, ops);
    return 0;
}

}  // namespace

namespace {

// What is wrong with a "host:port" text, if anything.
enum class AddressFault { none, colon, host, port, control };

// An IPv6 host is written in brackets ("[::1]:4000"), since its own ':'s
// would be taken for the one before the port.
AddressFault parse_address(const char* value, char* host, int* port) {
    // A line feed or another control character (a value pasted with its line
    // end) names no host: told as such, not as a host that was not found.
    for (const char* c = value; *c; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) return AddressFault::control;
    const char* start = value;
    const char* colon = nullptr;
    size_t host_len = 0;
    // For "[::1]:4000" the ']' is at index 4, so the host starts at index 1 with length 3 ("::1")
    // and the port's ':' is at index 5. The brackets are not part of the host.
    if (value[0] == '[' && std::strchr(value, ']')) {
        const char* close = std::strchr(value, ']');
        if (close[1] != ':') return AddressFault::colon;
        start = value + 1;
        host_len = static_cast<size_t>(close - start);
        colon = close + 1;
    } else {
        colon = std::strchr(value, ':');
        if (!colon) return AddressFault::colon;
        host_len = static_cast<size_t>(colon - value);
    }
    // At most 511 characters, which leaves room for the ending zero in the 512-byte buffer.
    if (host_len >= PSRV_HOST_SIZE) return AddressFault::host;
    // The port: base-10 digits right after the ':', 1 to 65535.
    long number = 0;
    const char* p = colon + 1;
    // Stops as soon as the number passes 65535, so a long row of digits cannot overflow:
    // "99999999" ends at 99999 and is refused below.
    for (; std::isdigit(static_cast<unsigned char>(*p)) && number <= 65535; ++p) number = number * 10 + (*p - '0');
    if (p == colon + 1 || number < 1 || number > 65535) return AddressFault::port;
    // Host and port are written only after every check has passed; on a fault the caller's
    // variables are untouched.
    std::memcpy(host, start, host_len);
    host[host_len] = '\0';
    *port = static_cast<int>(number);
    return AddressFault::none;
}

// The value as a message shows it: control characters as \n, \r, \t or \xHH.
std::string shown(const char* value) {
    std::string out;
    for (const char* c = value; *c; ++c) {
        // Compared as unsigned: where char is signed, bytes from 0x80 up, as in UTF-8 text, would
        // be negative and be taken for control characters.
        const unsigned char u = static_cast<unsigned char>(*c);
        if (u == '\n') out += "\\n";
        else if (u == '\r') out += "\\r";
        else if (u == '\t') out += "\\t";
        else if (u < 0x20 || u == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else out += *c;
    }
    return out;
}

// Each text takes the shown value as its single %s. The default serves the port fault; callers do
// not ask for the text of none.
const char* fault_text(AddressFault f) {
    switch (f) {
    case AddressFault::colon: return "Missing ':' character in file server identifier (\"%s\")";
    case AddressFault::host: return "File server name is too long (\"%s\")";
    case AddressFault::control: return "File server identifier holds a control character, such as a line feed (\"%s\")";
    default: return "File server port is incorrect (\"%s\")";
    }
}

}  // namespace

int psrv_parse_address(const char* text, char* host, int* port, const char* file, int line) {
    const char* value = text ? text : "";
    const AddressFault f = parse_address(value, host, port);
    if (f == AddressFault::none) return 0;
    err_prog(file, line, fault_text(f), shown(value).c_str());
    return -1;
}

// Later calls only raise the count, and their callback and value are ignored. If proto_start fails
// the count stays 0, so the next call starts afresh and no psrv_stop is owed.
int psrv_start(psrv_address_fn address, void* value) {
    if (g.starts <= 0) {
        trc_print(kTrace, "psrv_start\n");
        g.servers.clear();
        g.in_transaction = 0;
        ident_set(g.transaction, nullptr);  // the null ident
        g.address = address;
        g.address_value = value;
        if (proto_start(0) < 0) return -1;
        g.starts = 0;
    }
    ++g.starts;
    return 0;
}

// Items still queued are dropped unsent. The connections are closed before proto_stop ends the
// protocol layer beneath them.
void psrv_stop() {
    if (g.starts <= 0) return;
    if (--g.starts > 0) return;
    trc_print(kTrace, "psrv_stop\n");
    g.servers.clear();  // closes every connection
    proto_stop();
}

int psrv_delete(const char* server, const char* item) {
    trc_print(kTrace, "psrv_delete \"%s\" \"%s\"\n", server ? server : "", item ? item : "");
    return queue(PSRV_DELETE, server, item, nullptr, 0, nullptr);
}

// When this item fills the batch, the exchange runs inside this call, so the callbacks may be
// called before any flush.
int psrv_get(const char* server, const char* item, const ProjectionOps* operations, int value, void* user) {
    trc_print(kTrace, "psrv_get \"%s\" \"%s\"\n", server ? server : "", item ? item : "");
    return queue(PSRV_GET, server, item, operations, value, user);
}

// A missing transaction is noticed when the batch is sent, not when the item is queued.
int psrv_put(const char* server, const char* item, const ProjectionOps* operations, int value, void* user) {
    trc_print(kTrace, "psrv_put \"%s\" \"%s\"\n", server ? server : "", item ? item : "");
    return queue(PSRV_PUT, server, item, operations, value, user);
}

int psrv_stat(const char* server, const char* item, const ProjectionOps* operations, int value, void* user) {
    trc_print(kTrace, "psrv_stat \"%s\" \"%s\"\n", server ? server : "", item ? item : "");
    return queue(PSRV_STAT, server, item, operations, value, user);
}

// On a failure the failing server's batch is gone, while servers further down the list keep
// theirs. The same operations serve each server, so they must suit every kind of batch that is
// queued.
int psrv_flush(const ProjectionOps* operations) {
    trc_print(kTrace, "psrv_flush\n");
    for (auto& s : g.servers)
        if (send_batch(s.get(), operations) < 0) return -1;
    return 0;
}

// BEGIN sends nothing here. Commit 1, commit 2 and rollback go only to servers that have accepted
// a BEGIN, so one used just for get or stat is not told. The loop stops at the first failure.
int psrv_transaction(int operation, const char* name) {
    trc_print(kTrace, "psrv_transaction %d \"%s\"\n", operation, name ? name : "");
    if (operation < PSRV_BEGIN || operation > PSRV_ROLLBACK) {
        err_prog(__FILE__, __LINE__, "Invalid transaction operation (%d)\n", operation);
        return -1;
    }
    // Checked before any state changes, so a refused commit leaves the transaction open and the
    // batches intact.
    if (operation == PSRV_COMMIT2) {
        // Committing with items still queued would lose them: the program
        // flushes first, or rolls back.
        for (auto& s : g.servers) {
            if (s->count > 0) {
                err_prog(__FILE__, __LINE__, "Commit with %d items still queued for server \"%s\"", s->count,
                         s->name);
                return -1;
            }
        }
    }
    if (operation == PSRV_BEGIN) g.in_transaction = 1;
    if (operation == PSRV_COMMIT2 || operation == PSRV_ROLLBACK) g.in_transaction = 0;
    // Copied because begin_on_flush sends the name later, when the caller's text may be gone.
    set_transaction_name(name);
    for (auto& s : g.servers) {
        switch (operation) {
        case PSRV_BEGIN:
            if (s->in_transaction) {
                err_prog(__FILE__, __LINE__, "There is already a transaction for server \"%s\"", s->name);
                return -1;
            }
            break;
        case PSRV_COMMIT1:
            // The server's flag stays set, since commit 2 or a rollback must still reach it.
            if (s->in_transaction && proto_transaction(s->connection, operation, g.transaction) < 0) return -1;
            break;
        default:  // commit 2, rollback
            // For a rollback this discards the queued items; for commit 2 the check above has
            // already found the batch empty.
            s->batch_kind = PSRV_IDLE;
            s->count = 0;
            s->user = nullptr;
            if (s->in_transaction) {
                if (proto_transaction(s->connection, operation, g.transaction) < 0) return -1;
                // Cleared only after success: if a commit 2 fails, a following rollback still
                // reaches this server and skips those already finished.
                s->in_transaction = 0;
            }
            break;
        }
    }
    return 0;
}

int psrv_env_address(const char* variable, char* host, int* port, const char* file, int line) {
    (void)file;
    (void)line;
    const char* value = std::getenv(variable);
    if (!value) {
        // The same advice as for a wrong value: what to set it to.
        std::fprintf(stderr, "Variable \"%s\" is not set\n%s\n", variable,
                     catalogue_format("QRNPROJ", "ADDRESSA", {variable}).c_str());
        return -1;
    }
    // The value is the user's: a wrong one is told as the user's mistake,
    // with what to give, never as a fault of the program.
    const AddressFault f = parse_address(value, host, port);
    if (f == AddressFault::none) return 0;
    // Indexed by AddressFault, so the order must match the enum: port is 3 and gives ADDRESS_PORT.
    // A new fault needs an entry here and a text in fault_text.
    static const char* const kIds[] = {"", "ADDRESS_COLON", "ADDRESS_HOST", "ADDRESS_PORT", "ADDRESS_CONTROL"};
    const char* id = kIds[static_cast<int>(f)];
    err_msg("QRNPROJ", ERR_PART_CONTEXT, "ADDRESS", variable, nullptr);
    err_msg("QRNPROJ", ERR_PART_ERROR, id, shown(value).c_str(), nullptr);
    err_msg("QRNPROJ", ERR_PART_ADVICE, "ADDRESS", variable, nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
    return -1;
}
