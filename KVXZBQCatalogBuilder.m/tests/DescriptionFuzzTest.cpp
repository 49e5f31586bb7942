// The fuzz target's body over bounded random mutations of its seeds: the
// seeds read, and no mutation breaks the target's checks (it aborts then).
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "TempDir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::string> seeds() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(FUZZ_SEEDS)) out.push_back(testing_support::read_file(e.path()));
    return out;
}

TEST(DescriptionFuzzTest, RandomMutationsOfTheSeeds) {
    auto inputs = seeds();
    ASSERT_FALSE(inputs.empty());
    const std::string tokens[] = {"<", ">", "&", "%", "\t", "\n", "\"", "'", "&#x20AC;", "%0A", "25", "]]>", "<!--", "CLASS", "ATTR\t"};
    std::mt19937 rng(40);
    for (int round = 0; round < 600; ++round) {
        std::string s = inputs[rng() % inputs.size()];
        for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0 && !s.empty(); --edits) {
            size_t at = rng() % s.size();
            switch (rng() % 4) {
            case 0: s[at] = static_cast<char>(rng()); break;
            case 1: s.insert(at, tokens[rng() % std::size(tokens)]); break;
            case 2: s.erase(at, 1 + rng() % 8); break;
            default: s.resize(at); break;
            }
        }
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0);
    }
    for (const auto& s : inputs) EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0);
}

}  // namespace
