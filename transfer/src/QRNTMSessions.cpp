/*
 * Keeps one table of client sessions and answers the requests that open, close, list and re-equip
 * them. A session's environment is a single text, the directory on its first line and NAME=value
 * lines after it; entry 0 holds the manager's own and is copied into each new session, so
 * load_server_environment has to run before sessions are added. Commands receive a session's
 * settings through a CommandContext, built by laying the session's variables over entry 0's, while
 * the process's own environment and directory stay as they are. One mutex guards the table, and
 * the helpers that take a SessionTable expect it held.
 */
#include "QRNTMSessions.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "Process.h"
#include "QRNFormat.h"
#include "QRNHostInfo.h"
#include "QRNTMAccess.h"
#include "QRNTMHandlers.h"
#include "QRNTMOutput.h"
#include "QRNTMSettings.h"
#include "QRNTransferCommon.h"
#include "QRNUtilities.h"
#include "RegularFile.h"

extern char** environ;

namespace qrntm {

namespace {

// The order gives each name its index in `present` in set_environment_locked. overlay_environment
// drops the manager's values of these, so a command sees one only when the session's own text has
// it.
const char* const IMAGE_VARIABLES[] = {"QRN_IMAGE", "QRN_IMAGE_DIR", "QRN_IMAGE_ID", "QRN_IMAGE_DOS_DIR"};

bool is_image_variable(std::string_view name) {
    return std::find(std::begin(IMAGE_VARIABLES), std::end(IMAGE_VARIABLES), name) != std::end(IMAGE_VARIABLES);
}

std::string_view name_of(std::string_view line) { return line.substr(0, line.find('=')); }

struct SessionTable {
    std::mutex lock;
    std::vector<Session> entries;  // entry 0: the manager's own
    // The entry last applied, or -1 after a session was closed or reloaded. It only steers debug
    // output: no lookup depends on it.
    int current = 0;
    std::optional<std::string> central_db;
};

SessionTable& table() {
    static SessionTable t;
    return t;
}

// Numbers the event files, so that two requests handled at once do not share one. It is atomic
// because it is used without the table's lock.
std::atomic<int> event_counter{0};

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

// The directory line of an environment text, and the rest after it.
std::string_view directory_of(std::string_view text) { return text.substr(0, text.find('\n')); }
std::string_view variables_of(std::string_view text) {
    const size_t nl = text.find('\n');
    return nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
}

// The directory test is needed beside access, since X_OK is also granted for an executable file.
bool can_enter(const std::string& dir) {
    struct stat st {};
    return !dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir.c_str(), X_OK) == 0;
}

// The client session (entry 1 on) found by start information when there is
// one, else by client identifier; -1 when none (the lock held).
int find_session(const SessionTable& t, const std::string& id, const std::optional<std::string>& info) {
    // Entry 0 is skipped, so the manager's own entry is never taken for a client's. With start
    // information the identifier is ignored: "c1" may open one session for "a b c" and another for
    // "d e f", and a search by "c1" alone then returns the older one.
    for (size_t i = 1; i < t.entries.size(); ++i) {
        const Session& s = t.entries[i];
        if (info ? s.start_info == info : s.client_id == id) return static_cast<int>(i);
    }
    return -1;
}

// A new client session with a copy of entry 0's environment (the lock held):
// its index, or -1 after the error line.
int add_session(SessionTable& t, const std::string& id, const std::optional<std::string>& info,
                const std::optional<std::string>& site) {
    // Each failure leaves its own reason as the last error message, so that
    // a reply built from it never shows another request's.
    if (static_cast<int>(t.entries.size()) + 1 >= MAX_SESSIONS) {
        // The test counts entry 0 and the newcomer: with a limit of 10 the table stops at 9
        // entries, 8 of them clients.
        log_error("Reached number max of connected clients: %d\n", MAX_SESSIONS);
        store_last_error_message("Reached number max of connected clients: %s\n",
                                 std::to_string(MAX_SESSIONS).c_str());
        return -1;
    }
    // The session is completed in a local object before it joins the table, so running out of
    // memory leaves the table as it was.
    try {
        Session s;
        s.start_time = now_seconds();
        s.client_id = id;
        s.start_info = info;
        s.site = site;
        s.trace_file = trace_file_name(id);
        s.environment = t.entries.empty() ? std::nullopt : t.entries[0].environment;
        t.entries.push_back(std::move(s));
    } catch (const std::bad_alloc&) {
        log_error("No more memory. Cannot create environment for new client.\n");
        store_last_error_message("No more memory. Cannot create environment for new client.\n");
        return -1;
    }
    return static_cast<int>(t.entries.size()) - 1;
}

// set_environment with the lock held.
int set_environment_locked(SessionTable& t, int index, CommandContext& ctx) {
    // Fills `ctx` from entry `index`. The checks and the building of the variable list come first,
    // so each return of 5 leaves `ctx` as it was.
    debug_print("set_environment: start for index = %d\n", index);
    if (index == t.current) debug_print("set_environment: current env is already %d\n", index);
    if (index < 0 || index >= static_cast<int>(t.entries.size()) || !t.entries[index].environment) {
        log_error("No environment has been loaded\n");
        return 5;
    }
    const Session& s = t.entries[index];
    const std::string dir(directory_of(*s.environment));
    if (!can_enter(dir)) {
        log_error("set_environment: Unable to change server current directory to %s. Staying in previous one.\n.",
                  dir.c_str());
        return 5;
    }
    try {
        const std::string own = t.entries[0].environment.value_or("");
        // This block only writes debug lines. The image variables themselves are left out by
        // overlay_environment, whether or not the entry changes.
        if (index != t.current) {
            bool present[4] = {};
            for (const std::string& line : environment_lines(variables_of(*s.environment))) {
                debug_print("set_environment: %s\n", line.c_str());
                for (int k = 0; k < 4; ++k)
                    if (name_of(line) == IMAGE_VARIABLES[k]) present[k] = true;
            }
            for (int k = 0; k < 4; ++k)
                if (!present[k]) debug_print("set_environment: remove variable %s from environment.\n", IMAGE_VARIABLES[k]);
        }
        ctx.env = overlay_environment(own, *s.environment);
    } catch (const std::bad_alloc&) {
        log_error("No more memory. Cannot set environment\n");
        return 5;
    }
    ctx.cwd = dir;
    ctx.client_id = s.client_id;
    // Entry 0 is not a client session: session_change_current_directory refuses a context made
    // from it.
    ctx.has_session = index > 0;
    t.current = index;
    debug_print("set_environment: end\n");
    return 0;
}

QRNHostInfo& host_info() {
    static QRNHostInfo info;
    return info;
}

// Splits a MSG_START, MSG_FINISH or MSG_ABORT payload into the start
// information and the command.
void split_start(const std::string& payload, std::optional<std::string>& info, std::optional<std::string>& command) {
    // "a b c #CMD=make all" gives the information "a b c" and the command "make all": the one
    // character before the mark is dropped with it. Text that is empty leaves `info` unset, and
    // find_session then goes by client identifier.
    const size_t at = payload.find("#CMD=");
    std::string text = payload;
    if (at != std::string::npos) {
        text = payload.substr(0, at == 0 ? 0 : at - 1);
        command = payload.substr(at + 5);
    }
    if (!text.empty()) info = text;
}

}  // namespace

// ---- Pure helpers ----

std::optional<std::string> site_word_of(std::string_view start_info) {
    // Words are split at spaces only, and a run of spaces counts as one. Three words give the
    // last, four give the first: "a b S" and "S a b c" both yield "S"; another count yields none.
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < start_info.size()) {
        while (i < start_info.size() && start_info[i] == ' ') ++i;
        const size_t s = i;
        while (i < start_info.size() && start_info[i] != ' ') ++i;
        if (i > s) words.push_back(start_info.substr(s, i - s));
    }
    if (words.size() == 3) return std::string(words[2]);
    if (words.size() == 4) return std::string(words[0]);
    return std::nullopt;
}

bool peer_may_claim_site(uint32_t peer_ipv4, std::string_view site) {
    const PeerRule* rule = access_rules().find_peer(peer_ipv4);
    if (!rule || rule->sites.empty()) return peer_ipv4 == LOOPBACK_IPV4 || rule != nullptr;
    return std::find(rule->sites.begin(), rule->sites.end(), site) != rule->sites.end();
}

std::vector<std::string> environment_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.empty()) continue;
        // The limit covers the name and "=" too, and a longer line is kept in its cut form rather
        // than dropped.
        if (line.size() > ENV_LINE_LIMIT) {
            line = line.substr(0, ENV_LINE_LIMIT);
            error_print("Value will be truncated: %s...\n", std::string(line).c_str());
        }
        lines.emplace_back(line);
    }
    return lines;
}

// Returns NAME=value lines without the directory. Own "A=1", "B=2", "QRN_IMAGE=x" and session
// "B=3", "C=4" give "A=1", "B=3", "C=4": a session value replaces the manager's in its place, and
// of two session lines with one name the later wins.
std::vector<std::string> overlay_environment(std::string_view own, std::string_view session) {
    std::vector<std::string> out;
    for (std::string& line : environment_lines(variables_of(own))) {
        if (line.find('=') == std::string::npos || is_image_variable(name_of(line))) continue;
        out.push_back(std::move(line));
    }
    for (std::string& line : environment_lines(variables_of(session))) {
        if (line.find('=') == std::string::npos) continue;
        const std::string_view name = name_of(line);
        // `name` points into `line`, so the search has to be over before the line is moved away.
        auto it = std::find_if(out.begin(), out.end(), [&](const std::string& e) { return name_of(e) == name; });
        if (it != out.end())
            *it = std::move(line);
        else
            out.push_back(std::move(line));
    }
    return out;
}

// Turns the identifier into one file name: with "/" gone it cannot add a directory level. "a/../b"
// becomes "a___b", the ".." giving a single "_".
std::string trace_file_name(std::string_view client_id) {
    std::string safe;
    for (size_t i = 0; i < client_id.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(client_id[i]);
        if (c == '.' && i + 1 < client_id.size() && client_id[i + 1] == '.') {
            safe += '_';
            ++i;
        } else if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) {
            safe += '_';
        } else {
            safe += static_cast<char>(c);
        }
    }
    return settings().tmp_dir + "/QRN_" + safe + ".txt";
}

// A file that is not there counts as removed. unlink takes away a symbolic link itself, not what
// it points to.
int remove_own_file(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
    return -1;
}

// An empty file gives an empty string and a failure gives nullopt with the reason stored as the
// last error message, so a caller can tell the two apart.
std::optional<std::string> read_own_file(const std::string& path) {
    const int fd = base::open_regular(path, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) {
        store_last_error_message("Cannot open file %s\n", path.c_str());
        return std::nullopt;
    }
    std::string out;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A failed read throws away what was read so far, so that half an environment is never
            // taken for a whole one.
            if (n < 0) {
                store_last_error_message("Cannot read file %s\n", path.c_str());
                ::close(fd);
                return std::nullopt;
            }
            break;
        }
    }
    ::close(fd);
    return out;
}

// ---- The table ----

int load_server_environment() {
    // Starts the table anew and drops any client sessions in it. Without a current directory the
    // table stays empty, and set_environment then answers 5.
    SessionTable& t = table();
    std::lock_guard g(t.lock);
    t.entries.clear();
    t.current = 0;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) {
        log_error("Could not get current working directory.\n");
        return 5;
    }
    try {
        // The manager's own variables, as "set" would list them; a value that
        // holds a line feed cannot be one line and is left out.
        std::string text = cwd;
        for (char** e = environ; e && *e; ++e) {
            const std::string_view v(*e);
            if (v.find('\n') != std::string_view::npos || v.find('=') == std::string_view::npos) continue;
            text += '\n';
            text += v;
        }
        Session own;
        own.start_time = now_seconds();
        own.environment = std::move(text);
        t.entries.push_back(std::move(own));
        for (const std::string& line : environment_lines(variables_of(*t.entries[0].environment)))
            if (line.compare(0, 18, "QRN_CENTRAL_DB_ID=") == 0) {
                t.central_db = line.substr(18);
                break;
            }
    } catch (const std::bad_alloc&) {
        log_error("No more memory. Cannot load server current environment.\n");
        return 5;
    }
    return 0;
}

std::vector<std::string> own_environment() {
    SessionTable& t = table();
    std::lock_guard g(t.lock);
    if (t.entries.empty() || !t.entries[0].environment) return {};
    return overlay_environment(*t.entries[0].environment, *t.entries[0].environment);
}

// A copy made under the lock, so that send_info can build its text without holding up other
// requests.
std::vector<Session> sessions_snapshot() {
    SessionTable& t = table();
    std::lock_guard g(t.lock);
    return t.entries;
}

// Returns 0 for a new session, 1 when one exists already, 5 when none could be added.
int open_session(const std::string& client_id, const std::optional<std::string>& start_info, uint32_t peer_ipv4) {
    SessionTable& t = table();
    std::optional<std::string> site = start_info ? site_word_of(*start_info) : std::nullopt;
    // A site the peer may not claim does not refuse the session; it is opened without one, and
    // get_session_site then returns an empty string.
    if (site && !peer_may_claim_site(peer_ipv4, *site)) {
        log_message("Site word \"%s\" of client <%s> is not listed for peer %s: the session has no site.\n",
                    site->c_str(), client_id.c_str(), ipv4_text(peer_ipv4).c_str());
        site.reset();
    }
    std::lock_guard g(t.lock);
    // Search and insertion run under one lock, so two equal requests cannot both add a session.
    if (find_session(t, client_id, start_info) >= 0) return 1;
    return add_session(t, client_id, start_info, site) < 0 ? 5 : 0;
}

// Returns 1 when a session was removed, 0 when none matched. end_client_session calls the event
// manager only on 1, so a request that matches nothing causes no event.
int close_session(const std::string& client_id, const std::optional<std::string>& start_info) {
    SessionTable& t = table();
    std::lock_guard g(t.lock);
    const int index = find_session(t, client_id, start_info);
    if (index < 0) return 0;
    // Erasing moves the later entries down by one, so the remembered index could name another
    // session.
    t.current = -1;
    debug_print("Cleaning environment for client <%s>:\n", client_id.c_str());
    t.entries.erase(t.entries.begin() + index);
    return 1;
}

int set_environment_for_client(const std::string& client_id, CommandContext& ctx) {
    debug_print("set_environment: start for key = %s\n", client_id.empty() ? "<NULL>" : client_id.c_str());
    SessionTable& t = table();
    int rc = 0;
    {
        // An unknown client gets a session of its own, without start information or site.
        // Searching, adding and applying share one lock, since the index could be stale after
        // releasing it.
        std::lock_guard g(t.lock);
        int index = find_session(t, client_id, std::nullopt);
        if (index < 0) {
            debug_print("set_environment(%s): no such environment -> duplicate server's one\n", client_id.c_str());
            index = add_session(t, client_id, std::nullopt, std::nullopt);
        }
        rc = index < 0 ? 5 : set_environment_locked(t, index, ctx);
    }
    debug_print("set_environment: end for key = %s\n", client_id.empty() ? "<NULL>" : client_id.c_str());
    return rc;
}

int set_environment(int index, CommandContext& ctx) {
    SessionTable& t = table();
    std::lock_guard g(t.lock);
    return set_environment_locked(t, index, ctx);
}

// Returns 0, or 5 with the reason as the last error message, which Register_env sends to the
// client. The lock is held over the file read so that `index` stays valid.
int load_client_environment(const std::string& file, const std::string& client_id) {
    SessionTable& t = table();
    std::lock_guard g(t.lock);
    // Cleared first, so that a reply cannot carry the text of an earlier failure.
    store_last_error_message("");
    int index = find_session(t, client_id, std::nullopt);
    // The session remains when a later step fails; it then keeps the copy of entry 0's
    // environment.
    if (index < 0) index = add_session(t, client_id, std::nullopt, std::nullopt);
    if (index < 0) return 5;
    t.current = -1;
    std::optional<std::string> text = read_own_file(file);
    if (text && text->empty()) store_last_error_message("#ERR# The environment file %s is empty.\n", file.c_str());
    if (!text || text->empty()) {
        log_error("%s", get_last_error_message().c_str());
        return 5;
    }
    if (t.central_db) {
        // Each line is looked at, not just the first match, because the last of several equal
        // names wins in overlay_environment. A file that does not name the database passes, and
        // the manager's value shows through.
        for (const std::string& line : environment_lines(variables_of(*text))) {
            if (line.compare(0, 18, "QRN_CENTRAL_DB_ID=") != 0) continue;
            const std::string value = line.substr(18);
            if (value != *t.central_db) {
                store_last_error_message(
                    "#ERR# The new environment changes the central SCM database from %s to %s. This is forbidden.\n",
                    t.central_db->c_str(), value.c_str());
                log_message("%s", get_last_error_message().c_str());
                return 5;
            }
        }
    }
    // Replaced only after all checks, so a refused file leaves the previous environment in force.
    t.entries[index].environment = std::move(*text);
    return 0;
}

int session_change_current_directory(CommandContext& ctx, const std::string& dir) {
    // A relative path starts from the context's directory when it has one, not from the process's.
    // With `ctx.cwd` "/work" and `dir` "src" it is "/work/src".
    const std::string path = dir.empty() || dir[0] == '/' || ctx.cwd.empty() ? dir : ctx.cwd + "/" + dir;
    char real[PATH_MAX];
    if (!can_enter(path) || !::realpath(path.c_str(), real)) {
        log_error("session_change_current_directory: Unable to change server current directory to %s. Staying in "
                  "previous one\n",
                  dir.c_str());
        return 5;
    }
    if (!ctx.has_session) {
        log_error("Internal error: try to change current directory but there is no current environment");
        return 5;
    }
    SessionTable& t = table();
    std::lock_guard g(t.lock);
    const int index = find_session(t, ctx.client_id, std::nullopt);
    if (index < 0 || !t.entries[index].environment) return 0;
    std::string& text = *t.entries[index].environment;
    const size_t nl = text.find('\n');
    if (nl == std::string::npos) {
        log_error("Internal error: incorrect environment");
        return 5;
    }
    try {
        // substr(nl) keeps the line feed, so only the first line changes: "/old\nA=1" becomes
        // "/new\nA=1".
        text = std::string(real) + text.substr(nl);
    } catch (const std::bad_alloc&) {
        log_error("Not enough memory to change current directory to %s\n", dir.c_str());
        return 5;
    }
    ctx.cwd = real;
    return 0;
}

std::string get_session_site(const std::string& client_id) {
    SessionTable& t = table();
    std::lock_guard g(t.lock);
    const int index = find_session(t, client_id, std::nullopt);
    return index < 0 ? std::string() : t.entries[index].site.value_or("");
}

std::optional<std::string> get_trace_file(const std::string& client_id, const std::optional<std::string>& start_info) {
    SessionTable& t = table();
    std::lock_guard g(t.lock);
    const int index = find_session(t, client_id, start_info);
    if (index < 0) return std::nullopt;
    return t.entries[index].trace_file;
}

std::optional<std::string> get_image_dos_dir(const std::string& client_id) {
    SessionTable& t = table();
    std::lock_guard g(t.lock);
    // Reads the session's own text, not the overlay, and returns the first match. A variable set
    // to nothing gives an empty string, not nullopt.
    const int index = find_session(t, client_id, std::nullopt);
    if (index < 0) return std::nullopt;
    if (!t.entries[index].environment) {
        log_error("No environment has been loaded\n");
        return std::nullopt;
    }
    for (const std::string& line : environment_lines(variables_of(*t.entries[index].environment)))
        if (line.compare(0, 18, "QRN_IMAGE_DOS_DIR=") == 0) return line.substr(18);
    return std::nullopt;
}

SessionPaths get_session_paths(const std::string& client_id) {
    SessionPaths out;
    SessionTable& t = table();
    std::lock_guard g(t.lock);
    int index = find_session(t, client_id, std::nullopt);
    // Settled before the index falls back to 0: a client without a session gets the manager's
    // directory but no image paths.
    out.has_session = index > 0;
    if (index < 0) index = 0;
    if (index >= static_cast<int>(t.entries.size()) || !t.entries[index].environment) return out;
    const std::string& text = *t.entries[index].environment;
    out.cwd = std::string(directory_of(text));
    if (!out.has_session) return out;
    for (const std::string& line : environment_lines(variables_of(text))) {
        if (line.compare(0, 14, "QRN_IMAGE_DIR=") == 0 && line.size() > 14) out.image_dir = line.substr(14);
        if (line.compare(0, 18, "QRN_IMAGE_DOS_DIR=") == 0 && line.size() > 18) out.image_dos_dir = line.substr(18);
    }
    return out;
}

void call_event_manager(const char* status, const std::optional<std::string>& identifier,
                        const std::optional<std::string>& command, const std::optional<std::string>& traces,
                        const std::string& host, const std::string& platform, const std::string& user) {
    const Settings& s = settings();
    if (s.eventmanager.empty()) return;
    const std::string file =
        s.tmp_dir + "/QRNTransferMngrTmp." + std::to_string(event_counter.fetch_add(1)) + s.pid_text;
    std::string text;
    try {
        text = qrn_format("_ID %s\n_STATUS %s\n_HOST %s\n_PLATFORM %s\n_USER %s\n_COMMAND %s\n_TRACES %s\n",
                          identifier.value_or("").c_str(), status, host.c_str(), platform.c_str(), user.c_str(),
                          command.value_or("").c_str(), traces.value_or("").c_str());
    } catch (const std::bad_alloc&) {
        log_error("Not enough memory to call the external event manager.\n");
        return;
    }
    // A leftover of the same name has to go, because O_EXCL makes open fail on an existing file.
    // The text is thus written only to a file created here, with access for its owner alone.
    remove_own_file(file);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        log_error("Could not open temporary file %s for calling the event manager.\n", file.c_str());
        return;
    }
    const bool written = write_file(fd, text.data(), text.size()) == 0;
    ::close(fd);
    if (!written) {
        log_error("Could not open temporary file %s for calling the event manager.\n", file.c_str());
        return;
    }
    base::SpawnOptions options;
    options.argv = {s.eventmanager, file};
    std::string error;
    if (!base::run_and_wait(options, std::nullopt, &error)) log_error("%s\n", error.c_str());
}

// ---- Requests ----

void start_client_session(Request& req) {
    const TransferMessage& m = *req.msg;
    const std::string id = m.client_id.value_or("");
    std::optional<std::string> info, command;
    split_start(m.payload_text(), info, command);
    const int rc = open_session(id, info, req.peer_ipv4);
    MessagePtr reply = rc == 0 ? new_message(ACK, ROUTE_NONE, nullptr, 0)
                               : new_text_message(ACK, ROUTE_NONE, "A session already exists with this identifier.\n");
    if (!reply) {
        log_error("Could not allocate a ACK message for new client.\n");
    } else {
        reply->code = rc;
        reply->socket = req.sock;
        if (send_message(*reply, false) != 0) log_error("Failed sending ACK message to client.\n");
    }
    // Called after the reply is sent, so the client does not wait for the event manager to get its
    // answer.
    if (rc == 0)
        call_event_manager("START", info, command, get_trace_file(id, info), req.host, req.platform, req.user);
    free_message(req.msg);
}

void end_client_session(Request& req, const char* status) {
    const TransferMessage& m = *req.msg;
    const std::string id = m.client_id.value_or("");
    std::optional<std::string> info, command;
    split_start(m.payload_text(), info, command);
    // Fetched before close_session, after which the entry and its trace file name are gone.
    const std::optional<std::string> trace = get_trace_file(id, info);
    if (close_session(id, info) == 1) call_event_manager(status, info, command, trace, req.host, req.platform, req.user);
    free_message(req.msg);
}

void Register_env(Request& req) {
    const TransferMessage& m = *req.msg;
    if (m.payload.empty()) {
        free_message(req.msg);
        return;
    }
    const std::string id = m.client_id.value_or("");
    const std::string payload = m.payload_text();
    // "%s %s %d": the workspace, the image and the flag (0 when absent).
    std::vector<std::string> words;
    for (size_t i = 0; i < payload.size();) {
        while (i < payload.size() && std::isspace(static_cast<unsigned char>(payload[i]))) ++i;
        const size_t s = i;
        while (i < payload.size() && !std::isspace(static_cast<unsigned char>(payload[i]))) ++i;
        if (i > s && words.size() < 3) words.push_back(payload.substr(s, i - s));
    }
    const Settings& s = settings();
    const std::string file = s.tmp_dir + "/QRNTransferMngrTmp." + s.pid_text;
    // The words go in as separate arguments: "ws1 img1 1" gives "ws1", "-image", "img1",
    // "-no_worv" and the file, while "ws1 # 0" gives only "ws1" and the file.
    std::vector<std::string> argv = {s.admin_dir + "/qrn_transfer_ch_ws.sh", words.empty() ? "" : words[0]};
    if (words.size() > 1 && words[1][0] != '#') {
        if (words[1] == "-no_image") {
            argv.push_back("-no_image");
        } else {
            argv.push_back("-image");
            argv.push_back(words[1]);
        }
    }
    if (words.size() > 2 && std::strtol(words[2].c_str(), nullptr, 10) != 0) argv.push_back("-no_worv");
    argv.push_back(file);

    // The script runs in the client session's environment when it has one.
    CommandContext ctx;
    std::string output;
    int status = 5;
    // An old file has to go first, else a script that wrote nothing would have its predecessor's
    // result loaded.
    if (remove_own_file(file) != 0) {
        output = qrn_format("#ERR# Cannot remove the old environment file %s.\n", file.c_str());
        log_message("%s", output.c_str());
    } else {
        CommandContext script;
        {
            SessionTable& t = table();
            std::lock_guard g(t.lock);
            // The manager's own environment stands in when the client has no session or its
            // directory cannot be entered. The lock ends with this block, so other requests can go
            // on while the script runs.
            const int index = find_session(t, id, std::nullopt);
            if (index < 0 || set_environment_locked(t, index, script) != 0) set_environment_locked(t, 0, script);
        }
        status = run_program(argv, output, script);
    }
    bool load_failed = false;
    if (status == 0) {
        const int loaded = load_client_environment(file, id);
        load_failed = loaded != 0;
        remove_own_file(file);
        // The second call applies the new text as a test that its directory can be entered; `ctx`
        // is not used afterwards. The sum is 0 only when both succeed, 5 when one fails and 10
        // when both do.
        status = loaded + set_environment_for_client(id, ctx);
    }
    // The script itself succeeded when the load failed, so its output would not tell the client
    // why.
    const std::string text = load_failed ? get_last_error_message() : output;
    MessagePtr reply = text.empty() ? new_message(ACK, ROUTE_NONE, nullptr, 0) : new_text_message(ACK, ROUTE_NONE, text);
    if (!reply) {
        log_error("Could not allocate a message for client.\n");
    } else {
        reply->code = status;
        reply->socket = req.sock;
        if (send_message(*reply, false) != 0) {
            error_print("Register_env(%d): Failed sending message ACK to client using sock %d.\n",
                        static_cast<int>(::getpid()), req.sock);
            log_error("Register_env: Failed sending message ACK to client.\n");
        }
    }
    free_message(req.msg);
}

void send_info(Request& req) {
    const std::string payload = req.msg->payload_text();
    // The number at the start of the payload picks the form, and the separator is what follows its
    // second character: "1 |" gives mode 1 and "|", while "1" alone gives a space. An empty
    // payload is mode 0, the text for people.
    const int mode = static_cast<int>(std::strtol(payload.c_str(), nullptr, 10));
    const std::string sep = payload.size() > 2 ? payload.substr(2) : std::string(" ");
    const Settings& s = settings();
    const OwnIdentity& me = own_identity();
    const QRNHostInfo& h = host_info();
    const std::vector<Session> all = sessions_snapshot();
    const int64_t now = now_seconds();
    std::string text;
    try {
        if (mode == 0) {
            text = "Transfer Manager Information:";
            text += "\n  User = " + me.user;
            text += "\n  Pid = " + std::to_string(::getpid());
            text += "\n  Host = " + h.GetHostName();
            text += std::string("\n  OS type = ") + h.GetOSType();
            text += "\n  OS name = " + h.GetOSName();
            text += "\n  OS version = " + h.GetOSVersion();
            text += "\n  Processor type = " + h.GetProcessorType();
            text += "\n  Temporary directory = " + s.tmp_dir_norm;
            text += "\n  Protocol version = " + std::to_string(PROTOCOL_VERSION) + "\n";
            if (all.size() > 1) {
                text += "Current Transfers:\n";
                for (size_t i = 1; i < all.size(); ++i) {
                    const Session& e = all[i];
                    text += "  Transfer identifier = [" + e.start_info.value_or("no identifier") +
                            "], user identifier = [" + (e.client_id.empty() ? "no identifier" : e.client_id) +
                            "], started since " + std::to_string(now - e.start_time) + "s\n";
                }
            }
        } else {
            text = "_MNGR";
            // The order is part of the format, since the fields carry no names.
            for (const std::string& f :
                 {me.user, std::to_string(::getpid()), h.GetHostName(), std::string(h.GetOSType()), h.GetOSName(),
                  h.GetOSVersion(), h.GetProcessorType(), QRNUtilities::FormatFreeTextForProgram(s.tmp_dir_norm, sep),
                  std::to_string(PROTOCOL_VERSION)})
                text += sep + f;
            text += "\n";
            for (size_t i = 1; i < all.size(); ++i) {
                const Session& e = all[i];
                // With "|" as separator a session of 42 seconds reads "_TRANSFER|c1|a b c|42".
                // Missing start information leaves its field empty, so the later field keeps its
                // place.
                text += "_TRANSFER" + sep + e.client_id + sep + e.start_info.value_or("") + sep +
                        std::to_string(now - e.start_time) + "\n";
            }
        }
    } catch (const std::bad_alloc&) {
        log_error("Could not allocate a message for client.\n");
        free_message(req.msg);
        return;
    }
    MessagePtr reply = new_text_message(MSG_INFO, ROUTE_NONE, text);
    if (!reply) {
        log_error("Could not allocate a message for client.\n");
    } else {
        reply->socket = req.sock;
        if (send_message(*reply, false) != 0) log_error("Failed sending message INFO to client.\n");
    }
    free_message(req.msg);
}

}  // namespace qrntm
