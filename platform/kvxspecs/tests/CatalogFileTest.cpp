/*
 * Checks the catalog reader from both sides: malformed texts must be refused with an exact
 * message, and a valid text must come back unchanged through the writer. The texts are held in the
 * test itself and no prerequisite is opened, so every super and base name has to be found in the
 * same text.
 */
#include <gtest/gtest.h>

#include "KVXSpecsModel.h"

namespace {

using kvxspecs::ReadCatalogText;

TEST(CatalogFileTest, ReaderRefusals) {
    struct Case {
        const char* label;
        const char* text;
        const char* error;
    } cases[] = {
        {"first line", "KVXFCT 2\n", "c.KVXfct:1: not a catalog file (the first line must be \"KVXFCT 1\")"},
        {"empty file", "", "c.KVXfct:1: not a catalog file (the first line must be \"KVXFCT 1\")"},
        {"unknown record", "KVXFCT 1\nSTARTUPS\tA\n", "c.KVXfct:2: unknown record \"STARTUPS\""},
        {"empty line", "KVXFCT 1\n\n", "c.KVXfct:2: unknown record \"\""},
        {"field count", "KVXFCT 1\nSTARTUP\tA\tA\t\t0\n", "c.KVXfct:2: STARTUP takes 5 fields, not 4"},
        {"bad escape", "KVXFCT 1\nCLIENTID\t100%\n", "c.KVXfct:2: bad escape in \"100%\""},
        {"lower-case escape", "KVXFCT 1\nCLIENTID\t%0a\n", "c.KVXfct:2: bad escape in \"%0a\""},
        {"owner not there", "KVXFCT 1\nATTR\tA\tx\t18\t\t\t0\t0\n", "c.KVXfct:2: no start-up or extension \"A\""},
        {"attribute not there", "KVXFCT 1\nSTARTUP\tA\tA\t\t0\t0\nVALUE\tA\tx\t1\n", "c.KVXfct:3: no attribute \"x\" of \"A\""},
        {"kind outside", "KVXFCT 1\nSTARTUP\tA\tA\t\t0\t0\nATTR\tA\tx\t25\t25\t\t0\t0\n", "c.KVXfct:3: kind 25 outside the table"},
        {"kind outside", "KVXFCT 1\nSTARTUP\tA\tA\t\t0\t0\nATTR\tA\tx\t19\t\t\t0\t0\n", "c.KVXfct:3: kind 19 outside the table"},
        {"name twice", "KVXFCT 1\nSTARTUP\tA\tA\t\t0\t0\nEXTENSION\tA\t\n", "c.KVXfct:3: \"A\" given twice"},
        {"attribute twice", "KVXFCT 1\nSTARTUP\tA\tA\t\t0\t0\nATTR\tA\tx\t18\t\t\t0\t0\nATTR\tA\tx\t28\t\t\t0\t0\n",
         "c.KVXfct:4: attribute \"x\" given twice"},
        {"super not there", "KVXFCT 1\nSTARTUP\tA\tA\tZ\t0\t0\n", "c.KVXfct:2: super start-up \"Z\" of \"A\" is not there"},
        {"super cycle", "KVXFCT 1\nSTARTUP\tA\tA\tB\t0\t0\nSTARTUP\tB\tB\tA\t0\t0\n", "c.KVXfct:2: the super names of \"A\" form a cycle"},
        {"self super", "KVXFCT 1\nSTARTUP\tA\tA\tA\t0\t0\n", "c.KVXfct:2: the super names of \"A\" form a cycle"},
        {"bad integer", "KVXFCT 1\nSTARTUP\tA\tA\t\t0\t0\nATTR\tA\tx\t28\t\t\t0\t0\nVALUE\tA\tx\t12a\n", "c.KVXfct:4: bad integer value \"12a\""},
        {"bad octet", "KVXFCT 1\nSTARTUP\tA\tA\t\t0\t0\nATTR\tA\tx\t10\t\t\t0\t0\nVALUE\tA\tx\t256\n", "c.KVXfct:4: bad octet value \"256\""},
        {"value of a list", "KVXFCT 1\nSTARTUP\tA\tA\t\t0\t0\nATTR\tA\tx\t25\t18\t\t0\t0\nVALUE\tA\tx\ty\n", "c.KVXfct:4: a list holds no value"},
        {"bad flag", "KVXFCT 1\nSTARTUP\tA\tA\t\t2\t0\n", "c.KVXfct:2: bad exposed flag \"2\""},
        {"declaration of a start-up", "KVXFCT 1\nSTARTUP\tA\tA\t\t0\t0\nEXTDECL\tA\tA\tc\n", "c.KVXfct:3: \"A\" is not an extension"},
        {"prerequisite path", "KVXFCT 1\nPREREQ\t../x.KVXfct\n", "c.KVXfct:2: prerequisite \"../x.KVXfct\" is not a bare file name"},
        {"base not there", "KVXFCT 1\nEXTENSION\tE\tZ\n", "c.KVXfct:2: base start-up \"Z\" of \"E\" is not there"},
    };
    for (const auto& c : cases) {
        std::string error;
        // A null loader gives an empty function, which the reader tests before calling.
        EXPECT_EQ(ReadCatalogText(c.text, "c.KVXfct", nullptr, error), nullptr) << c.label;
        EXPECT_EQ(error, c.error) << c.label;
    }
}

// B names A as its super one line before A appears. The text must already be in the writer's own
// form, with the client id first, attributes right after their owner and the real as "1e+300", or
// the last comparison fails even though the content is right.
TEST(CatalogFileTest, SupersMayComeLaterAndTextsRoundTrip) {
    const std::string text =
        "KVXFCT 1\nCLIENTID\t%25%09%0A%0D\nSTARTUP\tB\tB\tA\t0\t1\nSTARTUP\tA\tA\t\t1\t0\n"
        "ATTR\tA\tr\t7\t\t\t-1\t5\nVALUE\tA\tr\t1e+300\nATTR\tA\ts\t18\t\t\t0\t0\nVALUE\tA\ts\t\n";
    std::string error;
    auto catalog = ReadCatalogText(text, "c.KVXfct", nullptr, error);
    ASSERT_NE(catalog, nullptr) << error;
    // The client id holds all four escaped characters, so each escape is checked in both
    // directions.
    EXPECT_EQ(catalog->clientId, "%\t\n\r");
    EXPECT_EQ(catalog->find("A")->attributes[0].real, 1e300);
    EXPECT_EQ(catalog->find("A")->attributes[0].quality, -1);  // other values are kept
    EXPECT_TRUE(catalog->find("A")->attributes[1].valuated);  // an empty string is a value
    EXPECT_EQ(kvxspecs::WriteCatalogText(*catalog), text);
}

}  // namespace
