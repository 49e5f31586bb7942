/*
 * Builds a first-layout store by hand. One pass over the versions assembles each archive in
 * memory, writes it out and gathers the table entries; these then go into two new B-trees under a
 * single log. After that the directory tree is repaired to match, and the files that tell the
 * layouts apart are put in place. The semaphore, shared memory and log layers start in this order
 * and stop in reverse.
 */
#include "QRNFSV1Store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "ByteOrder.h"
#include "QRNFSDDirectory.h"
#include "QRNFSDVersionArchive.h"
#include "QRNPFSBTree.h"
#include "QRNPFSLog.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "qrnbasic.h"

namespace {
void write_all(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
}  // namespace

void write_v1_store(const std::string& data, const std::string& files, const std::string& rel,
                    const std::vector<std::vector<V1Version>>& archives) {
    struct Entry {
        std::string key;
        std::string data;
    };
    std::vector<Entry> ver, elem;
    int n = 0;
    for (const auto& versions : archives) {
        // The digit starts again after 9, so only ten archives per call get names of their own.
        const std::string name = "AAAAAA0" + std::to_string(n++ % 10);
        // The first 512 bytes stay ahead of the data; the front record of the first version goes
        // into their last 68.
        std::string file(512, '\0');
        bool first = true;
        for (const V1Version& v : versions) {
            const size_t d = file.size();
            // Leaves room for two 68-byte records after the data and rounds up to 512 (647 = 136 +
            // 511). For 100 bytes at 512 the end is 1024: this version's closing record lies at
            // 888 and the next one's front record at 956.
            const size_t e = (d + v.bytes.size() + 647) & ~size_t(511);
            file.resize(e, '\0');
            uint8_t rec[68] = {};
            base::store_u32le(rec, ARCH_MAGIC);
            base::store_u32le(rec + 4, 1);
            base::store_u32le(rec + 8, v.deleted ? 1 : 0);
            base::store_u32le(rec + 12, uint32_t(v.bytes.size()));
            // The time is derived from the offset, so it is repeatable and the table entry below
            // can carry the same value.
            base::store_u32le(rec + 16, 1000000 + uint32_t(d));
            base::store_u32le(rec + 20, v.binary ? 1 : 0);
            std::memcpy(rec + 24, v.id.data(), 20);
            std::memcpy(rec + 45, v.elem.data(), 20);
            std::memcpy(&file[d - 68], rec, 68);
            std::memcpy(&file[e - 136], rec, 68);
            std::memcpy(&file[d], v.bytes.data(), v.bytes.size());
            // A deleted version stays in the archive but gets no table entry, and the element is
            // taken from the first version that is not deleted.
            if (v.deleted) continue;
            std::string entry(32, '\0');
            std::memcpy(&entry[0], name.data(), 8);
            // The folder has the 7 bytes from 9 to 15, so `rel` may be 6 characters long and still
            // end in a zero; the element entry gives it the same room.
            std::memcpy(&entry[9], rel.data(), rel.size());
            auto* p = reinterpret_cast<uint8_t*>(entry.data());
            base::store_u32le(p + 16, v.binary ? 1 : 0);
            base::store_u32le(p + 20, uint32_t(d));
            base::store_u32le(p + 24, uint32_t(v.bytes.size()));
            base::store_u32le(p + 28, 1000000 + uint32_t(d));
            ver.push_back({v.id, entry});
            if (first) {
                std::string el(16, '\0');
                std::memcpy(&el[0], rel.data(), rel.size());
                std::memcpy(&el[7], name.data(), 8);
                elem.push_back({v.elem, el});
                first = false;
            }
        }
        write_all(files + rel + "/" + name, file);
    }
    ASSERT_EQ(sem_start(0), 0);
    ASSERT_EQ(shm_start(0, nullptr), 0);
    ASSERT_EQ(log_start(data.c_str(), 0), 0);
    ASSERT_EQ(bt_begin(), 0);
    ASSERT_EQ(log_recovery(), 0);
    log_desc* log = log_create("fixture", 0);
    ASSERT_NE(log, nullptr);
    for (auto [file, entries, kind] : {std::tuple{"/versions", &ver, 0}, std::tuple{"/elements", &elem, 1}}) {
        const std::string path = data + file;
        ASSERT_EQ(bt_create(path.c_str()), 0);
        bt_desc* t = bt_open(path.c_str(), 0, kind);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(bt_set_log(t, log), 0);
        // The temporaries made by bt_string live until the whole call returns, so their data()
        // pointers stay valid throughout bt_insert.
        for (const Entry& e : *entries) ASSERT_EQ(bt_insert(t, bt_string(e.key).data(), bt_string(e.data).data(), 0), 0);
        ASSERT_EQ(bt_close(t), 0);
    }
    ASSERT_EQ(log_delete(log), 0);
    bt_end();
    ASSERT_EQ(log_stop(), 0);
    // The tree counts the archives.
    ASSERT_EQ(dir_repair(data.c_str(), files.c_str(), nullptr), 0) << err_format_pending();
    shm_stop();
    sem_stop();
    write_all(data + "/save", "layout 1 save file");
    std::filesystem::remove(data + "/v2");
}
