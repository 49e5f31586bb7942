// The file server program: command line, modes, start-up, main loop and stop.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

struct log_desc;

// Longest data or files directory accepted: what is left of the 1024
// characters of a derived path (file names, archive paths) once the longest
// name below a directory has been added.
constexpr size_t FS_DIR_MAX = 960;
// Longest save-file path of -restore.
constexpr size_t FS_PATH_MAX = 1023;
// The size of the shared region while serving.
constexpr long long FS_SHARED_REGION_SIZE = 67108864;
// Wait of the accept loop, seconds.
constexpr int FS_LOOP_WAIT = 10;

struct fs_options {
    enum class Mode { Serve, Format, Repair, Restore, BackupReset };
    Mode mode = Mode::Serve;
    bool have_data = false;
    std::string data;
    bool have_files = false;
    std::string files;
    int port = 0;
    std::string bind;  // empty: every address
    std::string restore_file;
    std::string admin;     // -admin: addresses allowed to administer (empty: loopback)
    std::string save_dir;  // -save_dir: folder of incremental saves
    int idle_timeout = 300;  // -idle_timeout: seconds a client may stay silent
    bool verbose = false;
    bool recover = false;
    std::string bad_argument;  // the argument of a usage error
    // A known option whose value is missing or refused (empty for an unknown
    // option), so that the usage error can say what the option takes.
    std::string bad_option;
    bool missing_value = false;
    // The mode option given first when a second one names another mode:
    // either could be meant, so neither is run.
    std::string first_mode;
    std::string mode_option;  // the mode option that counts, as given
};

enum : int { FS_OPTIONS_OK = 0, FS_OPTIONS_USAGE = 1, FS_OPTIONS_HELP = 2 };

// Reads the options left to right (argv[0] is the program name).
int fs_parse_options(int argc, char** argv, fs_options& options);

// What the value of an option that takes one must be ("" for any other word).
const char* fs_option_takes(const std::string& option);

// The whole program; returns its exit status.
int fs_main(int argc, char** argv);

// Usage: as information with status 0 for -h, else as an error with status 1.
// A known option with a missing or refused value is named with what it takes.
int srv_usage(const char* program, int help, const char* bad_argument = nullptr);
int srv_usage(const char* program, const fs_options& refused);

// Serving: start every service (the port taken is written back), run the
// accept loop until a stop is requested and no client is left, stop.
int srv_start(const char* data_dir, const char* files_dir, int* port, const char* bind_address);
int srv_loop(int listener);
int srv_stop(int listener);
// Calls every stop in its order, whatever the earlier ones returned, so that
// one failed stop leaves no later service open; each stop reports its own
// failure. 0, or -1 when any failed.
int srv_stop_each(std::initializer_list<int (*)()> stops);
int srv_recovery(log_desc* redo);
// The redo log "redo" (log type 0) that the tables write their changes to:
// the one left by the previous run, or a new one.
int redo_open(log_desc** redo);
// Hands every record of the redo log to the table it belongs to.
int redo_replay(log_desc* redo);
// After the whole recovery (redo log, daemons' logs, transactions): every
// version entry the replay left must name its archive's record, the same
// version with the same size, where a record stands at that offset. 0, or -1
// naming the first redo record whose entry does not.
int redo_check_replayed();
int srv_wait_daemons();

// The directories of the running server.
const std::string& srv_data_dir();
const std::string& srv_files_dir();
// Sets them for work on a store without a server (the repair's replay).
void srv_set_dirs(const char* data_dir, const char* files_dir);

// Asks the accept loop to stop, as SIGINT and SIGTERM do (safe in a signal handler).
void srv_signal_stop();
