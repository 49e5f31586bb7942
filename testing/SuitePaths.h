// Where a test program (or a fuzz target) finds the build's programs and the
// source tree's fixtures. The build compiles in only paths relative to the
// build folder or to the source tree (cmake/Suite.cmake rewrites such
// definitions into calls of the two functions below), so that an object file
// is the same in every clone and ccache can share it; the folders themselves
// are found at run time: SUITE_BUILD_DIR and SUITE_SOURCE_DIR when set, else
// the build folder is the nearest folder above the running program that holds
// CMakeCache.txt, and the source tree is the one that cache names.
#pragma once

#ifdef __cplusplus

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

namespace suite_paths_detail {

struct Roots {
    std::string build;
    std::string source;
};

inline Roots find_roots() {
    namespace fs = std::filesystem;
    Roots r;
    if (const char* b = std::getenv("SUITE_BUILD_DIR"); b && *b) r.build = b;
    if (const char* s = std::getenv("SUITE_SOURCE_DIR"); s && *s) r.source = s;
    if (r.build.empty()) {
        std::error_code ec;
        fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
        for (; !ec && !dir.empty(); dir = dir.parent_path()) {
            if (fs::exists(dir / "CMakeCache.txt", ec)) {
                r.build = dir.string();
                break;
            }
            if (dir == dir.root_path()) break;
        }
    }
    if (r.source.empty() && !r.build.empty()) {
        std::ifstream cache(r.build + "/CMakeCache.txt");
        const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
        for (std::string line; std::getline(cache, line);) {
            if (line.rfind(key, 0) == 0) {
                r.source = line.substr(key.size());
                break;
            }
        }
    }
    return r;
}

// `rel` under `root`; an absolute `rel` stays as it is. A relative source
// file name as the compiler gives it (__FILE__ under a prefix map is relative
// to the source tree; under ccache's base folder, to the build folder) is
// found under whichever of the two holds it.
inline const char* resolve(bool build, const char* rel) {
    namespace fs = std::filesystem;
    static std::mutex lock;
    static std::deque<std::string> kept;  // stable storage for the returned texts
    static const Roots roots = find_roots();
    std::string path = rel ? rel : "";
    if (path.empty() || path.front() != '/') {
        const std::string& first = build ? roots.build : roots.source;
        const std::string& second = build ? roots.source : roots.build;
        fs::path p = (fs::path(first) / path).lexically_normal();
        std::error_code ec;
        if (!build && !fs::exists(p, ec) && !second.empty()) {
            fs::path q = (fs::path(second) / path).lexically_normal();
            if (fs::exists(q, ec)) p = q;
        }
        path = p.string();
    }
    std::lock_guard g(lock);
    return kept.emplace_back(std::move(path)).c_str();
}

}  // namespace suite_paths_detail

// A file or folder of the build, given relative to the build folder.
inline const char* suite_build_path(const char* rel) { return suite_paths_detail::resolve(true, rel); }

// A file or folder of the source tree, given relative to it (or a __FILE__).
inline const char* suite_source_path(const char* rel) { return suite_paths_detail::resolve(false, rel); }

#endif
