/*
 * Exercises CSettingsFile from text to tree and back: parsing with its messages, lookup and
 * variable expansion, setting values in layers, the search for a file, and saving. The fixture
 * loads a small catalogue and redirects the message sink into a list, so tests compare messages as
 * plain strings such as "1310 K 3". Catalogue, sink, environment, working directory and file-size
 * limit belong to the whole process, so each is put back after use. The last test mutates a
 * settings text at random and compares the tree read with the tree saved and read again.
 */
#include "SettingsFile.h"

#include "MessageCatalog.h"
#include "Messages.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <random>
#include <sstream>

using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// A catalogue whose settings messages show their number and arguments, so
// that a test sees exactly which message was raised with what.
void LoadTestCatalogue(const TempDir& dir) {
    // Texts ending in %d show a line number last in the parser tests, which is how the expected
    // strings there pin down the offending line.
    const std::pair<std::int32_t, std::u16string> texts[] = {
        {209001300, u"1300 %d"}, {209001310, u"1310 %s %d"}, {209001340, u"1340 %s %d"},
        {209001350, u"1350 %d"}, {209001400, u"1400 %d"},    {209001410, u"1410"},
        {209001420, u"1420"},    {209001430, u"1430 %d"},    {209001500, u"1500 %s"},
        {209001530, u"1530 %d"}};
    MessageTable t;
    for (const auto& [n, text] : texts) {
        // Each entry holds number, length and offset into the joined text, so it must be added
        // before its text is appended: the first gets length 7 and offset 0, the second length 10
        // and offset 7.
        t.entries.push_back({n, static_cast<std::int32_t>(text.size()), static_cast<std::int32_t>(t.text.size())});
        t.text += text;
    }
    const auto bytes = BuildLanguageFile(t, 'L');
    const std::string path = dir.write("settings-test.lng", std::string(bytes.begin(), bytes.end()));
    // A failure here ends only this function, but as it happens during SetUp, GoogleTest then
    // skips the test body.
    ASSERT_EQ(CMessageCatalog::Instance().Load(path.c_str()), 1);
}

std::string Utf8(std::u16string_view s) { return WideToNarrow(s); }

class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        LoadTestCatalogue(dir);
        // The sink captures this fixture, so it must not outlive it; TearDown puts the previous
        // one back.
        previous = SetMessageSink([this](std::u16string_view t) { shown.push_back(Utf8(t)); });
    }
    void TearDown() override {
        SetMessageSink(std::move(previous));
        CMessageCatalog::Instance().Clear();
    }
    // Loads `text` as f.def in the test folder; the messages shown lose the
    // "path: " prefix.
    std::vector<std::string> LoadText(CSettingsFile& f, const std::string& text) {
        // Messages from an earlier load would otherwise be counted as this one's. Load is expected
        // to return 1 even for text with syntax errors, which show up only as messages.
        shown.clear();
        const std::string path = dir.write("f.def", text);
        EXPECT_EQ(f.Load(path.c_str()), 1);
        std::vector<std::string> out;
        for (const std::string& s : shown) {
            EXPECT_EQ(s.rfind(path + ": ", 0), 0u) << s;
            out.push_back(s.substr(path.size() + 2));
        }
        return out;
    }
    static std::string Value(CSettingsFile& f, const char* key, int expand = 0) {
        CWideString out("junk");
        if (!f.GetValue(key, out, 0, expand)) return "<none>";
        return Utf8(out.View());
    }

    TempDir dir;
    std::vector<std::string> shown;
    MessageSink previous;
};

using Strings = std::vector<std::string>;

}  // namespace

// Each case loads its text into a new object, compares the complete message list in order, then
// lets its check look at the tree.
TEST_F(Settings, LineSyntaxAndMessages) {
    struct Case {
        const char* what;
        std::string text;
        Strings messages;
        std::function<void(CSettingsFile&)> check;
    };
    const Case cases[] = {
        {"quotes keep blanks and case, the comment goes",
         "begin a\n let  path = 'C:\\Program Files\\x'  # comment\nend\n", {},
         [](CSettingsFile& f) { EXPECT_EQ(Value(f, "a.path"), "C:\\Program Files\\x"); }},
        {"unquoted values lose blanks and become upper case", "BEGIN B\nLET a = b c\nEND\n", {},
         [](CSettingsFile& f) { EXPECT_EQ(Value(f, "B.A"), "BC"); }},
        {"doubled apostrophe; a double quote inside apostrophes is kept",
         "begin q\nlet v = 'it''s \"x\"'\nlet w = \"say \"\"hi\"\"\"\nend\n", {},
         [](CSettingsFile& f) {
             EXPECT_EQ(Value(f, "q.v"), "it's \"x\"");
             EXPECT_EQ(Value(f, "q.w"), "say \"hi\"");
         }},
        {"prefixes: BEGINX, LETTER, ENDIF", "BEGINX\nLETTER=1\nENDIF\n", {"1340 IF 3"},
         [](CSettingsFile& f) { EXPECT_EQ(Value(f, "X.TER"), "1"); }},
        {"a key twice in one block: the second wins", "begin a\nlet k = 1\nlet k = 2\nend\n", {"1310 K 3"},
         [](CSettingsFile& f) { EXPECT_EQ(Value(f, "a.k"), "2"); }},
        {"a block twice at the top level: the bodies merge",
         "begin x\nlet a = 1\nend\nbegin x\nlet b = 2\nend\n", {"1310 X 4"},
         [](CSettingsFile& f) {
             // One root node proves that the second body went into the first block rather than
             // into a twin beside it.
             EXPECT_EQ(f.Root().size(), 1u);
             EXPECT_EQ(Value(f, "x.a"), "1");
             EXPECT_EQ(Value(f, "x.b"), "2");
         }},
        {"a top-level block without END is accepted", "begin a\nlet k = v\n", {},
         [](CSettingsFile& f) { EXPECT_EQ(Value(f, "a.k"), "V"); }},
        {"a nested block without END is reported", "begin a\nbegin b\nlet k = v\n", {"1420"},
         [](CSettingsFile& f) { EXPECT_EQ(Value(f, "a.b.k"), "V"); }},
        {"keys need a dot; case does not matter", "begin a\nlet key = v\nend\nlet top = 1\n", {},
         [](CSettingsFile& f) {
             EXPECT_EQ(Value(f, "KEY"), "<none>");
             // The assignment outside a block raises no message, yet a key without a dot cannot
             // reach it.
             EXPECT_EQ(Value(f, "top"), "<none>");
             EXPECT_EQ(Value(f, "a.key"), "V");
             EXPECT_EQ(Value(f, "A.KEY"), "V");
             EXPECT_EQ(Value(f, "B.KEY"), "<none>");
         }},
        {"key without value", "begin a\nlet k =\nend\n", {},
         [](CSettingsFile& f) {
             CWideString out;
             // The third argument makes a value required: the same empty key succeeds with 0 and
             // fails with 1.
             EXPECT_EQ(f.GetValue("a.k", out, 0, 0), 1);
             EXPECT_EQ(f.GetValue("a.k", out, 1, 0), 0);  // required
             EXPECT_EQ(f.Root().front()->children.front()->kind, kSettingsKeyNoValue);
         }},
        {"every syntax message",
         "begin\nlet = 1\nlet x\nend\nwhat\nbegin a\nlet s = 'open\nend b\n", {"1300 1", "1300 2", "1430 3", "1350 4", "1400 5", "1530 7", "1340 B 8"},
         [](CSettingsFile& f) { EXPECT_EQ(Value(f, "a.s"), "open"); }},
        {"a file that defines nothing", "# only a comment\n\n", {"1410"},
         [](CSettingsFile& f) { EXPECT_TRUE(f.Root().empty()); }},
        // What Windows editors save: a UTF-8 byte-order mark before line 1.
        {"a leading byte-order mark is no part of line 1", "\xEF\xBB\xBF" "BEGIN DROVANE\nLET k = v\nEND\n", {},
         [](CSettingsFile& f) { EXPECT_EQ(Value(f, "DROVANE.K"), "V"); }},
        {"only one mark is skipped, and only at the head", "\xEF\xBB\xBF\xEF\xBB\xBF" "BEGIN A\nEND\n\xEF\xBB\xBF" "BEGIN B\nEND\n",
         {"1400 1", "1350 2", "1400 3", "1350 4", "1410"}, [](CSettingsFile&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CSettingsFile f;
        EXPECT_EQ(LoadText(f, c.text), c.messages);
        c.check(f);
    }
}

TEST_F(Settings, LongLinesSplitAt255Characters) {
    // "let k = '" is 9 characters: the 300-character line is cut at 255 and
    // its remainder, 45 characters ending in the closing quote, is a line of
    // its own, where that quote opens a new section.
    const std::string value(290, 'v');
    CSettingsFile f;
    const Strings messages = LoadText(f, "begin a\nlet k = '" + value + "'\nend\n");
    EXPECT_EQ(messages, (Strings{"1530 2", "1530 3", "1400 3"}));
    // The unclosed value is still kept: 255 characters less the 9 before it leave 246.
    EXPECT_EQ(Value(f, "a.k"), std::string(246, 'v'));
}

// The first begin beyond the limit is refused as an unknown line. The let after all 300 begins
// therefore lands in the deepest block accepted, which the key built from kSettingsMaxDepth "B."
// parts reaches.
TEST_F(Settings, NestingIsCappedInsteadOfRecursingWithoutLimit) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "begin b\n";
    text += "let k = 1\n";
    CSettingsFile f;
    const Strings messages = LoadText(f, text);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "1400 " + std::to_string(kSettingsMaxDepth + 1));
    std::string key;
    for (int i = 0; i < kSettingsMaxDepth; ++i) key += "B.";
    EXPECT_EQ(Value(f, (key + "K").c_str()), "1");
}

TEST_F(Settings, ExpandVariables) {
    ScopedEnv set("SETTINGS_TEST_DIR", "/data"), unset("SETTINGS_TEST_NONE", nullptr);
    CSettingsFile f;
    LoadText(f, "begin a\nlet p = '$SETTINGS_TEST_DIR/${SETTINGS_TEST_DIR}/$$/${SETTINGS_TEST_NONE}/$'\n"
                "let q = '$-x ${open $SETTINGS_TEST_NONE ${}'\nend\n");
    shown.clear();
    EXPECT_EQ(Value(f, "a.p", 0), "$SETTINGS_TEST_DIR/${SETTINGS_TEST_DIR}/$$/${SETTINGS_TEST_NONE}/$");
    // Both $NAME and ${NAME} become /data, $$ becomes a single dollar, and the unset variable and
    // the lone dollar at the end stay as written. Only the unset one raises a message.
    EXPECT_EQ(Value(f, "a.p", 1), "/data//data/$/${SETTINGS_TEST_NONE}/$");
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_NE(shown.front().find(": 1500 ${SETTINGS_TEST_NONE}"), std::string::npos) << shown.front();
    shown.clear();
    EXPECT_EQ(Value(f, "a.q", 1), "$-x ${open $SETTINGS_TEST_NONE ${}");
    ASSERT_EQ(shown.size(), 1u);  // "${open ... ${}" reads as one braced reference
    EXPECT_NE(shown[0].find("1500 ${open $SETTINGS_TEST_NONE ${}"), std::string::npos) << shown[0];
    // Without the message flag nothing is shown.
    f.SetMessageFlag(0);
    shown.clear();
    EXPECT_EQ(Value(f, "a.p", 1), "/data//data/$/${SETTINGS_TEST_NONE}/$");
    EXPECT_TRUE(shown.empty());
    // Arguments gathered for a message must be gone even when the message is suppressed.
    EXPECT_EQ(MessageArgCount(), 0);
}

TEST_F(Settings, SetValueAndLayers) {
    CSettingsFile f;
    // Refused keys: one without a dot, and one with a blank inside. Blanks and tabs around a key
    // are dropped, as the third call shows, and missing blocks are created on the way.
    EXPECT_EQ(f.SetValue("no_dot", "x", 1), 0);
    EXPECT_EQ(f.SetValue("a.b c", "x", 1), 0);
    EXPECT_EQ(f.SetValue("  new.block.key \t", "v1", 1), 1);
    EXPECT_EQ(Value(f, "NEW.BLOCK.KEY"), "v1");
    EXPECT_EQ(f.SetValue("new.block.key", "", 1), 1);
    // An empty value turns the existing node into a key without value; it does not remove it.
    EXPECT_EQ(f.Root().front()->children.front()->children.front()->kind, kSettingsKeyNoValue);
    EXPECT_EQ(f.SetValue("new.block.key", "v2", 1), 1);
    // Another layer adds a node beside it; the highest layer wins the lookup.
    EXPECT_EQ(f.SetValue("new.block.key", "v3", 2), 1);
    EXPECT_EQ(Value(f, "new.block.key"), "v3");
    CWideString out;
    std::int32_t layer = 0;
    EXPECT_EQ(f.FindValue("NEW.BLOCK.KEY", out, layer), 1);
    EXPECT_EQ(layer, 2);
    EXPECT_EQ(f.FindValue("NEW.BLOCK.MISSING", out, layer), 0);
    // A failed lookup resets the layer to -1 rather than leaving the 2 from the call before.
    EXPECT_EQ(layer, -1);
    // The three calls for layer 1 reused one node; only layer 2 added another.
    EXPECT_EQ(f.Root().front()->children.front()->children.size(), 2u);
}

// job.def exists in both the home and the installation folder but not in the working directory, so
// finding the home copy shows that home comes before the installation.
TEST_F(Settings, SearchOrderAndSaveBackToWhereTheFileWasFound) {
    const std::string home = dir.str() + "/home", lib = dir.str() + "/lib", cwd = dir.str() + "/cwd";
    dir.write("home/job.def", "begin z\nlet b = '2'\nlet a = 1\nend\nbegin y\nend\n");
    dir.write("lib/job.def", "begin lib\nend\n");
    dir.write("lib/only.def", "begin lib\nlet k = 1\nend\n");
    dir.write("cwd/.keep", "");
    // HOMEDRIVE and HOMEPATH are removed so that HOME alone decides the home folder.
    ScopedEnv h("HOME", home.c_str()), d("HOMEDRIVE", nullptr), p("HOMEPATH", nullptr), l("tolv_lib", lib.c_str());
    char old[4096];
    ASSERT_TRUE(::getcwd(old, sizeof old));
    ASSERT_EQ(::chdir(cwd.c_str()), 0);

    CSettingsFile f;
    ASSERT_EQ(f.Load("job.def"), 1);
    EXPECT_EQ(f.GetSearchMode(), CSettingsFile::kInHome);
    CWideString resolved;
    EXPECT_EQ(f.GetResolvedPath(resolved), 1);
    EXPECT_EQ(Utf8(resolved.View()), home + "\\job.def");
    std::int64_t when = 0, size = 0;
    EXPECT_EQ(f.GetFileSizeAndDate(when, size), 1);
    EXPECT_GT(size, 0);

    ASSERT_EQ(f.SetValue("z.lower", "a \"quoted\" text", 1), 1);
    // An empty name saves under the loaded one, in the folder where the file was found. The
    // expected text shows blocks and keys sorted, names in upper case, values quoted and inner
    // quotes doubled.
    ASSERT_EQ(f.Save("", CSettingsFile::kUnset, 1, 1), 1);
    EXPECT_EQ(read_file(home + "/job.def"),
              "begin Y\n"
              "end\n"
              "begin Z\n"
              "  let A = \"1\"\n"
              "  let B = \"2\"\n"
              "  let LOWER = \"a \"\"quoted\"\" text\"\n"
              "end\n");
    EXPECT_EQ(read_file(lib + "/job.def"), "begin lib\nend\n");
    EXPECT_FALSE(std::filesystem::exists(cwd + "/job.def"));

    CSettingsFile g;
    ASSERT_EQ(g.Load("only.def"), 1);
    EXPECT_EQ(g.GetSearchMode(), CSettingsFile::kInInstallation);
    CSettingsFile none;
    EXPECT_EQ(none.Load("missing.def"), 0);
    EXPECT_EQ(none.GetSearchMode(), CSettingsFile::kNotFound);
    EXPECT_EQ(none.GetFileSizeAndDate(when, size), 0);
    // The variable still held the time of job.def, so zero shows that the failed call resets it.
    EXPECT_EQ(when, 0);
    // Saving a file that was never found writes it as given.
    ASSERT_EQ(none.SetValue("s.k", "v", 1), 1);
    EXPECT_EQ(none.Save("", CSettingsFile::kUnset, -1, 1), 1);
    EXPECT_EQ(read_file(cwd + "/missing.def"), "begin S\n  let K = \"v\"\nend\n");
    // The working directory is shared by the whole process and lies inside the temporary folder,
    // so it is left before that folder goes.
    ASSERT_EQ(::chdir(old), 0);
}

TEST_F(Settings, SaveFiltersLayersQuotesNamesAndKeepsOrRestoresTheName) {
    CSettingsFile f;
    LoadText(f, "begin 'Mixed Case'\nlet 'key #1' = x\nlet plain =\nend\n");
    // Since SetValue refuses this key, the layer-2 node is built by hand and put directly into the
    // block.
    ASSERT_EQ(f.SetValue("MIXED CASE.K2", "v", 2), 0);  // a blank in the key is refused
    ASSERT_EQ(f.Root().size(), 1u);
    SettingsNode& block = *f.Root().front();
    auto node = std::make_unique<SettingsNode>();
    node->kind = kSettingsKeyValue;
    node->name = "L2";
    node->layer = 2;
    node->value = "two";
    block.children.push_back(std::move(node));

    const std::string out = dir.file("out.def");
    // The third argument picks the layer, so L2 is left out here; the last argument, 0, gives the
    // object its former name back after the save.
    ASSERT_EQ(f.Save(out.c_str(), 3, 1, 0), 1);  // absolute: written as given
    EXPECT_EQ(Utf8(f.GetName().View()), dir.file("f.def"));  // name restored
    // Capitals sort before small letters, so PLAIN precedes "key #1". Names with blanks, small
    // letters or # are quoted, or they would read back changed.
    EXPECT_EQ(read_file(out), "begin \"Mixed Case\"\n  let PLAIN = \n  let \"key #1\" = \"X\"\nend\n");
    CSettingsFile back;
    ASSERT_EQ(back.Load(out.c_str()), 1);
    EXPECT_EQ(Utf8(back.Root().front()->name.View()), "Mixed Case");
    // With -1 the layer-2 node is written as well, and with a last argument of 1 the object keeps
    // the new name.
    ASSERT_EQ(f.Save(out.c_str(), 3, -1, 1), 1);
    EXPECT_NE(read_file(out).find("  let L2 = \"two\"\n"), std::string::npos);
    EXPECT_EQ(Utf8(f.GetName().View()), out);
    // A drive letter names nothing here: nothing is written.
    EXPECT_EQ(f.Save("C:drive.def", 1, -1, 0), 0);
    EXPECT_FALSE(std::filesystem::exists("C:drive.def"));
}

TEST_F(Settings, FailedSaveLeavesTheOldFileIntact) {
    const std::string path = dir.write("big.def", "begin old\nlet k = 1\nend\n");
    CSettingsFile f;
    ASSERT_EQ(f.Load(path.c_str()), 1);
    // 200 values of 60 characters make over 12000 bytes, far more than the 1024 allowed below.
    for (int i = 0; i < 200; ++i) f.SetValue(("new.key" + std::to_string(i)).c_str(), std::string(60, 'x').c_str(), 1);

    // A file-size limit makes the writes fail as a full disk would.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Exceeding the limit raises SIGXFSZ, which by default ends the process; ignored, the write
    // fails with an error instead.
    auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, so the old one can be restored without privileges.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const int saved = f.Save("", 1, -1, 1);
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Limit and handler are back before the first check, so reporting a failure is not itself
    // subject to the limit.
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(saved, 0);
    // The old text survives only if Save does not touch the file until its new contents are
    // complete; the loop below looks for leftovers named after it.
    EXPECT_EQ(read_file(path), "begin old\nlet k = 1\nend\n");
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().string().find("big.def."), std::string::npos) << "left behind: " << e.path();
    EXPECT_EQ(f.Save("", 1, -1, 1), 1);  // with room again it works
    EXPECT_GT(read_file(path).size(), 1024u);
}

namespace {

// Writes each node as kind[name], adding =[value] or a nested {...}, and a closing semicolon.
// Sorting first makes trees comparable whatever order their nodes were read in, as Save writes
// them sorted. Layers are not shown.
void Dump(SettingsNodeList& list, std::ostringstream& out) {
    SortNodeList(list);
    for (auto& n : list) {
        out << n->kind << '[' << Utf8(n->name.View()) << ']';
        if (n->kind == kSettingsKeyValue) out << "=[" << Utf8(n->value.View()) << ']';
        if (n->kind == kSettingsBlock) {
            out << '{';
            Dump(n->children, out);
            out << '}';
        }
        out << ';';
    }
}

std::string Dump(CSettingsFile& f) {
    std::ostringstream out;
    // Sorting needs a mutable list, so the cast lets Dump reorder the file's own tree, not a copy.
    Dump(const_cast<SettingsNodeList&>(f.Root()), out);
    return out.str();
}

}  // namespace

// Random mutations of a settings text: no crash or hang, and whatever was
// read saves and reads back as the same tree (when no written line needs
// splitting).
TEST_F(Settings, FuzzParseSaveAndReadBack) {
    const std::string seed =
        "# job\nbegin files\n  let cl = 'c:\\cam\\part.cl'  # the CL file\n  let \"db\" = \"x\"\"y\"\n"
        "  begin inner\n    let flag = TRUE\n    let empty =\n  end inner\nend\n"
        "BEGIN Opts\nLET level=3\nLET path='$HOME/${USER}/$$'\nENDOPTS\n";
    const std::string alphabet = "beginlet=BEGINLETEND #'\"\n\t\r$.{}xyz09";
    // The fixed seed gives the same mutations on every run, so a failing round can be repeated.
    std::mt19937 rng(4242);
    const std::string path = dir.file("fuzz.def"), out = dir.file("fuzz-out.def");
    for (int round = 0; round < 400; ++round) {
        std::string text = seed;
        const int edits = 1 + static_cast<int>(rng() % 10);
        // Deletions may use up the text, and the position below is taken modulo its size, so an
        // empty text has to end the loop.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = rng() % text.size();
            switch (rng() % 3) {
            case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
            case 1: text.erase(at, 1 + rng() % 5); break;
            // About one insertion in seven is an arbitrary byte, zero and non-ASCII included; the
            // rest come from the alphabet, which favours keywords and syntax characters.
            default: text.insert(at, 1, rng() % 7 == 0 ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()]); break;
            }
        }
        dir.write("fuzz.def", text);
        CSettingsFile f;
        // Alternating the flag runs the parser and the expansion both with and without messages.
        f.SetMessageFlag(round % 2);
        ASSERT_EQ(f.Load(path.c_str()), 1);
        CWideString v;
        f.GetValue("files.cl", v, 0, 1);
        f.GetValue("OPTS.PATH", v, 1, 1);
        ASSERT_EQ(MessageArgCount(), 0);
        ASSERT_EQ(f.Save(out.c_str(), 1, -1, 0), 1);
        const std::string written = read_file(out);
        bool longLine = false;
        std::istringstream lines(written);
        // Reading cuts lines at 255 characters, so a longer written line cannot give the same
        // tree. Such rounds still test loading, lookup and saving.
        for (std::string line; std::getline(lines, line);) longLine = longLine || line.size() > 255;
        if (longLine) continue;
        CSettingsFile back;
        back.SetMessageFlag(0);
        if (f.Root().empty()) continue;
        ASSERT_EQ(back.Load(out.c_str()), 1);
        ASSERT_EQ(Dump(back), Dump(f)) << "input:\n" << text << "\nwritten:\n" << written;
    }
}
