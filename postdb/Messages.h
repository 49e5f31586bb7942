// Numbered messages: nine-digit numbers (three-digit group, six-digit number)
// whose catalogue texts carry typed placeholders filled from a process-wide
// stack of up to 32 arguments; the message sink; and the number-to-text and
// text-to-number helpers the filler and the post database use.
#pragma once

#include "WideString.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

// Message numbers reported by the number conversion.
inline constexpr std::int32_t kMsgNumberTenDigits = 209001040;
inline constexpr std::int32_t kMsgNumberTooLarge = 209001050;

// While 0, ShowErrorText shows nothing. 1 at start.
extern int ErrorBoxesEnabled;

// Where shown messages go. The launch panel points it at its Shell's message
// box; without a sink the text is written to stderr (UTF-8, one line).
using MessageSink = std::function<void(std::u16string_view text)>;
// Installs a sink (an empty one restores stderr) and returns the previous one.
MessageSink SetMessageSink(MessageSink sink);
void ShowErrorText(const CWideString& text);

// Pushes one typed argument for the next FormatMessageText. Only the first
// letter of `type` counts: M d l m t take the integer, e f the real, s the
// text. 0 (nothing pushed) when 32 are already stacked or the letter is none
// of these.
int PushMessageArg(const char* type, std::int32_t integer = 0, double real = 0.0,
                   const CWideString& text = CWideString());
// Number of arguments waiting on the stack.
int MessageArgCount();

// Fills a message: the catalogue text of `number` (or `templ` itself when the
// number is -1) with its placeholders replaced from the stacked arguments,
// which are consumed whatever the template uses. With ownNumberText 1 numbers
// are written by IntegerToText / RealToText, with 0 as the Windows C library
// writes them. The text is only ever filled here, never used as a printf
// format. Returns 1.
int FormatMessageText(std::int32_t number, CWideString templ, CWideString& out, std::int32_t& outLength,
                      int ownNumberText);

void IntegerToText(CWideString& out, std::int32_t value);
// Integer digits, a point, the fraction digits without trailing zeros ("5.",
// "1.5"); 7 significant digits for a float, 15 for a double.
void RealToText(CWideString& out, float value);
void RealToText(CWideString& out, double value);
// 0 and the value, or kMsgNumberTenDigits / kMsgNumberTooLarge (value unchanged).
std::int32_t TextToNumber(std::int32_t& out, const CWideString& text);
// As the Windows _itoa: a minus sign only in base 10; other bases convert the
// value as unsigned 32-bit; lower-case letters. The buffer holds 34 bytes.
char* IntegerToTextInBase(std::int32_t value, char* buffer, int base);
double RoundHalfAway(double value);
// The Windows _gcvt: `digits` significant digits, fixed form when the
// exponent lies in -1 .. digits-1, else d.ddde+XXX; trailing zeros dropped
// but the point kept ("5.", "1.e+020").
std::string WindowsGcvt(double value, int digits);

// Current local date (" 5-Jan-2006", 12 bytes with the zero) and time
// (" 9:07:05.25", 13 bytes with the zero).
void DateTimeText(char* date, char* time);
// The same for a given local time and millisecond.
void DateTimeTextOf(const std::tm& local, int milliseconds, char* date, char* time);

// Writes the narrow text into a blank-padded field of `width` bytes (no
// terminator); returns the number of text bytes written.
std::int32_t WideToFixedField(char* field, std::int32_t width, const CWideString& text);
// Reads such a field, dropping trailing blanks, tabs and carriage returns.
void FixedFieldToWide(CWideString& out, const char* field, std::int32_t width);
