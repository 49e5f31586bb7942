/*
 * Looks up options, traces, checks and reads files, joins and splits texts, and turns dates into
 * seconds and back. PutTrace gathers its pieces in a buffer owned by the calling thread; a
 * finished line then goes, under one shared mutex, to the sink that SetTraceSink installed or to
 * standard output. GetDate and GetFormatedDate take the time from GetTimeInSec and the text from
 * CreateDate, whose format CreateTimeInSec reads back. The test scale is read once per process,
 * while the clock offset file is read again at each call of GetTimeInSec.
 */
#include "BaseString.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Built on first use, so a trace made while other static objects are being initialised already
// finds the mutex ready.
std::mutex& trace_mutex() {
    static std::mutex m;
    return m;
}

BaseString::TraceSink& trace_sink() {
    static BaseString::TraceSink sink;
    return sink;
}

// The sink runs with the mutex held, and the mutex is not recursive: a sink must neither finish a
// trace line itself nor call SetTraceSink, or its thread would lock up.
void deliver_line(std::string_view line) {
    std::lock_guard<std::mutex> lock(trace_mutex());
    if (trace_sink()) {
        trace_sink()(line);
        return;
    }
    // Text and line end go out in one fwrite, and the flush makes the line visible even when
    // standard output is a pipe or a file.
    std::string out(line);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

// The open line of one thread; an unfinished line is written when the thread ends.
struct OpenLine {
    std::string text;
    bool open = false;
    ~OpenLine() {
        if (open) deliver_line(text);
    }
};

OpenLine& open_line() {
    thread_local OpenLine line;
    return line;
}

// Appends the pieces to the thread's line and delivers it only for flag 1. No lock is needed until
// then, because no other thread uses this buffer.
void trace_pieces(std::initializer_list<const TracePiece*> pieces, int flag) {
    OpenLine& line = open_line();
    for (const TracePiece* p : pieces) line.text += p->text();
    line.open = true;
    if (flag == 1) {
        // The line is taken out and marked closed before delivery, so the destructor of OpenLine
        // can't send it a second time. The clear is needed because a moved-from string has no
        // specified content.
        std::string text = std::move(line.text);
        line.text.clear();
        line.open = false;
        deliver_line(text);
    }
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

int BaseString::CheckOption(const KVXListValKVXUnicodeString& args, std::string_view option) {
    for (const auto& a : args)
        if (a == option) return 1;
    return 0;
}

int BaseString::CheckOptionWithArgument(const KVXListValKVXUnicodeString& args, std::string_view option,
                                        KVXUnicodeString& value) {
    // The list counts from 1, so the last argument is args[Size()]. An option found in that place
    // has nothing after it and gives 0, with value left as it was.
    for (int i = 1; i <= args.Size(); ++i) {
        if (args[i] == option) {
            if (i == args.Size()) return 0;
            value = args[i + 1];
            return 1;
        }
    }
    return 0;
}

void BaseString::PutTrace(const TracePiece& a, int flag) { trace_pieces({&a}, flag); }
void BaseString::PutTrace(const TracePiece& a, const TracePiece& b, int flag) { trace_pieces({&a, &b}, flag); }
void BaseString::PutTrace(const TracePiece& a, const TracePiece& b, const TracePiece& c, int flag) {
    trace_pieces({&a, &b, &c}, flag);
}

BaseString::TraceSink BaseString::SetTraceSink(TraceSink sink) {
    std::lock_guard<std::mutex> lock(trace_mutex());
    // An empty function is a valid sink here: it brings back standard output. Swapping under the
    // mutex means no line is being delivered to the old sink when it is returned.
    TraceSink old = std::move(trace_sink());
    trace_sink() = std::move(sink);
    return old;
}

int BaseString::CheckDirectory(const KVXUnicodeString& path, KVXUnicodeString& error, int flag) {
    error.clear();
    struct stat st {};
    if (path.empty()) {
        error = "empty folder name";
        return 1;
    }
    if (::stat(path.c_str(), &st) != 0) {
        error = errno_text(errno);
        return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = "Not a directory";
        return 1;
    }
    // AT_EACCESS asks for the effective user, where a plain access() would ask for the real one.
    // Both W and X are needed to create or remove entries in a folder.
    if (flag == 1 && ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        error = errno_text(errno);
        return 1;
    }
    return 0;
}

int BaseString::CheckFile(const KVXUnicodeString& path, KVXUnicodeString& error, int /*flag*/) {
    error.clear();
    struct stat st {};
    if (path.empty()) {
        error = "empty file name";
        return 1;
    }
    if (::stat(path.c_str(), &st) != 0) {
        error = errno_text(errno);
        return 1;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "Not a regular file";
        return 1;
    }
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) {
        error = errno_text(errno);
        return 1;
    }
    return 0;
}

// Works on the path itself and not on a link's target, so a symbolic link ends in "Not a file or
// directory".
std::int64_t BaseString::GetSizeOfFileOrDirectory(const KVXUnicodeString& text, KVXUnicodeString& error) {
    error.clear();
    namespace fs = std::filesystem;
    const fs::path path(static_cast<const std::string&>(text));
    std::error_code ec;
    fs::file_status st = fs::symlink_status(path, ec);
    if (ec) {
        error = ec.message();
        return -1;
    }
    if (fs::is_regular_file(st)) {
        auto size = fs::file_size(path, ec);
        if (ec) {
            error = ec.message();
            return -1;
        }
        return static_cast<std::int64_t>(size);
    }
    if (!fs::is_directory(st)) {
        error = "Not a file or directory";
        return -1;
    }
    std::int64_t total = 0;
    // The iterator does not enter linked folders by default, so a link back to a parent can't make
    // the walk endless. An error of the walk itself ends the loop and gives -1 instead of a
    // partial total.
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        // is_regular_file follows links, so the second test is what keeps a link to a file out of
        // the total.
        if (it->is_regular_file(ec2) && !it->is_symlink(ec2)) total += static_cast<std::int64_t>(it->file_size(ec2));
    }
    if (ec) {
        error = ec.message();
        return -1;
    }
    return total;
}

// "%" is escaped as well so that the result can be undone: a literal "%7C" in the data becomes
// "%257C", distinct from the "%7C" that stands for "|".
std::string BaseString::EscapeBinary(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        if (c == '|')
            out += "%7C";
        else if (c == '%')
            out += "%25";
        else if (c == '\0')
            out += "%00";
        else
            out += c;
    }
    return out;
}

// The count applies to the bytes read, before escaping, so the text can be up to three times as
// long. It is set only once reading has succeeded; after a failure it stays empty.
int BaseString::ConvertBinaryFileToString(const KVXUnicodeString& path, KVXUnicodeString& text, std::int64_t count) {
    text.clear();
    if (count < 0) return -1;
    // Not through a link, and no wait on a FIFO: only a regular file is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    // Checked on the open descriptor, so the file tested is the file read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    std::string bytes;
    char buf[16384];
    while (static_cast<std::int64_t>(bytes.size()) < count) {
        // Asks for no more than is still missing: a count of 20000 asks for 16384 bytes and then,
        // after a full read, for 3616. A short read just leads to another round.
        size_t want = static_cast<size_t>(std::min<std::int64_t>(sizeof buf, count - static_cast<std::int64_t>(bytes.size())));
        ssize_t n = ::read(fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return -1;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    text = KVXUnicodeString(EscapeBinary(bytes));
    return 0;
}

void BaseString::CreateString(KVXUnicodeString& text, const KVXListValKVXUnicodeString& list,
                              std::string_view separator) {
    text.clear();
    // A flag rather than a test for empty text, because the first item may itself be empty: "" and
    // "b" joined with "|" must give "|b".
    bool first = true;
    for (const auto& item : list) {
        if (!first) text += separator;
        text += item;
        first = false;
    }
}

int BaseString::CreateListOfString(KVXListValKVXUnicodeString& list, const KVXUnicodeString& text,
                                   std::string_view separator, int limit) {
    list.RemoveAll();
    if (text.empty()) return 0;
    if (separator.empty()) {
        list.Append(text);
        return 1;
    }
    size_t pos = 0;
    while (true) {
        // One field short of the limit, the rest goes in uncut: "a|b|c" with limit 2 gives "a" and
        // "b|c". Limit 1 gives the whole text at once.
        if (limit > 0 && list.Size() == limit - 1) {
            list.Append(KVXUnicodeString(text.substr(pos)));
            break;
        }
        size_t next = text.find(separator, pos);
        // Also reached after a trailing separator, where pos equals the text's length and an empty
        // last field is added: "a|" gives two fields.
        if (next == std::string::npos) {
            list.Append(KVXUnicodeString(text.substr(pos)));
            break;
        }
        list.Append(KVXUnicodeString(text.substr(pos, next - pos)));
        pos = next + separator.size();
    }
    return list.Size();
}

// Returns 1 with an empty date when the second can't be broken down into a calendar date.
int BaseString::CreateDate(KVXUnicodeString& date, std::int64_t seconds, int utc) {
    date.clear();
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm {};
    if ((utc == 1 ? ::gmtime_r(&t, &tm) : ::localtime_r(&t, &tm)) == nullptr) return 1;
    long offset = utc == 1 ? 0 : tm.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    // The sign is split off first so that hours and minutes are both taken from a positive number:
    // an offset of -12600 gives 3 and 30, written "-0330".
    long a = offset < 0 ? -offset : offset;
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d %c%02ld%02ld", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, a / 3600,
                          (a % 3600) / 60);
    if (n <= 0 || n >= static_cast<int>(sizeof buf)) return 1;
    date = KVXUnicodeString(buf);
    return 0;
}

int BaseString::GetDate(KVXUnicodeString& date, int utc) { return CreateDate(date, GetTimeInSec(), utc); }
int BaseString::GetFormatedDate(KVXUnicodeString& date, int utc) { return CreateDate(date, GetTimeInSec(), utc); }
int BaseString::CreateFormatedDate(KVXUnicodeString& date, std::int64_t seconds, int utc) {
    return CreateDate(date, seconds, utc);
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts the year from March, which puts the leap day at its end: January and February belong
    // to the year before. For 1970-01-01 this gives year 1969, era 4, yoe 369, doy 306 and doe
    // 135080, and 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The -3 is converted to unsigned and wraps, so the sum is still m - 3; March becomes month 0
    // and February month 11.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Accepts digits only, so a sign or a blank inside a field is refused, which a library conversion
// might let through. On failure value may hold a partial number.
bool digits(std::string_view s, size_t pos, size_t count, int& value) {
    if (pos + count > s.size()) return false;
    value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

int BaseString::CreateTimeInSec(const KVXUnicodeString& date, std::int64_t& seconds) {
    // "YYYY/MM/DD HH:MM:SS +hhmm"
    std::string_view s(date);
    if (s.size() != 25) return 1;
    int Y, M, D, h, m, sec, oh, om;
    if (!digits(s, 0, 4, Y) || s[4] != '/' || !digits(s, 5, 2, M) || s[7] != '/' || !digits(s, 8, 2, D) ||
        s[10] != ' ' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' ||
        !digits(s, 17, 2, sec) || s[19] != ' ' || (s[20] != '+' && s[20] != '-') || !digits(s, 21, 2, oh) ||
        !digits(s, 23, 2, om))
        return 1;
    static const int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested before it indexes month_days. February is allowed 29 days here and the
    // leap year test below settles it; second 60 is let through for leap seconds.
    if (M < 1 || M > 12 || D < 1 || D > month_days[M - 1] || h > 23 || m > 59 || sec > 60 || oh > 23 || om > 59)
        return 1;
    bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
    if (M == 2 && D == 29 && !leap) return 1;
    std::int64_t days = days_from_civil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D));
    // The offset is taken off to reach UTC: "1970/01/01 01:00:00 +0100" gives 3600 - 3600, which
    // is 0.
    std::int64_t offset = (oh * 3600 + om * 60) * (s[20] == '-' ? -1 : 1);
    seconds = days * 86400 + h * 3600 + m * 60 + sec - offset;
    return 0;
}

namespace {

std::int64_t real_time_ms() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The seconds that ROLLOUT_TEST_CLOCK_FILE holds now (0 without the file).
std::int64_t test_clock_offset() {
    const char* name = std::getenv("ROLLOUT_TEST_CLOCK_FILE");
    if (!name || !*name) return 0;
    int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return 0;
    char buf[32] = {};
    // One byte of the zeroed buffer is never filled, so strtoll finds an end. It stops at a line
    // end, so "-3600" followed by a newline gives -3600.
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    char* end = nullptr;
    long long v = std::strtoll(buf, &end, 10);
    return end == buf ? 0 : static_cast<std::int64_t>(v);
}

}  // namespace

int BaseString::TestTimeScale() {
    // Evaluated once, so a later change of the environment has no effect and the scale can't shift
    // between two clock readings.
    static const int scale = [] {
        const char* v = std::getenv("ROLLOUT_TEST_TIME_SCALE");
        int n = 1;
        if (!v || !KVXConvertToDecimal(v, n) || n < 1) return 1;
        return n;
    }();
    return scale;
}

std::int64_t BaseString::ScaledMilliseconds(std::int64_t milliseconds) {
    if (milliseconds <= 0) return 0;
    std::int64_t scaled = milliseconds / TestTimeScale();
    // Division could turn a short wait into none: 5 ms at scale 10 would be 0, so 1 is returned.
    return scaled < 1 ? 1 : scaled;
}

void BaseString::SleepScaledSeconds(int seconds) {
    if (seconds <= 0) return;
    std::int64_t ms = ScaledMilliseconds(static_cast<std::int64_t>(seconds) * 1000);
    struct timespec ts {static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    // nanosleep stores the time left in ts when a signal interrupts it, so the next round waits
    // only for the rest.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::int64_t BaseString::GetTimeInSec() {
    // start is set before now is read. With scale 10, a call 2.5 s after the first reading sees 25
    // s gone; the file's offset is added afterwards, unscaled.
    static const std::int64_t start = real_time_ms();
    std::int64_t now = real_time_ms();
    int scale = TestTimeScale();
    if (scale > 1) now = start + (now - start) * scale;
    return now / 1000 + test_clock_offset();
}

void BaseString::GetTimeInMilliSec(std::int64_t& seconds, int& milliseconds) {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    seconds = static_cast<std::int64_t>(ts.tv_sec);
    milliseconds = static_cast<int>(ts.tv_nsec / 1000000);
}
