// The hive fuzz target's body over bounded random mutations of its seeds and
// its regression inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SeedMutations.h"
#include "TempDir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(RegistryFuzzTest, RandomMutationsOfTheSeeds) {
    testing_support::ScopedEnv dir("REGISTRY_DIR", nullptr);  // the body sets its own
    const std::vector<std::string> tokens = {"\r", "\r\n", "\n", "[", "]", "\"", "\\", "=", "@=", "dword:",
                                             "hex(2):", "HKEY_CURRENT_USER\\", ",00", "\xC3\xA9"};
    testing_support::expect_body_accepts_seed_mutations(LLVMFuzzerTestOneInput, FUZZ_SEEDS, tokens, 61, 300);
    testing_support::expect_body_accepts_seed_mutations(LLVMFuzzerTestOneInput, FUZZ_REGRESSIONS, tokens, 62, 100);
}

}  // namespace
