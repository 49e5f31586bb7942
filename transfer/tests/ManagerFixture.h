// What the end-to-end tests of QRNTransferMngr share: a site's folders, a
// running manager on a loopback port it picks, the test client tmclient and
// raw connections from the test itself.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "Loopback.h"
#include "QRNTMMessage.h"
#include "QRNTransferCommon.h"
#include "TempDir.h"

namespace tm_fixture {

using namespace testing_support;
using namespace std::chrono_literals;

inline size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// The folders of one site: a user path with its administration folder and
// workspace-change script, and a temporary directory.
struct Site {
    TempDir dir;
    Site() {
        dir.write("user/admin/qrn_transfer_ch_ws.sh", "#!/bin/sh\n");
        std::filesystem::create_directories(dir.path() / "tmp");
    }
    std::string admin() const { return dir.str() + "/user/admin"; }
    std::string user() const { return dir.str() + "/user"; }
    std::string tmp() const { return dir.str() + "/tmp"; }
    // Writes an executable file of the site.
    std::string script(const std::string& name, const std::string& text) const {
        const std::string path = dir.write(name, text);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }
    EnvChanges env(const EnvChanges& extra = {}) const {
        EnvChanges e = {{"QRN_PATH", "/prod"},
                        {"QRN_USER_PATH", dir.str() + "/user"},
                        {"QRN_TMP", dir.str() + "/tmp"},
                        {"QRN_TM_LISTEN_ADDRESS", "127.0.0.1"},
                        {"QRN_TM_TICK_MS", "100"},
                        {"QRN_DEBUG", std::nullopt},
                        {"QRN_DEBUG_PATH", std::nullopt},
                        {"SYSTEMDRIVE", std::nullopt},
                        {"SystemRoot", std::nullopt}};
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }
};

// A running manager (the port search unless the arguments give -port). It
// runs with -verb: its port is logged before it listens, and "Server ready"
// says that it does.
struct Manager {
    std::unique_ptr<ChildProcess> proc;
    int port = -1;
    Manager(const Site& site, std::vector<std::string> args = {}, const EnvChanges& extra = {},
            const std::string& workdir = {}) {
        if (std::find(args.begin(), args.end(), "-verb") == args.end()) args.push_back("-verb");
        proc = std::make_unique<ChildProcess>(QRNTM_PROGRAM, args, site.env(extra), workdir);
        // A start may take long on a loaded machine (each authorized command
        // is resolved by a program of its own).
        if (auto p = proc->read_port("Port = ", 90s)) port = *p;
        if (!proc->wait_for("Server ready\n", 90s)) port = -1;
    }
    // A failed test shows the end of what the manager wrote: why it stopped
    // or refused is there.
    ~Manager() {
        if (!proc || !::testing::Test::HasFailure()) return;
        proc->wait_exit(100ms);
        auto tail = [](const std::string& text) {
            return text.size() > 4000 ? "[...]" + text.substr(text.size() - 4000) : text;
        };
        std::printf("The manager's output:\n%s\nIts errors:\n%s\n", tail(proc->out()).c_str(),
                    tail(proc->err()).c_str());
        std::fflush(stdout);
    }
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    // Waits for a text in the standard output (or error) after `from`.
    bool saw(const std::string& text, bool in_err = false, size_t from = 0) {
        return proc->wait_for(text, 20s, in_err, from);
    }
    const std::string& out() const { return proc->out(); }
    const std::string& err() const { return proc->err(); }
    // Takes in what the manager wrote, so that a long run of requests never
    // fills its output pipe.
    void drain() { proc->wait_for("\x01never written\x01", 20ms); }
};

inline std::vector<std::string> client_args(int port, std::vector<std::string> args, const std::string& source = {}) {
    std::vector<std::string> all = {"-port", std::to_string(port), "-timeout", "20000"};
    if (!source.empty()) all.insert(all.end(), {"-source", source});
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

inline RunResult client(int port, const std::vector<std::string>& args, const std::string& source = {}) {
    return run_program(TMCLIENT_PROGRAM, client_args(port, args, source), {}, 60s);
}

inline std::unique_ptr<ChildProcess> client_in_background(int port, const std::vector<std::string>& args) {
    return std::make_unique<ChildProcess>(TMCLIENT_PROGRAM, client_args(port, args));
}

inline void stop(Manager& m) {
    RunResult r = client(m.port, {"MSG_STOP", "-no-reply"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(m.proc->wait_exit(20s), 0);
}

// A raw connection from this process, with the message code.
struct Connection {
    int sock = -1;
    explicit Connection(int port) {
        sock = connect_loopback(port);
        qrn_set_io_timeout(20000);
    }
    ~Connection() {
        if (sock >= 0) ::close(sock);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    qrntm::MessagePtr read() { return qrntm::get_message(sock, false); }
    bool send(int type, const std::string& text, const std::string& id = {}) {
        qrntm::MessagePtr m = qrntm::new_text_message(type, qrntm::ROUTE_NONE, text);
        m->socket = sock;
        if (!id.empty()) m->client_id = id;
        return qrntm::send_message(*m, false) == 0;
    }
    // true when the manager closes the connection without sending anything.
    bool closed_silently() {
        std::string got;
        return read_some(sock, got, 20s) == 0 && got.empty();
    }
};

// One request on a connection of its own: the reply (nullptr when none came).
inline qrntm::MessagePtr request(int port, int type, const std::string& text, const std::string& id) {
    Connection c(port);
    if (c.sock < 0 || !c.read() || !c.send(type, text, id)) return nullptr;
    return c.read();
}

}  // namespace tm_fixture
