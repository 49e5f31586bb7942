// The TIE generator's reader of preprocessed interface declarations: the
// input is TIE_IFoo.i of one whole run in the fuzzer's folder.
#include <ostream>

#include "FuzzSupport.h"
#include "TieGenerator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_support::WriteInput("TIE_IFoo.i", data, size);
    std::ostream none(nullptr);
    const int status = tiegen::RunTieGenerator({"KX7OLTIE", "IFoo"}, fuzz_support::Dir().path(), none, none);
    if (status != 0 && status != 1 && status != 5) __builtin_trap();
    return 0;
}
