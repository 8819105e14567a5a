// The desktop shell over the client's providers.

#include "client/app/core/observability/diag_log.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/platform/transient_messenger.hpp"
#include "client/app/core/runtime/desktop_launch_context.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/preferences/application/launch_on_startup.hpp"
#include "client/app/features/preferences/application/network_trust_settings.hpp"
#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/app/features/product_truth/domain/canonical_customer_state.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/shell/application/app_coordinators.hpp"
#include "client/app/features/shell/application/tray_icons.hpp"
#include "client/app/features/shell/application/tray_shell_integration.hpp"
#include "client/app/features/subscription/application/subscription_refresh_scheduler.hpp"
#include "client/app/features/subscription/data/subscription_repository.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/app/features/vpn/application/customer_state_providers.hpp"
#include "client/app/features/vpn/application/home_recovery_operations.hpp"
#include "client/app/features/vpn/application/requested_reconnects.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/core/clock_provider.hpp"

namespace qm::client::shell {

namespace {

// Moves the subscription to the heap and ties it to a shared pointer whose deleter first closes it
// and then frees it. This lets the watch ports return a plain std::shared_ptr<void>: listening
// goes on while a copy of that pointer is held and ends when the last copy is released. A caller
// that drops the result thereby stops its own watch.
std::shared_ptr<void> holding(ProviderSubscription subscription) {
  auto* held = new ProviderSubscription(std::move(subscription));
  return std::shared_ptr<void>(held, [](void* p) {
    auto* s = static_cast<ProviderSubscription*>(p);
    s->close();
    delete s;
  });
}

// The lookup is synchronous; co_return wraps its list in the task that the icon port has to
// return, so nothing is awaited here.
QCoro::Task<QStringList> iconPaths(WindowsShellTrayIconDescriptor descriptor) {
  co_return resolveTrayIconPaths(descriptor);
}

// Holds a bare container pointer across the await, as the other tasks here do, so the container
// has to outlive a load still under way. A failed load is not turned into a default here but
// reaches the awaiting caller.
QCoro::Task<bool> notificationsEnabled(ProviderContainer* container) {
  auto repository = container->read(settings::settingsRepositoryProvider);
  const settings::SettingsSnapshot snapshot = co_await repository->load();
  co_return snapshot.pushNotifications;
}

// A failed read counts as no. connectTunnel then skips the recovery and goes straight to the
// coordinator, so a state that cannot be read does not hold up a connect.
bool showsStoppedService(ProviderContainer* container) {
  try {
    const auto snapshot = container->read(vpn::tunnelControllerNotifierProvider)->current();
    return product_truth::customerSystemSettingsRecoveryRequired(
        snapshot, container->read(platform::clientPlatformProvider));
  } catch (...) {
    return false;
  }
}

// The tray's Connect on a stopped tunnel service does what home's "Fix it"
// does: start the service, wait for its answer, then connect, unless the
// person disconnected or asked for another connect meanwhile.
QCoro::Task<void> connectTunnel(ProviderContainer* container) {
  if (showsStoppedService(container)) {
    vpn::HomeRecoveryRunnerInputs recovery = vpn::homeRecoveryRunnerInputsFrom(*container);
    // This has to finish before the coordinator is asked. When it answers false, the task ends
    // normally and no connect is made.
    const bool stands = co_await vpn::startServiceBeforeConnect(std::move(recovery));
    if (!stands) co_return;
  }
  auto coordinator = container->read(connectionCoordinatorProvider);
  const std::optional<QString> noTransportOverride;
  co_await coordinator->connect(noTransportOverride);
}

QCoro::Task<void> disconnectTunnel(ProviderContainer* container) {
  auto coordinator = container->read(connectionCoordinatorProvider);
  co_await coordinator->disconnect();
}

// Pause and resume call the tunnel notifier directly, while connect and disconnect go through the
// connection coordinator. A rule added to the coordinator alone therefore does not reach these
// two.
QCoro::Task<void> pauseTunnel(ProviderContainer* container, std::int64_t minutes) {
  auto controller = container->read(vpn::tunnelControllerNotifierProvider);
  co_await controller->pause(minutes);
}

QCoro::Task<void> resumeTunnel(ProviderContainer* container) {
  auto controller = container->read(vpn::tunnelControllerNotifierProvider);
  co_await controller->resumePause();
}

// Only for a signed-in account with a session id.
QCoro::Task<std::optional<subscription::SubscriptionSnapshot>> cachedSubscription(
    ProviderContainer* container) {
  // Kept as a local because the session pointer below is taken from it. The session id is copied
  // out before the await, so the cache read depends on neither.
  const AsyncValue<session::SessionState> state =
      container->read(session::sessionControllerProvider);
  const session::SessionState* session = state.valueOrNull();
  if (!session || !session->isAuthenticated()) co_return std::nullopt;
  // A missing id and one made of blanks both end as an empty string and so as no subscription; "
  // a1 " is looked up as "a1".
  const QString sessionId = session->sessionId.value_or(QString()).trimmed();
  if (sessionId.isEmpty()) co_return std::nullopt;
  auto repository = container->read(subscription::subscriptionRepositoryProvider);
  const std::optional<subscription::SubscriptionSnapshot> cached =
      co_await repository->readCache(sessionId);
  co_return cached;
}

QCoro::Task<settings::SettingsSnapshot> loadSettings(ProviderContainer* container) {
  auto repository = container->read(settings::settingsRepositoryProvider);
  const settings::SettingsSnapshot snapshot = co_await repository->load();
  co_return snapshot;
}

QCoro::Task<void> migrateLoginRegistration(ProviderContainer* container) {
  auto service = container->read(settings::windowsLaunchOnStartupServiceProvider);
  co_await service->migrateExistingLoginRegistration();
}

QCoro::Task<void> checkForUpdate(ProviderContainer* container) {
  auto controller = container->read(settings::updateRequirementControllerProvider);
  co_await controller->evaluateForeground(QStringLiteral("shell_menu_update"), true);
}

}  // namespace

std::shared_ptr<TrayDesktopShellIntegration> createWindowsShellIntegration(Ref ref) {
  // The lambdas below capture this bare pointer and not the Ref. The container therefore has to
  // outlive the integration as well as the tasks started through its ports.
  ProviderContainer* container = &ref.container();
  TrayShellPorts ports;
  // The facilities down to the scheduler are read once and kept for the integration's life. The
  // ports given as lambdas read their providers again on each call, so they follow a provider
  // whose value changes later.
  ports.tray = ref.read(platform::trayFacilityProvider);
  ports.toasts = ref.read(platform::toastFacilityProvider);
  ports.window = ref.read(platform::windowControllerProvider);
  ports.activation = ref.read(platform::activationChannelProvider);
  ports.lifecycle = ref.read(settings::appLifecycleProvider);
  ports.nativeWindows = ref.read(platform::nativeWindowOpsProvider);
  ports.processExit = ref.read(processExitProvider);
  ports.scheduler = ref.read(clockProvider);
  ports.loadSettings = [container] { return loadSettings(container); };
  ports.migrateLoginRegistration = [container] { return migrateLoginRegistration(container); };
  ports.launchedAtLogin = [container] {
    return container->read(runtime::desktopLoginLaunchProvider);
  };
  // When the provider holds no value the answer is nullopt, whereas watchTunnel below passes on an
  // idle snapshot in that case. Code that must tell "unknown" from "idle" has to ask here.
  ports.currentTunnelSnapshot = [container]() -> std::optional<tunnel::TunnelSnapshot> {
    const AsyncValue<tunnel::TunnelSnapshot> value = container->read(vpn::tunnelControllerProvider);
    if (const tunnel::TunnelSnapshot* snapshot = value.valueOrNull()) return *snapshot;
    return std::nullopt;
  };

  ports.watchTunnel = [container](std::function<void(tunnel::TunnelSnapshot)> onSnapshot) {
    return holding(container->listen(
        vpn::tunnelControllerProvider,
        [onSnapshot = std::move(onSnapshot)](const AsyncValue<tunnel::TunnelSnapshot>*,
                                             const AsyncValue<tunnel::TunnelSnapshot>& next) {
          const tunnel::TunnelSnapshot* snapshot = next.valueOrNull();
          // The callback takes a snapshot by value and cannot be told that there is none, so a
          // missing value arrives as idle.
          onSnapshot(snapshot ? *snapshot : tunnel::TunnelSnapshot::idle());
        },
        true));
  };
  ports.watchUpdateRequirement =
      [container](std::function<void(settings::UpdateRequirementState)> onState) {
        return holding(container->listen(
            settings::updateRequirementStateProvider,
            [onState = std::move(onState)](
                const AsyncValue<settings::UpdateRequirementState>*,
                const AsyncValue<settings::UpdateRequirementState>& next) {
              const auto* state = next.valueOrNull();
              // A missing value becomes a default-constructed state, which also replaces a
              // requirement the callback was given earlier.
              onState(state ? *state : settings::UpdateRequirementState{});
            },
            true));
      };
  // The new session is not handed over: the callback just learns that something changed and has to
  // read what it needs, for example through readCachedSubscription.
  ports.watchSignIn = [container](std::function<void()> onChange) {
    return holding(container->listen(
        session::sessionControllerProvider,
        [onChange = std::move(onChange)](const AsyncValue<session::SessionState>*,
                                         const AsyncValue<session::SessionState>&) { onChange(); },
        true));
  };

  ports.watchPresentation = [container](std::function<void()> onChange) {
    return holding(container->listen(
        product_truth::canonicalCustomerPresentationProvider,
        [onChange = std::move(onChange)](const product_truth::CanonicalCustomerPresentation*,
                                         const product_truth::CanonicalCustomerPresentation&) {
          onChange();
        },
        false));
  };
  // Each provider read has its own try block, so one failure costs one field. If the probe cannot
  // be read, it keeps its default while the refresh status, pause support and primary action are
  // still filled in. cachedSubscription stays unset, because reading it needs an await and this
  // port answers at once.
  ports.inputs = [container] {
    TraySyncInputs inputs;
    try {
      inputs.probe = container->read(vpn::tunnelControllerNotifierProvider)->connectivityProbe();
    } catch (...) {
    }
    try {
      inputs.refreshStatus =
          container->read(subscription::subscriptionRefreshSchedulerProvider)->status();
    } catch (...) {
    }
    try {
      inputs.pauseSupported = container->read(tunnel::nativePauseSupportedProvider);
    } catch (...) {
    }
    try {
      // The tray repeats home's call to action: the same presentation of
      // the same tunnel state.
      const auto snapshot = container->read(vpn::tunnelControllerNotifierProvider)->current();
      // The action is built from three reads made without a suspension between them. If one of
      // them throws, primary stays empty and the menu gets no action from home.
      inputs.primary =
          trayPrimaryActionOf(container->read(product_truth::canonicalCustomerPresentationProvider),
                              snapshot, container->read(platform::clientPlatformProvider));
    } catch (...) {
    }
    inputs.language = windowsShellLanguage();
    return inputs;
  };
  ports.iconCandidates = &iconPaths;
  ports.notificationsEnabled = [container] { return notificationsEnabled(container); };
  ports.reconnectRequested = [container] {
    return container->read(vpn::requestedReconnectsProvider)->running();
  };
  ports.connect = [container] { return connectTunnel(container); };
  ports.disconnect = [container] { return disconnectTunnel(container); };
  ports.pause = [container](std::int64_t minutes) { return pauseTunnel(container, minutes); };
  ports.resume = [container] { return resumeTunnel(container); };
  ports.checkForUpdate = [container] { return checkForUpdate(container); };
  ports.readCachedSubscription = [container] { return cachedSubscription(container); };
  ports.showMessage = [container](const QString& text) {
    container->read(platform::transientMessengerProvider)->show(text);
  };
  return TrayDesktopShellIntegration::create(std::move(ports));
}

// The exit object is handed a callback that flushes the process diagnostic log, so lines still
// held there can be written out on the way to ending the process.
const Provider<std::shared_ptr<platform::ProcessExit>> processExitProvider{
    "processExitProvider", [](Ref) {
      return platform::makeImmediateProcessExit([] { bootstrap::processDiagLog().flush(); });
    }};

const Provider<std::shared_ptr<WindowsShellIntegration>> windowsShellIntegrationProvider{
    "windowsShellIntegrationProvider", [](Ref ref) -> std::shared_ptr<WindowsShellIntegration> {
      auto integration = createWindowsShellIntegration(ref);
      // The dispose callback holds the integration weakly. A strong pointer here would keep it
      // alive for as long as the callback itself exists. If the integration is already gone when
      // the provider is disposed, there is nothing left to do.
      std::weak_ptr<TrayDesktopShellIntegration> weak = integration;
      ref.onDispose([weak] {
        if (auto live = weak.lock()) live->dispose();
      });
      return integration;
    }};

}  // namespace qm::client::shell
