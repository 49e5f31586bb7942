// The language catalogue reader: a binary catalogue ("TOLVL") or, without the
// magic, the old record message file, then look-ups of what was loaded.
#include "FuzzSupport.h"
#include "MessageCatalog.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& catalog = CMessageCatalog::Instance();
    const std::string path = fuzz_support::WriteInput("catalog.lng", data, size);
    if (catalog.Load(CWideString(path.c_str()))) {
        // Numbers taken from the input reach the entries it holds.
        for (std::size_t at = 0; at + 4 <= size && at < 4096; at += 4) {
            std::int32_t number = 0;
            std::memcpy(&number, data + at, 4);
            std::u16string_view text;
            CMessageCatalog::Lookup(number, text);
            for (char16_t c : text) (void)c;
        }
        CWideString message;
        message.LoadMessage(1);
    }
    catalog.Clear();
    return 0;
}
