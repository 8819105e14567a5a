#pragma once
// The inline location list's inputs for view tests: the test's own catalogue
// load, and every other operation answering at once with nothing stored.

#include <functional>
#include <utility>

#include "client/app/features/catalog/presentation/managed_location_list.hpp"

namespace qm::client::catalog::testing {

inline ManagedLocationListInputs idleListInputs(
    std::function<QCoro::Task<VpnCatalogSnapshot>()> loadCatalog) {
  ManagedLocationListInputs in;
  in.loadCatalog = std::move(loadCatalog);
  in.restoreSelection = []() -> QCoro::Task<VpnSelection> { co_return VpnSelection(); };
  in.persistCountrySelection = [](QString) -> QCoro::Task<VpnSelection> {
    co_return VpnSelection();
  };
  in.onCatalogLoaded = [] {};
  in.sessionGuard = [] {};
  in.restoreSavedLocations = []() -> QCoro::Task<VpnSavedLocations> {
    co_return VpnSavedLocations();
  };
  in.clearSavedLocations = in.restoreSavedLocations;
  in.setFavoriteCountry = [](QString, bool) -> QCoro::Task<VpnSavedLocations> {
    co_return VpnSavedLocations();
  };
  return in;
}

}  // namespace qm::client::catalog::testing
