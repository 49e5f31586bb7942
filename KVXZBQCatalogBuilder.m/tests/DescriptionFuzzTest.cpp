// The fuzz target's body over bounded random mutations of its seeds: the
// seeds read, and no mutation breaks the target's checks (it aborts then).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SeedMutations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(DescriptionFuzzTest, RandomMutationsOfTheSeeds) {
    const std::vector<std::string> tokens = {"<",  ">",  "&",   "%",   "\t",   "\n",   "\"", "'",
                                             "&#x20AC;", "%0A", "25", "]]>", "<!--", "CLASS", "ATTR\t"};
    testing_support::expect_body_accepts_seed_mutations(LLVMFuzzerTestOneInput, FUZZ_SEEDS, tokens, 40, 600);
}

}  // namespace
