#include "QRNMemory.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sys/random.h>

void* mem_alloc(size_t size) { return std::malloc(size ? size : 1); }

void* mem_realloc(void* block, size_t size) { return std::realloc(block, size ? size : 1); }

void mem_free(void* block) { std::free(block); }

std::string uuid_gen() {
    // 128 random bits as 32 hexadecimal digits, so that any prefix of 20 (the
    // length of an ident) is just as unlikely to repeat. The random bytes come
    // from the kernel; should that fail, a seeded generator and a counter keep
    // the texts of one process apart.
    uint8_t b[16];
    if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
        static std::mutex m;
        static std::mt19937_64 gen{std::random_device{}()};
        static std::atomic<uint64_t> counter{0};
        std::lock_guard g(m);
        uint64_t x = gen(), y = gen() ^ counter.fetch_add(1);
        for (int i = 0; i < 8; ++i) {
            b[i] = static_cast<uint8_t>(x >> (8 * i));
            b[8 + i] = static_cast<uint8_t>(y >> (8 * i));
        }
    }
    static const char digits[] = "0123456789abcdef";
    std::string text(32, '0');
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = digits[b[i] >> 4];
        text[2 * i + 1] = digits[b[i] & 0x0F];
    }
    return text;
}
