// Client sessions and environments.
//
// A client announces itself with MSG_START and ends with MSG_FINISH or
// MSG_ABORT; between them the manager keeps a session for it: its environment
// (a directory line, then one NAME=value line per variable), its trace file
// and its site word. Entry 0 is the manager's own environment, captured at
// start-up. The table holds 500 entries, so at most 498 client sessions exist
// at once (the 500th entry is refused).
//
// The manager's process never changes its own environment or current folder:
// a program run for a client gets, as its environment, entry 0's variables
// overlaid by the client session's lines (QRN_IMAGE, QRN_IMAGE_DIR,
// QRN_IMAGE_ID and QRN_IMAGE_DOS_DIR from the client session only) and, as its
// working folder, the session's directory line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QRNTMCommands.h"

namespace qrntm {

inline constexpr int MAX_SESSIONS = 500;
inline constexpr size_t ENV_LINE_LIMIT = 4095;

struct Session {
    int64_t start_time = 0;
    std::optional<std::string> site;
    std::string client_id;
    std::optional<std::string> start_info;
    std::string trace_file;
    std::optional<std::string> environment;
};

// The site word of a start information text: of exactly 3 blank-separated
// words the last, of exactly 4 the first, else none.
std::optional<std::string> site_word_of(std::string_view start_info);

// Whether a peer may claim a site word: a peer line of the access file that
// lists site words binds the peer to them; a line without site words, and
// 127.0.0.1 without a line of its own, accept any.
bool peer_may_claim_site(uint32_t peer_ipv4, std::string_view site);

// The lines of an environment text: at most 4095 characters each (a longer
// one is cut, with "Value will be truncated: %s...\n" on the standard error
// stream), empty lines skipped. A line feed ends a line; a CR before it is
// kept as part of the value.
std::vector<std::string> environment_lines(std::string_view text);

// The environment a program of a client session gets: the manager's own
// variables (entry 0's lines after the directory) overlaid by the session's,
// the four image variables taken from the session only.
std::vector<std::string> overlay_environment(std::string_view own, std::string_view session);

// The trace file of a client identifier: "<tmp>/QRN_<id>.txt", with "/", "\",
// ".." and control characters of the identifier turned into "_".
std::string trace_file_name(std::string_view client_id);

int load_server_environment();
// 0 created; 1 a session with that start information (or, without one, that
// client identifier) exists; 5 the table is full or memory ran out.
int open_session(const std::string& client_id, const std::optional<std::string>& start_info, uint32_t peer_ipv4);
// 1 removed, 0 not found.
int close_session(const std::string& client_id, const std::optional<std::string>& start_info);
// Selects the environment of a client's session (created from the manager's
// own when there is none) into `ctx`. 0 or 5.
int set_environment_for_client(const std::string& client_id, CommandContext& ctx);
int set_environment(int index, CommandContext& ctx);
int load_client_environment(const std::string& file, const std::string& client_id);
// `cd` for a client: the folder (relative to the context's) must be one that
// can be entered; it becomes the context's folder and its session's directory
// line. 0 or 5.
int session_change_current_directory(CommandContext& ctx, const std::string& dir);
std::string get_session_site(const std::string& client_id);
std::optional<std::string> get_trace_file(const std::string& client_id, const std::optional<std::string>& start_info);
std::optional<std::string> get_image_dos_dir(const std::string& client_id);
// Where a client's file requests start from: its session's folder (the
// manager's own without a session) and the session's QRN_IMAGE_DIR and
// QRN_IMAGE_DOS_DIR (set values only).
struct SessionPaths {
    bool has_session = false;
    std::string cwd;
    std::optional<std::string> image_dir, image_dos_dir;
};
SessionPaths get_session_paths(const std::string& client_id);
void call_event_manager(const char* status, const std::optional<std::string>& identifier,
                        const std::optional<std::string>& command, const std::optional<std::string>& traces,
                        const std::string& host, const std::string& platform, const std::string& user);

// The manager's own environment (entry 0's text), for programs run outside a
// client session; empty before load_server_environment.
std::vector<std::string> own_environment();
// The sessions now open (entry 0 included), for tests and MSG_INFO.
std::vector<Session> sessions_snapshot();

// A file of the manager's own in the temporary directory: whatever stands at
// that name (a file or a link) is removed first. 0, or -1 with errno set.
int remove_own_file(const std::string& path);
// Reads a file of the manager's own without following a link at its name.
std::optional<std::string> read_own_file(const std::string& path);

}  // namespace qrntm
