// The masking fuzz target's body over bounded random mutations of its seeds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SeedMutations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(MaskingFuzzTest, RandomMutationsOfTheSeeds) {
    const auto inputs = testing_support::read_seeds(FUZZ_SEEDS);
    ASSERT_FALSE(inputs.empty());
    const std::vector<std::string> tokens = {";", "=", "{", "}", "}}", "://", "@", ":", "/", "?", "&", "#",
                                             "PWD", "password", " ", "\xFF", "\xC3\xA9", "&amp;", "<"};
    testing_support::for_each_seed_mutation(inputs, tokens, 45, 3000, [](const std::string& s) {
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0);
    });
}

}  // namespace
