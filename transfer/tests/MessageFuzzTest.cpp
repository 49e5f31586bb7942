// Bounded random mutation of valid frames through the reader of the
// connection (get_msg and the header parser behind get_message): nothing may
// crash it, read past the bytes or leak (the sanitizers watch), and whatever
// it accepts formats again to a header of its form's length.
#include <gtest/gtest.h>

#include <random>
#include <sys/socket.h>
#include <unistd.h>

#include "QRNTMMessage.h"
#include "QRNTransferCommon.h"

using namespace qrntm;

namespace {

// Hands `bytes` to get_message as a peer that then closes would.
MessagePtr read_bytes(const std::string& bytes, bool long_form) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fds[0], bytes.data() + off, bytes.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    ::close(fds[0]);
    MessagePtr m = get_message(fds[1], long_form);
    ::close(fds[1]);
    return m;
}

std::string wire(const TransferMessage& m, bool long_form) {
    return *format_header(m, long_form) + std::string(1, '\0') + m.payload;
}

}  // namespace

TEST(TransferMessageFuzz, MutatedFramesAreReadSafely) {
    std::vector<std::pair<std::string, bool>> seeds;
    for (int type : {MSG_START, ACK, MSG_CMD, MSG_PUT, MSG_STOP, MSG_INFO, MSG_ROUTE}) {
        MessagePtr m = new_text_message(type, ROUTE_REPLY, "payload text #CMD=ls");
        m->socket = 5;
        seeds.emplace_back(wire(*m, false), false);
        seeds.emplace_back(wire(*m, true), true);
        MessagePtr e = new_message(type, ROUTE_LAST, nullptr, 0);
        e->socket = 5;
        seeds.emplace_back(wire(*e, false), false);
    }
    qrn_set_io_timeout(1000);
    std::mt19937 rng(20261216);
    int accepted = 0;
    const char interesting[] = {' ', '\0', '-', '9', '0', '\t', '\n', 'x'};
    for (int run = 0; run < 20000; ++run) {
        auto [f, long_form] = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits && !f.empty(); ++e) {
            const size_t at = rng() % f.size();
            switch (rng() % 5) {
            case 0: f[at] = static_cast<char>(rng()); break;
            case 1: f[at] = interesting[rng() % sizeof interesting]; break;
            case 2: f.erase(at, 1 + rng() % 8); break;
            case 3: f.insert(at, std::string(1 + rng() % 8, interesting[rng() % sizeof interesting])); break;
            case 4: f.resize(rng() % (f.size() + 1)); break;
            }
        }
        MessagePtr m = read_bytes(f, long_form);
        if (!m) continue;
        ++accepted;
        EXPECT_LE(m->size(), QRN_MSG_MAX_PAYLOAD);
        if (!long_form) {
            EXPECT_EQ(m->route_code, ROUTE_NONE);
        }
        if (auto h = format_header(*m, long_form)) {
            EXPECT_EQ(h->size(), long_form ? HEADER_LEN_LONG : HEADER_LEN_SHORT);
        }
    }
    qrn_set_io_timeout(300000);
    EXPECT_GT(accepted, 0);
}
