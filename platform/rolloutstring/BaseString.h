// The rollout agent's string library: option look-ups, the trace, joins and
// splits, dates, file checks, the file-to-text conversion and the crypted
// user ids.
//
// Functions return 0 for success unless said otherwise. Texts are UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "KVXList.h"
#include "KVXUnicodeString.h"

// One piece of a trace line: a text or an integer.
class TracePiece {
public:
    TracePiece(std::string_view text) : text_(text) {}
    TracePiece(const char* text) : text_(text ? text : "") {}
    TracePiece(const std::string& text) : text_(text) {}
    TracePiece(int value) : text_(std::to_string(value)) {}
    TracePiece(unsigned value) : text_(std::to_string(value)) {}
    TracePiece(long value) : text_(std::to_string(value)) {}
    TracePiece(long long value) : text_(std::to_string(value)) {}
    TracePiece(unsigned long value) : text_(std::to_string(value)) {}
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
};

class BaseString {
public:
    // ---- Options: looked up anywhere in the argument list ----
    // Non-zero when `option` is one of the arguments.
    static int CheckOption(const KVXListValKVXUnicodeString& args, std::string_view option);
    // Non-zero when `option` is an argument followed by another one, which is
    // stored in `value` (the first occurrence counts).
    static int CheckOptionWithArgument(const KVXListValKVXUnicodeString& args, std::string_view option,
                                       KVXUnicodeString& value);

    // ---- Trace ----
    // Writes the pieces one after the other; flag 1 ends the line, 0 leaves it
    // open for the next call. Each thread has a line of its own, written whole
    // when it ends, so the lines of two threads never mix.
    static void PutTrace(const TracePiece& a, int flag);
    static void PutTrace(const TracePiece& a, const TracePiece& b, int flag);
    static void PutTrace(const TracePiece& a, const TracePiece& b, const TracePiece& c, int flag);
    // Where finished lines go (without their line end); standard output when
    // none is set. Returns the previous sink. For tests.
    using TraceSink = std::function<void(std::string_view line)>;
    static TraceSink SetTraceSink(TraceSink sink);

    // ---- Folders and files ----
    // 0 when `path` exists and is a folder and, with flag 1, is writable by
    // the effective user; else 1 with the reason in `error`.
    static int CheckDirectory(const KVXUnicodeString& path, KVXUnicodeString& error, int flag);
    // 0 when `path` is a regular file that can be read; else 1 with `error`.
    static int CheckFile(const KVXUnicodeString& path, KVXUnicodeString& error, int flag);
    // Size in bytes of a file, or of everything below a folder; -1 on failure.
    static std::int64_t GetSizeOfFileOrDirectory(const KVXUnicodeString& path, KVXUnicodeString& error);
    // The first `count` bytes of a file as one message field: "|", "%" and
    // NUL become "%7C", "%25" and "%00"; every other byte passes. 0, or -1
    // when the file cannot be read or is not a regular file (a symbolic link
    // is not followed).
    static int ConvertBinaryFileToString(const KVXUnicodeString& path, KVXUnicodeString& text, std::int64_t count);
    // The escaping of ConvertBinaryFileToString on bytes in memory.
    static std::string EscapeBinary(std::string_view bytes);

    // ---- Join and split ----
    // Joins the texts with the separator between them.
    static void CreateString(KVXUnicodeString& text, const KVXListValKVXUnicodeString& list, std::string_view separator);
    // Cuts `text` at every separator into `list` (emptied first) and returns
    // the number of fields. An empty text gives no field; empty fields between
    // separators are kept. With `limit` above 0 at most that many fields are
    // made, the last holding the rest; -1 (or 0) is no limit.
    static int CreateListOfString(KVXListValKVXUnicodeString& list, const KVXUnicodeString& text,
                                  std::string_view separator, int limit);

    // ---- Dates ----
    // One date text for every use: "YYYY/MM/DD HH:MM:SS +hhmm", in local
    // time, or in UTC (+0000) with the flag 1. It reads back to the same
    // second whatever zone made it.
    static int GetDate(KVXUnicodeString& date, int utc);
    static int CreateDate(KVXUnicodeString& date, std::int64_t seconds, int utc);
    static int GetFormatedDate(KVXUnicodeString& date, int utc = 0);
    static int CreateFormatedDate(KVXUnicodeString& date, std::int64_t seconds, int utc = 0);
    // Seconds since 1970 of a date text; 1 when it is not one.
    static int CreateTimeInSec(const KVXUnicodeString& date, std::int64_t& seconds);
    // Seconds since 1970. Under the test hooks (below) the clock runs
    // ROLLOUT_TEST_TIME_SCALE times faster from the first reading, and the
    // seconds written in ROLLOUT_TEST_CLOCK_FILE are added.
    static std::int64_t GetTimeInSec();
    // The current time as seconds and the milliseconds of that second.
    static void GetTimeInMilliSec(std::int64_t& seconds, int& milliseconds);

    // ---- Test hooks (off unless their environment variable is set) ----
    // ROLLOUT_TEST_TIME_SCALE=N (N >= 1): clock, sleeps and time-outs of the
    // agent run N times faster. 1 when unset or not a number.
    static int TestTimeScale();
    // A wait of `milliseconds` as the agent really waits it (divided by the
    // scale, at least 1 ms when it was not 0).
    static std::int64_t ScaledMilliseconds(std::int64_t milliseconds);
    // Sleeps whole seconds, scaled.
    static void SleepScaledSeconds(int seconds);

    // ---- Crypted user ids ----
    // The clear text of a crypted id (flag unused, 0). Fails without a usable
    // key (see RolloutConfig.h), for a text that is not an id made with it.
    static int DecryptString(const KVXUnicodeString& crypted, KVXUnicodeString& clear, int flag);
    // Decrypts and splits at "|": 2 to 4 parts (login, password, third,
    // fourth; absent parts are empty). Any other count fails. `third` and
    // `fourth` may be null.
    static int GetDecryptedLoginAndPassword(const KVXUnicodeString& crypted, KVXUnicodeString& login,
                                            KVXUnicodeString& password, KVXUnicodeString* third,
                                            KVXUnicodeString* fourth);
};
