// The fuzz target's body over bounded random mutations of its seeds: the
// reader gives the same keys from a stream as from its lines, and the
// importers never read past the key list (which aborts).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SeedMutations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(ExportFileFuzzTest, RandomMutationsOfTheSeeds) {
    const auto inputs = testing_support::read_seeds(FUZZ_SEEDS);
    ASSERT_FALSE(inputs.empty());
    const std::vector<std::string> tokens = {"\n", "\r\n", "<LUMARA:INSTANCE OID=", " LATETYPE=", ">",
                                             "</LUMARA:INSTANCE>", "<LUMARA:ATTRIBUTE NAME=", " TYPE=",
                                             "</LUMARA:ATTRIBUTE>", "<LUMARA:VALUE>", "</LUMARA:VALUE>",
                                             "SPECIFICATION", "CFGABLE_OBJECT", "EFF_MOD", "EFF_TYPE", "M",
                                             "NVALUE", "START_DATE", "CONDITION", "@@_@@"};
    testing_support::for_each_seed_mutation(inputs, tokens, 45, 300, [](const std::string& s) {
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0);
    });
}

}  // namespace
