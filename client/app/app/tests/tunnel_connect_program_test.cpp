// The connect road end to end, as far as the host path reaches on this
// system: the development backend signs a lane's bundle, the real
// QuellmarkTunnelService (installed and started through the simulated
// service manager on an empty temporary root, trusting the backend's key)
// checks its signature and then stops at the engine that is not installed,
// and the controller publishes the resulting error snapshot.
//
// Settings changes take the same road: the settings view model's change
// callbacks reach the service's kill switch and reconnect a live tunnel.
//
// The service admits only a client program in its install folder, so the
// test copies its own binary there and runs the client side in that copy.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/platform/app_environment.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/tunnel/native_reconnect_authority.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/catalog/data/routing_asset_repository.hpp"
#include "client/app/features/catalog/data/vpn_catalog_repository.hpp"
#include "client/app/features/catalog/testing/fake_catalog.hpp"
#include "client/app/features/catalog/tests/routing_asset_fixture.hpp"
#include "client/app/features/observability/data/remote_observability_sink.hpp"
#include "client/app/features/preferences/application/network_trust_settings.hpp"
#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/app/features/preferences/testing/fake_settings.hpp"
#include "client/app/features/private_servers/data/private_server_repository.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/app/features/session/testing/fake_session.hpp"
#include "client/app/features/settings/application/settings_change_road.hpp"
#include "client/app/features/subscription/testing/fake_subscription_refresh_scheduler.hpp"
#include "client/app/features/vpn/application/network_diagnosis.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/vpn_connection_coordinator.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/host/host_api/tunnel_host_api.hpp"
#include "client/host/tunnel/windows_tunnel_control_api.hpp"
#include "client/secure_storage/in_memory_storage.hpp"
#include "client/secure_storage/memory_vault.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"
#include "client/tunnel_api/messenger.hpp"
#include "common/process/process.hpp"
#include "common/testing/temp_dir.hpp"
#include "service/host/tests/installed_service.hpp"

namespace qm::client::vpn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Guards against a hung program only; nothing is timed.
constexpr int kGuardMs = 120000;
constexpr char kClientRole[] = "QM_VPN_PROGRAM_CLIENT";
constexpr char kBaseUrl[] = "QM_VPN_PROGRAM_BASE_URL";
constexpr char kAssetDir[] = "QM_VPN_PROGRAM_ASSET_DIR";

class NullSink final : public diagnostics::RemoteObservabilitySink {
 public:
  QCoro::Task<bool> record(network::ClientObservabilityFailureClass,
                           network::ClientObservabilityEventKind,
                           network::ClientObservabilityPhase) override {
    co_return true;
  }
};

// The program side, in the copy in the install folder: the executable's
// tunnel-control API with its pipe bridge, the client module's host bridge
// over it, and a session signed in at the development backend.
struct ClientSide {
  ClientSide() {
    api = std::make_unique<host::WindowsTunnelControlApi>([](std::function<void()> task) {
      QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
    });
    host_api::TunnelControlApi::SetUp(&messenger, api.get());
    host::RegisterAsyncTunnelHandlers(&messenger, api.get(), "");
    api->SetTunnelEventApi(std::make_unique<host_api::TunnelEventApi>(&messenger));
    bridge = tunnel::createPlatformTunnelHostBridge(messenger);

    network::HttpControlPlaneClientConfig config;
    config.apiBaseUrl = qEnvironmentVariable(kBaseUrl);
    config.clientPlatform = QStringLiteral("windows");
    config.channel = QStringLiteral("direct");
    config.territory = QStringLiteral("RU");
    config.origins = network::ControlPlaneOriginSettings::fromBuild();
    config.log = [](const QString&) {};
    backend = std::make_shared<network::HttpControlPlaneClient>(std::move(config));
    network::ClientDeviceInfo device;
    device.deviceId = QStringLiteral("pc-1");
    device.platform = QStringLiteral("WINDOWS");
    const auto auth = testing::runTask(
        backend->activate(QStringLiteral("QM-ABCD-EFGH-JKMN-PQRS"), device, std::nullopt), 30s);
    // Stored as a sign-in stores it: the catalogue reads the session there.
    session::SessionRepository store(backend, vault, &Scheduler::system(),
                                     &tunnel::NativeReconnectAuthority::instance());
    testing::runTask(
        store.persistSession(auth, store.generation(), session::StoredAuthMethod::activationCode),
        30s);
    signedIn = session::testing::signedIn(auth.accessToken, auth.sessionId);
    sessions->currentAnswers.setDefault(
        session::testing::FakeAnswer<std::optional<session::SessionState>>::value(signedIn));
  }

  // What the tunnel controller reads.
  std::vector<ProviderOverride> controllerOverrides() {
    return {
        tunnel::tunnelHostBridgeProvider.overrideWithValue(bridge),
        network::controlPlaneClientProvider.overrideWithValue(
            std::static_pointer_cast<network::ControlPlaneClient>(backend)),
        session::sessionControllerProvider.overrideWithValue(signedIn),
        session::sessionControllerNotifierProvider.overrideWithValue(
            std::static_pointer_cast<session::SessionController>(sessions)),
        secure_storage::secureVaultProvider.overrideWithValue(vault),
        diagnostics::remoteObservabilitySinkProvider.overrideWithValue(
            std::static_pointer_cast<diagnostics::RemoteObservabilitySink>(
                std::make_shared<NullSink>())),
    };
  }

  // What the connection coordinator reads besides the controller's inputs;
  // without `settingsRepo`, the product's own settings store over the vault.
  std::vector<ProviderOverride> coordinatorOverrides(
      const std::shared_ptr<settings::testing::FakeSettingsRepository>& settingsRepo,
      const std::shared_ptr<diagnostics::RecordingNetworkDiagnosisReporter>& reporter) {
    std::vector<ProviderOverride> overrides = controllerOverrides();
    if (settingsRepo) {
      overrides.push_back(settings::settingsRepositoryProvider.overrideWithValue(
          std::static_pointer_cast<settings::SettingsRepository>(settingsRepo)));
    }
    for (auto& o : std::vector<ProviderOverride>{
             platform::clientPlatformProvider.overrideWithValue(QStringLiteral("windows")),
             coordinatorDiagLogProvider.overrideWithValue([](const QString&) {}),
             private_servers::privateServerRepositoryProvider.overrideWithValue(
                 std::make_shared<private_servers::PrivateServerRepository>()),
             subscription::subscriptionRefreshSchedulerProvider.overrideWithValue(
                 std::static_pointer_cast<subscription::SubscriptionRefreshScheduler>(
                     std::make_shared<subscription::testing::FakeSubscriptionRefreshScheduler>())),
             diagnostics::networkDiagnosisReporterProvider.overrideWithValue(
                 std::static_pointer_cast<diagnostics::NetworkDiagnosisReporter>(reporter)),
         }) {
      overrides.push_back(std::move(o));
    }
    return overrides;
  }

  // The coordinator's overrides with the app environment of the program
  // test's development backend.
  std::vector<ProviderOverride> backendCoordinatorOverrides(
      const std::shared_ptr<settings::testing::FakeSettingsRepository>& settingsRepo,
      const std::shared_ptr<diagnostics::RecordingNetworkDiagnosisReporter>& reporter) {
    std::vector<ProviderOverride> overrides = coordinatorOverrides(settingsRepo, reporter);
    bootstrap::AppEnvironmentValues values;
    values.apiBaseUrl = qEnvironmentVariable(kBaseUrl);
    values.flavor = QStringLiteral("dev");
    values.channel = QStringLiteral("direct");
    overrides.push_back(bootstrap::appEnvironmentProvider.overrideWithValue(
        bootstrap::AppEnvironment::fromValues(values)));
    return overrides;
  }

  // Lets the controller go as a closing client does, then waits until nothing
  // holds it: work still waiting on the event loop (a reconciliation round)
  // sees the disposed container and lets it go.
  void expectReleased(std::shared_ptr<TunnelController>& controller, ProviderContainer& container) {
    std::weak_ptr<TunnelController> gone = controller;
    controller.reset();
    container.dispose();
    bridge->dispose();
    EXPECT_TRUE(QTest::qWaitFor([&] { return gone.expired(); }, kGuardMs));
  }

  tunnel_api::LocalBinaryMessenger messenger;
  std::unique_ptr<host::WindowsTunnelControlApi> api;
  std::shared_ptr<tunnel::TunnelHostBridge> bridge;
  std::shared_ptr<network::HttpControlPlaneClient> backend;
  std::shared_ptr<secure_storage::SecureVault> vault =
      std::make_shared<secure_storage::PlatformSecureVault>(
          std::make_shared<secure_storage::InMemorySecureStorage>());
  session::SessionState signedIn;
  std::shared_ptr<session::testing::FakeSessionController> sessions =
      std::make_shared<session::testing::FakeSessionController>();
};

// Runs the coordinator's connect to its end: what it failed with, or null.
std::exception_ptr connectFailure(VpnConnectionCoordinator& coordinator) {
  try {
    testing::runTask(coordinator.connect(), 120s);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The controller over the executable's tunnel-control API and its pipe bridge.
TEST(TunnelConnectProgramClientSide, ConnectsThroughTheService) {
  if (!qEnvironmentVariableIsSet(kClientRole)) GTEST_SKIP() << "runs inside the program test";
  ClientSide side;
  ProviderContainer container(side.controllerOverrides());
  std::vector<TunnelSnapshot> published;
  auto subscription =
      container.listen(tunnelControllerProvider,
                       [&](const AsyncValue<TunnelSnapshot>*, const AsyncValue<TunnelSnapshot>& v) {
                         if (v.hasValue()) published.push_back(v.value());
                       });
  const auto initial = testing::runTask(container.future(tunnelControllerProvider), 30s);
  ASSERT_EQ(initial.phase(), TunnelPhase::idle);
  auto controller = container.read(tunnelControllerNotifierProvider);

  ConnectRequest request;
  request.protocol = QStringLiteral("xray.reality");
  request.serverId = QStringLiteral("de-fra-02");
  request.routingMode = runtime::RoutingMode::fullTunnel;
  testing::runTask(controller->connect(request), 60s);
  EXPECT_EQ(controller->connectTelemetry().outcome,
            std::optional<QString>(QStringLiteral("bridge_connect_returned")));

  const bool ended = QTest::qWaitFor(
      [&] { return controller->current().phase() == TunnelPhase::error; }, kGuardMs);
  ASSERT_TRUE(ended) << "last phase: "
                     << tunnel::toString(controller->current().phase()).toStdString();
  const auto failed = controller->current();
  std::cout << "final snapshot: " << failed.toString().toStdString()
            << " message: " << failed.lastErrorMessage().value_or(QString()).toStdString()
            << std::endl;
  // The signature check passed (its refusal names the authenticity block);
  // what stopped the connect is the engine that is not installed here.
  const QString message = failed.lastErrorMessage().value_or(QString());
  EXPECT_TRUE(message.startsWith(QStringLiteral("xray engine unavailable: missing")))
      << message.toStdString();
  EXPECT_FALSE(message.contains(QStringLiteral("authenticity"))) << message.toStdString();
  // Published through the state trace, from the host's own report.
  const auto events = controller->stateTraceStatus().events;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().phase, QStringLiteral("error"));
  EXPECT_TRUE(events.back().source == QStringLiteral("connect_reconcile_final") ||
              events.back().source == QStringLiteral("host_event_stream"))
      << events.back().source.toStdString();
  side.expectReleased(controller, container);
}

// The signed smart lane: the routing asset its bundle announces is prepared by
// the real repository (on the asset's own time, from the fixture files), handed
// over, verified again by the service, and the connect stops at the engine.
TEST(TunnelConnectProgramClientSide, ASmartLaneHandsOverItsVerifiedAsset) {
  if (!qEnvironmentVariableIsSet(kClientRole)) GTEST_SKIP() << "runs inside the program test";
  ClientSide side;
  VirtualScheduler assetClock{
      std::chrono::system_clock::time_point(*parseIso8601(QStringLiteral("2030-01-01T12:00:00Z")))};
  const QString assets = qEnvironmentVariable(kAssetDir);
  ASSERT_FALSE(assets.isEmpty());
  auto repository = std::make_shared<catalog::RoutingAssetRepository>(
      assetClock,
      [](QString uri) -> QCoro::Task<QByteArray> {
        const QString name =
            uri.endsWith(QLatin1String("/7.json"))   ? QStringLiteral("ru-smart-7.json")
            : uri.endsWith(QLatin1String("/6.json")) ? QStringLiteral("ru-smart-6.json")
                                                     : QString();
        co_return catalog::testing::routingAssetFixture(name.toLatin1().constData());
      },
      fs::path(assets.toStdString()));
  std::vector<ProviderOverride> overrides = side.controllerOverrides();
  overrides.push_back(catalog::routingAssetRepositoryProvider.overrideWithValue(repository));
  // The smart AmneziaWG lane is asked for only where the host offers its
  // engine; this installation lacks it, and the service says so last.
  overrides.push_back(tunnel::tunnelRuntimeCapabilitiesProvider.overrideWithValue(
      std::set<QString>{QStringLiteral("awg_smart_core_v1")}));
  ProviderContainer container(std::move(overrides));
  ASSERT_EQ(testing::runTask(container.future(tunnelControllerProvider), 30s).phase(),
            TunnelPhase::idle);
  auto controller = container.read(tunnelControllerNotifierProvider);

  ConnectRequest request;
  request.protocol = QStringLiteral("amneziawg");
  request.serverId = QStringLiteral("se-sto-04");
  request.routingMode = runtime::RoutingMode::smartTunnel;
  testing::runTask(controller->connect(request), 60s);
  const auto prepared = repository->lastPrepareResult();
  ASSERT_TRUE(prepared);
  // Downloaded for the hand-off, then found in the cache by the warm-up that
  // follows the host's acceptance (the bundle carries inline selectors too).
  EXPECT_TRUE(catalog::isUsable(prepared->status));
  ASSERT_TRUE(prepared->filePath);
  EXPECT_TRUE(fs::exists(prepared->filePath->toStdString()));
  EXPECT_EQ(controller->connectTelemetry().outcome,
            std::optional<QString>(QStringLiteral("bridge_connect_returned")));

  const bool ended = QTest::qWaitFor(
      [&] { return controller->current().phase() == TunnelPhase::error; }, kGuardMs);
  ASSERT_TRUE(ended) << "last phase: "
                     << tunnel::toString(controller->current().phase()).toStdString();
  const QString message = controller->current().lastErrorMessage().value_or(QString());
  std::cout << "smart lane stop: " << message.toStdString() << std::endl;
  // The hand-off, its inlined asset included, passed the service's checks;
  // what is missing is the smart AmneziaWG engine.
  EXPECT_EQ(message, QStringLiteral("awg_smart_core_unavailable"));

  side.expectReleased(controller, container);
}

// The connection coordinator over the real controller and the production
// adapter between them: unlike a scripted controller, the real one publishes
// the host's outcome later, through reconciliation, and the coordinator's
// proof steps must see its snapshots in that order.
TEST(TunnelConnectProgramClientSide, TheCoordinatorConnectsThroughTheRealController) {
  if (!qEnvironmentVariableIsSet(kClientRole)) GTEST_SKIP() << "runs inside the program test";
  ClientSide side;
  auto settingsRepo = std::make_shared<settings::testing::FakeSettingsRepository>();
  settingsRepo->snapshot.routingMode = runtime::RoutingMode::fullTunnel;
  auto reporter = std::make_shared<diagnostics::RecordingNetworkDiagnosisReporter>();

  ProviderContainer container(side.coordinatorOverrides(settingsRepo, reporter));
  std::vector<TunnelPhase> phases;
  auto subscription = container.listen(
      tunnelControllerProvider,
      [&](const AsyncValue<TunnelSnapshot>*, const AsyncValue<TunnelSnapshot>& v) {
        if (v.hasValue() && (phases.empty() || phases.back() != v.value().phase())) {
          phases.push_back(v.value().phase());
        }
      });
  ASSERT_EQ(testing::runTask(container.future(tunnelControllerProvider), 30s).phase(),
            TunnelPhase::idle);
  // The backend's catalogue has every lane; the person chose the Reality one.
  testing::runTask(container.read(catalog::vpnCatalogRepositoryProvider)
                       ->persistSelection(QStringLiteral("DE"), QStringLiteral("de-fra-02"),
                                          {.protocolPreference = VpnProtocolPreference::stable}),
                   30s);
  auto coordinator = container.read(vpnConnectionCoordinatorProvider);

  const std::exception_ptr failure = connectFailure(*coordinator);
  // The service's verdict: the lane's engine is not installed here. The
  // coordinator's readiness step fails the candidate on it rather than
  // waiting out its budget.
  ASSERT_TRUE(failure);
  const QString text = errorText(failure);
  std::cout << "coordinator outcome: " << text.toStdString() << std::endl;
  std::optional<ManagedIngressCandidateFailure::Details> details;
  try {
    std::rethrow_exception(failure);
  } catch (const ManagedIngressCandidateFailure& e) {
    details = e.details();
  } catch (...) {
  }
  ASSERT_TRUE(details) << text.toStdString();
  EXPECT_EQ(details->stage, diagnostics::NetworkDiagnosisConnectionStage::localEngineTunReadiness);
  // The service tells this refusal in two codes, and which one the
  // controller holds depends on timing: the connect reply carries the pipe's
  // default for a refusal whose text names no code, and the service's own
  // snapshot, read by the controller's reconciliation once the connect has
  // ended, records the readiness check's code.
  struct Verdict {
    TunnelErrorCode code;
    const char* traced;
  };
  const std::vector<Verdict> verdicts{
      {TunnelErrorCode::runtimeBundleInvalid, "runtimeBundleInvalid"},
      {TunnelErrorCode::hostStartFailed, "hostStartFailed"}};
  const auto verdictFor = [&](std::optional<TunnelErrorCode> code) {
    return std::find_if(verdicts.begin(), verdicts.end(),
                        [&](const Verdict& v) { return v.code == code; });
  };
  // Who sees the error first is timing too: either the controller has
  // published it, and the failure names its code, or the coordinator's own
  // read of the service's snapshot found it while the controller still
  // showed the host starting. The controller ends on the error either way.
  if (details->errorCode) {
    const auto named = verdictFor(details->errorCode);
    ASSERT_NE(named, verdicts.end()) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("(%1)").arg(tunnel::toWire(named->code))))
        << text.toStdString();
  } else {
    EXPECT_EQ(details->phase, std::optional<TunnelPhase>(TunnelPhase::startingHost))
        << text.toStdString();
    EXPECT_TRUE(errorText(details->cause).contains(QStringLiteral("fail-closed")))
        << errorText(details->cause).toStdString();
  }
  auto controller = container.read(tunnelControllerNotifierProvider);
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->current().phase() == TunnelPhase::error; },
                              kGuardMs))
      << tunnel::toString(controller->current().phase()).toStdString();
  const auto verdict = verdictFor(controller->current().lastErrorCode());
  ASSERT_NE(verdict, verdicts.end()) << text.toStdString();
  const auto traced = controller->stateTraceStatus().events;
  EXPECT_TRUE(std::any_of(traced.begin(), traced.end(), [&](const TunnelStateTraceEvent& e) {
    return e.phase == QStringLiteral("error") &&
           e.lastErrorCode == QString::fromLatin1(verdict->traced);
  })) << text.toStdString();
  // Both codes carry the service's own text.
  EXPECT_TRUE(controller->current().lastErrorMessage().value_or(QString()).startsWith(
      QStringLiteral("xray engine unavailable: missing")));
  // Published in the real order: the controller's own steps, then the
  // host's error (from its event stream or the reconciliation's read).
  EXPECT_EQ(phases,
            (std::vector<TunnelPhase>{TunnelPhase::idle, TunnelPhase::resolvingRuntimeBundle,
                                      TunnelPhase::startingHost, TunnelPhase::error}));
  const auto events = controller->stateTraceStatus().events;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().phase, QStringLiteral("error"));

  coordinator.reset();
  side.expectReleased(controller, container);
}

// A new installation on the settings a client starts with (smart routing,
// automatic location) and this build's product contract: the coordinator
// picks a server from the backend's catalogue, the backend issues its smart
// bundle, and the installed service connects it on the engine stand-ins.
TEST(TunnelConnectProgramClientSide, TheCoordinatorConnectsOnDefaultSettings) {
  if (!qEnvironmentVariableIsSet(kClientRole)) GTEST_SKIP() << "runs inside the program test";
  ClientSide side;
  auto settingsRepo = std::make_shared<settings::testing::FakeSettingsRepository>();
  ASSERT_EQ(settingsRepo->snapshot.routingMode, runtime::RoutingMode::smartTunnel);
  ProviderContainer container(side.backendCoordinatorOverrides(
      settingsRepo, std::make_shared<diagnostics::RecordingNetworkDiagnosisReporter>()));
  ASSERT_EQ(testing::runTask(container.future(tunnelControllerProvider), 30s).phase(),
            TunnelPhase::idle);
  // One connect is all this needs, so the transport is fixed to the one the
  // automatic preference tries first (the Reality lane); routing and
  // location stay as a new installation has them. Left automatic, each
  // server gets a 20 s slice, and on a loaded machine the stand-in engines
  // were seen taking 19 s from the service's handshake to the tunnel: the
  // walk then tore the tunnel down and went on, and once the whole budget
  // was spent mid-attempt, the service was still connecting the last server
  // when the walk's own disconnect waited for it.
  testing::runTask(container.read(catalog::vpnCatalogRepositoryProvider)
                       ->persistProtocolPreference(VpnProtocolPreference::stable),
                   30s);
  auto coordinator = container.read(vpnConnectionCoordinatorProvider);
  auto controller = container.read(tunnelControllerNotifierProvider);

  const std::exception_ptr failure = connectFailure(*coordinator);
  EXPECT_FALSE(failure) << errorText(failure).toStdString();
  // Read once the controller has settled on it, not at the instant the
  // connect returned.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return controller->current().phase() == TunnelPhase::connected; }, kGuardMs))
      << controller->current().toString().toStdString();
  const TunnelSnapshot connected = controller->current();
  std::cout << "default connect: " << connected.toString().toStdString() << std::endl;
  EXPECT_EQ(connected.phase(), TunnelPhase::connected);
  EXPECT_EQ(connected.routingMode(), std::optional<QString>(QStringLiteral("smart_tunnel")));
  EXPECT_TRUE(connected.serverId().has_value());

  testing::runTask(coordinator->disconnect(), 60s);
  EXPECT_TRUE(QTest::qWaitFor([&] { return controller->current().phase() == TunnelPhase::idle; },
                              kGuardMs));
  coordinator.reset();
  side.expectReleased(controller, container);
}

// A backend whose minimum version is above this build's: the connect
// pre-flight refuses before a bundle is asked for or the service is told.
TEST(TunnelConnectProgramClientSide, ARequiredUpdateStopsTheConnectBeforeTheService) {
  if (!qEnvironmentVariableIsSet(kClientRole)) GTEST_SKIP() << "runs inside the program test";
  ClientSide side;
  ProviderContainer container(side.backendCoordinatorOverrides(
      std::make_shared<settings::testing::FakeSettingsRepository>(),
      std::make_shared<diagnostics::RecordingNetworkDiagnosisReporter>()));
  ASSERT_EQ(testing::runTask(container.future(tunnelControllerProvider), 30s).phase(),
            TunnelPhase::idle);
  auto coordinator = container.read(vpnConnectionCoordinatorProvider);
  auto controller = container.read(tunnelControllerNotifierProvider);

  const std::exception_ptr failure = connectFailure(*coordinator);
  ASSERT_TRUE(failure);
  const TunnelSnapshot refused = controller->current();
  const QString message = refused.lastErrorMessage().value_or(QString());
  std::cout << "preflight refusal: " << errorText(failure).toStdString()
            << " snapshot: " << refused.toString().toStdString()
            << " message: " << message.toStdString() << std::endl;
  EXPECT_EQ(refused.lastErrorCode(), std::optional(TunnelErrorCode::updateRequired));
  EXPECT_TRUE(message.startsWith(
      QStringLiteral("Текущая версия устарела. Минимально поддерживаемая версия: ")))
      << message.toStdString();
  EXPECT_NE(refused.phase(), TunnelPhase::connected);
  coordinator.reset();
  side.expectReleased(controller, container);
}

// How many connects the installed service has been asked for, from the
// records it writes to its own output.
int serviceConnectRequests() {
  QFile log(qEnvironmentVariable("QUELLMARK_SIM_DIR") +
            QStringLiteral("/services/QuellmarkTunnelService/output.log"));
  if (!log.open(QIODevice::ReadOnly)) return -1;
  return static_cast<int>(log.readAll().count(R"("event_name":"ConnectRequested")"));
}

// The end of the service's log, for a failure's message.
QString serviceLogTail() {
  QFile log(qEnvironmentVariable("QUELLMARK_SIM_DIR") +
            QStringLiteral("/services/QuellmarkTunnelService/output.log"));
  if (!log.open(QIODevice::ReadOnly)) return QStringLiteral("(no service log)");
  return QString::fromUtf8(log.readAll().right(12000));
}

// The service's own account of its kill switch, from its diagnostics export
// (which arrives wrapped as {"diagnostics": "<JSON text>"}).
std::optional<bool> serviceKillSwitchEnabled(tunnel::TunnelHostBridge& bridge) {
  const QString text = testing::runTask(bridge.exportDiagnostics(), 30s);
  const QString inner = QJsonDocument::fromJson(text.toUtf8())
                            .object()
                            .value(QStringLiteral("diagnostics"))
                            .toString();
  const QJsonValue value =
      QJsonDocument::fromJson(inner.toUtf8()).object().value(QStringLiteral("kill_switch_enabled"));
  if (!value.isBool()) {
    ADD_FAILURE() << "diagnostics: " << text.toStdString();
    return std::nullopt;
  }
  return value.toBool();
}

// The settings screen's kill switch, turned off, on and off with no tunnel:
// the view model stores it and the change road hands it to the service,
// which asks for no connect.
TEST(TunnelConnectProgramClientSide, AnIdleKillSwitchChangeReachesTheService) {
  if (!qEnvironmentVariableIsSet(kClientRole)) GTEST_SKIP() << "runs inside the program test";
  ClientSide side;
  auto overrides = side.controllerOverrides();
  overrides.push_back(
      platform::clientPlatformProvider.overrideWithValue(QStringLiteral("windows")));
  ProviderContainer container(std::move(overrides));
  ASSERT_EQ(testing::runTask(container.future(tunnelControllerProvider), 30s).phase(),
            TunnelPhase::idle);
  auto controller = container.read(tunnelControllerNotifierProvider);
  ASSERT_EQ(serviceKillSwitchEnabled(*side.bridge), std::optional<bool>(false));

  auto model = container.read(settings::settingsViewModelProvider);
  testing::runTask(model->load(), 30s);
  // Stored on by default while the service starts with it off: off first,
  // so that turning it on is a change the service sees.
  for (const bool enabled : {false, true, false}) {
    testing::runTask(model->setKillSwitchEnabled(enabled), 30s);
    EXPECT_EQ(model->error(), std::nullopt) << "enabled " << enabled;
    EXPECT_EQ(model->snapshot().killSwitch,
              enabled ? settings::KillSwitchMode::soft : settings::KillSwitchMode::off);
    EXPECT_EQ(serviceKillSwitchEnabled(*side.bridge), std::optional<bool>(enabled))
        << "enabled " << enabled;
  }
  EXPECT_EQ(serviceConnectRequests(), 0);
  EXPECT_EQ(controller->current().phase(), TunnelPhase::idle);
  std::cout << "kill switch reached the service" << std::endl;

  model.reset();
  side.expectReleased(controller, container);
}

// LAN access changed on a connected tunnel: the change road reconnects
// through the coordinator, and the tunnel comes back connected.
TEST(TunnelConnectProgramClientSide, LanAccessChangedWhileConnectedReconnects) {
  if (!qEnvironmentVariableIsSet(kClientRole)) GTEST_SKIP() << "runs inside the program test";
  ClientSide side;
  ProviderContainer container(side.backendCoordinatorOverrides(
      nullptr, std::make_shared<diagnostics::RecordingNetworkDiagnosisReporter>()));
  ASSERT_EQ(testing::runTask(container.future(tunnelControllerProvider), 30s).phase(),
            TunnelPhase::idle);
  // One transport: the automatic preference gives each attempt a 20 s
  // slice, and on a loaded machine the stand-in engines were seen taking
  // longer than that to set the reconnected tunnel up; the walk then moved
  // on to the next server, which stopped the tunnel on the way (the second
  // connect). With a chosen transport the attempt has the whole budget, and
  // the change road's own reconnect is what is measured.
  testing::runTask(container.read(catalog::vpnCatalogRepositoryProvider)
                       ->persistProtocolPreference(VpnProtocolPreference::stable),
                   30s);
  auto coordinator = container.read(vpnConnectionCoordinatorProvider);
  auto controller = container.read(tunnelControllerNotifierProvider);
  const std::exception_ptr failure = connectFailure(*coordinator);
  ASSERT_FALSE(failure) << errorText(failure).toStdString();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return controller->current().phase() == TunnelPhase::connected; }, kGuardMs))
      << controller->current().toString().toStdString();
  const int before = serviceConnectRequests();
  ASSERT_GE(before, 1);

  auto model = container.read(settings::settingsViewModelProvider);
  testing::runTask(model->load(), 30s);
  const bool lan = !model->snapshot().allowLanAccess;
  testing::runTask(model->setAllowLanAccess(lan), 120s);
  EXPECT_EQ(model->error(), std::nullopt);
  EXPECT_EQ(model->snapshot().allowLanAccess, lan);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return controller->current().phase() == TunnelPhase::connected; }, kGuardMs))
      << tunnel::toString(controller->current().phase()).toStdString();
  // The change asks the service to connect again, once: the reconnect ends
  // connected on the same server and nothing moves it to another.
  EXPECT_EQ(serviceConnectRequests() - before, 1) << serviceLogTail().toStdString();
  // Stored for the next connect too.
  EXPECT_EQ(testing::runTask(container.read(settings::settingsRepositoryProvider)->load(), 30s)
                .allowLanAccess,
            lan);
  std::cout << "lan change reconnected: " << controller->current().toString().toStdString()
            << std::endl;

  model.reset();
  testing::runTask(coordinator->disconnect(), 60s);
  EXPECT_TRUE(QTest::qWaitFor([&] { return controller->current().phase() == TunnelPhase::idle; },
                              kGuardMs));
  coordinator.reset();
  side.expectReleased(controller, container);
}

class TunnelConnectProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = ::qm::test_support::makeTempDir("qm-vpn-prog");
    ASSERT_FALSE(root_.empty());
    for (auto& kv : process::currentEnvironment()) {
      bool ours = false;
      for (const char* name : {"QUELLMARK_", "PROGRAMDATA=", "ProgramFiles", "TMP=", "TEMP=",
                               "TMPDIR=", "RUNTIME_SIGNING_SECRET=", "QM_VPN_PROGRAM_"}) {
        ours = ours || kv.starts_with(name);
      }
      if (!ours) env_.push_back(kv);
    }
  }
  // Installs the service as the main job installs it, trusting `trust`,
  // with this test program as the client; unless the test keeps them, the
  // installation lacks the engine files. One that keeps them gets the
  // physical network the main job seeds. The client sees the same machine
  // folders.
  void Install(const std::string& trust) {
    service_ = std::make_unique<::qm::host::testing::InstalledService>(
        root_, fs::read_symlink("/proc/self/exe").native(),
        std::vector<std::string>{"QUELLMARK_RUNTIME_SIGNING_KEYS=" + trust,
                                 "QUELLMARK_WG_SOCKET_DIR=" + (root_ / "wg").native()});
    ASSERT_TRUE(service_->installed());
    if (keepEngines_) {
      process::Options seed;
      seed.path = "/bin/bash";
      seed.args = {"-c",
                   "set -euo pipefail; cd \"$1\"; source scripts/install-steps; "
                   "QUELLMARK_SIM_DIR=\"$2\" qm_seed_physical_network",
                   "seed", QM_SOURCE_DIR, service_->sim().native()};
      const auto seeded = process::run(Context::background(), seed);
      ASSERT_TRUE(seeded && seeded->exit) << (seeded ? seeded->err : seeded.error().text());
    } else {
      for (const char* file : {"xray.exe", "tun2socks.exe", "wintun.dll"}) {
        fs::remove(service_->installDir() / file);
      }
    }
    for (const char* name : {"TMP", "TEMP", "PROGRAMDATA", "QUELLMARK_SIM_DIR",
                             "QUELLMARK_PIPE_DIR", "ProgramFiles", "SystemRoot"}) {
      env_.push_back(std::string(name) + "=" + service_->var(name).native());
    }
    client_ = service_->admitted();
  }
  void TearDown() override {
    if (started_ && service_) Verb("stop");
    service_.reset();
    if (backend_.state() != QProcess::NotRunning) {
      backend_.kill();
      backend_.waitForFinished(kGuardMs);
    }
    ::qm::test_support::removeTempDir(root_);
  }

  // The service runs with whatever console user this test has, or none:
  // the client must accept the pipe's access in both forms.
  int Verb(const std::string& verb) { return service_->verb(verb); }

  // The value of the backend's first output line that begins with `prefix`.
  QString BackendLine(const QByteArray& prefix) {
    QString found;
    static_cast<void>(QTest::qWaitFor(
        [&] {
          out_ += backend_.readAllStandardOutput();
          for (const QByteArray& line : out_.split('\n')) {
            if (line.startsWith(prefix) && out_.contains(line + '\n')) {
              found = QString::fromUtf8(line.mid(prefix.size()));
            }
          }
          return !found.isEmpty() || backend_.state() == QProcess::NotRunning;
        },
        kGuardMs));
    return found;
  }

  // Starts the development backend and the installed service, then runs the
  // client-side test `name` in the copy in the install folder; its output.
  QString RunClientSide(const char* name, QStringList backendArgs = {}) {
    backend_.setWorkingDirectory(QString::fromStdString(root_.native()));
    backend_.start(QStringLiteral(QM_DEV_BACKEND_PROGRAM),
                   QStringList{QStringLiteral("--port"), QStringLiteral("0")} + backendArgs);
    EXPECT_TRUE(backend_.waitForStarted(kGuardMs));
    const QString base = BackendLine("base_url: ");
    const QString trust = BackendLine("QUELLMARK_RUNTIME_SIGNING_KEYS=");
    EXPECT_FALSE(base.isEmpty());
    EXPECT_FALSE(trust.isEmpty());
    Install(trust.toStdString());
    EXPECT_EQ(Verb("start"), 0);
    started_ = true;
    struct stat st {};
    EXPECT_EQ(::stat((root_ / "pipe" / "quellmark.tunnel.v1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u) << "the pipe is never open to others";

    QProcess client;
    QStringList environment;
    for (const auto& kv : env_) environment << QString::fromStdString(kv);
    environment << QStringLiteral("%1=1").arg(QLatin1String(kClientRole))
                << QStringLiteral("%1=%2").arg(QLatin1String(kBaseUrl), base)
                << QStringLiteral("%1=%2").arg(QLatin1String(kAssetDir),
                                               QString::fromStdString((root_ / "assets").native()))
                << QStringLiteral("QT_QPA_PLATFORM=offscreen");
    client.setEnvironment(environment);
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(
        QString::fromStdString(client_.native()),
        {QStringLiteral("--gtest_filter=TunnelConnectProgramClientSide.") + QLatin1String(name)});
    EXPECT_TRUE(client.waitForStarted(kGuardMs));
    EXPECT_TRUE(client.waitForFinished(kGuardMs + 60000));
    const QString output = QString::fromUtf8(client.readAll());
    EXPECT_EQ(client.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
    return output;
  }

  fs::path root_, client_;
  std::vector<std::string> env_;
  std::unique_ptr<::qm::host::testing::InstalledService> service_;
  bool started_ = false;
  bool keepEngines_ = false;
  QProcess backend_;
  QByteArray out_;
};

TEST_F(TunnelConnectProgramTest, ASignedLaneBundlePassesTheServiceAndStopsAtTheMissingEngine) {
  const QString output = RunClientSide("ConnectsThroughTheService");
  EXPECT_TRUE(output.contains(QStringLiteral("final snapshot: "))) << output.toStdString();
}

TEST_F(TunnelConnectProgramTest, TheSignedSmartLaneHandsOverItsAssetAndStopsAtTheMissingEngine) {
  const fs::path bundles = root_ / "bundles";
  fs::create_directories(bundles);
  fs::copy_file(fs::path(QM_SOURCE_DIR) / "testdata" / "routing-assets" / "smart-bundle.json",
                bundles / "smart-bundle.json");
  const QString output =
      RunClientSide("ASmartLaneHandsOverItsVerifiedAsset",
                    {QStringLiteral("--bundles"), QString::fromStdString(bundles.native())});
  EXPECT_TRUE(output.contains(QStringLiteral("smart lane stop: "))) << output.toStdString();
}

TEST_F(TunnelConnectProgramTest, ANewInstallationConnectsOnDefaultSettings) {
  keepEngines_ = true;
  const QString output = RunClientSide("TheCoordinatorConnectsOnDefaultSettings");
  EXPECT_TRUE(output.contains(QStringLiteral("default connect: "))) << output.toStdString();
}

TEST_F(TunnelConnectProgramTest, ABackendRequiringANewerClientGetsNoConnect) {
  const QString output =
      RunClientSide("ARequiredUpdateStopsTheConnectBeforeTheService",
                    {QStringLiteral("--update-manifest"), QStringLiteral("required")});
  EXPECT_TRUE(output.contains(QStringLiteral("preflight refusal: "))) << output.toStdString();
  // The backend's request lines arrive on its own time.
  const QByteArray checked = "GET /v1/client/updates/windows/stable";
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        out_ += backend_.readAllStandardOutput();
        return out_.contains(checked);
      },
      kGuardMs))
      << out_.toStdString();
  const QString requests = QString::fromUtf8(out_);
  EXPECT_FALSE(requests.contains(QStringLiteral("/client/vpn/session"))) << requests.toStdString();
  // The service was told of no connect.
  EXPECT_FALSE(output.contains(QStringLiteral("bridge_connect"))) << output.toStdString();
}

TEST_F(TunnelConnectProgramTest, TheCoordinatorOverTheRealControllerReachesTheServicesVerdict) {
  const QString output = RunClientSide("TheCoordinatorConnectsThroughTheRealController");
  EXPECT_TRUE(output.contains(QStringLiteral("coordinator outcome: "))) << output.toStdString();
}

TEST_F(TunnelConnectProgramTest, AnIdleKillSwitchChangeFromSettingsReachesTheService) {
  const QString output = RunClientSide("AnIdleKillSwitchChangeReachesTheService");
  EXPECT_TRUE(output.contains(QStringLiteral("kill switch reached the service")))
      << output.toStdString();
}

TEST_F(TunnelConnectProgramTest, LanAccessChangedWhileConnectedReconnects) {
  keepEngines_ = true;
  const QString output = RunClientSide("LanAccessChangedWhileConnectedReconnects");
  EXPECT_TRUE(output.contains(QStringLiteral("lan change reconnected: "))) << output.toStdString();
}

}  // namespace
}  // namespace qm::client::vpn
