// The deleted-list journal ("deleted"): read at start and walked.
#include "QRNFSDDeleted.h"
#include "StoreSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& store = fuzz_support::StartedStore();
    fuzz_support::Dir().write("data/deleted", fuzz_support::Bytes(data, size));
    if (del_start(store.redo, store.data.c_str()) == 0) {
        del_iterator it{};
        int steps = 0;
        for (del_record* r = del_first(&it); r; r = del_next(&it))
            if (++steps > 1000000) __builtin_trap();  // a walk that does not end
        del_count();
        del_present("/++/++", "AAAAAAAA");
        del_stop();
    }
    err_clear();
    return 0;
}
