// A fresh folder under $TMPDIR for one test, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testing_support {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::string str() const { return path_.string(); }
    // Path of a name inside the folder.
    std::string file(std::string_view name) const { return (path_ / name).string(); }
    // Writes a file inside the folder (creating its parents) and returns its path.
    std::string write(std::string_view name, std::string_view content) const;

private:
    std::filesystem::path path_;
};

// What a test runs as another local user (nobody, say) must lie where that
// user can reach it, and the build and the source tree may sit in a folder
// only their owner can enter. copy_for_other_users copies a file into one
// folder of the test program that every user can enter and read
// (mode 0755, in TMPDIR when every user can reach it, else in /tmp; removed
// when the program ends), once for each file. A program that loads
// libraries other users cannot read (those of the build) gets copies of them
// beside it: run it with LD_LIBRARY_PATH set to `folder`.
struct OtherUserCopy {
    std::string path;    // the copy, mode 0755
    std::string folder;  // the folder of the copies
};
OtherUserCopy copy_for_other_users(const std::string& file);

// Whether every user may enter `dir` and each folder above it.
bool reachable_by_others(const std::filesystem::path& dir);

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::string& path);

// Sets an environment variable for the life of the object, restoring the old value.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);  // nullptr unsets
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::string old_;
    bool had_old_ = false;
};

}  // namespace testing_support
