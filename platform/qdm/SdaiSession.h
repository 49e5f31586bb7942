// The session of the model: the installation the administration root opened
// (QDMIAdmin::Init), kept open for the process until the session is closed.
#pragma once

#include <memory>

namespace qdm {
struct Installation;
}

class SdaiSession {
public:
    // The open session, or null when none is open.
    static SdaiSession* CurrentSession();
    // Closes the session's installation (what was not committed is rolled
    // back); objects still held fail from then on.
    void CloseSession();

    // The session's installation (the model's own use).
    const std::shared_ptr<qdm::Installation>& GetInstallation() const noexcept { return installation_; }
    // Makes an installation the current session (the root's Init).
    static void Begin(std::shared_ptr<qdm::Installation> installation);

private:
    std::shared_ptr<qdm::Installation> installation_;
};
