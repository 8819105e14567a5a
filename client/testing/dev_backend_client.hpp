#pragma once
// A client of the development backend for tests: the control-plane
// client's settings, a sign-in with an activation code, and the same sign-in
// stored as the session repository keeps it.

#include <QString>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/network/session_records.hpp"

namespace qm::client::session {
class SessionRepository;
}

namespace qm::client::testing {

// The settings of a Windows client of the direct channel in Russia, with the
// build's origins, whose API is `api`; its log goes nowhere.
network::HttpControlPlaneClientConfig devBackendClientConfig(const QString& api);

// Activates `code` for the Windows device `deviceId`; the backend's reply.
network::ClientAuthSession activateDevice(network::HttpControlPlaneClient& backend,
                                          const QString& code, const QString& deviceId);

// The same activation, stored in `sessions` as a sign-in with a code stores it.
network::ClientAuthSession signInWithCode(network::HttpControlPlaneClient& backend,
                                          session::SessionRepository& sessions, const QString& code,
                                          const QString& deviceId);

}  // namespace qm::client::testing
