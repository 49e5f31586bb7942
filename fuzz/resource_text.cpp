// The resource text of the window layer (.rc: strings, dialogs, menus,
// accelerator tables, images). A parse either fails with a line number and
// a reason, or gives resources whose dialogs are found by id and by name,
// each name valid and unique, each control found again by its id and name.
// The text is read twice: once on its own (an IMAGE line is then a fault),
// once beside a folder that holds an image file.
#include "FuzzSupport.h"
#include "Resources.h"

#include <cstdlib>
#include <set>
#include <string>

namespace {

void CheckResources(const ui::Resources& r) {
    std::set<std::string> dialogNames;
    for (int id : r.DialogIds()) {
        const ui::DialogTemplate* d = r.FindDialog(id);
        if (!d || d->id != id) std::abort();
        if (!d->name.empty()) {
            if (!ui::IsValidName(d->name) || !dialogNames.insert(d->name).second) std::abort();
            if (r.FindDialog(d->name) != d) std::abort();
        }
        std::set<std::string> controlNames;
        for (const ui::ControlTemplate& c : d->controls) {
            if (!ui::KindName(c.kind)) std::abort();
            if (c.name.empty()) continue;
            if (!ui::IsValidName(c.name) || !controlNames.insert(c.name).second) std::abort();
            if (d->Find(c.name) != &c) std::abort();
            if (c.id == -1) std::abort();  // a named control has an id of its own
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string folder = [] {
        fuzz_support::Dir().write("images/install.png", std::string("\x89PNG\r\n\x1a\n", 8));
        return fuzz_support::Dir().file("images");
    }();
    const std::string_view text = fuzz_support::Bytes(data, size);
    for (const std::string& where : {std::string(), folder}) {
        ui::Resources r;
        std::string error;
        if (!r.Parse(text, &error, where)) {
            if (error.rfind("line ", 0) != 0) std::abort();
        } else if (!error.empty()) {
            std::abort();
        }
        CheckResources(r);
        for (std::uint32_t id : {0u, 1u, 525u, 0xFFFFFFFFu}) (void)r.FindString(id);
    }
    return 0;
}
