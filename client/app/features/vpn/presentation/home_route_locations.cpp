// The home page's managed-location changes: the quick-location chip and the
// application of any chosen location, with the roll-back that puts the
// earlier private server and selection back.

#include <QDebug>

#include "client/app/features/catalog/domain/vpn_location_names.hpp"
#include "client/app/features/catalog/presentation/managed_location_picker.hpp"
#include "client/app/features/private_servers/data/private_server_repository.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/vpn/application/customer_state_providers.hpp"
#include "client/app/features/vpn/presentation/home_route_controller.hpp"
#include "client/app/features/vpn/presentation/managed_location_stores.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"

namespace qm::client::vpn {

namespace {

// Opening the sheet needs a signed-in session with an access token.
class LocationPickerSignInRequired final : public ClientException {
 public:
  LocationPickerSignInRequired()
      : ClientException(QStringLiteral("managed_location_authentication_required")) {}
  // The generic name is reported here, not this class's own.
  QString typeName() const override { return QStringLiteral("Exception"); }
};

// A loaded catalogue refreshes what the customer state says of the service
// while the page lives.
std::function<void()> invalidateServiceCatalog(const Ref& containerRef,
                                               const std::shared_ptr<bool>& alive) {
  // Both values are captured by copy, so the callback can outlive the page. The container is
  // touched only after mounted() says it is still there.
  return [containerRef, alive] {
    if (*alive && containerRef.mounted()) {
      containerRef.container().invalidate(product_truth::customerServiceCatalogProvider);
    }
  };
}

// Logged even when the page is gone; nothing is shown.
void logDetachedLocationChangeFailure(const std::exception_ptr& error) {
  // Only the error's type name goes to the log, not its message.
  qDebug().noquote() << QStringLiteral("[HOME] Failed to change managed location: ") +
                            errorTypeName(error);
}

}  // namespace

// Throws for a missing session, an unauthenticated one or one without an access token. The picker
// calls it before marking a change in flight, so a refusal leaves that flag alone.
void requireManagedLocationSignIn(const std::optional<session::SessionState>& session) {
  if (!session || !session->isAuthenticated() || !session->accessToken) {
    throw LocationPickerSignInRequired();
  }
}

// Gives the part of the server id after the prefix, and only in the connected phase: "private:abc"
// yields "abc". A bare "private:" yields an empty string, not nullopt, so callers must tell the
// two apart.
std::optional<QString> privateServersConnectedProfileId(const tunnel::TunnelSnapshot* snapshot) {
  static const QString prefix = QStringLiteral("private:");
  if (!snapshot || snapshot->phase() != tunnel::TunnelPhase::connected) return std::nullopt;
  const std::optional<QString>& id = snapshot->serverId();
  if (!id || !id->startsWith(prefix)) return std::nullopt;
  return id->mid(prefix.size());
}

// Counts degraded and reconnecting as busy along with the start-up phases. The connected phase, a
// null snapshot and any phase not listed here are not busy, so a new transitional phase must be
// added by hand.
bool privateServersBusy(const tunnel::TunnelSnapshot* snapshot) {
  if (!snapshot) return false;
  switch (snapshot->phase()) {
    case tunnel::TunnelPhase::resolvingRuntimeBundle:
    case tunnel::TunnelPhase::installingProfile:
    case tunnel::TunnelPhase::startingHost:
    case tunnel::TunnelPhase::armingKillSwitch:
    case tunnel::TunnelPhase::handshaking:
    case tunnel::TunnelPhase::degraded:
    case tunnel::TunnelPhase::reconnecting:
      return true;
    default:
      return false;
  }
}

// Wraps a location change so that its failure ends in reportFailureWhileAttached. The handler
// holds a raw `this` beside the shared flag, and the flag decides whether the pointer may be used.
QCoro::Task<void> HomeRouteController::recoverLocationChange(
    std::function<QCoro::Task<void>()> action) {
  auto alive = alive_;
  return catalog::runManagedLocationRecovery(
      std::move(action), [this, alive](std::exception_ptr error) {
        return reportFailureWhileAttached(this, alive, std::move(error));
      });
}

// A coroutine with everything in its parameters: they are copied into its frame, whereas a
// lambda's captures would die with the lambda. `self` may dangle, so it is not touched until the
// flag has been checked.
QCoro::Task<void> HomeRouteController::reportFailureWhileAttached(HomeRouteController* self,
                                                                  std::shared_ptr<bool> alive,
                                                                  std::exception_ptr error) {
  if (!*alive) {
    logDetachedLocationChangeFailure(error);
    co_return;
  }
  co_await self->reportLocationChangeFailure(error);
}

QCoro::Task<void> HomeRouteController::selectQuickLocation(QString countryCode) {
  auto alive = alive_;
  return recoverLocationChange(
      [this, alive, countryCode] { return quickLocationWhileAttached(this, alive, countryCode); });
}

// Checks the flag when the action really runs, not when it was asked for. A page that has gone by
// then ends the change without an error.
QCoro::Task<void> HomeRouteController::quickLocationWhileAttached(HomeRouteController* self,
                                                                  std::shared_ptr<bool> alive,
                                                                  QString countryCode) {
  if (!*alive) co_return;
  co_await self->runQuickLocation(countryCode);
}

// Saves the chosen country first, then looks for its location in the loaded catalogue or the
// cached one, and leaves the rest to applyLocationSelection.
QCoro::Task<void> HomeRouteController::runQuickLocation(QString countryCode) {
  auto alive = alive_;
  auto stores = container().read(homeRouteStoresProvider);
  // Must be read before the country is persisted below, since that write replaces the very
  // selection a roll-back needs.
  const catalog::VpnSelection previous = co_await stores->restoreSelection();
  if (!*alive) co_return;
  // From here each way out on a live page has to clear the flag. The early returns below skip that
  // because they happen only when the page, and the flag with it, is gone.
  locationChangeInFlight_ = true;
  try {
    co_await stores->persistCountrySelection(countryCode);
    if (!*alive) co_return;
    std::optional<catalog::VpnCatalogSnapshot> catalog;
    const auto current = container().read(product_truth::customerServiceCatalogProvider);
    // Two things may be absent: the provider may have no value yet, and its value may itself be
    // empty. The snapshot is copied, so it does not depend on the provider afterwards.
    if (const auto* value = current.valueOrNull(); value && *value) catalog = **value;
    if (!catalog) {
      catalog = co_await stores->readCatalogCache();
      if (!*alive) co_return;
    }
    std::optional<catalog::VpnCatalogLocation> location;
    // Stays empty when there is no catalogue or the lookup finds nothing; the change still goes
    // on, with the "Unavailable" wording as its name.
    if (catalog) location = catalog->locationForCountryCode(countryCode);
    co_await applyLocationSelection(countryCode, location, previous);
  } catch (...) {
    // `alive` is a local copy of the shared pointer, so it can be read here even if the controller
    // was destroyed during an await.
    if (*alive) locationChangeInFlight_ = false;
    throw;
  }
  if (*alive) locationChangeInFlight_ = false;
}

// Drops the selected private server, then asks the view model to take the location. If the view
// model declines or throws, both the private server and the earlier selection are put back. The
// in-flight flag is left to the callers.
QCoro::Task<void> HomeRouteController::applyLocationSelection(
    std::optional<QString> countryCode, std::optional<catalog::VpnCatalogLocation> location,
    catalog::VpnSelection previous) {
  auto alive = alive_;
  const Ref containerRef = containerRef_;
  // Read now: the roll-back may run after the page and the container are gone.
  auto servers = container().read(private_servers::privateServerRepositoryProvider);
  auto stores = container().read(homeRouteStoresProvider);
  // Has to come before the select below, which would otherwise wipe out the id to go back to.
  const std::optional<private_servers::PrivateServerProfile> previousServer =
      co_await servers->getSelected();
  const std::optional<QString> previousServerId =
      previousServer ? std::optional<QString>(previousServer->id) : std::nullopt;
  if (*alive) selectedCountryCode_ = countryCode;
  const std::optional<QString> noPrivateServer;
  // An empty id means no private server is selected, so the managed location can take over.
  co_await servers->select(noPrivateServer);
  // The private server is already deselected at this point, so leaving without a roll-back would
  // lose the customer's choice. `this` is passed on but is used only under the flag.
  if (!*alive) {
    co_await rollBackLocation(this, containerRef, alive, servers, stores, previousServerId,
                              previous);
    co_return;
  }
  if (containerRef.mounted()) {
    containerRef.container().invalidate(private_servers::selectedPrivateServerProvider);
  }

  // Starts as false so that an exception and a plain refusal take the same path to the roll-back.
  bool stands = false;
  std::exception_ptr failure;
  try {
    const l10n::AppLocalizations& l10n = viewModel_->localizations();
    const bool russian = l10n.isRussian();
    // The catalogue's own code wins over the one passed in. For the automatic choice both are
    // empty, and code, name and subtitle all reach the view model as nullopt.
    const std::optional<QString> code =
        location ? std::optional<QString>(location->countryCode()) : countryCode;
    std::optional<QString> name;
    std::optional<QString> subtitle;
    if (countryCode) {
      if (location) {
        name = catalog::localizedVpnCountryName(l10n, *location);
        subtitle = catalog::localizedVpnLocationSubtitle(l10n, *location);
      } else {
        name = russian ? QStringLiteral("Недоступна") : QStringLiteral("Unavailable");
        subtitle = russian ? QStringLiteral(
                                 "Сохранённая локация недоступна. Выберите другую или "
                                 "оставьте автовыбор.")
                           : QStringLiteral(
                                 "Your saved location is unavailable. Choose another "
                                 "or use Automatic.");
      }
    }
    stands = co_await viewModel_->selectPreferredLocation(code, name, subtitle);
  } catch (...) {
    // Kept for later because C++ does not allow co_await inside a catch handler, and the roll-back
    // has to await.
    failure = std::current_exception();
  }
  if (stands) co_return;
  // The page may be gone by now: nothing of it is read here.
  co_await rollBackLocation(this, containerRef, std::move(alive), std::move(servers),
                            std::move(stores), previousServerId, previous);
  // A refusal without an exception ends quietly here, so no failure message follows it. If the
  // roll-back itself throws, that error leaves in place of this one.
  if (failure) std::rethrow_exception(failure);
}

// Restores the private server first and the saved selection second. The repository and stores come
// in as shared pointers, so the work can finish after the page has gone; `self` is used only while
// the flag holds.
QCoro::Task<void> HomeRouteController::rollBackLocation(
    HomeRouteController* self, Ref containerRef, std::shared_ptr<bool> alive,
    std::shared_ptr<private_servers::PrivateServerRepository> servers,
    std::shared_ptr<HomeRouteStores> stores, std::optional<QString> privateServerId,
    catalog::VpnSelection previous) {
  co_await servers->select(privateServerId);
  if (*alive && containerRef.mounted()) {
    containerRef.container().invalidate(private_servers::selectedPrivateServerProvider);
  }
  std::exception_ptr failure;
  try {
    // Only the protocol preference is carried over from the earlier selection; other fields of the
    // preference keep their defaults.
    const catalog::VpnSelectionPreference preference{.protocolPreference =
                                                         previous.protocolPreference};
    co_await stores->persistSelection(previous.countryCode, previous.serverId, preference);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    if (*alive) self->selectedCountryCode_ = previous.countryCode;
    co_return;
  }
  // The write's error is the one reported; the code follows what the store holds.
  const catalog::VpnSelection stored = co_await stores->restoreSelection();
  if (*alive) self->selectedCountryCode_ = stored.countryCode;
  std::rethrow_exception(failure);
}

QCoro::Task<void> HomeRouteController::openLocationPicker() {
  auto alive = alive_;
  return recoverLocationChange([this, alive] { return locationPickerWhileAttached(this, alive); });
}

QCoro::Task<void> HomeRouteController::locationPickerWhileAttached(HomeRouteController* self,
                                                                   std::shared_ptr<bool> alive) {
  if (!*alive) co_return;
  co_await self->runLocationPicker();
}

// Settles the session and sign-in, shows the sheet, waits for the change it started, then
// refreshes the saved locations.
QCoro::Task<void> HomeRouteController::runLocationPicker() {
  auto alive = alive_;
  auto stores = container().read(homeRouteStoresProvider);
  std::optional<session::SessionState> session;
  {
    const auto value = container().read(session::sessionControllerProvider);
    if (const auto* s = value.valueOrNull()) session = *s;
  }
  if (!session) {
    // Nothing is loaded yet, so the session's first result is awaited instead of treating the
    // customer as signed out.
    session = co_await container().future(session::sessionControllerProvider);
    if (!*alive) co_return;
  }
  requireManagedLocationSignIn(session);
  const catalog::VpnSelection previous = co_await stores->restoreSelection();
  if (!*alive) co_return;
  locationChangeInFlight_ = true;
  std::exception_ptr failure;
  try {
    // Shared between this coroutine and the sheet's callback. The callback stores the change and
    // returns at once, so the sheet need not wait for it.
    auto pending = std::make_shared<std::optional<SharedResult<void>>>();
    catalog::ManagedLocationPickerInputs in;
    wireManagedLocationStores(in, stores, invalidateServiceCatalog(containerRef_, alive));
    in.onLocationChosen = [this, alive, pending, previous](
                              std::optional<QString> code,
                              std::optional<catalog::VpnCatalogLocation> location,
                              VpnTransportMode) -> QCoro::Task<void> {
      if (*alive) {
        *pending = SharedResult<void>::fromTask(applyLocationSelection(code, location, previous));
      }
      co_return;
    };
    in.automaticChoiceLabel = viewModel_->automaticChoiceLabel();
    in.passedOverCountryCode = viewModel_->passedOverCountryCode();
    in.connectedCountryCode = viewModel_->locationCountryCode();
    in.privateServerInUse = viewModel_->usesPrivateServer();
    in.localeName =
        viewModel_->localizations().isRussian() ? QStringLiteral("ru") : QStringLiteral("en");
    in.presenter = inputs_.locationSheetPresenter;
    // The task is made in a statement of its own: g++ 12 destroys
    // temporaries inside a co_await expression twice.
    auto sheet = catalog::showManagedLocationPicker(hostItem_, std::move(in));
    co_await std::move(sheet);
    // Waiting here keeps the in-flight flag set until the change ends and brings its error into
    // the catch below. It stays empty if nothing was chosen.
    if (*pending) co_await (*pending)->get();
    if (*alive) {
      // Runs whether or not a location was chosen. The read can suspend, hence the second look at
      // the flag.
      const catalog::VpnSavedLocations saved = co_await stores->restoreSavedLocations();
      if (*alive) viewModel_->updateSavedLocations(saved);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (*alive) locationChangeInFlight_ = false;
  if (failure) std::rethrow_exception(failure);
}

// Empty while no session is loaded. The page object compares it with the last key to decide when a
// new list is due.
std::optional<QString> HomeRouteController::desktopLocationListKey() const {
  const auto value = container().read(session::sessionControllerProvider);
  const session::SessionState* state = value.valueOrNull();
  return state ? state->sessionId : std::nullopt;
}

// Takes the view model's values as they are at the call. Later changes reach the list through its
// setters in syncLocationList.
catalog::ManagedLocationListInputs HomeRouteController::desktopLocationListInputs() {
  auto alive = alive_;
  auto stores = container().read(homeRouteStoresProvider);
  catalog::ManagedLocationListInputs in;
  in.selectedCountryCode = viewModel_->locationCountryCode();
  in.enabled = viewModel_->supportsLocationChoice() &&
               viewModel_->displayPhase() != HomeDisplayPhase::connecting;
  in.automaticChoiceLabel = viewModel_->automaticChoiceLabel();
  in.passedOverCountryCode = viewModel_->passedOverCountryCode();
  in.connectedCountryCode = viewModel_->locationCountryCode();
  in.privateServerInUse = viewModel_->usesPrivateServer();
  in.localeName =
      viewModel_->localizations().isRussian() ? QStringLiteral("ru") : QStringLiteral("en");
  wireManagedLocationStores(in, stores, invalidateServiceCatalog(containerRef_, alive));
  // The list hands over the earlier selection itself, so this path does not read it from the store
  // as the other two do.
  in.onCommitted = [this, alive](catalog::VpnSelection previous, catalog::VpnSelection committed,
                                 std::optional<catalog::VpnCatalogLocation> location) {
    return recoverLocationChange([this, alive, previous, committed, location] {
      return applyCommittedLocation(this, alive, previous, committed, location);
    });
  };
  return in;
}

QCoro::Task<void> HomeRouteController::applyCommittedLocation(
    HomeRouteController* self, std::shared_ptr<bool> alive, catalog::VpnSelection previous,
    catalog::VpnSelection committed, std::optional<catalog::VpnCatalogLocation> location) {
  if (!*alive) co_return;
  self->locationChangeInFlight_ = true;
  std::exception_ptr failure;
  try {
    co_await self->applyLocationSelection(committed.countryCode, location, previous);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleared on success and failure alike, before the error is passed on to the recovery wrapper.
  if (*alive) self->locationChangeInFlight_ = false;
  if (failure) std::rethrow_exception(failure);
}

// Logs first, so the failure is recorded even when the page is detached or has no way to show a
// message.
QCoro::Task<void> HomeRouteController::reportLocationChangeFailure(std::exception_ptr error) {
  log(QStringLiteral("[HOME] Failed to change managed location: ") + errorTypeName(error));
  if (!attached() || !inputs_.showTransientMessage) co_return;
  inputs_.showTransientMessage(
      viewModel_->localizations().isRussian()
          ? QStringLiteral("Не удалось сменить локацию. Попробуйте ещё раз.")
          : QStringLiteral("Couldn’t change location. Try again."),
      std::chrono::milliseconds(4000));
}

}  // namespace qm::client::vpn
