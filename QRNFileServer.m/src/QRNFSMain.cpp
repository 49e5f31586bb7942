#include "QRNFSMain.h"

#include "QRNFSDaemon.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <string>
#include <memory>
#include <map>
#include <vector>

#include "QRNEnvironmentVariable.h"
#include "StandardOutput.h"
#include "QRNFCSServer.h"
#include "QRNFSError.h"
#include "QRNFSHooks.h"
#include "QRNFSClassifier.h"
#include "QRNFSCleaner.h"
#include "QRNFSDArchiveName.h"
#include "QRNFSDDeleted.h"
#include "QRNFSDDirectory.h"
#include "QRNFSDElement.h"
#include "QRNFSDIncoming.h"
#include "QRNFSDVersion.h"
#include "QRNFCSIdent.h"
#include "ByteOrder.h"
#include "QRNPFSBTree.h"
#include "QRNFSDVersionArchive.h"
#include "QRNFSFormat.h"
#include "QRNFSRepair.h"
#include "QRNFSServer.h"
#include "QRNFSTransaction.h"
#include "QRNFSUpgrade.h"
#include "QRNFSWriter.h"
#include "QRNFSTask.h"
#include "QRNPFSLog.h"
#include "QRNPFSMemPool.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "qrnbasic.h"

namespace {

std::string data_directory;
std::string files_directory;
log_desc* redo_log = nullptr;
bool redo_created = false;  // this run made the redo log (it holds nothing of an earlier run)

// Set by the signal handler; read by the accept loop.
volatile sig_atomic_t stop_signalled = 0;

void on_stop_signal(int) { stop_signalled = 1; }

// Set once a stop signal ended the recovery of this start.
bool recovery_stopped = false;

sigset_t stop_signal_set();

// Whether a stop signal came in during the start-up, while the stop signals
// are blocked: a pending one is taken (reported once), and recovery ends.
bool recovery_stop_pending() {
    if (recovery_stopped) return true;
    sigset_t pending;
    if (sigpending(&pending) != 0 || (!sigismember(&pending, SIGINT) && !sigismember(&pending, SIGTERM)))
        return false;
    const sigset_t stops = stop_signal_set();
    const timespec now{0, 0};
    if (sigtimedwait(&stops, nullptr, &now) < 0) return false;
    recovery_stopped = true;
    fs_error(__FILE__, __LINE__, FS_RECOVERY_STOPPED);
    return true;
}

void set_stop_signals(void (*action)(int)) {
    struct sigaction sa {};
    sa.sa_handler = action;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: the accept loop's wait returns at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

bool all_digits(const char* s) {
    if (!s || !*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// The directory from its option, else from the environment.
int resolve_directory(bool given, const std::string& option, const char* variable, std::string& out) {
    out = given ? option : std::string();
    if (out.empty()) {
        const char* env = std::getenv(variable);
        out = env ? env : "";
    }
    if (out.empty()) {
        fs_error(__FILE__, __LINE__, FS_VAR, variable);
        return -1;
    }
    if (out.size() > FS_DIR_MAX) {
        err_msg("QRNFS", 0, "PATH_TOO_LONG", out.c_str(), nullptr);
        err_msg("QRNFS", 1, "PATH_TOO_LONG", std::to_string(FS_DIR_MAX).c_str(), nullptr);
        err_msg("QRNFS", 2, "PATH_TOO_LONG", nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_ERROR);
        return -1;
    }
    return 0;
}

// Undo steps of the start-up, run in reverse order when a later step fails.
class Unwind {
public:
    void push(std::function<void()> undo) { steps_.push_back(std::move(undo)); }
    void run() {
        while (!steps_.empty()) {
            auto undo = std::move(steps_.back());
            steps_.pop_back();
            undo();
        }
    }
    void release() { steps_.clear(); }

private:
    std::vector<std::function<void()>> steps_;
};

int run_mode(const fs_options& o, const std::string& data, const std::string& files) {
    switch (o.mode) {
    case fs_options::Mode::BackupReset: return fs_hook_backup_reset();
    case fs_options::Mode::Format: return srv_format(data.c_str(), files.c_str());
    case fs_options::Mode::Repair: return srv_repair(data.c_str(), files.c_str());
    case fs_options::Mode::Restore:
        if (o.restore_file.size() > FS_PATH_MAX) {
            err_msg("QRNFS", 0, "PATH_TOO_LONG", o.restore_file.c_str(), nullptr);
            err_msg("QRNFS", 1, "PATH_TOO_LONG", std::to_string(FS_PATH_MAX).c_str(), nullptr);
            err_msg("QRNFS", 2, "PATH_TOO_LONG", nullptr);
            err_msg_record(__FILE__, __LINE__, ERR_ERROR);
            return -1;
        }
        return save_restore(o.restore_file.c_str(), data.c_str(), files.c_str());
    case fs_options::Mode::Serve: break;
    }
    return 0;
}

int serve(const fs_options& o, const std::string& data, const std::string& files) {
    // Both folders are checked before anything is opened: a files folder the
    // server cannot use would fail every put and get after a start that
    // looked sound.
    if (fs_hook_before_upgrade() < 0 || fs_store_present(data.c_str()) < 0 ||
        fs_folder_usable(files.c_str(), false) < 0 || upgrade_check(data.c_str(), files.c_str()) < 0) {
        err_display();
        return 1;
    }

    // Until the accept loop runs, a stop signal stays pending: it is blocked in
    // this thread, and so in every task started from it. Recovery takes it and
    // ends; otherwise the accept loop takes it, while it waits.
    set_stop_signals(on_stop_signal);
    sigset_t stops = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    trc_print("verbose", "Main task identifier: %d\n", static_cast<int>(gettid()));

    if (srv_set_admin_addresses(o.admin.c_str()) < 0) {
        err_display();
        return 1;
    }
    srv_set_save_dir(o.save_dir.c_str());
    // QRN_FS_IDLE_MS shortens the idle time-out for tests.
    int64_t idle_ms = int64_t(o.idle_timeout) * 1000;
    if (const char* ms = std::getenv("QRN_FS_IDLE_MS"); ms && all_digits(ms) && std::strlen(ms) < 10)
        idle_ms = std::atoll(ms);
    srv_set_idle_timeout_ms(static_cast<int>(std::clamp<int64_t>(idle_ms, 1, INT32_MAX)));
    // QRN_FS_MESSAGE_MS and QRN_FS_SEND_MS shorten, for tests, the time a
    // message may take to arrive whole and the time a send may take.
    if (const char* ms = std::getenv("QRN_FS_MESSAGE_MS"); ms && all_digits(ms) && std::strlen(ms) < 10)
        srv_set_message_timeout_ms(std::atoi(ms));
    if (const char* ms = std::getenv("QRN_FS_SEND_MS"); ms && all_digits(ms) && std::strlen(ms) < 10)
        vm_set_send_timeout_ms(std::atoi(ms));
    // QRN_FS_PEER_SHARE sets the share of the client tasks one peer may hold
    // while tasks are free, in percent; anything but such a percentage stops
    // the start.
    int64_t share = 0;
    if (!QRNEnvironmentVariable("QRN_FS_PEER_SHARE").ReadNumber(1, 100, PEER_SHARE_DEFAULT, &share) ||
        srv_set_peer_share(static_cast<int>(share)) < 0) {
        std::fprintf(stderr,
                     "QRN_FS_PEER_SHARE=%s is not a percentage from 1 to 100 (the share of the client tasks one "
                     "peer may hold): the server does not start.\n",
                     std::getenv("QRN_FS_PEER_SHARE"));
        std::fflush(stderr);
        return 1;
    }
    // The writer's limits are read when they are needed; a wrong one stops
    // the start rather than leave the server on its default.
    const struct {
        const char* variable;
        int64_t high;
        const char* what;
    } limits[] = {
        {"QRN_FS_LOG_LIMIT", INT64_MAX, "a number of bytes from 1 to 9223372036854775807 (the log size above which "
                                        "the writer saves the store)"},
        {"QRN_FS_SAVE_TIMEOUT", 86400, "a number of seconds from 1 to 86400 (the longest save)"},
    };
    for (const auto& l : limits) {
        int64_t value = 0;
        if (!QRNEnvironmentVariable(l.variable).ReadNumber(1, l.high, 1, &value)) {
            std::fprintf(stderr, "%s=%s is not %s: the server does not start.\n", l.variable, std::getenv(l.variable),
                         l.what);
            std::fflush(stderr);
            return 1;
        }
    }
    int port = o.port;
    int listener = srv_start(data.c_str(), files.c_str(), &port, o.bind.c_str());
    if (listener < 0) {
        err_display();
        return 1;
    }
    if (!o.save_dir.empty() && srv_save_dir_check() < 0) {
        err_display();
        srv_stop(listener);
        err_display();
        return 1;
    }
    if (o.recover) {
        int r = srv_stop(listener);
        err_display();
        return r < 0 ? 1 : 0;
    }

    std::printf("QRNFileServer listening on %s port %d\n", o.bind.empty() ? "*" : o.bind.c_str(), port);
    std::fflush(stdout);
    stop_signalled = 0;
    set_stop_signals(on_stop_signal);
    fs_error(__FILE__, __LINE__, FS_START);
    err_display();
    if (srv_loop(listener) < 0) err_display();
    fs_error(__FILE__, __LINE__, FS_STOP);
    err_display();
    set_stop_signals(SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    if (srv_stop(listener) < 0) {
        err_display();
        return 1;
    }
    trc_print("verbose", "Task %d: end\n", static_cast<int>(gettid()));
    perf_print();
    err_display();
    return 0;
}

}  // namespace

const std::string& srv_data_dir() { return data_directory; }
const std::string& srv_files_dir() { return files_directory; }
void srv_set_dirs(const char* data_dir, const char* files_dir) {
    data_directory = data_dir ? data_dir : "";
    files_directory = files_dir ? files_dir : "";
}

void srv_signal_stop() { stop_signalled = 1; }

int fs_parse_options(int argc, char** argv, fs_options& o) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i] ? argv[i] : "";
        auto value = [&](std::string& into) {
            if (i + 1 >= argc || !argv[i + 1]) {
                o.bad_argument = a;
                o.bad_option = a;
                o.missing_value = true;
                return false;
            }
            into = argv[++i];
            // A folder, a file or an address given as the empty text would
            // fall back to a default (the root folder, every address):
            // refused like a wrong value.
            if (into.empty() && std::strcmp(a, "-admin") != 0) {
                o.bad_argument = std::string(a) + " ";
                o.bad_option = a;
                return false;
            }
            return true;
        };
        // Two different modes on one command line: refused, since running
        // either may undo what the other was meant for.
        auto mode = [&](fs_options::Mode m) {
            if (o.mode != fs_options::Mode::Serve && o.mode != m) {
                o.first_mode = o.mode_option;
                o.bad_argument = a;
                return false;
            }
            o.mode = m;
            o.mode_option = a;
            return true;
        };
        if (!std::strcmp(a, "-h")) return FS_OPTIONS_HELP;
        if (!std::strcmp(a, "-backup_reset")) {
            if (!mode(fs_options::Mode::BackupReset)) return FS_OPTIONS_USAGE;
        } else if (!std::strcmp(a, "-format")) {
            if (!mode(fs_options::Mode::Format)) return FS_OPTIONS_USAGE;
        } else if (!std::strcmp(a, "-repair")) {
            if (!mode(fs_options::Mode::Repair)) return FS_OPTIONS_USAGE;
        } else if (!std::strcmp(a, "-restore")) {
            if (!value(o.restore_file)) return FS_OPTIONS_USAGE;
            if (!mode(fs_options::Mode::Restore)) return FS_OPTIONS_USAGE;
        } else if (!std::strcmp(a, "-data")) {
            if (!value(o.data)) return FS_OPTIONS_USAGE;
            o.have_data = true;
        } else if (!std::strcmp(a, "-files")) {
            if (!value(o.files)) return FS_OPTIONS_USAGE;
            o.have_files = true;
        } else if (!std::strcmp(a, "-port")) {
            std::string text;
            if (!value(text)) return FS_OPTIONS_USAGE;
            // Decimal digits only, and a port that exists.
            if (!all_digits(text.c_str()) || text.size() > 5 || std::atoi(text.c_str()) > 65535) {
                o.bad_argument = "-port " + text;
                o.bad_option = a;
                return FS_OPTIONS_USAGE;
            }
            o.port = std::atoi(text.c_str());
        } else if (!std::strcmp(a, "-idle_timeout")) {
            std::string text;
            if (!value(text)) return FS_OPTIONS_USAGE;
            // Whole seconds, at least one, at most a day.
            if (!all_digits(text.c_str()) || text.size() > 5 || std::atoi(text.c_str()) < 1 ||
                std::atoi(text.c_str()) > 86400) {
                o.bad_argument = "-idle_timeout " + text;
                o.bad_option = a;
                return FS_OPTIONS_USAGE;
            }
            o.idle_timeout = std::atoi(text.c_str());
        } else if (!std::strcmp(a, "-bind")) {
            if (!value(o.bind)) return FS_OPTIONS_USAGE;
        } else if (!std::strcmp(a, "-admin")) {
            if (!value(o.admin)) return FS_OPTIONS_USAGE;
        } else if (!std::strcmp(a, "-save_dir")) {
            if (!value(o.save_dir)) return FS_OPTIONS_USAGE;
        } else if (!std::strcmp(a, "-recover")) {
            o.recover = true;
        } else if (!std::strcmp(a, "-verbose")) {
            o.verbose = true;
        } else {
            o.bad_argument = a;
            return FS_OPTIONS_USAGE;
        }
    }
    return FS_OPTIONS_OK;
}

const char* fs_option_takes(const std::string& option) {
    static const struct {
        const char* option;
        const char* takes;
    } kTakes[] = {
        {"-data", "the store's data folder"},
        {"-files", "the store's files folder"},
        {"-port", "a port number from 0 to 65535 (0: any free port)"},
        {"-idle_timeout", "whole seconds from 1 to 86400"},
        {"-bind", "the IPv4 address to listen on, as 127.0.0.1 (0.0.0.0: every address)"},
        {"-admin", "the addresses allowed to administer, separated by commas"},
        {"-save_dir", "the folder of incremental saves"},
        {"-restore", "the save file to restore"},
    };
    for (const auto& t : kTakes)
        if (option == t.option) return t.takes;
    return "";
}

int srv_usage(const char* program, const fs_options& refused) {
    if (!refused.first_mode.empty()) {
        err_msg("QRNFS", ERR_PART_CONTEXT, "USAGE", nullptr);
        err_msg("QRNFS", ERR_PART_ERROR, "USAGE_TWO_MODES", refused.first_mode.c_str(), refused.bad_argument.c_str(),
                nullptr);
        err_msg("QRNFS", ERR_PART_ADVICE, "USAGE", program, nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_ERROR);
        err_display();
        return 1;
    }
    const char* takes = fs_option_takes(refused.bad_option);
    if (!*takes) return srv_usage(program, 0, refused.bad_argument.c_str());
    // A known option: named with what it takes, the value it was given too.
    const std::string& given = refused.bad_argument;
    const std::string value =
        given.size() > refused.bad_option.size() ? given.substr(refused.bad_option.size() + 1) : std::string();
    err_msg("QRNFS", ERR_PART_CONTEXT, "USAGE", nullptr);
    if (refused.missing_value)
        err_msg("QRNFS", ERR_PART_ERROR, "USAGE_NO_VALUE", refused.bad_option.c_str(), takes, nullptr);
    else
        err_msg("QRNFS", ERR_PART_ERROR, "USAGE_VALUE", refused.bad_option.c_str(), value.c_str(), takes, nullptr);
    err_msg("QRNFS", ERR_PART_ADVICE, "USAGE", program, nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
    err_display();
    return 1;
}

int srv_usage(const char* program, int help, const char* bad_argument) {
    if (help) {
        fs_error(__FILE__, __LINE__, FS_USAGEA, program);
        err_display();
        return 0;
    }
    // The usage error also names the argument that caused it.
    err_msg("QRNFS", 0, "USAGE", nullptr);
    err_msg("QRNFS", 1, "USAGE", bad_argument ? bad_argument : "", nullptr);
    err_msg("QRNFS", 2, "USAGE", program, nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
    err_display();
    return 1;
}

int fs_main(int argc, char** argv) {
    ErrorProcessingStart();
    const char* program = argc > 0 && argv[0] ? argv[0] : "QRNFileServer";
    fs_options o;
    switch (fs_parse_options(argc, argv, o)) {
    // Help that did not reach its reader is no success.
    case FS_OPTIONS_HELP: return base::finish_standard_output(srv_usage(program, 1), 1, "Error: ");
    case FS_OPTIONS_USAGE: return srv_usage(program, o);
    default: break;
    }
    if (o.verbose) trc_set_component("verbose");

    std::string data, files;
    if (resolve_directory(o.have_data, o.data, "QRN_FS_DATA", data) < 0 ||
        resolve_directory(o.have_files, o.files, "QRN_FS_FILES", files) < 0) {
        err_display();
        return 1;
    }
    if (o.mode != fs_options::Mode::Serve) {
        if (run_mode(o, data, files) < 0) {
            err_display();
            // A restore that installed and kept the replaced tables aside is
            // no refusal: the store has changed.
            return o.mode == fs_options::Mode::Restore && restore_kept_tables() ? FS_EXIT_RESTORE_KEPT : 1;
        }
        err_display();
        return 0;
    }
    return serve(o, data, files);
}

int srv_start(const char* data_dir, const char* files_dir, int* port, const char* bind_address) {
    // A stop asked of an earlier server of this process is not this one's;
    // a stop signal during the start-up is taken from the pending signals.
    stop_signalled = 0;
    data_directory = data_dir ? data_dir : "";
    files_directory = files_dir ? files_dir : "";
    const char* data = data_directory.c_str();
    const char* files = files_directory.c_str();
    Unwind unwind;
    auto fail = [&] {
        unwind.run();
        return -1;
    };

    pool_start();
    unwind.push([] { pool_stop(); });
    if (sem_start(1) < 0) return fail();
    unwind.push([] { sem_stop(); });
    if (shm_start(FS_SHARED_REGION_SIZE, nullptr) < 0) return fail();
    unwind.push([] { shm_stop(); });
    if (fn_start() < 0) return fail();
    unwind.push([] { fn_stop(); });
    if (log_start(data, 0) < 0) return fail();
    unwind.push([] { log_stop(); });
    // A stop signal during recovery ends the start (the store recovers again next time).
    recovery_stopped = false;
    log_set_stop_check(recovery_stop_pending);
    unwind.push([] { log_set_stop_check(nullptr); });
    if (log_recovery() < 0) return fail();

    if (redo_open(&redo_log) < 0) return fail();
    // The redo log goes with a failure of the table and daemon set-up when
    // this run made it; one left by an earlier run, or any once recovery has
    // begun, stays for the next start.
    bool keep_redo = false;
    unwind.push([&keep_redo] {
        if (!keep_redo && redo_created && redo_log) log_delete(redo_log);
        redo_log = nullptr;
    });

    if (dir_start(data, files, redo_log) < 0) return fail();
    unwind.push([] { dir_stop(); });
    if (ic_start(files) < 0) return fail();
    unwind.push([] { ic_stop(); });
    if (ver_start(data, redo_log) < 0) return fail();
    unwind.push([] { ver_stop(); });
    if (elem_start(data, redo_log) < 0) return fail();
    unwind.push([] { elem_stop(); });
    if (del_start(redo_log, data) < 0) return fail();
    unwind.push([] { del_stop(); });
    if (fs_hook_start() < 0) return fail();
    unwind.push([] { fs_hook_stop(); });

    if (writer_init() < 0) return fail();
    unwind.push([] { writer_fini(); });
    if (cl_init(files) < 0) return fail();
    unwind.push([] { cl_fini(); });
    if (clean_init(files) < 0) return fail();
    unwind.push([] { clean_fini(); });
    if (task_table_start() < 0) return fail();
    unwind.push([] { task_table_stop(); });

    keep_redo = true;
    if (srv_recovery(redo_log) < 0) return fail();
    // A damaged table is told at the start. The server still serves what the
    // sound pages hold; whatever meets a damaged page is refused with the
    // same message, and nothing is written into it.
    const int versions_sound = ver_check();
    if (elem_check() < 0 || versions_sound < 0) err_display();
    log_set_stop_check(nullptr);
    if (sem_activate() < 0) return fail();
    if (writer_begin() < 0) return fail();
    unwind.push([] {
        // The wait is for every daemon task: each one started is told to end.
        clean_end();
        cl_end();
        writer_end();
        srv_wait_daemons();
    });
    if (cl_begin() < 0) return fail();
    unwind.push([] {
        // The wait is for every daemon task: each one started is told to end.
        clean_end();
        cl_end();
        writer_end();
        srv_wait_daemons();
    });
    if (clean_begin() < 0) return fail();
    unwind.push([] {
        // The wait is for every daemon task: each one started is told to end.
        clean_end();
        cl_end();
        writer_end();
        srv_wait_daemons();
    });

    net_start();
    unwind.push([] { net_stop(); });
    int listener = vm_server_start(port, bind_address);
    if (listener < 0) return fail();
    unwind.release();
    trc_print("verbose", "Listening socket %d on port %d\n", listener, *port);
    return listener;
}

int redo_open(log_desc** redo) {
    log_desc* cursor = nullptr;
    if (log_desc* old = log_first(0, &cursor)) {
        trc_print("srv", "Found old REDO log\n");
        if (std::strcmp(old->name, "redo") != 0) {
            err_prog(__FILE__, __LINE__, "Wrong redo log name \"%s\"\n", old->name);
            return -1;
        }
        *redo = old;
        redo_created = false;
        return 0;
    }
    trc_print("srv", "New REDO log\n");
    *redo = log_create("redo", 0);
    redo_created = *redo != nullptr;
    return *redo ? 0 : -1;
}

namespace {

constexpr int kVerData = 36, kElemData = 16, kDelRecord = 20;

// A zero-terminated text of at most `width` - 1 characters at `p`.
bool text_in(const std::string& bytes, size_t at, size_t width, std::string* out) {
    const char* p = bytes.data() + at;
    const size_t n = strnlen(p, width);
    if (n >= width) return false;
    out->assign(p, n);
    return true;
}

// Whether a version table entry's data is of the form the store writes.
bool ver_data_sound(const std::string& d) {
    std::string dir, name;
    if (d.size() != size_t(kVerData) || !text_in(d, 0, 7, &dir) || !text_in(d, 7, 9, &name)) return false;
    const uint32_t flags = base::load_u32le(d.data() + 16);
    const int32_t offset = int32_t(base::load_u32le(d.data() + 20)), size = int32_t(base::load_u32le(d.data() + 24)),
                  stored = int32_t(base::load_u32le(d.data() + 28));
    if ((flags & ~uint32_t(VER_FLAG_BINARY | VER_FLAG_NEW)) != 0) return false;
    if ((flags & VER_FLAG_NEW) ? !dir.empty() : !dir_path_valid(dir.c_str())) return false;
    return dir_archive_name_valid(name.c_str()) && offset >= 512 && offset % 512 == 0 && size >= 0 && stored >= -1;
}

bool elem_data_sound(const std::string& d) {
    std::string dir, name;
    return d.size() == size_t(kElemData) && text_in(d, 0, 7, &dir) && text_in(d, 7, 9, &name) &&
           dir_path_valid(dir.c_str()) && dir_archive_name_valid(name.c_str());
}

// A version entry the replay left as one of its records wrote it.
struct Replayed {
    std::string data;
    int record = 0;  // number of the record in the redo log
};

// Why a redo record cannot be trusted, or "" when its form is sound. Item
// records of the two tables name their keys and data as the tables write
// them; the version entries a record leaves are noted in `versions`.
std::string redo_record_fault(const log_entry& e, int number, std::map<std::string, Replayed>& versions) {
    switch (e.ident) {
    case 0:
    case 1: {
        bt_redo_item item;
        if (bt_redo_check(&e, &item) != 1) return "a length or a page number that no table change has";
        const bool items = item.op == BT_OP_ITEM_ADD || item.op == BT_OP_ITEM_REMOVE || item.op == BT_OP_ITEM_REPLACE;
        if (!items) return {};
        if (!item.leaf) return item.key.size() <= size_t(IDENT_LEN) ? std::string() : "a key longer than an ident";
        if (item.key.size() != size_t(IDENT_LEN)) return "a key that is no ident";
        if (e.ident == 0 ? !ver_data_sound(item.data) : !elem_data_sound(item.data))
            return "an entry the table does not write";
        if (e.ident == 0 && item.op != BT_OP_ITEM_REMOVE) versions[item.key] = Replayed{item.data, number};
        return {};
    }
    case 2: return e.length == DIR_RECORD_SIZE ? std::string() : "a folder record of another length";
    case 4: {
        if (e.length != kDelRecord) return "a deleted-list record of another length";
        const std::string d(static_cast<const char*>(e.data), size_t(e.length));
        std::string dir, name;
        const uint32_t op = base::load_u32le(d.data());
        if (op > 1 || !text_in(d, 4, 7, &dir) || !text_in(d, 11, 9, &name)) return "a damaged deleted-list record";
        if ((!dir.empty() && !dir_path_valid(dir.c_str())) || !dir_archive_name_valid(name.c_str()))
            return "a deleted-list record naming no archive";
        return {};
    }
    case 5: return {};
    default: return "an unknown record kind " + std::to_string(e.ident);
    }
}

void report_untrusted(int number, const std::string& why) {
    const std::string n = std::to_string(number);
    err_msg("QRNFS", ERR_PART_CONTEXT, "REDO_UNTRUSTED", n.c_str(), nullptr);
    err_msg("QRNFS", ERR_PART_ERROR, "REDO_UNTRUSTED", why.c_str(), nullptr);
    err_msg("QRNFS", ERR_PART_ADVICE, "REDO_UNTRUSTED", nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
}

// After the replay: every version entry the log left must name its archive's
// record at that offset (the same version, the same size). A damaged key or
// offset the form check cannot see shows here. The number of the first
// record whose entry does not, or 0. -1 on a failure to read (reported).
int first_unproven(const std::map<std::string, Replayed>& versions) {
    int first = 0;
    for (const auto& [key, rep] : versions) {
        if (first && rep.record >= first) continue;
        ver_record* now = nullptr;
        if (ver_lookup(key.c_str(), &now) < 0) return -1;
        if (!now) continue;  // removed later in the log
        std::unique_ptr<ver_record, void (*)(ver_record*)> held(now, ver_free);
        const std::string dir = (now->flags & VER_FLAG_NEW) ? std::string(ic_path()) : files_directory + now->dir;
        arch_desc* a = arch_open(dir.c_str(), now->name, 0, ARCH_OPEN);
        if (!a) {
            // A missing archive is no fault of the log: gets name it.
            err_clear();
            continue;
        }
        char id[IDENT_SIZE] = {};
        int32_t size = -1;
        const bool named = arch_seek(a, now->offset) == 0 &&
                           arch_read_header(a, id, nullptr, &size, nullptr, nullptr, nullptr, nullptr, nullptr) >= 0;
        err_clear();
        arch_close(a, nullptr);
        // What stands there is another version's record: the entry's key or
        // place was damaged. (No record at all may be an archive a crash cut;
        // a get names that.)
        if (named && (std::memcmp(id, key.data(), IDENT_LEN) != 0 || size != now->size)) first = rep.record;
    }
    return first;
}

// The version entries the last replay left, for the check after the whole
// recovery (the daemons' logs complete the archives those entries name).
std::map<std::string, Replayed> replayed_versions;

}  // namespace

int redo_check_replayed() {
    const int unproven = first_unproven(replayed_versions);
    replayed_versions.clear();
    if (unproven < 0) return -1;
    if (unproven > 0) {
        report_untrusted(unproven, "a version entry that another version's archive record answers");
        return -1;
    }
    return 0;
}

int redo_replay(log_desc* redo) {
    fs_error(__FILE__, __LINE__, FS_REDO_START);
    if (!redo) {
        err_prog(__FILE__, __LINE__, "No redo log to replay");
        return -1;
    }
    // Every record is checked before anything is applied: a replay that
    // stopped half-way would leave tables that are neither the old nor the
    // new state. The first record that cannot be trusted stops the start.
    if (log_set_state(redo, LOG_REPLAYING) < 0) return -1;
    log_entry record{};
    int error = 0;
    int number = 0;
    std::map<std::string, Replayed>& versions = replayed_versions;
    versions.clear();
    while (log_read(redo, &record, &error) == 1) {
        ++number;
        const std::string why = redo_record_fault(record, number, versions);
        if (!why.empty()) {
            report_untrusted(number, why);
            return -1;
        }
    }
    if (error) {
        report_untrusted(number + 1, "bytes that cannot be read as a whole record");
        return -1;
    }
    if (log_set_state(redo, LOG_OPEN) < 0 || log_set_state(redo, LOG_REPLAYING) < 0) return -1;
    recovery_stopped = false;  // a stop taken earlier has ended its own start
    number = 0;
    while (log_read(redo, &record, &error) == 1) {
        if (recovery_stop_pending()) return -1;
        ++number;
        trc_print("srv", "IDENT %d %d\n", record.ident, record.length);
        int r = 0;
        switch (record.ident) {
        case 0: r = ver_redo(&record); break;
        case 1: r = elem_redo(&record); break;
        case 2: r = dir_redo(&record); break;
        case 4: r = del_redo(&record); break;
        case 5: break;
        default:
            err_prog(__FILE__, __LINE__, "Wrong record identifier %d", record.ident);
            return -1;
        }
        if (r < 0) {
            report_untrusted(number, "a change the tables refuse");
            return -1;
        }
    }
    if (error) return -1;
    if (log_set_state(redo, LOG_OPEN) < 0) return -1;
    fs_error(__FILE__, __LINE__, FS_REDO_STOP);
    return 0;
}

int srv_recovery(log_desc* redo) {
    fs_error(__FILE__, __LINE__, FS_RECOVERY_START);
    if (redo_replay(redo) < 0) return -1;
    // A tree taken while a tree file was damaged may be older than the
    // folders on the disk: the daemons would make folders that are there.
    if (dir_tree_suspect()) {
        std::string what;
        const int r = dir_folders_match(&what);
        if (r < 0) return -1;
        if (r > 0) {
            err_msg("QRNFS", ERR_PART_CONTEXT, "TREE_MISMATCH", dir_files_path(), nullptr);
            err_msg("QRNFS", ERR_PART_ERROR, "TREE_MISMATCH", what.c_str(), nullptr);
            err_msg("QRNFS", ERR_PART_ADVICE, "TREE_MISMATCH", nullptr);
            err_msg_record(__FILE__, __LINE__, ERR_ERROR);
            return -1;
        }
    }
    if (cl_recovery() < 0 || clean_recovery() < 0) return -1;
    if (srv_recover_transactions() < 0) return -1;
    if (redo_check_replayed() < 0) return -1;
    fs_error(__FILE__, __LINE__, FS_RECOVERY_STOP);
    return 0;
}

// Connections the accept loop takes from the listen queue in one wake, and
// the waiting connections it gives tasks to, before it looks at stop
// requests and reaps again. Taking is cheap (a connection is accepted,
// decided and closed or set waiting) and keeps the queue short; serving
// starts a thread, and a newcomer is served before the peers holding more,
// so a few a wake serve it soon.
constexpr int kAcceptsPerWake = 256;
constexpr int kServesPerWake = 4;

int srv_loop(int listener) {
    sigset_t during_wait;
    pthread_sigmask(SIG_SETMASK, nullptr, &during_wait);
    sigdelset(&during_wait, SIGINT);
    sigdelset(&during_wait, SIGTERM);
    // After each wait (and once before the first, for a stop asked already):
    // take a stop signal in, reap, and end once stopping with no client left.
    auto after_wait = [] {
        if (stop_signalled && !task_stopping()) task_set_stop();
        // A stop must not hang on a server lock: the clients still running
        // and the daemons need the data lock to end. Released at every wake,
        // since an administrator may lock again while the stop goes on.
        if (task_stopping()) server_unlock();
        if (task_dead_process(nullptr) < 0) err_display();
        return task_stopping() && task_count(1) <= 0;
    };
    bool loop_end = after_wait();
    while (!loop_end) {
        // The stop signals are let in only during the wait, so that one
        // arriving just before it still ends the wait at once.
        // While stopping, the wait is short: the loop ends soon after the
        // last client has gone.
        pollfd p{listener, POLLIN, 0};
        // With the daemons' tick shortened for tests, reaping keeps pace.
        // Connections waiting for a task are served without a wait.
        const int wait_ms =
            srv_waiting() ? 0 : daemon_loop_wait_ms(task_stopping() ? 1000 : FS_LOOP_WAIT * 1000);
        timespec wait{wait_ms / 1000, (wait_ms % 1000) * 1000000L};
        int r = ::ppoll(&p, 1, &wait, &during_wait);
        if (r > 0) {
            // Tasks that ended during the wait leave their records first: a
            // burst of short connections must not refuse the next client.
            if (task_dead_process(nullptr) < 0) err_display();
            // Every connection in the listen queue, up to a wake's worth:
            // the queue drains as fast as connections are decided, so that
            // a newcomer never waits behind a crowd's queued connections.
            for (int n = 0; n < kAcceptsPerWake; ++n) {
                if (srv_connect(listener) < 0) err_display();
                pollfd more{listener, POLLIN, 0};
                if (::poll(&more, 1, 0) <= 0) break;
            }
        } else if (r < 0) {
            sock_set_error(sock_code_from_errno(errno));
            if (sock_error_code() != SOCK_EINTR) {
                sock_error(__FILE__, __LINE__, SOCK_SELECT);
                err_display();
            }
            sock_set_error(0);
        }
        for (int n = 0; n < kServesPerWake && srv_waiting(); ++n)
            if (srv_serve_waiting() < 0) err_display();
        loop_end = after_wait();
    }
    srv_turn_away_waiting();
    return task_dead_process(nullptr);
}

int srv_wait_daemons() {
    trc_print("verbose", "Waiting server daemons ending\n");
    // Daemons usually end within milliseconds of being told: look often, and
    // give up after 100 seconds as before.
    constexpr int kStepMs = 20;
    constexpr int kSteps = 100 * 1000 / kStepMs;
    for (int step = 0;; ++step) {
        if (task_dead_process(nullptr) < 0) return -1;
        if (task_count(0) <= 0) return 0;
        if (step == kSteps) task_abort_all();
        ::usleep(kStepMs * 1000);
    }
}

int srv_stop_each(std::initializer_list<int (*)()> stops) {
    int result = 0;
    for (int (*stop)() : stops)
        if (stop() < 0) result = -1;
    return result;
}

int srv_stop(int listener) {
    vm_server_stop(listener);
    net_stop();
    server_unlock();
    clean_end();
    cl_end();
    if (writer_end() < 0) return -1;
    if (srv_wait_daemons() < 0) return -1;
    task_table_stop();
    clean_fini();
    cl_fini();
    writer_fini();
    if (fs_hook_stop() < 0) return -1;
    // The final flush: every table and list on the disk. Only then may the
    // redo log go; a failed flush keeps it for the next start's recovery.
    const bool flushed = !log_failed() && ver_flush() == 0 && elem_flush() == 0 && dir_flush() == 0 &&
                         del_flush() == 0 && log_sync() == 0;
    if (srv_stop_each({del_stop, elem_stop, ver_stop, ic_stop, dir_stop}) < 0) {
        // The redo log stays for the next start's recovery.
        log_stop();
        return -1;
    }
    if (!flushed) {
        err_prog(__FILE__, __LINE__, "Final flush failed: the redo log is kept for the next start");
        log_stop();
        return -1;
    }
    if (redo_log && log_delete(redo_log) < 0) return -1;
    redo_log = nullptr;
    if (log_stop() < 0) return -1;
    fn_stop();
    if (shm_stop() < 0) return -1;
    if (sem_stop() < 0) return -1;
    pool_stop();
    return 0;
}
