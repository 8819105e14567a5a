#pragma once
// The free trial offer of the signed-in session. It never fails: without an
// access token no request is made, and a failed request is logged and read
// as no offer.

#include <QString>

#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/core/network/subscription_wire_records.hpp"
#include "client/core/provider.hpp"

namespace qm::client::network {
class ControlPlaneClient;
}

namespace qm::client::subscription {

// {available false, 0 days, 0 devices}.
ClientTrialOffer unavailableTrialOffer();

// The offer for `accessToken` (none or empty: the unavailable offer, with no
// request); a failure logs "[TRIAL] offer unavailable: " and its type.
QCoro::Task<ClientTrialOffer> loadClientTrialOffer(
    std::shared_ptr<network::ControlPlaneClient> client, std::optional<QString> accessToken);

// Made again whenever the session changes.
extern const AsyncProvider<ClientTrialOffer> clientTrialOfferProvider;

}  // namespace qm::client::subscription
