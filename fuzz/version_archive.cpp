// A version archive opened read-only and walked both ways and by the
// verified walk, reading every version's header and data: damaged records and
// lengths are refused, and every walk ends.
#include "FuzzSupport.h"
#include "QRNFSDVersionArchive.h"
#include "QRNFSDArchiveSteps.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "qrnbasic.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool started = [] {
        sem_start(0);
        shm_start(0, nullptr);
        return true;
    }();
    (void)started;
    fuzz_support::WriteInput("AAAAAAAA", data, size);
    const std::string dir = fuzz_support::Dir().str();
    arch_desc* a = arch_open(dir.c_str(), "AAAAAAAA", 0, 0);
    if (a) {
        static std::vector<unsigned char> buffer(65536);
        for (int include = 0; include < 2; ++include) {
            int found = 0, deleted = 0, steps = 0;
            for (int r = arch_first(a, include, &found, &deleted); r == 0 && found;
                 r = arch_next(a, include, &found, &deleted)) {
                if (++steps > 100000) __builtin_trap();  // a forward walk that does not end
                char content[64], elem[64];
                int32_t vsize = 0, stored = 0;
                arch_read_header(a, content, elem, &vsize, &stored, nullptr, nullptr, nullptr, nullptr);
                int end = 0;
                for (int pieces = 0; !end && pieces < 64; ++pieces)
                    if (arch_read_data(a, buffer.data(), static_cast<int64_t>(buffer.size()), &end) < 0) break;
            }
            steps = 0;
            for (int r = arch_last(a, include, &found, &deleted); r == 0 && found;
                 r = arch_prev(a, include, &found, &deleted))
                if (++steps > 100000) __builtin_trap();  // a backward walk that does not end
        }
        // The verified walk, without a table: every version it proves can be
        // positioned at and read.
        arch_walk_result res;
        int steps = 0;
        arch_walk(
            a, nullptr,
            [&](const arch_walk_version& v) {
                if (++steps > 100000) __builtin_trap();
                if (arch_seek_proven(a, v) == 0) {
                    int end = 0;
                    for (int pieces = 0; !end && pieces < 64; ++pieces)
                        if (arch_read_data(a, buffer.data(), static_cast<int64_t>(buffer.size()), &end) < 0) break;
                }
                return 0;
            },
            &res);
        arch_walk_damage_text(res);
        arch_close(a, nullptr);
    }
    err_clear();
    return 0;
}
