// Writers of the binary fixtures the post database tests read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace postdb_test {

// One record framed as the record reader expects: segments of at most 128
// bytes between two copies of their length byte, 129 marking a full segment
// that another one follows.
inline std::string FrameRecord(const std::string& data) {
    std::string out;
    std::size_t pos = 0;
    do {
        const std::size_t left = data.size() - pos;
        const bool more = left > 128;
        const std::size_t n = more ? 128 : left;
        const char mark = static_cast<char>(more ? 129 : n);
        out.push_back(mark);
        out.append(data, pos, n);
        out.push_back(mark);
        pos += n;
    } while (pos < data.size());
    return out;
}

inline void PutLe32(std::string& s, std::int32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(static_cast<std::uint32_t>(v) >> (8 * i)));
}

}  // namespace postdb_test
