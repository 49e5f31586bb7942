#include "QRNPFSPageMem.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <sys/mman.h>

#include "QRNError.h"
#include "QRNPFSFileIo.h"
#include "QRNPFSWinError.h"
#include "QRNPFSSharedMem.h"
#include "QRNPFSFileSystem.h"
#include "QRNTrace.h"

namespace {

constexpr int FRAMES_PER_EXTENSION = 32;
// Extensions are cut from mappings of 16 extensions (2 MiB of 4096-byte
// frames), mapped without committing them: their memory is committed by the
// kernel when it is first used (in huge pages where it can), and one
// unmapping gives 16 extensions back.
constexpr int EXTENSIONS_PER_MAPPING = 16;

// One extension: 32 frames of a mapping. The record itself lives in the
// shared region; the first extension of each mapping owns it (`bytes` is the
// mapping's length there, 0 in the others).
struct pmem_extension {
    pmem_extension* next;
    void* base;
    size_t bytes;
};

struct PageMemory {
    int frame_size = 0;
    size_t stride = 0;           // distance between frames (at least one link wide)
    void* free_list = nullptr;   // linked through the first bytes of each free frame
    // Frames of the newest extension that were never handed out: taken in
    // address order once the free list is empty, so that an extension's
    // frames are not all touched (committed and linked) when it is added.
    char* fresh = nullptr;
    char* fresh_end = nullptr;
    // What is left of the newest mapping for further extensions.
    char* mapped = nullptr;
    char* mapped_end = nullptr;
    pmem_extension* extensions = nullptr;
};
PageMemory g_pmem;

perf_counter perf_pmem_alloc{"pmem_alloc"};
perf_counter perf_pmem_free{"pmem_free"};

void push_free(void* frame) {
    *static_cast<void**>(frame) = g_pmem.free_list;
    g_pmem.free_list = frame;
}

// A mapping of `bytes` for frames, starting on a 2 MiB boundary and asked to
// be backed by huge pages: its memory is then committed 2 MiB at a time on
// first use, not one page fault per frame. Null on failure.
char* map_frames(size_t bytes) {
    constexpr size_t HUGE = size_t(2) << 20;
    void* m = ::mmap(nullptr, bytes + HUGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    auto* raw = static_cast<char*>(m);
    auto* base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + HUGE - 1) & ~uintptr_t(HUGE - 1));
    // The slack before and behind goes back at once.
    if (base > raw) ::munmap(raw, size_t(base - raw));
    if (char* end = base + bytes; end < raw + bytes + HUGE) ::munmap(end, size_t(raw + bytes + HUGE - end));
    ::madvise(base, bytes, MADV_HUGEPAGE);  // a hint: without it the frames still work
    return base;
}

// Adds one extension of 32 frames (its frames become the fresh ones); 0 or -1.
int add_extension() {
    trc_print("pmem", "pmem_alloc: extension\n");
    const size_t bytes = g_pmem.stride * FRAMES_PER_EXTENSION;
    const std::string size_text = std::to_string(bytes);
    if (pfs_io::alloc_check(int64_t(bytes)) != 0) {
        win_error(__FILE__, __LINE__, WINOP_ALLOC, size_text.c_str());
        return -1;
    }
    char* base = g_pmem.mapped;
    size_t owned = 0;  // a new mapping, owned by this extension
    if (!base || size_t(g_pmem.mapped_end - base) < bytes) {
        const size_t mapping = bytes * EXTENSIONS_PER_MAPPING;
        base = map_frames(mapping);
        if (!base) {
            win_error(__FILE__, __LINE__, WINOP_ALLOC, size_text.c_str());
            return -1;
        }
        owned = mapping;
    }
    auto* ext = static_cast<pmem_extension*>(shm_alloc(sizeof(pmem_extension)));
    if (!ext) {
        if (owned) ::munmap(base, owned);
        return -1;
    }
    if (owned) g_pmem.mapped_end = base + owned;
    g_pmem.mapped = base + bytes;
    ext->next = g_pmem.extensions;
    ext->base = base;
    ext->bytes = owned;
    g_pmem.extensions = ext;
    g_pmem.fresh = base;
    g_pmem.fresh_end = base + bytes;
    return 0;
}

}  // namespace

int pmem_start(int frame_size) {
    g_pmem.free_list = nullptr;
    g_pmem.fresh = g_pmem.fresh_end = nullptr;
    g_pmem.mapped = g_pmem.mapped_end = nullptr;
    g_pmem.extensions = nullptr;
    if (frame_size < 4) {
        err_prog(__FILE__, __LINE__, "Page size too small (%d)\n", frame_size);
        return -1;
    }
    g_pmem.frame_size = frame_size;
    // A free frame holds the link to the next one; small frames are spaced
    // so that the link fits and stays aligned.
    const size_t link = sizeof(void*);
    g_pmem.stride = (size_t(frame_size) + link - 1) / link * link;
    return 0;
}

void* pmem_alloc() {
    perf_begin(perf_pmem_alloc);
    void* frame = g_pmem.free_list;
    if (frame) {
        g_pmem.free_list = *static_cast<void**>(frame);
    } else {
        if (g_pmem.fresh == g_pmem.fresh_end && (g_pmem.stride == 0 || add_extension() != 0)) {
            perf_end(perf_pmem_alloc);
            return nullptr;
        }
        frame = g_pmem.fresh;
        g_pmem.fresh += g_pmem.stride;
    }
    perf_end(perf_pmem_alloc);
    return frame;
}

void pmem_free(void* frame) {
    if (!frame) return;
    perf_begin(perf_pmem_free);
    push_free(frame);
    perf_end(perf_pmem_free);
}

void pmem_stop() {
    while (pmem_extension* ext = g_pmem.extensions) {
        trc_print("pmem", "pmem_stop: free\n");
        g_pmem.extensions = ext->next;
        if (ext->bytes != 0 && ::munmap(ext->base, ext->bytes) != 0) win_error(__FILE__, __LINE__, WINOP_FREE, nullptr);
        shm_free(ext);
    }
    g_pmem.free_list = nullptr;
    g_pmem.fresh = g_pmem.fresh_end = nullptr;
    g_pmem.mapped = g_pmem.mapped_end = nullptr;
}
