/*
 * Checks CWideString through its public interface: buffers and capacity, cutting and searching,
 * comparison, conversion to and from narrow text, formatting and numbered messages. Each test
 * builds its own strings, so the tests need no order among themselves. Two settings are shared by
 * the whole process, the narrow code page and the message source, and a test that changes one must
 * put it back. The capacity figures leave out the terminator, so a buffer of n + 1 characters
 * reports n.
 */
#include "WideString.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// Copies the text out so that a comparison covers the length as well as the characters.
std::u16string T(const CWideString& s) { return std::u16string(s.View()); }

// Each test leaves the process-wide code page as it found it.
struct CodePage {
    // The old name is saved in the initializer, before the body switches pages. EXPECT_TRUE does
    // not leave the scope, so the destructor restores the page even after a refused name.
    explicit CodePage(const char* name) : saved(NarrowCodePage()) { EXPECT_TRUE(SetNarrowCodePage(name)); }
    ~CodePage() { SetNarrowCodePage(saved.c_str()); }
    std::string saved;
};

TEST(WideString, DefaultIsEmptyWithoutBuffer) {
    CWideString a, b;
    EXPECT_FALSE(a.HasBuffer());
    EXPECT_EQ(a.GetLength(), 0);
    // Without a buffer the text pointer is the shared empty text, so it can be read like any
    // other.
    EXPECT_EQ(a.GetText(), CWideString::SharedEmpty());
    EXPECT_EQ(a.Find('x'), -1);
    EXPECT_EQ(a.Find(u'x'), -1);
    EXPECT_EQ(a.ReverseFind('x'), -1);
    EXPECT_EQ(a.Compare(b), 0);
    EXPECT_STREQ(a.GetNarrow(), "");
    // A copy of an empty string gets a buffer of exactly one character.
    CWideString c(a);
    EXPECT_TRUE(c.HasBuffer());
    EXPECT_EQ(c.GetCapacity(), 0);
    EXPECT_EQ(a.Compare(c), 0);
}

TEST(WideString, SetLengthFillsWithBlanksAndCuts) {
    CWideString s("ab");
    // A fill of 0 stands for blanks, not for zero characters.
    s.SetLength(5, 0);
    EXPECT_EQ(T(s), u"ab   ");
    s.SetLength(1);
    EXPECT_EQ(T(s), u"a");
    EXPECT_EQ(s.GetText()[1], 0);
    // Filling starts at the current length, 1, so the "b" cut off before does not come back.
    s.SetLength(3, u'*');
    EXPECT_EQ(T(s), u"a**");
}

TEST(WideString, PiecesClampTheirArguments) {
    const CWideString s("abc");
    // A negative start moves to 0 without shortening the count: Mid(-2, 2) gives "ab". A start
    // past the end gives an empty string.
    struct Case { CWideString got; const char16_t* want; } cases[] = {
        {s.Mid(3), u""},         {s.Mid(1, 10), u"bc"}, {s.Left(10), u"abc"},
        {s.Left(2), u"ab"},      {s.Right(2), u"bc"},   {s.Right(10), u"abc"},
        {s.Mid(1), u"bc"},       {s.Mid(0, 0), u""},    {s.Mid(1, -3), u""},
        // Negative counts and starts are clamped, never copied with a negative length.
        {s.Left(-1), u""},       {s.Right(-5), u""},    {s.Mid(-2), u"abc"},
        {s.Mid(-2, 2), u"ab"},   {s.Mid(7, 2), u""},
    };
    for (const auto& c : cases) EXPECT_EQ(T(c.got), c.want);
}

TEST(WideString, InsertClampsIndex) {
    CWideString front("abc"), back("abc"), mid("abc");
    // Insert returns the new length, here 3 + 2 = 5. An index below 0 means the front, one past
    // the end means the back.
    EXPECT_EQ(front.Insert(-4, CWideString("xy")), 5);
    EXPECT_EQ(T(front), u"xyabc");
    EXPECT_EQ(back.Insert(9, CWideString("xy")), 5);
    EXPECT_EQ(T(back), u"abcxy");
    EXPECT_EQ(mid.Insert(1, CWideString("xy")), 5);
    EXPECT_EQ(T(mid), u"axybc");
    CWideString none;
    EXPECT_EQ(none.Insert(0, CWideString("q")), 1);
    EXPECT_EQ(T(none), u"q");
}

TEST(WideString, SelfReferencesAreCopiedFirst) {
    CWideString s("abcdefghijklmno");  // capacity 15: the next step moves the buffer
    s.Insert(2, s);
    EXPECT_EQ(T(s), u"ababcdefghijklmnocdefghijklmno");
    CWideString t("0123456789");
    // Ten characters become twenty, more than the first buffer holds, so the source must survive
    // the move to a new one.
    t += t;
    EXPECT_EQ(T(t), u"01234567890123456789");
    CWideString u("hello world");
    // The source points into the string's own buffer, at the "w".
    u.AssignWide(u.GetText() + 6, 5);
    EXPECT_EQ(T(u), u"world");
    CWideString v("narrow");
    v = v.GetNarrow();
    EXPECT_EQ(T(v), u"narrow");
    CWideString w("abc");
    const CWideString& same = w;
    w = same;
    EXPECT_EQ(T(w), u"abc");
    CWideString f("%s!");
    // The target is also the format, which must be read before it is overwritten.
    f.Format(f, u"x");
    EXPECT_EQ(T(f), u"x!");
}

TEST(WideString, FindAndFriends) {
    const CWideString s("a.bc.bc");
    // An empty pattern is never found, unlike std::u16string::find, which would return 0.
    EXPECT_EQ(s.Find(CWideString("")), -1);
    EXPECT_EQ(s.Find(CWideString("bc")), 2);
    EXPECT_EQ(s.Find(CWideString("bcx")), -1);
    EXPECT_EQ(s.Find(CWideString("c.bc")), 3);
    EXPECT_EQ(s.Find('.'), 1);
    EXPECT_EQ(s.ReverseFind('.'), 4);
    EXPECT_EQ(s.Count('.'), 2);
    // The earliest position in the text wins, not the order of the set: "b" at 2 comes before "c"
    // at 3.
    EXPECT_EQ(s.FindOneOf(CWideString("cb")), 2);
    EXPECT_EQ(s.FindOneOf(CWideString("")), -1);
    EXPECT_EQ(T(s.SpanExcluding(CWideString("."))), u"a");
    EXPECT_EQ(T(s.SpanExcluding(CWideString("xyz"))), u"a.bc.bc");
    // An empty set gives an empty result, whereas a set without a match gives the whole text.
    EXPECT_EQ(T(s.SpanExcluding(CWideString(""))), u"");
    // A narrow character is sign-extended: bytes above 0x7F never match.
    CWideString hi(u"\u00e9");
    // The byte 0xE9 widens to 0xFFE9, which differs from the stored 0x00E9.
    EXPECT_EQ(hi.Find('\xe9'), -1);
    EXPECT_EQ(hi.Find(u'\u00e9'), 0);
}

TEST(WideString, TrimStopsAtLineFeed) {
    CWideString s(" \t\rab \n \t\r");
    // The line feed does not count as a blank: the characters after it go, while it and the blank
    // before it stay.
    s.TrimRight();
    EXPECT_EQ(T(s), u" \t\rab \n");
    s.TrimLeft();
    EXPECT_EQ(T(s), u"ab \n");
    CWideString blank("   ");
    blank.TrimRight();
    EXPECT_TRUE(blank.IsEmpty());
    EXPECT_TRUE(blank.HasBuffer());
}

TEST(WideString, GrowthRule) {
    CWideString s;
    s = "abc";
    EXPECT_EQ(s.GetCapacity(), 3);  // first buffer: exactly n + 1
    // The steps share one string and depend on their order. Growth takes n + 1 rounded up to a
    // multiple of 16: 17 needs 18, gets 32 and reports 31; 32 needs 33, gets 48 and reports 47. A
    // length of 5 then keeps the 47.
    struct { int n; int capacity; } steps[] = {{3, 3}, {15, 15}, {17, 31}, {31, 31}, {32, 47}, {5, 47}};
    for (const auto& st : steps) {
        s.SetLength(st.n, u'x');
        EXPECT_EQ(s.GetCapacity(), st.capacity) << st.n;
    }
    CWideString fifteen(u"123456789012345");
    EXPECT_EQ(fifteen.GetCapacity(), 15);
    fifteen = "12345678901234567";
    EXPECT_EQ(fifteen.GetCapacity(), 31);
    s.Empty();
    EXPECT_EQ(s.GetCapacity(), 47);  // never shrinks
}

TEST(WideString, ConcatenationAndAppend) {
    const CWideString a("ab");
    const CWideString c = a + "cd";
    EXPECT_EQ(T(c), u"abcd");
    // The result is a first buffer, hence exact: 2 + 2 characters.
    EXPECT_EQ(c.GetCapacity(), 4);
    EXPECT_EQ(T("x" + a), u"xab");
    EXPECT_EQ(T(a + a), u"abab");
    // A null narrow pointer counts as empty text, here and in the append below.
    EXPECT_EQ(T(a + static_cast<const char*>(nullptr)), u"ab");
    CWideString d;
    d += "p";
    d += 'q';
    d += u'r';
    d += static_cast<const char*>(nullptr);
    d += CWideString();
    EXPECT_EQ(T(d), u"pqr");
    std::ostringstream out;
    out << d << CWideString() << '|';
    EXPECT_EQ(out.str(), "pqr|");
}

TEST(WideString, Compare) {
    const CWideString empty, blank(""), abc("abc"), abd("abd"), ABC("ABC");
    EXPECT_EQ(empty.Compare(blank), 0);
    // Against an empty string the result is exactly -1 or 1; between two texts only the sign is
    // checked.
    EXPECT_EQ(empty.Compare(abc), -1);
    EXPECT_EQ(abc.Compare(empty), 1);
    EXPECT_LT(abc.Compare(abd), 0);
    EXPECT_GT(abd.Compare(abc), 0);
    EXPECT_NE(abc.Compare(ABC), 0);
    EXPECT_EQ(abc.CompareNoCase(ABC), 0);
    EXPECT_LT(abc.CompareNoCase(CWideString("ABD")), 0);
    EXPECT_LT(abc.Compare(CWideString("abcd")), 0);
    EXPECT_EQ(abc.Compare(abc), 0);
}

TEST(WideString, AssignNarrowStopsAtZero) {
    CWideString s;
    // The count is an upper limit: a zero within it ends the text sooner.
    s.AssignNarrow("ab\0cd", 5);
    EXPECT_EQ(T(s), u"ab");
    s.AssignNarrow("abcdef", 3);
    EXPECT_EQ(T(s), u"abc");
    s = static_cast<const char*>(nullptr);
    EXPECT_TRUE(s.IsEmpty());
    s.AssignWide(nullptr, 4);
    EXPECT_TRUE(s.IsEmpty());
}

TEST(WideString, NarrowConversionFollowsCodePage) {
    {
        // Plain widening until a language is chosen: bytes round-trip.
        CodePage cp("");
        // With plain widening the two bytes C3 A9 become two characters; under UTF-8 below they
        // become one.
        CWideString s("caf\xc3\xa9");
        EXPECT_EQ(T(s), u"caf\u00c3\u00a9");
        EXPECT_STREQ(s.GetNarrow(), "caf\xc3\xa9");
        // U+20AC does not fit in one byte, so a question mark takes its place.
        EXPECT_STREQ(CWideString(u"\u20ac").GetNarrow(), "?");
    }
    {
        CodePage cp("UTF-8");
        CWideString s("caf\xc3\xa9 \xf0\x9f\x98\x80");
        EXPECT_EQ(T(s), u"caf\u00e9 \U0001F600");
        EXPECT_STREQ(s.GetNarrow(), "caf\xc3\xa9 \xf0\x9f\x98\x80");
        // The literal is split because "\xffb" would be read as a single hex escape.
        EXPECT_EQ(T(CWideString("a\xff" "b")), u"a\uFFFDb");  // bad bytes: replacement character
        // A surrogate without its partner has no UTF-8 form and becomes one question mark.
        EXPECT_STREQ(CWideString(u"x\xd800y").GetNarrow(), "x?y");
    }
    {
        CodePage cp("CP1252");
        // Byte 0x80 is the euro sign in this page, which plain widening would turn into U+0080.
        CWideString s("\x80 \xe9");
        EXPECT_EQ(T(s), u"\u20ac \u00e9");
        EXPECT_STREQ(s.GetNarrow(), "\x80 \xe9");
        EXPECT_STREQ(CWideString(u"a\u4e00b").GetNarrow(), "a?b");
    }
    EXPECT_FALSE(SetNarrowCodePage("NO-SUCH-CODE-PAGE"));
}

TEST(WideString, FormatWindowsStyle) {
    CWideString s;
    // Here %s and %c take wide arguments and %hs a narrow one, while the C library's printf takes
    // %s as narrow. The next format adds %S for narrow and %ls for wide.
    s.Format(CWideString("%s=%d [%5.2f] %hs %c%%"), u"key", -42, 3.14159, "nar", u'Z');
    EXPECT_EQ(T(s), u"key=-42 [ 3.14] nar Z%");
    s.Format(CWideString("%-4s|%04x|%S|%ls"), u"ab", 255, "n", u"w");
    EXPECT_EQ(T(s), u"ab  |00ff|n|w");
    // The star takes its width, 3, from the arguments, and 1 << 40 needs all of %lld's 64 bits.
    s.Format(CWideString("%.2s|%*d|%lld"), u"abcdef", 3, 7, static_cast<long long>(1) << 40);
    EXPECT_EQ(T(s), u"ab|  7|1099511627776");
    // The work area holds 2047 characters; longer results are cut, never overrun.
    const std::u16string big(3000, u'x');
    s.Format(CWideString("%s%s"), big.c_str(), u"tail");
    EXPECT_EQ(s.GetLength(), 2047);
}

TEST(WideString, MessagesComeFromTheInstalledSource) {
    // The catalogue's own source is put back at the end: later tests of the
    // same process read numbered messages through it.
    const CWideString::MessageSource catalogue = CWideString::SetMessageSource([](std::uint32_t n, CWideString& out) {
        if (n != 204000001) return false;
        out = "known";
        return true;
    });
    CWideString s("old");
    EXPECT_TRUE(s.LoadMessage(204000001));
    EXPECT_EQ(T(s), u"known");
    EXPECT_FALSE(s.LoadMessage(204999999));
    // A failed load clears the earlier text "known" instead of keeping it.
    EXPECT_TRUE(s.IsEmpty());
    // The cast selects the constructor that takes a message number.
    EXPECT_EQ(T(CWideString(static_cast<std::uint32_t>(204000001))), u"known");
    CWideString::SetMessageSource(nullptr);
    EXPECT_FALSE(s.LoadMessage(204000001));
    CWideString::SetMessageSource(catalogue);
}

TEST(WideString, AdoptCutsUnterminatedBlock) {
    char16_t* block = CWideString::AllocWideBlock(4);
    // All four places are filled, leaving no terminator. Adopt turns the last one into it, so "d"
    // is lost and the capacity is 3. The block is not freed here, as the string takes it over.
    block[0] = u'a'; block[1] = u'b'; block[2] = u'c'; block[3] = u'd';
    CWideString s;
    s.Adopt(block, 4);
    EXPECT_EQ(T(s), u"abc");
    EXPECT_EQ(s.GetCapacity(), 3);
}

TEST(WideString, MakeUpperAndMove) {
    CWideString s("abc.x1");
    s.MakeUpper();
    EXPECT_EQ(T(s), u"ABC.X1");
    CWideString moved(std::move(s));
    EXPECT_EQ(T(moved), u"ABC.X1");
    EXPECT_FALSE(s.HasBuffer());  // NOLINT: a moved-from string is empty
    // A moved-from string can be assigned to again.
    s = std::move(moved);
    EXPECT_EQ(T(s), u"ABC.X1");
}

}  // namespace
