// The transfer manager's process-wide settings: filled once at start-up from
// the command line and the environment, read by every thread afterwards.
#pragma once

#include <functional>
#include <string>

namespace qrntm {

inline constexpr size_t TMP_DIR_LIMIT = 127;
inline constexpr size_t FILE_OPTION_LIMIT = 1023;  // -cmdfile, -ctrlfile, -eventmanager
inline constexpr size_t PRODUCT_PATH_LIMIT = 1023;
inline constexpr size_t USER_PATH_LIMIT = 2047;
inline constexpr size_t ADMIN_DIR_LIMIT = 1023;

// The loop's wait, its receive time-out and a worker's idle time-out, in
// milliseconds: 5 seconds, 30 seconds and 5 minutes, or 1, 6 and 60 ticks of
// QRN_TM_TICK_MS when that test setting is given. A relay to another manager
// waits `retry_ms` between its connection attempts (1 second, or 1 tick), gives
// each attempt `connect_ms` (10 seconds, or 20 ticks), the remote's greeting
// the longer of `read_ms` and `connect_ms`, and each remote reply `relay_ms` (QRN_TM_RELAY_TIMEOUT seconds,
// default 24 hours, or 600 ticks when only the test setting is given).
struct LoopTimes {
    int wait_ms = 5000;
    int read_ms = 30000;
    int worker_ms = 300000;
    int retry_ms = 1000;
    int connect_ms = 10000;
    int relay_ms = 86400 * 1000;
};
inline constexpr long RELAY_TIMEOUT_MAX_S = 2000000;

inline constexpr int DEFAULT_PEER_SHARE = 50;

struct Settings {
    std::string program;    // argv[0] as typed
    int port = 0;           // -port; 0: search
    bool verbose = false;   // -verb
    bool ksh = false;       // -ksh
    std::string cmdfile;    // -cmdfile
    std::string ctrlfile;   // -ctrlfile
    std::string eventmanager;  // -eventmanager
    bool debug = false;     // QRN_DEBUG
    std::string product_path;  // QRN_PATH, else QRN_DEBUG_PATH
    // Folders as given (for every file-system call) and in their normalised
    // form ("/" separators; what the texts print).
    std::string tmp_dir, tmp_dir_norm;
    std::string user_path, user_path_norm;
    std::string admin_dir, admin_dir_norm;
    std::string pid_text;
    std::string listen_address;  // QRN_TM_LISTEN_ADDRESS; empty: every address
    // QRN_TM_PEER_SHARE: the percentage of the 63 connections that one peer
    // (an address, on loopback with its local user) may hold while some are
    // free (1 to 100; default 50).
    int peer_share = DEFAULT_PEER_SHARE;
    LoopTimes times;
};

// The settings of this process (written only during start-up).
Settings& settings();

// Every '\' turned into '/'; the case is kept (the file system tells case).
std::string normalise_path(const std::string& path);

enum class OptionsResult { run, help, fail };
// Reads the options (argv[1] …) into `s`. Help words count only in first
// position. A failure has printed its error line and, where the manager does
// so, the usage text.
OptionsResult parse_options(int argc, const char* const* argv, Settings& s);
void print_usage(const char* program);

using EnvLookup = std::function<const char*(const char*)>;
// Start-up's environment step: the debug trace, the product path, the
// temporary directory, the user path and the administration folder, the
// workspace-change script and the event-manager program. 0, or 5 after its
// error text.
int load_environment(Settings& s, const EnvLookup& env, int pid);

// The loop's times for a value of QRN_TM_TICK_MS (null or not a positive
// number: the defaults).
LoopTimes loop_times_for(const char* tick_ms);
// QRN_TM_RELAY_TIMEOUT: seconds 1 to RELAY_TIMEOUT_MAX_S into `times`; false
// for any other text (null: no change).
bool relay_timeout_for(const char* seconds, LoopTimes& times);
// QRN_TM_PEER_SHARE: a percentage from 1 to 100 into `share`; false for any
// other text (null: no change).
bool peer_share_for(const char* percent, int& share);

}  // namespace qrntm
