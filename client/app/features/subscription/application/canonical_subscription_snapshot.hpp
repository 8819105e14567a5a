#pragma once
// The subscription record of the signed-in session as the state container
// gives it.

#include <optional>

#include "client/app/core/network/subscription_snapshot.hpp"
#include "client/core/provider.hpp"

namespace qm::client::subscription {

// The subscription record of the signed-in session: every entry the
// subscription repository's watch gives for the session's access token and
// id, as a value or (when the first fetch failed with nothing cached) an
// error. Without an authenticated session with a token and an id it holds
// none. It is rebuilt only when the session's status, trimmed id or access
// token changes, and keeps following the session without listeners.
extern const AsyncProvider<std::optional<SubscriptionSnapshot>>
    canonicalSubscriptionSnapshotProvider;

}  // namespace qm::client::subscription
