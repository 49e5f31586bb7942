/*
 * Pins down how catalog words, numeric codes and default value texts turn into one another, how a
 * specs file name is derived, and how class descriptions are collected from a parsed DOM tree. The
 * vocabulary tests call plain functions with literal tables, so they share no state and can run in
 * any order. The reader test first parses a small XML text, then hands the document element to
 * ReadDescription and compares the returned records with the tree.
 */
#include <gtest/gtest.h>

#include <climits>

#include "CatalogVocabulary.h"
#include "DOMParser.h"
#include "DescriptionReader.h"

namespace {

using namespace kvxcatalog;

TEST(CatalogVocabularyTest, KindWordsAndCodesBothWays) {
    struct Case {
        const char* word;
        int kind;
        bool magnitude;
    } cases[] = {
        {"string", 18, false},     {"integer", 28, false},    {"boolean", 8, false},
        {"real", 7, false},        {"Magnitude", 7, true},    {"octet", 10, false},
        {"SpecObject", 23, false}, {"Component", 26, false},  {"External", 24, false},
    };
    // Code 7 stands for both "real" and "Magnitude", so the way back needs the magnitude flag to
    // pick the word; the code alone is ambiguous.
    for (const auto& c : cases) {
        EXPECT_EQ(KindFromWord(c.word), c.kind) << c.word;
        EXPECT_EQ(WordFromKind(c.kind, c.magnitude), c.word) << c.kind;
    }
    // Matching is exact: case, the empty text and a trailing blank all count, and "list" has no
    // kind although a KindList code exists.
    for (const char* other : {"String", "INTEGER", "list", "", "magnitude", "real "})
        EXPECT_FALSE(KindFromWord(other).has_value()) << other;
    EXPECT_EQ(WordFromKind(KindList), "");
    EXPECT_EQ(WordFromKind(99), "");
    EXPECT_EQ(WordFromKind(KindString, true), "string");  // only a real has a magnitude
    EXPECT_TRUE(WordTakesSecondType("Magnitude"));
    EXPECT_TRUE(WordTakesSecondType("SpecObject"));
    EXPECT_TRUE(WordTakesSecondType("Component"));
    EXPECT_FALSE(WordTakesSecondType("real"));
    EXPECT_FALSE(WordTakesSecondType("External"));
}

TEST(CatalogVocabularyTest, QualityAndPropagationWords) {
    EXPECT_EQ(QualityFromWord("sp_NEUTRAL"), 0);
    EXPECT_EQ(QualityFromWord("sp_IN"), 1);
    EXPECT_EQ(QualityFromWord("sp_OUT"), 2);
    // Unlike a kind or propagation word, an unknown quality word is not reported: it yields 0, the
    // same code as sp_NEUTRAL.
    for (const char* unknown : {"", "sp_in", "SP_OUT", "IN", "sp_INOUT"}) EXPECT_EQ(QualityFromWord(unknown), 0) << unknown;
    EXPECT_EQ(WordFromQuality(0), "sp_NEUTRAL");
    EXPECT_EQ(WordFromQuality(1), "sp_IN");
    EXPECT_EQ(WordFromQuality(2), "sp_OUT");
    EXPECT_EQ(WordFromQuality(3), "");
    EXPECT_EQ(WordFromQuality(-1), "");

    EXPECT_EQ(PropagationFromWord("Public"), 1);
    EXPECT_EQ(PropagationFromWord("Private"), 0);
    EXPECT_FALSE(PropagationFromWord("public").has_value());
    EXPECT_FALSE(PropagationFromWord("").has_value());
    EXPECT_EQ(WordFromPropagation(1), "Public");
    EXPECT_EQ(WordFromPropagation(0), "Private");
    EXPECT_EQ(WordFromPropagation(2), "");
}

TEST(CatalogVocabularyTest, DefaultValueTexts) {
    // Reading skips leading blanks, takes an optional sign and stops at the first character that
    // is not a digit: "12.9" gives 12 and "0x1F" gives 0. Texts beyond the int range are clamped
    // to its limits.
    struct IntCase {
        const char* text;
        int value;
    } ints[] = {{"42", 42},   {"  -7x", -7}, {"+3", 3},          {"", 0},
                {"abc", 0},   {"0x1F", 0},   {"12.9", 12},       {"99999999999", INT_MAX},
                {"-99999999999", INT_MIN}};
    for (const auto& c : ints) EXPECT_EQ(ReadIntegerDefault(c.text), c.value) << c.text;

    EXPECT_DOUBLE_EQ(ReadRealDefault("2.5"), 2.5);
    EXPECT_DOUBLE_EQ(ReadRealDefault(" -1e3mm"), -1000.0);
    EXPECT_DOUBLE_EQ(ReadRealDefault("mm"), 0.0);
    EXPECT_EQ(ReadBooleanDefault("TRUE"), true);
    EXPECT_EQ(ReadBooleanDefault("FALSE"), false);
    // Only the exact upper-case words count, and anything else gives no value instead of false.
    EXPECT_FALSE(ReadBooleanDefault("true").has_value());
    EXPECT_FALSE(ReadBooleanDefault("1").has_value());
    EXPECT_EQ(ReadOctetDefault("xyz"), 'x');
    EXPECT_EQ(ReadOctetDefault(""), 0);
    // The byte must come back as 233; taken through a signed char it would compare as -23.
    EXPECT_EQ(ReadOctetDefault("\xe9"), 0xE9);

    EXPECT_EQ(FormatIntegerDefault(-12), "-12");
    EXPECT_EQ(FormatRealDefault(2.5), "2.500000");
    // The value rounds to zero at six decimals but keeps its sign.
    EXPECT_EQ(FormatRealDefault(-0.0000004), "-0.000000");
    EXPECT_EQ(FormatRealDefault(1e300).size(), 308u);  // 301 digits, the point and six decimals
    EXPECT_EQ(FormatOctetDefault('A'), "A");
    // Zero is written as empty text, which ReadOctetDefault turns back into 0.
    EXPECT_EQ(FormatOctetDefault(0), "");
    EXPECT_EQ(FormatBooleanDefault(true), "TRUE");
    EXPECT_EQ(FormatBooleanDefault(false), "FALSE");
}

TEST(CatalogVocabularyTest, SpecsFileNameAndMemberFilter) {
    struct Case {
        const char* catalog;
        const char* specs;  // nullptr: neither ending
    } cases[] = {
        {"Parts.KVXfct", "Parts.KVXSpecs"},
        {"Old.feat", "Old.KVXSpecs"},
        {"A.KVXfct.feat", "A.KVXSpecs.feat"},  // ".KVXfct" first
        {"Parts.kvxfct", nullptr},
        {"Parts", nullptr},
        {"", nullptr},
    };
    // The ending is replaced where it stands, even in mid-name: "A.KVXfct.feat" keeps its ".feat".
    for (const auto& c : cases) {
        auto got = SpecsFileName(c.catalog);
        if (c.specs)
            EXPECT_EQ(got.value_or("<none>"), c.specs) << c.catalog;
        else
            EXPECT_FALSE(got.has_value()) << c.catalog;
    }
    EXPECT_TRUE(IsCatalogStartUp("Bolt", true));
    EXPECT_FALSE(IsCatalogStartUp("Bolt", false));
    // This one name is refused even when the flag is true.
    EXPECT_FALSE(IsCatalogStartUp("KVXCatalogManager", true));
}

// Uses EXPECT because ASSERT macros need a void function, so after a failed parse the document is
// still returned. The document is used after the parser is gone.
DOM_Document parse(const char* text) {
    DOMParser parser;
    EXPECT_TRUE(parser.parseMemory(text, "t.xml")) << parser.getError().message;
    return parser.getDocument();
}

TEST(DescriptionReaderTest, ClassesAtAnyDepthAndTheirAttributesAndExtends) {
    DOM_Document doc = parse(R"(<Anything>
  <ATTRIBUT Name="Stray"/>
  <PACKAGE Name="Whatever">
    <CLASS Name="A" NameNLS="A nls" Stereotype="StartUp" Velkra_Derivable="true" Unknown="u">
      <ATTRIBUT Name="a1" Type="integer" DefaultValue="3"/>
      <Group><ATTRIBUT Name="a2" Type="string" CollectionType="LIST"/></Group>
    </CLASS>
  </PACKAGE>
  <Deep><Deeper>
    <CLASS Name="X" Stereotype="Extension" SuperName="A">
      <Extend Class="A" Container="Box"><ATTRIBUT Name="x1" Type="real"/></Extend>
      <Extend Class="B"/>
    </CLASS>
  </Deeper></Deep>
</Anything>)");
    auto classes = ReadDescription(doc.getDocumentElement());
    // Classes come in document order from different depths.
    ASSERT_EQ(classes.size(), 2u);
    const auto& a = classes[0];
    EXPECT_EQ(a.Name, "A");
    EXPECT_EQ(a.NameNLS, "A nls");
    EXPECT_EQ(a.Velkra_Derivable, "true");
    EXPECT_EQ(a.SuperName, "");
    EXPECT_EQ(a.SuperNamePackage, "");
    // The attribute inside Group counts, while "Stray", which lies outside the classes, does not.
    ASSERT_EQ(a.attributes.size(), 2u);
    EXPECT_EQ(a.attributes[0].Name, "a1");
    EXPECT_EQ(a.attributes[0].DefaultValue, "3");
    EXPECT_EQ(a.attributes[1].Name, "a2");
    EXPECT_EQ(a.attributes[1].CollectionType, "LIST");
    EXPECT_EQ(a.attributes[1].AccessMode, "");
    EXPECT_TRUE(a.extends.empty());
    const auto& x = classes[1];
    EXPECT_EQ(x.Stereotype, "Extension");
    // An attribute inside an Extend element is listed with its class.
    ASSERT_EQ(x.attributes.size(), 1u);
    EXPECT_EQ(x.attributes[0].Name, "x1");
    ASSERT_EQ(x.extends.size(), 2u);
    EXPECT_EQ(x.extends[0].Class, "A");
    EXPECT_EQ(x.extends[0].Container, "Box");
    EXPECT_EQ(x.extends[1].Container, "");
    EXPECT_EQ(x.element.getAttribute("Name"), "X");

    // A null element gives an empty list.
    EXPECT_TRUE(ReadDescription(DOM_Element()).empty());
    // The document element itself is not taken as a CLASS.
    EXPECT_TRUE(ReadDescription(parse("<CLASS Name='Top'/>").getDocumentElement()).empty());
}

}  // namespace
