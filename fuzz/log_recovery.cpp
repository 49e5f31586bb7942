// The log's start and recovery over a damaged log file, then every named log
// read in the direction its state asks (replay forward, roll back backward):
// a damaged log is the log's corruption error, never a loop or a read outside
// its pages. Each record read goes through the redo replay's form check of
// table records as well.
#include "StoreSupport.h"

#include "QRNPFSBTree.h"

#include <filesystem>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool started = [] {
        sem_start(0);
        return shm_start(32 << 20, nullptr) == 0;
    }();
    if (!started) return 0;
    const std::string dir = fuzz_support::Dir().file("log_store");
    std::filesystem::create_directories(dir);
    fuzz_support::Dir().write("log_store/log", fuzz_support::Bytes(data, size));
    const int read_only = size % 2;
    if (log_start(dir.c_str(), read_only) == 0) {
        if (log_recovery() == 0) {
            std::vector<log_desc*> logs;
            log_desc* cursor = nullptr;
            for (log_desc* d = log_first(-1, &cursor); d; d = log_next(-1, &cursor)) logs.push_back(d);
            for (log_desc* d : logs) {
                const int state = log_state(d);
                if (state != LOG_VALIDATING && state != LOG_REPLAYING && state != LOG_ROLLING_BACK) continue;
                log_entry e{};
                int error = 0, records = 0;
                while (log_read(d, &e, &error) == 1) {
                    if (++records > 1000000) __builtin_trap();  // a read that does not end
                    bt_redo_item item;
                    if (bt_redo_check(&e, &item) == 1 && item.key.size() > size_t(BT_KEY_MAX)) __builtin_trap();
                }
            }
        }
        log_stop();
    }
    err_clear();
    return 0;
}
