#pragma once
// Changing the managed location (a country of the service's own catalogue):
// the flow that opens the location picker sheet over a host item, the
// inline list the desktop home screen embeds, the commit step both share,
// and the wrapper that turns their failures into the caller's handling.
//
// A host item counts as gone ("unmounted") once it is destroyed or has left
// its window; a flow whose host is gone ends quietly at its next step.

#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/features/catalog/data/vpn_catalog_repository.hpp"
#include "client/app/features/catalog/presentation/location_picker_view_model.hpp"
#include "client/app/features/catalog/presentation/managed_location_errors.hpp"
#include "client/app/features/preferences/domain/vpn_protocol_preference.hpp"

class QQuickItem;

namespace qm::client::catalog {

// Awaits `action`; an exception goes to `onFailure` (and the wrapper then
// completes normally), an error of the program is passed on.
QCoro::Task<void> runManagedLocationRecovery(
    std::function<QCoro::Task<void>()> action,
    std::function<QCoro::Task<void>(std::exception_ptr)> onFailure);

struct ManagedLocationCommit {
  VpnCatalogSnapshot catalog;
  std::optional<VpnCatalogLocation> location;
  VpnSelection selection;
};

// Checks, loads the catalogue, checks, hands it to `onCatalog`; refuses with
// ManagedLocationUnavailable when nothing of it is selectable or the chosen
// country ("" is Automatic) is missing or not selectable, storing nothing;
// else stores the choice with `persist`, checks, and returns the record.
QCoro::Task<ManagedLocationCommit> commitManagedLocationChoice(
    std::function<void()> ensureActive,
    std::function<QCoro::Task<VpnCatalogSnapshot>()> loadCatalog,
    std::function<void(const VpnCatalogSnapshot&)> onCatalog,
    std::function<QCoro::Task<VpnSelection>(QString)> persistCountrySelection, QString code);

// Opens the sheet over the host and completes with the code the sheet
// closed with, or none when it was dismissed. The product's presenter puts
// LocationPickerSheet.qml in a modal popup of the host's window.
class LocationSheetPresenter {
 public:
  virtual ~LocationSheetPresenter() = default;
  virtual QCoro::Task<std::optional<QString>> present(QQuickItem* host,
                                                      LocationPickerViewModel* model) = 0;
};
// The product's presenter (the sheet in a popup of the host's window).
std::shared_ptr<LocationSheetPresenter> qmlLocationSheetPresenter();

// The caller's operations, in the catalogue repository's terms.
struct ManagedLocationPickerInputs {
  std::function<QCoro::Task<VpnSavedLocations>()> clearSavedLocations;
  std::function<void()> sessionGuard;
  std::function<QCoro::Task<VpnCatalogSnapshot>()> loadCatalog;
  std::function<QCoro::Task<VpnSavedLocations>()> restoreSavedLocations;
  std::function<QCoro::Task<VpnSelection>()> restoreSelection;
  std::function<void()> onCatalogLoaded;
  // Receives the committed choice after the sheet has closed; none of
  // country and location for Automatic.
  std::function<QCoro::Task<void>(std::optional<QString>, std::optional<VpnCatalogLocation>,
                                  vpn::VpnTransportMode)>
      onLocationChosen;
  std::function<QCoro::Task<VpnSelection>(QString)> persistCountrySelection;
  std::function<QCoro::Task<VpnSavedLocations>(QString, bool)> setFavoriteCountry;
  std::optional<QString> automaticChoiceLabel;
  // While the connect passed the chosen country over: that code, and the
  // country connected instead, which the sheet marks in its place.
  std::optional<QString> passedOverCountryCode;
  std::optional<QString> connectedCountryCode;
  // The tunnel runs through the person's own server: the sheet marks no
  // managed location.
  bool privateServerInUse = false;
  // "en" or "ru".
  QString localeName = QStringLiteral("en");
  // The sheet's presenter; the product's when null.
  std::shared_ptr<LocationSheetPresenter> presenter;
};

// One flow per host item: a second call while one runs for the same item
// gets that flow's outcome and opens no second sheet.
QCoro::Task<void> showManagedLocationPicker(QQuickItem* host, ManagedLocationPickerInputs inputs);

// How many hosts have a flow running now (the flights of the process).
std::size_t managedLocationPickerFlightCount();

}  // namespace qm::client::catalog
