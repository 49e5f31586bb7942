// The command lines of the file-server tools that work on a store while no
// server runs: QRNVersionAdmin, QRNElementAdmin, QRNDirectoryAdmin,
// QRNArchiveAdmin, QRNLogAdmin and QRNFileServerImport, and the server
// address that QRNFileServerAdmin, QRNPutVersion, QRNGetVersion and
// QRNDeleteVersion read ("host:port"). The input's first byte chooses the
// tool; the rest is its arguments, separated by NUL bytes. Each run starts
// in a fresh folder holding two empty stores (data and files, imp_data and
// imp_files), an empty archive AAAAAAAA and a file "plain"; names stay
// inside it ("/" and ".." are turned into "_", but in a storage directory).
// Every tool answers 0 or 1, and the address reader a port from 1 to 65535
// and a host that fits its buffer.
#include "FuzzSupport.h"
#include "QRNAACommand.h"
#include "QRNDACommand.h"
#include "QRNEACommand.h"
#include "QRNFSFormat.h"
#include "QRNFSIImport.h"
#include "QRNLACommand.h"
#include "QRNPServer.h"
#include "QRNVACommand.h"
#include "qrnbasic.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Tool {
    const char* name;
    int (*main)(int, char**);
};
constexpr Tool kTools[] = {
    {"QRNVersionAdmin", va_main}, {"QRNElementAdmin", ea_main}, {"QRNDirectoryAdmin", da_main},
    {"QRNArchiveAdmin", aa_main}, {"QRNLogAdmin", la_main},     {"QRNFileServerImport", fsi_main},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path work = fuzz_support::Dir().path() / "work";
    static const fs::path home = fs::current_path();  // libFuzzer's relative paths

    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string> words;
    for (std::size_t start = 0; start < text.size() && words.size() < 64;) {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        words.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }

    const unsigned choice = data[0] % (std::size(kTools) + 1);
    if (choice == std::size(kTools)) {
        // The server address of the commands that talk to a running server.
        for (const std::string& w : words) {
            char host[PSRV_HOST_SIZE];
            std::memset(host, 'x', sizeof host);
            int port = -1;
            if (psrv_parse_address(w.c_str(), host, &port, __FILE__, __LINE__) >= 0) {
                if (port < 1 || port > 65535) std::abort();
                if (std::memchr(host, '\0', sizeof host) == nullptr) std::abort();
            }
            err_clear();
        }
        return 0;
    }

    // Two empty stores, made once by the server's -format and copied for
    // each run.
    static const fs::path store = [] {
        const fs::path t = fuzz_support::Dir().path() / "template";
        for (const char* d : {"data", "files", "imp_data", "imp_files"}) fs::create_directories(t / d);
        if (srv_format((t / "data").c_str(), (t / "files").c_str()) != 0 ||
            srv_format((t / "imp_data").c_str(), (t / "imp_files").c_str()) != 0)
            std::abort();
        err_clear();
        std::string archive = (t / "AAAAAAAA").string();
        std::string words[] = {"QRNArchiveAdmin", archive, "-format"};
        char* argv[] = {words[0].data(), words[1].data(), words[2].data(), nullptr};
        if (aa_main(3, argv) != 0) std::abort();
        std::ofstream(t / "plain", std::ios::binary) << "abc";
        return t;
    }();
    // libFuzzer's timer signal can cut a copy short (EINTR): copied again.
    std::error_code ec;
    for (int attempt = 0;; ++attempt) {
        fs::remove_all(work, ec);
        fs::copy(store, work, fs::copy_options::recursive, ec);
        if (!ec) break;
        if (attempt == 10) std::abort();
    }
    if (::chdir(work.c_str()) != 0) std::abort();

    std::vector<std::string> args = {kTools[choice].name};
    for (std::string w : words) {
        // A storage directory ("/++/++", the value of -dir or of the
        // directory tool's -remove) is a name within the store's folders;
        // any other "/" could name a file outside the run's folder.
        const bool storageDirectory = !args.empty() && (args.back() == "-dir" || args.back() == "-remove");
        for (char& c : w)
            if (c == '/' && !storageDirectory) c = '_';
        for (std::size_t at; (at = w.find("..")) != std::string::npos;) w.replace(at, 2, "__");
        args.push_back(std::move(w));
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = kTools[choice].main(static_cast<int>(args.size()), argv.data());
    err_clear();
    if (::chdir(home.c_str()) != 0) std::abort();
    if (rc != 0 && rc != 1) std::abort();
    return 0;
}
