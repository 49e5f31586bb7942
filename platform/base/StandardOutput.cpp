#include "StandardOutput.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

namespace {

// Descriptors 0 to 2 the program was started without are held by /dev/null
// opened for the opposite use, before anything else can open a file there.
struct StandardDescriptors {
    StandardDescriptors() {
        // In rising order, so each open takes the number being filled.
        for (int fd = 0; fd <= 2; ++fd) {
            if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
            const int held = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
            if (held >= 0 && held != fd) ::close(held);
        }
    }
};
const StandardDescriptors standard_descriptors;

std::string cause_of(int err) { return err ? std::strerror(err) : "an earlier write to it failed"; }

}  // namespace

std::string standard_output_failure() {
    bool failed = false;
    int err = 0;
    errno = 0;
    std::cout.flush();
    if (!std::cout.good()) {
        failed = true;
        err = errno;
    }
    if (std::ferror(stdout)) failed = true;
    errno = 0;
    if (std::fflush(stdout) != 0) {
        failed = true;
        if (!err) err = errno;
    }
    // The file's own flush on close: a duplicate is closed, so that descriptor
    // 1 still takes what destructors and exit handlers print.
    if (const int copy = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3); copy >= 0) {
        if (::close(copy) != 0 && errno != EINTR) {
            failed = true;
            if (!err) err = errno;
        }
    }
    if (!failed) return {};
    // An error flag from a write that failed earlier, with nothing left to
    // flush: a write of nothing names the cause where the descriptor still
    // refuses every write (a full device, a read-only or closed descriptor).
    if (!err && ::write(STDOUT_FILENO, "", 0) < 0) err = errno;
    // A write of nothing to a pipe succeeds even when its reader is gone; the
    // pipe itself tells that it has no reader left.
    if (!err) {
        struct stat st {};
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode) && ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR))
            err = EPIPE;
    }
    return cause_of(err);
}

int finish_standard_output(int code, int failure, std::string_view lead) {
    const std::string cause = standard_output_failure();
    if (cause.empty()) return code;
    std::string line(lead);
    line += "cannot write the standard output: " + cause + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return code != 0 ? code : failure;
}

}  // namespace base
