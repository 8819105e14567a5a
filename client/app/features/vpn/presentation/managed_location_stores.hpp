#pragma once
// What a page hands the managed location picker (and the home screen's
// inline list) of the catalogue repository, and the sign-in the picker
// needs. The home and settings pages open the same picker over the same
// stores.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/vpn/presentation/home_route_controller.hpp"

namespace qm::client::vpn {

// Refuses with the message "managed_location_authentication_required"
// without a signed-in session that holds an access token.
void requireManagedLocationSignIn(const std::optional<session::SessionState>& session);

// The catalogue (at most `HomeRouteController::kCatalogMaxAge` old), the
// selection, the saved locations and the favourites of `stores`;
// `onCatalogLoaded` runs after each load (the page checks that it is still
// shown).
template <typename Inputs>
void wireManagedLocationStores(Inputs& in, const std::shared_ptr<HomeRouteStores>& stores,
                               std::function<void()> onCatalogLoaded) {
  in.loadCatalog = [stores] {
    return stores->fetchForCurrentSession(HomeRouteController::kCatalogMaxAge);
  };
  in.sessionGuard = stores->captureSessionGuard();
  in.restoreSelection = [stores] { return stores->restoreSelection(); };
  in.persistCountrySelection = [stores](QString code) {
    return stores->persistCountrySelection(std::move(code));
  };
  in.restoreSavedLocations = [stores] { return stores->restoreSavedLocations(); };
  in.clearSavedLocations = [stores] { return stores->clearSavedLocations(); };
  in.setFavoriteCountry = [stores](QString code, bool favorite) {
    return stores->setFavoriteCountry(std::move(code), favorite);
  };
  in.onCatalogLoaded = std::move(onCatalogLoaded);
}

}  // namespace qm::client::vpn
