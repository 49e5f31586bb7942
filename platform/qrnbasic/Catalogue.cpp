/*
 * Finds message texts by catalogue and key, and fills in their parameters. catalogue_format gets
 * the raw text from catalogue_text, which on the first request for a catalogue reads its file from
 * the first folder of search_dirs that yields one. Loaded catalogues and the explicit folder share
 * one object and one mutex, which is held during the file reading as well.
 */
#include "Catalogue.h"

#include "CatalogueFile.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <unistd.h>

#ifndef QRNBASIC_SOURCE_MESSAGES
#define QRNBASIC_SOURCE_MESSAGES ""
#endif

namespace {

namespace fs = std::filesystem;

struct Catalogues {
    std::mutex lock;
    std::string explicit_dir;
    // Loaded catalogues by name; an empty optional remembers a catalogue not found.
    std::map<std::string, std::optional<std::map<std::string, std::string, std::less<>>>, std::less<>> loaded;
};

// Made on first use, so a lookup during the start-up of another static object works too.
Catalogues& catalogues() {
    static Catalogues c;
    return c;
}

std::string program_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path().string();
}

std::vector<std::string> search_dirs(const std::string& explicit_dir) {
    std::vector<std::string> dirs;
    if (!explicit_dir.empty()) dirs.push_back(explicit_dir);
    if (const char* env = std::getenv("QRN_MESSAGES"); env && *env) dirs.emplace_back(env);
    if (std::string exe = program_dir(); !exe.empty()) {
        dirs.push_back(exe + "/messages");
        dirs.push_back(exe + "/../share/qrn/messages");
    }
    // The macro is an empty text when the build does not set it; then no folder is added.
    if (*QRNBASIC_SOURCE_MESSAGES) dirs.emplace_back(QRNBASIC_SOURCE_MESSAGES);
    return dirs;
}

}  // namespace

void catalogue_set_dir(const std::string& dir) {
    auto& c = catalogues();
    std::lock_guard g(c.lock);
    c.explicit_dir = dir;
    // Remembered misses go as well, or a catalogue present only in the new folder would stay
    // unfound.
    c.loaded.clear();
}

std::optional<std::string> catalogue_text(std::string_view catalogue, std::string_view key) {
    auto& c = catalogues();
    std::lock_guard g(c.lock);
    auto it = c.loaded.find(catalogue);
    if (it == c.loaded.end()) {
        std::optional<std::map<std::string, std::string, std::less<>>> texts;
        // The name becomes part of a path, so it is checked before any folder is tried.
        if (base::is_catalogue_name(catalogue)) {
            for (const auto& dir : search_dirs(c.explicit_dir)) {
                texts = base::read_catalogue_file(dir + "/" + std::string(catalogue) + ".msg");
                if (texts) break;
            }
        }
        // A miss is stored like a hit. A file added later, or a change of QRN_MESSAGES, is
        // therefore not noticed for this name until catalogue_set_dir clears the map.
        it = c.loaded.emplace(std::string(catalogue), std::move(texts)).first;
    }
    if (!it->second) return std::nullopt;
    auto t = it->second->find(key);
    if (t == it->second->end()) return std::nullopt;
    // Returned as a copy, since the map may be cleared once the lock is released.
    return t->second;
}

std::string catalogue_fill(std::string_view text, const std::vector<std::string>& params) {
    return base::catalogue_fill(text, params);
}

std::string catalogue_format(std::string_view catalogue, std::string_view key,
                             const std::vector<std::string>& params) {
    if (auto text = catalogue_text(catalogue, key)) return catalogue_fill(*text, params);
    std::string out = "[" + std::string(catalogue) + " " + std::string(key) + "]";
    for (const auto& p : params) out += " \"" + p + "\"";
    return out;
}
