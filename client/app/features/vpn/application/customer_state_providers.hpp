#pragma once
// The canonical customer state as the state container gives it: the
// providers that gather the derivation's inputs (the session, the
// subscription record of the signed-in session, the update requirement, the
// tunnel, the product contract, the platform label, the catalogue's health
// and the private-server selection) and the presentation of the result.

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/core/network/subscription_snapshot.hpp"
#include "client/app/features/catalog/domain/vpn_catalog_snapshot.hpp"
#include "client/app/features/product_truth/domain/canonical_customer_state.hpp"
#include "client/app/features/product_truth/domain/customer_presentation.hpp"
#include "client/app/features/subscription/application/canonical_subscription_snapshot.hpp"
#include "client/core/provider.hpp"

namespace qm::client::product_truth {

// How old a catalogue may be before the service health asks for a new one.
inline constexpr std::chrono::seconds kCustomerServiceCatalogMaxAge{900};

// The subscription record of the signed-in session, named here too where the
// customer state's inputs are read.
using subscription::canonicalSubscriptionSnapshotProvider;

// Where the service health reads the catalogue: the catalogue repository's
// cache and its fetch of a catalogue no older than a time-to-live.
struct CustomerServiceCatalogSource {
  std::function<QCoro::Task<std::optional<catalog::VpnCatalogSnapshot>>()> readCache;
  std::function<QCoro::Task<catalog::VpnCatalogSnapshot>(QString accessToken,
                                                         std::chrono::seconds ttl)>
      fetchIfStale;
};
extern const Provider<CustomerServiceCatalogSource> customerServiceCatalogSourceProvider;

// The catalogue of a session that may use the VPN: the cached one at once,
// then one no older than 900 s (not repeated when it equals the cached one).
// A failed fetch ends the stream after a cached value, or gives none without
// one. None for a session that may not use the VPN. Rebuilt only when the
// session's VPN use, trimmed id or access token changes.
extern const StreamProvider<std::optional<catalog::VpnCatalogSnapshot>>
    customerServiceCatalogProvider;
// The health of the catalogue's current value (normal while none is known).
extern const Provider<CustomerServiceState> customerServiceStateProvider;

extern const Provider<CanonicalCustomerState> canonicalCustomerStateProvider;
extern const Provider<CanonicalCustomerPresentation> canonicalCustomerPresentationProvider;

}  // namespace qm::client::product_truth
