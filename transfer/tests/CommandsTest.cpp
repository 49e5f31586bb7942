// The readers of the authorized-command file, the control file and command
// lines, and the session helpers, in process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

#include "QRNTMCommands.h"
#include "QRNTMOutput.h"
#include "QRNTMSessions.h"
#include "QRNTMSettings.h"

using namespace qrntm;

namespace {

// Puts a carriage return before every newline without looking for one already there, so it is
// meant for text with plain newlines only.
std::string crlf(std::string s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

// A quoted word has to close on its own line: "b, a newline and c" count as a missing quote. Words
// read before the open quote are still returned, as a is in a "b c. The word "" is kept as its two
// quote characters and so is not an empty string. The byte-order mark is dropped only at the very
// start; later in the text it is a word like any other.
TEST(AuthorizedCommandFile, WordsSplitAtBlanksTabsAndLineEndsQuotedWordsKeepTheirQuotes) {
    const struct {
        const char* text;
        std::vector<std::string> words;
        bool missing;
    } cases[] = {
        {"echo printenv\tpwd\n", {"echo", "printenv", "pwd"}, false},
        {"  \"/opt/my tools/x.exe\" y\r\nz", {"\"/opt/my tools/x.exe\"", "y", "z"}, false},
        {"\"\" a", {"\"\"", "a"}, false},
        {"", {}, false},
        {" \n\t\r\n", {}, false},
        {"a \"b c", {"a"}, true},
        {"\"b\nc\"", {}, true},
        // A UTF-8 byte-order mark at the head (as Windows editors save) is no part of the first word.
        {"\xEF\xBB\xBF" "echo pwd\n", {"echo", "pwd"}, false},
        {"\xEF\xBB\xBF", {}, false},
        {"a \xEF\xBB\xBF", {"a", "\xEF\xBB\xBF"}, false},
    };
    for (const auto& c : cases) {
        CommandFileWords w = split_command_file(c.text);
        EXPECT_EQ(w.words, c.words) << c.text;
        EXPECT_EQ(w.missing_quote, c.missing) << c.text;
    }
}

TEST(ControlFile, RightsAndEverySyntaxFaultInLfAndCrLfFiles) {
    const std::string e = "#ERR# Syntax error at line ";
    const struct {
        std::string text;
        std::string fault;  // empty: parses
    } cases[] = {
        {"fw1||S1|grant|\n|t1|S1|FORBID|\n", ""},
        {"\n\nFW|Tree|Site-Uuid|Grant|rest is ignored\n", ""},
        {"fw|t|s|grant|", ""},
        {"fw\nx|y|z|grant|\n", e + "1: no pipe '|' found.\n"},
        {"fw|t|s|grant|\nfw", e + "2: expected a framework name (possibly empty) followed by a '|'.\n"},
        {"fw|t\n", e + "1: there must be four '|' on each line.\n"},
        {"\n\nfw|t|s\nnext", e + "3: there must be four '|' on each line.\n"},
        {"fw|t|s|grant\n", e + "1: there must be four '|' on each line.\n"},
        {"fw|", e + "1: expected a tree name (possibly empty) followed by a '|'.\n"},
        {"fw|t|", e + "1: expected a site UUID followed by a '|'.\n"},
        {"fw|t|s|", e + "1: expected GRANT or FORBID keyword followed by a '|'.\n"},
        {"fw||S|maybe|\n", e + "1: expected GRANT or FORBID keyword instead of \"maybe\".\n"},
        {"fw||S||\n", e + "1: expected GRANT or FORBID keyword instead of \"\".\n"},
        {"a||S|grant|\nfw||S|MayBe|\n", e + "2: expected GRANT or FORBID keyword instead of \"maybe\".\n"},
        // A UTF-8 byte-order mark before line 1 (as Windows editors save) is no text of it.
        {"\xEF\xBB\xBF\nfw\n", e + "2: no pipe '|' found.\n"},
    };
    for (const auto& c : cases) {
        // Each text is read with both kinds of line end and must give the same fault, line number
        // included.
        for (const std::string& text : {c.text, crlf(c.text)}) {
            ControlParse p = parse_control_text(text);
            EXPECT_EQ(p.fault, c.fault) << text;
            if (!c.fault.empty()) {
                // A fault leaves no rights at all, not even those of correct lines before it, as
                // in the case whose second line holds MayBe.
                EXPECT_TRUE(p.rights.empty());
            }
        }
    }
    // Framework, tree and keyword come back in lower case while the site keeps its spelling. The
    // text mixes both line ends and its last line has none, which is accepted because the fourth
    // pipe is there.
    ControlParse p = parse_control_text("\n\nFW|Tree|Site-Uuid|Grant|rest\r\n|t1|S1|FORBID|");
    ASSERT_EQ(p.rights.size(), 2u);
    EXPECT_EQ(p.rights[0].fw, "fw");
    EXPECT_EQ(p.rights[0].tree, "tree");
    EXPECT_EQ(p.rights[0].site, "Site-Uuid");
    EXPECT_EQ(p.rights[0].right, "grant");
    EXPECT_EQ(p.rights[1].fw, "");
    EXPECT_EQ(p.rights[1].right, "forbid");
    // The literal is written in two pieces because f is a hexadecimal digit and would otherwise be
    // read as part of the escape before it.
    const std::vector<ControlRight> marked = parse_control_text("\xEF\xBB\xBF" "fw1||S1|grant|\n").rights;
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked[0].fw, "fw1");
}

// check_rights gives 0 when a grant matches, 2 when a forbid matches and 1 when nothing does. An
// empty framework or tree in a right matches any. The component is compared by the part before its
// slash or backslash, and case is ignored there and in the tree: FW1\y in T2 is granted to S1 by
// the fw1 line. The site must match in case as well, so s1 gets 1.
TEST(ControlFile, FirstMatchingForbidWinsAGrantMustMatchSiteExactly) {
    const std::vector<ControlRight> rights = parse_control_text("fw1||S1|grant|\n|t1|S1|FORBID|\n").rights;
    const struct {
        const char* component;
        const char* tree;
        const char* site;
        int want;
    } cases[] = {
        {"fw1/x", "t1", "S1", 2},  {"fw1", "t2", "S1", 0}, {"FW1\\y", "T2", "S1", 0}, {"fw1", "t2", "S2", 1},
        {"other", "t1", "S2", 1},  {"other", "t2", "S1", 1}, {"other", "T1", "S1", 2}, {"fw1", "t2", "s1", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_rights(rights, c.component, c.tree, c.site), c.want)
            << c.component << " " << c.tree << " " << c.site;
    // The grant stands first in the file, yet the forbid after it decides.
    const std::vector<ControlRight> twice = parse_control_text("a||S|grant|\na||S|forbid|\n").rights;
    EXPECT_EQ(check_rights(twice, "a", "t", "S"), 2);
    // Names are compared on their first 511 characters.
    const std::string longfw(600, 'f');
    // The right holds 511 letters and the component 600; they match because the component is cut
    // to the same 511.
    const std::vector<ControlRight> cut = parse_control_text(std::string(511, 'f') + "||S|grant|\n").rights;
    EXPECT_EQ(check_rights(cut, longfw, "t", "S"), 0);
}

// given is the first word without its quotes, word is the same with backslashes turned into
// slashes, and upper is word in upper case. args is the untouched rest of the line, still with the
// blank that parted it from the word. The last case is 2 + 4095 = 4097 characters long and is
// refused whole.
TEST(CommandLine, SplitCommandKeepsTheWordAsWrittenBesideItsUpperCase) {
    const struct {
        std::string line;
        std::string given, word, upper, args, error;
    } cases[] = {
        {"echo hi", "echo", "echo", "ECHO", " hi", ""},
        {"  \t/usr/bin/Id -u", "/usr/bin/Id", "/usr/bin/Id", "/USR/BIN/ID", " -u", ""},
        {"\"/opt/my dir/x\" a b", "/opt/my dir/x", "/opt/my dir/x", "/OPT/MY DIR/X", " a b", ""},
        {"\"\" a", "", "", "", " a", ""},
        {"C:\\tools\\mycmd.exe", "C:\\tools\\mycmd.exe", "C:/tools/mycmd.exe", "C:/TOOLS/MYCMD.EXE", "", ""},
        {"\"abc", "", "", "", "", "#ERR# Missing \" in \"abc\n"},
        {"x " + std::string(4095, 'a'), "", "", "", "", "#ERR# Command too long: x " + std::string(4095, 'a') + "\n"},
    };
    for (const auto& c : cases) {
        SplitCommand s = split_command(c.line);
        EXPECT_EQ(s.error, c.error) << c.line;
        // After an error only the message is compared, as the other fields of such a case are not
        // filled in.
        if (!c.error.empty()) continue;
        EXPECT_EQ(s.given, c.given) << c.line;
        EXPECT_EQ(s.word, c.word) << c.line;
        EXPECT_EQ(s.upper, c.upper) << c.line;
        EXPECT_EQ(s.args, c.args) << c.line;
    }
}

// A quote has a meaning only at the start of a word, so a"b c" splits at the blank into a"b and c"
// with the quotes kept. Inside single quotes a double quote is plain text. Blanks and tabs part
// words but a newline does not. With an open quote the result is false, and the words completed
// before it remain.
TEST(CommandLine, ArgumentWordsAreWhatTheProgramReceives) {
    const struct {
        const char* text;
        std::vector<std::string> words;
        bool ok;
    } cases[] = {
        {" a  b\tc", {"a", "b", "c"}, true},
        {"\"a b\"  c", {"a b", "c"}, true},
        {"'x \"y' z", {"x \"y", "z"}, true},
        {"a\"b c\"", {"a\"b", "c\""}, true},
        {"\"\" x", {"", "x"}, true},
        {" hi; touch X", {"hi;", "touch", "X"}, true},
        {"$(id) `id` a|b >f &&", {"$(id)", "`id`", "a|b", ">f", "&&"}, true},
        {"a\nb", {"a\nb"}, true},
        {"", {}, true},
        {"ok \"open", {"ok"}, false},
        {"'", {}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words;
        EXPECT_EQ(split_words(c.text, words), c.ok) << c.text;
        EXPECT_EQ(words, c.words) << c.text;
    }
}

// Works on the text alone, so the folders need not exist. A ".." at the root is dropped, making
// /../x into /x, while a relative path keeps what it cannot resolve: a/../../b becomes ../b.
// %QRN_USER_PATH% is treated as a folder name like any other, and an empty path becomes a dot.
TEST(CommandLine, FoldersAreNormalisedWithoutTheDisk) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a/b/../c/./d", "/a/c/d"}, {"/a\\b", "/a/b"},   {"/../x", "/x"},   {"a/../../b", "../b"},
        {"%QRN_USER_PATH%/admin/", "%QRN_USER_PATH%/admin"}, {"/a//b/", "/a/b"}, {"/", "/"}, {"", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(normalise_lexically(c.in), c.out) << c.in;
}

// Three words give the last one and four give the first; any other number gives no site word.
// Extra blanks at the ends or between words do not change the count.
TEST(Sessions, SiteWordByWordCount) {
    const struct {
        const char* info;
        std::optional<std::string> site;
    } cases[] = {
        {"a b c", "c"}, {"s a b c", "s"}, {"a b", std::nullopt}, {"a b c d e", std::nullopt},
        {"  a   b  c ", "c"}, {"", std::nullopt}, {"one", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(site_word_of(c.info), c.site) << c.info;
}

TEST(Sessions, ClientEnvironmentOverlaysTheManagersOwnImageVariablesFromTheSessionOnly) {
    // The first line is a folder and the rest are variables. The manager's two QRN_IMAGE variables
    // must not reach the result unless the session sends them itself.
    const std::string own = "/srv\nA=1\nQRN_IMAGE=own\nB=2\nQRN_IMAGE_DOS_DIR=x\n";
    // B comes from both sides and the session's 3 replaces the manager's 2; A is kept and C added.
    // The results are in order of name.
    EXPECT_EQ(overlay_environment(own, "/ws\nB=3\nC=4\n"), (std::vector<std::string>{"A=1", "B=3", "C=4"}));
    // A= sets the variable to an empty value and does not remove it. The empty line and the line
    // without an equals sign are left out.
    EXPECT_EQ(overlay_environment(own, "/ws\n\nQRN_IMAGE_DIR=/img\nnot a variable\nA=\n"),
              (std::vector<std::string>{"A=", "B=2", "QRN_IMAGE_DIR=/img"}));
    EXPECT_EQ(overlay_environment(own, own), (std::vector<std::string>{"A=1", "B=2", "QRN_IMAGE=own",
                                                                       "QRN_IMAGE_DOS_DIR=x"}));
    // Lines of at most 4095 characters (the cut is told on the standard
    // error stream); empty lines skipped.
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    set_output_descriptors(1, quiet);
    const std::vector<std::string> lines = environment_lines("a\n\n" + std::string(5000, 'v') + "\nb");
    // The usual descriptors have to be set again before quiet is closed, or later messages would
    // go to a closed descriptor.
    set_output_descriptors(1, 2);
    ::close(quiet);
    // The rest of the long line is dropped and does not become a line of its own, so three lines
    // remain: a, the cut one and b.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].size(), ENV_LINE_LIMIT);
    EXPECT_EQ(lines[2], "b");
}

TEST(Sessions, TraceFileNameKeepsTheIdentifierInsideTheTemporaryDirectory) {
    // The settings are shared by the whole process, so the folder is put back at the end for the
    // tests that run later.
    const std::string saved = settings().tmp_dir;
    settings().tmp_dir = "/t";
    EXPECT_EQ(trace_file_name("cli1"), "/t/QRN_cli1.txt");
    // Each ".." becomes one underscore and so does each slash, which turns ../../ into four. With
    // the one that belongs to QRN_ that makes five in a row, and no separator is left to lead out
    // of /t.
    EXPECT_EQ(trace_file_name("../../etc/x"), "/t/QRN_____etc_x.txt");
    EXPECT_EQ(trace_file_name("a\\b..c\x01\n"), "/t/QRN_a_b_c__.txt");
    EXPECT_EQ(trace_file_name(""), "/t/QRN_.txt");
    settings().tmp_dir = saved;
}

// Bounded random mutation of the readers of outside text: nothing may crash
// them or read past their input (the sanitizers watch), and what they accept
// keeps their rules.
TEST(CommandReadersFuzz, MutatedInputsAreReadSafely) {
    const std::vector<std::string> seeds = {
        "fw1||S1|grant|\n|t1|S1|FORBID|\n",
        "a|b|c|forbid|x\r\n\r\nd|e|f|GRANT|\r\n",
        "echo printenv \"/opt/my tools/x.exe\"\n\tpwd",
        "\"/usr/bin/x\" -tree 't 1' \"a b\" c",
        "qrn_attach fw1/x fw2 -tree t1 -no",
    };
    // The fixed seed gives the same series of texts on every run, so a failure can be repeated.
    std::mt19937 rng(32);
    // Most of these bytes are separators, quotes or path characters to the readers, so an edit
    // with them is more likely to reach a special case than a random byte.
    const char interesting[] = {'|', '"', '\'', '\n', '\r', ' ', '\t', '\\', '/', '.', '-', '\0'};
    for (int run = 0; run < 20000; ++run) {
        std::string s = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < edits; ++k) {
            // A text can be erased down to nothing, and a remainder by zero is undefined. Position
            // 0 remains valid for the insert, which is the one edit that works on an empty text.
            const size_t at = s.empty() ? 0 : rng() % s.size();
            switch (rng() % 4) {
            case 0:
                if (!s.empty()) s[at] = interesting[rng() % sizeof interesting];
                break;
            case 1:
                if (!s.empty()) s.erase(at, 1 + rng() % 4);
                break;
            case 2: s.insert(at, std::string(1 + rng() % 3, interesting[rng() % sizeof interesting])); break;
            case 3:
                // Any byte value can come up here, including zero and those above 0x7f.
                if (!s.empty()) s[at] = static_cast<char>(rng());
                break;
            }
        }
        ControlParse p = parse_control_text(s);
        for (const ControlRight& r : p.rights) EXPECT_TRUE(r.right == "grant" || r.right == "forbid");
        if (!p.ok()) {
            // rfind with position 0 tests only the start of the text, so this checks the prefix.
            EXPECT_EQ(p.fault.rfind("#ERR# Syntax error at line ", 0), 0u);
        }
        CommandFileWords w = split_command_file(s);
        // Holds for "" in the file too, since that word keeps its two quotes.
        for (const std::string& word : w.words) EXPECT_FALSE(word.empty());
        SplitCommand c = split_command(s);
        if (c.ok()) {
            std::vector<std::string> words;
            // The result is not checked because a changed text may well end in an open quote; the
            // call is there to have the arguments read.
            split_words(c.args, words);
            // The change to upper case must keep the length, so that positions in word and upper
            // still correspond.
            EXPECT_EQ(c.upper.size(), c.word.size());
        }
        (void)normalise_lexically(s);
        (void)site_word_of(s);
        (void)environment_lines(s);
    }
}
