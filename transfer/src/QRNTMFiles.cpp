// File transfer and trace requests.
#include "QRNTMFiles.h"
#include "UniqueFd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PeerIo.h"
#include "QRNFileUtilities.h"
#include "QRNTMAccess.h"
#include "QRNTMCommands.h"
#include "FairShare.h"
#include "QRNTMHandlers.h"
#include "QRNTMLoop.h"
#include "QRNTMOutput.h"
#include "QRNTMSessions.h"
#include "QRNTMSettings.h"
#include "QRNTransferCommon.h"

namespace qrntm {

namespace {

// For printf-style calls: the pointer belongs to the optional's string, so it may be used only
// while that optional lives unchanged. An absent value prints as nothing.
const char* opt(const std::optional<std::string>& s) { return s ? s->c_str() : ""; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One decimal number of the PUT payload after optional blanks (as %d and %ld
// read it: an optional sign, then digits).
template <typename T>
bool scan_number(std::string_view text, size_t& pos, T& out) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    // from_chars takes a minus sign but no plus sign, so a leading "+" is stepped over here.
    size_t start = pos;
    if (pos < text.size() && text[pos] == '+') start = ++pos;
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, out);
    // A number too large for T ends here as well, since from_chars then sets ec; "99999999999"
    // read into a 32-bit int is refused and not cut. On success `pos` stands right behind the last
    // digit.
    if (ec != std::errc() || end == first) return false;
    pos = static_cast<size_t>(end - text.data());
    return true;
}

using Fd = base::UniqueFd;

// The real path of an open descriptor.
std::optional<std::string> real_path_of(int fd) {
    // The kernel shows each open descriptor as a link under /proc/self/fd. Reading it names the
    // folder that was really opened, whatever links its path went through.
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink(link, buf, PATH_MAX);
    if (n <= 0) return std::nullopt;
    // readlink writes no terminating zero, so the length must come from its result.
    return std::string(buf, static_cast<size_t>(n));
}

// Needs the path to exist: realpath fails on a missing component, and the caller then gets
// nullopt.
std::optional<std::string> real_path(const std::string& path) {
    if (path.empty()) return std::nullopt;
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

// The folder a lexical path names and its last component, the folder opened
// (its real path checked against the allowed folders after the open, so a
// link swapped in meanwhile cannot lead elsewhere).
struct Target {
    // Stays open for the whole request. The later openat, renameat and unlinkat calls work
    // relative to it, so they reach the folder that was checked even if its path is changed
    // meanwhile.
    Fd dir;
    // Never empty, "." or ".." after open_target has succeeded, and without a slash, so it names
    // an entry directly in `dir`.
    std::string name;
    std::string real_dir;
    std::string lexical;
};

// Opens the folder of `lexical` when it lies in one of `roots` (their real
// paths). false with the reason in `why`.
bool open_target(const std::string& lexical, const std::vector<std::string>& roots, Target& t, std::string& why) {
    // Splits at the last slash: "/tmp/a/b.txt" gives the folder "/tmp/a" and the name "b.txt". The
    // named file itself need not exist and is not looked at here; the callers decide what kind of
    // entry they accept.
    t.lexical = lexical;
    const size_t slash = lexical.rfind('/');
    if (slash == std::string::npos || lexical[0] != '/') {
        why = "the path is not absolute";
        return false;
    }
    t.name = lexical.substr(slash + 1);
    if (t.name.empty() || t.name == "." || t.name == "..") {
        why = "the path names no file";
        return false;
    }
    // For "/file" the slash is at 0 and the substring would be empty, so the root folder is named
    // outright.
    const std::string parent = slash == 0 ? "/" : lexical.substr(0, slash);
    t.dir.reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (t.dir.fd < 0) {
        why = std::string("its folder cannot be opened (") + std::strerror(errno) + ")";
        return false;
    }
    // The open above follows links, so the test is made on what it reached and not on the path the
    // client wrote. `roots` must be real paths too, or a root that is itself a link would never
    // match.
    std::optional<std::string> real = real_path_of(t.dir.fd);
    if (!real) {
        why = "the real path of its folder is unknown";
        return false;
    }
    t.real_dir = *real;
    for (const std::string& root : roots)
        if (path_inside(t.real_dir, root)) return true;
    why = "outside the allowed folders: " + t.real_dir +
          " (the temporary directory, the session's QRN_IMAGE_DIR or QRN_IMAGE_DOS_DIR, a root of the access file)";
    return false;
}

// Unset folders and folders that do not resolve are left out, so a missing root grants nothing.
// With no root left, open_target refuses every path.
std::vector<std::string> real_roots(const std::vector<std::optional<std::string>>& folders) {
    std::vector<std::string> out;
    for (const auto& f : folders)
        if (f)
            if (auto r = real_path(*f)) out.push_back(*r);
    return out;
}

// The folders where a client's PUT and GET may reach.
std::vector<std::string> transfer_roots(const SessionPaths& sp) {
    // Collected anew for each request, so the session's current image folders count. delete_one
    // uses a shorter list without image_dir and the access file's roots.
    std::vector<std::optional<std::string>> folders = {settings().tmp_dir, sp.image_dir, sp.image_dos_dir};
    for (const std::string& r : access_rules().roots) folders.emplace_back(r);
    return real_roots(folders);
}

bool send_reply(TransferMessage& reply, int sock) {
    reply.socket = sock;
    return send_message(reply, false) == 0;
}

void set_reply_text(TransferMessage& reply, int code, std::string_view text) {
    reply.code = code;
    reply.payload = text_payload(text);
}

// A temporary file beside the target: a new name (O_EXCL), mode 0600. Its
// name is what is_put_temporary recognises.
int create_temporary(int dirfd, std::string& name) {
    // Shared by all threads: two PUTs of this process get different serials, so their names differ
    // even if the random parts should be equal. A full name looks like ".QRNPut.4711.0.0a1b2c3d".
    static std::atomic<uint32_t> serial{0};
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char buf[96];
        std::snprintf(buf, sizeof buf, ".QRNPut.%d.%u.%08x", static_cast<int>(::getpid()), serial.fetch_add(1),
                      static_cast<unsigned>(rd()));
        const int fd = ::openat(dirfd, buf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            name = buf;
            return fd;
        }
        // Only a name already taken is worth another try with the next serial and random value.
        // Any other error, such as a read-only folder, would come back each time; errno is left
        // for the caller's text.
        if (errno != EEXIST) return -1;
    }
    return -1;
}

}  // namespace

// ---- Pure helpers ----

std::optional<PutRequest> parse_put_payload(std::string_view payload, std::string* why) {
    auto refuse = [why](const char* what) -> std::optional<PutRequest> {
        if (why) *why = what;
        return std::nullopt;
    };
    PutRequest r;
    size_t pos = 0;
    // The payload is read left to right, each scan_number going on where the last one stopped.
    // "33188 1700000000 0 /tmp/my file" gives mode 33188 (octal 0100644), the time, no compression
    // and the path "/tmp/my file".
    if (!scan_number(payload, pos, r.mode)) return refuse("no file mode (a decimal number) first");
    // The upper bound keeps the value within what the later cast to mode_t and the mask with 0777
    // expect; a negative mode is refused here and not wrapped.
    if (r.mode < 0 || r.mode > PUT_MODE_LIMIT) return refuse("the file mode is not 0 to 65535");
    if (!scan_number(payload, pos, r.mtime))
        return refuse("no modification time (a decimal number) after the mode");
    if (r.mtime < 0 || r.mtime > PUT_TIME_LIMIT)
        return refuse("the modification time is not 0 to 253402300799 (seconds since 1970, up to the year 9999)");
    if (!scan_number(payload, pos, r.compression))
        return refuse("no compression flag (a decimal number) after the modification time");
    while (pos < payload.size() && is_blank(payload[pos])) ++pos;
    // The path is the rest of the line, so blanks inside it belong to it and need no quotes. A
    // line end or zero byte ends it, and blanks before the line end stay part of the name.
    size_t end = pos;
    while (end < payload.size() && payload[end] != '\n' && payload[end] != '\r' && payload[end] != '\0') ++end;
    if (end == pos) return refuse("no path after the compression flag");
    if (end - pos > TRANSFER_PATH_LIMIT) return refuse("the path is longer than 1023 characters");
    r.path = std::string(payload.substr(pos, end - pos));
    return r;
}

// Paths read before a fault stay in the result, next to missing_quote or too_long: delete_files
// handles them first and reports the fault afterwards. The list "/tmp/a" "/tmp/b c" (both in
// double quotes) gives two paths.
DeleteList parse_delete_list(std::string_view list) {
    DeleteList out;
    size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && (list[i] == ' ' || list[i] == '\t')) ++i;
        if (i >= list.size()) break;
        std::string path;
        if (list[i] == '"') {
            const size_t close = list.find('"', i + 1);
            if (close == std::string_view::npos) {
                out.missing_quote = true;
                return out;
            }
            // Everything between the quotes is taken as it stands, blanks included; there is no
            // escape for a quote inside a path. A word may follow the closing quote without a
            // blank.
            path = std::string(list.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            const size_t start = i;
            while (i < list.size() && list[i] != ' ' && list[i] != '\t') ++i;
            path = std::string(list.substr(start, i - start));
        }
        if (path.size() > TRANSFER_PATH_LIMIT) {
            // Shortened for the reply text only; the path is not added to the list, and the words
            // after it are not read.
            out.too_long = path.substr(0, TRANSFER_PATH_LIMIT) + "...";
            return out;
        }
        // An empty pair of quotes yields no path and is passed over without an error.
        if (!path.empty()) out.paths.push_back(std::move(path));
    }
    return out;
}

// With the folder "/tmp/x", the path "..\a.txt" becomes "/tmp/x/../a.txt" and then "/tmp/a.txt".
// The result is absolute whenever cwd is, but it is only text: links are not resolved, which is
// why open_target checks the real folder afterwards.
std::string peer_path(std::string_view path, const std::string& cwd) {
    std::string p(path);
    for (char& c : p)
        if (c == '\\') c = '/';
    if (p.empty() || p[0] != '/') p = (cwd.empty() ? std::string("/") : cwd) + "/" + p;
    return normalise_lexically(p);
}

// Compares text only, so both sides must be of the same kind, both lexical or both real. "/tmp/a"
// lies in "/tmp" or "/tmp/", while "/tmpfile" does not, because the character after the root must
// be a slash. The root counts as inside itself; an empty root holds nothing.
bool path_inside(std::string_view path, std::string_view root) {
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    if (root.empty()) return false;
    if (path == root) return true;
    if (root == "/") return !path.empty() && path[0] == '/';
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

bool compression_accepted(const std::optional<std::string>& peer_platform) {
    // The platform names are compared without regard to case. A client that gave no platform is
    // refused compression.
    return peer_platform && ::strcasecmp(peer_platform->c_str(), own_identity().platform.c_str()) == 0;
}

// Accepts exactly the shape create_temporary writes: the prefix, two decimal numbers each ended by
// a dot, and eight lower-case hexadecimal digits. Both must be changed together, or leftovers are
// no longer found and, worse, other files might match.
bool is_put_temporary(std::string_view name, long* pid) {
    constexpr std::string_view prefix = ".QRNPut.";
    if (name.substr(0, prefix.size()) != prefix) return false;
    name.remove_prefix(prefix.size());
    // Digits up to a dot; false when there are none, or too many for a number.
    auto number = [&name](long* value) {
        size_t n = 0;
        while (n < name.size() && name[n] >= '0' && name[n] <= '9') ++n;
        // Eighteen digits always fit a 64-bit long, so the from_chars below cannot overflow and
        // its result needs no test.
        if (n == 0 || n > 18 || n >= name.size() || name[n] != '.') return false;
        long v = 0;
        std::from_chars(name.data(), name.data() + n, v);
        if (value) *value = v;
        name.remove_prefix(n + 1);
        return true;
    };
    long process = 0;
    // Each call of `number` cuts its digits and dot from `name`. From "4711.0.0a1b2c3d" the first
    // leaves "0.0a1b2c3d" and the second "0a1b2c3d", whose length is then tested.
    if (!number(&process) || !number(nullptr) || name.size() != 8) return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    if (pid) *pid = process;
    return true;
}

// Meant to run before this process accepts a PUT: files carrying its own process number count as
// leftovers, so a temporary still being written would be removed too. A folder that cannot be
// opened gives 0.
int remove_stale_put_temporaries(const std::string& dir) {
    const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return 0;
    DIR* d = ::fdopendir(dirfd);
    if (!d) {
        ::close(dirfd);
        return 0;
    }
    // Names are gathered first and removed after the listing, so that no entry is unlinked while
    // readdir still walks the folder.
    std::vector<std::string> stale;
    const long own = static_cast<long>(::getpid());
    while (const dirent* e = ::readdir(d)) {
        long pid = 0;
        if (!is_put_temporary(e->d_name, &pid)) continue;
        // The name alone is not enough: the entry must also be a regular file owned by the user
        // this process runs as. Links are examined themselves and not followed.
        struct stat st {};
        if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        // Signal 0 only asks whether the process exists. ESRCH means it has ended; EPERM means it
        // runs under another user, so its file is kept. The range tests come first because kill
        // gives 0 and negative numbers another meaning, and a larger number would be cut by the
        // cast.
        const bool ended = pid == own || pid <= 0 || pid > INT_MAX ||
                           (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
        if (ended) stale.emplace_back(e->d_name);
    }
    int removed = 0;
    for (const std::string& name : stale) {
        if (::unlinkat(dirfd, name.c_str(), 0) == 0) {
            ++removed;
            debug_print("Removed the temporary file %s/%s of an ended PUT.\n", dir.c_str(), name.c_str());
        }
    }
    // Syncing the folder puts the removals themselves on disk. This must come before closedir,
    // which closes dirfd.
    if (removed > 0) ::fsync(dirfd);
    ::closedir(d);  // closes dirfd
    return removed;
}

unsigned process_umask() {
    // The mask is read at the first call and kept; a later change of the process's umask is not
    // seen here. Threads that call at the same time wait for the one reading.
    static std::once_flag once;
    static unsigned mask = 022;
    std::call_once(once, [] {
        // /proc/self/status holds it without changing it (umask(2) would, for
        // a moment, for every thread).
        if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
            char line[256];
            bool found = false;
            while (std::fgets(line, sizeof line, f))
                if (std::strncmp(line, "Umask:", 6) == 0) {
                    // The value is octal: "0022" is read as 18 decimal, which is the mask 022.
                    mask = static_cast<unsigned>(std::strtoul(line + 6, nullptr, 8)) & 0777;
                    found = true;
                    break;
                }
            std::fclose(f);
            if (found) return;
        }
        // Reached only when /proc gave no mask. umask can be read only by setting it, so the old
        // value is put back at once.
        const mode_t old = ::umask(022);
        ::umask(old);
        mask = static_cast<unsigned>(old) & 0777;
    });
    return mask;
}

// ---- remove_tree ----

namespace {

// Removes `name` of folder `parent` (a directory, never followed when it is a
// link) as remove_tree says; `path` is its full path for the texts.
int remove_tree_at(int parent, const std::string& name, const std::string& path, int recursive) {
    // Returns 1 when the directory itself is gone and 0 otherwise, including when only part of its
    // contents was removed. Each level works relative to the parent's descriptor, so a folder
    // renamed or replaced by a link during the run does not lead the removal elsewhere.
    if (path.size() + 5 >= TREE_PATH_LIMIT) {
        log_error("Path is too long: %s\n", path.c_str());
        return 0;
    }
    // AT_REMOVEDIR removes an empty directory only. After any failure that left entries behind
    // this call fails too, so the other exits can end in it without hiding the failure.
    auto remove_self = [&] { return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 ? 1 : 0; };
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // On success the DIR owns fd and closedir closes it; only when fdopendir failed must fd be
    // closed here.
    DIR* listing = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!listing) {
        if (fd >= 0) ::close(fd);
        log_error("Failed to open directory %s\n", path.c_str());
        // An empty directory that may not be read can still be removed, so the attempt is made.
        // For a link it fails, as a link is no directory.
        return remove_self();
    }
    const int dfd = ::dirfd(listing);
    bool failed = false;
    while (!failed) {
        errno = 0;
        const dirent* e = ::readdir(listing);
        if (!e) break;
        const std::string entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        if (path.size() + entry.size() + 5 >= TREE_PATH_LIMIT) {
            log_error("Path is too long: %s/%s\n", path.c_str(), entry.c_str());
            ::closedir(listing);
            return remove_self();
        }
        const std::string child = path + "/" + entry;
        struct stat st {};
        // The entry itself is examined: a link to a directory is not a directory here, so the link
        // is unlinked and its target left alone. An entry whose status cannot be read goes the
        // same way, and unlinkat decides.
        const bool is_dir = ::fstatat(dfd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        if (is_dir) {
            // Without `recursive`, subdirectories are passed over but files are still removed. A
            // folder holding "a.txt" and "sub" thus loses "a.txt", keeps "sub", and the result is
            // 0.
            if (recursive && remove_tree_at(dfd, entry, child, recursive) == 0) failed = true;
        } else if (::unlinkat(dfd, entry.c_str(), 0) != 0) {
            log_error("Failed to remove file %s\n", child.c_str());
            failed = true;
        }
    }
    ::closedir(listing);
    return remove_self();
}

}  // namespace

// Trailing slashes are cut first: "/tmp/a/" is opened as the parent "/tmp" with the name "a", and
// a plain "a" gets the parent ".". Links in the parent path are followed, a link as the last
// component is not. For "/" the name is empty, nothing can be opened, and the result is 0.
int remove_tree(const std::string& dir, int recursive) {
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    const size_t slash = d.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : d.substr(0, slash));
    const std::string name = slash == std::string::npos ? d : d.substr(slash + 1);
    if (d.size() + 5 >= TREE_PATH_LIMIT) {
        log_error("Path is too long: %s\n", d.c_str());
        return 0;
    }
    Fd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (pfd.fd < 0) {
        log_error("Failed to open directory %s\n", d.c_str());
        return 0;
    }
    return remove_tree_at(pfd.fd, name, d, recursive);
}

// ---- PUT ----

namespace {

// What a PUT reads from its connection and writes to the file at a time.
constexpr size_t PUT_PIECE = 1u << 20;

// A PUT's data blocks as they arrive: the header of each, then its payload a
// piece at a time. The waits are those of a whole message: its first byte
// within the thread's time-out, all of it within one time-out of that byte.
class BlockReader {
public:
    // Does not own the socket, which stays open when the reader goes away. Use next() for a
    // header, then piece() until left() is 0; calling next() earlier would read payload bytes as a
    // header.
    explicit BlockReader(int sock) : sock_(sock) {}

    // The next block's header (its payload still to come); nullptr on a
    // closed or broken connection, a time-out or a malformed header.
    MessagePtr next() {
        // Cleared first, so that left() is 0 whenever next() returns nullptr.
        left_ = 0;
        if (base::wait_readable(sock_, limit()) != base::IoStatus::ok) return nullptr;
        // The clock starts again once the first byte is there. This one deadline covers the header
        // and all pieces of the block, so a sender that trickles bytes cannot extend it piece by
        // piece.
        deadline_ = limit();
        char head[HEADER_LEN_SHORT + 1];
        if (base::read_exact(sock_, head, sizeof head, deadline_) != base::IoStatus::ok) return nullptr;
        const std::string_view frame(head, sizeof head);
        const std::optional<uint64_t> size = qrn_frame_payload_size(frame, HEADER_LEN_SHORT);
        if (!size) return nullptr;
        MessagePtr m = parse_message_header(frame, false, sock_, *size);
        if (!m) return nullptr;
        debug_print("Received message: %.*s\n", static_cast<int>(HEADER_LEN_SHORT), head);
        left_ = *size;
        return m;
    }
    // Payload bytes of the current block still to come.
    uint64_t left() const noexcept { return left_; }
    // The next piece of the payload, at most `cap` bytes, into `buf`: its
    // size, or 0 when the connection failed first.
    size_t piece(char* buf, size_t cap) {
        // Call only while left() is above 0 and with a cap above 0: otherwise n would be 0, which
        // the caller takes for a failed connection. With 2.5 MB left and a cap of 1 MB the pieces
        // are 1, 1 and 0.5 MB.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, cap));
        if (base::read_exact(sock_, buf, n, deadline_) != base::IoStatus::ok) return 0;
        left_ -= n;
        return n;
    }

private:
    static base::Deadline limit() {
        // A time-out of 0 or less means waiting without end.
        const int ms = qrn_io_timeout();
        return ms > 0 ? base::Deadline::after(std::chrono::milliseconds(ms)) : base::Deadline::never();
    }
    int sock_;
    base::Deadline deadline_;
    uint64_t left_ = 0;
};

}  // namespace

// Receives one file: checks the target, reads the client's blocks into a temporary file, renames
// it over the target and sends one reply. The result tells whether a reply went out, not whether
// the file was stored: a refused PUT whose reply was sent returns 0, with code 5 in the reply. The
// request's message is freed on each way out, so `m` must not be used after that; the names needed
// later are copies.
int put_file(Request& req) {
    const TransferMessage& m = *req.msg;
    const std::string id = m.client_id.value_or("");
    const std::string user = m.user.value_or("");
    const std::string host = m.host.value_or("");
    const int sock = req.sock;
    const std::string payload = m.payload_text();

    MessagePtr reply = new_message(ACK, ROUTE_NONE, nullptr, 0);
    if (!reply) {
        log_error("Could not allocate a message for client (%s,%s).\n", user.c_str(), host.c_str());
        free_message(req.msg);
        return 5;
    }

    // The target: refused requests still have their data read to its end.
    Target target;
    // An open tmp is the sign that the request was accepted. Refusals leave it closed and the
    // reply text already set; the steps below test tmp.fd instead of a flag of their own. It also
    // implies that `put` has a value.
    Fd tmp;
    std::string tmp_name;
    std::string path_text = payload;
    std::string malformed;
    const std::optional<PutRequest> put = parse_put_payload(payload, &malformed);
    if (!put) {
        log_error("PUT request of client <%s> does not parse: <%s>: %s.\n", id.c_str(), payload.c_str(),
                  malformed.c_str());
        set_reply_text(*reply, 5,
                       "SiteMngr: Could not open file " + payload + ": the request's payload is malformed: " +
                           malformed + " (the payload is \"MODE MTIME COMPRESSION PATH\")");
    } else if (put->compression != 0 && !compression_accepted(m.platform)) {
        path_text = put->path;
        set_reply_text(*reply, 5, "SiteMngr: Compression not available");
    } else {
        path_text = put->path;
        const SessionPaths sp = get_session_paths(id);
        const std::string lexical = peer_path(put->path, sp.cwd);
        std::string why;
        bool ok = open_target(lexical, transfer_roots(sp), target, why);
        // Names beginning with these 15 characters are kept from clients only directly in the
        // temporary directory. Both sides are real paths, so a link to that directory does not get
        // round the test; in other folders the name is allowed.
        if (ok && target.name.compare(0, 15, "QRNTransferMngr") == 0) {
            const std::optional<std::string> tmp_real = real_path(settings().tmp_dir);
            if (tmp_real && target.real_dir == *tmp_real) {
                why = "the name is one of the manager's own files";
                ok = false;
            }
        }
        if (ok) {
            // A target that does not exist yet makes fstatat fail and is fine. An existing folder,
            // link, device or pipe is refused, since the rename at the end would replace the entry
            // itself.
            struct stat st {};
            if (::fstatat(target.dir.fd, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                !S_ISREG(st.st_mode)) {
                why = "it is no regular file";
                ok = false;
            }
        }
        if (ok) {
            // Created in the target's own folder so that the final rename stays on one file system
            // and swaps the file in a single step. Until then readers see the old file.
            tmp.reset(create_temporary(target.dir.fd, tmp_name));
            if (tmp.fd < 0) {
                why = std::string("no temporary file can be created beside it (") + std::strerror(errno) + ")";
                ok = false;
            }
        }
        if (!ok) {
            log_error("PUT of %s for client <%s> refused: %s.\n", put->path.c_str(), id.c_str(), why.c_str());
            set_reply_text(*reply, 5, "SiteMngr: Could not open file " + put->path + ": " + why);
        }
    }
    // May be called more than once, and also after tmp has been released. It depends on tmp_name,
    // which must be cleared once the file has been renamed, and on target.dir being still open.
    auto discard_temporary = [&] {
        if (tmp.fd >= 0) tmp.reset();
        if (!tmp_name.empty()) ::unlinkat(target.dir.fd, tmp_name.c_str(), 0);
        tmp_name.clear();
    };

    // The data. Each block is written as it arrives, a piece at a time: the
    // disk works while the network brings the rest, and a PUT holds one piece
    // of memory whatever its blocks announce.
    std::unique_ptr<char[]> piece(new (std::nothrow) char[PUT_PIECE]);
    if (!piece) {
        log_error("No more memory\n");
        discard_temporary();
        free_message(req.msg);
        return 5;
    }
    enum class Passed { whole, broken, write_failed };
    BlockReader blocks(sock);
    // The rest of the current block: to the file when one is open.
    uint64_t written = 0;
    // Reads the current block to its end. With no open file the bytes are dropped, which keeps the
    // connection in step after a refusal: otherwise the data would be taken for the next request.
    // A write failure stops at once, leaving the rest of the block unread.
    auto pass_payload = [&] {
        const uint64_t from = written;
        while (blocks.left() > 0) {
            const size_t n = blocks.piece(piece.get(), PUT_PIECE);
            if (n == 0) return Passed::broken;
            if (tmp.fd >= 0 && write_file(tmp.fd, piece.get(), n) != 0) return Passed::write_failed;
            written += n;
        }
        // The disk starts on the block while the next one comes: the sync
        // at the end finds most of the file written.
        if (tmp.fd >= 0 && written > from)
            ::sync_file_range(tmp.fd, static_cast<off_t>(from), static_cast<off_t>(written - from),
                              SYNC_FILE_RANGE_WRITE);
        return Passed::whole;
    };
    MessagePtr block = blocks.next();
    // Taken before pass_payload counts left() down to 0; afterwards an empty block could not be
    // told from one fully read.
    uint64_t size = blocks.left();
    Passed passed = block && block->type == ACK ? pass_payload() : Passed::broken;
    // If not even the first block arrives whole as an ACK, no reply is sent and the result is 5.
    // From the second block on, the same trouble is answered with an error reply.
    if (passed == Passed::broken) {
        error_print("#ERR# Having communication trouble with client (%s,%s)?.\n", block ? opt(block->user) : "",
                    block ? opt(block->host) : "");
        discard_temporary();
        free_message(req.msg);
        return 5;
    }
    // Kept apart from `block`, which becomes null when a later read fails; the log line after the
    // reply still needs the names.
    std::string last_user = block->user.value_or(""), last_host = block->host.value_or("");
    while (true) {
        if (passed == Passed::write_failed) {
            log_error("%s", get_last_error_message().c_str());
            discard_temporary();
            set_reply_text(*reply, 5, "SiteMngr: An error occurred when writing in file " + path_text);
            break;
        }
        if (size == 0) break;  // the empty block ends the data
        block = blocks.next();
        size = blocks.left();
        passed = block && block->type == ACK ? pass_payload() : Passed::broken;
        if (passed == Passed::broken) {
            // This also closes tmp, so the finishing steps below are skipped and a file received
            // in part never takes the target's name.
            discard_temporary();
            set_reply_text(*reply, 5, "SiteMngr: Error when receiving a message from client");
            break;
        }
        last_user = block->user.value_or("");
        last_host = block->host.value_or("");
    }
    piece.reset();

    // Everything arrived: mode, time, sync, then the new file takes the name.
    if (tmp.fd >= 0) {
        // fchmod does not apply the umask, so it is done by hand. Mode 0666 under the mask 022
        // becomes 0644; bits above 0777, such as set-user-ID and the file type, are dropped.
        const mode_t mode = static_cast<mode_t>(put->mode) & 0777 & ~static_cast<mode_t>(process_umask());
        // The contents are synced before the rename, so that after a crash the target's name does
        // not stand for a file whose data never reached the disk. The first step that fails skips
        // the others.
        bool done = ::fchmod(tmp.fd, mode) == 0 && set_last_mod_date_file(tmp.fd, put->mtime) == 0 &&
                    ::fsync(tmp.fd) == 0;
        // Released so that close can be called here and its result seen; the Fd would otherwise
        // close the same number a second time. close stands first in the next condition so that it
        // runs even when `done` is already false.
        const int fd = tmp.release();
        done = ::close(fd) == 0 && done;
        done = done && ::renameat(target.dir.fd, tmp_name.c_str(), target.dir.fd, target.name.c_str()) == 0;
        if (done) {
            // The temporary name no longer exists. Clearing it keeps discard_temporary from
            // unlinking anything if the folder's sync then fails.
            tmp_name.clear();
            // Makes the rename itself last through a crash. If it fails, the client gets an error
            // although the new file is already in place.
            done = ::fsync(target.dir.fd) == 0;
        }
        if (!done) {
            log_error("PUT of %s for client <%s>: %s.\n", path_text.c_str(), id.c_str(), std::strerror(errno));
            discard_temporary();
            set_reply_text(*reply, 5, "SiteMngr: An error occurred when writing in file " + path_text);
        }
    }

    const int status = send_reply(*reply, sock) ? 0 : 5;
    if (status != 0) log_error("Failed sending message ACK to client(%s,%s).\n", last_user.c_str(), last_host.c_str());
    free_message(req.msg);
    return status;
}

// ---- GET ----

int get_file(Request& req) {
    const TransferMessage& m = *req.msg;
    const std::string id = m.client_id.value_or("");
    const std::string user = m.user.value_or("");
    const std::string host = m.host.value_or("");
    const int sock = req.sock;
    const std::string path = m.payload_text();
    const int compression = m.value;
    auto failed_send = [&] { log_error("Failed sending message ACK to client(%s,%s).\n", user.c_str(), host.c_str()); };
    // Sends the single message that ends a refused GET: code 5 and ROUTE_LAST. It leaves the
    // request's message alone; the caller frees it.
    auto refuse = [&](const std::string& text) {
        MessagePtr r = new_text_message(ACK, ROUTE_LAST, text);
        if (!r) {
            log_error("Could not allocate a message for client (%s,%s).\n", user.c_str(), host.c_str());
            return;
        }
        r->code = 5;
        if (!send_reply(*r, sock)) failed_send();
    };

    // The value field is -1 in a message whose creator left it: -1 and 0 mean
    // no compression.
    if (compression > 0 && !compression_accepted(m.platform)) {
        refuse("SiteMngr: Compression not available");
        free_message(req.msg);
        return 5;
    }

    // The file's status, from the file itself opened inside the allowed folders.
    const SessionPaths sp = get_session_paths(id);
    // `why` serves as the success flag from here on: empty means `file` is an open regular file
    // and `st` its status.
    Target target;
    std::string why;
    Fd file;
    struct stat st {};
    if (open_target(peer_path(path, sp.cwd), transfer_roots(sp), target, why)) {
        // O_NONBLOCK keeps the open from hanging on a pipe that has no writer. Once fstat has
        // shown a regular file the flag is taken off again. The status comes from the descriptor,
        // so it belongs to the very file whose data is sent.
        file.reset(::openat(target.dir.fd, target.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.fd < 0)
            why = std::strerror(errno);
        else if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
            why = "it is no regular file";
        else if (int fl = ::fcntl(file.fd, F_GETFL); fl < 0 || ::fcntl(file.fd, F_SETFL, fl & ~O_NONBLOCK) < 0)
            why = std::strerror(errno);
        else
            why.clear();
    }
    if (!why.empty()) {
        debug_print("GET of %s for client <%s>: %s.\n", path.c_str(), id.c_str(), why.c_str());
        log_error("Could not stat file %s.\n", path.c_str());
        refuse("SiteMngr: Could not stat file " + path + "\n");
        free_message(req.msg);
        return 5;
    }

    // The transfer's one block buffer: the payload of the message that
    // carries each block. A file smaller than a block needs no more than its
    // size (and a byte to see its end), so that a small GET does not fill
    // 10 MB of memory first. A whole block beyond the small one is counted
    // in the peer's share of the reply budget while the transfer runs; when
    // the share is taken the transfer sends small blocks.
    uint64_t buffer_size =
        std::min<uint64_t>(GET_BLOCK_SIZE, std::max<uint64_t>(static_cast<uint64_t>(st.st_size) + 1, 65536));
    // Gives the bytes back on each way out of the function, early returns included. It is declared
    // before `data`, so the buffer is destroyed first and the share returned after that. `bytes`
    // stays 0 unless take succeeded, and nothing is returned then.
    struct Budgeted {
        std::string peer;
        uint64_t bytes = 0;
        ~Budgeted() {
            if (bytes) reply_budget().give_back(peer, bytes);
        }
    } budgeted{req.share_peer.empty() ? req.peer : req.share_peer};
    // A file of 100 bytes gets a buffer of 65536, one of 1000000 bytes a buffer of 1000001. Only a
    // size above GET_FREE_BLOCK_SIZE asks the budget, and a refusal there makes the blocks smaller
    // instead of failing the GET.
    if (buffer_size > GET_FREE_BLOCK_SIZE) {
        if (reply_budget().take(budgeted.peer, buffer_size))
            budgeted.bytes = buffer_size;
        else
            buffer_size = GET_FREE_BLOCK_SIZE;
    }
    MessagePtr data = new_message(ACK, ROUTE_ONE_WAY, nullptr, 0);
    if (data) {
        try {
            // The only step here that may throw. Resetting `data` sends this case and a failed
            // new_message through the same exit below, before anything has been sent to the
            // client.
            data->payload.resize(buffer_size);
        } catch (const std::bad_alloc&) {
            data.reset();
        }
    }
    if (!data) {
        log_error("No more memory\n");
        free_message(req.msg);
        return 5;
    }

    // Mode, modification time and compression, in the order parse_put_payload reads them, for
    // example "33188 1700000000 0". This message goes before the data, and the mode includes the
    // file type bits.
    char status_text[96];
    std::snprintf(status_text, sizeof status_text, "%d %" PRId64 " %d", static_cast<int>(st.st_mode),
                  static_cast<int64_t>(st.st_mtime), compression);
    MessagePtr status = new_text_message(ACK, ROUTE_NONE, status_text);
    if (!status || !send_reply(*status, sock)) {
        failed_send();
        free_message(req.msg);
        return 5;
    }

    data->socket = sock;
    // The disk reads the next block while the current one is sent: the
    // kernel is asked for it ahead, and the read that takes it finds it in
    // memory.
    ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    uint64_t offset = 0;
    while (true) {
        // The round before cut the payload to the bytes it read, so the full size is set again
        // before reading.
        data->payload.resize(buffer_size);
        const int64_t n = read_file(file.fd, data->payload.data(), buffer_size);
        if (n > 0) {
            offset += static_cast<uint64_t>(n);
            ::posix_fadvise(file.fd, static_cast<off_t>(offset), static_cast<off_t>(buffer_size), POSIX_FADV_WILLNEED);
        }
        bool last = false;
        // The status has already gone out, so a read failure is reported in place of a block: the
        // error text with code 5 and ROUTE_LAST.
        if (n < 0) {
            log_error("%s", get_last_error_message().c_str());
            data->payload = text_payload("SiteMngr: Could not read file " + path + "\n");
            data->code = 5;
            data->route_code = ROUTE_LAST;
            last = true;
        } else {
            data->payload.resize(static_cast<size_t>(n));
            // A block with data is never marked last; the read that returns 0 sends an empty
            // ROUTE_LAST message. A file of 100 bytes takes two messages after the status, an
            // empty file takes one.
            data->route_code = n > 0 ? ROUTE_ONE_WAY : ROUTE_LAST;
            last = n == 0;
        }
        if (send_message(*data, false) != 0) {
            failed_send();
            break;
        }
        if (last) break;
    }
    free_message(req.msg);
    return 0;
}

// ---- DELETE ----

namespace {

// The first failure's reply text, or nothing when the path was removed.
std::optional<std::string> delete_one(const std::string& given, const SessionPaths& sp,
                                      const std::optional<std::string>& image_dos_dir, int recursive) {
    const std::string invalid = "SiteMngr: Given path is invalid: " + given +
                                ".\nFiles that can be removed must be under transfer manager temporary directory.";
    // check_removable_path: the lexical form (exact case) below one of the
    // two folders, then its real folder inside one of them.
    const std::string lexical = peer_path(given, sp.cwd);
    const std::string tmp_lexical = peer_path(settings().tmp_dir, sp.cwd);
    const std::optional<std::string> dos_lexical =
        image_dos_dir ? std::optional<std::string>(peer_path(*image_dos_dir, sp.cwd)) : std::nullopt;
    // Decided on the text alone, before the disk is touched, so a path elsewhere is refused
    // without telling whether it exists. The temporary directory itself passes here, but
    // open_target then checks its parent, which is outside unless the other folder holds it.
    if (!path_inside(lexical, tmp_lexical) && !(dos_lexical && path_inside(lexical, *dos_lexical))) {
        log_error("Delete of %s refused: not below %s%s%s.\n", given.c_str(), tmp_lexical.c_str(),
                  dos_lexical ? " or " : "", dos_lexical ? dos_lexical->c_str() : "");
        return invalid;
    }
    Target target;
    std::string why;
    if (!open_target(lexical, real_roots({settings().tmp_dir, image_dos_dir}), target, why)) {
        // open_target also fails when the parent folder is missing. That case gets the plain "does
        // not exist" text; anything else is a refusal and is logged with its reason.
        if (!QRNFileUtilities::ElementType(lexical).exists) return "SiteMngr: File does not exist: " + given + ".";
        log_error("Delete of %s refused: %s.\n", given.c_str(), why.c_str());
        return invalid;
    }
    // Built from the checked real folder, with no second slash when that folder is the root. It
    // serves the lookup and the messages; the removal itself goes through target.dir.
    const std::string real = target.real_dir + (target.real_dir == "/" ? "" : "/") + target.name;
    const QRNFileUtilities::Element e = QRNFileUtilities::ElementType(real);
    if (!e.exists) return "SiteMngr: File does not exist: " + given + ".";
    bool removed = false;
    // A folder still holding subdirectories is reported as not removed when `recursive` is 0,
    // though its files are gone by then; see remove_tree_at.
    if (e.is_directory)
        removed = remove_tree_at(target.dir.fd, target.name, real, recursive) == 1;
    else
        removed = ::unlinkat(target.dir.fd, target.name.c_str(), 0) == 0;
    if (!removed) return "SiteMngr: Unable to remove " + given + ".";
    return std::nullopt;
}

}  // namespace

void delete_files(Request& req) {
    const TransferMessage& m = *req.msg;
    const std::string id = m.client_id.value_or("");
    const std::string user = m.user.value_or("");
    const std::string host = m.host.value_or("");
    MessagePtr reply = new_message(ACK, ROUTE_NONE, nullptr, 0);
    if (!reply) {
        log_error("Could not allocate a message for client (%s,%s).\n", user.c_str(), host.c_str());
        free_message(req.msg);
        return;
    }
    const DeleteList list = parse_delete_list(m.payload_text());
    const SessionPaths sp = get_session_paths(id);
    const std::optional<std::string> dos = get_image_dos_dir(id);
    std::optional<std::string> failure;
    // Stops at the first failure. Paths removed before it stay removed, and the reply names only
    // the failing one.
    for (const std::string& p : list.paths) {
        // The message's code field carries the recursive flag: 0 leaves subdirectories alone, any
        // other value descends into them.
        failure = delete_one(p, sp, dos, m.code);
        if (failure) break;
    }
    if (!failure && list.too_long)
        failure = "SiteMngr: Given path is invalid: " + *list.too_long +
                  ".\nFiles that can be removed must be under transfer manager temporary directory.";
    // Faults of the list itself come last, because they lie behind the paths already handled. A
    // failed removal takes precedence, so only one reason is sent.
    if (!failure && list.missing_quote) failure = "SiteMngr: Missing \" in file list";
    if (failure) set_reply_text(*reply, 5, *failure);
    if (!send_reply(*reply, req.sock))
        log_error("Failed sending message ACK to client(%s,%s).\n", user.c_str(), host.c_str());
    free_message(req.msg);
}

// ---- Trace requests ----

namespace {

// The trace file of the request's session, opened for appending; -1 when the
// manager has no event manager, the client no session, or the file cannot be
// opened.
int open_trace(const TransferMessage& m) {
    if (settings().eventmanager.empty()) return -1;
    const std::optional<std::string> trace = get_trace_file(m.client_id.value_or(""), std::nullopt);
    if (!trace) return -1;
    const int fd = append_file(trace->c_str(), 493, 0);
    if (fd < 0) log_error("%s", get_last_error_message().c_str());
    return fd;
}

}  // namespace

// Writes one line and sends no reply: a client is not told when its session has no trace file or
// when the write fails.
void log_write(Request& req) {
    const TransferMessage& m = *req.msg;
    const int fd = open_trace(m);
    if (fd >= 0) {
        // The line end is added here; append_part adds none, because its parts may break a line
        // anywhere.
        const std::string line = m.payload_text() + "\n";
        if (write_file(fd, line.data(), line.size()) != 0)
            log_error("Error when writing log for client (%s,%s).\n", opt(m.user), opt(m.host));
        close_file(fd);
    }
    free_message(req.msg);
}

namespace {

void append_part(TraceStream& s, const TransferMessage& part) {
    const std::string text = part.payload_text();
    // Counted before the write and whatever its result, so the limit in log_append_more holds for
    // what the client sent even when the disk takes nothing.
    s.total += text.size();
    if (write_file(s.fd, text.data(), text.size()) != 0)
        log_error("Error when writing log for client (%s,%s).\n", s.user.c_str(), s.host.c_str());
}

}  // namespace

// Opens a trace stream with its first part. The strings are copied because the request's message
// is freed here while the stream lives on. On a value, the caller feeds later parts to
// log_append_more and must finish with log_append_end, which closes the file; nullopt means no
// trace could be opened.
std::optional<TraceStream> log_append(Request& req) {
    const TransferMessage& m = *req.msg;
    std::optional<TraceStream> stream;
    const int fd = open_trace(m);
    if (fd >= 0) {
        stream.emplace();
        stream->fd = fd;
        stream->client_id = m.client_id.value_or("");
        stream->user = m.user.value_or("");
        stream->host = m.host.value_or("");
        stream->peer = req.peer;
        append_part(*stream, m);
    }
    free_message(req.msg);
    return stream;
}

// true asks for more parts. false means the stream is over, either by an empty part or by passing
// the limit; in both cases the file is still open and log_append_end is due.
bool log_append_more(TraceStream& s, const TransferMessage& part) {
    if (part.size() == 0) return false;
    append_part(s, part);
    // Tested after the write, so the part that passes the limit is still in the trace file. A
    // total exactly at the limit is accepted.
    if (s.total > LOG_APPEND_LIMIT) {
        log_error("Trace stream of client <%s> (%s,%s) at %s passes %" PRIu64 " bytes: connection closed.\n",
                  s.client_id.c_str(), s.user.c_str(), s.host.c_str(), s.peer.c_str(), LOG_APPEND_LIMIT);
        return false;
    }
    return true;
}

void log_append_end(TraceStream& s) {
    if (s.fd >= 0) close_file(s.fd);
    // Marks the stream as closed, so a second call does nothing and cannot close a descriptor
    // number that has been given out again.
    s.fd = -1;
}

}  // namespace qrntm
