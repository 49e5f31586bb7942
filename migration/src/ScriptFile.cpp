/*
 * Collects a script in a temporary file beside its target and renames it into place at the end, so
 * the name does not show a half-written script. A non-null stream marks a file as open; the ways
 * of ending it clear that pointer first or at once, which turns a later close into a no-op. Each
 * object also links itself into a process-wide list guarded by a mutex. The exit handler walks
 * that list, because std::exit does not destroy local objects and their files would otherwise stay
 * under the temporary name.
 */
#include "ScriptFile.h"

#include "StagedFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace migration {

namespace {

// The open files, as a list through the files themselves: nothing in it is
// destroyed before the handler that closes them at the program's end.
std::mutex registry_mutex;
ScriptFile* registry_head = nullptr;
bool registry_hooked = false;

void write_stderr(const std::string& text) { (void)!std::fwrite(text.data(), 1, text.size(), stderr); }

std::string folder_of(const std::string& name) {
    const auto slash = name.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return name.substr(0, slash);
}

}  // namespace

ScriptFile::ScriptFile(std::string name, int exit_code) : name_(std::move(name)), exit_code_(exit_code) {
    // Does not return, so the code after a check can count on it having passed. The object is not
    // in the list yet, so the exit handler will not clean up for it: a descriptor and temporary
    // file already made must be removed before the call.
    auto refuse = [&] {
        write_stderr("Impossible to open file \"" + name_ + "\" (in write mode)\n");
        std::exit(exit_code_);
    };
    struct stat st {};
    bool exists = false;
    if (name_.empty()) refuse();
    if (::lstat(name_.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) refuse();
        exists = true;
    } else if (errno != ENOENT) {
        refuse();
    }
    int fd = -1;
    // Only a name that is already taken (EEXIST) leads to another try, 100 at most; other errors
    // refuse at once.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        unsigned char r[6] = {};
        if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) refuse();
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::string suffix;
        // Each random byte picks one of 62 characters: 65 % 62 is 3, which gives 'D'.
        for (unsigned char b : r) suffix += alphabet[b % 62];
        temp_ = base::temporary_beside(name_, ".tmp" + suffix);
        fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) refuse();
    }
    if (fd < 0) refuse();
    // The rename will put a new file in the old one's place, so the old mode has to be copied
    // over; fchmod is not narrowed by the umask as the mode given to open is.
    if (exists && ::fchmod(fd, st.st_mode & 07777) != 0) {
        ::close(fd);
        ::unlink(temp_.c_str());
        refuse();
    }
    file_ = ::fdopen(fd, "w");
    if (!file_) {
        ::close(fd);
        ::unlink(temp_.c_str());
        refuse();
    }
    std::lock_guard<std::mutex> lock(registry_mutex);
    // The flag becomes true only when atexit accepted the handler, so after a refusal the next
    // file tries again.
    if (!registry_hooked) registry_hooked = std::atexit([] { ScriptFile::CloseAll(); }) == 0;
    next_ = registry_head;
    if (next_) next_->prev_ = this;
    registry_head = this;
}

ScriptFile::~ScriptFile() {
    // Must come before the lock: a failing Close calls std::exit, whose handler CloseAll takes the
    // same mutex and would wait for it forever.
    Close();
    std::lock_guard<std::mutex> lock(registry_mutex);
    if (prev_)
        prev_->next_ = next_;
    else if (registry_head == this)
        registry_head = next_;
    if (next_) next_->prev_ = prev_;
}

// The stream is cleared before std::exit, so that CloseAll skips this file and does not rename a
// partial script into place.
void ScriptFile::Fail(int error) {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    ::unlink(temp_.c_str());
    write_stderr("Impossible to write file \"" + name_ + "\" : " + std::strerror(error) + "\n");
    std::exit(exit_code_);
}

void ScriptFile::Write(std::string_view text) {
    if (!file_ || text.empty()) return;
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) Fail(errno ? errno : EIO);
}

void ScriptFile::Flush() {
    if (file_ && std::fflush(file_) != 0) Fail(errno ? errno : EIO);
}

// Needs an open stream. The order matters: data is flushed and synced before the rename, so the
// name is not moved to content that has not reached the disk.
bool ScriptFile::Finish(int& error) {
    std::FILE* f = file_;
    file_ = nullptr;
    bool ok = std::fflush(f) == 0;
    if (!ok) error = errno;
    if (ok && ::fsync(fileno(f)) != 0) {
        ok = false;
        error = errno;
    }
    // Closed even after an earlier failure, to release the descriptor, but `error` then keeps the
    // first cause.
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temp_.c_str(), name_.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temp_.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself durable. A folder that cannot be opened is passed
    // over, and so is EINVAL, which fsync gives where syncing is not supported.
    const int dir = ::open(folder_of(name_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        if (::fsync(dir) != 0 && errno != EINVAL) {
            error = errno;
            ok = false;
        }
        ::close(dir);
    }
    return ok;
}

void ScriptFile::Close() {
    if (!file_) return;
    int error = EIO;
    if (!Finish(error)) {
        if (error == 0) error = EIO;
        write_stderr("Impossible to write file \"" + name_ + "\" : " + std::strerror(error) + "\n");
        std::exit(exit_code_);
    }
}

void ScriptFile::Abandon() noexcept {
    if (!file_) return;
    std::fclose(file_);
    file_ = nullptr;
    ::unlink(temp_.c_str());
}

void ScriptFile::CloseAll() noexcept {
    std::lock_guard<std::mutex> lock(registry_mutex);
    for (ScriptFile* f = registry_head; f; f = f->next_) {
        if (!f->file_) continue;
        int error = EIO;
        if (!f->Finish(error)) {
            write_stderr("Impossible to write file \"" + f->name_ + "\" : " + std::strerror(error ? error : EIO) + "\n");
            // The program is already inside its exit handlers, where a second std::exit is
            // undefined behaviour. ::_exit leaves at once and flushes no streams, hence the flush
            // by hand.
            std::fflush(stderr);
            ::_exit(f->exit_code_);
        }
    }
}

}  // namespace migration
