// A small file server for the client's tests: it speaks the version message
// set on 127.0.0.1 or the address it is given (a port of its own), keeps put versions in memory, and
// writes every message it receives into a log of one line each:
//   context VALUE | trans OP NAME | delete N NAMES... | get N NAMES... |
//   put N NAMES... | stat N NAMES... | header CONTENT ELEMENT BINARY SIZE |
//   data SIZE LENGTH LAST | status S | admin OP TEXT
// Knobs change what it answers, for the faults a server can make.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake {

struct Version {
    std::string element;
    uint32_t binary = 0;
    uint32_t time = 0;
    std::string plain;   // the data, decompressed by the fake
    std::string stream;  // the compressed stream as it came
};

enum class GetFault { None, Corrupt, LongerThanHeader, ShorterThanHeader, CloseInside, BadCrc };

class Server {
public:
    // Listens on `bind` (an address, 127.0.0.1 unless given).
    explicit Server(const char* bind = "127.0.0.1");
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return port_; }
    bool listening() const { return listener_ >= 0; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    std::vector<std::string> log();
    void clear_log();
    int accepted() const { return accepted_.load(); }
    int open_connections() const { return open_.load(); }

    std::map<std::string, Version> versions();
    void store(const std::string& content, const std::string& plain, uint32_t binary = 1);

    // Knobs, read as each message comes.
    std::atomic<int> protocol_version{6};
    std::atomic<int> delete_status{0};
    std::atomic<int> get_status{0};
    std::atomic<int> close_after_data{-1};  // put: close the connection after this many data blocks
    std::atomic<int> stat_extra_headers{0};
    std::atomic<int> get_fault{0};           // a GetFault
    std::atomic<int> admin_task_state{0};    // the task state of the record that operation 9 sends
    // After this many data blocks (received in a put, sent in a get) the
    // session stops until release(): a client stays inside its read of a
    // large file, or inside a version it is writing out.
    std::atomic<int> hold_at_data{-1};
    // SO_RCVBUF of each connection accepted from now on (0: the system's,
    // which grows to megabytes on loopback).
    std::atomic<int> receive_buffer{0};
    // Waits until a session holds (true), or `timeout` passes.
    bool wait_held(std::chrono::milliseconds timeout);
    void release();

private:
    struct Session;
    void accept_loop();
    void hold();
    void serve(Session* s);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> open_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::string> log_;
    std::map<std::string, Version> versions_;
    std::mutex hold_mu_;
    std::condition_variable hold_cv_;
    bool held_ = false, released_ = false;
    std::vector<std::unique_ptr<Session>> sessions_;

    friend void dispatch(void*, void*);
};

}  // namespace fake
