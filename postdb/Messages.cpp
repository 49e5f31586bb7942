/*
 * Fills message templates with typed arguments and converts numbers, dates and fixed-width fields
 * to and from text. Callers stack arguments with PushMessageArg; FormatMessageText then gives each
 * placeholder the first unused argument that fits and empties the stack. Showing the result is a
 * separate step, ShowErrorText, which uses the installed sink or stderr. Stack and sink are shared
 * by the whole process, so arguments go to whichever format call comes next. Numbers have two
 * styles: RealText and IntegerToText give one, WindowsGcvt and std::to_string the other.
 */
#include "Messages.h"

#include "MessageCatalog.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>
#include "Utf.h"

int ErrorBoxesEnabled = 1;

namespace {

// A static inside the function is built at first use, so the sink also exists for code that runs
// during static initialisation.
MessageSink& Sink() {
    static MessageSink sink;
    return sink;
}

std::string ToUtf8(std::u16string_view text) {
    return base::utf16_to_utf8(text);
}

// Widens char by char, which is right only for ASCII; the number texts passed here contain nothing
// else.
std::u16string Ascii(std::string_view s) { return std::u16string(s.begin(), s.end()); }

struct MessageArg {
    char type = 0;
    // The value for d and l, and for t the number of a message whose text is inserted.
    std::int32_t integer = 0;
    double real = 0.0;
    CWideString text;
    bool used = false;
};

constexpr std::size_t kMaxArgs = 32;

std::vector<MessageArg>& ArgStack() {
    static std::vector<MessageArg> stack;
    return stack;
}

// Any numeric placeholder takes any numeric argument, and s also takes a message number. A
// character not listed fits every argument.
bool Fits(char placeholder, char type) {
    switch (placeholder) {
    case 'M': return type == 'M';
    case 'd':
    case 'e':
    case 'f': return type == 'd' || type == 'e' || type == 'f';
    case 'l': return type == 'l';
    case 'm': return type == 'm';
    case 's': return type == 's' || type == 't';
    case 't': return type == 't';
    default: return true;
    }
}

// The argument's own letter decides the form, not the placeholder's: an e argument standing at %d
// is written as a real.
std::u16string ArgText(const MessageArg& a, bool own) {
    CWideString s;
    switch (a.type) {
    case 'd':
        if (own) {
            IntegerToText(s, a.integer);
            return std::u16string(s.View());
        }
        return Ascii(std::to_string(a.integer));
    case 'e':
        if (own) {
            RealToText(s, a.real);
            return std::u16string(s.View());
        }
        return Ascii(WindowsGcvt(a.real, 16));
    case 'f':
        if (own) {
            // The cast selects the float overload and with it 7 significant digits.
            RealToText(s, static_cast<float>(a.real));
            return std::u16string(s.View());
        }
        return Ascii(WindowsGcvt(static_cast<float>(a.real), 7));
    case 'l': return a.integer != 0 ? u"T" : u"F";
    case 's': return std::u16string(a.text.View());
    case 't': {
        std::u16string_view text;
        CMessageCatalog::Lookup(a.integer, text);
        return std::u16string(text);
    }
    default: return {};  // M and m give no text
    }
}

// Scales the value to a whole number while n tracks the decimal point, then writes digits from the
// right; the point belongs where n is 3. For 1.5 as single, six steps give 1500000 with n at -3,
// dropping zeros leaves 15 with n at 2, and the output is "1.5".
std::u16string RealText(double value, bool single) {
    if (std::isnan(value) || value == 0.0) return u"0.";
    std::u16string sign;
    if (value < 0) {
        sign = u"-";
        value = -value;
    }
    // Larger magnitudes, infinity included, are written as 2147483000.
    if (value > 2147483000.0) value = 2147483000.0;
    int n = 3;
    if (single) {
        // Brings large values down to 7 digits before rounding; the zeros return further down.
        // 123456792 is rounded as 1234568 and written "123456800.".
        while (value > 10000000.0) {
            value *= 0.1;
            ++n;
        }
    }
    const double limit = single ? 1000000.0 : 100000000000000.0;
    // The bound on n allows ten steps, so at most ten decimal places are written.
    while (value < limit && n > -7) {
        value *= 10.0;
        --n;
    }
    value = RoundHalfAway(value);
    while (n < 3 && std::fmod(value, 10.0) == 0.0) {
        value = std::floor(value / 10.0);
        ++n;
    }
    if (single) {
        while (n > 3) {
            value *= 10.0;
            --n;
        }
    }
    std::array<char16_t, 40> area{};
    std::size_t pos = area.size();
    // Goes on after the value reaches 0 until the point and a leading zero are written, as in
    // "0.05". Each pass may store two characters, hence the test on pos.
    while (!(value == 0.0 && n > 3) && pos >= 2) {
        if (n == 3) area[--pos] = u'.';
        const int digit = static_cast<int>(std::fmod(value, 10.0));
        area[--pos] = static_cast<char16_t>(u'0' + digit);
        value = std::floor(value / 10.0);
        ++n;
    }
    return sign + std::u16string(area.data() + pos, area.size() - pos);
}

}  // namespace

MessageSink SetMessageSink(MessageSink sink) {
    MessageSink previous = std::move(Sink());
    Sink() = std::move(sink);
    return previous;
}

void ShowErrorText(const CWideString& text) {
    if (!ErrorBoxesEnabled) return;
    if (Sink()) {
        // The sink gets the text unchanged; only the stderr path adds a line end.
        Sink()(text.View());
        return;
    }
    const std::string line = ToUtf8(text.View()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The letter is checked before anything is stored, so a refused call leaves the stack as it was.
// An empty type is refused like a null one.
int PushMessageArg(const char* type, std::int32_t integer, double real, const CWideString& text) {
    auto& stack = ArgStack();
    if (!type || stack.size() >= kMaxArgs) return 0;
    MessageArg a;
    a.type = type[0];
    switch (a.type) {
    case 'M':
    case 'd':
    case 'l':
    case 'm':
    case 't': a.integer = integer; break;
    case 'e':
    case 'f': a.real = real; break;
    case 's': a.text = text; break;
    default: return 0;
    }
    stack.push_back(std::move(a));
    return 1;
}

int MessageArgCount() { return static_cast<int>(ArgStack().size()); }

// Because `templ` is taken by value, emptying `out` first does no harm when the caller passes the
// same string for both.
int FormatMessageText(std::int32_t number, CWideString templ, CWideString& out, std::int32_t& outLength,
                      int ownNumberText) {
    out.Empty();
    if (number != -1) templ.LoadMessage(static_cast<std::uint32_t>(number));
    auto& stack = ArgStack();
    for (auto& a : stack) a.used = false;
    const std::u16string_view t = templ.View();
    std::u16string result;
    std::size_t pos = 0;
    // With the integer 12 and then the text "a.txt" pushed, "File %s has %d lines" becomes "File
    // a.txt has 12 lines". Push order matters only among arguments that fit the same placeholder.
    while (pos < t.size()) {
        const std::size_t pct = t.find(u'%', pos);
        if (pct == std::u16string_view::npos) {
            result.append(t.substr(pos));
            break;
        }
        result.append(t.substr(pos, pct - pos));
        if (pct + 1 >= t.size()) {
            result.push_back(u'%');
            break;
        }
        const char16_t letter = t[pct + 1];
        // Characters outside ASCII become 0 and so reach the default case of Fits.
        const char key = letter < 0x80 ? static_cast<char>(letter) : '\0';
        MessageArg* found = nullptr;
        for (auto& a : stack) {
            if (!a.used && Fits(key, a.type)) {
                found = &a;
                break;
            }
        }
        if (found) {
            found->used = true;
            // Inserted text goes straight to the result and is not scanned again, so a percent
            // sign in an argument stays as it is.
            result.append(ArgText(*found, ownNumberText != 0));
            pos = pct + 2;
        } else if (letter == u'%') {
            // Reached only when no unused argument is left, since '%' as a letter fits any.
            result.push_back(u'%');
            pos = pct + 2;
        } else {
            result.push_back(u'%');
            // Steps over the percent sign alone; the letter is copied as plain text next, so an
            // unfilled "%d" remains visible.
            pos = pct + 1;
        }
    }
    // Drops unused arguments too; otherwise they would turn up in the next message.
    stack.clear();
    out.AssignWide(result.data(), static_cast<std::int32_t>(result.size()));
    outLength = out.GetLength();
    return 1;
}

// Magnitudes are limited to 2147483000 on both sides, so 2147483647 is written "2147483000".
void IntegerToText(CWideString& out, std::int32_t value) {
    std::u16string text;
    if (value == 0) {
        text = u"0";
    } else {
        std::int64_t magnitude = value;
        if (value < 0) {
            text = u"-";
            magnitude = value <= -2147483000 ? 2147483000 : -std::int64_t(value);
        } else if (value >= 2147483000) {
            magnitude = 2147483000;
        }
        text += Ascii(std::to_string(magnitude));
    }
    out.AssignWide(text.data(), static_cast<std::int32_t>(text.size()));
}

void RealToText(CWideString& out, float value) {
    const std::u16string t = RealText(static_cast<double>(value), true);
    out.AssignWide(t.data(), static_cast<std::int32_t>(t.size()));
}

void RealToText(CWideString& out, double value) {
    const std::u16string t = RealText(value, false);
    out.AssignWide(t.data(), static_cast<std::int32_t>(t.size()));
}

// Skips leading blanks, takes one sign and stops at the first character that is not a digit:
// "12abc" gives 12, and a text without digits gives 0 with success.
std::int32_t TextToNumber(std::int32_t& out, const CWideString& text) {
    const std::u16string_view t = text.View();
    std::size_t i = 0;
    while (i < t.size() && t[i] == u' ') ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == u'-' || t[i] == u'+')) {
        negative = t[i] == u'-';
        ++i;
    }
    double value = 0.0;
    for (; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i) {
        value = value * 10.0 + (t[i] - u'0');
        // Tested on the value, so leading zeros do not count. 9999999999 passes here and is then
        // refused as too large.
        if (value >= 10000000000.0) return kMsgNumberTenDigits;
    }
    // Applied before the sign, so both directions share the limit and the conversion to 32 bits
    // cannot overflow.
    if (value > 2147483000.0) return kMsgNumberTooLarge;
    if (negative) value = -value;
    out = static_cast<std::int32_t>(RoundHalfAway(value));
    return 0;
}

// A base outside 2 to 36 gives an empty string.
char* IntegerToTextInBase(std::int32_t value, char* buffer, int base) {
    if (!buffer) return buffer;
    if (base < 2 || base > 36) {
        buffer[0] = '\0';
        return buffer;
    }
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    char tmp[34];
    int len = 0;
    bool negative = false;
    std::uint32_t u = static_cast<std::uint32_t>(value);
    if (base == 10 && value < 0) {
        negative = true;
        // Unsigned negation also handles the smallest integer, whose magnitude 2147483648 has no
        // signed 32-bit form.
        u = 0u - u;
    }
    // Runs at least once, so 0 gives "0". Digits come out lowest first and are reversed when
    // copied.
    do {
        tmp[len++] = kDigits[u % static_cast<std::uint32_t>(base)];
        u /= static_cast<std::uint32_t>(base);
    } while (u != 0);
    char* p = buffer;
    if (negative) *p++ = '-';
    while (len > 0) *p++ = tmp[--len];
    *p = '\0';
    return buffer;
}

// 2.5 gives 3 and -2.5 gives -3.
double RoundHalfAway(double value) { return value >= 0 ? std::trunc(value + 0.5) : std::trunc(value - 0.5); }

std::string WindowsGcvt(double value, int digits) {
    if (digits < 1) digits = 1;
    if (digits > 40) digits = 40;
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The decimal exponent after rounding to `digits` significant digits.
    char probe[64];
    // Printing first shows what rounding does to the exponent: 9.99999996 at 7 digits becomes
    // 1.000000e+01, so it counts as 10 and ends as "10.".
    std::snprintf(probe, sizeof probe, "%.*e", digits - 1, value);
    const char* e = std::strchr(probe, 'e');
    // Zero is given -1 so that it takes the fixed form and ends as "0.".
    const int magnitude = value == 0.0 ? -1 : (e ? std::atoi(e + 1) : 0);
    std::string text;
    char buf[512];
    // At 7 digits 0.5 stays fixed, while 0.05 has exponent -2 and becomes "5.e-002".
    if (magnitude < -1 || magnitude > digits - 1) {
        std::snprintf(buf, sizeof buf, "%.*e", digits - 1, value);
        text = buf;
        // The Windows library writes three exponent digits.
        const std::size_t ep = text.find('e');
        std::string mantissa = text.substr(0, ep);
        const char sign = text[ep + 1];
        std::string exp = text.substr(ep + 2);
        while (exp.size() < 3) exp.insert(exp.begin(), '0');
        if (mantissa.find('.') == std::string::npos) mantissa += '.';
        while (mantissa.back() == '0') mantissa.pop_back();
        text = mantissa + 'e' + sign + exp;
    } else {
        const int decimals = digits - (magnitude + 1);
        std::snprintf(buf, sizeof buf, "%.*f", decimals < 0 ? 0 : decimals, value);
        text = buf;
        // The point must be there before zeros are dropped, or 100 at 3 digits would shrink to
        // "1".
        if (text.find('.') == std::string::npos) text += '.';
        while (text.back() == '0') text.pop_back();
    }
    return text;
}

// A month outside 0 to 11 is written as Jan. The remainders keep each number within its columns,
// and milliseconds are cut, not rounded: 259 gives ".25".
void DateTimeTextOf(const std::tm& local, int milliseconds, char* date, char* time) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int month = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
    char d[32], t[32];
    std::snprintf(d, sizeof d, "%2d-%s-%04d", local.tm_mday % 100, kMonths[month], (local.tm_year + 1900) % 10000);
    std::snprintf(t, sizeof t, " %2d:%02d:%02d.%02d", local.tm_hour % 100, local.tm_min % 100, local.tm_sec % 100,
                  (milliseconds / 10) % 100);
    std::memcpy(date, d, 11);
    date[11] = '\0';
    std::memcpy(time, t, 12);
    time[12] = '\0';
}

void DateTimeText(char* date, char* time) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Taken from the same clock reading as the seconds, so both parts describe one moment.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    DateTimeTextOf(local, static_cast<int>(ms), date, time);
}

// Text longer than the field is cut at `width` bytes. "ABC" in a field of 8 gets five blanks and
// returns 3.
std::int32_t WideToFixedField(char* field, std::int32_t width, const CWideString& text) {
    if (!field || width <= 0) return 0;
    const std::string narrow = WideToNarrow(text.View());
    const std::size_t n = std::min<std::size_t>(narrow.size(), static_cast<std::size_t>(width));
    std::memcpy(field, narrow.data(), n);
    std::memset(field + n, ' ', static_cast<std::size_t>(width) - n);
    return static_cast<std::int32_t>(n);
}

// Padding cannot be told from blanks that ended the original text, so those are lost as well.
void FixedFieldToWide(CWideString& out, const char* field, std::int32_t width) {
    if (!field || width <= 0) {
        out.Empty();
        return;
    }
    out.AssignNarrow(field, width);
    out.TrimRight();
}
