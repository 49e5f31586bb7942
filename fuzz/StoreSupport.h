// A store's engine for the fuzz targets of the data layer: semaphores, the
// shared region and a started log with its redo log, in a data folder and a
// files folder of the run's own folder. Started once per process.
#pragma once

#include "FuzzSupport.h"
#include "QRNPFSLog.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "qrnbasic.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz_support {

struct Store {
    std::string data, files;
    log_desc* redo = nullptr;
};

inline const Store& StartedStore() {
    static const Store store = [] {
        Store s;
        s.data = Dir().file("data");
        s.files = Dir().file("files");
        std::filesystem::create_directories(s.data);
        std::filesystem::create_directories(s.files);
        sem_start(0);
        if (shm_start(32 << 20, nullptr) != 0 || log_format(s.data.c_str()) != 0 ||
            log_start(s.data.c_str(), 0) != 0 || log_recovery() != 0)
            std::abort();
        s.redo = log_create("redo", 0);
        if (!s.redo) std::abort();
        err_clear();
        return s;
    }();
    return store;
}

}  // namespace fuzz_support
