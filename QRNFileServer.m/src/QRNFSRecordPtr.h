// Owning pointers for the version and element records the daemons look up:
// the record is freed when the pointer goes.
#pragma once

#include <memory>

#include "QRNFSDElement.h"
#include "QRNFSDVersion.h"

namespace fs_record {

struct VerFree {
    void operator()(ver_record* v) const { ver_free(v); }
};
struct ElemFree {
    void operator()(elem_record* e) const { elem_free(e); }
};
using VerPtr = std::unique_ptr<ver_record, VerFree>;
using ElemPtr = std::unique_ptr<elem_record, ElemFree>;

}  // namespace fs_record
