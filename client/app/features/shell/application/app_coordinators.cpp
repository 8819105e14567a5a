/*
 * Links the shell to the VPN connection coordinator and launches the release self-checks. Shell
 * calls pass through an adapter that turns the text transport mode into the enum and forwards to
 * the container's coordinator. A self-check start reads its seams, fills the empty ones with
 * defaults, copies the listed variables into a private environment, switches automatic connection
 * off and then launches a detached runner. The overrides let the connection coordinator's hooks
 * and the e-mail links find their targets through the container. Many of the lambdas hold a raw
 * container pointer, so the container has to outlive them.
 */
#include "client/app/features/shell/application/app_coordinators.hpp"

#include <QProcessEnvironment>

#include <cstdio>
#include <cstdlib>

#include "client/app/core/observability/diag_log.hpp"
#include "client/app/core/runtime/routing_config.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/onboarding/application/email_trial_controller.hpp"
#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/app/features/preferences/domain/vpn_connect_policy.hpp"
#include "client/app/features/session/browser_auth/browser_auth_broker.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/vpn/application/native_release_smoke_runners.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/vpn_connection_coordinator.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::shell {

QCoro::Task<void> ConnectionCoordinator::refreshActiveRuntimeIfDue(QString) {
  co_return;
}

// The base ignores the mode, so unlike the adapter it does not refuse an unknown text. The task
// completes normally, and a caller cannot tell from it that nothing was connected.
QCoro::Task<void> ConnectionCoordinator::connect(std::optional<QString>) {
  debugPrintThrottled(QStringLiteral("[CONNECT] connecting is not available in this build yet"));
  co_return;
}

QCoro::Task<void> ConnectionCoordinator::reconnect(std::optional<QString>) {
  debugPrintThrottled(QStringLiteral("[CONNECT] connecting is not available in this build yet"));
  co_return;
}

QCoro::Task<void> ConnectionCoordinator::disconnect() {
  co_return;
}

namespace {

// The shell's calls reach the one connection coordinator of the container.
class VpnConnectionCoordinatorAdapter final : public ConnectionCoordinator {
 public:
  explicit VpnConnectionCoordinatorAdapter(std::shared_ptr<vpn::VpnConnectionCoordinator> c)
      : coordinator_(std::move(c)) {}

  QCoro::Task<void> refreshActiveRuntimeIfDue(QString reason) override {
    co_await coordinator_->refreshActiveRuntimeIfDue(std::move(reason));
  }
  QCoro::Task<void> connect(std::optional<QString> transportMode) override {
    vpn::VpnConnectOptions options;
    // An unknown text throws inside the coroutine, so the error comes out when the task is
    // awaited, and the coordinator has not been called by then.
    options.transportModeOverride = transportModeOf(transportMode);
    co_await coordinator_->connect(std::move(options));
  }
  QCoro::Task<void> reconnect(std::optional<QString> transportMode) override {
    const auto mode = transportModeOf(transportMode);
    // The shell's interface carries no routing mode, so the coordinator is handed an empty
    // override in that place.
    const std::optional<runtime::RoutingMode> noRoutingOverride;
    co_await coordinator_->reconnect(noRoutingOverride, mode);
  }
  QCoro::Task<void> disconnect() override { co_await coordinator_->disconnect(); }

 private:
  // "stable" or "fast"; anything else is refused.
  static std::optional<vpn::VpnTransportMode> transportModeOf(const std::optional<QString>& text) {
    // A missing text means no override and is not an error. A text that is present has to match a
    // wire name exactly, including its case.
    if (!text) return std::nullopt;
    // The accepted texts come from wireName, but the modes are listed by hand: a new enum value
    // has to be added here or its name is refused.
    for (auto mode : {vpn::VpnTransportMode::stable, vpn::VpnTransportMode::fast}) {
      if (*text == vpn::wireName(mode)) return mode;
    }
    throw ArgumentError(QStringLiteral("transportMode"), QStringLiteral("Unknown transport mode"),
                        *text);
  }

  std::shared_ptr<vpn::VpnConnectionCoordinator> coordinator_;
};

}  // namespace

// The adapter keeps the pointer it was built with, so a replaced coordinator reaches the shell
// only through a new adapter. That is why the coordinator is watched here, while the self-check
// functions read it at each call.
const Provider<std::shared_ptr<ConnectionCoordinator>> connectionCoordinatorProvider{
    "connectionCoordinatorProvider", [](Ref ref) -> std::shared_ptr<ConnectionCoordinator> {
      return std::make_shared<VpnConnectionCoordinatorAdapter>(
          ref.watch(vpn::vpnConnectionCoordinatorProvider));
    }};

// ---------------------------------------------------------------------------
// Release self-check runners

namespace {

const QString kSelfCheckPlatform = QStringLiteral("windows");

// The runners' variables out of `env`: the switches and their settings.
QProcessEnvironment selfCheckEnvironment(const EnvironmentReader& env) {
  // Starts empty and inherits nothing from the process, so the runners see only the names inserted
  // below.
  QProcessEnvironment out;
  // Two prefixes with six suffixes make twelve lookups. The empty suffix yields the switch itself,
  // and "_DIR" yields for example "QUELLMARK_NATIVE_AWG_SMOKE_DIR".
  for (const char* prefix : {"QUELLMARK_NATIVE_AWG_SMOKE", "QUELLMARK_NATIVE_STABLE_SMOKE"}) {
    for (const char* suffix :
         {"", "_DIR", "_PROBE_URL", "_EXPECTED_IPS", "_EXPECTED_IP_SHA256S", "_EXIT"}) {
      const QString name = QString::fromLatin1(prefix) + QString::fromLatin1(suffix);
      // An unset variable stays absent, while one set to an empty value is inserted as empty, so
      // the two remain distinguishable.
      if (const auto value = env(name)) out.insert(name, *value);
    }
  }
  return out;
}

// The self-checks drive the container's connection coordinator and switch
// its automatic connection off.
QCoro::Task<void> selfCheckConnect(ProviderContainer* c, vpn::VpnTransportMode mode,
                                   runtime::RoutingMode routing, bool allowWhileActive) {
  vpn::VpnConnectOptions options;
  options.transportModeOverride = mode;
  options.routingModeOverride = routing;
  options.allowWhileActive = allowWhileActive;
  // Looked up at each call and held in a local, which keeps the coordinator alive in the coroutine
  // frame until the await is over.
  const auto coordinator = c->read(vpn::vpnConnectionCoordinatorProvider);
  co_await coordinator->connect(std::move(options));
}

QCoro::Task<void> selfCheckReconnect(ProviderContainer* c, vpn::VpnTransportMode mode,
                                     runtime::RoutingMode routing) {
  const auto coordinator = c->read(vpn::vpnConnectionCoordinatorProvider);
  // The order of the arguments turns round here: the seam takes the transport mode first, the
  // coordinator the routing mode.
  co_await coordinator->reconnect(routing, mode);
}

QCoro::Task<void> selfCheckDisconnect(ProviderContainer* c) {
  const auto coordinator = c->read(vpn::vpnConnectionCoordinatorProvider);
  // Passing false keeps this disconnect apart from one the user asked for.
  co_await coordinator->disconnect(/*userInitiated=*/false);
}

QCoro::Task<bool> selfCheckSessionAuthenticated(ProviderContainer* c) {
  // Awaits the state instead of looking at the current one, so a session still being loaded is not
  // mistaken for a signed-out one.
  const session::SessionState state = co_await c->future(session::sessionControllerProvider);
  co_return state.isAuthenticated();
}

// The value is dropped because only the completion matters. A runner can await this before it uses
// tunnelState, which reads without waiting and gives none as long as there is no value.
QCoro::Task<void> selfCheckTunnelStateLoaded(ProviderContainer* c) {
  co_await c->future(vpn::tunnelControllerProvider);
}

// Hands the mode out as text because the runners' kill switch services work with names, not with
// the settings enum.
QCoro::Task<QString> selfCheckKillSwitchName(ProviderContainer* c) {
  const auto repository = c->read(settings::settingsRepositoryProvider);
  const settings::SettingsSnapshot snapshot = co_await repository->load();
  co_return settings::toName(snapshot.killSwitch);
}

// The mode of a wire name; fails for any other name.
settings::KillSwitchMode killSwitchModeNamed(const QString& name) {
  const auto mode = settings::tryKillSwitchModeFromWire(name);
  if (!mode) throw StateError(QStringLiteral("unknown kill switch mode: ") + name);
  return *mode;
}

QCoro::Task<void> selfCheckSetKillSwitch(ProviderContainer* c, QString name) {
  // The name is resolved before the repository is read, so an unknown one throws with the stored
  // setting untouched.
  const settings::KillSwitchMode mode = killSwitchModeNamed(name);
  const auto repository = c->read(settings::settingsRepositoryProvider);
  co_await repository->setKillSwitch(mode);
}

// The lambdas capture only the container pointer and look their coordinator up when called, so
// making the seams builds no coordinator. `environment` is left empty here and is filled in by
// completed().
ReleaseSelfCheckSeams defaultSelfCheckSeams(ProviderContainer* c) {
  ReleaseSelfCheckSeams seams;
  seams.connect = [c](vpn::VpnTransportMode mode, runtime::RoutingMode routing,
                      bool allowWhileActive) {
    return selfCheckConnect(c, mode, std::move(routing), allowWhileActive);
  };
  seams.reconnect = [c](vpn::VpnTransportMode mode, runtime::RoutingMode routing) {
    return selfCheckReconnect(c, mode, std::move(routing));
  };
  seams.disconnect = [c] { return selfCheckDisconnect(c); };
  seams.suppressAutoConnectForProcess = [c] {
    c->read(vpn::autoConnectCoordinatorProvider)->suppressForProcess();
  };
  seams.exitProcess = [](int code) {
    // The lab script reads the exit code at once; the result file is already
    // in place, only queued log lines and console output are left.
    bootstrap::processDiagLog().flush();
    // _Exit runs no destructors or atexit handlers and need not flush stdio buffers, so all open
    // output streams are flushed first. Without this, buffered console output could be lost.
    std::fflush(nullptr);
    std::_Exit(code);
  };
  return seams;
}

// `seams` with every part left empty taken from the defaults.
ReleaseSelfCheckSeams completed(ReleaseSelfCheckSeams seams, ProviderContainer* container) {
  // Each part is judged on its own, so a test can replace `connect` alone and still get the
  // container's coordinator for the rest.
  const ReleaseSelfCheckSeams defaults = defaultSelfCheckSeams(container);
  if (!seams.connect) seams.connect = defaults.connect;
  if (!seams.reconnect) seams.reconnect = defaults.reconnect;
  if (!seams.disconnect) seams.disconnect = defaults.disconnect;
  if (!seams.suppressAutoConnectForProcess) {
    seams.suppressAutoConnectForProcess = defaults.suppressAutoConnectForProcess;
  }
  if (!seams.exitProcess) seams.exitProcess = defaults.exitProcess;
  // The defaults carry no environment reader either, so this one is filled directly.
  if (!seams.environment) seams.environment = processEnvironment();
  return seams;
}

// What a runner drives, over the process's providers and the seams.
vpn::NativeSmokeServices selfCheckServices(ProviderContainer& container,
                                           const ReleaseSelfCheckSeams& seams,
                                           bool allowWhileActive) {
  vpn::NativeSmokeServices services;
  // Binds allowWhileActive, which turns the runner's two-argument call into the seam's
  // three-argument one. The seam is copied into the lambda because `seams` is a local of the
  // caller and is gone while the detached run still uses the services.
  services.connect = [connect = seams.connect, allowWhileActive](vpn::VpnTransportMode mode,
                                                                 runtime::RoutingMode routing) {
    return connect(mode, routing, allowWhileActive);
  };
  services.reconnect = seams.reconnect;
  services.disconnect = seams.disconnect;
  services.exitProcess = seams.exitProcess;
  ProviderContainer* c = &container;
  services.sessionAuthenticated = [c] { return selfCheckSessionAuthenticated(c); };
  services.tunnelStateLoaded = [c] { return selfCheckTunnelStateLoaded(c); };
  services.killSwitch.load = [c] { return selfCheckKillSwitchName(c); };
  services.killSwitch.set = [c](QString name) {
    return selfCheckSetKillSwitch(c, std::move(name));
  };
  // Returns a copy of the present state without waiting. None tells the runner that the provider
  // has no value yet.
  services.tunnelState = [c]() -> std::optional<tunnel::TunnelSnapshot> {
    const auto& state = c->read(vpn::tunnelControllerProvider);
    if (!state.hasValue()) return std::nullopt;
    return state.value();
  };
  // The telemetry is read at the time of the call, so the timings are those of that moment and not
  // of the runner's start.
  services.connectStageMs = [c] {
    return c->read(vpn::tunnelControllerNotifierProvider)->connectTelemetry().stageTimingsMs;
  };
  return services;
}

// The by-value shared pointer lives in this coroutine's frame until run() has finished. The frame
// of a member coroutine holds only `this`, so detaching runner->run() directly would let the
// runner be destroyed at its first suspension.
template <typename Runner>
QCoro::Task<void> runToEnd(std::shared_ptr<Runner> runner) {
  co_await runner->run();
}

// Both starts take the same path: complete the seams, filter the environment, test the selection,
// then launch once. The started flags belong to this object, so "once" holds as long as callers
// share the same instance.
class NativeReleaseSelfCheckRunners final : public ReleaseSelfCheckRunners {
 public:
  explicit NativeReleaseSelfCheckRunners(ProviderContainer& container) : container_(&container) {}

  // maybeStartNativeStableReleaseSmoke
  bool startStableIfSelected() override {
    const ReleaseSelfCheckSeams seams =
        completed(container_->read(releaseSelfCheckSeamsProvider), container_);
    const QProcessEnvironment environment = selfCheckEnvironment(seams.environment);
    // Comes before the other steps, so a conflicting selection throws with nothing started and
    // automatic connection still on. startAwgIfSelected makes no such check, so the stable start
    // has to be asked first.
    vpn::validateNativeReleaseSmokeSelection(environment, kSelfCheckPlatform);
    if (!vpn::nativeStableSmokeEnabledForPlatform(environment, kSelfCheckPlatform)) return false;
    // A repeated call still answers true, because the self-check was selected and launched. False
    // means only that it is not selected.
    if (stableStarted_) return true;
    // QCoro tasks begin to run at once, so run() may already execute inside start(). The flag and
    // the suppression therefore come first: otherwise a re-entrant call could launch a second
    // runner, or an automatic connection could interfere with the check.
    stableStarted_ = true;
    seams.suppressAutoConnectForProcess();
    start<vpn::NativeStableReleaseSmokeRunner>(environment, seams, false);
    return true;
  }

  // maybeStartNativeAwgReleaseSmoke
  bool startAwgIfSelected() override {
    const ReleaseSelfCheckSeams seams =
        completed(container_->read(releaseSelfCheckSeamsProvider), container_);
    const QProcessEnvironment environment = selfCheckEnvironment(seams.environment);
    if (!vpn::nativeAwgSmokeEnabledForPlatform(environment, kSelfCheckPlatform)) return false;
    if (awgStarted_) return true;
    awgStarted_ = true;
    seams.suppressAutoConnectForProcess();
    // The AmneziaWG check passes true for allowWhileActive where the stable check passes false.
    // This is the one setting in which the two launches differ.
    start<vpn::NativeAwgReleaseSmokeRunner>(environment, seams, true);
    return true;
  }

 private:
  // A Runner must take these four constructor arguments and offer an awaitable run().
  template <typename Runner>
  void start(const QProcessEnvironment& environment, const ReleaseSelfCheckSeams& seams,
             bool allowWhileActive) {
    auto runner = std::make_shared<Runner>(
        *container_->read(clockProvider), container_->read(tunnel::tunnelHostBridgeProvider),
        environment, selfCheckServices(*container_, seams, allowWhileActive));
    // The run holds its runner; nobody waits for it.
    detach(runToEnd(std::move(runner)));
  }

  // Not owned: this is the container whose provider built the object.
  ProviderContainer* container_;
  bool stableStarted_ = false;
  bool awgStarted_ = false;
};

}  // namespace

// Needs only a reader, so it can be called before a container exists. It filters through the same
// variable list as the runners, so both judge the same selection.
void validateNativeReleaseSmokeSelection(const EnvironmentReader& env) {
  vpn::validateNativeReleaseSmokeSelection(selfCheckEnvironment(env), kSelfCheckPlatform);
}

const Provider<ReleaseSelfCheckSeams> releaseSelfCheckSeamsProvider{
    "releaseSelfCheckSeamsProvider",
    [](Ref ref) { return defaultSelfCheckSeams(&ref.container()); }};

namespace {

QCoro::Task<void> suppressAutoConnectForUserDisconnect(ProviderContainer* c) {
  const auto autoConnect = c->read(vpn::autoConnectCoordinatorProvider);
  co_await autoConnect->suppressForUserDisconnect();
}

QCoro::Task<void> clearAutoConnectSuppression(ProviderContainer* c) {
  const auto autoConnect = c->read(vpn::autoConnectCoordinatorProvider);
  co_await autoConnect->clearSuppressionAfterManualSuccess();
}

// Answers true once the controller has finished. A failure comes out as an exception and never as
// false. The link is taken by value because the coroutine may outlive the caller's object.
QCoro::Task<bool> handleEmailTrialLink(ProviderContainer* container, QUrl link) {
  std::shared_ptr<onboarding::EmailTrialController> trial =
      container->read(onboarding::emailTrialControllerProvider);
  co_await trial->handleLink(std::move(link));
  co_return true;
}

}  // namespace

std::vector<ProviderOverride> connectionCoordinationOverrides() {
  std::vector<ProviderOverride> overrides;
  // The hooks look up automatic connection only when they run. Resolving it while they are built
  // would close a circle, because automatic connection itself connects through the coordinator
  // that uses these hooks.
  overrides.push_back(vpn::autoConnectSuppressionHooksProvider.overrideWith([](Ref ref) {
    ProviderContainer* c = &ref.container();
    vpn::AutoConnectSuppressionHooks hooks;
    hooks.suppressForUserDisconnect = [c] { return suppressAutoConnectForUserDisconnect(c); };
    hooks.clearSuppressionAfterManualSuccess = [c] { return clearAutoConnectSuppression(c); };
    return hooks;
  }));
  // E-mail trial links the broker receives go to the e-mail trial controller.
  // The controller is made here so that it picks up a pending trial at start,
  // and looked up again at each link, so a rebuilt one is the one that acts.
  overrides.push_back(session::emailTrialLinkHandlerProvider.overrideWith([](Ref ref) {
    ref.read(onboarding::emailTrialControllerProvider);
    ProviderContainer* container = &ref.container();
    return session::EmailTrialLinkHandler(
        [container](QUrl link) { return handleEmailTrialLink(container, std::move(link)); });
  }));
  return overrides;
}

// Nothing is watched here, so a change in another provider does not replace the object and lose
// its started flags.
const Provider<std::shared_ptr<ReleaseSelfCheckRunners>> releaseSelfCheckRunnersProvider{
    "releaseSelfCheckRunnersProvider", [](Ref ref) -> std::shared_ptr<ReleaseSelfCheckRunners> {
      return std::make_shared<NativeReleaseSelfCheckRunners>(ref.container());
    }};

}  // namespace qm::client::shell
