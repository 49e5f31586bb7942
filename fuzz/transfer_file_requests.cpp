// libFuzzer target: the transfer manager's readers of file requests. The
// first byte chooses the reader: even, the PUT payload; odd, the DELETE list;
// then the lexical path form of what was read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "QRNTMFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) == 0) {
        if (const auto r = qrntm::parse_put_payload(text)) {
            if (r->path.empty() || r->path.size() > qrntm::TRANSFER_PATH_LIMIT ||
                r->path.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
                std::abort();
            const std::string p = qrntm::peer_path(r->path, "/work");
            if (p.empty() || p[0] != '/') std::abort();
        }
        return 0;
    }
    const qrntm::DeleteList list = qrntm::parse_delete_list(text);
    for (const std::string& p : list.paths) {
        if (p.size() > qrntm::TRANSFER_PATH_LIMIT) std::abort();
        const std::string l = qrntm::peer_path(p, "/tmp/t");
        if (qrntm::path_inside(l, "/tmp/t") && l.find("/../") != std::string::npos) std::abort();
    }
    return 0;
}
