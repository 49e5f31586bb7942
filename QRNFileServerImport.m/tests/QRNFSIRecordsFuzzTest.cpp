// The import's record readers under random mutations of their seeds: a
// bounded run of the libFuzzer target in fuzz/fsi_records.cpp, and the
// readers' answers on the seeds themselves.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "QRNFSDElement.h"
#include "QRNFSDVersion.h"
#include "QRNFSIImport.h"
#include "SeedMutations.h"
#include "qrnbasic.h"

// Checks the rename record reader on a hand-built slot and on three damaged copies, then drives
// the fuzz entry point without a fuzzing engine by calling it as a plain function. The first test
// passes it the seeds unchanged and the second passes 20000 mutated copies. Errors gather in a
// pending state shared across calls, so the tests clear it after use.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::string> seeds() { return testing_support::read_seeds(QRNFSI_FUZZ_SEEDS); }

TEST(ImportRecords, SeedsReadBackAndBrokenRecordsAreRefused) {
    // The zero fill ends both paths: each memcpy copies 23 characters and no terminator.
    std::string rec(FSI_SLOT_SIZE, '\0');
    std::memcpy(rec.data(), "/b/files/++/++/ABCDEFGH", 23);
    std::memcpy(rec.data() + FSI_PATH_SIZE, "/a/files/++/+-/ZYXWVUTS", 23);
    std::string source, target;
    ASSERT_EQ(fsi_read_rename(rec.data(), int(rec.size()), source, target), 0);
    EXPECT_EQ(source, "/b/files/++/++/ABCDEFGH");
    EXPECT_EQ(target, "/a/files/++/+-/ZYXWVUTS");
    // No zero byte in a half, or the wrong length: the record-size error.
    std::string unterminated = rec;
    std::memset(unterminated.data() + FSI_PATH_SIZE, 'x', FSI_PATH_SIZE);
    for (const std::string& bad : {unterminated, rec.substr(0, FSI_SLOT_SIZE - 1), rec + "x"}) {
        EXPECT_EQ(fsi_read_rename(bad.data(), int(bad.size()), source, target), -1);
        EXPECT_NE(err_format_pending().find("Wrong log record size (" + std::to_string(bad.size()) + ")"),
                  std::string::npos)
            << err_format_pending();
        // Cleared so that the next bad record is matched against its own message.
        err_clear();
    }
    for (const std::string& s : seeds()) EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0);
}

TEST(ImportRecords, FuzzRandomMutations) {
    // The fixed seed repeats the same number sequence, so a failing round can be reproduced from
    // the same seed list.
    std::mt19937 rng(28);
    const std::vector<std::string> base = seeds();
    ASSERT_FALSE(base.empty());
    for (int round = 0; round < 20000; ++round) {
        std::string s = base[rng() % base.size()];
        const int edits = 1 + int(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 4) {
            case 0: if (!s.empty()) s[rng() % s.size()] = char(rng()); break;
            // The + 1 allows insertion at the end and keeps the modulus above zero for an empty
            // string.
            case 1: s.insert(s.begin() + long(rng() % (s.size() + 1)), char(rng())); break;
            case 2: if (!s.empty()) s.erase(rng() % s.size(), 1 + rng() % 40); break;
            default: if (s.size() > 1) s.resize(rng() % s.size()); break;
            }
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    err_clear();
}

}  // namespace
