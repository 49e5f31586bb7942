/*
 * Formats the manager's texts and writes them to two descriptors. The printf-like functions build
 * the complete text first, then pass it through write_out or write_err to write_whole, which holds
 * one lock until the last byte is out. The debug and verbose switches are tested before any
 * formatting. A failed write to the standard output is remembered for output_failure.
 */
#include "QRNTMOutput.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/time.h>
#include <unistd.h>

#include "QRNFormat.h"

namespace qrntm {

namespace {

std::atomic<bool> debug_on{false};
std::atomic<bool> verbose_on{false};
std::atomic<int> out_fd{1};
std::atomic<int> err_fd{2};
// One lock serves both descriptors, so texts stay whole even when both lead to the same file or
// terminal.
std::mutex write_lock;
// The error of the first write to the standard output that failed; 0 while
// every write went through.
std::atomic<int> out_failure{0};

// The error that stopped the write, or 0 when all of it was written.
int write_whole(int fd, std::string_view text) {
    std::lock_guard g(write_lock);
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n > 0) {
            p += n;
            // A write may take only part of the text: if 60 of 100 bytes go out, the next round
            // sends the other 40, still under the lock.
            left -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A return of 0 sets no errno; reporting EIO ends the loop, which would otherwise
            // spin.
            return n < 0 ? errno : EIO;
        }
    }
    return 0;
}

std::string vformat(const char* format, va_list ap) { return qrn_vformat(format, ap); }

}  // namespace

void set_debug_trace(bool on) { debug_on = on; }
bool debug_trace() { return debug_on; }
void set_verbose(bool on) { verbose_on = on; }
bool verbose() { return verbose_on; }

void set_output_descriptors(int out, int err) {
    out_fd = out;
    err_fd = err;
}

// localtime_r fills a local structure, so concurrent callers share no buffer. The clock is read in
// whole seconds, so the fraction is 000000.
std::string log_time_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    ::localtime_r(&now, &t);
    return qrn_format("%04d/%02d/%02d %02d:%02d:%02d.%06d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                      t.tm_min, t.tm_sec, 0);
}

void write_out(std::string_view text) {
    if (const int err = write_whole(out_fd, text)) {
        int none = 0;
        // Stores the error only while the value is still 0, so later failures do not replace the
        // first one.
        out_failure.compare_exchange_strong(none, err);
    }
}
int output_failure() { return out_failure; }
// A failure here is dropped; output_failure covers the standard output alone.
void write_err(std::string_view text) { write_whole(err_fd, text); }

void log_message(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    // Stamp and text are joined before the write, so no other thread's text can come between them.
    // The caller supplies the line end.
    write_out(log_time_stamp() + " " + text);
}

void log_error(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    write_out(log_time_stamp() + " #ERR# " + text);
}

void debug_print(const char* format, ...) {
    // When the trace is off no text is formatted, though the caller's arguments are still
    // evaluated.
    if (!debug_on) return;
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    write_out(text);
}

void verbose_print(const char* format, ...) {
    if (!verbose_on) return;
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    write_out(text);
}

void plain_print(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    write_out(text);
}

void error_print(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    write_err(text);
}

void sys_perror(const char* text) {
    // Saved first, because building the text and writing it can change errno, and put back at the
    // end so that the caller can still examine it.
    const int err = errno;
    write_err(std::string(text ? text : "") + ": " + std::strerror(err) + "\n");
    errno = err;
}

}  // namespace qrntm
