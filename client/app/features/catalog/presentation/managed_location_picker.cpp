#include "client/app/features/catalog/presentation/managed_location_picker.hpp"

#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>
#include <cstdint>
#include <map>

#include "client/core/async.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::catalog {

QCoro::Task<void> runManagedLocationRecovery(
    std::function<QCoro::Task<void>()> action,
    std::function<QCoro::Task<void>(std::exception_ptr)> onFailure) {
  std::exception_ptr failure;
  try {
    co_await action();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (!isManagedLocationException(failure)) std::rethrow_exception(failure);
  co_await onFailure(failure);
}

QCoro::Task<ManagedLocationCommit> commitManagedLocationChoice(
    std::function<void()> ensureActive,
    std::function<QCoro::Task<VpnCatalogSnapshot>()> loadCatalog,
    std::function<void(const VpnCatalogSnapshot&)> onCatalog,
    std::function<QCoro::Task<VpnSelection>(QString)> persistCountrySelection, QString code) {
  ensureActive();
  auto loading = loadCatalog();
  VpnCatalogSnapshot catalog = co_await std::move(loading);
  ensureActive();
  onCatalog(catalog);
  const QString chosen = code.trimmed();
  std::optional<VpnCatalogLocation> location;
  if (!chosen.isEmpty()) location = catalog.locationForCountryCode(chosen);
  // A named list: a temporary range inside a coroutine is a g++ 12 hazard.
  const QList<VpnCatalogLocation> locations = catalog.locations();
  const bool anySelectable = std::any_of(locations.begin(), locations.end(), [](const auto& each) {
    return isSelectable(each.status());
  });
  if (!anySelectable) throw ManagedLocationUnavailable();
  if (!chosen.isEmpty() && (!location || !isSelectable(location->status())))
    throw ManagedLocationUnavailable();
  VpnSelection selection = co_await persistCountrySelection(chosen);
  ensureActive();
  ManagedLocationCommit commit;
  commit.catalog = std::move(catalog);
  commit.location = std::move(location);
  commit.selection = std::move(selection);
  co_return commit;
}

namespace {

// The state of one run of the sheet flow.
struct PickerRun {
  QPointer<QQuickItem> host;
  std::function<void()> guard;
  bool active = false;
  bool chosen = false;
  VpnSelection chosenSelection;
  std::optional<VpnCatalogLocation> chosenLocation;

  bool mounted() const { return host && host->window(); }
  void ensureActive() const {
    if (!active || !mounted()) throw VpnCatalogOperationCancelled();
    guard();
  }
};

struct PickerFlight {
  std::uint64_t id = 0;
  SharedResult<void> result;
  QMetaObject::Connection destroyed;
};

// Host items with a flow running. The entries hold no item alive: an item's
// entry goes when the item is destroyed.
std::map<const QQuickItem*, PickerFlight>& locationPickerFlights() {
  static std::map<const QQuickItem*, PickerFlight> flights;
  return flights;
}

// A guarded shortcut of the open sheet: runs only while the run is active
// and mounted, and hands its result back only while it still is.
template <typename T>
QCoro::Task<T> guardedShortcut(std::shared_ptr<PickerRun> run,
                               std::function<QCoro::Task<T>()> operation) {
  if (!run->active || !run->mounted()) throw VpnCatalogOperationCancelled();
  run->guard();
  T result = co_await operation();
  if (!run->active || !run->mounted()) throw VpnCatalogOperationCancelled();
  run->guard();
  co_return result;
}

// The sheet's choice of `code`: loads, checks and stores it, and notes it in
// the run. It holds what it uses itself: the sheet's callable may go first.
QCoro::Task<void> commitPickedLocation(std::shared_ptr<PickerRun> run,
                                       ManagedLocationPickerInputs in,
                                       QPointer<LocationPickerViewModel> sheet, QString code) {
  // The step's task is made in a statement of its own: g++ 12 destroys
  // temporaries inside a co_await expression twice.
  std::function<void()> check = [run] { run->ensureActive(); };
  std::function<void(const VpnCatalogSnapshot&)> show = [sheet](const VpnCatalogSnapshot& fresh) {
    if (sheet) sheet->setLocations(fresh.locations());
  };
  auto step = commitManagedLocationChoice(std::move(check), in.loadCatalog, std::move(show),
                                          in.persistCountrySelection, std::move(code));
  auto commit = co_await std::move(step);
  run->chosen = true;
  run->chosenSelection = commit.selection;
  run->chosenLocation = commit.location;
}

// What the sheet opens with.
struct PickerStart {
  VpnCatalogSnapshot catalog;
  VpnSelection selection;
  std::optional<VpnSavedLocations> saved;
};

// The catalogue, the stored selection and the saved locations, each read
// while the host is mounted and the session unchanged; none once the host
// has gone. `in` is the caller's, which awaits this at once.
QCoro::Task<std::optional<PickerStart>> readPickerStart(std::shared_ptr<PickerRun> run,
                                                        const ManagedLocationPickerInputs& in) {
  if (!run->mounted()) co_return std::nullopt;
  run->guard();
  VpnCatalogSnapshot catalog = co_await in.loadCatalog();

  if (!run->mounted()) co_return std::nullopt;
  run->guard();
  if (in.onCatalogLoaded) in.onCatalogLoaded();
  const VpnSelection selection = co_await in.restoreSelection();

  if (!run->mounted()) co_return std::nullopt;
  run->guard();
  std::optional<VpnSavedLocations> saved;
  {
    std::exception_ptr failure;
    try {
      saved = co_await in.restoreSavedLocations();
    } catch (...) {
      failure = std::current_exception();
    }
    // Unreadable saved locations never block the choice: the sheet then
    // offers no favourites or recents.
    if (failure && !isManagedLocationException(failure)) std::rethrow_exception(failure);
  }

  if (!run->mounted()) co_return std::nullopt;
  run->guard();
  co_return PickerStart{std::move(catalog), selection, std::move(saved)};
}

// The sheet's model over what it opens with, its actions bound to the run.
// Over a passed-over country it shows the connected one as selected.
std::unique_ptr<LocationPickerViewModel> makePickerModel(const std::shared_ptr<PickerRun>& run,
                                                         const ManagedLocationPickerInputs& in,
                                                         const PickerStart& start) {
  auto model = std::make_shared<QPointer<LocationPickerViewModel>>();
  LocationPickerActions actions;
  actions.onSelect = [run, in, model](QString code) {
    return commitPickedLocation(run, in, *model, std::move(code));
  };
  actions.onSetFavorite = [run, in](QString code, bool favorite) {
    return guardedShortcut<VpnSavedLocations>(
        run, [in, code, favorite] { return in.setFavoriteCountry(code, favorite); });
  };
  actions.onReloadSavedLocations = [run, in] {
    return guardedShortcut<VpnSavedLocations>(run, in.restoreSavedLocations);
  };
  actions.onClearSavedLocations = [run, in] {
    return guardedShortcut<VpnSavedLocations>(run, in.clearSavedLocations);
  };
  std::unique_ptr<LocationPickerViewModel> owned(
      new LocationPickerViewModel(false, std::move(actions)));
  *model = owned.get();
  owned->setLocale(in.localeName);
  owned->setLocations(start.catalog.locations());
  owned->setSelectedCountryCode(in.passedOverCountryCode && in.connectedCountryCode
                                    ? in.connectedCountryCode
                                    : start.selection.countryCode);
  owned->setPassedOverCountryCode(in.passedOverCountryCode);
  owned->setPrivateServerInUse(in.privateServerInUse);
  owned->setAutomaticChoiceLabel(in.automaticChoiceLabel);
  owned->setSavedLocations(start.saved);
  return owned;
}

// The sheet, shown until it closes; a location chosen in it is handed over
// while the host is still mounted. `in` and `model` are the caller's, which
// awaits this at once.
QCoro::Task<void> presentPickerSheet(std::shared_ptr<PickerRun> run, QPointer<QQuickItem> host,
                                     const ManagedLocationPickerInputs& in,
                                     std::shared_ptr<LocationSheetPresenter> presenter,
                                     LocationPickerViewModel* model) {
  auto sheet = presenter->present(host.data(), model);
  const auto closedWith = co_await std::move(sheet);
  if (closedWith && run->chosen && run->mounted()) {
    run->ensureActive();
    const auto mode = run->chosenSelection.protocolPreference == vpn::VpnProtocolPreference::fast
                          ? vpn::VpnTransportMode::fast
                          : vpn::VpnTransportMode::stable;
    auto handOver =
        in.onLocationChosen(run->chosenSelection.countryCode, run->chosenLocation, mode);
    co_await std::move(handOver);
  }
}

QCoro::Task<void> runPickerFlow(QPointer<QQuickItem> host, ManagedLocationPickerInputs in) {
  auto run = std::make_shared<PickerRun>();
  run->host = host;
  run->guard = in.sessionGuard;

  auto reading = readPickerStart(run, in);
  const std::optional<PickerStart> start = co_await std::move(reading);
  if (!start) co_return;

  std::unique_ptr<LocationPickerViewModel> owned = makePickerModel(run, in, *start);
  run->active = true;

  auto presenter = in.presenter ? in.presenter : qmlLocationSheetPresenter();
  std::exception_ptr failure;
  try {
    auto presenting = presentPickerSheet(run, host, in, presenter, owned.get());
    co_await std::move(presenting);
  } catch (...) {
    failure = std::current_exception();
  }
  run->active = false;
  // A save of the closed sheet may still be finishing: the model goes once
  // the event loop is back, not under its feet.
  owned.release()->deleteLater();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> driveFlight(const QQuickItem* key, std::uint64_t id, SharedResult<void> result,
                              QPointer<QQuickItem> host, ManagedLocationPickerInputs inputs) {
  std::exception_ptr failure;
  try {
    auto flow = runPickerFlow(host, std::move(inputs));
    co_await std::move(flow);
  } catch (...) {
    failure = std::current_exception();
  }
  auto& flights = locationPickerFlights();
  if (auto it = flights.find(key); it != flights.end() && it->second.id == id) {
    QObject::disconnect(it->second.destroyed);
    flights.erase(it);
  }
  if (failure)
    result.setException(failure);
  else
    result.setValue();
}

}  // namespace

QCoro::Task<void> showManagedLocationPicker(QQuickItem* host, ManagedLocationPickerInputs inputs) {
  if (!host) co_return;
  auto& flights = locationPickerFlights();
  if (auto it = flights.find(host); it != flights.end()) {
    auto running = it->second.result;
    co_await running.get();
    co_return;
  }
  static std::uint64_t lastId = 0;
  const auto id = ++lastId;
  SharedResult<void> result;
  PickerFlight flight;
  flight.id = id;
  flight.result = result;
  const QQuickItem* key = host;
  flight.destroyed = QObject::connect(host, &QObject::destroyed, [key, id] {
    auto& all = locationPickerFlights();
    if (auto it = all.find(key); it != all.end() && it->second.id == id) all.erase(it);
  });
  flights.emplace(key, std::move(flight));
  detach(driveFlight(key, id, result, QPointer<QQuickItem>(host), std::move(inputs)));
  co_await result.get();
}

std::size_t managedLocationPickerFlightCount() {
  return locationPickerFlights().size();
}

}  // namespace qm::client::catalog
