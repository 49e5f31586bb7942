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

// One extension: a memory mapping of 32 frames. The record itself lives in
// the shared region.
struct pmem_extension {
    pmem_extension* next;
    void* base;
    size_t bytes;
};

struct PageMemory {
    int frame_size = 0;
    size_t stride = 0;           // distance between frames (at least one link wide)
    void* free_list = nullptr;   // linked through the first bytes of each free frame
    pmem_extension* extensions = nullptr;
};
PageMemory g_pmem;

perf_counter perf_pmem_alloc{"pmem_alloc"};
perf_counter perf_pmem_free{"pmem_free"};

void push_free(void* frame) {
    *static_cast<void**>(frame) = g_pmem.free_list;
    g_pmem.free_list = frame;
}

// Adds one extension of 32 frames to the free list; 0 or -1.
int add_extension() {
    trc_print("pmem", "pmem_alloc: extension\n");
    const size_t bytes = g_pmem.stride * FRAMES_PER_EXTENSION;
    const std::string size_text = std::to_string(bytes);
    if (pfs_io::alloc_check(int64_t(bytes)) != 0) {
        win_error(__FILE__, __LINE__, WINOP_ALLOC, size_text.c_str());
        return -1;
    }
    // Committed at once (MAP_POPULATE): the frames are about to be used.
    void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (base == MAP_FAILED) {
        win_error(__FILE__, __LINE__, WINOP_ALLOC, size_text.c_str());
        return -1;
    }
    auto* ext = static_cast<pmem_extension*>(shm_alloc(sizeof(pmem_extension)));
    if (!ext) {
        ::munmap(base, bytes);
        return -1;
    }
    ext->next = g_pmem.extensions;
    ext->base = base;
    ext->bytes = bytes;
    g_pmem.extensions = ext;
    // Chained so that the first frame of the extension is handed out first.
    auto* first = static_cast<char*>(base);
    for (int i = FRAMES_PER_EXTENSION - 1; i >= 0; --i) push_free(first + size_t(i) * g_pmem.stride);
    return 0;
}

}  // namespace

int pmem_start(int frame_size) {
    g_pmem.free_list = nullptr;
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
    if (!g_pmem.free_list && (g_pmem.stride == 0 || add_extension() != 0)) {
        perf_end(perf_pmem_alloc);
        return nullptr;
    }
    void* frame = g_pmem.free_list;
    g_pmem.free_list = *static_cast<void**>(frame);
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
        if (::munmap(ext->base, ext->bytes) != 0) win_error(__FILE__, __LINE__, WINOP_FREE, nullptr);
        shm_free(ext);
    }
    g_pmem.free_list = nullptr;
}
