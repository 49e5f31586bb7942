// The masking fuzz target's body over bounded random mutations of its seeds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SeedMutations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(MaskingFuzzTest, RandomMutationsOfTheSeeds) {
    const std::vector<std::string> tokens = {";", "=", "{", "}", "}}", "://", "@", ":", "/", "?", "&", "#",
                                             "PWD", "password", " ", "\xFF", "\xC3\xA9", "&amp;", "<"};
    testing_support::expect_body_accepts_seed_mutations(LLVMFuzzerTestOneInput, FUZZ_SEEDS, tokens, 45, 3000);
}

}  // namespace
