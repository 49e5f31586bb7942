#include "Catalogue.h"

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
    if (*QRNBASIC_SOURCE_MESSAGES) dirs.emplace_back(QRNBASIC_SOURCE_MESSAGES);
    return dirs;
}

bool is_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::string rtrim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    return s;
}

std::map<std::string, std::string, std::less<>> parse(std::istream& in) {
    std::map<std::string, std::string, std::less<>> texts;
    std::string line;
    std::string* last = nullptr;
    while (std::getline(in, line)) {
        line = rtrim(line);
        if (line.empty()) {
            last = nullptr;
            continue;
        }
        if (line[0] == '#') continue;
        if (line[0] == ' ' || line[0] == '\t') {
            size_t b = line.find_first_not_of(" \t");
            if (line[b] == '|') ++b;  // keeps the blanks that follow
            if (last) {
                last->push_back('\n');
                last->append(line, b, std::string::npos);
            }
            continue;
        }
        size_t k = 0;
        while (k < line.size() && is_key_char(line[k])) ++k;
        if (k == 0 || (k < line.size() && line[k] != ' ' && line[k] != '\t')) {
            last = nullptr;  // not an entry: ignored
            continue;
        }
        std::string key = line.substr(0, k);
        size_t b = line.find_first_not_of(" \t", k);
        auto [it, fresh] = texts.insert_or_assign(key, b == std::string::npos ? std::string() : line.substr(b));
        (void)fresh;
        last = &it->second;
    }
    return texts;
}

}  // namespace

void catalogue_set_dir(const std::string& dir) {
    auto& c = catalogues();
    std::lock_guard g(c.lock);
    c.explicit_dir = dir;
    c.loaded.clear();
}

std::optional<std::string> catalogue_text(std::string_view catalogue, std::string_view key) {
    auto& c = catalogues();
    std::lock_guard g(c.lock);
    auto it = c.loaded.find(catalogue);
    if (it == c.loaded.end()) {
        std::optional<std::map<std::string, std::string, std::less<>>> texts;
        bool safe_name = !catalogue.empty();
        for (char ch : catalogue) safe_name = safe_name && is_key_char(ch);
        if (safe_name) {
            for (const auto& dir : search_dirs(c.explicit_dir)) {
                std::ifstream in(dir + "/" + std::string(catalogue) + ".msg");
                if (in) {
                    texts = parse(in);
                    break;
                }
            }
        }
        it = c.loaded.emplace(std::string(catalogue), std::move(texts)).first;
    }
    if (!it->second) return std::nullopt;
    auto t = it->second->find(key);
    if (t == it->second->end()) return std::nullopt;
    return t->second;
}

std::string catalogue_fill(std::string_view text, const std::vector<std::string>& params) {
    std::string out;
    out.reserve(text.size());
    size_t next = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size()) {
            if (text[i + 1] == 's') {
                if (next < params.size()) out += params[next];
                ++next;
                ++i;
                continue;
            }
            if (text[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    // Parameters the text has no place for are kept, so that nothing is lost.
    for (; next < params.size(); ++next)
        if (!params[next].empty()) out += " (" + params[next] + ")";
    return out;
}

std::string catalogue_format(std::string_view catalogue, std::string_view key,
                             const std::vector<std::string>& params) {
    if (auto text = catalogue_text(catalogue, key)) return catalogue_fill(*text, params);
    std::string out = "[" + std::string(catalogue) + " " + std::string(key) + "]";
    for (const auto& p : params) out += " \"" + p + "\"";
    return out;
}
