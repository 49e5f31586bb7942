// libFuzzer target: the transfer manager's control-file reader on a file's
// bytes. What it accepts holds only grant and forbid rights and is checked
// against a component as the attach check does; a refusal names its line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QRNTMCommands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const qrntm::ControlParse parsed = qrntm::parse_control_text(text);
    if (!parsed.ok()) {
        if (parsed.fault.rfind("#ERR# Syntax error at line ", 0) != 0 || !parsed.rights.empty()) std::abort();
        return 0;
    }
    for (const qrntm::ControlRight& r : parsed.rights) {
        if (r.right != "grant" && r.right != "forbid") std::abort();
        // The entry matches its own tree, so it decides (names are compared
        // on their first 511 characters).
        if (r.tree.size() > qrntm::CONTROL_NAME_LIMIT) continue;
        const int right = qrntm::check_rights(parsed.rights, "c", r.tree, r.site);
        if (right != 0 && right != 2) std::abort();
    }
    return 0;
}
