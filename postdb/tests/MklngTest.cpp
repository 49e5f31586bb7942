// mklng run as the build runs it: a message source in, a language catalogue
// out, its UTF-16 text read back from the bytes of the file. Text that is not
// UTF-8 in the shortest form of a scalar value is refused in every form,
// and nothing is written then; the edges of each form still convert exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Loopback.h"
#include "TempDir.h"

using testing_support::read_file;
using testing_support::run_program;
using testing_support::RunResult;
using testing_support::TempDir;

namespace {

// Each call is a process of its own, so cases can influence each other only through files in the
// temporary folder.
RunResult Mklng(const std::vector<std::string>& args) { return run_program(MKLNG_PROGRAM, args); }

// Starts at the highest byte and shifts downwards. The cast to unsigned char keeps bytes from 80
// up from being sign-extended into the upper bits. The caller must make sure that four bytes exist
// at off.
std::uint32_t Load32le(const std::string& b, std::size_t off) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[off + static_cast<std::size_t>(i)]);
    return v;
}

// The text of the one message of a little-endian catalogue.
std::u16string OnlyText(const std::string& lng) {
    // ASSERT cannot be used in a function that returns a value, so the size is tested again and a
    // mark is returned before anything is read past the end.
    EXPECT_GE(lng.size(), 276u);
    if (lng.size() < 276 || Load32le(lng, 256) != 1) return u"?";
    const std::uint32_t units = Load32le(lng, 260);
    // With a single message its own length at 268 must equal the length of the whole text at 260.
    // The text begins at 276 and takes two bytes per unit.
    EXPECT_EQ(Load32le(lng, 268), units);
    EXPECT_EQ(lng.size(), 276u + 2u * units);
    std::u16string text;
    // Testing at + 1 keeps the second byte of a unit inside the string even when the size is odd.
    for (std::size_t at = 276; at + 1 < lng.size(); at += 2)
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(lng[at]) |
                                             static_cast<unsigned char>(lng[at + 1]) << 8));
    return text;
}

TEST(Mklng, EveryInvalidUtf8FormIsRefused) {
    // The last member is the reason expected in the error text. For example E0 9F BF carries the
    // bits 1F and 3F, which make U+07FF; two bytes can hold that, so the three-byte form is
    // overlong.
    const struct {
        const char* what;
        std::string bytes;
        const char* why;
    } cases[] = {
        {"overlong NUL", "\xC0\x80", "an overlong form"},
        {"overlong '/' in two bytes", "\xC1\xAF", "an overlong form"},
        {"overlong U+07FF in three bytes", "\xE0\x9F\xBF", "an overlong form"},
        {"overlong U+FFFF in four bytes", "\xF0\x8F\xBF\xBF", "an overlong form"},
        {"first surrogate", "\xED\xA0\x80", "a surrogate (U+D800 to U+DFFF)"},
        {"last surrogate", "\xED\xBF\xBF", "a surrogate (U+D800 to U+DFFF)"},
        {"surrogate pair in CESU form", "\xED\xA0\xBD\xED\xB8\x80", "a surrogate (U+D800 to U+DFFF)"},
        {"U+110000", "\xF4\x90\x80\x80", "a value above U+10FFFF"},
        {"largest four-byte value", "\xF7\xBF\xBF\xBF", "a value above U+10FFFF"},
        {"five-byte lead", "\xF8\x88\x80\x80\x80", "a byte that UTF-8 never holds (F8 to FF)"},
        {"byte FF", "\xFF", "a byte that UTF-8 never holds (F8 to FF)"},
        {"stray continuation", "\x80", "a continuation byte that follows no lead byte"},
        {"three-byte form cut at the line end", "\xE2\x82", "a sequence cut short"},
        {"four-byte form cut by a space", "\xF0\x9F\x98 ", "a sequence cut short"},
        {"lead followed by a lead", "\xC3\xC3\xA9", "a sequence cut short"},
    };
    const TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string source = dir.write("bad.msg", "# first line\n000000007 ok\n000000001 ab" + c.bytes + "\n");
        const std::string output = dir.file("bad.lng");
        const RunResult r = Mklng({source, output});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, source + ":3: text is not UTF-8: " + c.why + " at column 13\n");
        // The catalogue is written under a .tmp name first, so neither that file nor the final one
        // may remain after a refusal.
        EXPECT_FALSE(std::filesystem::exists(output));
        EXPECT_FALSE(std::filesystem::exists(output + ".tmp"));
    }
}

TEST(Mklng, TheEdgesOfEachFormConvertExactly) {
    // Above U+FFFF two units are expected. U+1F600 less 10000 is F600: its upper ten bits 3D give
    // D83D, its lower ten bits 200 give DE00.
    const struct {
        const char* what;
        std::string bytes;
        std::u16string units;
    } cases[] = {
        {"U+007F", "\x7F", u"\u007F"},
        {"U+0080", "\xC2\x80", u"\u0080"},
        {"U+07FF", "\xDF\xBF", u"\u07FF"},
        {"U+0800", "\xE0\xA0\x80", u"\u0800"},
        {"U+D7FF", "\xED\x9F\xBF", u"\uD7FF"},
        {"U+E000", "\xEE\x80\x80", u"\uE000"},
        {"U+FFFF", "\xEF\xBF\xBF", std::u16string(1, char16_t{0xFFFF})},
        {"U+10000", "\xF0\x90\x80\x80", std::u16string{char16_t{0xD800}, char16_t{0xDC00}}},
        {"U+1F600", "\xF0\x9F\x98\x80", std::u16string{char16_t{0xD83D}, char16_t{0xDE00}}},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", std::u16string{char16_t{0xDBFF}, char16_t{0xDFFF}}},
        {"an escape before a two-byte form", "\\\xC3\xA9", u"\u00E9"},
    };
    const TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The angle brackets show that the conversion takes exactly the bytes of the sequence and
        // nothing from its neighbours.
        const std::string source = dir.write("edge.msg", "000000001 <" + c.bytes + ">\n");
        const RunResult r = Mklng({source, dir.file("edge.lng")});
        // The output name is the same for every case, so going on after a failure could read the
        // catalogue of the case before.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(OnlyText(read_file(dir.file("edge.lng"))), u"<" + c.units + u">");
    }
}

// A source saved by a Windows editor begins with a UTF-8 byte-order mark:
// it is no text of line 1; one anywhere else is the character U+FEFF.
TEST(Mklng, ALeadingByteOrderMarkIsSkipped) {
    // The literals are split after the mark because a hex escape takes in every hex digit that
    // follows; the zeros of the number would become part of \xBF.
    const struct {
        const char* what;
        std::string source;
        std::u16string units;
    } cases[] = {
        {"before the number", "\xEF\xBB\xBF" "000000001 <a>\n", u"<a>"},
        {"before a comment", "\xEF\xBB\xBF" "# messages\n000000001 <a>\n", u"<a>"},
        {"inside the text", "000000001 <\xEF\xBB\xBF>\n", u"<\uFEFF>"},
    };
    const TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string source = dir.write("bom.msg", c.source);
        const RunResult r = Mklng({source, dir.file("bom.lng")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(OnlyText(read_file(dir.file("bom.lng"))), c.units);
    }
}

TEST(Mklng, ASourceThatIsNoFileIsRefused) {
    const TempDir dir;
    std::filesystem::create_directory(dir.file("folder"));
    // /dev/null can be opened and reads as empty, so only the kind of the file tells that it is no
    // message source.
    const struct {
        std::string source;
        std::string err;
    } cases[] = {
        {dir.file("folder"), "mklng: " + dir.file("folder") + " is a folder: give the message source file\n"},
        {"/dev/null", "mklng: /dev/null is not a regular file: give the message source file\n"},
        {dir.file("none.msg"), "mklng: cannot read " + dir.file("none.msg") + ": No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const RunResult r = Mklng({c.source, dir.file("out.lng")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.lng")));
    }
}

// An output that cannot be written is named with the cause.
TEST(Mklng, AnOutputThatCannotBeWrittenNamesTheCause) {
    const TempDir dir;
    const std::string source = dir.write("one.msg", "000000001 <text>\n");
    std::filesystem::create_directory(dir.file("folder.lng"));
    // The first two outputs fail at the .tmp file, and the error names it. For folder.lng the .tmp
    // file beside it can be written; the folder is in the way only at the final name, so that name
    // is given.
    const struct {
        std::string output;
        std::string err;
    } cases[] = {
        {dir.file("none/out.lng"), "mklng: cannot write " + dir.file("none/out.lng") + ".tmp: No such file or directory\n"},
        {source + "/out.lng", "mklng: cannot write " + source + "/out.lng.tmp: Not a directory\n"},
        {dir.file("folder.lng"), "mklng: cannot write " + dir.file("folder.lng") + ": Is a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const RunResult r = Mklng({source, c.output});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
