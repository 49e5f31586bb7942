// Writing a file whole through a temporary name beside it.
//
// The temporary file is created new (O_EXCL|O_NOFOLLOW) in the target's
// folder, written and synced; commit renames it over the target and syncs the
// folder. Until then the target is untouched, and a staged file that is never
// committed is removed. A new target gets the mode a plain creation would give
// (0666 less the umask); a replaced one keeps its mode, unless the caller
// names the mode the file must have (a file that may hold secrets: 0600
// whatever stood there before). A target that exists
// and is not a regular file (a link, a folder, a device, a FIFO) is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

class StagedFile {
public:
    // Creates the temporary file for `target`; nullopt with `error` set when
    // that cannot be done.
    static std::optional<StagedFile> create(const std::string& target, std::string& error);
    // The same, the file getting exactly `mode` (the umask does not apply).
    static std::optional<StagedFile> create(const std::string& target, std::string& error, unsigned int mode);

    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    StagedFile(const StagedFile&) = delete;
    ~StagedFile();

    // Appends bytes; false with `error` set on a failed write.
    bool write(std::string_view bytes, std::string& error);
    // Syncs the data and closes the temporary file.
    bool finish(std::string& error);
    // Renames the finished file over the target (with `no_replace`, only when
    // the target does not exist: renameat2 RENAME_NOREPLACE) and syncs the
    // folder.
    bool commit(bool no_replace, std::string& error);

    const std::string& target() const noexcept { return target_; }
    const std::string& temporary() const noexcept { return temp_; }

private:
    static std::optional<StagedFile> create_with(const std::string& target, std::string& error, const unsigned int* mode);
    StagedFile(std::string target, std::string temp, int fd) : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
    std::string target_;
    std::string temp_;
    int fd_ = -1;
    bool committed_ = false;
};

// The name of a temporary file beside `target`: `target` + `suffix` where
// that fits in a folder entry (255 bytes), else a short name of its own in
// the same folder ("." + `suffix` without its leading dot), so that any name
// the folder takes can be written through a temporary one.
std::string temporary_beside(const std::string& target, const std::string& suffix);

// Syncs the folder that holds `path` (after a rename or a creation in it).
bool sync_parent_folder(const std::string& path);

}  // namespace base
