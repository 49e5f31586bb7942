// Helpers of the rollout client tests: the stand-in server (its script, its
// JSON-line log), free ports, the client run as a program from the
// installation tree, and the stand-in's `send` and `crypt` tools.
#pragma once

#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "Process.h"
#include "TempDir.h"

namespace rollout_test {

using namespace std::chrono_literals;

// One line of the stand-in's log.
struct Entry {
    double time = 0;
    std::string peer, kind, text, file, end;
    std::vector<std::string> fields;
    long long size = -1;
};

// Reads the log lines the stand-in writes (json.dumps of flat objects whose
// values are numbers, texts or lists of texts).
std::vector<Entry> parse_log(const std::string& text);

// A JSON text of a list of texts.
std::string json_list(const std::vector<std::string>& items);
std::string json_text(const std::string& s);

// The request word of a logged request: field 4 of a client message.
inline std::string word_of(const Entry& e) { return e.fields.size() > 3 ? e.fields[3] : std::string(); }

// A port nobody listens on at that moment on `address`.
int free_port(const char* address);

class StandIn {
public:
    // `script` is the JSON object of the stand-in; `port` 0 lets it choose.
    explicit StandIn(const std::string& script, int port = 0, const std::string& key = {});
    ~StandIn();
    int port() const { return port_; }
    std::vector<Entry> entries() const;
    std::vector<Entry> requests(const std::string& word) const;
    // Waits until `pred` holds for the log (true) or the limit passes.
    template <typename Pred>
    bool wait_until(Pred pred, std::chrono::milliseconds limit = 120s) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred(entries())) return true;
            std::this_thread::sleep_for(20ms);
        }
        return pred(entries());
    }
    bool wait_request(const std::string& word, size_t count = 1, std::chrono::milliseconds limit = 120s) const;
    void stop();
    const testing_support::TempDir& dir() const { return dir_; }

private:
    testing_support::TempDir dir_;
    std::string script_, log_;
    std::optional<testing_support::ChildProcess> server_;
    int port_ = 0;
};

// The stand-in's `send`: the answer's fields, one per line, or nullopt when
// it got none. `as_nobody` runs it as the user nobody (tests run as root),
// from a copy of the script that nobody can read (copy_for_other_users).
// A test that sends as nobody from a forked child that ends with _exit
// calls other_user_script() before the fork, so that the copy is this
// program's, removed at its end.
std::string other_user_script();
std::optional<std::vector<std::string>> send_fields(int port, const std::vector<std::string>& fields,
                                                    bool as_nobody = false, const std::string& host = "127.0.0.1");

// Connections to 127.0.0.1:port made from the local address `source`
// (127.0.0.5, say), sending nothing; closed when the object goes.
class SilentFrom {
public:
    SilentFrom(const char* source, int port, size_t count);
    ~SilentFrom();
    SilentFrom(const SilentFrom&) = delete;
    SilentFrom& operator=(const SilentFrom&) = delete;
    size_t opened() const { return fds_.size(); }
    // Connections the server has closed so far.
    size_t closed() const;

private:
    std::vector<int> fds_;
};

// A framed request as the daemon and the client's port read it: the
// 10-digit length, the fields joined with "|".
std::string framed(const std::vector<std::string>& fields);

// Sockets of a process (entries of /proc/PID/fd that are sockets).
size_t socket_count(pid_t pid);

// The stand-in's `crypt` of the parts with the key file.
std::string crypt(const std::string& key_file, const std::vector<std::string>& parts);

// A key file (0600) and a configuration file (0600) naming it, with an
// optional debug pair, in `dir`; returns the configuration's path.
std::string write_config(const testing_support::TempDir& dir, const std::string& debug_login = {},
                         const std::string& debug_password = {});
inline std::string key_file(const testing_support::TempDir& dir) { return dir.file("key.hex"); }

// RolloutClient run from the installation tree, its standard output in
// D/client.log, with the test hooks in its environment.
class ClientProgram {
public:
    ClientProgram(const testing_support::TempDir& dir, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {});
    ~ClientProgram();
    // The exit code, or nullopt when it did not end within the limit.
    std::optional<int> wait(std::chrono::milliseconds limit = 120s);
    std::string log() const;
    bool wait_log(const std::string& text, std::chrono::milliseconds limit = 120s) const;
    bool running() { return !process_.try_wait().has_value(); }

private:
    std::string log_;
    base::Process process_;
};

// Own host of the client in these tests.
inline constexpr const char* kOwnName = "myhost";
inline constexpr const char* kOwnAddress = "127.0.0.2";


// A stand-in script from request words to JSON lists of answers.
inline std::string script(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::string out = "{";
    for (size_t i = 0; i < rows.size(); ++i) out += (i ? ", " : "") + json_text(rows[i].first) + ": " + rows[i].second;
    return out + "}";
}

// A "WhatToDo" answer holding a sequence for this client, read_after for the verdict.
inline std::string sequence_answer(int port, const std::vector<std::string>& statements) {
    std::vector<std::string> fields{"RelSeqTest", "HOST " + std::string(kOwnName) + " NT " + std::to_string(port)};
    fields.insert(fields.end(), statements.begin(), statements.end());
    return "{\"answer\": " + json_list(fields) + ", \"read_after\": true}";
}

inline const std::string kAttached = "[{\"answer\": [\"Attached\", \"NT\", \"ID42\"], \"read_after\": true}]";
inline const std::string kCapture = "[{\"answer\": [\"ReadOk\"], \"capture\": true}]";

inline std::vector<std::string> client_args(const testing_support::TempDir& d, int serverPort, int basePort,
                                     const std::vector<std::string>& extra = {}) {
    std::vector<std::string> a{"-single",   "-host",     "127.0.0.1", "-port", std::to_string(serverPort),
                               "-logdirectory", d.str(), "-baseport", std::to_string(basePort), "-portrange",
                               "20",        "-logfile",  d.file("client.log")};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

inline std::vector<Entry> infocoms(const StandIn& s) { return s.requests("InfoCom"); }

// "name STATE" of every InfoCom report, in order.
inline std::vector<std::string> report_lines(const StandIn& s) {
    std::vector<std::string> out;
    for (const Entry& e : infocoms(s))
        if (e.fields.size() >= 6) out.push_back(e.fields[4] + " " + e.fields[5]);
    return out;
}

inline std::vector<Entry> captures(const StandIn& s) {
    std::vector<Entry> out;
    for (Entry& e : s.entries())
        if (e.kind == "capture") out.push_back(std::move(e));
    return out;
}

inline bool is_date(const std::string& d) {
    // "YYYY/MM/DD HH:MM:SS +hhmm"
    return d.size() == 25 && d[4] == '/' && d[7] == '/' && d[10] == ' ' && d[13] == ':' && d[19] == ' ';
}

inline size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}


}  // namespace rollout_test
