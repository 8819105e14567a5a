/*
 * Turns the signed-in person's token into a referral request and folds its failures into an absent
 * value. The session state is checked first, then the client is asked, and an exception becomes a
 * log line written through the diagnostic provider.
 */
#include "client/app/features/account/data/client_referral_provider.hpp"

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/observability/diag_log.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/core/errors.hpp"

namespace qm::client::account {

const Provider<std::function<void(const QString&)>> accountDiagLogProvider{
    "accountDiagLogProvider", [](Ref) -> std::function<void(const QString&)> {
      return [](const QString& line) { bootstrap::diagLog(line); };
    }};

const AsyncProvider<std::optional<ClientReferral>> clientReferralProvider{
    "clientReferralProvider", [](Ref ref) -> QCoro::Task<std::optional<ClientReferral>> {
      auto client = ref.watch(network::controlPlaneClientProvider);
      const auto state = ref.watch(session::sessionControllerProvider);
      // Points into the local `state`, which lives in the coroutine frame, so the pointer stays
      // valid while this function runs.
      const session::SessionState* session = state.valueOrNull();
      if (session == nullptr || !session->accessToken || session->accessToken->isEmpty()) {
        co_return std::nullopt;
      }
      // Taken before the request, so the failure path does not need `ref` after a suspension.
      const auto log = ref.read(accountDiagLogProvider);
      const QString token = *session->accessToken;
      std::exception_ptr failure;
      try {
        auto fetch = client->fetchReferral(token);
        co_return co_await std::move(fetch);
      } catch (...) {
        failure = std::current_exception();
      }
      log(QStringLiteral("[REFERRAL] unavailable: ") + errorTypeName(failure));
      co_return std::nullopt;
    }};

}  // namespace qm::client::account
