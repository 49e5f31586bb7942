// The running side of services: the service host, its control socket and
// status file, the calls that start, control and query a service through it,
// and the dispatcher inside the service process.
//
// The host and its controllers speak one line each way on the control socket
// services/NAME.sock: "QUERY" or "CONTROL <code>", answered "OK <status>" or
// "ERROR <code>", where <status> is the seven numbers of SERVICE_STATUS in
// decimal, separated by blanks (also the form of NAME.status). The host and
// the service speak on a socket pair of datagrams in order (SOCK_SEQPACKET):
// the service sends "HELLO", "STATUS <status>" and "HANDLED <code>", the host
// "ARGS" followed by the NUL-separated arguments and "CTRL <code>".
#include "Service.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "Process.h"
#include "Registry.h"
#include "Utf.h"
#include "WinError.h"

namespace win {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longest packet ReceivePacket can take whole. On a SOCK_SEQPACKET socket recv cuts off what does
// not fit its buffer, so Host::ReadChannel checks the ARGS packet against this limit before it
// sends it.
constexpr std::size_t kMaxPacket = 65536;

using Fd = base::UniqueFd;

// The test hook ROLLOUT_TEST_TIME_SCALE=N makes the host's waits N times shorter.
milliseconds Scaled(int seconds) {
    int scale = 1;
    if (const char* v = std::getenv("ROLLOUT_TEST_TIME_SCALE"); v && *v) {
        char* end = nullptr;
        const long n = std::strtol(v, &end, 10);
        // The whole text must be a number from 1 to 1000000. "12x", "0" and "-3" leave the scale
        // at 1, so the waits keep their full length.
        if (end && *end == '\0' && n >= 1 && n <= 1000000) scale = static_cast<int>(n);
    }
    // At scale 1000 a wait of 5 seconds becomes 5 ms. At 1000000 a wait of 30 seconds divides down
    // to 0, which the next line raises to 1 ms so that a scaled wait never becomes zero.
    const long long ms = static_cast<long long>(seconds) * 1000 / scale;
    return milliseconds(ms < 1 ? 1 : ms);
}

std::string Utf8(std::u16string_view s) { return base::utf16_to_utf8(s); }

// Changes only A to Z. The bytes of a multi-byte UTF-8 character are all above 127, so non-ASCII
// letters pass through unchanged and keep their case.
std::string LowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The name becomes part of a file name in the services folder, so separators and the two dot names
// are refused. The limit of 256 counts UTF-16 units, not bytes of the UTF-8 form.
bool ValidName(std::u16string_view name) {
    return !name.empty() && name.size() <= 256 && name.find(u'/') == std::u16string_view::npos &&
           name.find(u'\\') == std::u16string_view::npos && name != u"." && name != u"..";
}

// Empty when RegistryFolder gives no folder. MakeServicesFolder turns that into a failure, so call
// it before files are created here.
std::string ServicesFolder() {
    const std::string folder = RegistryFolder();
    return folder.empty() ? std::string() : folder + "/services";
}

// services/<name in lower case><suffix>; names compare without regard to case.
std::string ServiceFile(std::u16string_view name, const char* suffix) {
    return ServicesFolder() + "/" + LowerAscii(Utf8(name)) + suffix;
}

bool MakeServicesFolder() {
    const std::string folder = ServicesFolder();
    if (folder.empty()) return false;
    // Creates each level of the path in turn. For "/a/b" the loop tries "/a" at i = 2 and "/a/b"
    // at i = 4; starting at 1 skips the leading slash. A level that exists already is no error.
    for (std::size_t i = 1; i <= folder.size(); ++i) {
        if (i == folder.size() || folder[i] == '/') {
            const std::string part = folder.substr(0, i);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    // EEXIST also comes back for a plain file or a link, so the last level is checked again. lstat
    // does not follow a link, which means a link in place of the folder is refused.
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string StatusText(const SERVICE_STATUS& s) {
    // Seven numbers of at most ten digits, six blanks and the end byte need 77 bytes, so the text
    // is never cut. The order of the fields must match the one ParseStatus rebuilds.
    char text[128];
    std::snprintf(text, sizeof text, "%u %u %u %u %u %u %u", s.dwServiceType, s.dwCurrentState,
                  s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint,
                  s.dwWaitHint);
    return text;
}

// Reads exactly seven decimal numbers and refuses anything else after them except blanks and line
// ends, so it takes both a socket reply and a status file with its closing newline. Too few
// numbers, a sign or a value above 0xFFFFFFFF give nullopt.
std::optional<SERVICE_STATUS> ParseStatus(std::string_view text) {
    DWORD v[7];
    std::size_t at = 0;
    for (int i = 0; i < 7; ++i) {
        while (at < text.size() && text[at] == ' ') ++at;
        std::size_t end = at;
        // The sum is kept in 64 bits and a run stops after 11 digits, so it cannot overflow before
        // the range check below.
        unsigned long long n = 0;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9' && end - at < 11)
            n = n * 10 + static_cast<unsigned>(text[end++] - '0');
        if (end == at || n > 0xFFFFFFFFull) return std::nullopt;
        v[i] = static_cast<DWORD>(n);
        at = end;
    }
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n')) ++at;
    if (at != text.size()) return std::nullopt;
    return SERVICE_STATUS{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
}

// Digits only, with no sign and no blanks. Ten digits fit easily in 64 bits, so the range check
// can come after the loop: "4294967295" is accepted, "4294967296" is not.
std::optional<DWORD> ParseNumber(std::string_view text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    unsigned long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<DWORD>(n);
}

// Gives the first 512 bytes at most. A missing file, a link, something other than a regular file
// and a failed read all give an empty string, which ParseStatus then refuses as no status.
std::string ReadSmallFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.fd < 0) return {};
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    char buffer[512];
    const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The status file, written through a temporary name.
void WriteStatusFile(std::u16string_view name, const SERVICE_STATUS& status) {
    const std::string file = ServiceFile(name, ".status");
    // The temporary file is in the same folder as the target, so rename replaces the old file in
    // one step and a reader finds either the old status or the new one, never half a line.
    // mkostemp writes the chosen name back into this string.
    std::string temp = file + ".XXXXXX";
    Fd out(::mkostemp(temp.data(), O_CLOEXEC));
    if (out.fd < 0) return;
    const std::string text = StatusText(status) + "\n";
    // The order matters: the data is flushed before the rename, or a crash could leave the final
    // name on an empty file. Any failed step leaves the old status file as it was.
    const bool ok = ::fchmod(out.fd, 0600) == 0 &&
                    ::write(out.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    ::fdatasync(out.fd) == 0 && ::rename(temp.c_str(), file.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    // The rename itself lives in the folder, so the folder is synced too for the new name to
    // survive a crash.
    Fd dir(::open(ServicesFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
}

bool FillUnixAddress(sockaddr_un& address, const std::string& path) {
    address = {};
    address.sun_family = AF_UNIX;
    // The path must leave room for its end byte, which the copy below includes. A deep registry
    // folder can exceed this limit, and then neither side can use the socket.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// For the stream socket, where one send may take only part of the data. MSG_NOSIGNAL turns a
// vanished peer into an error return instead of a SIGPIPE that would end the process.
bool SendAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// For the packet socket, where one send is one message. The rest of a short send could not be sent
// after it, since it would arrive as a message of its own, so anything but a full send counts as
// failure.
bool SendPacket(int fd, const std::string& packet) {
    ssize_t n;
    do {
        n = ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(packet.size());
}

// One packet; nullopt at the end of the channel or on an error.
std::optional<std::string> ReceivePacket(int fd) {
    std::string buffer(kMaxPacket, '\0');
    ssize_t n;
    do {
        n = ::recv(fd, buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

bool WaitReadable(int fd, milliseconds timeout) {
    // The end time is fixed once, so signals that interrupt poll shorten the next wait instead of
    // starting the time-out again.
    const auto end = Clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
        if (left.count() < 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        // poll also returns here for a hang-up or an error on the descriptor. The caller's recv
        // then sees the end or the error, so true means that a read will not block, not that data
        // is there.
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Reads one line (without its end) of at most 512 bytes within the time-out.
std::optional<std::string> ReadLine(int fd, milliseconds timeout) {
    // One end time covers the whole line, so a peer that sends a byte now and then cannot stretch
    // the wait.
    const auto end = Clock::now() + timeout;
    std::string line;
    while (line.size() < 512) {
        const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
        if (left.count() <= 0 || !WaitReadable(fd, left)) return std::nullopt;
        char c;
        // Reads byte by byte so that nothing after the newline is taken from the socket. A
        // connection that ends before its newline gives nullopt, and the partial line is dropped.
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

// --- the controllers' side ------------------------------------------------------------

struct HostAnswer {
    bool reached = false;  // a host answered (or timed out) on the socket
    // 0 means the host answered with a status; otherwise the code to hand to SetLastError.
    DWORD error = 0;
    // Filled in only when reached is true and error is 0.
    SERVICE_STATUS status;
};

// Sends one request on a new connection and sorts the outcome in two steps. If no connection can
// be made, reached stays false and the callers treat the service as having no host. Once
// connected, a missing, late or malformed answer becomes ERROR_SERVICE_REQUEST_TIMEOUT.
HostAnswer AskHost(std::u16string_view name, const std::string& request, milliseconds timeout) {
    HostAnswer answer;
    sockaddr_un address;
    if (!FillUnixAddress(address, ServiceFile(name, ".sock"))) return answer;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return answer;
    int r;
    do {
        r = ::connect(fd.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return answer;
    answer.reached = true;
    const auto line = SendAll(fd.fd, request + "\n") ? ReadLine(fd.fd, timeout) : std::nullopt;
    if (!line) {
        answer.error = ERROR_SERVICE_REQUEST_TIMEOUT;
        return answer;
    }
    if (line->rfind("OK ", 0) == 0) {
        if (const auto s = ParseStatus(std::string_view(*line).substr(3))) {
            answer.status = *s;
            return answer;
        }
    } else if (line->rfind("ERROR ", 0) == 0) {
        // "ERROR 5" gives error 5. "ERROR 0" is refused, because a zero error would tell the
        // caller that status holds an answer; it falls through to the time-out code below.
        if (const auto code = ParseNumber(std::string_view(*line).substr(6)); code && *code != 0) {
            answer.error = *code;
            return answer;
        }
    }
    answer.error = ERROR_SERVICE_REQUEST_TIMEOUT;
    return answer;
}

// nullopt when the file is missing or cannot be parsed; the callers then assume a stopped service.
std::optional<SERVICE_STATUS> LastStatus(std::u16string_view name) {
    return ParseStatus(ReadSmallFile(ServiceFile(name, ".status")));
}

// Hosts started by this process, reaped as they end.
std::mutex g_hostsMutex;
// StartService moves its host processes here, also one that did not answer in time, so that later
// calls can collect them. Guarded by g_hostsMutex.
std::vector<base::Process> g_hosts;

// Called at the start of StartService, ControlService and QueryServiceStatus, so ended hosts are
// collected without a thread of their own.
void ReapHosts() {
    std::lock_guard<std::mutex> guard(g_hostsMutex);
    std::erase_if(g_hosts, [](base::Process& p) { return p.try_wait().has_value(); });
}

// The service host program: beside the calling program, else on PATH.
std::string FindHost() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string path(self, static_cast<std::size_t>(n));
        // Keeps the folder with its slash: "/opt/app/tool" becomes "/opt/app/servicehost".
        // readlink adds no end byte, which is why the string above is built from the returned
        // length.
        path = path.substr(0, path.rfind('/') + 1) + "servicehost";
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
    }
    const char* path = std::getenv("PATH");
    return base::find_program("servicehost", path ? path : "/usr/local/bin:/usr/bin:/bin");
}

// Whether a host holds the service's lock.
bool HostRuns(std::u16string_view name) {
    // Opened without O_CREAT: if the lock file does not exist, no host has taken the lock.
    Fd lock(::open(ServiceFile(name, ".lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (lock.fd < 0) return false;
    // The host holds the lock exclusively, so a shared lock that succeeds proves there is no host.
    // It goes away again when the descriptor closes on return. Of the failures, only EWOULDBLOCK
    // means that another holder exists.
    if (::flock(lock.fd, LOCK_SH | LOCK_NB) == 0) return false;
    return errno == EWOULDBLOCK;
}

// --- the host --------------------------------------------------------------------------

// The signal pipe of the host: SIGTERM and SIGINT write a byte.
int g_signalPipe = -1;
void OnStopSignal(int) {
    // The handler may interrupt code that is about to look at errno, and write can change it, so
    // the value is put back. The handler does nothing but this write; the real work happens in the
    // loop of Host::Run.
    const int saved = errno;
    if (g_signalPipe >= 0) {
        const char c = 's';
        [[maybe_unused]] const ssize_t n = ::write(g_signalPipe, &c, 1);
    }
    errno = saved;
}

// An image path as Windows reads it: the program (in double quotes when it
// holds blanks), then arguments split on blanks; double quotes group and are
// removed.
std::vector<std::string> SplitImagePath(const std::string& text) {
    // Example: "/opt/my app/svc" in quotes followed by -k and "a b" in quotes gives three words:
    // /opt/my app/svc, -k and a b. Backslashes are ordinary characters, and an unclosed quote runs
    // to the end of the text.
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            // A quote alone starts a word, so an empty pair of quotes yields an empty argument
            // instead of vanishing.
            inWord = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

// System messages may end in a line break, which would split the log line. A code without a text
// is shown by its number, such as "error 1234".
std::string TrimmedText(DWORD code) {
    std::string text = Utf8(SystemErrorText(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.empty() ? "error " + std::to_string(code) : text;
}

// Why a service's key is not in the registry: the registry's file cannot be
// reached (a loop of links, a file where a folder should be, no access), or
// else the service is not installed.
DWORD NoServiceCode(std::string& detail) {
    const std::string file = HiveFile(Hive::LocalMachine);
    struct stat st {};
    // ENOENT is left out on purpose: no registry file just means that nothing is installed, and
    // the plain code at the end covers that.
    if (!file.empty() && ::stat(file.c_str(), &st) != 0 && errno != ENOENT) {
        // Saved first, because building the detail string may change errno.
        const int e = errno;
        detail = "(the registry file " + file + ")";
        return base::win_code_from_errno(e, file.c_str());
    }
    return ERROR_SERVICE_DOES_NOT_EXIST;
}

// Runs one service from start to end in a single thread. Run sets up the lock, socket and channel,
// starts the service process and then polls; ReadChannel takes in what the service reports and
// ServeController answers controllers from the state that leaves in status_. With no second
// thread, the members need no lock.
class Host {
public:
    Host(std::u16string_view name, const std::vector<std::u16string>& args) : name_(name), args_(args) {}
    int Run();

private:
    int Fail(DWORD code, const std::string& detail = {});
    // Only for use while lock_ is held: before that, the status file and the socket may belong to
    // another running host.
    int FailAfterLock(DWORD code, const std::string& detail = {});
    void ReadChannel();
    void ServeController();
    void Finish();

    std::u16string name_;
    std::vector<std::u16string> args_;
    // The state shown until the service sends its first STATUS: start pending with check point 1.
    SERVICE_STATUS status_{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 1, 0};
    // lock_ stays open as long as this object lives, and that is what HostRuns detects from other
    // processes. In signals_, index 0 is the read end and index 1 the write end.
    Fd lock_, listen_, channel_, signals_[2];
    base::Process service_;
    // Set by the first HELLO and never cleared. Until then the service has no handler that could
    // take a control.
    bool connected_ = false;
    // False once the channel has ended or failed; Run then leaves the channel out of its poll. The
    // service process may still be running.
    bool channelOpen_ = false;
    unsigned handled_ = 0;  // controls the service has handled
    // Empty until the path is known to be this host's, since FailAfterLock removes whatever it
    // names.
    std::string socketPath_;
};

int Host::Fail(DWORD code, const std::string& detail) {
    std::cerr << "servicehost: " << Utf8(name_) << ": " << TrimmedText(code) << (detail.empty() ? "" : " ")
              << detail << std::endl;
    return 1;
}

int Host::FailAfterLock(DWORD code, const std::string& detail) {
    // The code goes into the status file as the exit code, where StartService looks it up when the
    // host ends before answering.
    SERVICE_STATUS stopped{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, code, 0, 0, 0};
    WriteStatusFile(name_, stopped);
    if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
    return Fail(code, detail);
}

// Takes exactly one packet. Packets arrive in order, so a STATUS sent before HANDLED is already in
// status_ when the count goes up, and ServeController relies on that.
void Host::ReadChannel() {
    const auto packet = ReceivePacket(channel_.fd);
    if (!packet) {
        channelOpen_ = false;
        channel_.reset();
        return;
    }
    const std::string_view p(*packet);
    if (p == "HELLO" && !connected_) {
        connected_ = true;
        std::string args = "ARGS";
        // The separator is added as a single character, because a string literal would end at its
        // first NUL. For the service svc with arguments a and b the packet is ARGS, svc, a, b with
        // one NUL between each.
        args += '\0';
        args += Utf8(name_);
        for (const auto& a : args_) {
            args += '\0';
            args += Utf8(a);
        }
        // Arguments that cannot be delivered close the channel, so the dispatcher's wait for ARGS
        // ends with a failure instead of running into its time-out.
        if (args.size() > kMaxPacket || !SendPacket(channel_.fd, args)) {
            channelOpen_ = false;
            channel_.reset();
        }
    } else if (p.rfind("STATUS ", 0) == 0) {
        // A STATUS that cannot be parsed is ignored and the previous status stays.
        if (const auto s = ParseStatus(p.substr(7))) status_ = *s;
    } else if (p.rfind("HANDLED ", 0) == 0) {
        ++handled_;
    }
}

// Serves one request on one connection, then closes it. It runs inside the loop of Run, so other
// controllers wait in the listen queue meanwhile.
void Host::ServeController() {
    Fd connection(::accept4(listen_.fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.fd < 0) return;
    // A short limit, because a client that connects and sends nothing holds up the whole host for
    // this time.
    const auto line = ReadLine(connection.fd, Scaled(5));
    if (!line) return;
    std::string reply;
    if (*line == "QUERY") {
        reply = "OK " + StatusText(status_);
    } else if (line->rfind("CONTROL ", 0) == 0 && ParseNumber(std::string_view(*line).substr(8))) {
        const DWORD control = *ParseNumber(std::string_view(*line).substr(8));
        if (status_.dwCurrentState == SERVICE_STOPPED) {
            reply = "ERROR " + std::to_string(ERROR_SERVICE_NOT_ACTIVE);
        } else if (!connected_ || !channelOpen_ || status_.dwCurrentState == SERVICE_START_PENDING ||
                   (control == SERVICE_CONTROL_STOP && !(status_.dwControlsAccepted & SERVICE_ACCEPT_STOP))) {
            // Refused without asking the service: it has not connected, its channel is closed, it
            // is still starting, or it does not accept a stop. Only the stop control is compared
            // with dwControlsAccepted here.
            reply = "ERROR " + std::to_string(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
        } else if (!SendPacket(channel_.fd, "CTRL " + std::to_string(control))) {
            reply = "ERROR " + std::to_string(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
        } else {
            // The answer waits for the service's handler, as on Windows.
            const unsigned before = handled_;
            // The loop below reads the channel itself, since Run cannot do so while this call is
            // active. Comparing handled_ with its earlier value shows that a HANDLED has come in.
            const auto end = Clock::now() + Scaled(30);
            while (handled_ == before && channelOpen_ && !service_.try_wait()) {
                const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
                if (left.count() <= 0) break;
                // Waits in slices of at most 50 ms so that the end of the service process is
                // noticed even if the channel stays silent.
                if (WaitReadable(channel_.fd, std::min(left, milliseconds(50)))) ReadChannel();
            }
            // If the channel closes or the service ends while handling the control, that counts as
            // an answer too, since a stop may well end the process before HANDLED arrives. The
            // reply then carries the last known status.
            reply = handled_ != before || !channelOpen_ || service_.ended()
                        ? "OK " + StatusText(status_)
                        : "ERROR " + std::to_string(ERROR_SERVICE_REQUEST_TIMEOUT);
        }
    } else {
        reply = "ERROR " + std::to_string(ERROR_INVALID_PARAMETER);
    }
    SendAll(connection.fd, reply + "\n");
}

// The order of the steps matters. Registry checks come first because they leave nothing behind;
// the lock comes before the socket and the status file, which only its holder may touch; signals
// are set up before the service starts. Returns 1 for failures before the service runs, else the
// service's exit code.
int Host::Run() {
    if (!ValidName(name_)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    const std::u16string key = ServiceKey(name_);
    if (!RegKeyExists(Hive::LocalMachine, key)) {
        std::string detail;
        const DWORD code = NoServiceCode(detail);
        return Fail(code, detail);
    }
    // ImagePath may be stored as an expandable or a plain string; both are tried. If neither
    // exists, the empty text leads to the "no ImagePath" failure further down.
    std::u16string imagePath = RegGetExpandString(Hive::LocalMachine, key, u"ImagePath")
                                   .value_or(RegGetString(Hive::LocalMachine, key, u"ImagePath").value_or(u""));
    const std::u16string objectName = RegGetString(Hive::LocalMachine, key, u"ObjectName").value_or(u"LocalSystem");

    if (!MakeServicesFolder()) return Fail(ERROR_ACCESS_DENIED, ServicesFolder());
    lock_.reset(::open(ServiceFile(name_, ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock_.fd < 0) return Fail(ERROR_ACCESS_DENIED, ServiceFile(name_, ".lock"));
    // Does not wait: if another host has the lock, this one leaves at once with plain Fail, so the
    // other's status file and socket stay untouched.
    if (::flock(lock_.fd, LOCK_EX | LOCK_NB) != 0) return Fail(ERROR_SERVICE_ALREADY_RUNNING);

    // The control socket (the folder is 0700, the socket 0600).
    socketPath_ = ServiceFile(name_, ".sock");
    sockaddr_un address;
    if (!FillUnixAddress(address, socketPath_)) {
        // Cleared so that FailAfterLock does not try to remove a socket that could not be created.
        socketPath_.clear();
        return FailAfterLock(ERROR_INVALID_PARAMETER, "(the registry folder's path is too long for a socket)");
    }
    ::unlink(socketPath_.c_str());
    // A host that was killed leaves its socket file behind, and bind would fail on it, hence the
    // unlink just before. Holding the lock guarantees that the removed socket has no live owner.
    listen_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // chmod comes before listen, and connections are refused until listen, so no one can connect
    // while the socket still has its default mode.
    if (listen_.fd < 0 || ::bind(listen_.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(socketPath_.c_str(), 0600) != 0 || ::listen(listen_.fd, 16) != 0)
        return FailAfterLock(ERROR_ACCESS_DENIED, socketPath_ + ": " + std::strerror(errno));
    WriteStatusFile(name_, status_);

    // The account the service runs as.
    base::SpawnOptions options;
    std::string account = Utf8(objectName);
    // Drops a domain or machine part: ".\svc" becomes "svc".
    if (const auto slash = account.rfind('\\'); slash != std::string::npos) account.erase(0, slash + 1);
    if (!account.empty() && LowerAscii(account) != "localsystem") {
        // Only root can switch to another account. Any other user can run the service only if the
        // account is its own; otherwise the start fails as a failed logon instead of running under
        // the wrong user.
        if (::geteuid() == 0) {
            const auto as = base::run_as_user(account);
            if (!as) return FailAfterLock(ERROR_SERVICE_LOGON_FAILED, "(" + account + ")");
            if (as->uid != 0) options.run_as = *as;
        } else {
            const passwd* own = ::getpwuid(::geteuid());
            if (!own || account != own->pw_name) return FailAfterLock(ERROR_SERVICE_LOGON_FAILED, "(" + account + ")");
        }
    }

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return FailAfterLock(ERROR_ACCESS_DENIED, std::strerror(errno));
    // pair[0] stays with the host and pair[1] goes to the service. Both are close-on-exec, so the
    // service's end has to be listed in keep_fds below.
    channel_.reset(pair[0]);
    Fd childEnd(pair[1]);
    channelOpen_ = true;

    options.argv = SplitImagePath(Utf8(imagePath));
    if (options.argv.empty()) return FailAfterLock(ERROR_FILE_NOT_FOUND, "(no ImagePath)");
    // Values inherited from a surrounding host are dropped first, so the service finds only the
    // name and channel of this one.
    std::vector<std::string> env;
    for (auto& e : base::current_environment())
        if (e.rfind("SERVICE_HOST_NAME=", 0) != 0 && e.rfind("SERVICE_HOST_FD=", 0) != 0) env.push_back(std::move(e));
    env.push_back("SERVICE_HOST_NAME=" + Utf8(name_));
    // The dispatcher uses this number directly as its descriptor, so the child must keep it open
    // under the same number.
    env.push_back("SERVICE_HOST_FD=" + std::to_string(childEnd.fd));
    options.env = std::move(env);
    options.in = base::Redirect::inherit();
    options.keep_fds = {childEnd.fd};
    // A group of its own lets signal_group reach the service without signalling the host.
    options.group = base::SpawnOptions::Group::NewGroup;

    int sp[2];
    // Non-blocking on both ends: the handler must never hang on a full pipe, and the drain loop in
    // the main loop ends when the pipe is empty.
    if (::pipe2(sp, O_CLOEXEC | O_NONBLOCK) != 0) return FailAfterLock(ERROR_ACCESS_DENIED, std::strerror(errno));
    signals_[0].reset(sp[0]);
    signals_[1].reset(sp[1]);
    // Set before the handlers are installed, so a signal that arrives right away is not lost.
    g_signalPipe = sp[1];
    struct sigaction stop {}, ignore {};
    stop.sa_handler = OnStopSignal;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGINT, &stop, nullptr);
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);

    service_ = base::Process::start(options);
    // The host must close its copy of the service's end. Otherwise the channel would stay open
    // after the service has gone, and ReadChannel would never see its end.
    childEnd.reset();
    if (!service_.started())
        return FailAfterLock(base::win_code_from_errno(service_.start_errno()), service_.error());

    DWORD forcedExit = 0;
    bool stopRequested = false, stopSent = false;
    const auto connectBy = Clock::now() + Scaled(30);
    // The loop runs until the process ends, not until it reports SERVICE_STOPPED. In between,
    // controllers still get answers.
    while (!service_.try_wait()) {
        if (!connected_ && Clock::now() >= connectBy) {
            // A service that never says HELLO is ended together with its group, then waited for so
            // that its process is collected.
            service_.signal_group(SIGKILL);
            service_.wait(std::nullopt);
            forcedExit = ERROR_SERVICE_REQUEST_TIMEOUT;
            break;
        }
        // A stop requested while the service is starting stays pending and is tried again on each
        // pass until the start is over. Before HELLO there is no handler to call, so the group
        // gets SIGTERM instead.
        if (stopRequested && !stopSent) {
            if (connected_ && channelOpen_ && status_.dwCurrentState != SERVICE_START_PENDING) {
                stopSent = SendPacket(channel_.fd, "CTRL " + std::to_string(SERVICE_CONTROL_STOP));
            } else if (!connected_) {
                service_.signal_group(SIGTERM);
                stopSent = true;
            }
        }
        pollfd fds[3] = {{listen_.fd, POLLIN, 0}, {signals_[0].fd, POLLIN, 0}, {channel_.fd, POLLIN, 0}};
        // The channel is last in the array so that it can be left out by count once it is closed.
        // The 50 ms limit brings the loop back to check for the process's end, the connect
        // deadline and a pending stop even when nothing arrives.
        const int count = ::poll(fds, channelOpen_ ? 3 : 2, 50);
        if (count <= 0) continue;
        if (fds[1].revents & POLLIN) {
            char drain[16];
            while (::read(signals_[0].fd, drain, sizeof drain) > 0) {
            }
            stopRequested = true;
            // A further signal sends the stop again, even if an earlier one was already delivered.
            stopSent = false;
        }
        // The service's news is read before controllers are served, so a query in the same round
        // sees the newer status.
        if (channelOpen_ && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) ReadChannel();
        if (fds[0].revents & POLLIN) ServeController();
    }
    // A service that ends without having reported SERVICE_STOPPED, for instance by crashing while
    // running, gets ERROR_PROCESS_ABORTED whatever its process returned. After a reported stop,
    // the service's own exit code counts.
    const DWORD exitCode = forcedExit ? forcedExit
                           : status_.dwCurrentState == SERVICE_STOPPED ? status_.dwWin32ExitCode
                                                                       : ERROR_PROCESS_ABORTED;
    status_ = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, exitCode, status_.dwServiceSpecificExitCode, 0, 0};
    // Written before the socket is removed, so a controller that no longer reaches the host finds
    // the final status in the file.
    WriteStatusFile(name_, status_);
    ::unlink(socketPath_.c_str());
    // From here on a late signal must not write to a descriptor that is about to close.
    g_signalPipe = -1;
    if (forcedExit) Fail(forcedExit);
    return static_cast<int>(exitCode);
}

// --- the dispatcher ----------------------------------------------------------------------

struct Dispatcher {
    // Guards the other members: the service's own threads use them through
    // RegisterServiceCtrlHandler and SetServiceStatus while the dispatcher loop runs.
    std::mutex mutex;
    bool active = false;
    // Borrowed from the Fd in StartServiceCtrlDispatcher, which closes it; valid only while active
    // is true.
    int fd = -1;
    std::u16string name;
    LPHANDLER_FUNCTION handler = nullptr;
};
// One per process. Its address also serves as the status handle given to the service.
Dispatcher g_dispatcher;

bool SameNameCaseBlind(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

int RunServiceHost(std::u16string_view serviceName, const std::vector<std::u16string>& args) {
    Host host(serviceName, args);
    return host.Run();
}

// Starts a host process and waits until it answers a QUERY. The host answers only from its main
// loop, so success means that the service process was started, not that the service is already
// running: its state may still be start pending.
bool StartService(SC_HANDLE service, DWORD numArgs, const char16_t** args) {
    ReapHosts();
    const std::u16string name = ServiceHandleName(service);
    if (name.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (!RegKeyExists(Hive::LocalMachine, ServiceKey(name))) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return false;
    }
    if (!MakeServicesFolder()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // An early check that saves starting a process; the host's own lock decides if two starts
    // race.
    if (HostRuns(name)) {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return false;
    }
    const std::string host = FindHost();
    if (host.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    base::SpawnOptions options;
    options.argv = {host, Utf8(name)};
    // A null array means no arguments, and a null entry becomes an empty one, so later arguments
    // keep their positions.
    for (DWORD i = 0; i < numArgs && args; ++i) options.argv.push_back(Utf8(args[i] ? args[i] : u""));
    options.out = base::Redirect::file(ServiceFile(name, ".out"), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
    options.err_to_out = true;
    options.group = base::SpawnOptions::Group::NewSession;
    // Kept for comparison below. If the file is unchanged when the host ends, its code belongs to
    // an earlier run and ERROR_PROCESS_ABORTED is reported instead.
    const std::string before = ReadSmallFile(ServiceFile(name, ".status"));
    base::Process process = base::Process::start(options);
    if (!process.started()) {
        SetLastError(base::win_code_from_errno(process.start_errno()));
        return false;
    }
    const auto end = Clock::now() + Scaled(60);
    while (true) {
        const HostAnswer answer = AskHost(name, "QUERY", Scaled(5));
        if (answer.reached && answer.error == 0) break;
        if (process.try_wait()) {
            const std::string after = ReadSmallFile(ServiceFile(name, ".status"));
            const auto status = ParseStatus(after);
            SetLastError(after != before && status && status->dwWin32ExitCode ? status->dwWin32ExitCode
                                                                              : ERROR_PROCESS_ABORTED);
            return false;
        }
        if (Clock::now() >= end) {
            // The host is not killed on a time-out. It goes into g_hosts to be collected later and
            // may still finish the start.
            SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
            std::lock_guard<std::mutex> guard(g_hostsMutex);
            g_hosts.push_back(std::move(process));
            return false;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    std::lock_guard<std::mutex> guard(g_hostsMutex);
    g_hosts.push_back(std::move(process));
    return true;
}

bool ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
    ReapHosts();
    const std::u16string name = ServiceHandleName(service);
    if (name.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Longer than the 30 seconds the host allows the service's handler, so the host's own time-out
    // answer normally arrives first.
    const HostAnswer answer = AskHost(name, "CONTROL " + std::to_string(control), Scaled(60));
    if (!answer.reached) {
        // No host means nothing to control. The caller still gets a status, the last one recorded
        // or a plain stopped one; when a host answers with an error, status is left untouched.
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        if (status) *status = LastStatus(name).value_or(SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED});
        return false;
    }
    if (answer.error) {
        SetLastError(answer.error);
        return false;
    }
    if (status) *status = answer.status;
    return true;
}

// Asks the host first and falls back to the status file. Having no host is not an error: the call
// then succeeds with a stopped status.
bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
    ReapHosts();
    const std::u16string name = ServiceHandleName(service);
    if (name.empty() || !status) {
        SetLastError(name.empty() ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return false;
    }
    const HostAnswer answer = AskHost(name, "QUERY", Scaled(30));
    if (answer.reached && answer.error == 0) {
        *status = answer.status;
        return true;
    }
    SERVICE_STATUS last = LastStatus(name).value_or(SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED});
    // The second case covers a host that ended while it was being asked: it was reached but gave
    // no status, and the file already says stopped.
    if (!answer.reached || last.dwCurrentState == SERVICE_STOPPED) {
        // No host: the last status it left, which a host always leaves stopped.
        last.dwCurrentState = SERVICE_STOPPED;
        // A host that was killed may have left any state in the file, such as start pending with
        // check point 1. These fields are cleared to fit a stopped service; the exit codes stay.
        last.dwControlsAccepted = 0;
        last.dwCheckPoint = 0;
        last.dwWaitHint = 0;
        *status = last;
        return true;
    }
    // A host is there but did not answer properly, and the file does not say stopped, so no status
    // can be given.
    SetLastError(answer.error);
    return false;
}

// Called by the service program. It finds its table entry by the inherited name, exchanges HELLO
// and ARGS with the host, runs the service main on a worker thread and delivers controls on the
// calling thread until that main returns. Blocks for the whole life of the service.
bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table) {
    const char* nameText = std::getenv("SERVICE_HOST_NAME");
    const char* fdText = std::getenv("SERVICE_HOST_FD");
    const SERVICE_TABLE_ENTRY* entry = nullptr;
    if (nameText && table) {
        const std::u16string name = base::utf8_to_utf16(nameText);
        // The table ends at the first entry without a name or a function. There is no early exit,
        // so of several matching entries the last one is used.
        for (const SERVICE_TABLE_ENTRY* e = table; e->lpServiceName && e->lpServiceProc; ++e)
            if (SameNameCaseBlind(e->lpServiceName, name)) entry = e;
    }
    const auto fdNumber = fdText ? ParseNumber(fdText) : std::nullopt;
    int type = 0;
    socklen_t length = sizeof type;
    // The number comes from the environment, so it is checked before use: 0 to 2 are the standard
    // streams, and the socket type must be that of the channel. A program started by hand, without
    // a host, fails here.
    if (!entry || !fdNumber || *fdNumber < 3 || *fdNumber > 1000000 ||
        ::getsockopt(static_cast<int>(*fdNumber), SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
        type != SOCK_SEQPACKET) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return false;
    }
    const int fd = static_cast<int>(*fdNumber);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Nothing the service starts inherits the channel's names.
    ::unsetenv("SERVICE_HOST_NAME");
    ::unsetenv("SERVICE_HOST_FD");
    // Owns the descriptor from here on and closes it on each return path below.
    Fd channel(fd);

    std::optional<std::string> args;
    if (SendPacket(fd, "HELLO") && WaitReadable(fd, Scaled(30))) args = ReceivePacket(fd);
    // The length 5 is given because the literal would otherwise end before its NUL.
    if (!args || args->rfind(std::string("ARGS\0", 5), 0) != 0) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return false;
    }
    std::vector<std::u16string> argvText;
    // The bound includes the end of the text so that an empty last argument is kept. With ARGS,
    // NUL, svc, NUL the size is 9: the first pass takes svc and moves to 9, the second adds an
    // empty string and moves to 10.
    for (std::size_t at = 5; at <= args->size();) {
        std::size_t end = args->find('\0', at);
        if (end == std::string::npos) end = args->size();
        argvText.push_back(base::utf8_to_utf16(std::string_view(*args).substr(at, end - at)));
        at = end + 1;
    }
    if (argvText.empty()) argvText.push_back(entry->lpServiceName);
    // Argument 0 is the name as the table spells it, not as the host sent it.
    argvText[0] = entry->lpServiceName;
    // These point into the strings of argvText, which therefore must not change or go away until
    // the worker has been joined. The closing null is not included in the count passed to the
    // service main.
    std::vector<char16_t*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    {
        // Must happen before the worker starts, because the service main registers its handler and
        // reports its status through this object.
        std::lock_guard<std::mutex> guard(g_dispatcher.mutex);
        g_dispatcher.active = true;
        g_dispatcher.fd = fd;
        g_dispatcher.name = entry->lpServiceName;
        g_dispatcher.handler = nullptr;
    }
    int done[2];
    if (::pipe2(done, O_CLOEXEC) != 0) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        std::lock_guard<std::mutex> guard(g_dispatcher.mutex);
        g_dispatcher.active = false;
        return false;
    }
    Fd doneRead(done[0]), doneWrite(done[1]);
    const LPSERVICE_MAIN_FUNCTION main = entry->lpServiceProc;
    // Captures locals by reference, which works because the function joins the thread before it
    // returns. The byte written at the end wakes the poll below.
    std::thread worker([&] {
        main(static_cast<DWORD>(argvText.size()), argv.data());
        const char c = 'd';
        [[maybe_unused]] const ssize_t n = ::write(doneWrite.fd, &c, 1);
    });
    bool channelOpen = true;
    while (true) {
        pollfd fds[2] = {{doneRead.fd, POLLIN, 0}, {fd, POLLIN, 0}};
        // No time-out: either the worker finishes or the channel has something. A closed channel
        // is left out, or its hang-up would wake poll again and again.
        const int r = ::poll(fds, channelOpen ? 2 : 1, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Checked first: once the service main has returned, controls still waiting are not
        // delivered.
        if (fds[0].revents) break;
        if (!channelOpen || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const auto packet = ReceivePacket(fd);
        LPHANDLER_FUNCTION handler;
        {
            // The handler is copied under the lock but called without it. Handlers usually call
            // SetServiceStatus, which takes the same mutex and would otherwise block forever.
            std::lock_guard<std::mutex> guard(g_dispatcher.mutex);
            handler = g_dispatcher.handler;
        }
        if (!packet) {
            channelOpen = false;  // the host is gone: that is a stop
            if (handler) handler(SERVICE_CONTROL_STOP);
            continue;
        }
        if (packet->rfind("CTRL ", 0) == 0) {
            if (const auto control = ParseNumber(std::string_view(*packet).substr(5))) {
                // HANDLED goes out only after the handler has returned, so any status it sent is
                // ahead of it in the channel. It is sent without a registered handler too, so the
                // host does not wait in vain.
                if (handler) handler(*control);
                std::lock_guard<std::mutex> guard(g_dispatcher.mutex);
                SendPacket(fd, "HANDLED " + std::to_string(*control));
            }
        }
    }
    // Also reached when poll fails; the function then still waits for the service main to return.
    worker.join();
    std::lock_guard<std::mutex> guard(g_dispatcher.mutex);
    // Cleared before the channel closes, so a service thread that is still running gets
    // ERROR_INVALID_HANDLE instead of writing to a closed or reused descriptor.
    g_dispatcher.active = false;
    g_dispatcher.fd = -1;
    g_dispatcher.handler = nullptr;
    return true;
}

// Works only while the dispatcher is active and for the service it is running, compared without
// regard to ASCII case. A second call replaces the handler, and the next control uses the new one.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char16_t* serviceName, LPHANDLER_FUNCTION handler) {
    std::lock_guard<std::mutex> guard(g_dispatcher.mutex);
    if (!g_dispatcher.active) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return nullptr;
    }
    if (!serviceName || !SameNameCaseBlind(serviceName, g_dispatcher.name) || !handler) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    g_dispatcher.handler = handler;
    // Only a token: SetServiceStatus compares the address and does not read through it as this
    // type.
    return reinterpret_cast<ServiceStatusObject*>(&g_dispatcher);
}

// May be called from any thread of the service; the mutex keeps the descriptor valid during the
// send. It returns once the packet is sent, without waiting for the host to read it.
bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
    std::lock_guard<std::mutex> guard(g_dispatcher.mutex);
    if (handle != reinterpret_cast<ServiceStatusObject*>(&g_dispatcher) || !g_dispatcher.active || !status) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (!SendPacket(g_dispatcher.fd, "STATUS " + StatusText(*status))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

}  // namespace win
