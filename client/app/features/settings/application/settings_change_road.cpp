/*
 * Carries out what has to follow a changed setting: reconnecting the tunnel, telling the host
 * directly, or calling a platform service. Providers wrap these steps as callbacks, and the last
 * provider gathers them into the view model. Most tunnel settings ask the host for a snapshot
 * under a time limit and reconnect only if it shows a reconnectable tunnel. The protocol
 * preference takes its own path: its changes are queued, checked against the session between
 * awaits, stored, published and then followed by a reconnect.
 */
#include "client/app/features/settings/application/settings_change_road.hpp"

#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/catalog/data/vpn_catalog_repository.hpp"
#include "client/app/features/observability/data/remote_observability_sink.hpp"
#include "client/app/features/preferences/application/launch_on_startup.hpp"
#include "client/app/features/preferences/application/network_trust_controller.hpp"
#include "client/app/features/preferences/domain/vpn_connect_policy.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/shell/application/desktop_shell.hpp"
#include "client/app/features/vpn/application/customer_state_providers.hpp"
#include "client/app/features/vpn/application/requested_reconnects.hpp"
#include "client/app/features/vpn/application/vpn_connection_coordinator.hpp"
#include "client/app/features/vpn/application/vpn_target_order.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"

namespace qm::client::settings {

using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;

// The error phase counts beside whatever isActive covers, so a changed setting also reconnects a
// tunnel that failed.
bool canReconnectSnapshot(const TunnelSnapshot& snapshot) {
  return snapshot.isActive() || snapshot.phase() == TunnelPhase::error;
}

namespace {

// The host's snapshot within the limit; fails on a time-out or a failure.
QCoro::Task<TunnelSnapshot> hostSnapshot(Ref ref) {
  auto bridge = ref.read(tunnel::tunnelHostBridgeProvider);
  Scheduler& clock = *ref.read(clockProvider);
  co_return co_await withTimeout(clock, bridge->getSnapshot(),
                                 ref.read(settingsHostSnapshotTimeoutProvider));
}

// A silent or failing host counts as no reconnectable tunnel.
QCoro::Task<bool> hasReconnectableTunnel(Ref ref) {
  try {
    co_return canReconnectSnapshot(co_await hostSnapshot(ref));
  } catch (...) {
    co_return false;
  }
}

// Stricter than the reconnect rule: only the connected phase counts, not the error phase. A host
// that fails or stays silent counts as not connected.
QCoro::Task<bool> hasHealthyConnectedTunnel(Ref ref) {
  try {
    co_return (co_await hostSnapshot(ref)).phase() == TunnelPhase::connected;
  } catch (...) {
    co_return false;
  }
}

// The reconnect a change of the person's own settings sets off, marked as
// asked for while it runs.
QCoro::Task<void> requestedReconnect(Ref ref) {
  const auto reconnect = ref.read(settingsTunnelReconnectProvider);
  // Not used again, but it must have a name: it then lives in the coroutine frame and keeps the
  // mark until the reconnect ends or throws. A discarded result would be destroyed before the
  // reconnect starts.
  const auto running = ref.read(vpn::requestedReconnectsProvider)->begin();
  co_await reconnect();
}

QCoro::Task<void> reconnectIfNeeded(Ref ref) {
  // Named before it is tested: a co_await in a condition is what g++ 12
  // miscompiles (see .ci/check-coroutine-shapes).
  const bool reconnectable = co_await hasReconnectableTunnel(ref);
  if (!reconnectable) co_return;
  co_await requestedReconnect(ref);
}

// Takes one of three ways by phase. A reconnectable tunnel is reconnected, an idle host gets the
// new value directly, and in any other phase the change fails, since there is neither a tunnel to
// reconnect nor a host at rest.
QCoro::Task<void> killSwitchChange(Ref ref, bool enabled) {
  // Unlike the reconnect rule, a host that does not answer fails the change.
  const TunnelSnapshot snapshot = co_await hostSnapshot(ref);
  if (canReconnectSnapshot(snapshot)) {
    co_await requestedReconnect(ref);
    co_return;
  }
  if (snapshot.phase() != TunnelPhase::idle) {
    throw StateError(QStringLiteral("kill_switch_tunnel_not_ready"));
  }
  auto bridge = ref.read(tunnel::tunnelHostBridgeProvider);
  co_await bridge->setKillSwitchEnabled(enabled);
}

// Smart tunnelling is refused while the fast protocol is preferred on a platform where that needs
// the full tunnel. The check comes before the reconnect, so a refused change leaves the running
// tunnel as it is. Other modes skip the check.
QCoro::Task<void> routingChange(Ref ref, runtime::RoutingMode mode) {
  if (mode == runtime::RoutingMode::smartTunnel) {
    auto catalog = ref.read(catalog::vpnCatalogRepositoryProvider);
    const catalog::VpnSelection selection = co_await catalog->restoreSelection();
    if (selection.protocolPreference == vpn::VpnProtocolPreference::fast &&
        vpn::managedFastRequiresFullTunnel(ref.read(platform::clientPlatformProvider))) {
      throw vpn::ManagedFastSmartRoutingUnsupported();
    }
  }
  co_await reconnectIfNeeded(ref);
}

QCoro::Task<void> autoConnectChange(Ref ref, bool enabled) {
  auto controller = ref.read(networkTrustControllerProvider);
  // Stored before the tunnel is looked at: if this fails, nothing gets armed.
  co_await controller->setAutoConnectEnabled(enabled);
  // A tunnel that is up now arms automatic connection at once.
  if (!enabled) co_return;
  // Awaited in a statement of its own: g++ 12 mishandles co_await inside &&.
  const bool connected = co_await hasHealthyConnectedTunnel(ref);
  if (connected) co_await ref.read(settingsRepositoryProvider)->markAutoConnectArmed();
}

QCoro::Task<void> launchOnStartupChange(Ref ref, bool enabled) {
  // Trimmed and lowercased first, so " Windows " matches too. A platform other than these two does
  // nothing and still succeeds.
  const QString platform = ref.read(platform::clientPlatformProvider).trimmed().toLower();
  if (platform == u"macos") {
    co_await ref.read(macosLoginItemServiceProvider)->setEnabled(enabled);
  } else if (platform == u"windows") {
    co_await ref.read(windowsLaunchOnStartupServiceProvider)->setEnabled(enabled);
  }
}

// Giving consent sends what is pending; withdrawing it drops those entries instead, so they are
// not sent later.
QCoro::Task<void> diagnosticsConsentChange(Ref ref, bool enabled) {
  auto sink = ref.read(diagnostics::remoteObservabilitySinkProvider);
  if (enabled) {
    co_await sink->flush();
  } else {
    co_await sink->clearPending();
  }
}

QCoro::Task<void> pushNotificationsChange(Ref ref) {
  auto sync = ref.read(shell::pushNotificationSyncControllerProvider);
  co_await sync->syncNow();
}

// Ends the session at the backend too, as the account page's sign-out
// does: a local sign-out alone would leave the session and its device
// valid there. A backend out of reach does not hold up the local sign-out.
QCoro::Task<void> signOutNow(std::shared_ptr<session::SessionController> controller) {
  co_await controller->revoke(false);
}

}  // namespace

const Provider<std::chrono::milliseconds> settingsHostSnapshotTimeoutProvider{
    "settingsHostSnapshotTimeoutProvider", [](Ref) { return std::chrono::milliseconds{500}; }};

const Provider<std::function<QCoro::Task<void>()>> settingsTunnelReconnectProvider{
    "settingsTunnelReconnectProvider", [](Ref ref) -> std::function<QCoro::Task<void>()> {
      // The coordinator is read at each call, not when the callback is built, so a call uses the
      // one current at that moment.
      return [ref] { return ref.read(vpn::vpnConnectionCoordinatorProvider)->reconnect(); };
    }};

// Unlike settingsTunnelReconnectProvider, this asks the host first and does nothing without a
// reconnectable tunnel.
const Provider<std::function<QCoro::Task<void>()>> settingsReconnectProvider{
    "settingsReconnectProvider", [](Ref ref) -> std::function<QCoro::Task<void>()> {
      return [ref] { return reconnectIfNeeded(ref); };
    }};

const Provider<SettingsCallback<bool>> killSwitchCallbackProvider{
    "killSwitchCallbackProvider", [](Ref ref) -> SettingsCallback<bool> {
      // Watched only for its effect: a replaced bridge rebuilds this callback. The change itself
      // reads the bridge again when it runs.
      ref.watch(tunnel::tunnelHostBridgeProvider);
      return [ref](bool enabled) { return killSwitchChange(ref, enabled); };
    }};

const Provider<SettingsCallback<runtime::RoutingMode>> routingModeChangedCallbackProvider{
    "routingModeChangedCallbackProvider", [](Ref ref) -> SettingsCallback<runtime::RoutingMode> {
      return [ref](runtime::RoutingMode mode) { return routingChange(ref, mode); };
    }};

const Provider<SettingsCallback<bool>> lanAccessChangedCallbackProvider{
    "lanAccessChangedCallbackProvider", [](Ref ref) -> SettingsCallback<bool> {
      // The new value is not passed on; the change only sets off the conditional reconnect. The
      // split tunnel callback below works the same way.
      return [ref](bool) { return reconnectIfNeeded(ref); };
    }};

const Provider<SettingsCallback<runtime::AppSplitTunnelConfig>>
    appSplitTunnelChangedCallbackProvider{
        "appSplitTunnelChangedCallbackProvider",
        [](Ref ref) -> SettingsCallback<runtime::AppSplitTunnelConfig> {
          return [ref](runtime::AppSplitTunnelConfig) { return reconnectIfNeeded(ref); };
        }};

const Provider<SettingsCallback<bool>> autoConnectChangedCallbackProvider{
    "autoConnectChangedCallbackProvider", [](Ref ref) -> SettingsCallback<bool> {
      return [ref](bool enabled) { return autoConnectChange(ref, enabled); };
    }};

const Provider<SettingsCallback<bool>> launchOnStartupChangedCallbackProvider{
    "launchOnStartupChangedCallbackProvider", [](Ref ref) -> SettingsCallback<bool> {
      return [ref](bool enabled) { return launchOnStartupChange(ref, enabled); };
    }};

const Provider<SettingsCallback<bool>> pushNotificationsChangedCallbackProvider{
    "pushNotificationsChangedCallbackProvider", [](Ref ref) -> SettingsCallback<bool> {
      // Switching on and switching off both run the same sync, which gets no value from here.
      return [ref](bool) { return pushNotificationsChange(ref); };
    }};

const Provider<SettingsCallback<bool>> diagnosticsConsentChangedCallbackProvider{
    "diagnosticsConsentChangedCallbackProvider", [](Ref ref) -> SettingsCallback<bool> {
      return [ref](bool enabled) { return diagnosticsConsentChange(ref, enabled); };
    }};

const Provider<std::function<QCoro::Task<void>()>> signOutCallbackProvider{
    "signOutCallbackProvider", [](Ref ref) -> std::function<QCoro::Task<void>()> {
      auto controller = ref.watch(session::sessionControllerNotifierProvider);
      return [controller] { return signOutNow(controller); };
    }};

// Finds out by a trial run of the target selection whether this client could connect with the fast
// protocol.
bool catalogOffersFastProtocol(const std::optional<catalog::VpnCatalogSnapshot>& catalogue,
                               const QString& platform) {
  if (!catalogue) return false;
  if (!vpn::supportsFastTransportForClientPlatform(platform)) return false;
  QList<vpn::VpnCatalogServer> servers;
  for (const auto& server : catalogue->servers)
    servers.push_back(vpn::VpnCatalogServer::fromRecord(server));
  try {
    // Resolved for the full tunnel whatever mode is stored. Someone on smart tunnelling is thus
    // still offered the fast protocol, and the confirmation in ProtocolPreferenceNotifier deals
    // with the mode.
    const auto candidates = vpn::resolveVpnConnectCandidates(
        servers, platform, runtime::RoutingMode::fullTunnel,
        vpn::VpnTargetSelection{.preference = vpn::VpnProtocolPreference::fast});
    // The preference alone does not prove a fast target, so the transport of the candidates
    // decides.
    return std::any_of(candidates.begin(), candidates.end(), [](const auto& target) {
      return target.transportMode == vpn::VpnTransportMode::fast;
    });
  } catch (const product_truth::CustomerConnectFailureException&) {
    return false;  // no servers, or none this client may use
  }
}

const Provider<bool> fastProtocolAvailableProvider{
    "fastProtocolAvailableProvider", [](Ref ref) {
      const auto catalogue = ref.watch(product_truth::customerServiceCatalogProvider);
      const QString platform = ref.watch(platform::clientPlatformProvider);
      const auto* value = catalogue.valueOrNull();
      // A catalogue without a value, as during its first load, counts as none and gives false; the
      // watch computes the answer again when it changes.
      return catalogOffersFastProtocol(value ? *value : std::nullopt, platform);
    }};

// Runs one queued change. The guard is called again after awaits because the signed-in principal
// may change during them, and it throws in that case.
QCoro::Task<void> ProtocolPreferenceNotifier::change(
    std::shared_ptr<ProtocolPreferenceNotifier> self, vpn::VpnProtocolPreference preference,
    bool confirmFullTunnel, std::function<void()> guard) {
  Ref ref = self->ref_;
  // Waits for the stored preference to load, so that a load still running does not finish after
  // the new value is set. If the load fails, the change fails before anything is written.
  co_await ref.container().future(protocolPreferenceProvider);
  guard();
  auto repository = ref.read(settingsRepositoryProvider);
  const SettingsSnapshot snapshot = co_await repository->load();
  guard();
  // True only for fast, on a platform that needs the full tunnel for it, with smart tunnelling
  // stored. Unconfirmed, that case throws with nothing written; confirmed, it switches the mode as
  // well. If the full tunnel is already stored, no confirmation is needed.
  const bool needsFullTunnel =
      preference == vpn::VpnProtocolPreference::fast &&
      vpn::managedFastRequiresFullTunnel(ref.read(platform::clientPlatformProvider)) &&
      snapshot.routingMode == runtime::RoutingMode::smartTunnel;
  if (needsFullTunnel && !confirmFullTunnel) throw vpn::ManagedFastSmartRoutingUnsupported();
  // The mode is written before the preference, so fast is not stored while smart tunnelling still
  // is.
  if (needsFullTunnel) co_await repository->setRoutingMode(runtime::RoutingMode::fullTunnel);
  // C++ allows no co_await inside a catch handler, so the exception is carried out of it and the
  // rollback awaited afterwards.
  std::exception_ptr failure;
  try {
    guard();
    co_await ref.read(catalog::vpnCatalogRepositoryProvider)->persistProtocolPreference(preference);
    guard();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Puts back the mode read above, which is smart tunnelling whenever this runs. If this write
    // fails too, its error reaches the caller in place of the first.
    if (needsFullTunnel) co_await repository->setRoutingMode(snapshot.routingMode);
    std::rethrow_exception(failure);
  }
  // The change is stored by now; without a mounted provider there is nothing left to publish or
  // reconnect.
  if (!ref.mounted()) co_return;
  // Shows the new value at once, without waiting for another read of the store.
  ref.container().setState(protocolPreferenceProvider,
                           AsyncValue<vpn::VpnProtocolPreference>::data(preference));
  vpn::publishVpnPreferenceRevision(ref);
  try {
    co_await reconnectIfNeeded(ref);
  } catch (...) {
    // The preference is stored; it takes effect with the next connect.
  }
}

// Changes run one at a time, since each reads the routing mode and may have to restore it. If two
// overlapped, the second could read the full tunnel the first had just written and take it for the
// person's own choice.
QCoro::Task<void> ProtocolPreferenceNotifier::setPreference(vpn::VpnProtocolPreference preference,
                                                            bool confirmFullTunnel) {
  // Keeps the notifier alive across the await, as queue_ is its member.
  auto self = shared_from_this();
  // Fails at once when the principal already changed.
  std::function<void()> guard =
      ref_.read(catalog::vpnCatalogRepositoryProvider)->captureSessionGuard();
  // Named before the await:
  // g++ 12 destroys twice an object built inside a co_await expression (see
  // .ci/check-coroutine-shapes).
  auto job = [self, preference, confirmFullTunnel, guard] {
    return change(self, preference, confirmFullTunnel, guard);
  };
  co_await queue_.run(std::move(job));
}

const Provider<std::shared_ptr<ProtocolPreferenceNotifier>> protocolPreferenceNotifierProvider{
    "protocolPreferenceNotifierProvider",
    [](Ref ref) { return std::make_shared<ProtocolPreferenceNotifier>(ref); }};

namespace {
// Takes the repository by value, which keeps it alive while the selection is read.
QCoro::Task<vpn::VpnProtocolPreference> storedPreference(
    std::shared_ptr<catalog::VpnCatalogRepository> catalog) {
  co_return (co_await catalog->restoreSelection()).protocolPreference;
}
}  // namespace

const AsyncProvider<vpn::VpnProtocolPreference> protocolPreferenceProvider{
    "protocolPreferenceProvider", [](Ref ref) {
      // A new revision rebuilds this provider, which then reads the stored preference again.
      ref.watch(vpn::vpnPreferenceRevisionStreamProvider);
      return storedPreference(ref.read(catalog::vpnCatalogRepositoryProvider));
    }};

// Each callback is watched, so a rebuilt one leads to a new view model, and the old model is
// disposed with its build.
const Provider<std::shared_ptr<SettingsViewModel>> settingsViewModelProvider{
    "settingsViewModelProvider", [](Ref ref) {
      SettingsChangeCallbacks callbacks{
          .onAppSplitTunnelChanged = ref.watch(appSplitTunnelChangedCallbackProvider),
          .onAutoConnectChanged = ref.watch(autoConnectChangedCallbackProvider),
          .onDiagnosticsConsentChanged = ref.watch(diagnosticsConsentChangedCallbackProvider),
          .onKillSwitchChanged = ref.watch(killSwitchCallbackProvider),
          .onLanAccessChanged = ref.watch(lanAccessChangedCallbackProvider),
          .onLaunchOnStartupChanged = ref.watch(launchOnStartupChangedCallbackProvider),
          .onPushNotificationsChanged = ref.watch(pushNotificationsChangedCallbackProvider),
          .onRoutingModeChanged = ref.watch(routingModeChangedCallbackProvider),
          .onSignOut = ref.watch(signOutCallbackProvider),
          .reconnectAfterSettingsChange = ref.watch(settingsReconnectProvider),
      };
      auto model =
          std::make_shared<SettingsViewModel>(ref.watch(settingsRepositoryProvider), callbacks);
      // A weak pointer, so that the dispose callback does not itself keep the model alive; a model
      // already gone needs no disposal.
      std::weak_ptr<SettingsViewModel> weak = model;
      ref.onDispose([weak] {
        if (auto m = weak.lock()) m->dispose();
      });
      return model;
    }};

}  // namespace qm::client::settings
