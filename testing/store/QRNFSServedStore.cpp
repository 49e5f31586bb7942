/*
 * Runs the file server program as a child process on a store under one root folder, so that a test
 * can fill the store and then look at it offline. The order is format, start, any number of puts,
 * wait_classified, then stop or kill; start keeps the port that put sends to. The child object
 * exists only from a successful start to the next stop or kill, and these two do nothing without
 * it. The copy and dump helpers work on folders alone.
 */
#include "QRNFSServedStore.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "QRNFSStoreCheck.h"

namespace store_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::EnvChanges;
using testing_support::RunResult;
using testing_support::run_program;

ServedStore::ServedStore(const std::string& root, std::string server_program)
    : data_(root + "/data"), files_(root + "/files"), program_(std::move(server_program)) {}

ServedStore::~ServedStore() { kill(); }

EnvChanges ServedStore::env() const {
    return {{"QRN_FS_DATA", data_},         {"QRN_FS_FILES", files_},          {"QRN_TRACE", std::nullopt},
            {"QRN_FS_CRASH", std::nullopt}, {"QRN_FS_DIRECT_IO", std::nullopt}, {"TZ", "UTC"}};
}

bool ServedStore::format(std::string& error) {
    fs::create_directories(data_);
    fs::create_directories(files_);
    RunResult r = run_program(program_, {"-format"}, env(), 120s);
    if (r.status != 0) error = "format: " + r.err;
    return r.status == 0;
}

bool ServedStore::start(std::string& error, const std::string& tick_ms) {
    EnvChanges e = env();
    e.push_back({"QRN_FS_TICK_MS", tick_ms});
    // Port 0 lets the system choose a free port, so stores served side by side do not collide;
    // read_port then tells which one it was.
    server_ = std::make_unique<ChildProcess>(program_, std::vector<std::string>{"-port", "0", "-bind", "127.0.0.1"}, e);
    std::optional<int> port = server_->read_port(180s);
    if (!port) {
        // The child's error text has to be taken before reset() destroys the child.
        error = "server: " + server_->err();
        server_.reset();
        return false;
    }
    port_ = *port;
    return true;
}

bool ServedStore::put(const std::string& put_program, const std::string& file, const std::string& content,
                      const std::string& elem, bool binary, std::string& error) {
    RunResult r = run_program(put_program, {file, content, elem, binary ? "y" : "n"},
                              {{"QRN_FILE_SERVER", "127.0.0.1:" + std::to_string(port_)}, {"QRN_TRACE", std::nullopt}},
                              120s);
    if (r.status != 0) error = "put " + content + ": " + r.err;
    return r.status == 0;
}

bool ServedStore::wait_classified(std::string& error) {
    const fs::path incoming = fs::path(files_) / "incoming";
    // 3600 rounds of 50 ms: about 180 seconds, plus the time of the scans.
    for (int i = 0; i < 3600; ++i) {
        bool empty = true;
        std::error_code ec;
        // With the error code, a folder that cannot be opened gives an empty range and so counts
        // as emptied. Subfolders do not hold up the wait.
        for (const auto& x : fs::directory_iterator(incoming, ec))
            if (x.is_regular_file()) empty = false;
        if (empty) return true;
        std::this_thread::sleep_for(50ms);
    }
    error = "the incoming folder was not emptied";
    return false;
}

bool ServedStore::stop(std::string& error) {
    if (!server_) return true;
    server_->signal(SIGTERM);
    std::optional<int> status = server_->wait_exit(180s);
    // An optional without a value is unequal to 0, so a missing exit status fails just as a
    // non-zero one does.
    const bool ok = status == 0;
    if (!ok) error = "stop: " + server_->err();
    server_.reset();
    return ok;
}

void ServedStore::kill() {
    if (!server_) return;
    server_->signal(SIGKILL);
    server_->wait_exit(60s);
    server_.reset();
}

void copy_store(const std::string& from_root, const std::string& to_root) {
    fs::create_directories(to_root);
    // Without an overwrite option fs::copy throws when a target file exists, so to_root must not
    // hold a store yet.
    fs::copy(from_root + "/data", to_root + "/data", fs::copy_options::recursive);
    fs::copy(from_root + "/files", to_root + "/files", fs::copy_options::recursive);
}

std::string dump_text(const std::string& data, const std::string& files) {
    store_check::Dump d;
    std::string error;
    if (!store_check::dump(data, files, d, error)) return "cannot dump: " + error;
    return d.versions + "--\n" + d.elements + "--\n" + d.deleted;
}

}  // namespace store_test
