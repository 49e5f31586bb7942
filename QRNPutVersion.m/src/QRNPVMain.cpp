// QRNPutVersion input_file content_id elem_id binary(y/n)
//
// Stores one file as a version in the file server named by QRN_FILE_SERVER
// ("host:port"), inside a transaction of its own. Exit status 0 on success,
// 1 on a bad command line or any other failure, -1 (255) when the put itself
// failed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "QRNFCSIdent.h"
#include "QRNPServer.h"
#include "StandardOutput.h"
#include "qrnbasic.h"

namespace {

constexpr const char* kUsage = "usage: %s input_file content_id elem_id binary(y/n)\n";
constexpr const char* kServerVariable = "QRN_FILE_SERVER";

// The user value of the put batch.
struct PutRecord {
    const char* input = nullptr;
    const char* element = nullptr;
    int binary = 1;
    FILE* file = nullptr;
    int64_t size = 0;  // announced in the header
    int64_t read = 0;  // read so far
    struct stat opened {};  // the file as the put began to read it
};

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether the file is still the one whose reading began: still the file under
// its name (a file removed or renamed over changes its own change time too,
// so this is asked first), with the same size, change and modification
// times. A file written while it was read (even in place, at the same size)
// would otherwise be stored as neither its old nor its new content. False
// with the cause written.
bool unchanged(const PutRecord& r) {
    struct stat now {};
    if (::fstat(::fileno(r.file), &now) < 0) {
        std::perror(r.input);
        return false;
    }
    struct stat named {};
    if (::stat(r.input, &named) < 0 || named.st_dev != now.st_dev || named.st_ino != now.st_ino) {
        std::fprintf(stderr, "File \"%s\" was replaced while it was read: it is not put\n", r.input);
        return false;
    }
    if (now.st_size != r.opened.st_size || !same_time(now.st_ctim, r.opened.st_ctim) ||
        !same_time(now.st_mtim, r.opened.st_mtim)) {
        std::fprintf(stderr, "File \"%s\" changed while it was read: it is not put\n", r.input);
        return false;
    }
    return true;
}

// Opens the input before any connection: only a regular file is put (a
// device, a FIFO or a folder is refused, and opening never waits for a FIFO's
// writer), and one whose content is longer than its size says (a file of
// /proc) is refused too. 0 with the file open, 1 when it does not exist (the
// put then reports it), -1 refused.
int open_input(PutRecord& r) {
    const int fd = ::open(r.input, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 1;  // missing or unreadable: reported by the put itself
    struct stat st {};
    if (::fstat(fd, &st) < 0) {
        std::perror(r.input);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "File \"%s\" is not a regular file (%s): only regular files are put\n", r.input,
                     S_ISDIR(st.st_mode) ? "a folder" : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device" : S_ISSOCK(st.st_mode) ? "a socket"
                     : "a special file");
        ::close(fd);
        return -1;
    }
    if (st.st_size > PROTO_ITEM_SIZE_MAX) {
        std::fprintf(stderr, "File \"%s\" is too large for the file server (%lld bytes, at most %lld)\n", r.input,
                     static_cast<long long>(st.st_size), static_cast<long long>(PROTO_ITEM_SIZE_MAX));
        ::close(fd);
        return -1;
    }
    char probe;
    if (st.st_size == 0 && ::pread(fd, &probe, 1, 0) == 1) {
        std::fprintf(stderr, "File \"%s\" holds more than its size of 0 bytes says: it is not put\n", r.input);
        ::close(fd);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0 || !(r.file = ::fdopen(fd, "rb"))) {
        std::perror(r.input);
        ::close(fd);
        return -1;
    }
    return 0;
}

int address(const char*, char* host, int* port, void*) {
    return psrv_env_address(kServerVariable, host, port, __FILE__, __LINE__);
}

int put_open(int, void* user, int* present, const char** element, int* binary, int64_t* size, uint32_t* time) {
    auto* r = static_cast<PutRecord*>(user);
    struct stat st {};
    if (r->file ? ::fstat(::fileno(r->file), &st) < 0 : ::stat(r->input, &st) < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            std::fprintf(stderr, "File \"%s\" not found\n", r->input);
        } else {
            std::perror(r->input);
        }
        return -1;
    }
    *element = r->element;
    *binary = r->binary;
    *size = static_cast<int64_t>(st.st_size);
    *time = static_cast<uint32_t>(st.st_mtime);
    *present = 1;
    r->size = *size;
    r->read = 0;
    if (!r->file) r->file = std::fopen(r->input, "rb");
    if (!r->file || ::fstat(::fileno(r->file), &r->opened) < 0) {
        std::perror(r->input);
        return -1;
    }
    return 0;
}

int put_close(int, void* user) {
    auto* r = static_cast<PutRecord*>(user);
    if (!r->file) return 0;
    int rc = std::fclose(r->file);
    r->file = nullptr;
    if (rc != 0) {
        std::perror(r->input);
        return -1;
    }
    return 0;
}

int put_read(int, void* user, char* buffer, int32_t wanted, int32_t* read) {
    auto* r = static_cast<PutRecord*>(user);
    size_t got = std::fread(buffer, 1, static_cast<size_t>(wanted), r->file);
    if (got != static_cast<size_t>(wanted)) {
        if (std::ferror(r->file)) {
            std::perror(r->input);
        } else {
            std::fprintf(stderr, "%s: the file became shorter while it was read\n", r->input);
        }
        return -1;
    }
    r->read += wanted;
    // The bytes sent must be the size announced: a file that grew while it
    // was read fails the put as one that shrank does.
    if (r->read >= r->size && std::fgetc(r->file) != EOF) {
        std::fprintf(stderr, "%s: the file became longer while it was read\n", r->input);
        return -1;
    }
    // Before its last bytes go out: the put then fails and nothing is committed.
    if (r->read >= r->size && !unchanged(*r)) return -1;
    *read = wanted;
    return wanted;
}

}  // namespace

static int run(int argc, char** argv) {
    ErrorProcessingStart();
    const char* program = argc > 0 ? argv[0] : "QRNPutVersion";
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::printf(kUsage, program);
        return 0;
    }
    if (argc != 5) {
        std::fprintf(stderr, kUsage, program);
        return 1;
    }
    PutRecord record;
    record.input = argv[1];
    const char* content = argv[2];
    record.element = argv[3];
    record.binary = (std::strcmp(argv[4], "n") == 0 || std::strcmp(argv[4], "N") == 0) ? 0 : 1;
    // An identifier is exactly IDENT_LEN characters, taken as they are; a
    // shorter name is made one by padding it with '_'.
    auto refuse = [](const char* what, const char* ident) {
        std::fprintf(stderr, "Wrong %s identifier size \"%s\"\n", what, ident);
        const std::string text = ident;
        const char* kind = what[0] == 'v' ? "A content" : "An element";
        if (text.size() < size_t(IDENT_LEN))
            std::fprintf(stderr, "%s identifier has exactly %d characters, this one has %zu: pad it with '_', as in \"%s\".\n",
                         kind, IDENT_LEN, text.size(), (text + std::string(IDENT_LEN - text.size(), '_')).c_str());
        else
            std::fprintf(stderr, "%s identifier has exactly %d characters, this one has %zu: give one of %d.\n", kind,
                         IDENT_LEN, text.size(), IDENT_LEN);
        return 1;
    };
    if (std::strlen(content) != IDENT_LEN) return refuse("version", content);
    if (std::strlen(record.element) != IDENT_LEN) return refuse("element", record.element);
    // Text ("n", "N") and binary versions are put alike here: the file's
    // bytes as they are, with the text flag (0) in the version's header, and
    // QRNGetVersion writes them back byte for byte. Only a system whose text
    // files end lines otherwise needed the conversion that refused them there.
    // The size fields of the protocol and the store's archives hold no more.
    if (open_input(record) < 0) return 1;
    std::printf("FILE \"%s\" -> CONTENT_ID \"%s\" ELEM_ID \"%s\" BINARY %d ?\n", record.input, content,
                record.element, record.binary);
    std::fflush(stdout);

    if (psrv_start(address, nullptr) < 0) return 1;
    ProjectionOps ops{};
    ops.put_open = put_open;
    ops.put_close = put_close;
    ops.put_read = put_read;
    // A fresh transaction name per run: the server refuses a name it holds.
    const std::string transaction = uuid_gen().substr(0, IDENT_LEN);
    int rc = 0;
    if (psrv_transaction(PSRV_BEGIN, transaction.c_str()) < 0 ||
        psrv_put(IDENT_NULL, content, &ops, 0, &record) < 0) {
        rc = 1;
    } else if (psrv_flush(&ops) < 0) {
        rc = -1;
    } else if (psrv_transaction(PSRV_COMMIT1, transaction.c_str()) < 0 ||
               psrv_transaction(PSRV_COMMIT2, transaction.c_str()) < 0) {
        rc = 1;
    }
    // A server that did not answer in time is the request's failure.
    if (rc != 0 && proto_timed_out()) rc = -1;
    psrv_stop();
    if (record.file) std::fclose(record.file);
    return rc;
}

// What the run printed must have reached the standard output.
int main(int argc, char** argv) { return base::finish_standard_output(run(argc, argv), 1, "Error: "); }
