/*
 * Checks the numbered-message functions from the argument stack through to the finished text.
 * PushMessageArg puts typed arguments on one stack shared by the whole program, and
 * FormatMessageText fills a template from them and empties the stack, so the pushes for a text
 * must directly precede its call. The number, date and fixed-field helpers are checked on their
 * own with exact texts. The stack, the sink, the catalogue and ErrorBoxesEnabled outlive a test,
 * so a test has to leave them as the next one expects them.
 */
#include "Messages.h"

#include "MessageCatalog.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using testing_support::TempDir;

namespace {

// The text "old" and the length -1 are there to be overwritten, so a call that leaves either alone
// shows up. Number -1 takes the template passed in instead of a catalogue text. The stack must be
// empty afterwards, which keeps arguments from reaching the next template.
std::u16string Format(const char16_t* templ, int own = 1) {
    CWideString out("old");
    std::int32_t length = -1;
    EXPECT_EQ(FormatMessageText(-1, CWideString(templ), out, length, own), 1);
    EXPECT_EQ(length, out.GetLength());
    EXPECT_EQ(MessageArgCount(), 0);
    return std::u16string(out.View());
}

std::u16string Int(std::int32_t v) {
    CWideString s;
    IntegerToText(s, v);
    return std::u16string(s.View());
}

// T stays float or double right up to RealToText, because the width decides the digits:
// 123456789.0f comes out with seven significant digits as 123456800.
template <class T>
std::u16string Real(T v) {
    CWideString s;
    RealToText(s, v);
    return std::u16string(s.View());
}

class Sink {
public:
    Sink() {
        // The lambda holds a pointer to this object, so the former sink must be put back before
        // shown is destroyed; the destructor's body does that. The view is copied into a string,
        // as it need not outlive the call.
        previous_ = SetMessageSink([this](std::u16string_view t) { shown.emplace_back(t); });
    }
    ~Sink() { SetMessageSink(std::move(previous_)); }
    std::vector<std::u16string> shown;

private:
    MessageSink previous_;
};

}  // namespace

// The cases of the number helpers and the filler in one table.
TEST(NumberedMessages, FillerAndNumberTextCases) {
    // s before d in the template, d pushed before s: both found by type.
    PushMessageArg("d", 42);
    // After the letter come the integer, the real and the text value; the letter decides which of
    // them is used.
    PushMessageArg("s", 0, 0, CWideString("name"));
    EXPECT_EQ(Format(u"%s at %d"), u"name at 42");
    // Doubled percent sign: one percent without arguments, consumes an argument otherwise.
    EXPECT_EQ(Format(u"100%%"), u"100%");
    PushMessageArg("d", 7);
    EXPECT_EQ(Format(u"100%%"), u"1007");
    // A single percent sign at the end stays; an unknown letter without argument stays.
    EXPECT_EQ(Format(u"50%"), u"50%");
    EXPECT_EQ(Format(u"a %q b"), u"a %q b");
    // A message number argument whose number is unknown contributes nothing.
    PushMessageArg("t", 987654321);
    EXPECT_EQ(Format(u"[%t]"), u"[]");
    // Logical, M and m arguments.
    PushMessageArg("l", 1);
    PushMessageArg("l", 0);
    PushMessageArg("M", 5);
    // 1 and 0 give T and F. The M argument is taken from the stack but adds no text, so only the
    // dot follows.
    EXPECT_EQ(Format(u"%l%l%M."), u"TF.");
    // The argument's type decides the text: an e argument through %d.
    PushMessageArg("e", 0, 2.5);
    PushMessageArg("f", 0, 5.0);
    EXPECT_EQ(Format(u"%d %f"), u"2.5 5.");
    // Unused arguments are dropped all the same.
    PushMessageArg("d", 1);
    EXPECT_EQ(Format(u"none"), u"none");

    // Magnitudes above 2147483000 are held at that value, on both sides of zero.
    EXPECT_EQ(Int(-2147483647), u"-2147483000");
    EXPECT_EQ(Int(-2147483647 - 1), u"-2147483000");
    EXPECT_EQ(Int(2147483647), u"2147483000");
    EXPECT_EQ(Int(0), u"0");
    EXPECT_EQ(Int(-17), u"-17");

    EXPECT_EQ(Real(0.000001234f), u"0.000001234");
    EXPECT_EQ(Real(2.5), u"2.5");
    EXPECT_EQ(Real(-3.0), u"-3.");
    EXPECT_EQ(Real(5.0f), u"5.");
    EXPECT_EQ(Real(123456789.0f), u"123456800.");
    EXPECT_EQ(Real(1.5), u"1.5");
    EXPECT_EQ(Real(0.0), u"0.");
    // Rounded to ten fraction digits 1e-12 is zero, yet the negative value keeps its sign.
    EXPECT_EQ(Real(1e-12), u"0.");
    EXPECT_EQ(Real(-1e-12), u"-0.");
    EXPECT_EQ(Real(1e20), u"2147483000.");
    EXPECT_EQ(Real(0.1), u"0.1");
    EXPECT_EQ(Real(3.14159265358979), u"3.1415926536");  // ten fraction digits at most
    EXPECT_EQ(Real(1234567.891), u"1234567.891");

    // A result of 0 is success, otherwise it is a message number. Text without leading digits,
    // such as the empty one, succeeds with 0.
    struct {
        const char* text;
        std::int32_t value;
        std::int32_t result;
    } numbers[] = {
        {"  -12abc", -12, 0},
        {"99999999999", 99, 209001040},
        {"2147483001", 99, 209001050},
        {"2147483000", 2147483000, 0},
        {"", 0, 0},
        {"+7", 7, 0},
        {"\t5", 0, 0},  // only blanks are skipped
    };
    for (const auto& c : numbers) {
        // Where success is expected v starts as 12345, so the function must really store the
        // value; on a refusal it must leave the 99 alone.
        std::int32_t v = 99;
        if (c.result == 0 && c.value != 99) v = 12345;
        EXPECT_EQ(TextToNumber(v, CWideString(c.text)), c.result) << c.text;
        EXPECT_EQ(v, c.result ? 99 : c.value) << c.text;
    }
}

TEST(NumberedMessages, CatalogueTextsAndTheWindowsNumberForms) {
    MessageTable t;
    t.text = u"Entry %s: %d bytes (%e)Release is newer";
    // An entry holds number, length and start, counted in UTF-16 units: the first text is 23 units
    // long, so the second starts at 23 and runs for 16.
    t.entries = {{204000100, 23, 0}, {204000200, 16, 23}};
    TempDir dir;
    const auto bytes = BuildLanguageFile(t, 'L');
    const std::string path = dir.write("t.lng", std::string(bytes.begin(), bytes.end()));
    auto& cat = CMessageCatalog::Instance();
    ASSERT_EQ(cat.Load(path.c_str()), 1);

    CWideString out;
    std::int32_t len = 0;
    PushMessageArg("s", 0, 0, CWideString("MILL01"));
    PushMessageArg("d", 512);
    PushMessageArg("e", 0, 5.0);
    FormatMessageText(204000100, CWideString(u"ignored"), out, len, 0);
    EXPECT_EQ(out.View(), u"Entry MILL01: 512 bytes (5.)");
    // A message number argument shows its catalogue text through %s.
    PushMessageArg("t", 204000200);
    FormatMessageText(-1, CWideString(u"%s!"), out, len, 1);
    EXPECT_EQ(out.View(), u"Release is newer!");
    // An unknown number gives an empty text and still empties the stack.
    PushMessageArg("d", 1);
    FormatMessageText(204999999, CWideString(u"x"), out, len, 1);
    EXPECT_TRUE(out.IsEmpty());
    EXPECT_EQ(MessageArgCount(), 0);
    // The catalogue is a single shared instance; texts left in it would answer lookups in later
    // tests.
    cat.Clear();

    EXPECT_EQ(WindowsGcvt(5.0, 16), "5.");
    EXPECT_EQ(WindowsGcvt(-5.0, 16), "-5.");
    EXPECT_EQ(WindowsGcvt(1.5, 16), "1.5");
    EXPECT_EQ(WindowsGcvt(0.0, 16), "0.");
    EXPECT_EQ(WindowsGcvt(0.1, 16), "0.1");
    // 0.1 is still written plainly, 0.01 already with an exponent, which has at least three
    // digits.
    EXPECT_EQ(WindowsGcvt(0.01, 16), "1.e-002");
    EXPECT_EQ(WindowsGcvt(1e20, 16), "1.e+020");
    EXPECT_EQ(WindowsGcvt(1.25e-5, 7), "1.25e-005");
    // Widened to double, the float is about 0.100000001; seven digits round that away, sixteen
    // would show it.
    EXPECT_EQ(WindowsGcvt(static_cast<float>(0.1), 7), "0.1");

    char buf[40];
    EXPECT_STREQ(IntegerToTextInBase(-255, buf, 10), "-255");
    // Base 10 writes a sign, while base 16 shows the 32 bits of the two's complement.
    EXPECT_STREQ(IntegerToTextInBase(-1, buf, 16), "ffffffff");
    EXPECT_STREQ(IntegerToTextInBase(35, buf, 36), "z");
    EXPECT_STREQ(IntegerToTextInBase(5, buf, 2), "101");
    EXPECT_EQ(RoundHalfAway(2.5), 3.0);
    EXPECT_EQ(RoundHalfAway(-2.5), -3.0);
    EXPECT_EQ(RoundHalfAway(-2.4), -2.0);
}

TEST(NumberedMessages, PushRefusesUnknownLettersAndAFullStack) {
    EXPECT_EQ(PushMessageArg("x", 1), 0);
    EXPECT_EQ(PushMessageArg(nullptr, 1), 0);
    EXPECT_EQ(PushMessageArg("dummy", 3), 1);  // only the first letter counts
    // The "dummy" argument already takes one place, so 31 more fill the stack of 32.
    for (int i = 1; i < 32; ++i) ASSERT_EQ(PushMessageArg("d", i), 1);
    EXPECT_EQ(PushMessageArg("d", 99), 0);
    EXPECT_EQ(MessageArgCount(), 32);
    std::u16string templ;
    // There is one conversion more than there are arguments: the last %d stays as written, and the
    // refused 99 appears nowhere.
    for (int i = 0; i < 33; ++i) templ += u"%d,";
    const std::u16string text = Format(templ.c_str());
    EXPECT_EQ(text.substr(0, 6), u"3,1,2,");
    EXPECT_EQ(text.substr(text.size() - 6), u"31,%d,");
}

TEST(NumberedMessages, ShowErrorTextGoesToTheSinkWhileEnabled) {
    Sink sink;
    ShowErrorText(CWideString("first"));
    // A text shown while this is 0 is dropped, not kept for later.
    ErrorBoxesEnabled = 0;
    ShowErrorText(CWideString("hidden"));
    ErrorBoxesEnabled = 1;
    ShowErrorText(CWideString("second"));
    EXPECT_EQ(sink.shown, (std::vector<std::u16string>{u"first", u"second"}));
}

TEST(NumberedMessages, DateTimeAndFixedFields) {
    std::tm tm{};
    tm.tm_mday = 5;
    tm.tm_mon = 0;
    tm.tm_year = 106;
    tm.tm_hour = 9;
    tm.tm_min = 7;
    tm.tm_sec = 5;
    char date[12], time[13];
    // With every byte set to x beforehand, the comparison also proves that the end mark is
    // written.
    std::memset(date, 'x', sizeof date);
    std::memset(time, 'x', sizeof time);
    // 256 milliseconds become .25: the hundredths are cut, not rounded to .26.
    DateTimeTextOf(tm, 256, date, time);
    EXPECT_EQ(std::string(date, 12), std::string(" 5-Jan-2006\0", 12));
    EXPECT_EQ(std::string(time, 13), std::string("  9:07:05.25\0", 13));
    // This form is given no time, so only the lengths can be checked.
    DateTimeText(date, time);
    EXPECT_EQ(date[11], '\0');
    EXPECT_EQ(std::strlen(time), 12u);

    char field[10];
    // The first and last bytes stand guard: a field of 8 is padded with blanks, gets no end mark
    // and must not touch its neighbours.
    std::memset(field, '#', sizeof field);
    EXPECT_EQ(WideToFixedField(field + 1, 8, CWideString("abc")), 3);
    EXPECT_EQ(std::string(field, 10), "#abc     #");
    EXPECT_EQ(WideToFixedField(field + 1, 8, CWideString("longer than eight")), 8);
    EXPECT_EQ(std::string(field, 10), "#longer t#");
    EXPECT_EQ(WideToFixedField(field + 1, 8, CWideString()), 0);
    EXPECT_EQ(std::string(field, 10), "#        #");

    CWideString s;
    FixedFieldToWide(s, "MILL01 \t\r  ", 11);
    EXPECT_EQ(s.View(), u"MILL01");
    // The text ends at the NUL even though the field is given as five bytes long.
    FixedFieldToWide(s, "AB\0CD", 5);
    EXPECT_EQ(s.View(), u"AB");
}
