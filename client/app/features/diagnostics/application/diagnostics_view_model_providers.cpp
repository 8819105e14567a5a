// The diagnostics view model over the live client, and the providers it
// reads its network check, archive bytes and backend client from.

#include <QFile>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/platform/app_environment.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/catalog/data/routing_asset_repository.hpp"
#include "client/app/features/catalog/data/vpn_catalog_repository.hpp"
#include "client/app/features/diagnostics/application/diagnostics_view_model.hpp"
#include "client/app/features/session/application/signed_in_access_token.hpp"
#include "client/app/features/settings/application/settings_change_road.hpp"
#include "client/app/features/subscription/application/subscription_refresh_scheduler.hpp"
#include "client/app/features/subscription/data/subscription_repository.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/app/features/updates/data/client_update_manifest_repository.hpp"
#include "client/app/features/vpn/application/vpn_connection_coordinator.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::diagnostics {

namespace {

using json = nlohmann::ordered_json;

// A string_view need not end in a null character, so its length is passed along with the pointer.
// The bytes are read as UTF-8, and a blank setting comes out as an empty string after trimming.
QString buildText(std::string_view value) {
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())).trimmed();
}

// The public control domain of this build, trimmed.
QString publicControlDomain() {
  return buildText(build::kClientProbePublicControlDomain);
}

// The live reads, each through the container at the moment it is made.
struct Live {
  // A plain pointer that owns nothing: the container must outlive each call made through a copy of
  // this struct.
  ProviderContainer* container;
  // Shared by the copies of this struct, so the one write in livePorts' dispose callback is seen
  // by them all.
  std::shared_ptr<bool> alive;

  std::shared_ptr<vpn::TunnelController> controller() const {
    return container->read(vpn::tunnelControllerNotifierProvider);
  }
  // Does not wait: while the provider holds no value, the result is none. The pointer from
  // valueOrNull() refers to the local value, so the snapshot is copied out before that local goes
  // away.
  std::optional<tunnel::TunnelSnapshot> currentSnapshot() const {
    const AsyncValue<tunnel::TunnelSnapshot> value = container->read(vpn::tunnelControllerProvider);
    if (const tunnel::TunnelSnapshot* s = value.valueOrNull()) return *s;
    return std::nullopt;
  }
  // The controller is looked up once, so the four readings come from the same controller.
  DiagnosticsControllerReadings readings() const {
    auto c = controller();
    DiagnosticsControllerReadings r;
    r.runtimeRefresh = c->runtimeRefreshStatus();
    r.connectTelemetry = c->connectTelemetry();
    r.connectivityProbe = c->connectivityProbe();
    r.stateTrace = c->stateTraceStatus();
    return r;
  }
  subscription::SubscriptionRefreshStatus subscriptionRefresh() const {
    return container->read(subscription::subscriptionRefreshSchedulerProvider)->status();
  }
};

// Live is taken by value here and in the coroutines below, because a coroutine keeps its own copy
// of a value parameter across a suspension, while a reference could outlive what it refers to. A
// failed load is not caught and reaches whoever awaits the task.
QCoro::Task<settings::SettingsSnapshot> loadSettings(Live live) {
  auto repository = live.container->read(settings::settingsRepositoryProvider);
  settings::SettingsSnapshot loaded = co_await repository->load();
  co_return loaded;
}

// The try block spans both the provider lookup and the awaited restore, so a failure of either
// ends in the automatic preference. The view model therefore cannot tell a stored automatic from
// an unreadable one.
QCoro::Task<vpn::VpnProtocolPreference> readPreference(Live live) {
  try {
    auto repository = live.container->read(catalog::vpnCatalogRepositoryProvider);
    const catalog::VpnSelection selection = co_await repository->restoreSelection();
    co_return selection.protocolPreference;
  } catch (...) {
  }
  co_return vpn::VpnProtocolPreference::automatic;
}

// Reads the same stored selection as readPreference, but whole and with no fallback: a failure
// passes on to the document that asked for it.
QCoro::Task<catalog::VpnSelection> restoreSelection(Live live) {
  auto repository = live.container->read(catalog::vpnCatalogRepositoryProvider);
  catalog::VpnSelection selection = co_await repository->restoreSelection();
  co_return selection;
}

// Lets a failure through on purpose: readNotificationStatusOrLast needs to see it in order to turn
// to the last known status.
QCoro::Task<vpn::ForegroundNotificationPermissionStatus> readNotification(Live live) {
  auto requester = live.container->read(vpn::foregroundNotificationPermissionRequesterProvider);
  vpn::ForegroundNotificationPermissionStatus status = co_await requester->currentStatus();
  co_return status;
}

std::optional<vpn::ForegroundNotificationPermissionStatus> lastNotification(Live live) {
  return live.container->read(vpn::vpnConnectionCoordinatorProvider)->lastNotificationStatus();
}

// What the document shows: the live status, else the one the connection
// coordinator kept. Not a coroutine of its own: the task holds both reads.
QCoro::Task<vpn::ForegroundNotificationPermissionStatus> notificationOrLast(Live live) {
  // The lambdas hold copies of live, since the task may call them after this function has
  // returned.
  return readNotificationStatusOrLast([live] { return readNotification(live); },
                                      [live] { return lastNotification(live); });
}

// The waiting counterpart of Live::currentSnapshot: it suspends on the provider's future instead
// of answering none while there is no value yet.
QCoro::Task<tunnel::TunnelSnapshot> firstSnapshot(Live live) {
  tunnel::TunnelSnapshot first = co_await live.container->future(vpn::tunnelControllerProvider);
  co_return first;
}

QCoro::Task<QString> exportHost(Live live) {
  auto bridge = live.container->read(tunnel::tunnelHostBridgeProvider);
  QString text = co_await bridge->exportDiagnostics();
  co_return text;
}

QCoro::Task<settings::UpdateRequirementState> nextUpdateState(Live live) {
  settings::UpdateRequirementState state =
      co_await live.container->future(settings::updateRequirementStateProvider);
  co_return state;
}

// Hands over the alive flag next to the raw container pointer, so that disposal of the view
// model's provider can be noticed during the wait for a token.
QCoro::Task<std::optional<QString>> accessToken(Live live) {
  return signedInAccessToken(live.container, live.alive);
}

// Token and body are owned by this coroutine and then moved into the call, so the caller need not
// keep either of them while the request runs.
QCoro::Task<void> postDiagnosis(Live live, QString token, json body) {
  auto client = live.container->read(network::controlPlaneClientProvider);
  co_await client->recordNetworkDiagnosis(std::move(token), std::move(body));
}

// The local shared pointer keeps the check object for the whole run. If the server name changes
// meanwhile, the provider makes a new check for later runs and this one finishes with the name it
// started with.
QCoro::Task<network::NetworkRestrictionReport> runCheck(Live live, bool active) {
  auto check = live.container->read(networkRestrictionCheckProvider);
  network::NetworkRestrictionReport report = co_await check->run(active);
  co_return report;
}

QCoro::Task<void> storeStable(Live live) {
  auto notifier = live.container->read(settings::protocolPreferenceNotifierProvider);
  co_await notifier->setPreference(vpn::VpnProtocolPreference::stable);
}

QCoro::Task<void> clearSubscription(Live live) {
  auto repository = live.container->read(subscription::subscriptionRepositoryProvider);
  co_await repository->clearCache();
}
QCoro::Task<void> clearUpdateManifest(Live live) {
  auto repository = live.container->read(vpn::clientUpdateManifestRepositoryProvider);
  co_await repository->clearCache();
}
QCoro::Task<void> clearCatalog(Live live) {
  auto repository = live.container->read(catalog::vpnCatalogRepositoryProvider);
  co_await repository->clearCatalogCache();
}
// Clearing is synchronous here. The co_return makes the function a coroutine all the same, so it
// fits the list of cache tasks and an exception surfaces when the task is awaited, as with the
// other three.
QCoro::Task<void> clearRoutingAssets(Live live) {
  live.container->read(catalog::routingAssetRepositoryProvider)->clearCache();
  co_return;
}

// Goes through the tunnel controller, with failOnReadError set so that the repair asks for a
// failed host read to be an error. The string tells the controller who asked.
QCoro::Task<tunnel::TunnelSnapshot> refreshHost(Live live) {
  auto controller = live.controller();
  tunnel::TunnelSnapshot s = co_await controller->refreshHostSnapshot(
      QStringLiteral("diagnostics_local_repair"), /*failOnReadError=*/true);
  co_return s;
}

// Asks the host bridge directly, without the tunnel controller in between.
QCoro::Task<tunnel::TunnelSnapshot> bridgeSnapshot(Live live) {
  auto bridge = live.container->read(tunnel::tunnelHostBridgeProvider);
  tunnel::TunnelSnapshot s = co_await bridge->getSnapshot();
  co_return s;
}

// Follows the tunnel controller's snapshots until the returned call.
std::function<void()> listenSnapshots(
    const Live& live, std::function<void(const tunnel::TunnelSnapshot&)> onSnapshot) {
  // std::function copies its target, so the closer holds the subscription through a shared
  // pointer: copies of the closer act on the same subscription, and the subscription object lasts
  // as long as one of them does.
  auto subscription = std::make_shared<ProviderSubscription>(live.container->listen(
      vpn::tunnelControllerProvider, [onSnapshot](const AsyncValue<tunnel::TunnelSnapshot>*,
                                                  const AsyncValue<tunnel::TunnelSnapshot>& next) {
        // Loading and error states that carry no value are skipped, so the callback is handed real
        // snapshots only.
        if (const tunnel::TunnelSnapshot* s = next.valueOrNull()) onSnapshot(*s);
      }));
  return std::function<void()>([subscription] { subscription->close(); });
}

// The sources of one diagnostics document, read from the live container.
std::shared_ptr<DiagnosticsDocumentSources> documentSources(const Live& live,
                                                            Scheduler* scheduler) {
  // Some sources are plain values fixed when this function runs; the others are functions that
  // read the container when the document calls them. Moving a source from one kind to the other
  // changes which moment the document describes.
  auto s = std::make_shared<DiagnosticsDocumentSources>();
  s->scheduler = scheduler;
  s->clientPlatform = live.container->read(platform::clientPlatformProvider);
  // The same build settings the settings footer shows.
  s->appVersion = buildText(build::kVersion);
  s->buildNumber = buildText(build::kBuildNumber);
  s->buildInfo = [live] {
    const bootstrap::AppEnvironment env = live.container->read(bootstrap::appEnvironmentProvider);
    DiagnosticsBuildInfo info;
    info.flavor = env.normalizedFlavor();
    info.channel = env.channel().trimmed();
    info.commitSha = env.commitSha().trimmed();
    info.workflowRunId = env.workflowRunId().trimmed();
    info.buildTimestamp = env.buildTimestamp().trimmed();
    return info;
  };
  // Answers at once, with none while the update state has no value; nextUpdateState below is the
  // source that waits for one.
  s->currentUpdateState = [live]() -> std::optional<settings::UpdateRequirementState> {
    const auto value = live.container->read(settings::updateRequirementStateProvider);
    if (const auto* state = value.valueOrNull()) return *state;
    return std::nullopt;
  };
  s->nextUpdateState = [live] { return nextUpdateState(live); };
  s->transitionProof = [] { return shell::readDesktopTransitionNotificationsProof(); };
  // The check result is copied now, so a check that finishes after this point does not enter this
  // document. With no view state value yet, networkCheck is left as it was constructed.
  const auto state = live.container->read(diagnosticsViewStateProvider);
  if (const DiagnosticsViewState* v = state.valueOrNull()) s->networkCheck = v->networkCheck;
  s->subscriptionRefresh = [live] { return live.subscriptionRefresh(); };
  s->controllerReadings = [live] { return live.readings(); };
  s->notificationStatus = [live] { return notificationOrLast(live); };
  s->routingAssets = [live]() -> std::optional<std::pair<json, json>> {
    const auto& result =
        live.container->read(catalog::routingAssetRepositoryProvider)->lastPrepareResult();
    // Until the repository has a prepare result there is nothing to describe, so the pair is
    // absent as a whole; otherwise both JSON forms come from the same result.
    if (!result) return std::nullopt;
    return std::make_pair(result->toDiagnosticsJson(), result->toTelemetryJson());
  };
  s->loadSettings = [live] { return loadSettings(live); };
  // The document's source must yield a snapshot, so the missing value that Live::currentSnapshot
  // may report is replaced by the idle snapshot.
  s->currentSnapshot = [live] {
    return live.currentSnapshot().value_or(vpn::defaultIdleSnapshot());
  };
  s->restoreSelection = [live] { return restoreSelection(live); };
  return s;
}

// Wires each port to a function above. Apart from the scheduler, the lambdas look their providers
// up when called, so a repository or client replaced later is picked up without building the view
// model again.
DiagnosticsViewModelPorts livePorts(Ref ref) {
  auto alive = std::make_shared<bool>(true);
  // The lambda shares ownership of the flag, so the write is valid whichever of the ports and this
  // callback goes first.
  ref.onDispose([alive] { *alive = false; });
  const Live live{&ref.container(), alive};
  DiagnosticsViewModelPorts p;
  // Read rather than watched: the clock does not become a dependency, so it cannot cause a new
  // view model to be made.
  p.scheduler = ref.read(clockProvider);
  // A new settings repository builds the state anew.
  p.watchDependencies = [](Ref state) { state.watch(settings::settingsRepositoryProvider); };
  p.loadSettings = [live] { return loadSettings(live); };
  p.readProtocolPreference = [live] { return readPreference(live); };
  p.readNotificationStatus = [live] { return readNotification(live); };
  p.lastNotificationStatus = [live] { return lastNotification(live); };
  p.currentSnapshot = [live] { return live.currentSnapshot(); };
  p.firstSnapshot = [live] { return firstSnapshot(live); };
  p.listenSnapshots = [live](std::function<void(const tunnel::TunnelSnapshot&)> onSnapshot) {
    return listenSnapshots(live, std::move(onSnapshot));
  };
  p.subscriptionRefresh = [live] { return live.subscriptionRefresh(); };
  p.controllerReadings = [live] { return live.readings(); };
  p.exportHostDiagnostics = [live] { return exportHost(live); };
  // Captures a copy of the scheduler pointer rather than p, which is a local of this function and
  // gone by the time the port is called.
  p.documentSources = [live, scheduler = p.scheduler]() {
    return documentSources(live, scheduler);
  };
  p.writeBundle = [live](const QString& document, const SupportPacketIntake& intake) {
    return live.container->read(diagnosticsFileExporterProvider)
        ->writeDiagnosticsBundle(document, intake);
  };
  p.accessToken = [live] { return accessToken(live); };
  p.loadArchive = [live](const QString& path) {
    return live.container->read(diagnosticsArchiveBytesLoaderProvider)(path);
  };
  p.transport = [live] { return live.container->read(clientDiagnosticsTransportProvider); };
  p.postNetworkDiagnosis = [live](QString token, json body) {
    return postDiagnosis(live, std::move(token), std::move(body));
  };
  p.runNetworkCheck = [live](bool active) { return runCheck(live, active); };
  p.storeStablePreference = [live] { return storeStable(live); };
  // The order of this list is the order in which the repair clears, so a new cache's place in it
  // matters.
  p.clearCaches = {
      [live] { return clearSubscription(live); },
      [live] { return clearUpdateManifest(live); },
      [live] { return clearCatalog(live); },
      [live] { return clearRoutingAssets(live); },
  };
  // Drops the controller's current state, so that the update requirement is worked out anew
  // instead of being kept from before the repair.
  p.invalidateUpdateRequirement = [live] {
    live.container->invalidate(settings::updateRequirementControllerProvider);
  };
  p.refreshHostSnapshot = [live] { return refreshHost(live); };
  p.bridgeSnapshot = [live] { return bridgeSnapshot(live); };
  return p;
}

}  // namespace

// Watches the control plane client, so a replaced client replaces the transport too. Upload and
// delete see it only through the narrower transport interface, which lets another implementation
// stand in.
const Provider<std::shared_ptr<network::ClientDiagnosticsTransport>>
    clientDiagnosticsTransportProvider{
        "clientDiagnosticsTransportProvider",
        [](Ref ref) -> std::shared_ptr<network::ClientDiagnosticsTransport> {
          return ref.watch(network::controlPlaneClientProvider);
        }};

const Provider<std::function<QByteArray(const QString&)>> diagnosticsArchiveBytesLoaderProvider{
    "diagnosticsArchiveBytesLoaderProvider", [](Ref) {
      // Reads synchronously on the calling thread and holds the whole archive in memory. A file
      // that cannot be opened throws, so the caller does not mistake it for an empty archive; the
      // QFile closes itself on leaving the scope.
      return std::function<QByteArray(const QString&)>([](const QString& path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
          throw DiagnosticsFileSystemException(
              QStringLiteral("The diagnostics archive could not be read"));
        }
        return file.readAll();
      });
    }};

const Provider<std::optional<QString>> sessionSniProvider{
    "sessionSniProvider", [](Ref ref) -> std::optional<QString> {
      // The watched value is ignored: the call is there so that this provider runs again when the
      // tunnel state changes. The name itself comes from the controller object, and without this
      // line it would be read once and go stale.
      ref.watch(vpn::tunnelControllerProvider);
      const auto& name = ref.read(vpn::tunnelControllerNotifierProvider)->preparedServerName();
      if (!name) return std::nullopt;
      const QString trimmed = name->trimmed();
      // A name of spaces only counts as missing, while " vpn.example " gives "vpn.example". A
      // present result is therefore never empty.
      if (trimmed.isEmpty()) return std::nullopt;
      return trimmed;
    }};

const Provider<std::shared_ptr<network::NetworkRestrictionCheck>> networkRestrictionCheckProvider{
    "networkRestrictionCheckProvider", [](Ref ref) {
      // Watching the name gives a new check whenever it changes, for example when a tunnel session
      // brings a server name and the public control domain is no longer the one to use.
      const std::optional<QString> sni = ref.watch(sessionSniProvider);
      const QString name = sni && !sni->isEmpty() ? *sni : publicControlDomain();
      return std::make_shared<network::NetworkRestrictionCheck>(*ref.read(clockProvider), name,
                                                                QStringLiteral("1.1.1.1"));
    }};

// Made once per container and kept with it.
const Provider<std::shared_ptr<DiagnosticsActions>> diagnosticsViewModelProvider{
    "diagnosticsViewModelProvider", [](Ref ref) -> std::shared_ptr<DiagnosticsActions> {
      // The view model derives from enable_shared_from_this, so it has to be owned by a shared
      // pointer from the start. livePorts watches nothing, which is why a changed dependency does
      // not replace the object and lose its in-flight flags.
      return std::make_shared<DiagnosticsViewModel>(livePorts(ref));
    }};

const AsyncProvider<DiagnosticsViewState> diagnosticsViewStateProvider{
    "diagnosticsViewStateProvider", [](Ref ref) -> QCoro::Task<DiagnosticsViewState> {
      auto actions = ref.read(diagnosticsViewModelProvider);
      // build needs the concrete class, whereas the provider exposes only the actions interface.
      // If that provider is overridden with another implementation, the cast gives null and the
      // StateError below is thrown.
      auto vm = std::dynamic_pointer_cast<DiagnosticsViewModel>(actions);
      if (!vm) throw StateError(QStringLiteral("The diagnostics view model is not available"));
      // The state's own Ref is passed on, so what build watches rebuilds this state and not the
      // view model. This lambda is no coroutine: it returns build's task as it is.
      return DiagnosticsViewModel::build(std::move(vm), ref);
    }};

}  // namespace qm::client::diagnostics
