// QRNArchiveAdmin over damaged archives: a bounded run of the libFuzzer
// target in fuzz/archive_admin.cpp over random mutations of its seeds (every
// -list and -get ends, nothing crashes).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "SeedMutations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(ArchiveAdminFuzz, RandomMutationsOfTheSeeds) {
    const std::vector<std::string> base = testing_support::read_seeds(QRNAA_FUZZ_SEEDS);
    ASSERT_FALSE(base.empty());
    std::mt19937 rng(29);
    for (int round = 0; round < 400; ++round) {
        std::string s = base[rng() % base.size()];
        const int edits = 1 + int(rng() % 6);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 4) {
            case 0: if (!s.empty()) s[rng() % s.size()] = char(rng()); break;
            case 1:  // inside a record: the 68 bytes before a block's end
                if (s.size() >= 512) s[(512 * (1 + rng() % (s.size() / 512)) - 1 - rng() % 68) % s.size()] = char(rng());
                break;
            case 2: if (s.size() > 512) s.resize(s.size() - 512 * (1 + rng() % (s.size() / 512))); break;
            default: s.insert(s.begin() + long(rng() % (s.size() + 1)), char(rng())); break;
            }
        }
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        ::testing::internal::GetCapturedStderr();
        ::testing::internal::GetCapturedStdout();
    }
}

}  // namespace
