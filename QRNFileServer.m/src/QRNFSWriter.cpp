#include "QRNFSWriter.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "QRNFSDDeleted.h"
#include "QRNFSDDirectory.h"
#include "QRNFSDElement.h"
#include "QRNFSDSave.h"
#include "QRNFSDVersion.h"
#include "QRNFSDaemon.h"
#include "QRNFSHooks.h"
#include "QRNFSMain.h"
#include "QRNFSTask.h"
#include "QRNPFSFileIo.h"
#include "QRNPFSFileSystem.h"
#include "QRNPFSLog.h"
#include "qrnbasic.h"

namespace {

constexpr const char* kTrace = "writer";

struct WriterState {
    std::atomic<int> stop{0};
    std::atomic<bool> running{false};
    std::mutex request_lock;  // one writer_write at a time
    std::mutex m;             // the request fields below
    std::condition_variable done;
    bool pending = false;
    uint64_t seq = 0;       // number of the last request placed
    uint64_t taken = 0;     // request being served (0: none)
    uint64_t answered = 0;  // last request answered
    int result = 0;
    std::string path;
    std::string log_path;
    int last = -1;  // change counter of the idle rule
};
std::unique_ptr<WriterState> g;
std::atomic<int> timeout_override{0};

int timeout_seconds() {
    if (const int t = timeout_override.load(); t > 0) return t;
    if (const char* v = std::getenv("QRN_FS_SAVE_TIMEOUT"); v && *v) {
        const int t = std::atoi(v);
        if (t > 0) return t;
    }
    return 3600;
}

bool request_pending() {
    std::lock_guard<std::mutex> lk(g->m);
    return g->pending;
}

// Takes the request placed before this flush, if any.
bool take_request(std::string& path) {
    std::lock_guard<std::mutex> lk(g->m);
    if (!g->pending) return false;
    g->pending = false;
    g->taken = g->seq;
    path = g->path;
    g->path.clear();
    return true;
}

void answer(int result) {
    std::lock_guard<std::mutex> lk(g->m);
    g->answered = g->taken;
    g->taken = 0;
    g->result = result;
    g->done.notify_all();
}

std::string log_file() {
    if (!g->log_path.empty()) return g->log_path;
    return srv_data_dir().empty() ? std::string() : srv_data_dir() + "/log";
}

bool log_over_limit() {
    const std::string p = log_file();
    if (p.empty()) return false;
    std::error_code ec;
    const auto size = std::filesystem::file_size(p, ec);
    return !ec && static_cast<int64_t>(size) > daemon_log_limit();
}

// 1: flush now; 0: stop requested. The data lock is held on return.
//
// The periodic flush waits for an idle period. A requested flush or save
// (an administrator's, a scheduled backup's) does not: clients that only
// read (gets and stats open no transaction) may keep a busy server from ever
// being idle, so a request is served as soon as no transaction log is open,
// whoever is connected.
int wait_auth(task_record* task) {
    trc_print(kTrace, "writer wait_auth begin\n");
    if (g->stop.load()) return 0;
    int countdown = 4;
    for (;;) {
        const bool idle = daemon_server_idle(g->last);
        const bool requested = request_pending();
        if (requested && (idle || log_count() == 1)) break;
        if (idle) {
            if (--countdown <= 0) break;
        } else {
            countdown = 4;
        }
        // Under continuous load there is no idle period: a log grown past
        // its limit is checkpointed anyway, as soon as no other log is open.
        const bool over = log_over_limit();
        if (over && log_count() == 1) break;
        if (over || requested) {
            data_end(task);
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max(1, daemon_tick_ms() / 50)));
            data_begin(task);
        } else {
            daemon_sleep(task, &g->stop);
        }
        if (g->stop.load()) return 0;
    }
    trc_print(kTrace, "writer wait_auth end\n");
    return 1;
}

// A save never writes through a name that exists: it fills a new file of its
// own in the target's folder (private to the owner: it holds the whole
// store), syncs it and renames it over the target. A link, hard or
// symbolic, standing at the target is replaced as a name; what it pointed to
// is never touched.
int write_save(const char* path) {
    trc_print("verbose", "Save begin (\"%s\")\n", path);
    static std::atomic<unsigned> serial{0};
    const std::string target = path;
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash);
    std::string temp;
    int h = -1;
    for (int attempt = 0; attempt < 100 && h < 0; ++attempt) {
        temp = folder + "/.qrnsave-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
        h = pfs_io::open_file(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (h < 0 && errno != EEXIST) break;
    }
    if (h < 0) {
        sys_error(__FILE__, __LINE__, SYS_OPEN_WRITE, temp.c_str());
        return -1;
    }
    if (::fchmod(h, 0600) < 0) {  // whatever the umask left
        sys_error(__FILE__, __LINE__, SYS_CHMOD, temp.c_str());
        pfs_io::close_file(h);
        fs_remove_file(temp.c_str(), 1);
        return -1;
    }
    const char* t = temp.c_str();
    if (dir_save(h, t) < 0 || ver_save(h, t) < 0 || elem_save(h, t) < 0 || fs_hook_save() < 0) {
        save_close(h, t);
        fs_remove_file(t, 1);
        return -1;
    }
    if (save_close(h, t) < 0) {
        fs_remove_file(t, 1);
        return -1;
    }
    if (pfs_io::rename_path(t, path) < 0) {
        sys_error(__FILE__, __LINE__, SYS_RENAME, t, path);
        fs_remove_file(t, 1);
        return -1;
    }
    trc_print("verbose", "Save end\n");
    return 0;
}

int writer_main(task_record* task) {
    trc_print(kTrace, "writer writer_main begin\n");
    data_begin(task);
    int code = 0;
    for (;;) {
        if (wait_auth(task) == 0) break;
        trc_print(kTrace, "writer writer_main run\n");
        std::string path;
        const bool taken = take_request(path);
        if (!taken && log_count() > 1) {
            // A transaction or a daemon's log is open: no flush this time.
            trc_print(kTrace, "writer: another log is open, flush skipped\n");
            continue;
        }
        const int r = data_flush(taken && !path.empty() ? path.c_str() : nullptr, 0);
        if (taken) {
            if (r < 0) err_display();
            answer(r);
        } else if (r < 0) {
            code = 127;
            break;
        }
    }
    if (!log_failed() && data_flush(nullptr, 1) < 0) code = 127;
    {
        std::lock_guard<std::mutex> lk(g->m);
        g->running = false;
        if (g->pending) {
            // Never served: the caller hears of it now.
            g->pending = false;
            g->answered = g->seq;
            g->result = -1;
        }
        g->done.notify_all();
    }
    if (code) err_display();
    data_end(task);
    trc_print(kTrace, "writer writer_main end %d\n", code);
    return code;
}

}  // namespace

int data_flush(const char* save_path, int final) {
    trc_print(kTrace, "writer data_flush \"%s\"\n", save_path ? save_path : "<null>");
    if (log_count() > 1) {
        if (final) return 0;
        err_prog(__FILE__, __LINE__, "There is still an active transaction\n");
        return -1;
    }
    if (dir_flush() < 0 || ver_flush() < 0) return -1;
    daemon_crash_point("writer_flush");
    if (elem_flush() < 0 || del_flush() < 0) return -1;
    int cleaned = 0;
    if (log_clean(1, &cleaned) < 0) return -1;
    if (!cleaned) {
        err_prog(__FILE__, __LINE__, "log file not clean\n");
        return -1;
    }
    daemon_crash_point("writer_checkpoint");
    if (fs_hook_after_flush() < 0) return -1;
    if (save_path && *save_path) return write_save(save_path);
    return 0;
}

int writer_init() {
    g = std::make_unique<WriterState>();
    return 0;
}

void writer_fini() { g.reset(); }

int writer_begin() {
    g->running = true;
    if (daemon_begin(writer_main, "Writer", "writer") < 0) {
        g->running = false;
        return -1;
    }
    return 0;
}

int writer_end() {
    if (g) g->stop = 1;
    return 0;
}

void writer_set_timeout(int seconds) { timeout_override = seconds; }

void writer_set_log_path(const char* path) {
    if (g) g->log_path = path ? path : "";
}

int writer_write(const char* save_path) {
    trc_print(kTrace, "writer_write\n");
    if (!g) {
        err_prog_warning(__FILE__, __LINE__, "Writer is dead.\n");
        return -1;
    }
    std::lock_guard<std::mutex> serial(g->request_lock);
    std::unique_lock<std::mutex> lk(g->m);
    if (!g->running) {
        err_prog_warning(__FILE__, __LINE__, "Writer is dead.\n");
        return -1;
    }
    const uint64_t mine = ++g->seq;
    g->pending = true;
    g->path = save_path ? save_path : "";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds());
    while (g->answered < mine) {
        if (!g->running) {
            g->pending = false;
            err_prog_warning(__FILE__, __LINE__, "Writer is dead.\n");
            return -1;
        }
        if (g->done.wait_until(lk, deadline) == std::cv_status::timeout && g->answered < mine) {
            if (g->taken != mine) g->pending = false;  // withdrawn before it was taken
            err_prog(__FILE__, __LINE__, "The writer did not answer within %d seconds\n", timeout_seconds());
            return -1;
        }
    }
    return g->result;
}
