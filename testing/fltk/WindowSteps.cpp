/*
 * Shared helpers for window tests: an X server must be running before the FLTK shell is made, and
 * later steps are handed to FLTK's timeouts, so they run only while its event loop does.
 */
#include "WindowSteps.h"

#include "Shell.h"

#include <FL/Fl.H>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace testing_support {

bool StartFltkShell(XvfbServer& server, std::string* error) {
    if (!server.Start(error)) return false;
    auto shell = ui::MakeShell("fltk", error);
    if (!shell) return false;
    ui::SetShell(std::move(shell));
    return true;
}

void After(double seconds, std::function<void()> step) {
    // The timeout carries just one pointer, so the step moves to the heap and ownership passes
    // through it.
    auto owned = std::make_unique<std::function<void()>>(std::move(step));
    Fl::add_timeout(
        seconds,
        [](void* p) {
            // Taken back here: freed once it ran.
            std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
            (*fn)();
        },
        owned.release());
}

std::string ShotPath(const TempDir& dir, const std::string& name) {
    const char* shots = std::getenv("UI_SCREENSHOT_DIR");
    // An empty variable counts as unset.
    if (!shots || !*shots) return dir.file(name);
    std::filesystem::create_directories(shots);
    return (std::filesystem::path(shots) / name).string();
}

}  // namespace testing_support
