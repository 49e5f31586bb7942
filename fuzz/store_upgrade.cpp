// The file server's upgrade of a first-layout store: version and element
// tables with entries of either layout (and of neither), taken from the
// input, converted by upgrade_v1_v2. A conversion that fails leaves the old
// tables as they were and keeps "/save"; one that succeeds leaves every entry in the second
// layout under its key, one deleted-list record per element, "/v2" and no
// "/save"; run again, as after a crash before "/save" went, it gives the same
// tables.
//
// The input is a list of entries: a byte whose low bit chooses the table, a
// byte for the key's length (20 below 224, else up to 31 bytes),
// byte for the data's length (below 240: 32, 36 or 16 bytes, the entries of
// the two layouts; else up to 47), then the key's and the data's bytes (cut
// short and zero-filled when the input ends).
#include "FuzzSupport.h"
#include "QRNFSDElement.h"
#include "QRNFSDVersion.h"
#include "QRNFSFormat.h"
#include "QRNFSUpgrade.h"
#include "QRNPFSBTree.h"
#include "QRNPFSLog.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "qrnbasic.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Table = std::map<std::string, std::string>;

struct Reader {
    const std::uint8_t* data;
    std::size_t size, at = 0;
    bool more() const { return at < size; }
    unsigned byte() { return at < size ? data[at++] : 0u; }
    std::string bytes(std::size_t n) {
        std::string out(n, '\0');
        for (std::size_t i = 0; i < n && at < size; ++i) out[i] = static_cast<char>(data[at++]);
        return out;
    }
};

int collect(const void* key, const void* data, void* user) {
    (*static_cast<Table*>(user))[std::string(bt_string_view(key))] = std::string(bt_string_view(data));
    return 0;
}

bool ReadTable(const std::string& path, int kind, Table* out) {
    bt_desc* tree = bt_open(path.c_str(), 1, kind);
    if (!tree) return false;
    const auto none = bt_string("");
    const int rc = bt_walk(tree, none.data(), collect, out);
    return bt_close(tree) == 0 && rc == 0;
}

bool WriteTable(const std::string& path, int kind, const Table& entries) {
    if (bt_create(path.c_str()) != 0) return false;
    bt_desc* tree = bt_open(path.c_str(), 0, kind);
    if (!tree) return false;
    log_desc* log = log_create("fuzz", 0);
    bool ok = log && bt_set_log(tree, log) == 0;
    for (const auto& [k, v] : entries) {
        if (!ok) break;
        ok = bt_insert(tree, bt_string(k).data(), bt_string(v).data(), 1) == 0;
    }
    if (ok) ok = log_sync() == 0;
    if (bt_close(tree) != 0) ok = false;
    if (log && log_delete(log) != 0) ok = false;
    int done = 0;
    if (log_clean(1, &done) != 0) ok = false;
    return ok;
}

// A text field: terminated within its width.
bool Terminated(const std::string& d, std::size_t at, std::size_t width) {
    return std::memchr(d.data() + at, 0, width) != nullptr;
}

std::string Dump(const std::string& dir) {
    Table v, e;
    if (!ReadTable(dir + "/versions", VER_LOG_KIND, &v) || !ReadTable(dir + "/elements", ELEM_LOG_KIND, &e))
        std::abort();
    std::string out;
    for (const Table* t : {&v, &e})
        for (const auto& [k, d] : *t) out += k + '\x01' + d + '\x02';
    return out + testing_support::read_file(dir + "/deleted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string logDir = [] {
        const std::string d = fuzz_support::Dir().file("log");
        fs::create_directories(d);
        sem_start(0);
        if (shm_start(32 << 20, nullptr) != 0 || log_format(d.c_str()) != 0 || log_start(d.c_str(), 0) != 0 ||
            log_recovery() != 0 || bt_begin() != 0)
            std::abort();
        err_clear();
        return d;
    }();
    (void)logDir;
    const std::string dir = fuzz_support::Dir().file("store");
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);

    // The tables the input describes (a later entry of the same key wins).
    Table versions, elements;
    Reader in{data, size};
    while (in.more() && versions.size() + elements.size() < 200) {
        const unsigned table = in.byte();
        const unsigned k = in.byte();
        const unsigned d = in.byte();
        const std::size_t keyLength = k < 224 ? 20 : k % 32;
        static constexpr std::size_t kLengths[] = {32, 36, 16, 32, 36, 16};
        const std::size_t dataLength = d < 240 ? kLengths[d % 6] : d % 48;
        std::string key = in.bytes(keyLength);
        std::string value = in.bytes(dataLength);
        (table & 1 ? elements : versions)[key] = value;
    }
    if (!WriteTable(dir + "/versions", VER_LOG_KIND, versions) ||
        !WriteTable(dir + "/elements", ELEM_LOG_KIND, elements))
        std::abort();
    fuzz_support::Dir().write("store/save", "x");

    const int rc = upgrade_v1_v2(dir.c_str());
    err_clear();
    if (rc != 0) {
        // The old tables stay as they were, and the store is still one to
        // upgrade.
        if (fs::exists(dir + "/elements.new") || !fs::exists(dir + "/save")) std::abort();
        Table v, e;
        if (!ReadTable(dir + "/versions", VER_LOG_KIND, &v) || !ReadTable(dir + "/elements", ELEM_LOG_KIND, &e))
            std::abort();
        if (v != versions || e != elements) std::abort();
        err_clear();
        return 0;
    }
    if (fs::exists(dir + "/save") || !fs::exists(dir + FS_V2_MARKER)) std::abort();
    Table v2, e2;
    if (!ReadTable(dir + "/versions", VER_LOG_KIND, &v2) || !ReadTable(dir + "/elements", ELEM_LOG_KIND, &e2))
        std::abort();
    if (v2.size() != versions.size() || e2.size() != elements.size()) std::abort();
    for (const auto& [key, d] : v2) {
        const auto old = versions.find(key);
        if (old == versions.end() || key.size() != 20 || d.size() != VER_DATA_SIZE) std::abort();
        if (!Terminated(d, 0, 7) || !Terminated(d, 7, 9)) std::abort();
        // A converted entry's stored size is unknown.
        if (old->second.size() == 32 && std::memcmp(d.data() + 28, "\xFF\xFF\xFF\xFF", 4) != 0) std::abort();
    }
    for (const auto& [key, d] : e2) {
        if (!elements.count(key) || key.size() != 20 || d.size() != ELEM_DATA_SIZE) std::abort();
        if (!Terminated(d, 0, 7) || !Terminated(d, 7, 9)) std::abort();
    }
    const std::string deleted = testing_support::read_file(dir + "/deleted");
    if (deleted.size() != 8 + 20 * elements.size()) std::abort();

    // Run again, as if cut off before "/save" was removed.
    const std::string once = Dump(dir);
    fuzz_support::Dir().write("store/save", "x");
    if (upgrade_v1_v2(dir.c_str()) != 0) std::abort();
    err_clear();
    if (Dump(dir) != once) std::abort();
    return 0;
}
