// QRNTransferMngr's options and its start-up environment. The input is
// NUL-separated words: the options, then, after a word "\x02", environment
// settings, each word's first byte choosing the variable and the rest its
// value ("@DIR@" in a value stands for a folder of the run that holds
// tmp/ and user/admin/qrn_transfer_ch_ws.sh). Options either fail or leave
// every field within its limit; an environment step that succeeds leaves
// folders that exist, in their normalised form, and times and shares in
// their ranges.
#include "FuzzSupport.h"
#include "QRNTMSettings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kVariables[] = {
    "QRN_DEBUG",         "QRN_PATH",     "QRN_DEBUG_PATH",        "QRN_TMP",          "SYSTEMDRIVE",
    "TMPDIR",            "QRN_USER_PATH", "QRN_TM_LISTEN_ADDRESS", "QRN_TM_TICK_MS",   "QRN_TM_RELAY_TIMEOUT",
    "QRN_TM_PEER_SHARE",
};

bool IsDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string dir = [] {
        fuzz_support::Dir().write("tmp/.keep", "");
        fuzz_support::Dir().write("user/admin/qrn_transfer_ch_ws.sh", "#!/bin/sh\n");
        fuzz_support::Dir().write("events/manager", "");
        // The manager's texts (the usage after each bad option) go to the
        // standard output; libFuzzer and the sanitizers write to the error
        // stream, which stays.
        if (std::FILE* null = std::freopen("/dev/null", "w", stdout); !null) std::abort();
        return fuzz_support::Dir().str();
    }();
    const std::string_view text = fuzz_support::Bytes(data, size);
    std::vector<std::string> args = {"QRNTransferMngr"};
    std::map<std::string, std::string> env;
    bool inEnvironment = false;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        std::string word(text.substr(start, end - start));
        start = end + 1;
        for (std::size_t at; (at = word.find("@DIR@")) != std::string::npos;) word.replace(at, 5, dir);
        if (!inEnvironment) {
            if (word == "\x02") {
                inEnvironment = true;
                continue;
            }
            args.push_back(std::move(word));
            continue;
        }
        if (word.empty()) continue;
        env[kVariables[static_cast<unsigned char>(word[0]) % std::size(kVariables)]] = word.substr(1);
    }
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);

    qrntm::Settings s;
    const qrntm::OptionsResult result = qrntm::parse_options(static_cast<int>(args.size()), argv.data(), s);
    if (result != qrntm::OptionsResult::run) return 0;
    if (s.port < 0 || s.port > 65535) std::abort();
    if (s.tmp_dir.size() > qrntm::TMP_DIR_LIMIT || s.cmdfile.size() > qrntm::FILE_OPTION_LIMIT ||
        s.ctrlfile.size() > qrntm::FILE_OPTION_LIMIT || s.eventmanager.size() > qrntm::FILE_OPTION_LIMIT)
        std::abort();

    const int rc = qrntm::load_environment(
        s,
        [&](const char* name) -> const char* {
            const auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        },
        4242);
    if (rc != 0) {
        if (rc != 5) std::abort();
        return 0;
    }
    if (s.tmp_dir.size() > qrntm::TMP_DIR_LIMIT || s.product_path.size() > qrntm::PRODUCT_PATH_LIMIT ||
        s.user_path.size() > qrntm::USER_PATH_LIMIT || s.admin_dir.size() > qrntm::ADMIN_DIR_LIMIT)
        std::abort();
    if (!IsDir(s.tmp_dir)) std::abort();
    for (const std::string* norm : {&s.tmp_dir_norm, &s.user_path_norm, &s.admin_dir_norm})
        if (norm->find('\\') != std::string::npos) std::abort();
    // Folders keep their case (a case-sensitive file system): only the
    // separators change.
    std::string expected = s.tmp_dir;
    std::replace(expected.begin(), expected.end(), '\\', '/');
    if (s.tmp_dir_norm != expected) std::abort();
    if (s.admin_dir != s.user_path + "/admin") std::abort();
    if (s.peer_share < 1 || s.peer_share > 100) std::abort();
    const qrntm::LoopTimes& t = s.times;
    if (t.wait_ms <= 0 || t.read_ms <= 0 || t.worker_ms <= 0 || t.retry_ms <= 0 || t.connect_ms <= 0 ||
        t.relay_ms <= 0)
        std::abort();
    return 0;
}
