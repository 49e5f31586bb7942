/*
 * Replaces a target file through a randomly named sibling that is renamed over it at the end. Both
 * public create overloads go through create_with, which vets the target, opens the sibling and
 * hands names and descriptor to the object. Data then passes through write, and commit runs finish
 * itself when the descriptor is still open. A negative fd_ means closed for writing, while
 * committed_ tells the destructor whether the temporary name is still there to remove. Failures
 * come back as false or nullopt, with a text built from errno.
 */
#include "StagedFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

namespace {

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Reads errno at the moment of the call, so it has to come before any cleanup such as close or
// unlink, which may overwrite the cause.
std::string reason(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::string temporary_beside(const std::string& target, const std::string& suffix) {
    constexpr size_t kNameMax = 255;
    const size_t slash = target.rfind('/');
    const size_t name = slash == std::string::npos ? target.size() : target.size() - slash - 1;
    // The limit applies to the last path component only, not to the whole path. A 250-byte name
    // with the 12-byte suffix ".tmp0123abcd" would need 262 bytes, so the result is the folder
    // followed by ".tmp0123abcd" alone.
    if (name + suffix.size() <= kNameMax) return target + suffix;
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    return folder + "." + (suffix.empty() || suffix[0] != '.' ? suffix : suffix.substr(1));
}

bool sync_parent_folder(const std::string& path) {
    // A rename changes the folder's entries, not the file's data, so the folder itself is opened
    // and synced for the new name to survive a crash.
    int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

std::optional<StagedFile> StagedFile::create(const std::string& target, std::string& error) {
    return create_with(target, error, nullptr);
}

std::optional<StagedFile> StagedFile::create(const std::string& target, std::string& error, unsigned int mode) {
    return create_with(target, error, &mode);
}

std::optional<StagedFile> StagedFile::create_with(const std::string& target, std::string& error, const unsigned int* mode) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link fails the regular-file test below instead
    // of being judged by what it points to.
    bool exists = ::lstat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        error = "cannot write " + target + ": not a regular file";
        return std::nullopt;
    }
    // ENOENT alone means a new target; after any other failure it is unknown what stands there, so
    // nothing is created.
    if (!exists && errno != ENOENT) {
        error = reason("cannot write", target);
        return std::nullopt;
    }
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".tmp%08x", static_cast<unsigned>(random()));
        std::string temp = temporary_beside(target, suffix);
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode ? (*mode & 0777) : 0666);
        if (fd < 0) {
            // Only a name collision is worth another random suffix; any other error would most
            // likely recur and ends the attempt at once.
            if (errno == EEXIST) continue;
            error = reason("cannot create", temp);
            return std::nullopt;
        }
        // The umask may have narrowed the mode given to open: 0664 under umask 022 creates 0644,
        // and fchmod brings it back to 0664. A new target without a requested mode skips this and
        // keeps what open gave.
        if ((mode || exists) && ::fchmod(fd, mode ? static_cast<mode_t>(*mode & 07777) : (st.st_mode & 07777)) != 0) {
            error = reason("cannot set the mode of", temp);
            ::close(fd);
            ::unlink(temp.c_str());
            return std::nullopt;
        }
        return StagedFile(target, temp, fd);
    }
    error = "cannot create a temporary file beside " + target;
    return std::nullopt;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)), fd_(other.fd_), committed_(other.committed_) {
    // Without this both objects would close the same descriptor number, which by then might belong
    // to another file.
    other.fd_ = -1;
    other.committed_ = true;  // nothing left for the moved-from object to remove
}

StagedFile::~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

bool StagedFile::write(std::string_view bytes, std::string& error) {
    if (fd_ < 0) {
        error = "cannot write " + temp_ + ": closed";
        return false;
    }
    // The kernel may take fewer bytes than offered: if 4 of 10 are written, the view shrinks to
    // the last 6 and the loop goes on.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = reason("cannot write", temp_);
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool StagedFile::finish(std::string& error) {
    if (fd_ < 0) {
        error = "cannot sync " + temp_ + ": closed";
        return false;
    }
    bool ok = ::fdatasync(fd_) == 0;
    if (!ok) error = reason("cannot sync", temp_);
    // A close error is reported only when the sync succeeded, so the first cause stays in `error`.
    if (::close(fd_) != 0 && ok) {
        error = reason("cannot close", temp_);
        ok = false;
    }
    fd_ = -1;
    return ok;
}

bool StagedFile::commit(bool no_replace, std::string& error) {
    if (fd_ >= 0 && !finish(error)) return false;
    int r = no_replace ? ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE)
                       : ::rename(temp_.c_str(), target_.c_str());
    if (r != 0) {
        error = reason(errno == EEXIST ? "will not replace" : "cannot rename onto", target_);
        return false;
    }
    // Set before the folder sync because the rename has already happened: if that sync fails, the
    // caller gets false although the target holds the new content.
    committed_ = true;
    if (!sync_parent_folder(target_)) {
        error = reason("cannot sync the folder of", target_);
        return false;
    }
    return true;
}

}  // namespace base
