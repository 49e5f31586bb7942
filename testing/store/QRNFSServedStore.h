// A store made and served by the file server program, for the tests of the
// offline tools: formatted with -format, served on 127.0.0.1 (port 0), filled
// with QRNPutVersion, and stopped again.
#pragma once

#include <memory>
#include <string>

#include "Loopback.h"

namespace store_test {

class ServedStore {
public:
    // The store's folders are root/data and root/files.
    ServedStore(const std::string& root, std::string server_program);
    ~ServedStore();

    const std::string& data() const { return data_; }
    const std::string& files() const { return files_; }
    int port() const { return port_; }
    bool running() const { return server_ != nullptr; }
    // The environment of the server (store folders, no trace, TZ=UTC).
    testing_support::EnvChanges env() const;

    // Each returns false with `error` set on failure.
    bool format(std::string& error);
    // Starts the server; its daemons wake every `tick_ms` milliseconds.
    bool start(std::string& error, const std::string& tick_ms = "20");
    // Puts `file` as version `content` of element `elem` through the server.
    bool put(const std::string& put_program, const std::string& file, const std::string& content,
             const std::string& elem, bool binary, std::string& error);
    // Waits until the incoming folder holds no archive (everything classified).
    bool wait_classified(std::string& error);
    // SIGTERM and a clean end.
    bool stop(std::string& error);
    // SIGKILL: the store is left as after a crash, its logs in the log file.
    void kill();

private:
    std::string data_, files_, program_;
    std::unique_ptr<testing_support::ChildProcess> server_;
    int port_ = 0;
};

// Copies a stopped store's folders (root/data, root/files) to another root.
void copy_store(const std::string& from_root, const std::string& to_root);

// What a stopped store's tables hold, as store_check::dump prints them, or
// "cannot dump: ..." when it cannot be read.
std::string dump_text(const std::string& data, const std::string& files);

}  // namespace store_test
