// QRNGetVersion content_id output
//
// Fetches one version from the file server named by QRN_FILE_SERVER
// ("host:port") into a file. The data goes to a new file beside the output,
// which replaces the output only once the whole version has arrived; a failed
// fetch leaves an older output as it was and no partial file. The output must
// be a regular file (which keeps its mode) or a new name. Ended by SIGINT,
// SIGTERM or SIGHUP, it removes that new file and ends by the signal. Exit
// status 0 on success, 1 on a bad command line or a failure before the
// request, -1 (255) when the get itself failed.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "QRNFCSIdent.h"
#include "QRNPServer.h"
#include "StandardOutput.h"
#include "qrnbasic.h"

namespace {

constexpr const char* kUsage = "usage: %s content_id output\n";
constexpr const char* kServerVariable = "QRN_FILE_SERVER";

// The file being written, for the signal handler: its path is written while
// those signals are blocked, and the handler only reads it. `g_writing` is
// set once the file exists and is ours, and cleared before it is renamed or
// removed.
char g_temporary[PATH_MAX];
volatile sig_atomic_t g_writing = 0;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

void on_ending_signal(int sig) {
    if (g_writing) ::unlink(g_temporary);
    // The handler was reset to the default action on entry (SA_RESETHAND):
    // the signal now ends the program as it would have without it.
    ::raise(sig);
}

// Handlers for the signals that end a get; a signal ignored when the program
// started (nohup) stays ignored.
void catch_ending_signals() {
    for (const int sig : kEndingSignals) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = on_ending_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        ::sigaction(sig, &action, nullptr);
    }
}

// Holds the ending signals off for its lifetime, while the temporary file and
// what the handler knows of it change together.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (const int sig : kEndingSignals) sigaddset(&set, sig);
        ::pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t old_;
};

// The output is written in blocks of this size: the decompressor hands over
// far smaller pieces, each of which would otherwise be a write of its own.
// Each written block is also handed to the disk at once (a hint, no sync), so
// that the sync at the end finds little left to write.
constexpr size_t kOutputBlock = size_t(1) << 20;
// Blocks in all: one being filled while the others wait for the writer.
constexpr size_t kOutputBlocks = 4;

// Writes the output's full blocks on a thread of its own, in order, while
// the next ones are decompressed. The first failure stops it: its errno is
// kept, later blocks are dropped, and the caller reports it at its next step.
class BlockWriter {
public:
    BlockWriter() {
        for (size_t i = 0; i < kOutputBlocks; ++i) free_.push_back(std::make_unique_for_overwrite<char[]>(kOutputBlock));
    }
    ~BlockWriter() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    // A new file from its first byte on; the writer is idle.
    void start(int fd) {
        std::lock_guard lock(mutex_);
        fd_ = fd;
        written_ = 0;
        error_ = 0;
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    // An empty block to fill (waits while every block is queued); null once a
    // write has failed (errno set).
    std::unique_ptr<char[]> take() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return error_ != 0 || !free_.empty(); });
        if (error_ != 0) {
            errno = error_;
            return nullptr;
        }
        std::unique_ptr<char[]> b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    // Queues `size` bytes of `block` for writing; false once a write has
    // failed (errno set).
    bool put(std::unique_ptr<char[]> block, size_t size) {
        {
            std::lock_guard lock(mutex_);
            if (error_ != 0) {
                free_.push_back(std::move(block));
                errno = error_;
                return false;
            }
            queue_.push_back(Pending{std::move(block), size});
        }
        wake_.notify_one();
        return true;
    }
    // Waits until every queued block is written: false with errno set when one
    // could not be.
    bool finish() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return queue_.empty() && !busy_; });
        if (error_ == 0) return true;
        errno = error_;
        return false;
    }
    // Drops what is queued and waits for a write under way: the file can then
    // be closed.
    void cancel() {
        std::unique_lock lock(mutex_);
        while (!queue_.empty()) {
            free_.push_back(std::move(queue_.front().block));
            queue_.pop_front();
        }
        done_.wait(lock, [this] { return !busy_; });
        fd_ = -1;
    }

private:
    struct Pending {
        std::unique_ptr<char[]> block;
        size_t size = 0;
    };

    // Writes one block out; 0, or the errno of the failure.
    int write_block(int fd, const char* data, size_t size) {
        if (size == 0) return 0;
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd, data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n == 0 ? EIO : errno;
            done += static_cast<size_t>(n);
        }
        // The disk may start on these bytes now; the sync at the end waits for them.
        ::sync_file_range(fd, written_, static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
        written_ += static_cast<off_t>(size);
        return 0;
    }

    void run() {
        // The signals that end a get are taken by the main thread, which
        // holds them off while it changes what their handler removes.
        sigset_t set;
        sigemptyset(&set);
        for (const int sig : kEndingSignals) sigaddset(&set, sig);
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            Pending p = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            const int fd = fd_;
            const bool skip = error_ != 0;
            lock.unlock();
            const int err = skip ? 0 : write_block(fd, p.block.get(), p.size);
            lock.lock();
            busy_ = false;
            if (err != 0 && error_ == 0) error_ = err;
            free_.push_back(std::move(p.block));
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;  // for the thread: a block queued, or the end
    std::condition_variable done_;  // for the caller: a block written or dropped
    std::vector<std::unique_ptr<char[]>> free_;
    std::deque<Pending> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    int fd_ = -1;
    off_t written_ = 0;  // bytes of the file written (the writer's own)
    int error_ = 0;
    std::thread thread_;
};

// The user value of the get batch.
struct GetRecord {
    const char* output = nullptr;
    int fd = -1;            // the new file, while it is written
    std::string temporary;  // the file being written, beside the output
    mode_t mode = 0666;     // what the output gets: an existing output's mode, else 0666 less the umask
    std::unique_ptr<BlockWriter> writer;  // writes the full blocks
    std::unique_ptr<char[]> block;  // output not yet handed to the writer (kOutputBlock bytes)
    size_t held = 0;                // bytes in it
};

// The output is a regular file or a new name: a link, a device, a FIFO or a
// folder standing there is refused, never followed or replaced.
int check_output(GetRecord& r) {
    struct stat st {};
    if (::lstat(r.output, &st) < 0) {
        if (errno != ENOENT) {
            std::perror(r.output);
            return -1;
        }
        const mode_t mask = ::umask(0);
        ::umask(mask);
        r.mode = 0666 & ~mask;
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "Output \"%s\" is not a regular file (%s): nothing is written there\n", r.output,
                     S_ISLNK(st.st_mode) ? "a symbolic link" : S_ISDIR(st.st_mode) ? "a folder"
                     : S_ISFIFO(st.st_mode) ? "a FIFO" : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                     : "a special file");
        return -1;
    }
    r.mode = st.st_mode & 07777;
    return 0;
}

int address(const char*, char* host, int* port, void*) {
    return psrv_env_address(kServerVariable, host, port, __FILE__, __LINE__);
}

void discard(GetRecord* r) {
    // No write of the writer's may be under way once the file is closed.
    if (r->writer) r->writer->cancel();
    SignalsHeld held;
    g_writing = 0;
    if (r->fd >= 0) ::close(r->fd);
    r->fd = -1;
    r->held = 0;
    if (!r->temporary.empty()) ::unlink(r->temporary.c_str());
    r->temporary.clear();
}

int get_open(int, void* user, int /*binary: the bytes are written as they come*/, uint32_t, uint32_t) {
    auto* r = static_cast<GetRecord*>(user);
    discard(r);
    int fd = -1;
    SignalsHeld held;
    for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
        // In the output's folder (a rename does not cross file systems), under
        // a short name of its own, whatever the length of the output's.
        const std::string output = r->output;
        const size_t slash = output.rfind('/');
        r->temporary = (slash == std::string::npos ? std::string() : output.substr(0, slash + 1)) + ".qrnget-" +
                       uuid_gen().substr(0, 12);
        if (r->temporary.size() >= sizeof g_temporary) {
            errno = ENAMETOOLONG;
            break;
        }
        fd = ::open(r->temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        r->temporary.clear();
        std::perror(r->output);
        return -1;
    }
    std::memcpy(g_temporary, r->temporary.c_str(), r->temporary.size() + 1);
    g_writing = 1;
    r->fd = fd;
    if (!r->writer) r->writer = std::make_unique<BlockWriter>();
    r->writer->start(fd);
    return 0;
}

// Hands the block filled so far to the writer; false with errno set when a
// write has failed.
bool write_held(GetRecord* r) {
    if (!r->block) return true;
    const size_t n = r->held;
    r->held = 0;
    return r->writer->put(std::move(r->block), n);
}

int get_write(int, void* user, const char* data, int32_t length) {
    auto* r = static_cast<GetRecord*>(user);
    if (length <= 0) return 0;
    if (r->fd < 0) {
        errno = EBADF;
        std::perror(r->output);
        return -1;
    }
    size_t left = static_cast<size_t>(length);
    while (left > 0) {
        if (!r->block && !(r->block = r->writer->take())) {
            std::perror(r->output);
            return -1;
        }
        const size_t n = std::min(left, kOutputBlock - r->held);
        std::memcpy(r->block.get() + r->held, data, n);
        r->held += n;
        data += n;
        left -= n;
        if (r->held == kOutputBlock && !write_held(r)) {
            std::perror(r->output);
            return -1;
        }
    }
    return length;
}

bool sync_folder_of(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

int get_close(int, void* user, int abort) {
    auto* r = static_cast<GetRecord*>(user);
    if (r->fd < 0) return abort ? 0 : -1;
    if (abort) {
        discard(r);
        return 0;
    }
    bool ok = write_held(r) && r->writer->finish() && ::fchmod(r->fd, r->mode) == 0 && ::fsync(r->fd) == 0;
    int err = errno;
    ok = (::close(r->fd) == 0) && ok;
    if (ok) err = 0;
    r->fd = -1;
    if (ok) {
        // Once renamed, the file is the output: the handler leaves it.
        SignalsHeld held;
        g_writing = 0;
        ok = std::rename(r->temporary.c_str(), r->output) == 0;
        if (!ok) {
            err = errno;
            g_writing = 1;
        }
    }
    if (ok) {
        r->temporary.clear();
        // The new name lasts once the folder that holds it is synced too.
        if (sync_folder_of(r->output)) return 0;
        std::perror(r->output);
        return -1;
    }
    if (err) errno = err;
    std::perror(r->output);
    discard(r);
    return -1;
}

}  // namespace

static int run(int argc, char** argv) {
    ErrorProcessingStart();
    const char* program = argc > 0 ? argv[0] : "QRNGetVersion";
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::printf(kUsage, program);
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, kUsage, program);
        return 1;
    }
    const char* content = argv[1];
    GetRecord record;
    record.output = argv[2];
    if (check_output(record) < 0) return 1;
    catch_ending_signals();
    if (psrv_start(address, nullptr) < 0) return 1;
    ProjectionOps ops{};
    ops.get_open = get_open;
    ops.get_close = get_close;
    ops.get_write = get_write;
    if (psrv_get(IDENT_NULL, content, &ops, 0, &record) < 0) {
        // A server that did not answer in time is the request's failure.
        const int rc = proto_timed_out() ? -1 : 1;
        psrv_stop();
        return rc;
    }
    int rc = psrv_flush(&ops) < 0 ? -1 : 0;
    psrv_stop();
    // A connection lost inside the version leaves its file open: it goes.
    discard(&record);
    return rc;
}

// What the run printed must have reached the standard output.
int main(int argc, char** argv) { return base::finish_standard_output(run(argc, argv), 1, "Error: "); }
