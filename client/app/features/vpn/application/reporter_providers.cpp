// The containers' reporters: each reads the backend client, the session and
// the consent when it reports, not when it is made, so that a reporter that
// never reports touches none of them.

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/observability/data/remote_observability_sink.hpp"
#include "client/app/features/session/application/signed_in_access_token.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/vpn/application/managed_recovery_diagnosis_reporter.hpp"
#include "client/app/features/vpn/application/network_diagnosis_reporter.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"

namespace qm::client::diagnostics {

namespace {

// Lives while the provider's value does.
std::shared_ptr<bool> aliveFlag(const Ref& ref) {
  // Callbacks and suspended coroutines copy this pointer, so the flag itself outlives the
  // provider's value and still reads false after disposal.
  auto alive = std::make_shared<bool>(true);
  ref.onDispose([alive] { *alive = false; });
  return alive;
}

// Called inside a coroutine, the throw is kept in the task and reaches whoever awaits it.
void requireAlive(const std::shared_ptr<bool>& alive) {
  if (!*alive) throw StateError(QStringLiteral("The reporter was disposed"));
}

// A free coroutine rather than a coroutine lambda: parameters taken by value are kept in the
// coroutine's frame across suspensions, while a lambda's captures last only as long as the lambda
// object.
QCoro::Task<void> postNetworkDiagnosis(ProviderContainer* container, std::shared_ptr<bool> alive,
                                       QString token, nlohmann::ordered_json body) {
  // Must come before the container is touched: the raw pointer is used only while the flag is
  // true.
  requireAlive(alive);
  auto client = container->read(network::controlPlaneClientProvider);
  co_await client->recordNetworkDiagnosis(std::move(token), std::move(body));
}

QCoro::Task<QString> exportHost(ProviderContainer* container, std::shared_ptr<bool> alive) {
  requireAlive(alive);
  // The local shared pointer keeps the bridge alive until the export has finished, even if the
  // container lets go of it meanwhile.
  auto bridge = container->read(tunnel::tunnelHostBridgeProvider);
  co_return co_await bridge->exportDiagnostics();
}

QCoro::Task<void> postRecovery(ProviderContainer* container, std::shared_ptr<bool> alive,
                               QString token, QString cls, UtcMicros at) {
  requireAlive(alive);
  auto client = container->read(network::controlPlaneClientProvider);
  co_await client->recordManagedRecoveryDiagnosis(std::move(token), std::move(cls), at);
}

}  // namespace

// Answers none, and does not throw, when the reporter is disposed, nobody is signed in or the
// token is blank. A session state that is already there is used at once; otherwise the coroutine
// waits for the controller's first one.
QCoro::Task<std::optional<QString>> signedInAccessToken(ProviderContainer* container,
                                                        std::shared_ptr<bool> alive) {
  if (!*alive) co_return std::nullopt;
  std::optional<session::SessionState> state;
  {
    // The state is copied out because the pointer reaches into the local value, which ends with
    // this block.
    const auto value = container->read(session::sessionControllerProvider);
    if (const session::SessionState* current = value.valueOrNull()) state = *current;
  }
  if (!state) {
    state = co_await container->future(session::sessionControllerProvider);
    // Disposal can happen during the wait, so the flag is read again before going on.
    if (!*alive) co_return std::nullopt;
  }
  if (!state->isAuthenticated() || !state->accessToken) co_return std::nullopt;
  // A token of spaces only trims to empty and counts as none; " abc " is sent as "abc".
  const QString token = state->accessToken->trimmed();
  if (token.isEmpty()) co_return std::nullopt;
  co_return token;
}

const Provider<std::shared_ptr<NetworkDiagnosisReporter>> networkDiagnosisReporterProvider{
    "networkDiagnosisReporterProvider", [](Ref ref) -> std::shared_ptr<NetworkDiagnosisReporter> {
      // The lambdas keep the container's address instead of the Ref, and check the flag before
      // each use of it.
      ProviderContainer* container = &ref.container();
      auto alive = aliveFlag(ref);
      DefaultNetworkDiagnosisReporter::Dependencies deps;
      deps.post = [container, alive](QString token, nlohmann::ordered_json body) {
        return postNetworkDiagnosis(container, alive, std::move(token), std::move(body));
      };
      deps.readAccessToken = [container, alive] { return signedInAccessToken(container, alive); };
      deps.readConsent = [container, alive] { return readDiagnosticsConsent(container, alive); };
      deps.exportHostDiagnostics = [container, alive] { return exportHost(container, alive); };
      deps.clientPlatform = QStringLiteral("windows");
      // The clock is read now, while the provider is being built, unlike the client, bridge and
      // session, which wait for a call.
      deps.scheduler = ref.read(clockProvider);
      return std::make_shared<DefaultNetworkDiagnosisReporter>(std::move(deps));
    }};

const Provider<std::shared_ptr<ManagedRecoveryDiagnosisReporter>>
    managedRecoveryDiagnosisReporterProvider{
        "managedRecoveryDiagnosisReporterProvider",
        [](Ref ref) -> std::shared_ptr<ManagedRecoveryDiagnosisReporter> {
          ProviderContainer* container = &ref.container();
          // This flag is separate from the network reporter's, so disposing one reporter does not
          // stop the other.
          auto alive = aliveFlag(ref);
          DefaultManagedRecoveryDiagnosisReporter::Dependencies deps;
          deps.post = [container, alive](QString token, QString cls, UtcMicros at) {
            return postRecovery(container, alive, std::move(token), std::move(cls), at);
          };
          deps.readAccessToken = [container, alive] {
            return signedInAccessToken(container, alive);
          };
          deps.scheduler = ref.read(clockProvider);
          return std::make_shared<DefaultManagedRecoveryDiagnosisReporter>(std::move(deps));
        }};

}  // namespace qm::client::diagnostics
