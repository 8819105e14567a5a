/*
 * Connects a test to a running development backend as one Windows device and signs it in with a
 * code. The settings build a client, the client activates the code, and the backend's session
 * reply is then optionally written to a session repository. Both steps are asynchronous tasks that
 * runTask drives to their end, so callers get plain values in test order.
 */
#include "client/testing/dev_backend_client.hpp"

#include "client/app/features/session/data/session_repository.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::testing {

using namespace std::chrono_literals;

network::HttpControlPlaneClientConfig devBackendClientConfig(const QString& api) {
  network::HttpControlPlaneClientConfig config;
  config.apiBaseUrl = api;
  config.clientPlatform = QStringLiteral("windows");
  config.channel = QStringLiteral("direct");
  config.territory = QStringLiteral("RU");
  config.origins = network::ControlPlaneOriginSettings::fromBuild();
  config.log = [](const QString&) {};
  return config;
}

network::ClientAuthSession activateDevice(network::HttpControlPlaneClient& backend,
                                          const QString& code, const QString& deviceId) {
  network::ClientDeviceInfo device;
  device.deviceId = deviceId;
  device.platform = QStringLiteral("WINDOWS");
  // The network call gets an explicit 30 s limit; the store write in signInWithCode uses runTask's
  // default.
  return runTask(backend.activate(code, device, std::nullopt), 30s);
}

network::ClientAuthSession signInWithCode(network::HttpControlPlaneClient& backend,
                                          session::SessionRepository& sessions, const QString& code,
                                          const QString& deviceId) {
  const auto reply = activateDevice(backend, code, deviceId);
  // The generation is read only after the activation has finished, so the write is tied to the
  // repository's state at that moment and not to the state before the network call.
  runTask(sessions.persistSession(reply, sessions.generation(),
                                  session::StoredAuthMethod::activationCode));
  return reply;
}

}  // namespace qm::client::testing
