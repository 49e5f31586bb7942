/*
 * Runs a scripted Python server and the RolloutClient program as child processes and lets tests
 * judge both by the files they write. The server's log is turned into entries by a small line
 * parser. The waiting functions keep no position in a log: they read the whole file again every 20
 * ms until the condition holds or the time is up. The same Python script also serves as a one-shot
 * tool that sends fields to a port or encrypts parts. The remaining helpers work on plain sockets,
 * /proc and the framing of requests.
 */
#include "RolloutTestSupport.h"

#include <arpa/inet.h>
#include <cstdio>
#include <filesystem>
#include <poll.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestTime.h"

namespace rollout_test {

using testing_support::ChildProcess;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

// A cursor over one log line. It holds the line by reference, so the line must outlive the parser.
// There is no support for nested objects.
struct Parser {
    const std::string& s;
    size_t i = 0;
    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    }
    // Skips blanks, then consumes `c` only if it comes next. After false the cursor still stands
    // on the unmatched character, so a caller can try another one.
    bool eat(char c) {
        ws();
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    std::string text() {
        std::string out;
        // Without an opening quote nothing but blanks is consumed and the result is empty, the
        // same as for an empty text.
        if (!eat('"')) return out;
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c != '\\') {
                out += c;
                continue;
            }
            char e = s[i++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                // Four hex digits become UTF-8. For example 00e9 takes the two-byte branch and
                // gives C3 A9, and 20ac takes the three-byte branch and gives E2 82 AC.
                unsigned v = static_cast<unsigned>(std::stoul(s.substr(i, 4), nullptr, 16));
                i += 4;
                if (v < 0x80) {
                    out += static_cast<char>(v);
                } else if (v < 0x800) {
                    out += static_cast<char>(0xC0 | (v >> 6));
                    out += static_cast<char>(0x80 | (v & 0x3F));
                } else {
                    out += static_cast<char>(0xE0 | (v >> 12));
                    out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (v & 0x3F));
                }
                break;
            }
            // An escaped quote, backslash or slash stands for itself.
            default: out += e;
            }
        }
        ++i;
        return out;
    }
    // Returns the raw characters up to the next comma or closing bracket, leaving the conversion
    // to the caller.
    std::string scalar() {
        ws();
        size_t start = i;
        while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
        return s.substr(start, i - start);
    }
};

}  // namespace

// Keys without a member in Entry are read past, and members whose key is absent keep their
// defaults. The order of the keys does not matter.
std::vector<Entry> parse_log(const std::string& all) {
    std::vector<Entry> out;
    std::istringstream lines(all);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line.back() != '}') continue;  // a line still being written
        Parser p{line};
        if (!p.eat('{')) continue;
        Entry e;
        // Each turn reads a key, a colon and a value, and goes on only after a comma. For an empty
        // object the missing colon ends the loop at once, and an entry of defaults is kept.
        while (true) {
            std::string key = p.text();
            if (!p.eat(':')) break;
            p.ws();
            // The first character of the value picks its reader. Numbers are converted only for
            // the two known keys, so true or null under another key cannot make std::stod throw.
            if (p.i < line.size() && line[p.i] == '"') {
                std::string v = p.text();
                if (key == "peer") e.peer = v;
                if (key == "kind") e.kind = v;
                if (key == "text") e.text = v;
                if (key == "file") e.file = v;
                if (key == "end") e.end = v;
            } else if (p.i < line.size() && line[p.i] == '[') {
                p.eat('[');
                std::vector<std::string> items;
                // The empty list is handled first, because the loop below reads at least one text
                // and would store an empty item for it.
                if (!p.eat(']')) {
                    do items.push_back(p.text());
                    while (p.eat(','));
                    p.eat(']');
                }
                if (key == "fields") e.fields = std::move(items);
            } else {
                std::string v = p.scalar();
                if (key == "time") e.time = std::stod(v);
                if (key == "size") e.size = std::stoll(v);
            }
            if (!p.eat(',')) break;
        }
        out.push_back(std::move(e));
    }
    return out;
}

// Only the quote and the backslash are escaped, so a"b becomes "a\"b". Other characters go out
// unchanged.
std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string json_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + json_text(items[i]);
    return out + "]";
}

// Binding with port 0 makes the kernel choose a port, which getsockname then reports. The socket
// is closed before the return, so another process may take the port before the caller does. The
// result is 0 when the address cannot be bound.
int free_port(const char* address) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return 0;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// `dir_` is declared first because the script and log paths are made from it. The constructor
// blocks until the server reports its port, at most 120 s, and port() stays 0 if it reports none.
StandIn::StandIn(const std::string& script, int port, const std::string& key)
    : script_(dir_.write("script.json", script)), log_(dir_.file("log.jsonl")) {
    std::vector<std::string> args{ROLLOUT_SERVER_PY, "serve", "--script", script_, "--log", log_, "--capture",
                                  dir_.str(), "--port", std::to_string(port)};
    if (!key.empty()) {
        args.push_back("--key");
        args.push_back(key);
    }
    server_.emplace("/usr/bin/python3", args);
    port_ = server_->read_port(120s).value_or(0);
}

StandIn::~StandIn() { stop(); }

// May be called by a test and again by the destructor: the reset makes the second call do nothing.
// The log stays readable afterwards, since the folder lives as long as the object.
void StandIn::stop() {
    if (!server_) return;
    server_->signal(SIGTERM);
    server_->wait_exit(20s);
    server_.reset();
}

std::vector<Entry> StandIn::entries() const { return parse_log(read_file(log_)); }

// An empty word selects every request. Otherwise the word may stand in the fourth field, as in
// client messages, or in the first field of a shorter one.
std::vector<Entry> StandIn::requests(const std::string& word) const {
    std::vector<Entry> out;
    for (Entry& e : entries())
        if (e.kind == "request" && (word.empty() || word_of(e) == word || (!e.fields.empty() && e.fields[0] == word)))
            out.push_back(std::move(e));
    return out;
}

// Waits for at least `count` requests, counted from the start of the log. The check after the loop
// catches one that came during the last sleep, and makes a limit of 0 still look once.
bool StandIn::wait_request(const std::string& word, size_t count, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (requests(word).size() >= count) return true;
        std::this_thread::sleep_for(20ms);
    }
    return requests(word).size() >= count;
}

std::string other_user_script() { return testing_support::copy_for_other_users(ROLLOUT_SERVER_PY).path; }

// Only the tool's exit status tells whether an answer came. Status 0 with no output gives an empty
// list, not nullopt.
std::optional<std::vector<std::string>> send_fields(int port, const std::vector<std::string>& fields, bool as_nobody,
                                                    const std::string& host) {
    std::vector<std::string> args;
    std::string program = "/usr/bin/python3";
    std::string tool = ROLLOUT_SERVER_PY;
    if (as_nobody) {
        program = "/usr/bin/setpriv";
        args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3"};
        tool = other_user_script();
    }
    // The answer comes when the program's loop next reads its port, which
    // may follow an exchange of its own with its server: on a busy machine
    // that wait stretches as every other, so its limit scales with the
    // build's.
    const auto answer_wait = testing_support::scaled(30s);
    args.insert(args.end(), {tool, "send", "--port", std::to_string(port), "--host", host, "--timeout",
                             std::to_string(answer_wait.count() / 1000.0), "--"});
    // The fields follow the "--", so that one starting with a dash is taken as data and not as an
    // option.
    args.insert(args.end(), fields.begin(), fields.end());
    // The outer limit is 90 s longer than the tool's own, so the tool can report its timeout
    // itself before it is stopped from here.
    auto r = testing_support::run_program(program, args, {}, answer_wait + 90s, as_nobody ? "/" : "");
    if (r.status != 0) {
        std::fprintf(stderr, "no answer to %s: %s\n", fields.empty() ? "" : fields.back().c_str(), r.err.c_str());
        return std::nullopt;
    }
    std::vector<std::string> out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) out.push_back(line);
    return out;
}

// Line ends after the tool's output are cut off, so the result can be put into a message as it is.
std::string crypt(const std::string& key, const std::vector<std::string>& parts) {
    std::vector<std::string> args{ROLLOUT_SERVER_PY, "crypt", "--key", key, "--"};
    args.insert(args.end(), parts.begin(), parts.end());
    auto r = testing_support::run_program("/usr/bin/python3", args, {}, 120s);
    std::string s = r.out;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

std::string write_config(const TempDir& dir, const std::string& debug_login, const std::string& debug_password) {
    std::string key = dir.write("key.hex", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n");
    ::chmod(key.c_str(), 0600);
    std::string text = "CryptKeyFile = " + key + "\n";
    if (!debug_login.empty()) text += "DebugLogin = " + debug_login + "\n";
    if (!debug_password.empty()) text += "DebugPassword = " + debug_password + "\n";
    std::string conf = dir.write("RolloutClient.conf", text);
    ::chmod(conf.c_str(), 0600);
    return conf;
}

ClientProgram::ClientProgram(const TempDir& dir, const std::vector<std::string>& args,
                             const std::vector<std::string>& env)
    : log_(dir.file("client.log")) {
    base::SpawnOptions o;
    o.argv.push_back(std::string(ROLLOUT_INSTALL_TREE) + "/code/bin/RolloutClient");
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    std::vector<std::string> e;
    // Inherited variables starting with ROLLOUT are dropped, so that settings of the machine
    // running the tests do not reach the client. The ones it needs are added below, the caller's
    // last.
    for (const std::string& v : base::current_environment()) {
        if (v.starts_with("ROLLOUT")) continue;
        e.push_back(v);
    }
    e.push_back(std::string("ROLLOUT_TEST_OWN_HOST=") + kOwnName + "," + kOwnAddress);
    e.push_back("ROLLOUTMANAGER_PATH=" + std::string(ROLLOUT_INSTALL_TREE));
    e.push_back("ROLLOUTCLIENT_CONFIG=" + write_config(dir));
    e.insert(e.end(), env.begin(), env.end());
    o.env = e;
    o.out = base::Redirect::file(log_, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    o.err_to_out = true;
    // The client gets its own process group, so that the destructor can kill it together with the
    // children it started, without hitting the test program.
    o.group = base::SpawnOptions::Group::NewGroup;
    process_ = base::Process::start(o);
}

ClientProgram::~ClientProgram() {
    if (process_.started() && !process_.ended()) {
        process_.signal_group(SIGKILL);
        process_.wait(20s);
    }
}

std::optional<int> ClientProgram::wait(std::chrono::milliseconds limit) { return process_.wait(limit); }

std::string ClientProgram::log() const { return read_file(log_); }

// Searches the whole log, so a text written before the call counts as well.
bool ClientProgram::wait_log(const std::string& text, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return log().find(text) != std::string::npos;
}

// Stops at the first connection that fails, so a test must compare opened() with the count it
// asked for.
SilentFrom::SilentFrom(const char* source, int port, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        // Binding before connecting fixes the source address the server sees; the port stays 0 and
        // is chosen by the kernel.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            break;
        }
        fds_.push_back(fd);
    }
}

SilentFrom::~SilentFrom() {
    for (int fd : fds_) ::close(fd);
}

size_t SilentFrom::closed() const {
    size_t n = 0;
    for (int fd : fds_) {
        pollfd p{fd, POLLIN, 0};
        char c;
        // The poll does not wait. Reading 0 bytes means the peer closed, and an error such as a
        // reset counts too. Peeking leaves waiting data in place, and a connection with such data
        // is not counted.
        if (::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0) ++n;
    }
    return n;
}

// A process that is gone gives 0 through the error code instead of an exception, and a descriptor
// closed while the folder is being read is skipped.
size_t socket_count(pid_t pid) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code ec2;
        const auto target = std::filesystem::read_symlink(e.path(), ec2);
        if (!ec2 && target.string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

// The length counts the bytes of the joined text without the ten digits: "a" and "bc" give
// 0000000004a|bc. The buffer holds the ten digits and the closing null.
std::string framed(const std::vector<std::string>& fields) {
    std::string text;
    for (const auto& f : fields) text += (text.empty() ? "" : "|") + f;
    char length[11];
    std::snprintf(length, sizeof length, "%010zu", text.size());
    return length + text;
}

}  // namespace rollout_test
