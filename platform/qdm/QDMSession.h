// The session of the product-data-management model and its object factory.
//
// QDMSession::OpenSession gives the process's session, opened at its first
// successful call on the installation that QDM_DATABASE names (see
// QdmInstallation.h); without QDM_DATABASE, or when the installation cannot
// be opened, there is no session (nullptr, and the reason on standard
// error). The session lives until the process ends or CloseSession.
#pragma once

#include <memory>

#include "KVXCfgInterfaces.h"
#include "QDMResult.h"

class QDMSession {
public:
    // The process's session, or nullptr.
    static QDMSession* OpenSession();
    // Ends the process's session: what was not committed is rolled back.
    // Objects still held keep working on nothing (every call fails).
    static void CloseSession();

    // The session's object factory, with one reference for the caller; its
    // configuration manager is the same object (KVXICfgManager).
    HRESULT GetQDMObjectFactory(KVXIQdmFactoryManager** factory);

    struct State;
    // Made by OpenSession only (State is the model's own).
    explicit QDMSession(std::unique_ptr<State> state);
    QDMSession(const QDMSession&) = delete;
    QDMSession& operator=(const QDMSession&) = delete;
    ~QDMSession();

private:
    std::unique_ptr<State> state_;
};
