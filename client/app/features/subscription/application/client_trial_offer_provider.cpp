/*
 * Turns the current session's token into a trial offer. The provider watches the client and the
 * session and passes both to the loader, which falls back to the unavailable offer when it cannot
 * ask or the request throws.
 */
#include "client/app/features/subscription/application/client_trial_offer_provider.hpp"

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/observability/diag_log.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/core/errors.hpp"

namespace qm::client::subscription {

ClientTrialOffer unavailableTrialOffer() {
  ClientTrialOffer offer;
  offer.available = false;
  offer.durationDays = 0;
  offer.deviceLimit = 0;
  return offer;
}

QCoro::Task<ClientTrialOffer> loadClientTrialOffer(
    std::shared_ptr<network::ControlPlaneClient> client, std::optional<QString> accessToken) {
  if (!accessToken || accessToken->isEmpty() || !client) co_return unavailableTrialOffer();
  try {
    // Awaited inside the try block, so a failure that arrives while the request is running is
    // caught here too.
    co_return co_await client->fetchTrialOffer(*accessToken);
  } catch (...) {
    bootstrap::diagLog(QStringLiteral("[TRIAL] offer unavailable: ") +
                       errorTypeName(std::current_exception()));
  }
  co_return unavailableTrialOffer();
}

const AsyncProvider<ClientTrialOffer> clientTrialOfferProvider{
    "clientTrialOfferProvider", [](Ref ref) -> QCoro::Task<ClientTrialOffer> {
      auto client = ref.watch(network::controlPlaneClientProvider);
      const auto session = ref.watch(session::sessionControllerProvider);
      std::optional<QString> token;
      // A session without a value leaves the token unset, and the loader then answers without a
      // request.
      if (const auto* state = session.valueOrNull()) token = state->accessToken;
      return loadClientTrialOffer(std::move(client), std::move(token));
    }};

}  // namespace qm::client::subscription
