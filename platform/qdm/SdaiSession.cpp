/*
 * Keeps one process-wide session; it counts as current only while its shared installation is open.
 * Closing shuts the connection before dropping the reference, so other holders see it closed.
 */
#include "SdaiSession.h"

#include "QdmInstallation.h"

namespace {

SdaiSession& the_session() {
    static SdaiSession session;
    return session;
}

}  // namespace

SdaiSession* SdaiSession::CurrentSession() {
    SdaiSession& s = the_session();
    return s.installation_ && s.installation_->IsOpen() ? &s : nullptr;
}

void SdaiSession::CloseSession() {
    if (installation_ && installation_->connection) installation_->connection->Close();
    installation_.reset();
}

void SdaiSession::Begin(std::shared_ptr<qdm::Installation> installation) {
    SdaiSession& s = the_session();
    // Passing the installation already held must not close it.
    if (s.installation_ && s.installation_ != installation) s.CloseSession();
    s.installation_ = std::move(installation);
}
