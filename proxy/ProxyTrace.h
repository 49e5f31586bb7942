// The proxy's two outputs on standard output: the levelled trace of the relay
// modes and the time-stamped log of the keep-alive engine. Both print only at
// or below the -debug level.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace proxy {

void SetTraceLevel(int level);
int TraceLevel();
// Where both outputs go (standard output unless a test says otherwise).
void SetTraceOutput(FILE* out);

// One trace line: "## " at level 0, 2 x level + 1 blanks above, then the
// texts (verbatim) and decimal integers in call order; the line ends with
// "\n" when the printer goes away. A printer above the level prints nothing.
class TracePrinter {
public:
    explicit TracePrinter(int level);
    ~TracePrinter();
    TracePrinter(const TracePrinter&) = delete;
    TracePrinter& operator=(const TracePrinter&) = delete;

    TracePrinter& operator<<(std::string_view text);
    TracePrinter& operator<<(const char* text) { return *this << std::string_view(text ? text : ""); }
    TracePrinter& operator<<(const std::string& text) { return *this << std::string_view(text); }
    TracePrinter& operator<<(int64_t value);
    TracePrinter& operator<<(int value) { return *this << static_cast<int64_t>(value); }
    TracePrinter& operator<<(long long value) { return *this << static_cast<int64_t>(value); }
    TracePrinter& operator<<(unsigned value) { return *this << static_cast<int64_t>(value); }
    TracePrinter& operator<<(char) = delete;  // bytes are traced as numbers: cast them

private:
    bool on_;
    std::string line_;
};

inline TracePrinter Trace(int level) { return TracePrinter(level); }

// Log types of the keep-alive engine.
enum LogType { LOG_E = 0, LOG_W = 1, LOG_I = 2, LOG_T = 3 };

// Microseconds since 1 January 1970; tests give their own clock.
using LogClock = std::function<int64_t()>;
void SetLogClock(LogClock clock);  // empty: the system clock

// The prefix "Www-dd-Mmm-yyyy hh:mm:ss.mmm <X> " (local time), then the
// message made from the format; standard output is flushed after it.
void LogMessage(int type, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A line of the keep-alive engine printed as it is, without the log prefix
// and whatever the level ("ACCEPTED error1", "ka_ask_open", ...).
void PrintPlain(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace proxy
