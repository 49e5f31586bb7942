/*
 * Turns a catalogue name, a key and parameters into finished text. BuildMessage and BuildResource
 * differ in the file ending they hand to build, which asks lookup for the text, falls back to the
 * default, and then fills in the parameters. lookup keeps each catalogue it has searched for,
 * found or not, in a process-wide cache guarded by one mutex.
 */
#include "KVXMsgCatalog.h"

#include <cstdlib>
#include <filesystem>
#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "CatalogueFile.h"
#include "RegularFile.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> search_folders() {
    std::vector<std::string> folders;
    if (const char* path = std::getenv("KVX_MSG_PATH"); path && *path) {
        std::string_view p(path);
        size_t start = 0;
        // Empty entries are skipped rather than read as the current folder: "/a::/b" gives "/a"
        // and "/b".
        while (start <= p.size()) {
            size_t end = p.find(':', start);
            if (end == std::string_view::npos) end = p.size();
            if (end > start) folders.emplace_back(p.substr(start, end - start));
            start = end + 1;
        }
    }
    std::error_code ec;
    // If the link cannot be read, only the folders from the variable are searched.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        folders.push_back((exe.parent_path() / "msg").string());
        folders.push_back((exe.parent_path() / ".." / "share" / "kvx" / "msg").string());
    }
    return folders;
}

// Loaded catalogues, by the search path they were looked up under, the name
// and the file ending; an empty optional remembers a catalogue not found.
struct Cache {
    std::mutex lock;
    std::map<std::tuple<std::string, std::string, std::string>, std::optional<base::CatalogueTexts>> loaded;
};

Cache& cache() {
    static Cache c;
    return c;
}

std::optional<std::string> lookup(std::string_view catalogue, std::string_view ending, std::string_view key) {
    if (!base::is_catalogue_name(catalogue)) return std::nullopt;
    const char* env = std::getenv("KVX_MSG_PATH");
    // The variable's value is part of the key, so changing it leads to a new search, while a file
    // edited after loading is not read again.
    auto id = std::make_tuple(std::string(env ? env : ""), std::string(catalogue), std::string(ending));
    auto& c = cache();
    // Held while files are read too, so two threads cannot load the same catalogue twice.
    std::lock_guard g(c.lock);
    auto it = c.loaded.find(id);
    if (it == c.loaded.end()) {
        std::optional<base::CatalogueTexts> texts;
        for (const auto& folder : search_folders()) {
            std::string file = folder + "/" + std::string(catalogue) + std::string(ending);
            texts = base::read_catalogue_file(file);
            // The first readable file wins whole; a key missing from it is not sought in later
            // folders.
            if (texts) break;
        }
        it = c.loaded.emplace(std::move(id), std::move(texts)).first;
    }
    if (!it->second) return std::nullopt;
    auto t = it->second->find(key);
    if (t == it->second->end()) return std::nullopt;
    return t->second;
}

KVXUnicodeString build(std::string_view catalogue, std::string_view ending, std::string_view key,
                       const KVXUnicodeString* parameters, int count, std::string_view defaultText) {
    std::vector<std::string> params;
    // A null array counts as no parameters, whatever the count says.
    for (int i = 0; parameters && i < count; ++i) params.push_back(parameters[i]);
    // Decided before lookup, so no catalogue is opened: key K with parameters a and b gives
    // "[K|a|b]".
    if (const char* show = std::getenv("KVX_MSG_SHOW_KEYS"); show && std::string_view(show) == "1") {
        std::string out = "[" + std::string(key);
        for (const auto& p : params) out += "|" + p;
        return KVXUnicodeString(out + "]");
    }
    std::optional<std::string> text = lookup(catalogue, ending, key);
    return KVXUnicodeString(base::catalogue_fill(text ? std::string_view(*text) : defaultText, params, false));
}

}  // namespace

KVXUnicodeString KVXMsgCatalog::BuildMessage(std::string_view catalogue, std::string_view key,
                                             const KVXUnicodeString* parameters, int parameterCount,
                                             std::string_view defaultText) {
    return build(catalogue, ".msg", key, parameters, parameterCount, defaultText);
}

KVXUnicodeString KVXRscCatalog::BuildResource(std::string_view catalogue, std::string_view key,
                                              const KVXUnicodeString* parameters, int parameterCount,
                                              std::string_view defaultText) {
    return build(catalogue, ".rsc", key, parameters, parameterCount, defaultText);
}
