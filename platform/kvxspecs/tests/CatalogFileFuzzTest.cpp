// The fuzz target's body over bounded random mutations of its seeds: the
// seeds read, and no mutation breaks the target's checks (it aborts then).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SeedMutations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(CatalogFileFuzzTest, RandomMutationsOfTheSeeds) {
    const auto inputs = testing_support::read_seeds(FUZZ_SEEDS);
    ASSERT_FALSE(inputs.empty());
    const std::vector<std::string> tokens = {"<",  ">",  "&",   "%",   "\t",   "\n",   "\"", "'",
                                             "&#x20AC;", "%0A", "25", "]]>", "<!--", "CLASS", "ATTR\t"};
    testing_support::for_each_seed_mutation(inputs, tokens, 40, 600, [](const std::string& s) {
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0);
    });
}

}  // namespace
