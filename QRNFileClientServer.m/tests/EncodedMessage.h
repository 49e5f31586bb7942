// A message as it goes on the wire, for the message tests.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "QRNFCSMessage.h"
#include "qrnbasic.h"

namespace fcs_test {

using Bytes = std::vector<unsigned char>;

inline Bytes encode(const vm_message& m) {
    unsigned char* frame = nullptr;
    size_t size = 0;
    EXPECT_EQ(msg_encode(&m, &frame, &size), 0);
    Bytes out(frame, frame + size);
    mem_free(frame);
    return out;
}

}  // namespace fcs_test
