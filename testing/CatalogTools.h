// Runs of the catalog tools in a temporary folder: the builder and the
// start-up export with the message keys shown, KVXGraphicPath on a folder
// "prereq" of their own, and no operation made to fail unless a test asks.
#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Loopback.h"
#include "TempDir.h"

namespace testing_support {

class CatalogTools {
public:
    CatalogTools(std::string builder, std::string exporter = {})
        : builder_(std::move(builder)), exporter_(std::move(exporter)) {
        dir.write("prereq/.keep", "");
    }

    TempDir dir;

    std::string prereqDir() const { return dir.file("prereq"); }

    EnvChanges env(const EnvChanges& extra = {}) const {
        EnvChanges e{{"KVX_MSG_SHOW_KEYS", "1"},
                     {"KVXGraphicPath", prereqDir()},
                     {"KVXSPECS_FAIL", std::nullopt},
                     {"KVX_MSG_PATH", std::nullopt}};
        for (const auto& x : extra) e.push_back(x);
        return e;
    }
    RunResult build(const std::vector<std::string>& args, const EnvChanges& extra = {}) const {
        return run_program(builder_, args, env(extra), std::chrono::seconds(60), dir.str());
    }
    RunResult exportStartUps(const std::vector<std::string>& args, const EnvChanges& extra = {}) const {
        return run_program(exporter_, args, env(extra), std::chrono::seconds(60), dir.str());
    }
    // The same with a limit on the size of the files written.
    RunResult limited(const std::string& program, long bytes, const std::vector<std::string>& args) const {
        std::vector<std::string> a{"--fsize=" + std::to_string(bytes), program};
        a.insert(a.end(), args.begin(), args.end());
        return run_program("/usr/bin/prlimit", a, env(), std::chrono::seconds(60), dir.str());
    }
    const std::string& builder() const { return builder_; }
    const std::string& exporter() const { return exporter_; }

private:
    std::string builder_, exporter_;
};

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline bool has_line(const std::string& text, const std::string& line) {
    for (const auto& l : lines_of(text))
        if (l == line) return true;
    return false;
}

}  // namespace testing_support
