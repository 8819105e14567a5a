/*
 * Joins the container's providers to the home page's view model. The constructor builds the model
 * with its operations, registers the listeners that push provider values into it, and starts two
 * loads, one for preferences and one for the subscription. The loads run detached and can outlive
 * the controller, so they hold a copy of the alive_ flag and check it after a wait before they
 * touch the model. The preference load fills selectedCountryCode_, which later catalogues are
 * matched against, arms the periodic update check and may reconnect once after an update.
 * dispose() clears the flag first and lets the model go last.
 */
#include "client/app/features/vpn/presentation/home_route_controller.hpp"

#include <QDebug>

#include <limits>

#include "client/app/core/platform/app_lifecycle.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/product/product_contract_provider.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/catalog/domain/vpn_location_names.hpp"
#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/app/features/preferences/domain/vpn_connect_policy.hpp"
#include "client/app/features/private_servers/data/private_server_repository.hpp"
#include "client/app/features/product_truth/domain/customer_presentation.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/subscription/application/client_trial_offer_provider.hpp"
#include "client/app/features/subscription/application/subscription_refresh_scheduler.hpp"
#include "client/app/features/subscription/data/subscription_repository.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/app/features/vpn/application/customer_state_providers.hpp"
#include "client/app/features/vpn/application/managed_ingress_failover.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::vpn {

namespace {

// The repositories of the container, read when each operation runs so that
// a rebuilt repository (a new session) is the one used. The sheets may call
// them after the container is disposed: the Ref then refuses the read.
class ContainerHomeRouteStores final : public HomeRouteStores {
 public:
  explicit ContainerHomeRouteStores(Ref ref) : ref_(std::move(ref)) {}

  QCoro::Task<catalog::VpnSelection> restoreSelection() override {
    // Read once per call, as in the methods below: a repository rebuilt during the wait is used
    // from the next call on.
    auto repository = ref_.container().read(catalog::vpnCatalogRepositoryProvider);
    co_return co_await repository->restoreSelection();
  }
  QCoro::Task<catalog::VpnSavedLocations> restoreSavedLocations() override {
    auto repository = ref_.container().read(catalog::vpnCatalogRepositoryProvider);
    co_return co_await repository->restoreSavedLocations();
  }
  QCoro::Task<std::optional<catalog::VpnCatalogSnapshot>> readCatalogCache() override {
    auto repository = ref_.container().read(catalog::vpnCatalogRepositoryProvider);
    co_return co_await repository->readCache();
  }
  QCoro::Task<catalog::VpnCatalogSnapshot> fetchCatalogIfStale(
      QString accessToken, std::chrono::seconds maxAge) override {
    auto repository = ref_.container().read(catalog::vpnCatalogRepositoryProvider);
    co_return co_await repository->fetchIfStale(std::move(accessToken), maxAge);
  }
  QCoro::Task<std::optional<subscription::SubscriptionSnapshot>> readSubscriptionCache(
      std::optional<QString> sessionId) override {
    auto repository = ref_.container().read(subscription::subscriptionRepositoryProvider);
    co_return co_await repository->readCache(std::move(sessionId));
  }
  QCoro::Task<catalog::VpnSelection> persistCountrySelection(QString countryCode) override {
    auto repository = ref_.container().read(catalog::vpnCatalogRepositoryProvider);
    co_return co_await repository->persistCountrySelection(std::move(countryCode));
  }
  QCoro::Task<catalog::VpnCatalogSnapshot> fetchForCurrentSession(
      std::chrono::seconds maxAge) override {
    auto repository = ref_.container().read(catalog::vpnCatalogRepositoryProvider);
    co_return co_await repository->fetchForCurrentSession(maxAge);
  }
  // Not a coroutine: the guard is taken at the moment of the call, with no wait in between.
  std::function<void()> captureSessionGuard() override {
    return ref_.container().read(catalog::vpnCatalogRepositoryProvider)->captureSessionGuard();
  }
  QCoro::Task<catalog::VpnSavedLocations> clearSavedLocations() override {
    auto repository = ref_.container().read(catalog::vpnCatalogRepositoryProvider);
    co_return co_await repository->clearSavedLocations();
  }
  QCoro::Task<catalog::VpnSavedLocations> setFavoriteCountry(QString countryCode,
                                                             bool favorite) override {
    auto repository = ref_.container().read(catalog::vpnCatalogRepositoryProvider);
    co_return co_await repository->setFavoriteCountry(std::move(countryCode), favorite);
  }
  QCoro::Task<void> persistSelection(std::optional<QString> countryCode,
                                     std::optional<QString> serverId,
                                     catalog::VpnSelectionPreference preference) override {
    auto repository = ref_.container().read(catalog::vpnCatalogRepositoryProvider);
    co_await repository->persistSelection(std::move(countryCode), std::move(serverId), preference);
  }

 private:
  Ref ref_;
};

// No previous value, a value not loaded and a session without a token all give none, so callers
// compare tokens without telling these apart.
std::optional<QString> tokenOf(const AsyncValue<session::SessionState>* value) {
  if (!value) return std::nullopt;
  const session::SessionState* state = value->valueOrNull();
  return state ? state->accessToken : std::nullopt;
}

// Negative counts become 0 and large ones stop at the int limit: 14 stays 14, while 3000000000
// gives 2147483647, where a bare cast would turn it into a negative number.
int clampedDays(std::int64_t days) {
  if (days <= 0) return 0;
  return days > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                : static_cast<int>(days);
}

}  // namespace

const Provider<std::shared_ptr<HomeRouteStores>> homeRouteStoresProvider{
    "homeRouteStoresProvider", [](Ref ref) -> std::shared_ptr<HomeRouteStores> {
      return std::make_shared<ContainerHomeRouteStores>(ref);
    }};

// Hands out its own Ref, so that code outside a provider can hold one and ask later whether the
// container is still there.
const Provider<Ref> homeRouteContainerRefProvider{"homeRouteContainerRefProvider",
                                                  [](Ref ref) { return ref; }};

// The order of the steps matters. The view model must exist before registerListeners(), which
// writes the current rescue flag into it at once, and before the loads, which end by filling it.
HomeRouteController::HomeRouteController(ProviderContainer& container, HomeRouteInputs inputs)
    : containerRef_(container.read(homeRouteContainerRefProvider)), inputs_(std::move(inputs)) {
  scheduler_ = container.read(clockProvider);
  // 1. The life cycle.
  if (inputs_.lifecycle) {
    // The callback holds the flag weakly and checks both things: an expired pointer means the
    // controller is gone, and a false value means it was disposed while a running load still holds
    // a copy of the flag.
    std::weak_ptr<bool> alive = alive_;
    lifecycleObservation_ =
        inputs_.lifecycle->observe([this, alive](platform::AppLifecycleState state) {
          if (auto a = alive.lock(); a && *a) onLifecycle(static_cast<int>(state));
        });
  }
  // 2. The shell proof.
  if (inputs_.recordShellProof) inputs_.recordShellProof(QStringLiteral("home_route_ready"));
  // 3. The tunnel's current snapshot, none while it loads or has failed.
  std::optional<tunnel::TunnelSnapshot> snapshot;
  const AsyncValue<tunnel::TunnelSnapshot> tunnelValue = container.read(tunnelControllerProvider);
  if (const auto* s = tunnelValue.valueOrNull()) snapshot = *s;
  // 4. What the view model starts from.
  const QString platform = container.read(platform::clientPlatformProvider);
  reporter_ = container.read(managedRecoveryDiagnosisReporterProvider);
  const bool pauseSupported = container.read(tunnel::nativePauseSupportedProvider);
  const bool resumeSupported = container.read(tunnel::nativePauseSupportedProvider);
  auto contract = container.read(product_truth::compiledClientProductContractProvider);
  // The state and the presentation are copied into shared const objects, so later provider changes
  // reach the model through the listeners and not through these pointers.
  auto state = std::make_shared<const product_truth::CanonicalCustomerState>(
      container.read(product_truth::canonicalCustomerStateProvider));
  auto presentation = std::make_shared<const product_truth::CanonicalCustomerPresentation>(
      container.read(product_truth::canonicalCustomerPresentationProvider));

  // 5. The view model.
  HomeViewModelParams params;
  params.platform = platform;
  params.presentation = std::move(presentation);
  params.state = std::move(state);
  params.snapshot = snapshot;
  params.productContract = contract;
  HomeViewModelOperations& ops = params.operations;
  // onConnect and onReconnect are called without a check, so the page must supply both; an empty
  // function would throw when called.
  ops.onConnect = [this] { return inputs_.onConnect(std::nullopt); };
  // Captures copies instead of the controller: a disconnect begun as the page closes can run to
  // its end and log a failure after the controller is gone.
  ops.onDisconnect = [disconnect = inputs_.onDisconnect, log = inputs_.log] {
    return disconnectAtBoundary(disconnect, log);
  };
  ops.onReconnect = [this] { return inputs_.onReconnect(std::nullopt); };
  if (pauseSupported && inputs_.pause) ops.onPause = inputs_.pause;
  if (resumeSupported && inputs_.resumePause) ops.onResume = inputs_.resumePause;
  // True only when the host supports it and the page supplied the function; support alone leaves
  // it false.
  resumeAvailable_ = static_cast<bool>(ops.onResume);
  ops.onOpenUpdate = [this] { return openUpdate(); };
  ops.onOpenUpdateFallback = [this] { return openUpdateFallback(); };
  ops.onDismissAvailableUpdate = [this] { return dismissAvailableUpdate(); };
  ops.onRestartToUpdate = [this] { return restartToUpdate(); };
  ops.onSelectQuickLocation = [this](QString code) { return selectQuickLocation(std::move(code)); };
  viewModel_ = std::make_unique<HomeViewModel>(*scheduler_, std::move(params));

  // 6. The Android and macOS updater progress streams emit nothing here.

  // 7. Listener 9 after the next frame.
  if (inputs_.afterNextFrame) {
    std::weak_ptr<bool> alive = alive_;
    // By the time a later frame comes, the constructor has registered its listeners, and the first
    // one's state stands for the container's.
    inputs_.afterNextFrame([this, alive] {
      // The router lets its pages go after the container on shutdown: a
      // frame shown in between must not listen on a disposed container.
      const bool containerAlive = subscriptions_.empty() || subscriptions_.front().active();
      if (auto a = alive.lock(); a && *a && containerAlive) registerCanonicalStateListener();
    });
  }
  // 8. Listeners 1 to 8.
  registerListeners();
  // 9. The loads, interleaved.
  startLoads();
}

HomeRouteController::~HomeRouteController() {
  dispose();
}

// Can run twice, once from the page and once from the destructor; the second call returns at once.
void HomeRouteController::dispose() {
  if (disposed_) return;
  // Set before anything is taken down, so a callback or a resumed load that checks the flag
  // meanwhile already finds the controller closed.
  disposed_ = true;
  *alive_ = false;
  lifecycleObservation_.reset();
  backgroundUpdateCheckTimer_.cancel();
  backgroundCheckArmed_ = false;
  updaterReportPollTimer_.cancel();
  for (std::size_t i = 0; i < subscriptions_.size(); ++i) {
    subscriptions_[i].close();
    // The rescue flag is heard through a stream, so its subscription is not in this list; it is
    // cancelled at its own place in the order.
    if (i == kRescueListenerIndex) rescueSubscription_.cancel();
  }
  // Covers a list too short to reach that index, for example an empty one.
  rescueSubscription_.cancel();
  // Last, because the callbacks closed above write into the model.
  viewModel_->dispose();
}

namespace {

// The last host routing mode text that named no setting of this device (an
// own server reports "private_profile"), kept across home pages: the log
// notes it once, not at every snapshot nor on every return to home.
const Provider<std::shared_ptr<std::optional<QString>>> ignoredHostRoutingModeProvider{
    "ignoredHostRoutingModeProvider",
    [](Ref) { return std::make_shared<std::optional<QString>>(); }};

// A free function, so that disconnectAtBoundary can log with its own copy of the sink and without
// a controller.
void logTo(const std::function<void(const QString&)>& sink, const QString& line) {
  if (sink) {
    sink(line);
  } else {
    qDebug().noquote() << line;
  }
}

}  // namespace

void HomeRouteController::log(const QString& line) const {
  logTo(inputs_.log, line);
}

// Both functions are taken by value and live in the coroutine's frame during the wait. A failure
// ends here as a log line and does not reach the model's caller.
QCoro::Task<void> HomeRouteController::disconnectAtBoundary(
    std::function<QCoro::Task<void>()> disconnect, std::function<void(const QString&)> log) {
  try {
    co_await disconnect();
  } catch (...) {
    logTo(log, QStringLiteral("[HOME] Disconnect failed at UI boundary: ") +
                   errorTypeName(std::current_exception()));
  }
}

// subscriptions_ keeps the order of registration, and others rely on it: dispose() finds the
// rescue listener's place by index, and the constructor's frame callback looks at the first entry.
// A listener added ahead of the rescue one shifts that index.
void HomeRouteController::registerListeners() {
  ProviderContainer& c = container();
  // 1. The selected private server.
  subscriptions_.push_back(c.listen(
      private_servers::selectedPrivateServerProvider,
      [this](const auto*,
             const AsyncValue<std::optional<private_servers::PrivateServerProfile>>& next) {
        // Two levels of nothing, a value not loaded and a loaded value with no server selected,
        // both reach the model as null.
        const auto* value = next.valueOrNull();
        viewModel_->updatePrivateServer(
            value && *value ? std::make_shared<const private_servers::PrivateServerProfile>(**value)
                            : nullptr);
      },
      true));
  // 2. Tunnel snapshots.
  subscriptions_.push_back(c.listen(
      tunnelControllerProvider,
      [this](const auto*, const AsyncValue<tunnel::TunnelSnapshot>& next) {
        const tunnel::TunnelSnapshot* value = next.valueOrNull();
        // A value that is loading or failed becomes an idle snapshot here, while the constructor
        // hands the model none in that case.
        const tunnel::TunnelSnapshot snapshot = value ? *value : tunnel::TunnelSnapshot::idle();
        viewModel_->updateSnapshot(snapshot);
        persistHostRoutingMode(snapshot);
      }));
  // 3. The update requirement.
  subscriptions_.push_back(
      c.listen(settings::updateRequirementStateProvider,
               [this](const auto*, const AsyncValue<settings::UpdateRequirementState>& next) {
                 // The flag tells a live change, true, from the first seeding in
                 // dependenciesChanged(), false.
                 if (const auto* state = next.valueOrNull()) onUpdateRequirement(*state, true);
               }));
  // 4. The session: a new access token reloads both.
  subscriptions_.push_back(c.listen(session::sessionControllerProvider,
                                    [this](const AsyncValue<session::SessionState>* previous,
                                           const AsyncValue<session::SessionState>& next) {
                                      onSessionChanged(tokenOf(previous), tokenOf(&next));
                                    }));
  // 5. Rescue attempts: the flag's own stream carries its changes.
  auto rescue = c.read(rescueAttemptInProgressProvider);
  // The stream brings changes only, so the current value is pushed by hand first.
  viewModel_->updateRescueAttempt(rescue->value());
  rescueSubscription_ = rescue->changes().listen([this](const bool& active) {
    if (attached()) viewModel_->updateRescueAttempt(active);
  });
  // 6. The trial offer.
  subscriptions_.push_back(c.listen(
      subscription::clientTrialOfferProvider,
      [this](const auto*, const AsyncValue<subscription::ClientTrialOffer>& next) {
        const auto* offer = next.valueOrNull();
        // An offer that is missing or not available counts as 0 days, so an earlier number does
        // not stay in the model.
        viewModel_->updateFreeTrialDays(offer && offer->available ? clampedDays(offer->durationDays)
                                                                  : 0);
      },
      true));
  // 7. The catalogue the customer state reads.
  subscriptions_.push_back(c.listen(
      product_truth::customerServiceCatalogProvider,
      [this](const auto*, const AsyncValue<std::optional<catalog::VpnCatalogSnapshot>>& next) {
        const auto* value = next.valueOrNull();
        // A loaded value without a catalogue is passed over, and the model keeps the catalogue it
        // has.
        if (value && *value) onCatalog(*value);
      },
      true));
  // 8. Preference revisions.
  subscriptions_.push_back(c.listen(vpnPreferenceRevisionStreamProvider,
                                    [this](const auto*, const AsyncValue<int>& next) {
                                      // The reload takes the stored selection into
                                      // selectedCountryCode_. While a location change is under
                                      // way, that could put the old country back over the new one,
                                      // so revisions are ignored until it ends.
                                      if (!next.hasValue() || locationChangeInFlight_) return;
                                      detach(loadHomePreferences());
                                    }));
}

void HomeRouteController::registerCanonicalStateListener() {
  subscriptions_.push_back(container().listen(
      product_truth::canonicalCustomerStateProvider,
      [this](const auto*, const product_truth::CanonicalCustomerState& state) {
        auto shared = std::make_shared<const product_truth::CanonicalCustomerState>(state);
        // The presentation is resolved from this very state and not read from its provider, so the
        // model gets two values that agree.
        viewModel_->updateCanonicalCustomerState(
            shared, std::make_shared<const product_truth::CanonicalCustomerPresentation>(
                        product_truth::resolveCanonicalCustomerPresentation(state)));
        // No report is made for a person's own server. Both checks are needed: the selection can
        // already be cleared while the tunnel still runs through the private profile, and a server
        // can be selected before the tunnel uses it.
        const auto selected = container().read(private_servers::selectedPrivateServerProvider);
        if (const auto* profile = selected.valueOrNull(); profile && *profile) return;
        const auto tunnel = container().read(tunnelControllerProvider);
        if (const auto* s = tunnel.valueOrNull(); s && s->isPrivateProfile()) return;
        // Best effort; the page never waits for the report.
        detach(reporter_->recordState(state));
      },
      true));
}

void HomeRouteController::onSessionChanged(const std::optional<QString>& previousToken,
                                           const std::optional<QString>& nextToken) {
  // Going from no token to "a", or from "a" to "b", reloads. The same token again does nothing,
  // and neither does losing the token.
  if (!nextToken || nextToken == previousToken) return;
  startLoads();
}

// The loads are independent: each handles its own failures, so one that fails does not stop the
// other.
void HomeRouteController::startLoads() {
  detach(loadHomePreferences());
  detach(loadSubscriptionState());
}

// The argument must hold a value, since it is read without a check; listener 7 makes sure of that.
void HomeRouteController::onCatalog(const std::optional<catalog::VpnCatalogSnapshot>& catalog) {
  auto shared = std::make_shared<const catalog::VpnCatalogSnapshot>(*catalog);
  viewModel_->updateCatalog(shared);
  // Before the preferences are loaded the selected country is unknown, and matching now would
  // clear the preferred location. runHomePreferences() does the matching itself once it knows the
  // country.
  if (homePreferencesLoaded_ && attached()) updatePreferredLocationFromCatalog(shared);
}

void HomeRouteController::dependenciesChanged(const l10n::AppLocalizations& localizations) {
  if (!attached()) return;
  // Runs at each call, so a changed language reaches the model; the seeding below happens once and
  // comes after the texts are in place.
  viewModel_->updateLocalizations(localizations);
  if (updateRequirementSeeded_) return;
  // Set even if there is no requirement to read yet; listener 3 delivers it when it comes.
  updateRequirementSeeded_ = true;
  if (const auto state = currentUpdateRequirement()) onUpdateRequirement(*state, false);
}

void HomeRouteController::onLifecycle(int state) {
  if (static_cast<platform::AppLifecycleState>(state) != platform::AppLifecycleState::resumed) {
    return;
  }
  // Started side by side: the update check does not wait for the host refresh and runs even if
  // that fails.
  detach(resumeRefresh());
  detach(evaluateForeground(QStringLiteral("app_resumed")));
}

// The host snapshot is refreshed before the permission preflight. Both share one try, so a failed
// snapshot refresh also skips the preflight.
QCoro::Task<void> HomeRouteController::resumeRefresh() {
  auto alive = alive_;
  try {
    if (inputs_.refreshHostSnapshot) {
      co_await inputs_.refreshHostSnapshot(QStringLiteral("home_resume_permission_preflight"));
    }
    // inputs_ belongs to the controller, which may have gone during the wait.
    if (!*alive) co_return;
    if (inputs_.refreshPermissionPreflight) co_await inputs_.refreshPermissionPreflight();
  } catch (...) {
    if (!*alive) co_return;
    log(QStringLiteral("[HOME] Failed to refresh permission preflight: ") +
        errorTypeName(std::current_exception()));
  }
}

// Touches no member after the wait, so it needs no check of alive_.
QCoro::Task<void> HomeRouteController::evaluateForeground(QString reason) {
  auto controller = container().read(settings::updateRequirementControllerProvider);
  co_await controller->evaluateForeground(std::move(reason));
}

std::optional<QString> HomeRouteController::currentAccessToken() const {
  const auto value = container().read(session::sessionControllerProvider);
  return tokenOf(&value);
}

// A failure before the loaded values are applied leaves the former selection and the loaded flag
// as they were; the next revision or new token tries again.
QCoro::Task<void> HomeRouteController::loadHomePreferences() {
  auto alive = alive_;
  try {
    co_await runHomePreferences();
  } catch (...) {
    if (!*alive) co_return;
    log(QStringLiteral("[HOME] Failed to load home preferences: ") +
        errorTypeName(std::current_exception()));
  }
}

// Reads everything first and applies it afterwards. The page may close at any wait, so the flag is
// checked before members are used again.
QCoro::Task<void> HomeRouteController::runHomePreferences() {
  auto alive = alive_;
  // A copy in the coroutine's frame, because containerRef_ itself goes with the controller while
  // the check after the catalogue read still needs it.
  const Ref containerRef = containerRef_;
  auto stores = container().read(homeRouteStoresProvider);
  auto settingsRepository = container().read(settings::settingsRepositoryProvider);
  const catalog::VpnSelection selection = co_await stores->restoreSelection();
  if (!*alive) co_return;
  const catalog::VpnSavedLocations saved = co_await stores->restoreSavedLocations();
  if (!*alive) co_return;
  const settings::SettingsSnapshot loaded = co_await settingsRepository->load();
  if (!*alive) co_return;
  const std::optional<QString> token = currentAccessToken();
  std::optional<catalog::VpnCatalogSnapshot> catalog = co_await stores->readCatalogCache();
  // A cached catalogue is taken here whatever its age. Only without one, and with a token, is the
  // service asked; signed out with an empty cache, the load goes on without a catalogue.
  if (!catalog && token) {
    if (!*alive) co_return;
    catalog = co_await stores->fetchCatalogIfStale(*token, kCatalogMaxAge);
  }
  // The customer state reads the catalogue again even when the page is gone,
  // while the container is there.
  if (containerRef.mounted()) {
    containerRef.container().invalidate(product_truth::customerServiceCatalogProvider);
  }
  if (!*alive) co_return;
  // From here to the reconnect step nothing waits, so the selection, the loaded flag and the model
  // change together and no listener sees half of them.
  selectedCountryCode_ = selection.countryCode;
  homePreferencesLoaded_ = true;
  scheduleBackgroundUpdateCheck(loaded.desktopUpdaterPreferences);
  // An idle stored phase is not pushed, which leaves the updater state already in the model alone.
  if (loaded.desktopUpdaterState.phase != settings::DesktopUpdaterPhase::idle) {
    viewModel_->updateDesktopUpdaterState(loaded.desktopUpdaterState);
  }
  viewModel_->updateSavedLocations(saved);
  // Null when neither the cache nor the service gave a catalogue; the preferred location then
  // falls back to the bare country code.
  auto shared = catalog ? std::make_shared<const catalog::VpnCatalogSnapshot>(*catalog) : nullptr;
  viewModel_->updateCatalog(shared);
  updatePreferredLocationFromCatalog(shared);
  // Comes last because it waits for a write and may start a connection, by which time the model is
  // filled.
  co_await maybeReconnectAfterUpdate(settingsRepository, loaded.desktopUpdaterState);
}

void HomeRouteController::updatePreferredLocationFromCatalog(
    const std::shared_ptr<const catalog::VpnCatalogSnapshot>& catalog) {
  std::optional<catalog::VpnCatalogLocation> location;
  if (catalog && selectedCountryCode_) {
    location = catalog->locationForCountryCode(*selectedCountryCode_);
  }
  // No match keeps the code without names: with "DE" selected and no such country in the
  // catalogue, the model gets none, none and "DE". With nothing selected all three are none.
  if (!location) {
    viewModel_->updatePreferredLocation(std::nullopt, std::nullopt, selectedCountryCode_);
    return;
  }
  // The names are made in the model's current language, so they need matching again to follow a
  // change of language.
  const l10n::AppLocalizations& l10n = viewModel_->localizations();
  viewModel_->updatePreferredLocation(catalog::localizedVpnCountryName(l10n, *location),
                                      catalog::localizedVpnLocationSubtitle(l10n, *location),
                                      location->countryCode());
}

void HomeRouteController::scheduleBackgroundUpdateCheck(
    const settings::DesktopUpdaterPreferences& preferences) {
  // The preferences load again with each revision or new token, so the old timer goes first;
  // otherwise timers would pile up. This also restarts the interval, and it stops the checks when
  // autoCheck has been turned off.
  backgroundUpdateCheckTimer_.cancel();
  backgroundCheckArmed_ = false;
  if (!preferences.autoCheck) return;
  std::weak_ptr<bool> alive = alive_;
  backgroundUpdateCheckTimer_ = scheduler_->periodic(
      std::chrono::duration_cast<std::chrono::milliseconds>(kBackgroundUpdateCheckInterval),
      [this, alive] {
        if (auto a = alive.lock(); a && *a) {
          detach(evaluateForeground(QStringLiteral("periodic_background")));
        }
      });
  backgroundCheckArmed_ = true;
}

QCoro::Task<void> HomeRouteController::maybeReconnectAfterUpdate(
    std::shared_ptr<settings::SettingsRepository> repo, settings::DesktopUpdaterUxState stored) {
  if (postUpdateReconnectChecked_) co_return;
  // Set before the first wait, so of two overlapping preference loads only one gets past this
  // point.
  postUpdateReconnectChecked_ = true;
  // Only the macOS updater hands over a flag of its own; it is false here.
  const bool macosFlag = false;
  if (!(stored.reconnectAfterUpdate || macosFlag) || !attached()) co_return;
  auto alive = alive_;
  if (stored.reconnectAfterUpdate) {
    try {
      settings::DesktopUpdaterUxState cleared = stored;
      // The stored flag is cleared before the connection starts, so that the next launch does not
      // reconnect again. If the write fails, that is logged and the reconnect still goes ahead.
      cleared.reconnectAfterUpdate = false;
      co_await repo->setDesktopUpdaterState(cleared);
    } catch (...) {
      if (*alive) {
        log(QStringLiteral("[HOME] Failed to clear post-update reconnect flag: ") +
            errorTypeName(std::current_exception()));
      }
    }
  }
  if (!*alive) co_return;
  // Read after the write's wait, because the tunnel may have started meanwhile. Without a loaded
  // value the model's own snapshot decides, and an active tunnel is left alone.
  const auto current = container().read(tunnelControllerProvider);
  const tunnel::TunnelSnapshot& snapshot =
      current.valueOrNull() ? *current.valueOrNull() : viewModel_->snapshot();
  if (!snapshot.isActive()) detach(inputs_.onConnect(std::nullopt));
}

void HomeRouteController::persistHostRoutingMode(const tunnel::TunnelSnapshot& snapshot) {
  const QString text = snapshot.routingMode().value_or(QString()).trimmed();
  if (text.isEmpty()) return;
  const auto parsed = runtime::RoutingMode::fromWire(text);
  if (!parsed.has_value()) {
    const auto noted = container().read(ignoredHostRoutingModeProvider);
    // Only the latest text is remembered: "private_profile" in ten snapshots gives one line, while
    // two unknown texts taking turns are logged at each change.
    if (*noted != text) {
      *noted = text;
      log(QStringLiteral("[HOME] Ignoring host routing mode: FormatException"));
    }
    return;
  }
  const runtime::RoutingMode mode = parsed.value();
  // Snapshots repeat the same mode many times; only a change is written to the settings.
  if (lastHostRoutingMode_ && *lastHostRoutingMode_ == mode) return;
  // Set before the write ends, so that further snapshots with this mode do not start a second
  // write.
  lastHostRoutingMode_ = mode;
  detach(writeRoutingMode(container().read(settings::settingsRepositoryProvider), mode));
}

QCoro::Task<void> HomeRouteController::writeRoutingMode(
    std::shared_ptr<settings::SettingsRepository> repo, runtime::RoutingMode mode) {
  auto alive = alive_;
  try {
    co_await repo->setRoutingMode(mode);
  } catch (...) {
    if (!*alive) co_return;
    // Forgetting the mode lets the next snapshot write it again. If a newer mode has taken its
    // place during the wait, that one has its own write and must stay.
    if (lastHostRoutingMode_ && *lastHostRoutingMode_ == mode) lastHostRoutingMode_.reset();
    log(QStringLiteral("[HOME] Failed to persist host routing mode: ") +
        errorTypeName(std::current_exception()));
  }
}

QCoro::Task<void> HomeRouteController::loadSubscriptionState() {
  auto alive = alive_;
  try {
    std::optional<QString> token;
    std::optional<QString> sessionId;
    const auto value = container().read(session::sessionControllerProvider);
    // Token and session id are copied out together and only for a signed-in session; otherwise
    // both stay empty and just the cache is read.
    if (const auto* s = value.valueOrNull(); s && s->isAuthenticated()) {
      token = s->accessToken;
      sessionId = s->sessionId;
    }
    auto stores = container().read(homeRouteStoresProvider);
    auto scheduler = container().read(subscription::subscriptionRefreshSchedulerProvider);
    const auto cached = co_await stores->readSubscriptionCache(sessionId);
    if (!*alive) co_return;
    // The cached snapshot is shown at once, so the page has something while the refresh runs.
    if (cached) viewModel_->updateSubscriptionSnapshot(cached);
    if (!token || !sessionId) {
      // Signed out and with nothing cached, the model is told that there is no subscription
      // instead of being left with what it had.
      if (!cached) viewModel_->updateSubscriptionSnapshot(std::nullopt);
      co_return;
    }
    const auto result =
        co_await scheduler->refreshIfDue(*token, *sessionId, QStringLiteral("home_visible"));
    if (!*alive) co_return;
    viewModel_->updateSubscriptionSnapshot(result.snapshot);
  } catch (...) {
    if (!*alive) co_return;
    log(QStringLiteral("[HOME] Failed to load subscription state: ") +
        errorTypeName(std::current_exception()));
    // A failure at any step above ends with no snapshot, even when the cached one was already
    // shown.
    viewModel_->updateSubscriptionSnapshot(std::nullopt);
  }
}

}  // namespace qm::client::vpn
