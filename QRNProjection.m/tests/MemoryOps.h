// Put and get callbacks over memory, for the client's tests.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "QRNPProtocol.h"

namespace memops {

struct PutItem {
    std::string data;
    int present = 1;
    size_t pos = 0;
    int opens = 0;
    int closes = 0;
};
// Shared state behind the put callbacks, passed to them as user. Looking an item up creates it
// when it is missing, so an item the test did not set up counts as present and empty.
struct PutSet {
    std::map<int, PutItem> items;
    std::string element = "ELEMENT_____________";
    int fail_open = -1;  // item whose open fails
    int fail_read = -1;  // item whose first read fails
};

inline int put_open(int item, void* user, int* present, const char** element, int* binary, int64_t* size,
                    uint32_t* time) {
    auto* s = static_cast<PutSet*>(user);
    PutItem& it = s->items[item];
    ++it.opens;
    // The open is counted before it fails, so a failed open leaves opens at 1 and closes at 0.
    if (item == s->fail_open) return -1;
    *present = it.present;
    *element = s->element.c_str();
    *binary = 1;
    *size = static_cast<int64_t>(it.data.size());
    *time = 77;
    it.pos = 0;
    return 0;
}
inline int put_close(int item, void* user) {
    ++static_cast<PutSet*>(user)->items[item].closes;
    return 0;
}
// Copies what is left, at most wanted bytes, and moves pos on. At the end of the data it reports 0
// bytes, which is no failure.
inline int put_read(int item, void* user, char* buffer, int32_t wanted, int32_t* read) {
    auto* s = static_cast<PutSet*>(user);
    if (item == s->fail_read) return -1;
    PutItem& it = s->items[item];
    const size_t n = std::min<size_t>(static_cast<size_t>(wanted), it.data.size() - it.pos);
    std::memcpy(buffer, it.data.data() + it.pos, n);
    it.pos += n;
    *read = static_cast<int32_t>(n);
    return static_cast<int>(n);
}

struct GetSet {
    std::map<int, std::string> out;
    std::vector<std::pair<int, int>> closes;  // (item, abort)
    std::vector<uint32_t> sizes;
    int fail_write_after = -1;  // writes that succeed before one fails
    int writes = 0;
};
inline int get_open(int item, void* user, int, uint32_t size, uint32_t) {
    auto* s = static_cast<GetSet*>(user);
    // Creates the entry at the open, so an item of size 0 shows up as an empty string even when no
    // write follows.
    s->out[item];
    s->sizes.push_back(size);
    return 0;
}
inline int get_close(int item, void* user, int abort) {
    static_cast<GetSet*>(user)->closes.emplace_back(item, abort);
    return 0;
}
inline int get_write(int item, void* user, const char* data, int32_t length) {
    auto* s = static_cast<GetSet*>(user);
    // Writes are counted only when a limit is set. With a limit of 1 the first write passes (0 >=
    // 1 is false) and the second fails (1 >= 1).
    if (s->fail_write_after >= 0 && s->writes++ >= s->fail_write_after) return -1;
    s->out[item].append(data, static_cast<size_t>(length));
    return length;
}

inline ProjectionOps put_ops() {
    ProjectionOps o{};
    o.put_open = put_open;
    o.put_close = put_close;
    o.put_read = put_read;
    return o;
}
inline ProjectionOps get_ops() {
    ProjectionOps o{};
    o.get_open = get_open;
    o.get_close = get_close;
    o.get_write = get_write;
    return o;
}

// Bytes that compress poorly (a fixed pseudo-random sequence).
inline std::string noise(size_t n, uint32_t seed = 1) {
    std::string s(n, '\0');
    // The + 1 makes seed 0 start from 1; a state of 0 would stay 0 through every shift. The same
    // size and seed give the same bytes, so tests rebuild the expected data instead of keeping it.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace memops
