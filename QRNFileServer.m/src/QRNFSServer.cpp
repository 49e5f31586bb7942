#include "QRNFSServer.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "FairShare.h"
#include "PeerIo.h"
#include "QRNFCSIdent.h"
#include "QRNFCSServer.h"
#include "QRNFSDArchiveName.h"
#include "QRNFSDDeleted.h"
#include "QRNFSDElement.h"
#include "QRNFSDError.h"
#include "QRNFSDIncoming.h"
#include "QRNFSDVersion.h"
#include "QRNFSDVersionArchive.h"
#include "QRNFSError.h"
#include "QRNFSHooks.h"
#include "QRNFSMain.h"
#include "QRNFSOperations.h"
#include "QRNFSProtocol.h"
#include "QRNPFSUncompress.h"
#include "QRNFSClassifier.h"
#include "QRNFSCleaner.h"
#include "QRNFSDArchiveName.h"
#include "QRNFSDDeleted.h"
#include "QRNFSDDirectory.h"
#include "QRNFSDElement.h"
#include "QRNFSDIncoming.h"
#include "QRNFSDVersion.h"
#include "QRNFSFormat.h"
#include "QRNFSRepair.h"
#include "QRNFSServer.h"
#include "QRNFSTransaction.h"
#include "QRNFSUpgrade.h"
#include "QRNFSWriter.h"
#include "QRNFSTask.h"
#include "QRNFSTransaction.h"
#include "QRNPFSFileIo.h"
#include "QRNPFSLog.h"
#include "QRNPFSSharedMem.h"
#include "QRNPFSWinError.h"
#include "qrnbasic.h"

namespace {

constexpr const char* kTrace = "srv";
// Longest save path (the writer's path field).
constexpr size_t kSavePathMax = 1023;

std::mutex g_config_mu;
std::vector<std::vector<uint8_t>> g_admin_addresses;  // raw addresses (4 or 16 bytes); empty: loopback
std::string g_save_dir;
std::atomic<int> g_idle_ms{PROTO_IDLE_MS};
std::atomic<int> g_message_ms{PROTO_MESSAGE_MS};
// Client tasks: every task but the three daemons'. They are shared among the
// peers: while some are free a peer takes up to its cap; once all are taken
// a newcomer takes the task of a peer above its fair share.
constexpr uint32_t kClientTasks = TASK_MAX - 3;
base::FairShare g_share(kClientTasks, PEER_SHARE_DEFAULT);
// How long a newcomer waits for the task record of the connection it took
// the slot of: that task ends as soon as it sees its connection shut down,
// unless it waits for the data lock to finish its transaction.
constexpr auto kRecordWait = std::chrono::seconds(2);

int tid(const task_record* task) { return task ? static_cast<int>(task->thread_id) : 0; }

// Holds the data lock for a scope.
class DataLock {
public:
    explicit DataLock(task_record* task) : task_(task) { data_begin(task_); }
    ~DataLock() { data_end(task_); }
    DataLock(const DataLock&) = delete;
    DataLock& operator=(const DataLock&) = delete;

private:
    task_record* task_;
};

struct VerFree {
    void operator()(ver_record* r) const { ver_free(r); }
};
using VerPtr = std::unique_ptr<ver_record, VerFree>;

void copy_ident(char out[IDENT_SIZE], const char* name) {
    // Names reach here checked (20 characters); a shorter one is padded.
    std::memset(out, 0, IDENT_SIZE);
    if (name) std::memcpy(out, name, strnlen(name, IDENT_LEN));
}

// The raw address of a connected socket's peer (IPv4-mapped IPv6 as IPv4).
bool peer_address(int sock, std::vector<uint8_t>& out) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (sock < 0 || ::getpeername(sock, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return false;
    if (ss.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        const auto* b = reinterpret_cast<const uint8_t*>(&a->sin_addr);
        out.assign(b, b + 4);
        return true;
    }
    if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        const auto* b = reinterpret_cast<const uint8_t*>(&a->sin6_addr);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) out.assign(b + 12, b + 16);
        else out.assign(b, b + 16);
        return true;
    }
    return false;
}

bool address_allowed(const std::vector<uint8_t>& a) {
    std::lock_guard lock(g_config_mu);
    if (g_admin_addresses.empty()) {
        if (a.size() == 4) return a[0] == 127;
        static const uint8_t loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return a.size() == 16 && std::memcmp(a.data(), loop6, 16) == 0;
    }
    for (const auto& allowed : g_admin_addresses)
        if (allowed == a) return true;
    return false;
}

bool task_may_administer(const task_record* task) {
    std::vector<uint8_t> a;
    return task && peer_address(task->socket, a) && address_allowed(a);
}

// Administration from a peer that may not administer is refused.
bool admin_refused(task_record* task, const char* what) {
    if (task_may_administer(task)) return false;
    const char* peer = task && task->proto && task->proto->connection ? task->proto->connection->peer : "?";
    err_prog_warning(__FILE__, __LINE__, "Administration request %s refused from %s", what, peer);
    trc_print("verbose", "Task %d: %s refused from %s\n", tid(task), what, peer);
    return true;
}

// Names of a get or stat, kept in the task: an array of pointers and the
// identifiers after it, in one block.
void free_names(task_record* task) {
    mem_free(task->client.names);
    task->client.names = nullptr;
    task->client.name_count = 0;
}

int keep_names(task_record* task, int count, char** names) {
    free_names(task);
    if (count <= 0) return 0;
    const size_t n = static_cast<size_t>(count);
    auto* block = static_cast<char**>(mem_alloc(n * sizeof(char*) + n * IDENT_SIZE));
    if (!block) return -1;
    char* text = reinterpret_cast<char*>(block + n);
    for (size_t i = 0; i < n; ++i) {
        block[i] = text + i * IDENT_SIZE;
        copy_ident(block[i], names[i]);
    }
    task->client.names = block;
    task->client.name_count = count;
    return 0;
}

const char* item_name(task_record* task, int item) {
    if (!task || item < 0 || item >= task->client.name_count) {
        err_prog(__FILE__, __LINE__, "Item %d out of the request", item);
        return nullptr;
    }
    return task->client.names[item];
}

void free_put(task_record* task) {
    auto& c = task->client;
    if (c.put_versions) {
        for (int i = 0; i < c.put_count; ++i) ver_free(c.put_versions[i]);
        mem_free(c.put_versions);
    }
    c.put_versions = nullptr;
    c.put_count = 0;
}

ver_record* put_item(task_record* task, int item) {
    auto& c = task->client;
    if (item < 0 || item >= c.put_count || !c.put_versions || !c.put_versions[item]) {
        err_prog(__FILE__, __LINE__, "Item %d out of the put", item);
        return nullptr;
    }
    return c.put_versions[item];
}

// The batch's incoming archive (every record of the batch names it).
const char* put_archive_name(const task_record* task) {
    const auto& c = task->client;
    for (int i = 0; c.put_versions && i < c.put_count; ++i)
        if (c.put_versions[i]) return c.put_versions[i]->name;
    return nullptr;
}

// The incoming archive of the batch goes: closed and deleted (when open), or
// deleted by name (when closed already).
int drop_put_archive(task_record* task) {
    auto& c = task->client;
    int rc = 0;
    if (c.write_archive) {
        rc = arch_close(c.write_archive, ic_path());
        c.write_archive = nullptr;
    } else if (const char* name = put_archive_name(task)) {
        rc = arch_delete(ic_path(), name, 1);
    }
    return rc;
}

}  // namespace

void task_client_area::ReadCheckFree::operator()(uncomp_ctx* ctx) const { uncomp_free(ctx); }

namespace {

// A served version whose stream does not decode to its size: the store is
// damaged there. Named once, at the server, with what to run; the get fails
// before its last block leaves, so the client writes nothing.
void report_damaged_stream(const task_client_area& c, const char* why) {
    const ver_record* v = c.read_version;
    const std::string version = v ? std::string(v->id, strnlen(v->id, IDENT_LEN)) : std::string();
    const std::string where = v ? srv_archive_dir(v) + "/" + v->name : std::string();
    err_clear();
    err_msg("QRNFS", ERR_PART_CONTEXT, "GET_DAMAGED", version.c_str(), where.c_str(), nullptr);
    err_msg("QRNFS", ERR_PART_ERROR, "GET_DAMAGED", why, nullptr);
    err_msg("QRNFS", ERR_PART_ADVICE, "GET_DAMAGED", nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
}

int count_plain(int32_t length, const uint8_t*, void* user, void*, void*) {
    *static_cast<int64_t*>(user) += length;
    return 0;
}

void close_read(task_record* task) {
    auto& c = task->client;
    c.read_check.reset();
    if (c.read_archive) arch_close(c.read_archive, nullptr);
    c.read_archive = nullptr;
    ver_free(c.read_version);
    c.read_version = nullptr;
}

int32_t kib_clamped(uint64_t bytes) {
    const uint64_t k = bytes >> 10;
    return k > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(k);
}

int disk_space(const std::string& dir, int32_t* total, int32_t* available) {
    struct statvfs s {};
    if (::statvfs(dir.c_str(), &s) < 0) {
        win_error(__FILE__, __LINE__, WINOP_DISKFREE, dir.c_str());
        return -1;
    }
    *total = kib_clamped(static_cast<uint64_t>(s.f_blocks) * s.f_frsize);
    *available = kib_clamped(static_cast<uint64_t>(s.f_bavail) * s.f_frsize);
    return 0;
}

// --- the operations ------------------------------------------------------------

// The listings gather their rows under the data lock and send them once it
// is released: a peer that reads slowly then holds up only its own task,
// never the clients that wait for the lock.
int admin_elem_proc(task_record* task, srv_elem_sender sender, void* value) {
    trc_print("verbose", "Task %d: elements()\n", tid(task));
    if (admin_refused(task, "elements()")) return -1;
    std::vector<elem_record> rows;
    {
        DataLock lock(task);
        if (elem_walk(
                [](elem_record* r, void* user) {
                    static_cast<std::vector<elem_record>*>(user)->push_back(*r);
                    return 0;
                },
                &rows) < 0)
            return -1;
    }
    for (const elem_record& r : rows)
        if (sender(value, r.id, r.dir, r.name) < 0) return -1;
    return 0;
}

int admin_ver_proc(task_record* task, srv_ver_sender sender, void* value) {
    trc_print("verbose", "Task %d: versions()\n", tid(task));
    if (admin_refused(task, "versions()")) return -1;
    std::vector<ver_record> rows;
    {
        DataLock lock(task);
        if (ver_walk(
                [](ver_record* r, void* user) {
                    static_cast<std::vector<ver_record>*>(user)->push_back(*r);
                    return 0;
                },
                &rows) < 0)
            return -1;
    }
    for (const ver_record& r : rows)
        if (sender(value, r.id, r.dir, r.name, r.flags, r.offset, r.size, r.stored, r.time) < 0) return -1;
    return 0;
}

int admin_task_proc(task_record* task, srv_task_sender sender, void* value) {
    trc_print("verbose", "Task %d: tasks()\n", tid(task));
    if (admin_refused(task, "tasks()")) return -1;
    struct Row {
        int32_t id;
        int32_t state;
        int32_t trans;
        uint32_t elapsed;
        std::string host, os, user;
        int32_t pid;
    };
    struct Ctx {
        std::vector<Row> rows;
        int64_t now;
    } ctx{{}, static_cast<int64_t>(::time(nullptr))};
    {
        DataLock lock(task);
        const int rc = task_apply(
            [](task_record* t, void* user) {
                auto* x = static_cast<Ctx*>(user);
                int state;
                switch (t->state) {
                case TASK_CREATED: state = 7; break;
                case TASK_RUNNING:
                    state = t->daemon ? 6 : t->proto ? proto_task_state(t->proto) : 7;
                    if (state < 0) return -1;
                    break;
                case TASK_FAILED: state = 12; break;
                default: err_prog(__FILE__, __LINE__, "Unknown task state: %d\n", t->state); return -1;
                }
                int trans = 0;
                if (t->trans_log) {
                    const int s = t->trans_log->state;
                    if (s < 0 || s > 3) {
                        err_prog(__FILE__, __LINE__, "Unknown transaction state: %d\n", s);
                        return -1;
                    }
                    trans = s + 1;
                }
                const uint32_t elapsed =
                    t->start_time > 0 && x->now > t->start_time ? static_cast<uint32_t>(x->now - t->start_time) : 0;
                x->rows.push_back(Row{static_cast<int32_t>(t->thread_id), state, trans, elapsed, t->host ? t->host : "",
                                      t->os ? t->os : "", t->user ? t->user : "", t->pid});
                return 0;
            },
            &ctx);
        if (rc < 0) return -1;
    }
    for (const Row& r : ctx.rows)
        if (sender(value, r.id, r.state, r.trans, r.elapsed, r.host.c_str(), r.os.c_str(), r.user.c_str(), r.pid) < 0)
            return -1;
    return 0;
}

int admin_resource_proc(task_record* task, int32_t* shm_total, int32_t* shm_free, int32_t* data_total,
                        int32_t* data_free, int32_t* files_total, int32_t* files_free) {
    trc_print("verbose", "Task %d: resources()\n", tid(task));
    int64_t total = -1, free_bytes = -1;
    shm_info(&total, &free_bytes);
    *shm_total = total < 0 ? 0 : kib_clamped(static_cast<uint64_t>(total));
    *shm_free = free_bytes < 0 ? 0 : kib_clamped(static_cast<uint64_t>(free_bytes));
    if (disk_space(srv_data_dir(), data_total, data_free) < 0) return -1;
    return disk_space(srv_files_dir(), files_total, files_free);
}

int srv_state(task_record*, int* stop_requested, int* locked) {
    *stop_requested = task_stopping();
    *locked = task_locked();
    return 0;
}

int read_open(int item, char** element, int* binary, int32_t* size, uint32_t* time, task_record* task) {
    trc_print(kTrace, "srv read_open\n");
    const char* name = item_name(task, item);
    if (!name) return -1;
    close_read(task);
    ver_record* found = nullptr;
    {
        DataLock lock(task);
        if (ver_lookup(name, &found) < 0) return -1;
    }
    VerPtr v(found);
    if (!v) {
        fs_error(__FILE__, __LINE__, FS_NOVER, name);
        return -1;
    }
    const std::string dir = srv_archive_dir(v.get());
    if (dir.empty()) return -1;
    arch_desc* a = arch_open(dir.c_str(), v->name, 0, ARCH_OPEN);
    if (!a) return -1;
    // Only the version asked for is served: the record at the table's offset
    // must name it.
    if (arch_seek_version(a, v->offset, v->id, v->size) < 0) {
        arch_close(a, nullptr);
        return -1;
    }
    static char empty[1] = "";
    *element = empty;
    *binary = (v->flags & VER_FLAG_BINARY) ? 1 : 0;
    *size = v->size;
    *time = v->time;
    task->client.read_archive = a;
    // A compressed stream is decoded as it goes out (a version stored as the
    // client sent it, its stored length its size, is plain bytes).
    task->client.read_check.reset();
    task->client.read_check_bytes = 0;
    if (v->stored >= 0 && v->stored != v->size) {
        task->client.read_check.reset(uncomp_alloc());
        if (task->client.read_check)
            uncomp_begin(task->client.read_check.get(), count_plain, &task->client.read_check_bytes, nullptr, nullptr);
    }
    task->client.read_version = v.release();
    return 0;
}

int read_close(int, task_record* task) {
    trc_print(kTrace, "srv read_close\n");
    auto& c = task->client;
    c.read_check.reset();
    int rc = 0;
    if (c.read_archive) rc = arch_close(c.read_archive, nullptr);
    c.read_archive = nullptr;
    if (rc == 0) {
        mem_free(c.read_buffer);
        c.read_buffer = nullptr;
        c.read_buffer_size = 0;
    }
    ver_free(c.read_version);
    c.read_version = nullptr;
    return rc;
}

int read_oper(int, char** buffer, int wanted, int* last, task_record* task) {
    trc_print(kTrace, "srv read_oper\n");
    auto& c = task->client;
    if (!c.read_archive || wanted <= 0) {
        err_prog(__FILE__, __LINE__, "No version open for reading");
        return -1;
    }
    if (c.read_buffer_size < wanted) {
        void* b = mem_realloc(c.read_buffer, static_cast<size_t>(wanted));
        if (!b) return -1;
        c.read_buffer = static_cast<char*>(b);
        c.read_buffer_size = wanted;
    }
    int end = 0;
    const int64_t n = arch_read_data(c.read_archive, c.read_buffer, wanted, &end);
    if (n < 0) return -1;
    if (c.read_check) {
        if (n > 0 && uncomp_uncompress(c.read_check.get(), n, c.read_buffer) < 0) {
            report_damaged_stream(c, "its compressed stream does not decode (a check sum or its coding fails)");
            c.read_check.reset();
            return -1;
        }
        if (end) {
            const bool ended = uncomp_end(c.read_check.get()) == 0;
            const int64_t got = c.read_check_bytes;
            c.read_check.reset();
            if (!ended || (c.read_version && got != c.read_version->size)) {
                const std::string why = !ended ? std::string("its compressed stream ends short or fails its check sum")
                                               : "it decodes to " + std::to_string(got) + " bytes, not " +
                                                     std::to_string(c.read_version->size);
                report_damaged_stream(c, why.c_str());
                return -1;
            }
        }
    }
    *last = end;
    *buffer = c.read_buffer;
    return static_cast<int>(n);
}

int ver_stat(int item, char** element, int* binary, int32_t* size, uint32_t* time, task_record* task) {
    trc_print(kTrace, "srv ver_stat\n");
    const char* name = item_name(task, item);
    if (!name) return -1;
    ver_record* found = nullptr;
    {
        DataLock lock(task);
        if (ver_lookup(name, &found) < 0) return -1;
    }
    VerPtr v(found);
    static char empty[1] = "";
    *element = empty;
    if (v) {
        *binary = (v->flags & VER_FLAG_BINARY) ? 1 : 0;
        *size = v->size;
        *time = v->time;
    } else {
        *binary = 0;
        *size = -1;
        *time = static_cast<uint32_t>(-1);
    }
    return 0;
}

void write_null(int item, task_record* task) {
    trc_print(kTrace, "srv write_null\n");
    if (ver_record* v = put_item(task, item)) ident_set(v->id, nullptr);
}

int write_open(int item, const char* element, int binary, int32_t size, uint32_t time, task_record* task) {
    trc_print(kTrace, "srv write_open\n");
    ver_record* v = put_item(task, item);
    auto& c = task->client;
    if (!v || !c.write_archive) {
        if (v && !c.write_archive) err_prog(__FILE__, __LINE__, "No archive open for the put");
        return -1;
    }
    if (binary) v->flags |= VER_FLAG_BINARY;
    else v->flags &= ~VER_FLAG_BINARY;
    v->size = size;
    v->time = time;
    v->stored = 0;
    char elem[IDENT_SIZE];
    copy_ident(elem, element);
    const int64_t offset = arch_write_header(c.write_archive, v->id, elem, time, binary, 0, 0);
    if (offset < 0) return -1;
    if (offset > INT32_MAX) {
        FSD_ERROR(FSD_OVERFLOW, arch_name(c.write_archive));
        return -1;
    }
    v->offset = static_cast<int32_t>(offset);
    c.item_bytes = 0;
    c.item_compressed = 0;
    c.staged.clear();  // what an item left unfinished held back
    return 0;
}

// Bytes of an item's data written to its archive at a time.
constexpr size_t kPutBatch = size_t(256) << 10;

// Writes the item's data held back so far.
int flush_staged(task_client_area& c) {
    const int rc = arch_write_data(c.write_archive, c.staged.data(), static_cast<int64_t>(c.staged.size()));
    c.staged.clear();
    return rc;
}

int write_oper(int item, const char* bytes, int32_t plain_size, int32_t length, task_record* task) {
    trc_print(kTrace, "srv write_oper\n");
    auto& c = task->client;
    if (!put_item(task, item) || !c.write_archive) return -1;
    if (plain_size < 0 || length < 0) {
        err_prog(__FILE__, __LINE__, "Wrong data block (%d, %d)", plain_size, length);
        return -1;
    }
    c.item_bytes += plain_size;
    c.item_compressed += length;
    if (c.item_bytes > ARCH_MAX_SIZE || c.item_compressed > ARCH_MAX_SIZE) {
        FSD_ERROR(FSD_OVERFLOW, arch_name(c.write_archive));
        return -1;
    }
    // The blocks reach the archive a batch at a time: one write for many.
    const size_t n = static_cast<size_t>(length);
    if (!c.staged.empty() && c.staged.size() + n > kPutBatch && flush_staged(c) < 0) return -1;
    if (n >= kPutBatch) {
        if (arch_write_data(c.write_archive, bytes, length) < 0) return -1;
    } else {
        c.staged.insert(c.staged.end(), bytes, bytes + n);
    }
    return plain_size;
}

int write_close(int item, task_record* task) {
    trc_print(kTrace, "srv write_close\n");
    auto& c = task->client;
    ver_record* v = put_item(task, item);
    if (!v || !c.write_archive) return -1;
    if (!c.staged.empty() && flush_staged(c) < 0) {
        ver_free(v);
        c.put_versions[item] = nullptr;
        return -1;
    }
    auto drop_item = [&] {
        ver_free(v);
        c.put_versions[item] = nullptr;
    };
    if (c.item_bytes != v->size) {
        if (v->flags & VER_FLAG_BINARY) {
            // The client's file changed while it was read: it sent other bytes than it announced.
            err_msg("QRNFS", ERR_PART_CONTEXT, "PUT_SIZE", std::string(v->id, strnlen(v->id, IDENT_LEN)), nullptr);
            err_msg("QRNFS", ERR_PART_ERROR, "PUT_SIZE", std::to_string(c.item_bytes), std::to_string(v->size),
                    nullptr);
            err_msg("QRNFS", ERR_PART_ADVICE, "PUT_SIZE", nullptr);
            err_msg_record(__FILE__, __LINE__, ERR_ERROR);
            // The whole incoming archive of the batch is discarded.
            arch_close(c.write_archive, ic_path());
            c.write_archive = nullptr;
            drop_item();
            return -1;
        }
        trc_print(kTrace, "write_close: SIZE CORRECTION %d %d\n", static_cast<int>(c.item_bytes), v->size);
        v->size = static_cast<int32_t>(c.item_bytes);
    }
    v->stored = static_cast<int32_t>(c.item_compressed);
    if (arch_write_footer(c.write_archive, v->size) < 0) {
        drop_item();
        return -1;
    }
    return 0;
}

}  // namespace

// --- public operations --------------------------------------------------------

std::string srv_archive_dir(const ver_record* v) {
    if (ver_fields_check(v) < 0) return {};
    if (v->flags & VER_FLAG_NEW) return ic_path();
    return srv_files_dir() + v->dir;
}

int srv_set_admin_addresses(const char* list) {
    std::vector<std::vector<uint8_t>> out;
    std::string text = list ? list : "";
    size_t at = 0;
    while (at <= text.size() && !text.empty()) {
        size_t comma = text.find(',', at);
        std::string one = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!one.empty()) {
            uint8_t buf[16];
            if (inet_pton(AF_INET, one.c_str(), buf) == 1) {
                out.emplace_back(buf, buf + 4);
            } else if (inet_pton(AF_INET6, one.c_str(), buf) == 1) {
                out.emplace_back(buf, buf + 16);
            } else {
                err_msg("QRNFS", ERR_PART_CONTEXT, "ADMIN_LIST", nullptr);
                err_msg("QRNFS", ERR_PART_ERROR, "ADMIN_LIST", one.c_str(), nullptr);
                err_msg("QRNFS", ERR_PART_ADVICE, "ADMIN_LIST", nullptr);
                err_msg_record(__FILE__, __LINE__, ERR_ERROR);
                return -1;
            }
        }
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    std::lock_guard lock(g_config_mu);
    g_admin_addresses = std::move(out);
    return 0;
}

bool srv_admin_peer_allowed(const char* peer) {
    std::string text = peer ? peer : "";
    uint8_t buf[16];
    if (inet_pton(AF_INET, text.c_str(), buf) != 1) {
        const size_t colon = text.rfind(':');
        if (colon != std::string::npos) text.resize(colon);
        if (!text.empty() && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    }
    if (inet_pton(AF_INET, text.c_str(), buf) == 1) return address_allowed(std::vector<uint8_t>(buf, buf + 4));
    if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return address_allowed(std::vector<uint8_t>(buf, buf + 16));
    return false;
}

void srv_set_idle_timeout_ms(int ms) { g_idle_ms = ms > 0 ? ms : PROTO_IDLE_MS; }

void srv_set_message_timeout_ms(int ms) { g_message_ms = ms > 0 ? ms : PROTO_MESSAGE_MS; }

int srv_set_peer_share(int percent) {
    if (percent < 1 || percent > 100) return -1;
    g_share.configure(kClientTasks, static_cast<uint32_t>(percent));
    return 0;
}

void srv_set_save_dir(const char* dir) {
    std::lock_guard lock(g_config_mu);
    g_save_dir = dir ? dir : "";
}

namespace {

bool inside(const std::string& path, const std::string& folder) {
    return path == folder || path.compare(0, folder.size() + 1, folder + "/") == 0;
}

// A folder that saves may go into: the server's user owns it and nobody else
// may write in it (a save holds the whole store).
bool folder_private(const std::string& real) {
    struct stat st {};
    return ::stat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

int srv_save_dir_check(std::string* real_dir) {
    std::string base;
    {
        std::lock_guard lock(g_config_mu);
        base = g_save_dir;
    }
    // The default folder is the server's own, inside the data folder; one
    // given with -save_dir lies outside the store's folders.
    const bool own = base.empty();
    if (own) base = srv_data_dir() + "/saves";
    auto refuse = [&](const char* why) {
        err_msg("QRNFS", ERR_PART_CONTEXT, "SAVE_DIR", base.c_str(), nullptr);
        err_msg("QRNFS", ERR_PART_ERROR, "SAVE_DIR", why, nullptr);
        err_msg("QRNFS", ERR_PART_ADVICE, "SAVE_DIR", nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_ERROR);
        return -1;
    };
    if (::mkdir(base.c_str(), 0700) < 0 && errno != EEXIST) {
        sys_error(__FILE__, __LINE__, SYS_OPEN_WRITE, base.c_str());
        return -1;
    }
    char real[PATH_MAX];
    if (!::realpath(base.c_str(), real)) {
        sys_error(__FILE__, __LINE__, SYS_STAT, base.c_str());
        return -1;
    }
    if (!folder_private(real)) return refuse("another user may write in it");
    if (!own) {
        for (const std::string& store : {srv_data_dir(), srv_files_dir()}) {
            char rs[PATH_MAX];
            if (!store.empty() && ::realpath(store.c_str(), rs) && inside(real, rs))
                return refuse("it is one of the store's folders or inside one");
        }
    }
    if (real_dir) *real_dir = real;
    return 0;
}

int srv_save_target(const char* text, std::string& path) {
    auto refuse = [&](const char* why) {
        err_msg("QRNFS", ERR_PART_CONTEXT, "SAVE_PATH", text ? text : "", nullptr);
        err_msg("QRNFS", ERR_PART_ERROR, "SAVE_PATH", why, nullptr);
        err_msg("QRNFS", ERR_PART_ADVICE, "SAVE_PATH", nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_ERROR);
        return -1;
    };
    const std::string t = text ? text : "";
    if (t.empty()) return refuse("empty");
    if (t.size() > kSavePathMax) return refuse("too long");
    for (unsigned char ch : t)
        if (ch < 0x20) return refuse("control character");
    std::string rb;
    if (srv_save_dir_check(&rb) < 0) return -1;
    bool own = false;
    {
        std::lock_guard lock(g_config_mu);
        own = g_save_dir.empty();
    }
    const size_t slash = t.rfind('/');
    const std::string leaf = slash == std::string::npos ? t : t.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") return refuse("not a file name");
    if (t.find("..") != std::string::npos) return refuse("\"..\"");
    // A folder part is the save folder's, as a bare name is; only a rooted
    // one stands for itself (and must still lie inside the save folder).
    std::string parent = slash == std::string::npos ? rb
                         : slash == 0                ? "/"
                         : t[0] == '/'               ? t.substr(0, slash)
                                                     : rb + "/" + t.substr(0, slash);
    char real_parent[PATH_MAX];
    if (!::realpath(parent.c_str(), real_parent)) return refuse("its folder does not exist");
    const std::string rp = real_parent;
    if (!inside(rp, rb)) return refuse("outside the save folder");
    if (rp != rb && !folder_private(rp)) return refuse("another user may write in its folder");
    if (!own) {
        for (const std::string& store : {srv_data_dir(), srv_files_dir()}) {
            char rs[PATH_MAX];
            if (!store.empty() && ::realpath(store.c_str(), rs) && inside(rp, rs))
                return refuse("inside the store's own folders");
        }
    }
    path = rp + "/" + leaf;
    if (path.size() > kSavePathMax) return refuse("too long");
    // Nothing is opened here: the writer fills a new file and renames it over
    // this name, whatever stands there now or then.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return refuse("a folder");
    return 0;
}

int srv_admin_proc(task_record* task, int operation, const char* text) {
    trc_print(kTrace, "srv admin_proc %d\n", operation);
    const int t = tid(task);
    if (operation == 3) {
        trc_print("verbose", "Task %d: null()\n", t);
        return 0;
    }
    if (admin_refused(task, "administration")) return -1;
    switch (operation) {
    case 0:
        trc_print("verbose", "Task %d: abort()\n", t);
        fs_error(__FILE__, __LINE__, FS_ABORT_REQ);
        task_set_stop();
        task_abort_all_clients();
        server_unlock();
        return 0;
    case 2:
        trc_print("verbose", "Task %d: lock()\n", t);
        server_lock();
        return 0;
    case 5: {
        trc_print("verbose", "Task %d: full_save()\n", t);
        task_save_begin(task);
        const int r = writer_write(nullptr);
        task_save_end(task);
        if (r < 0) return -1;
        return fs_hook_save_end() < 0 ? -1 : 0;
    }
    case 6: {
        trc_print("verbose", "Task %d: save_incr(\"%s\")\n", t, text ? text : "");
        std::string path;
        if (srv_save_target(text, path) < 0) return -1;
        trc_print("verbose", "Task %d: save into \"%s\"\n", t, path.c_str());
        task_save_begin(task);
        const int r = writer_write(path.c_str());
        task_save_end(task);
        return r < 0 ? -1 : 0;
    }
    case 7:
        trc_print("verbose", "Task %d: shutdown()\n", t);
        task_set_stop();
        server_unlock();
        fs_error(__FILE__, __LINE__, FS_STOP_REQ);
        return 0;
    case 10:
        trc_print("verbose", "Task %d: unlock()\n", t);
        server_unlock();
        return 0;
    default: err_prog(__FILE__, __LINE__, "Wrong administration operation (%d)", operation); return -1;
    }
}

int srv_context_proc(task_record* task, const char* host, const char* system, const char* user, int32_t pid,
                     uint32_t admin) {
    trc_print(kTrace, "srv context_proc \"%s\" \"%s\" \"%s\" %d %d\n", host, system, user, pid,
              static_cast<int>(admin));
    // The administrative flag a client claims counts only from a peer that
    // may administer.
    const bool administrative = admin != 0 && task_may_administer(task);
    if (task_stopping() && !administrative) {
        err_prog_warning(__FILE__, __LINE__, "Server stopping: new context refused");
        return -1;
    }
    if (task_set_context(task, host, system, user, pid) < 0) return -1;
    const char* peer = task && task->proto && task->proto->connection ? task->proto->connection->peer : "?";
    trc_print("verbose", "Task %d: begin(\"%s\", %s, \"%s\", %d) from %s\n", tid(task), host, system, user, pid, peer);
    return 0;
}

int srv_get(task_record* task, int count, char** names) {
    trc_print("verbose", "Task %d: get(%d)\n", tid(task), count);
    return keep_names(task, count, names);
}

int srv_stat(task_record* task, int count, char** names) {
    trc_print("verbose", "Task %d: stat(%d)\n", tid(task), count);
    return keep_names(task, count, names);
}

namespace {

// A version is stored once and never replaced: a put of a content ident the
// store holds (or that the same put names twice) is the client's mistake,
// refused before anything is written, and its ident goes back to the client
// with the failed status. Called under the data lock; -1 when refused.
int refuse_stored(task_record* task, const char* id) {
    snprintf(task->client.refused, sizeof task->client.refused, "%s", id);
    err_msg("QRNFS", ERR_PART_CONTEXT, "PUT_EXISTS", id, nullptr);
    err_msg("QRNFS", ERR_PART_ERROR, "PUT_EXISTS", nullptr);
    err_msg("QRNFS", ERR_PART_ADVICE, "PUT_EXISTS", nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
    return -1;
}

// 0 when none of the idents is stored or named twice; -1 (reported) for the
// first that is, or when the table cannot be read.
int check_new(task_record* task, int count, char* const* ids) {
    for (int i = 0; i < count; ++i) {
        if (!ids[i] || ident_is_null(ids[i])) continue;
        for (int j = 0; j < i; ++j)
            if (ids[j] && std::strncmp(ids[j], ids[i], IDENT_LEN) == 0) return refuse_stored(task, ids[i]);
        ver_record* found = nullptr;
        if (ver_lookup(ids[i], &found) < 0) return -1;
        VerPtr stored(found);
        if (stored) return refuse_stored(task, ids[i]);
    }
    return 0;
}

}  // namespace

const char* srv_put_refusal(task_record* task) {
    return task && task->client.refused[0] ? task->client.refused : nullptr;
}

int srv_put(task_record* task, int count, char** names) {
    trc_print("verbose", "Task %d: put(%d)\n", tid(task), count);
    task->client.refused[0] = 0;
    if (!task->trans_log) {
        err_prog(__FILE__, __LINE__, "No current transaction");
        return -1;
    }
    if (count <= 0) {
        err_prog(__FILE__, __LINE__, "Put of no version");
        return -1;
    }
    if (task->client.put_versions) put_clean(task, 0, task->client.write_archive ? 1 : 0);
    auto& c = task->client;
    c.put_versions = static_cast<ver_record**>(mem_alloc(static_cast<size_t>(count) * sizeof(ver_record*)));
    if (!c.put_versions) return -1;
    std::memset(c.put_versions, 0, static_cast<size_t>(count) * sizeof(ver_record*));
    c.put_count = count;
    char archive[FSD_NAME_SIZE] = "";
    {
        DataLock lock(task);
        std::vector<std::array<char, IDENT_SIZE>> ids(static_cast<size_t>(count));
        std::vector<char*> id_list;
        for (int i = 0; i < count; ++i) {
            copy_ident(ids[size_t(i)].data(), names[i]);
            id_list.push_back(ids[size_t(i)].data());
        }
        if (check_new(task, count, id_list.data()) < 0) {
            free_put(task);
            return -1;
        }
        const char* name = fn_alloc_free(ic_path());
        if (!name) {
            free_put(task);
            return -1;
        }
        std::snprintf(archive, sizeof archive, "%s", name);
        for (int i = 0; i < count; ++i) {
            char id[IDENT_SIZE];
            copy_ident(id, names[i]);
            ver_record* v = ver_new(id);
            if (!v) {
                free_put(task);
                return -1;
            }
            std::snprintf(v->name, sizeof v->name, "%s", archive);
            v->dir[0] = 0;
            v->flags = VER_FLAG_NEW;
            v->size = v->stored = 0;
            c.put_versions[i] = v;
        }
        if (trans_log_add(task->trans_log, LOG_DATA, TRANS_OP_PUT_ARCHIVE, c.put_versions[0]) < 0) {
            free_put(task);
            return -1;
        }
        for (int i = 0; i < count; ++i) {
            if (trans_log_add(task->trans_log, LOG_DATA, TRANS_OP_PUT_VERSION, c.put_versions[i]) < 0) {
                free_put(task);
                return -1;
            }
        }
        // The undo records need no sync of their own: they reach the disk
        // with the first sync that covers the versions' table records, which
        // follow them in the log. An archive left behind by a power cut
        // before that names versions the table does not hold, and the
        // classifier deletes it. They are written out at once all the same,
        // so that a server that dies (without a power cut) rolls the put
        // back at its next start.
        int64_t ticket = 0;
        if (log_sync_start(&ticket) < 0) {
            free_put(task);
            return -1;
        }
    }
    c.write_archive = arch_open(ic_path(), archive, 1, ARCH_CREATE_BATCH);
    if (!c.write_archive) {
        free_put(task);
        return -1;
    }
    return 0;
}

int srv_status_proc(task_record* task, int client_status) {
    trc_print(kTrace, "srv status_proc %d\n", client_status);
    auto& c = task->client;
    int rc = 0;
    // The batch ends: nothing of it is held back any longer.
    c.staged.clear();
    c.staged.shrink_to_fit();
    if (c.write_archive) {
        // The archive's data, then its name in the incoming folder, reach the
        // disk before any table record names it.
        if (arch_close(c.write_archive, nullptr) < 0) rc = -1;
        c.write_archive = nullptr;
        if (rc == 0 && client_status == 0 && pfs_io::sync_dir(ic_path()) != 0) {
            win_error(__FILE__, __LINE__, WINOP_FLUSH, ic_path());
            rc = -1;
        }
    }
    int inserted = 0;
    {
        DataLock lock(task);
        // Another client may have put one of these idents since the put
        // began: then none of the batch goes into the table.
        if (rc == 0 && client_status == 0 && c.put_versions) {
            std::vector<char*> ids;
            for (int i = 0; i < c.put_count; ++i) ids.push_back(c.put_versions[i] ? c.put_versions[i]->id : nullptr);
            if (check_new(task, c.put_count, ids.data()) < 0) rc = -1;
        }
        for (int i = 0; i < c.put_count && c.put_versions; ++i) {
            ver_record* v = c.put_versions[i];
            if (!v || ident_is_null(v->id) || client_status != 0 || rc < 0) continue;
            trc_print(kTrace, "%5d: INSERT \"%s\"\n", tid(task), v->name);
            if (ver_add(v) < 0 || fs_hook_version_added(v) < 0) {
                rc = -1;
                continue;
            }
            ++inserted;
        }
        // A batch of which nothing went into the table leaves no archive.
        if (inserted == 0)
            if (const char* name = put_archive_name(task)) arch_delete(ic_path(), name, 1);
        free_put(task);
    }
    return rc;
}

int put_clean(task_record* task, int, int) {
    trc_print(kTrace, "srv put_clean\n");
    // An open write archive is always closed and deleted; an archive of a
    // batch whose records are dropped has nothing in the table either.
    const int rc = drop_put_archive(task);
    free_put(task);
    return rc;
}

int srv_mark_deleted(const ver_record* v, int apply) {
    const std::string dir = srv_archive_dir(v);
    if (dir.empty()) return -1;
    arch_desc* a = arch_open(dir.c_str(), v->name, apply ? 1 : 0, apply ? ARCH_OPEN_MARKS : ARCH_OPEN);
    if (!a) return -1;
    const std::string id(v->id, strnlen(v->id, IDENT_LEN));
    const int64_t offset = v->offset;
    const int32_t size = v->size, stored = v->stored;
    arch_walk_version found;
    bool have = false;
    arch_walk_result res;
    const int rc = arch_walk(
        a,
        [&](const char* cid, int64_t at, int32_t sz, int32_t st) {
            return at == offset && std::strncmp(cid, id.c_str(), IDENT_LEN) == 0 && sz == size &&
                           (st < 0 || stored < 0 || st == stored)
                       ? 1
                       : 0;
        },
        [&](const arch_walk_version& w) {
            if (w.offset == offset) {
                found = w;
                have = true;
            }
            return 0;
        },
        &res);
    if (rc < 0) {
        arch_close(a, nullptr);
        return -1;
    }
    if (!have || std::strncmp(found.content_id, id.c_str(), IDENT_LEN) != 0 || found.size != size) {
        // Nothing is marked where the archive cannot prove the version: a
        // write there could land on other bytes.
        std::string why = arch_walk_damage_text(res);
        if (have) why = "its record there names another version or size";
        else if (why.empty()) why = "no record of it stands there";
        trc_print("damaged", "damaged store: \"%s/%s\" at %lld: %s, version \"%s\" not marked\n", dir.c_str(),
                  v->name, static_cast<long long>(offset), why.c_str(), id.c_str());
        arch_close(a, nullptr);
        const std::string where = dir + "/" + v->name;
        err_clear();
        err_msg("QRNFS", ERR_PART_CONTEXT, "DELETE_DAMAGED", id.c_str(), where.c_str(), nullptr);
        err_msg("QRNFS", ERR_PART_ERROR, "DELETE_DAMAGED", why.c_str(), nullptr);
        err_msg("QRNFS", ERR_PART_ADVICE, "DELETE_DAMAGED", nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_ERROR);
        return -1;
    }
    const bool gone = found.deleted && found.copy == ARCH_COPIES_AGREE;
    const int r = apply && !gone ? arch_mark_proven(a, found, 1) : 0;
    // Closing an archive open for writing forces it to the disk.
    if (arch_close(a, nullptr) < 0 || r < 0) return -1;
    return 0;
}

int srv_delete(task_record* task, int count, char** names) {
    trc_print("verbose", "Task %d: delete(%d)\n", tid(task), count);
    DataLock lock(task);
    log_desc* log = task->trans_log;
    bool changed = false;
    // Outside a transaction the deletion is final at once: the version is
    // marked deleted in both copies of its record, on the disk, before the
    // table forgets it, so no crash leaves a delete that only a table knows.
    // In a transaction commit 2 marks it; here it is only checked that the
    // mark can be made. A version whose mark cannot be made changes nothing.
    auto fail = [&] {
        // The names before stay deleted, and reach the disk.
        if (!log && changed) log_sync();
        return -1;
    };
    for (int i = 0; i < count; ++i) {
        char id[IDENT_SIZE];
        copy_ident(id, names[i]);
        trc_print(kTrace, "%5d: DELETE %s\n", tid(task), id);
        ver_record* found = nullptr;
        if (ver_lookup(id, &found) < 0) return fail();
        VerPtr v(found);
        if (!v) {
            fs_error(__FILE__, __LINE__, FS_NOVER, id);
            return fail();
        }
        if (srv_mark_deleted(v.get(), log ? 0 : 1) < 0) return fail();
        if (log) {
            if (trans_log_add(log, LOG_DATA, TRANS_OP_DELETE, v.get()) < 0 ||
                trans_log_add(log, LOG_VALIDATION, TRANS_OP_DELETE, v.get()) < 0)
                return fail();
        }
        if (ver_remove(v->id) < 0) return fail();
        changed = true;
        if (!(v->flags & VER_FLAG_NEW) && del_add(v->dir, v->name) < 0) return fail();
        if (fs_hook_version_removed(v.get()) < 0) return fail();
    }
    if (log) return 0;
    return log_sync();
}

const srv_operations srv_operations_table{
    srv_admin_proc, admin_elem_proc, admin_resource_proc, admin_task_proc, admin_ver_proc, srv_context_proc,
    srv_delete,     srv_get,         srv_put,             srv_stat,        srv_state,      srv_status_proc,
    put_clean,      srv_transaction, read_open,           read_close,      read_oper,      write_null,
    write_open,     write_close,     write_oper,          ver_stat,        srv_put_refusal,
};

int srv_disconnect(task_record* task, void*) {
    trc_print(kTrace, "srv_disconnect\n");
    // The slot goes with the connection's state (a slot taken from it is
    // gone already).
    task_set_slot(task, 0);
    std::unique_ptr<proto_state> p(task->proto);
    task->proto = nullptr;
    if (p && p->connection) vm_server_close(p->connection);  // its end failed
    close_read(task);
    mem_free(task->client.read_buffer);
    task->client.read_buffer = nullptr;
    task->client.read_buffer_size = 0;
    task->client.staged.clear();
    task->client.staged.shrink_to_fit();
    free_names(task);
    // What the connection's transfers took goes back to the system, not
    // only to the allocator.
    if (p && p->large) base::release_free_memory();
    return 0;
}

int version_main(task_record* task) {
    trc_print(kTrace, "srv version_main\n");
    int code = 0;
    if (proto_run(task->proto) < 0) {
        trc_print(kTrace, "%5" PRId64 ": PROTO ERROR\n", task->thread_id);
        code = 1;
    }
    task_set_socket(task, -1);  // the connection closes now: an abort must not reach a reused descriptor
    if (proto_end(task->proto) < 0) code = 2;
    if (task->client.put_versions || task->client.write_archive) put_clean(task, 0, 0);
    if (trans_finish(task, task->trans_log) < 0) {
        trc_print(kTrace, "%5" PRId64 ": trans_finish FATAL ERROR\n", task->thread_id);
        code = 3;
    }
    if (code != 0) err_display();
    return code;
}

namespace {

// Where each client's connection stands in the share of the client tasks: a
// connection waiting for its next request is idle; one whose message has
// begun, or whose request goes on with more messages (the items of a put, the
// status that ends a get), is reading; one whose request is being worked on
// and answered is replying. Each message that arrives is a move of its bytes.
void track_slot(void* user, vm_receive_step step) {
    auto* p = static_cast<proto_state*>(user);
    if (!p || !p->slot) return;
    base::SlotState state = base::SlotState::reading;
    switch (step) {
    case vm_receive_step::begun: state = base::SlotState::reading; break;
    case vm_receive_step::whole: state = base::SlotState::replying; break;
    case vm_receive_step::handled: {
        const int s = p->state;
        state = s == PROTO_WAIT || s == PROTO_END ? base::SlotState::idle : base::SlotState::reading;
        break;
    }
    }
    p->slot.set(state);
    if (step != vm_receive_step::handled) p->slot.moved();
}

// Waits until a task record is free. A task whose connection was taken for
// this newcomer gives its record to the reserve at once, so this waits only
// when the reserve is full of tasks still closing: they end by themselves and
// are reaped here. False when none came free in time.
bool wait_for_record() {
    const auto until = std::chrono::steady_clock::now() + kRecordWait;
    while (!task_record_free()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        ::usleep(1000);
        if (task_dead_process(nullptr) < 0) err_display();
    }
    return true;
}

// Connections accepted and not yet given a task. The accept loop takes every
// connection from the listen queue as it comes and decides at once whether it
// waits here, so that the queue drains at the accept rate: only a connection
// that is served costs a task (a thread), and a newcomer is never queued
// behind a crowd's connections. At most one task table's worth wait; the
// accept loop's thread alone uses them.
struct Waiting {
    std::unique_ptr<proto_state> state;
    std::string peer;
    std::chrono::steady_clock::time_point since;
};
std::deque<Waiting> g_waiting;
std::map<std::string, uint32_t> g_waiting_of;  // per peer
constexpr size_t kWaitingMost = kClientTasks;

uint32_t waiting_of(const std::string& peer) {
    const auto it = g_waiting_of.find(peer);
    return it == g_waiting_of.end() ? 0 : it->second;
}

void count_out(const std::string& peer) {
    const auto it = g_waiting_of.find(peer);
    if (it != g_waiting_of.end() && --it->second == 0) g_waiting_of.erase(it);
}

// Closes a connection that gets no task, with the operator's line.
void turn_away(std::unique_ptr<proto_state> state, const std::string& why) {
    std::fflush(stdout);
    std::fprintf(stderr, "Connection from %s refused: %s\n", state->connection->peer, why.c_str());
    proto_end(state.get());
}

// Whether the client has gone without a request: its end is closed and
// nothing it sent is left to read (or the connection failed). Such a
// connection is closed without a task.
bool client_gone(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP)) return true;
    if (!(p.revents & POLLRDHUP)) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Closes the connections that have waited for a task past the idle limit,
// as a silent connection is closed.
void drop_overdue(std::chrono::steady_clock::time_point now) {
    const auto limit = std::chrono::milliseconds(g_idle_ms.load());
    while (!g_waiting.empty() && now - g_waiting.front().since >= limit) {
        Waiting w = std::move(g_waiting.front());
        g_waiting.pop_front();
        count_out(w.peer);
        turn_away(std::move(w.state), "no task came free for it within " + std::to_string(limit.count()) + " ms");
    }
}

}  // namespace

int srv_connect(int listener) {
    trc_print(kTrace, "srv_connect: beginning\n");
    // The connection is taken first: its peer decides whether it waits for
    // a task, and whose connection gives one up when every task is taken.
    auto state = std::make_unique<proto_state>();
    if (proto_begin(state.get(), listener, &srv_operations_table, nullptr) < 0) return -1;
    if (client_gone(state->connection->sock)) {
        trc_print("verbose", "Connection from %s closed: its client has gone\n", state->connection->peer);
        proto_end(state.get());
        return 0;
    }
    drop_overdue(std::chrono::steady_clock::now());
    const std::string peer = base::identify_peer(state->connection->sock).key();
    const uint32_t mine = waiting_of(peer);
    // A peer holding its cap, counting what it has waiting, is refused as
    // the share would refuse it. (A cap of every task is no cap: then the
    // table itself has run out, which the share decides when it is served.)
    if (g_share.cap() < g_share.slots() && g_share.held(peer) + mine >= g_share.cap()) {
        turn_away(std::move(state), peer + " holds " + std::to_string(g_share.cap()) + " client tasks already");
        return 0;
    }
    if (g_waiting.size() >= kWaitingMost) {
        // The peer with the most connections waiting gives up its latest,
        // when it has more waiting than the newcomer's.
        const std::string* most = nullptr;
        uint32_t n = 0;
        for (const auto& [p, count] : g_waiting_of)
            if (count > n) {
                n = count;
                most = &p;
            }
        if (!most || n <= mine) {
            turn_away(std::move(state), std::to_string(g_waiting.size()) + " connections wait for a task already, " +
                                            std::to_string(mine) + " of them from " + peer);
            return 0;
        }
        const std::string loser = *most;
        for (auto it = g_waiting.end(); it != g_waiting.begin();) {
            --it;
            if (it->peer != loser) continue;
            std::unique_ptr<proto_state> latest = std::move(it->state);
            g_waiting.erase(it);
            count_out(loser);
            turn_away(std::move(latest), std::to_string(n) + " connections of " + loser +
                                             " waited for a task, the most of any peer, when " + peer + " came");
            break;
        }
    }
    ++g_waiting_of[peer];
    g_waiting.push_back(Waiting{std::move(state), peer, std::chrono::steady_clock::now()});
    return 0;
}

bool srv_waiting() { return !g_waiting.empty(); }

void srv_turn_away_waiting() {
    while (!g_waiting.empty()) {
        Waiting w = std::move(g_waiting.front());
        g_waiting.pop_front();
        count_out(w.peer);
        turn_away(std::move(w.state), "the server stops");
    }
}

int srv_serve_waiting() {
    drop_overdue(std::chrono::steady_clock::now());
    if (g_waiting.empty()) return 0;
    // The first of the peer holding the fewest tasks.
    auto pick = g_waiting.begin();
    uint32_t fewest = UINT32_MAX;
    std::map<std::string, uint32_t> held;
    for (auto it = g_waiting.begin(); it != g_waiting.end() && fewest > 0; ++it) {
        auto [h, fresh] = held.try_emplace(it->peer, 0);
        if (fresh) h->second = g_share.held(it->peer);
        if (h->second < fewest) {
            fewest = h->second;
            pick = it;
        }
    }
    std::unique_ptr<proto_state> state = std::move(pick->state);
    const std::string peer = std::move(pick->peer);
    g_waiting.erase(pick);
    count_out(peer);
    if (client_gone(state->connection->sock)) {
        trc_print("verbose", "Connection from %s closed: its client has gone\n", state->connection->peer);
        proto_end(state.get());
        return 0;
    }
    vm_set_receive_observer(track_slot);
    msg_connection* c = state->connection;
    base::FairShare::Admission admission = g_share.admit(peer);
    if (!admission.admitted) {
        // A cap of every task is no cap: then the table itself has run out.
        if (admission.refusal == base::FairShare::Admission::Refusal::cap && g_share.cap() < g_share.slots()) {
            std::fflush(stdout);
            std::fprintf(stderr, "Connection from %s refused: %s holds %u client tasks already\n", c->peer,
                         peer.c_str(), g_share.cap());
        } else {
            // Every task is taken by peers at or below their fair share.
            trc_print("verbose", "Connection from %s closed: no free task\n", c->peer);
            fs_error(__FILE__, __LINE__, FS_FULLPATH_INCOMPLETE);
        }
        proto_end(state.get());
        return -1;
    }
    if (admission.evicted) {
        task_shutdown_slot(*admission.evicted);
        std::fflush(stdout);
        std::fprintf(stderr, "%s (from %s)\n", base::FairShare::eviction_text(admission, peer).c_str(), c->peer);
    }
    task_record* task = nullptr;
    if (wait_for_record()) task = task_create(0, srv_disconnect);  // reports a table with no free record
    else fs_error(__FILE__, __LINE__, FS_FULLPATH_INCOMPLETE);
    if (!task) {
        trc_print("verbose", "Connection from %s closed: no free task\n", c->peer);
        proto_end(state.get());
        return -1;
    }
    state->task = task;
    // A silent connection goes at the idle limit; a message must arrive
    // whole within its own limit from its first byte; every send is bounded
    // by the message layer.
    state->idle_ms = g_idle_ms.load();
    state->message_ms = g_message_ms.load();
    const uint64_t slot_id = admission.slot.id();
    state->slot = std::move(admission.slot);
    task->proto = state.release();
    task_set_slot(task, slot_id);
    task_set_socket(task, c->sock);
    trc_print(kTrace, "srv_connect: TASK CREATE 0x%08" PRIxPTR " 0x%08" PRIxPTR "\n", reinterpret_cast<uintptr_t>(task),
              reinterpret_cast<uintptr_t>(c));
    trc_print("verbose", "Connection from %s (%s) accepted\n", c->peer, peer.c_str());
    if (task_run(task, version_main) < 0) {
        task_set_socket(task, -1);
        proto_end(task->proto);
        srv_disconnect(task, nullptr);
        task_remove(task);
        return -1;
    }
    return 0;
}
