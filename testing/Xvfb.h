// A private X server (Xvfb) for tests of the windowed shell, started on a
// display number the server picks itself (-displayfd). One server serves the
// whole test program: the FLTK shell keeps its display connection for the
// life of the process, so the server is started by the first Start and ends
// with the process. Tests skip when Xvfb is not installed.
#pragma once

#include <string>
#include <sys/types.h>

namespace testing_support {

class XvfbServer {
public:
    XvfbServer() = default;
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    static bool Installed();
    // Starts the server with one 1280x1024x24 screen and sets DISPLAY for
    // this process; false (with the reason) when it does not come up.
    bool Start(std::string* error = nullptr);
    // Lets go of the server (which stays up for the program's later tests)
    // and puts DISPLAY back as it was before Start.
    void Stop();
    const std::string& Display() const noexcept { return display_; }

private:
    void SaveDisplay();
    std::string display_;
    bool saved_ = false;
    bool hadDisplay_ = false;
    std::string previousDisplay_;
};

}  // namespace testing_support
