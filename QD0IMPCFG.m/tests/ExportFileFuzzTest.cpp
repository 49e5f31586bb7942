// The fuzz target's body over bounded random mutations of its seeds: the
// reader gives the same keys from a stream as from its lines, and the
// importers never read past the key list (which aborts).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExportWords.h"
#include "SeedMutations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(ExportFileFuzzTest, RandomMutationsOfTheSeeds) {
    // The export format's markers and tag words.
    const std::vector<std::string> tokens = {"\n", "\r\n", "<LUMARA:INSTANCE OID=", " LATETYPE=", ">",
                                             "</LUMARA:INSTANCE>", "<LUMARA:ATTRIBUTE NAME=", " TYPE=",
                                             "</LUMARA:ATTRIBUTE>", "<LUMARA:VALUE>", "</LUMARA:VALUE>",
                                             std::string(qd0::SimpleChoiceType), "CFGABLE_OBJECT", "EFF_MOD", "EFF_TYPE", "M",
                                             "NVALUE", "START_DATE", "CONDITION", std::string(qd0::KeySeparator)};
    testing_support::expect_body_accepts_seed_mutations(LLVMFuzzerTestOneInput, FUZZ_SEEDS, tokens, 45, 300);
}

}  // namespace
