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
// it got none. `as_nobody` runs it as the user nobody (tests run as root).
std::optional<std::vector<std::string>> send_fields(int port, const std::vector<std::string>& fields,
                                                    bool as_nobody = false, const std::string& host = "127.0.0.1");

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

}  // namespace rollout_test
