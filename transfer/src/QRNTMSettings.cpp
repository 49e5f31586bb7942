/*
 * Turns the command line and the environment into the one Settings object that the rest of the
 * manager reads. parse_options has to run before load_environment, because the second step takes a
 * non-empty tmp_dir as already chosen by -tmp and looks for a folder in the environment only when
 * it is empty. Both stop at the first problem, print its text and leave the fields filled so far
 * as they are, so a Settings object is complete only after the results run and 0. The three small
 * number parsers at the end take plain text, which lets them work without any environment.
 */
#include "QRNTMSettings.h"

#include "QRNTMAccess.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <sys/stat.h>

#include "QRNCmdLine.h"
#include "QRNTMOutput.h"

namespace qrntm {

namespace {

// stat follows links, so a link to a folder counts as a folder. An empty path gives false without
// a system call.
bool is_dir(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// The limit itself is still accepted: with 127, a value of 127 bytes passes and one of 128 is
// refused. True means that the error line has been printed, so callers only have to return their
// own failure value.
bool too_long(const char* what, const std::string& value, size_t limit) {
    if (value.size() <= limit) return false;
    log_error("%s is longer than %zu characters: %s\n", what, limit, value.c_str());
    return true;
}

// Folds an empty variable into an unset one, so callers can chain fallbacks with a single null
// test. Variables whose empty value has a meaning of its own are read through env directly
// instead.
const char* set_value(const EnvLookup& env, const char* name) {
    const char* v = env(name);
    return v && *v ? v : nullptr;
}

}  // namespace

// The object is built on the first call, which C++ makes safe between threads. Later access takes
// no lock, so writes must be over before other threads start reading.
Settings& settings() {
    static Settings s;
    return s;
}

std::string normalise_path(const std::string& path) {
    // The file system is case-sensitive: a folder keeps its case, or it would
    // name another folder (or none).
    std::string out = path;
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

void print_usage(const char* program) {
    plain_print("Usage: %s [-port port_number] [-verb] [-tmp directory] [-cmdfile filename] [-ctrlfile filename] "
                "[-eventmanager program_path].\n",
                program);
    plain_print("       -port: port on which the daemon will be waiting for clients' requests.\n");
    plain_print("       -verb: to display traces of execution on output.\n");
    plain_print("       -tmp: to specify a directory for storing temporary files both for the manager and clients.\n");
    plain_print("             If not specified, QRN_TMP variable will be used as the temporary directory.\n");
    plain_print("       -cmdfile: path to a file containing the non-SCM commands that can be executed by the "
                "manager.\n");
    plain_print("       -ctrlfile: path to a file containing the names of frameworks/tree than be attached or "
                "not.\n");
    plain_print("       -eventmanager: path to a program that will be called by %s each time it will received a "
                "message\n",
                program);
    plain_print("                      corresponding to the beginning or the completion of a client program.\n");
    plain_print("       -ksh: to look for the UNIX form of the workspace-change script (qrn_transfer_ch_ws.sh)\n");
    plain_print("             in the administration folder (it is the form looked for on this system anyway).\n");
    plain_print("       -h, -help, -?: as the first argument only, to display this text.\n");
}

OptionsResult parse_options(int argc, const char* const* argv, Settings& s) {
    s.program = argc > 0 && argv[0] ? argv[0] : "QRNTransferMngr";
    // Points into s.program, so that string must not be changed while the options are being read.
    const char* prog = s.program.c_str();
    std::string tmp_option;
    bool have_tmp = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Anywhere but in first position these words fall through to the unknown-option branch and
        // make the start fail.
        if (i == 1 && (a == "-h" || a == "-help" || a == "-?")) {
            print_usage(prog);
            return OptionsResult::help;
        }
        // An option that takes a value: the next word, or the missing-value text.
        auto value = [&](const char* missing) -> const char* {
            // Moves the loop's own index, so the value is not read again as an option. The next
            // word is taken whatever it looks like: "-tmp -verb" makes "-verb" the folder.
            if (i + 1 < argc) return argv[++i];
            log_error("%s", missing);
            print_usage(prog);
            return nullptr;
        };
        // A path option given the empty text: refused, not taken as unset
        // (the default) or as the current folder.
        auto path_value = [&](const char* missing) -> const char* {
            const char* v = value(missing);
            if (v && !*v) {
                // The index already stands on the empty value here, so the option's name is one
                // word back.
                log_error("The option %s needs a path, not the empty text\n", argv[i - 1]);
                print_usage(prog);
                return nullptr;
            }
            return v;
        };
        if (a == "-port") {
            const char* v = value("Missing port number\n");
            if (!v) return OptionsResult::fail;
            if (cmd_parse_port(v, &s.port) != 0) {
                log_error("Invalid port number: %s\n", v);
                return OptionsResult::fail;
            }
        } else if (a == "-verb") {
            s.verbose = true;
        } else if (a == "-ksh") {
            s.ksh = true;
        } else if (a == "-tmp") {
            const char* v = path_value("Missing path to the temporary directory\n");
            if (!v) return OptionsResult::fail;
            tmp_option = v;
            have_tmp = true;
        } else if (a == "-cmdfile") {
            const char* v = path_value("Missing path to the authorized command file.\n");
            if (!v) return OptionsResult::fail;
            s.cmdfile = v;
            if (too_long("The authorized command file", s.cmdfile, FILE_OPTION_LIMIT)) return OptionsResult::fail;
        } else if (a == "-ctrlfile") {
            const char* v = path_value("Missing path to the authorized framework/tree file.\n");
            if (!v) return OptionsResult::fail;
            s.ctrlfile = v;
            if (too_long("The control file", s.ctrlfile, FILE_OPTION_LIMIT)) return OptionsResult::fail;
        } else if (a == "-eventmanager") {
            const char* v = path_value("Missing path to the external event manager.\n");
            if (!v) return OptionsResult::fail;
            s.eventmanager = v;
            if (too_long("The external event manager", s.eventmanager, FILE_OPTION_LIMIT))
                return OptionsResult::fail;
        } else {
            log_error("Unknown option: %s\n", argv[i]);
            print_usage(prog);
            return OptionsResult::fail;
        }
    }
    // Done after the loop, so with several -tmp options the last one counts and only its length is
    // checked. Without -tmp the field stays as it was, which leaves the choice to
    // load_environment.
    if (have_tmp) {
        s.tmp_dir = tmp_option;
        if (too_long("The temporary directory", s.tmp_dir, TMP_DIR_LIMIT)) return OptionsResult::fail;
    }
    set_verbose(s.verbose);
    return OptionsResult::run;
}

int load_environment(Settings& s, const EnvLookup& env, int pid) {
    s.pid_text = std::to_string(pid);
    // Being set is enough: an empty QRN_DEBUG turns the trace on too.
    s.debug = env("QRN_DEBUG") != nullptr;
    set_debug_trace(s.debug);

    const char* product = set_value(env, "QRN_PATH");
    if (!product) product = set_value(env, "QRN_DEBUG_PATH");
    if (!product) {
        error_print("#ERR# Variable QRN_PATH must be set. Did you run the SCM profile?\n");
        return 5;
    }
    s.product_path = product;
    if (too_long("The product path", s.product_path, PRODUCT_PATH_LIMIT)) return 5;

    // The first set value wins: QRN_TMP, then SYSTEMDRIVE, then TMPDIR, then /tmp. A SYSTEMDRIVE
    // of "C:" gives "C:\TEMP", and it hides TMPDIR even when that folder does not exist, since the
    // folder test comes only after the choice.
    if (s.tmp_dir.empty()) {
        if (const char* v = set_value(env, "QRN_TMP")) {
            s.tmp_dir = v;
        } else if (const char* drive = set_value(env, "SYSTEMDRIVE")) {
            s.tmp_dir = std::string(drive) + "\\TEMP";
        } else if (const char* t = set_value(env, "TMPDIR")) {
            s.tmp_dir = t;
        } else {
            s.tmp_dir = "/tmp";
        }
    }
    // Repeats the check made for -tmp because the value may now come from the environment.
    if (too_long("The temporary directory", s.tmp_dir, TMP_DIR_LIMIT)) return 5;
    if (!is_dir(s.tmp_dir)) {
        error_print("#ERR# No temporary directory is defined and the default one (%s) does not exist.\n",
                    s.tmp_dir.c_str());
        return 5;
    }
    s.tmp_dir_norm = normalise_path(s.tmp_dir);
    debug_print("Temporary directory is %s\n", s.tmp_dir_norm.c_str());

    const char* user_path = set_value(env, "QRN_USER_PATH");
    if (!user_path) {
        error_print("#ERR# Variable QRN_USER_PATH must be set. Did you run the SCM profile?\n");
        return 5;
    }
    s.user_path = user_path;
    if (too_long("The user path", s.user_path, USER_PATH_LIMIT)) return 5;
    s.user_path_norm = normalise_path(s.user_path);
    s.admin_dir = s.user_path + "/admin";
    // This limit is tighter than the one on the user path: "/admin" adds 6 characters, so a user
    // path of 1017 passes and one of 1018 is refused here, although up to 2047 got through above.
    if (too_long("The administration folder", s.admin_dir, ADMIN_DIR_LIMIT)) return 5;
    s.admin_dir_norm = normalise_path(s.admin_dir);

    // The manager's platform word is "UNIX": the shell form of the script,
    // with or without -ksh.
    if (!exists(s.admin_dir + "/qrn_transfer_ch_ws.sh")) {
        error_print("#ERR# Command %s/qrn_transfer_ch_ws is not found. Is QRN_PATH correctly set?\n",
                    s.admin_dir_norm.c_str());
        return 5;
    }
    if (!s.eventmanager.empty() && !exists(s.eventmanager)) {
        error_print("#ERR# Could not stat external event manager using the given path: %s.\n",
                    s.eventmanager.c_str());
        return 5;
    }
    // Read directly and not through set_value, so that an empty value can be told from an unset
    // one and refused.
    if (const char* a = env("QRN_TM_LISTEN_ADDRESS")) {
        // An address that is none would only fail at the bind, without naming
        // the variable; an empty one would listen on every address unasked.
        if (!*a) {
            error_print("#ERR# QRN_TM_LISTEN_ADDRESS is empty: set it to an IPv4 address of this machine (as "
                        "127.0.0.1), or to 0.0.0.0 or unset it for every address\n");
            return 5;
        }
        if (!parse_ipv4(a)) {
            error_print("#ERR# QRN_TM_LISTEN_ADDRESS must be an IPv4 address of this machine (as 127.0.0.1), or unset "
                        "for every address: %s\n",
                        a);
            return 5;
        }
        s.listen_address = a;
    }
    // The order matters: this assignment replaces all the times, so the relay time-out must be
    // applied after it. With a tick of 10 the relay wait is first 6000 ms, and a
    // QRN_TM_RELAY_TIMEOUT of 5 then makes it 5000.
    s.times = loop_times_for(env("QRN_TM_TICK_MS"));
    if (!relay_timeout_for(env("QRN_TM_RELAY_TIMEOUT"), s.times)) {
        error_print("#ERR# QRN_TM_RELAY_TIMEOUT must be a number of seconds from 1 to %ld: %s\n", RELAY_TIMEOUT_MAX_S,
                    env("QRN_TM_RELAY_TIMEOUT"));
        return 5;
    }
    if (!peer_share_for(env("QRN_TM_PEER_SHARE"), s.peer_share)) {
        // The value cannot be null here, since an unset variable is accepted.
        error_print("#ERR# QRN_TM_PEER_SHARE must be a percentage from 1 to 100: %s\n", env("QRN_TM_PEER_SHARE"));
        return 5;
    }
    return 0;
}

bool peer_share_for(const char* percent, int& share) {
    if (!percent) return true;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise refuse a good number.
    errno = 0;
    const long v = std::strtol(percent, &end, 10);
    // The first test catches text without a number, such as "" or "abc", and the second catches
    // trailing characters, as in "50%". On refusal the share keeps its former value.
    if (end == percent || *end != '\0' || errno != 0 || v < 1 || v > 100) return false;
    share = static_cast<int>(v);
    return true;
}

LoopTimes loop_times_for(const char* tick_ms) {
    LoopTimes t;
    if (!tick_ms) return t;
    char* end = nullptr;
    long v = std::strtol(tick_ms, &end, 10);
    if (end == tick_ms || *end != '\0' || v <= 0) return t;
    // The cap keeps the products below within an int: 3600000 * 60 is 216000000. A number too big
    // for long comes back as the largest long and is cut here too, so errno is not needed.
    v = std::min<long>(v, 3600000);
    t.wait_ms = static_cast<int>(v);
    t.read_ms = static_cast<int>(v * 6);
    t.worker_ms = static_cast<int>(v * 60);
    t.retry_ms = static_cast<int>(v);
    // The two larger multiples have caps of their own: connecting stops growing at 10 minutes
    // (ticks from 30000 up) and the relay wait at 24 hours (ticks from 144000 up). A tick of 100
    // stays below both and gives 2000 and 60000.
    t.connect_ms = static_cast<int>(std::min<long>(v * 20, 600000));
    t.relay_ms = static_cast<int>(std::min<long>(v * 600, 86400 * 1000));
    return t;
}

bool relay_timeout_for(const char* seconds, LoopTimes& times) {
    if (!seconds) return true;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(seconds, &end, 10);
    if (end == seconds || *end != '\0' || errno != 0 || v < 1 || v > RELAY_TIMEOUT_MAX_S) return false;
    // The upper bound on the seconds makes the cast fit: 2000000 * 1000 is 2000000000, just under
    // the largest 32-bit int.
    times.relay_ms = static_cast<int>(v * 1000);
    return true;
}

}  // namespace qrntm
