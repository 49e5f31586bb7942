// Bounded random mutation of valid version messages through the decoder:
// nothing it is given may crash it, read past the frame or leak (the
// sanitizers watch), and whatever it accepts encodes again.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <vector>

#include "ByteOrder.h"
#include "QRNFCSMessage.h"
#include "qrnbasic.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes frame_of(const vm_message& m) {
    unsigned char* f = nullptr;
    size_t n = 0;
    EXPECT_EQ(msg_encode(&m, &f, &n), 0);
    Bytes out(f, f + n);
    mem_free(f);
    return out;
}

std::vector<Bytes> seeds() {
    static char n0[] = "AAAAAAAAAAAAAAAAAAAA", n1[] = "BBBBBBBBBBBBBBBBBBBB";
    static char* names[] = {n0, n1, nullptr};
    std::vector<vm_message> all(VM_SUBTYPE_COUNT);
    for (int i = 0; i < VM_SUBTYPE_COUNT; ++i) all[i].subtype = i;
    all[0].admin = {6, "/save"};
    all[1].context = {"host", "LINUX", "user", 1, 0};
    all[2].data = {5, 5, 1, "abcde"};
    all[3].element = {"E", "D", "A"};
    all[4].header = {n0, n1, 0, 5, 7};
    all[5].version = {6};
    all[6].request = {VM_REQ_GET, 2, names};
    all[8].state = {0, 1};
    all[9].status = {0, "ok"};
    all[10].task = {1, 2, 3, 4, "h", "s", "u", 5};
    all[11].transaction = {0, "t"};
    all[12].version_record = {n0, "D", "A", 1, 2, 3, 4, 5};
    std::vector<Bytes> out;
    for (const auto& m : all) out.push_back(frame_of(m));
    return out;
}

TEST(VersionMessageFuzz, MutatedFramesAreDecodedSafely) {
    ASSERT_EQ(vm_register(), 0);
    const std::vector<Bytes> base_frames = seeds();
    std::mt19937 rng(20261215);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int accepted = 0, runs = 0;
    // A fixed number of runs always happens, however busy the machine; more
    // follow while time is left.
    for (; runs < 200000 && (runs < 2000 || std::chrono::steady_clock::now() < deadline); ++runs) {
        Bytes f = base_frames[rng() % base_frames.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 5) {
            case 0:  // flip a byte
                if (f.size() > 4) f[4 + rng() % (f.size() - 4)] ^= static_cast<unsigned char>(1u << (rng() % 8));
                break;
            case 1:  // a word of a telling value
                if (f.size() >= 12) {
                    static const uint32_t words[] = {0, 1, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 255, 256, 4096};
                    size_t at = 4 + 4 * (rng() % ((f.size() - 4) / 4));
                    base::store_u32be(f.data() + at, words[rng() % std::size(words)]);
                }
                break;
            case 2:  // cut the tail
                if (f.size() > 8) f.resize(8 + rng() % (f.size() - 8));
                break;
            case 3:  // append bytes
                for (int k = 0, n = 1 + static_cast<int>(rng() % 8); k < n; ++k) f.push_back(static_cast<unsigned char>(rng()));
                break;
            case 4:  // insert a byte
                if (f.size() > 4) f.insert(f.begin() + 4 + static_cast<long>(rng() % (f.size() - 4)), static_cast<unsigned char>(rng()));
                break;
            }
        }
        if (rng() % 2 && f.size() >= 4) base::store_u32be(f.data(), static_cast<uint32_t>(f.size() - 4));  // keep the frame well-formed
        void* m = msg_decode(f.data(), f.size(), "fuzz");
        if (m) {
            ++accepted;
            Bytes again = frame_of(*static_cast<vm_message*>(m));
            EXPECT_EQ(again, f) << "run " << runs;
            mem_free(m);
        }
        err_clear();
    }
    EXPECT_GT(accepted, 0);
}

}  // namespace
