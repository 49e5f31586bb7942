// Bounded random mutations of a fuzz target's seeds, for running the
// target's body inside an ordinary test: bytes overwritten, tokens of the
// format inserted, runs erased, the input cut short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace testing_support {

// The contents of every file of `folder` (a fuzz target's seed folder).
std::vector<std::string> read_seeds(const std::string& folder);

// Calls `each(input)` on `rounds` mutations of the seeds (one to four edits
// each, drawn from `rng_seed`), then on every seed unchanged.
template <typename Each>
void for_each_seed_mutation(const std::vector<std::string>& seeds, const std::vector<std::string>& tokens,
                            std::uint32_t rng_seed, int rounds, Each each) {
    std::mt19937 rng(rng_seed);
    for (int round = 0; round < rounds && !seeds.empty(); ++round) {
        std::string s = seeds[rng() % seeds.size()];
        for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0 && !s.empty(); --edits) {
            const std::size_t at = rng() % s.size();
            switch (rng() % 4) {
            case 0: s[at] = static_cast<char>(rng()); break;
            case 1:
                if (!tokens.empty()) s.insert(at, tokens[rng() % tokens.size()]);
                break;
            case 2: s.erase(at, 1 + rng() % 8); break;
            default: s.resize(at); break;
            }
        }
        each(s);
    }
    for (const std::string& s : seeds) each(s);
}

// Runs a fuzz target's body on the seeds of `folder` and on `rounds` of
// their mutations (as for_each_seed_mutation makes them); the body must
// answer 0 to every input.
inline void expect_body_accepts_seed_mutations(int (*body)(const std::uint8_t*, std::size_t), const std::string& folder,
                                               const std::vector<std::string>& tokens, std::uint32_t rng_seed,
                                               int rounds) {
    const std::vector<std::string> inputs = read_seeds(folder);
    ASSERT_FALSE(inputs.empty()) << "no seed in " << folder;
    for_each_seed_mutation(inputs, tokens, rng_seed, rounds, [body](const std::string& s) {
        EXPECT_EQ(body(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), 0);
    });
}

}  // namespace testing_support
