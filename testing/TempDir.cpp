/*
 * Gives tests self-removing folders, file helpers, scoped environment changes, and copies of files
 * that a process of another user can open. The copies share one folder per process, made on the
 * first request and kept until exit; a program in ELF format also brings along the libraries other
 * users cannot read. Access is judged from the mode bits for others rather than by trying it,
 * because a test running as root would get through regardless.
 */
#include "TempDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "Loopback.h"

namespace testing_support {

TempDir::TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/suite-test-XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern holds the real path afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(std::string_view name, std::string_view content) const {
    auto p = path_ / name;
    // The name may contain subfolders, as in "a/b.txt"; they are made first.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), std::streamsize(content.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
    return p.string();
}

bool reachable_by_others(const std::filesystem::path& dir) {
    std::error_code ec;
    const std::filesystem::path whole = std::filesystem::absolute(dir, ec);
    if (ec) return false;
    std::filesystem::path p;
    // For /tmp/x this checks /, /tmp and /tmp/x: one folder without the search bit for others
    // shuts off everything below it.
    for (const auto& part : whole) {
        p /= part;
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0) return false;
    }
    return true;
}

namespace {

// Whether every user may read the file and reach its folder.
bool readable_by_others(const std::filesystem::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0 && reachable_by_others(file.parent_path());
}

// The folder of the copies: made on first use, removed at the end by the
// process that made it (not by a child that forked off and exits).
class OtherUserFolder {
public:
    static OtherUserFolder& get() {
        static OtherUserFolder folder;
        return folder;
    }
    ~OtherUserFolder() {
        if (path_.empty() || ::getpid() != owner_) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    OtherUserCopy copy(const std::string& file) {
        std::lock_guard g(lock_);
        if (path_.empty()) make();
        // Keyed by the path text as given: a repeated request returns the first copy, even if the
        // file has changed since.
        if (auto it = copies_.find(file); it != copies_.end()) return {it->second, path_};
        const std::string copied = place(file, std::filesystem::path(file).filename().string());
        copies_.emplace(file, copied);
        if (is_elf(file)) copy_libraries(file);
        return {copied, path_};
    }

private:
    void make() {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = tmp && *tmp ? tmp : "/tmp";
        // A private TMPDIR would hide the copies however open their own folder is.
        if (!reachable_by_others(base)) base = "/tmp";
        std::string pattern = base + "/suite-other-users-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed in " + base);
        // mkdtemp creates the folder with mode 0700, closed to others until this call.
        if (::chmod(pattern.c_str(), 0755) != 0) throw std::runtime_error("cannot open " + pattern + " to other users");
        // Set only once the folder is open, so after a failure the next request tries again.
        path_ = pattern;
        owner_ = ::getpid();
    }

    // Copies `file` as `name` into the folder (or a numbered folder below it
    // when the name is taken already); the copy's path.
    std::string place(const std::string& file, const std::string& name) {
        std::filesystem::path dest = std::filesystem::path(path_) / name;
        // A second "tool" lands in 1/tool and a third in 2/tool, since each round tests the next
        // numbered folder.
        for (int n = 1; std::filesystem::exists(dest); ++n) {
            const std::filesystem::path sub = std::filesystem::path(path_) / std::to_string(n);
            std::filesystem::create_directory(sub);
            ::chmod(sub.c_str(), 0755);
            dest = sub / name;
        }
        std::filesystem::copy_file(file, dest);
        // copy_file carries over the source's permissions, which may exclude other users.
        if (::chmod(dest.c_str(), 0755) != 0) throw std::runtime_error("cannot open " + dest.string() + " to other users");
        return dest.string();
    }

    static bool is_elf(const std::string& file) {
        char magic[4] = {};
        std::ifstream in(file, std::ios::binary);
        in.read(magic, sizeof magic);
        // The literal is split because "\x7fE" would read the E as another hex digit. A file
        // shorter than four bytes fails the read and counts as not ELF.
        return in && std::string_view(magic, 4) == "\x7f" "ELF";
    }

    // The libraries the program loads that other users cannot read, under
    // the names it asks for, beside it in the folder's top (LD_LIBRARY_PATH).
    void copy_libraries(const std::string& program) {
        const RunResult r = run_program("/usr/bin/ldd", {program}, {}, std::chrono::seconds(60));
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            const size_t arrow = line.find(" => ");
            if (arrow == std::string::npos) continue;
            const size_t begin = line.find_first_not_of(" \t");
            const std::string name = line.substr(begin, arrow - begin);
            std::string resolved = line.substr(arrow + 4);
            resolved = resolved.substr(0, resolved.find(" ("));
            // A line "libx.so => /b/libx.so (0x7f00)" yields the name libx.so and the path
            // /b/libx.so; "not found" does not start with a slash and is skipped.
            if (resolved.empty() || resolved.front() != '/' || readable_by_others(resolved)) continue;
            // The first library copied under a name serves later programs too.
            if (libraries_.insert(name).second) {
                const std::filesystem::path dest = std::filesystem::path(path_) / name;
                std::filesystem::copy_file(resolved, dest, std::filesystem::copy_options::overwrite_existing);
                ::chmod(dest.c_str(), 0755);
            }
        }
    }

    // Held for the whole of copy(), so it guards the folder's creation and both tables below.
    std::mutex lock_;
    std::string path_;
    pid_t owner_ = 0;
    std::map<std::string, std::string> copies_;
    std::set<std::string> libraries_;
};

}  // namespace

OtherUserCopy copy_for_other_users(const std::string& file) { return OtherUserFolder::get().copy(file); }

// A file that cannot be opened gives "", the same as an empty one.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    // The old text is copied before the change, since setenv may invalidate getenv's pointer.
    // had_old_ tells a variable that was unset from one that was empty.
    if (const char* old = std::getenv(name_.c_str())) {
        had_old_ = true;
        old_ = old;
    }
    if (value)
        ::setenv(name_.c_str(), value, 1);
    else
        ::unsetenv(name_.c_str());
}

// Objects on the same name must end in reverse order of creation, or an outer value is restored
// too early.
ScopedEnv::~ScopedEnv() {
    if (had_old_)
        ::setenv(name_.c_str(), old_.c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

}  // namespace testing_support
