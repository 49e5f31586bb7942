// Shared pieces of the log tests: a started store folder and a reader of the
// log file's bytes that knows only the file layout.
#pragma once

#include "ByteOrder.h"
#include "QRNError.h"
#include "QRNPFSLog.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace log_test {

inline int g_fail_stops = 0;
inline void count_fail_stop() { ++g_fail_stops; }

// One record as the file holds it.
struct RawRecord {
    int page = 0;
    int offset = 0;
    uint32_t id = 0;
    uint32_t ident = 0;
    uint16_t flags = 0;
    std::string data;
};

inline uint32_t seq_of(const std::string& file, int page, int sector) {
    return base::load_u32le(file.data() + size_t(page) * 4096 + size_t(sector) * 512);
}
inline uint16_t flags_of(const std::string& file, int page, int sector) {
    return base::load_u16le(file.data() + size_t(page) * 4096 + size_t(sector) * 512 + 4);
}

// The records of one page in chain order (from offset 8 while the page has any).
inline std::vector<RawRecord> page_records(const std::string& file, int page) {
    std::vector<RawRecord> out;
    const char* p = file.data() + size_t(page) * 4096;
    if (base::load_u16le(p + 6) == 0) return out;
    int offset = 8;
    while (offset != 0 && out.size() < 1000) {
        RawRecord r;
        r.page = page;
        r.offset = offset;
        r.id = base::load_u32le(p + offset + 4);
        r.ident = base::load_u32le(p + offset + 8);
        r.flags = base::load_u16le(p + offset + 12);
        r.data.assign(p + offset + 16, base::load_u16le(p + offset + 14));
        out.push_back(r);
        offset = base::load_u16le(p + offset);
    }
    return out;
}

inline std::string payload(uint32_t seed, int length) {
    std::string s(size_t(length), '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = char(x);
    }
    return s;
}

using Record = std::pair<int32_t, std::string>;  // ident, bytes
using Logs = std::map<std::string, std::vector<Record>>;

// Adds one record; false on failure.
inline bool add(log_desc* log, int32_t ident, const std::string& bytes, int type = LOG_DATA) {
    log_entry e{ident, int32_t(bytes.size()), const_cast<char*>(bytes.data())};
    return log_add(log, type, &e) == 0;
}

// Reads every record of a log in its state's direction.
inline std::vector<Record> read_all(log_desc* log, int* error = nullptr) {
    std::vector<Record> out;
    log_entry e{};
    int err = 0;
    while (log_read(log, &e, &err) == 1) out.emplace_back(e.ident, std::string(static_cast<char*>(e.data), size_t(e.length)));
    if (error) *error = err;
    return out;
}

// Replays every named log (state 4) and returns its records; the log must be started.
inline Logs replay_all() {
    Logs out;
    log_desc* cursor = nullptr;
    std::vector<log_desc*> logs;
    for (log_desc* d = log_first(-1, &cursor); d; d = log_next(-1, &cursor)) logs.push_back(d);
    for (log_desc* d : logs) {
        EXPECT_EQ(log_set_state(d, LOG_REPLAYING), 0) << err_format_pending();
        int error = 0;
        out[d->name] = read_all(d, &error);
        EXPECT_EQ(error, 0) << d->name << ": " << err_format_pending();
    }
    return out;
}

class LogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        err_clear();
        sem_start(0);
        ASSERT_EQ(shm_start(32 << 20, nullptr), 0);
        g_fail_stops = 0;
        log_set_fail_stop(count_fail_stop);
        ASSERT_EQ(log_format(dir.str().c_str()), 0) << err_format_pending();
    }
    void TearDown() override {
        log_stop();
        log_set_fail_stop(nullptr);
        int64_t total = 0, free = 0;
        shm_info(&total, &free);
        EXPECT_EQ(total, free) << "records of the shared region left allocated";
        shm_stop();
        sem_stop();
        err_clear();
    }
    int start(int read_only = 0) {
        int rc = log_start(dir.str().c_str(), read_only);
        if (rc == 0) rc = log_recovery();
        return rc;
    }
    int restart(int read_only = 0) {
        log_stop();
        return start(read_only);
    }
    std::string file() const { return testing_support::read_file(dir.file("log")); }
    static std::string errors() { return err_format_pending(); }

    testing_support::TempDir dir;
};

}  // namespace log_test
