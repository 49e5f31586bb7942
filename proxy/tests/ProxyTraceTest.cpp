/*
 * Checks the exact text of the trace and log printers by sending both to a temporary file and
 * reading it back. Output, level and clock are set through free functions and would outlast a
 * test, so the capturing object resets them when it goes away.
 */
#include "ProxyTrace.h"
#include "TempDir.h"

#include <ctime>
#include <gtest/gtest.h>

using namespace proxy;

namespace {

// Sends both outputs to a file for the life of the object.
class CapturedOutput {
public:
    CapturedOutput() : file_(std::fopen(dir_.file("out").c_str(), "w+")) { SetTraceOutput(file_); }
    ~CapturedOutput() {
        // Detached before the fclose() below, so that no printer is left with a closed file.
        SetTraceOutput(nullptr);
        SetTraceLevel(0);
        SetLogClock({});
        std::fclose(file_);
    }
    std::string text() {
        std::fflush(file_);
        return testing_support::read_file(dir_.file("out"));
    }

private:
    // Must stay declared before file_, whose initializer opens a file in it.
    testing_support::TempDir dir_;
    FILE* file_;
};

}  // namespace

TEST(ProxyTrace, PrefixesLevelsAndMutedPrinters) {
    CapturedOutput out;
    SetTraceLevel(2);
    Trace(0) << "## Bad arguments";
    Trace(1) << "Bind port " << 6000;
    Trace(2) << "status " << 90 << " size " << -1;
    Trace(3) << "never shown";
    Trace(2) << "%s %d are not formats";
    EXPECT_EQ(out.text(),
              "## ## Bad arguments\n"
              "   Bind port 6000\n"
              "     status 90 size -1\n"
              "     %s %d are not formats\n");
    SetTraceLevel(0);
    Trace(1) << "muted";
    EXPECT_EQ(out.text().find("muted"), std::string::npos);
}

TEST(ProxyTrace, LogPrefixFromTheClock) {
    // Declared before `tz`, so destroyed after it: tzset() then reads the restored TZ.
    struct TzReset {
        ~TzReset() { tzset(); }
    } reset;
    testing_support::ScopedEnv tz("TZ", "UTC");
    tzset();
    CapturedOutput out;
    // Monday 7 March 2005, 14:05:09.042 UTC.
    SetLogClock([] { return int64_t(1110204309) * 1000000 + 42123; });
    SetTraceLevel(0);
    LogMessage(LOG_E, "Bind port %d\n", 12872);
    LogMessage(LOG_W, "not shown at level 0\n");
    SetTraceLevel(3);
    LogMessage(LOG_T, "id=%s\n", "?");
    // The clock's 42123 microseconds are cut to .042.
    EXPECT_EQ(out.text(),
              "Mon-07-Mar-2005 14:05:09.042 <E> Bind port 12872\n"
              "Mon-07-Mar-2005 14:05:09.042 <T> id=?\n");
}
