// File transfer and trace requests: the pieces of MSG_PUT, MSG_GET,
// MSG_DELETE, MSG_LOG_WRITE and MSG_LOG_APPEND that the tests look at alone.
//
// Where files may be moved: a PUT or GET path is taken in its lexical form
// ("\" turned into "/", a relative path joined to the client session's folder,
// "." and ".." resolved), and the folder it names must really (symbolic links
// resolved) lie in the temporary directory, the session's QRN_IMAGE_DIR or
// QRN_IMAGE_DOS_DIR, or a `root` folder of the access file. The last component
// is never followed when it is a symbolic link. A PUT writes a temporary file
// beside its target and renames it over the target once everything arrived,
// so a failed or cut-off transfer leaves the older file as it was.
//
// A DELETE path must lie below the temporary directory or the session's image
// DOS directory in its lexical form (exact case) and in its real folder; a
// link is removed as a link, and no removal descends through one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qrntm {

inline constexpr size_t TRANSFER_PATH_LIMIT = 1023;
inline constexpr uint64_t GET_BLOCK_SIZE = 10'000'000;
// The block of a GET whose peer holds its share of the reply budget already
// (reply_budget): smaller, so that what a peer's GETs hold stays bounded
// however many connections it has.
inline constexpr uint64_t GET_FREE_BLOCK_SIZE = 256 * 1024;
inline constexpr size_t TREE_PATH_LIMIT = 260;
inline constexpr int PUT_MODE_LIMIT = 0177777;
inline constexpr int64_t PUT_TIME_LIMIT = 253402300799;  // 9999-12-31 23:59:59 UTC
// What one MSG_LOG_APPEND stream may add to a trace file; past it the stream
// is cut and the connection closed.
inline constexpr uint64_t LOG_APPEND_LIMIT = 64ull * 1024 * 1024;

// The PUT payload "mode modification-time compression-flag path": three
// decimal numbers (the mode 0 to 65535, file-type bits allowed, as a GET
// answers it; the time in seconds since 1970, 0 to the end of the year 9999;
// the flag an int), each after optional blanks, then blanks and the path up to
// the line end (at least one and at most 1023 characters). Nothing when it
// does not parse so, with what is wrong in `why` when it is given.
struct PutRequest {
    int mode = 0;
    int64_t mtime = 0;
    int compression = 0;
    std::string path;
};
std::optional<PutRequest> parse_put_payload(std::string_view payload, std::string* why = nullptr);

// The paths of a DELETE list: separated by blanks and tabs, a path in double
// quotes may hold both. `missing_quote` when a quote is not closed (the paths
// before it are kept); `too_long` names the first path longer than 1023
// characters (the paths before it are kept).
struct DeleteList {
    std::vector<std::string> paths;
    bool missing_quote = false;
    std::optional<std::string> too_long;
};
DeleteList parse_delete_list(std::string_view list);

// The lexical form of a peer's path: "\" turned into "/", a relative path
// joined to `cwd`, "." and ".." resolved.
std::string peer_path(std::string_view path, const std::string& cwd);

// Whether `path` is `root` or lies below it (both lexical, exact case).
bool path_inside(std::string_view path, std::string_view root);

// Whether a peer's platform word lets it send or receive a compressed
// transfer: the manager's own word, in any case.
bool compression_accepted(const std::optional<std::string>& peer_platform);

// Removes a directory and what it holds: files and links always, its
// subdirectories only when `recursive`. 1 when the directory itself is gone,
// else 0 (the reason as an error line).
int remove_tree(const std::string& dir, int recursive);

// The process's file-creation mask (read once).
unsigned process_umask();

// Whether `name` is the name of a PUT's temporary file: ".QRNPut." then the
// writing manager's process id, a serial number and eight hexadecimal digits,
// separated by dots. The process id in *pid.
bool is_put_temporary(std::string_view name, long* pid);

// Removes from `dir` the temporary files that PUTs of an ended manager left
// (a manager stopped or killed while a client was sending): regular files of
// this user whose name is a PUT's temporary name, written by a process that
// no longer runs (or by this process's id, which no running manager has).
// Nothing else is touched: not a link, not a folder, not another name, not
// the file of another manager still running on the same folder. The count
// removed.
int remove_stale_put_temporaries(const std::string& dir);

}  // namespace qrntm
