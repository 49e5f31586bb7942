// The export file reader: lines into keys by the five tag rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "KVXReadCategory.h"
#include "TempDir.h"

namespace {

using testing_support::TempDir;

// Copies the keys, in the order the reader gives them, into a standard vector that can be compared
// with an expected list and that outlives the reader, which is a local of ReadText.
std::vector<std::string> Keys(const KVXReadCategory& reader) {
    std::vector<std::string> keys;
    for (const auto& key : reader.GetKeys()) keys.push_back(key);
    return keys;
}

// The keys of a text read as a file, and what the reader wrote.
struct Read {
    std::vector<std::string> keys;
    std::string messages;
};
// Writes the text to a file in a temporary folder, reads it with the messages sent to an unnamed
// temporary file, and returns copies of both results, since the folder, the reader and the stream
// are gone after the return.
Read ReadText(const std::string& text) {
    const TempDir dir;
    const std::string path = dir.write("CATEGORY.txt", text);
    KVXReadCategory reader(path);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> messages(std::tmpfile(), &std::fclose);
    reader.SetMessages(messages.get());
    EXPECT_TRUE(reader.ReadExportFile());
    std::string written;
    // The stream was last written to, so it must be repositioned before it is read.
    std::rewind(messages.get());
    // An int keeps EOF apart from a byte of value 0xFF, which a char could confuse with it.
    for (int c; (c = std::getc(messages.get())) != EOF;) written += static_cast<char>(c);
    // The folder's path changes from run to run, so the prefix is cut wherever it stands and the
    // messages compare as fixed texts. The case with two stray values has two prefixes to cut.
    const std::string prefix = path + " : ";
    for (std::size_t at; (at = written.find(prefix)) != std::string::npos;) written.erase(at, prefix.size());
    return {Keys(reader), written};
}

TEST(ReadCategoryTest, TagRules) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> keys;
        std::string messages;
    };
    // A key joins three parts with @@_@@. In the first case the instance line gives CATEGORYSPEC,
    // OID and x01; the value line gives the LATETYPE of the open instance, the NAME of the open
    // attribute and the text A B.
    const std::vector<Case> cases = {
        {"an instance, an attribute and a value",
         "<LUMARA:INSTANCE OID=x01 LATETYPE=CATEGORYSPEC>\n<LUMARA:ATTRIBUTE NAME=ID TYPE=STRING>\n"
         "<LUMARA:VALUE>A B</LUMARA:VALUE>\n</LUMARA:ATTRIBUTE>\n</LUMARA:INSTANCE>\n",
         {"CATEGORYSPEC@@_@@OID@@_@@x01", "CATEGORYSPEC@@_@@ID@@_@@A B"},
         ""},
        {"texts stand as they are, quotes and entities included",
         "<LUMARA:INSTANCE OID=\"7\" LATETYPE=\"T\">\n<LUMARA:ATTRIBUTE NAME='N' TYPE=X>\n"
         "  <LUMARA:VALUE> &amp; \"q\" </LUMARA:VALUE> tail\n",
         {"\"T\"@@_@@OID@@_@@\"7\"", "\"T\"@@_@@'N'@@_@@ &amp; \"q\" "},
         ""},
        {"nested instances and attributes use the tops of the stacks",
         "<LUMARA:INSTANCE OID=1 LATETYPE=OUTER>\n<LUMARA:ATTRIBUTE NAME=LIST TYPE=L>\n"
         "<LUMARA:INSTANCE OID=2 LATETYPE=INNER>\n<LUMARA:ATTRIBUTE NAME=V TYPE=S>\n<LUMARA:VALUE>in</LUMARA:VALUE>\n"
         "</LUMARA:ATTRIBUTE>\n</LUMARA:INSTANCE>\n<LUMARA:VALUE>out</LUMARA:VALUE>\n",
         {"OUTER@@_@@OID@@_@@1", "INNER@@_@@OID@@_@@2", "INNER@@_@@V@@_@@in", "OUTER@@_@@LIST@@_@@out"},
         ""},
        {"rules run in order on one line: an attribute opened and closed there loses its value",
         "<LUMARA:INSTANCE OID=1 LATETYPE=T>\n"
         "<LUMARA:ATTRIBUTE NAME=A TYPE=S><LUMARA:VALUE>v</LUMARA:VALUE></LUMARA:ATTRIBUTE>\n",
         {"T@@_@@OID@@_@@1"},
         "value outside an instance or attribute : v\n"},
        {"a value before any instance is skipped with a warning",
         "<LUMARA:VALUE>stray</LUMARA:VALUE>\n<LUMARA:ATTRIBUTE NAME=A TYPE=S>\n<LUMARA:VALUE>also</LUMARA:VALUE>\n",
         {},
         "value outside an instance or attribute : stray\nvalue outside an instance or attribute : also\n"},
        {"closing tags on empty stacks do nothing",
         "</LUMARA:INSTANCE>\n</LUMARA:ATTRIBUTE>\n<LUMARA:INSTANCE OID=1 LATETYPE=T>\n"
         "<LUMARA:ATTRIBUTE NAME=A TYPE=S>\n<LUMARA:VALUE>v</LUMARA:VALUE>\n",
         {"T@@_@@OID@@_@@1", "T@@_@@A@@_@@v"},
         ""},
        {"carriage returns before line ends and a last line without one",
         "<LUMARA:INSTANCE OID=1 LATETYPE=T>\r\n<LUMARA:ATTRIBUTE NAME=A TYPE=S>\r\n<LUMARA:VALUE>v</LUMARA:VALUE>",
         {"T@@_@@OID@@_@@1", "T@@_@@A@@_@@v"},
         ""},
        {"tags cut short run to the end of the line",
         "<LUMARA:INSTANCE OID=9\n<LUMARA:ATTRIBUTE NAME=A\n<LUMARA:VALUE>open\n",
         {"@@_@@OID@@_@@9", "@@_@@A@@_@@open"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Read read = ReadText(c.text);
        EXPECT_EQ(read.keys, c.keys);
        EXPECT_EQ(read.messages, c.messages);
    }
}

TEST(ReadCategoryTest, LinesHaveNoLengthLimit) {
    const std::string value(100000, 'x');
    const Read read = ReadText("<LUMARA:INSTANCE OID=1 LATETYPE=T>\n<LUMARA:ATTRIBUTE NAME=A TYPE=S>\n<LUMARA:VALUE>" +
                               value + "</LUMARA:VALUE>\n");
    // An ASSERT, because the next line indexes the second key; the first one is the OID key of the
    // instance.
    ASSERT_EQ(read.keys.size(), 2u);
    EXPECT_EQ(read.keys[1], "T@@_@@A@@_@@" + value);
}

TEST(ReadCategoryTest, ReadLineKeepsTheLastLineAndBytesAsTheyAre) {
    static constexpr char bytes[] = "one\r\n\ntwo\0three\nlast";
    // The length is passed because the text holds a zero byte: built from the pointer alone, the
    // string would end after "two". The literal's own closing zero is left out.
    const std::string text(bytes, sizeof bytes - 1);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
    std::fwrite(text.data(), 1, text.size(), file.get());
    std::rewind(file.get());
    std::vector<std::string> lines;
    for (std::string line; ReadLine(file.get(), line);) lines.push_back(line);
    // The carriage return goes with its line end, the empty line still counts as a line, and the
    // third line keeps its zero byte: 3 + 1 + 5 = 9 bytes.
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "", std::string("two\0three", 9), "last"}));
}

TEST(ReadCategoryTest, AFileThatIsNotRegularIsNotRead) {
    const TempDir dir;
    // The path is the folder itself, so it exists but is not a regular file.
    KVXReadCategory reader(dir.str());
    reader.SetMessages(nullptr);
    EXPECT_FALSE(reader.ReadExportFile());
    EXPECT_TRUE(reader.GetKeys().IsEmpty());
}

}  // namespace
