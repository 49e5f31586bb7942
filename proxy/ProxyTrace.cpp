/*
 * Builds the trace and log text and writes it to one shared stream, flushing after each line or
 * message. A trace line gathers in its printer and goes out when that is destroyed, while log and
 * plain messages are formatted straight to the stream. Level, stream and clock are globals that
 * the setters replace.
 */
#include "ProxyTrace.h"

#include <cstdarg>
#include <ctime>
#include <sys/time.h>

namespace proxy {

namespace {

int g_level = 0;
FILE* g_out = nullptr;
LogClock g_clock;

// Chosen at each call, so setting a null stream goes back to standard output.
FILE* out() { return g_out ? g_out : stdout; }

int64_t system_micros() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    // Widened before multiplying, so the product is computed in 64 bits.
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

}  // namespace

void SetTraceLevel(int level) { g_level = level; }
int TraceLevel() { return g_level; }
void SetTraceOutput(FILE* file) { g_out = file; }

// The level is compared once, here: a later SetTraceLevel does not change a printer already made.
TracePrinter::TracePrinter(int level) : on_(level <= g_level) {
    if (!on_) return;
    if (level <= 0)
        line_ = "## ";
    else
        line_.assign(static_cast<size_t>(2 * level + 1), ' ');
}

TracePrinter::~TracePrinter() {
    if (!on_) return;
    line_ += '\n';
    // Written by length, not as a format, so percent signs and zero bytes pass unchanged.
    std::fwrite(line_.data(), 1, line_.size(), out());
    std::fflush(out());
}

TracePrinter& TracePrinter::operator<<(std::string_view text) {
    if (on_) line_.append(text);
    return *this;
}

TracePrinter& TracePrinter::operator<<(int64_t value) {
    if (on_) line_ += std::to_string(value);
    return *this;
}

void SetLogClock(LogClock clock) { g_clock = std::move(clock); }

void LogMessage(int type, const char* format, ...) {
    if (type > g_level) return;
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static const char kLetters[] = {'E', 'W', 'I', 'T'};
    int64_t micros = g_clock ? g_clock() : system_micros();
    time_t seconds = static_cast<time_t>(micros / 1000000);
    // For example, 1234567 microseconds give second 1 and 234 milliseconds.
    int millis = static_cast<int>((micros % 1000000) / 1000);
    tm local{};
    ::localtime_r(&seconds, &local);
    // The range test keeps other types from indexing past the four letters.
    char letter = type >= 0 && type < 4 ? kLetters[type] : '?';
    FILE* f = out();
    std::fprintf(f, "%s-%.2d-%s-%.2d %.2d:%.2d:%.2d.%.3d <%c> ", kDays[local.tm_wday % 7], local.tm_mday,
                 kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, millis,
                 letter);
    va_list args;
    va_start(args, format);
    // No newline is added; the format must bring its own.
    std::vfprintf(f, format, args);
    va_end(args);
    std::fflush(f);
}

void PrintPlain(const char* format, ...) {
    FILE* f = out();
    va_list args;
    va_start(args, format);
    std::vfprintf(f, format, args);
    va_end(args);
    std::fflush(f);
}

}  // namespace proxy
