// The tunnel controller's connect road on the scriptable host bridge, a
// scripted control-plane client and virtual time: the gates and their
// offline fallbacks, the failure snapshots, the host call and its bound,
// reconciliation, the hand-off envelope, private-profile connects and the
// active runtime refresh.

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <memory>
#include <vector>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/features/catalog/testing/fake_catalog.hpp"
#include "client/app/features/observability/data/remote_observability_sink.hpp"
#include "client/app/features/preferences/testing/fake_settings.hpp"
#include "client/app/features/private_servers/domain/private_server_profile.hpp"
#include "client/app/features/session/testing/fake_session.hpp"
#include "client/app/features/subscription/testing/fake_subscription_refresh_scheduler.hpp"
#include "client/app/features/vpn/application/host_handoff.hpp"
#include "client/app/features/vpn/application/runtime_bundle_cache.hpp"
#include "client/app/features/vpn/application/tests/bundle_fixture.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/logging.hpp"
#include "client/core/testing/completed_result.hpp"
#include "client/secure_storage/memory_vault.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"
#include "client/tunnel_api/host_api_error.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::vpn {
namespace {

using namespace std::chrono_literals;
using client::testing::bundleFixture;
using Json = nlohmann::ordered_json;
using network::ClientCatalogResponse;
using network::ClientRuntimeBundleResponse;
using network::ControlPlaneException;
using tunnel::testing::FakeAnswer;
using tunnel::testing::FakeTunnelHostBridge;
using Fields = TunnelSnapshot::Fields;
using runtime::RoutingMode;

// These are the wire names and server id the AmneziaWG fixture and the default requests share; a
// connect for another server or protocol has to name it explicitly.
const QString kAwg = QStringLiteral("amneziawg");
const QString kXray = QStringLiteral("xray.reality");
const QString kServer = QStringLiteral("fi-hel-03");
// A valid device key: 32 bytes in standard Base64.
const QString kAwgKey = QStringLiteral("RbMcriXvH63JJTvcyt2nIAQ3tjm7hPIUR1BYKMQH/yA=");

// Stands in for the remote sink in the container: it drops what it is given and reports success,
// so recording a failure cannot itself fail or delay a connect under test.
class NullSink final : public diagnostics::RemoteObservabilitySink {
 public:
  QCoro::Task<bool> record(network::ClientObservabilityFailureClass,
                           network::ClientObservabilityEventKind,
                           network::ClientObservabilityPhase) override {
    co_return true;
  }
};

using secure_storage::testing::MemoryVault;

std::string iso(UtcMicros t) {
  return formatIso8601Utc(t).toStdString();
}

// Reads a finished result without an event loop. The small coroutine runs at once and, as the
// result is complete, fills `out` before the call returns. The result must already hold a value:
// with a pending or failed one `out` stays empty and must not be dereferenced.
template <typename T>
T valueOfResult(const SharedResult<T>& r) {
  std::optional<T> out;
  // The result is taken by value so the coroutine owns its copy, and the lambda captures nothing
  // because the closure object is gone as soon as this statement ends.
  [](SharedResult<T> r, std::optional<T>& out) -> QCoro::Task<void> {
    out.emplace(co_await r.get());
  }(r, out);
  return *out;
}

template <typename T>
std::exception_ptr errorOfResult(const SharedResult<T>& r) {
  return qm::client::testing::completedError(r);
}

// A launch-ready geo-asset block on the build's download origin.
Json geoAssets() {
  // The origin comes from the build settings and not from the literal below, so the block remains
  // valid for a build configured with a different download host.
  const std::string origin = "https://" + std::string(qm::build::kDownloadOriginHost);
  // The dates fit together: 03:00 at +03:00 is midnight UTC on 1 January, so the current version
  // lives 24 hours, which equals the 86400 seconds of `max_age_sec`. The rollback version covers
  // the 24 hours before and ends as the current one begins. Changing one date means checking the
  // others.
  Json j = Json::parse(R"({
    "asset_set_id": "ru-domestic", "version": 7,
    "sha256": "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789",
    "rollback_version": 6,
    "rollback_sha256": "0000000000000000000000000000000000000000000000000000000000000001",
    "published_at": "2030-01-01T03:00:00+03:00", "expires_at": "2030-01-02T00:00:00Z",
    "max_age_sec": 86400,
    "rollback_published_at": "2029-12-31T00:00:00Z", "rollback_expires_at": "2030-01-01T00:00:00Z",
    "update_channel": "stable", "proof_schema": "quellmark.routing-proof.v1",
    "source_set_id": "src-1", "stale_policy": "fail_closed_with_verified_rollback",
    "probe_contract": "probe-v1",
    "source_digest": "1111111111111111111111111111111111111111111111111111111111111111",
    "source_revision": "rev 42", "verification_ref": "ref/1"
  })");
  j["download_url"] = origin + "/routing/ru-domestic/7.json";
  j["rollback_download_url"] = origin + "/routing/ru-domestic/6.json";
  return j;
}

// A host snapshot for a given target. It sets no display name and no error, so where a test sees
// one after such a snapshot, the controller supplied it.
TunnelSnapshot serverSnap(TunnelPhase phase, QString server = QStringLiteral("fi-hel-03"),
                          QString protocol = QStringLiteral("amneziawg")) {
  return TunnelSnapshot(Fields{.phase = phase,
                               .protocol = protocol,
                               .serverId = server,
                               .selectedProtocol = protocol,
                               .routingMode = QStringLiteral("full_tunnel")});
}

// Members are public: the failure table's scripts reach into the fixture.
class TunnelConnectTest : public ::testing::Test {
 public:
  // Fills the answers a normal connect needs, so a test scripts just the part that differs. It
  // runs before `start`, which builds the container from these members.
  void SetUp() override {
    Logger::setRootLevel(LogLevel::all);
    // Messages of other loggers are dropped, so `logged` and the printout after a failure speak
    // for the controller alone.
    Logger::setRootHandler([this](const LogRecord& r) {
      if (r.loggerName == QLatin1String("TunnelController")) logs.push_back(r.message);
    });
    // A default answers whenever nothing has been queued, while a pushed answer is used once and
    // goes first. Tests override one call with `push` and a lasting condition with `setDefault`.
    bridge->awgKeyAnswers.setDefault(FakeAnswer<QString>::value(kAwgKey));
    // The catalogue repository is the real one over `storage`: it needs the
    // stored session the fake controller reports.
    storage->values[QString::fromLatin1(session::kSessionRecordKey)] =
        session::encodeSessionRecordEnvelope(
            session::SessionRecord({.accessToken = QStringLiteral("access-1"),
                                    .refreshToken = QStringLiteral("refresh-1"),
                                    .accessExpiresAt = clock.nowUtc() + 1h,
                                    .refreshExpiresAt = clock.nowUtc() + 24h,
                                    .sessionId = QStringLiteral("session-1"),
                                    .clientDeviceId = QStringLiteral("cd-1")}));
    // An empty server list is a successful answer, so the catalogue step passes without the test
    // having to describe any server.
    backend->catalogAnswers.setDefault(FakeAnswer<ClientCatalogResponse>::value(
        ClientCatalogResponse::fromJson(Json{{"servers", Json::array()}}, std::nullopt)));
    // These stored settings show up later in the envelope, for example as "soft" under
    // `kill_switch`.
    settingsRepo->snapshot.killSwitch = settings::KillSwitchMode::soft;
    settingsRepo->snapshot.routingMode = RoutingMode::fullTunnel;
  }
  void TearDown() override {
    // The controller's own account of what went wrong, for a failed test.
    if (HasFailure()) {
      for (const auto& l : logs) std::cerr << "  log: " << l.toStdString() << "\n";
    }
    // A test may end before `start` was called, and one test calls this method by hand ahead of
    // its first start, so the container can still be null here.
    if (container) container->dispose();
    // Work still waiting on virtual time (reconciliation rounds, bounded
    // calls) sees the disposed controller and ends.
    clock.advance(std::chrono::minutes{3});
    // The handler captures this fixture, so it must be removed before the fixture is destroyed; a
    // later log line would otherwise call into a dead object. It stays in place until the clock
    // has run out the pending work, which may still log.
    Logger::setRootHandler({});
    Logger::setRootLevel(LogLevel::info);
  }

  // Builds the container and brings the controller to rest on `initial`. The overrides copy the
  // pointers and the platform label now, so a test that replaces `settingsRepo`, `backend` or
  // `platformLabel` must do so before calling this.
  void start(const TunnelSnapshot& initial = TunnelSnapshot::idle()) {
    // Queued before the container exists, because the controller reads the host while it is being
    // built and this must be the answer it gets.
    bridge->getSnapshotAnswers.push(FakeAnswer<TunnelSnapshot>::value(initial));
    std::vector<ProviderOverride> overrides{
        tunnel::tunnelHostBridgeProvider.overrideWithValue(
            std::static_pointer_cast<tunnel::TunnelHostBridge>(bridge)),
        clockProvider.overrideWithValue(&clock),
        platform::clientPlatformProvider.overrideWithValue(platformLabel),
        diagnostics::remoteObservabilitySinkProvider.overrideWithValue(
            std::static_pointer_cast<diagnostics::RemoteObservabilitySink>(
                std::make_shared<NullSink>())),
        session::sessionControllerProvider.overrideWithValue(session::testing::signedIn()),
        session::sessionControllerNotifierProvider.overrideWithValue(
            std::static_pointer_cast<session::SessionController>(sessions)),
        settings::updateRequirementControllerProvider.overrideWithValue(
            std::static_pointer_cast<settings::UpdateRequirementController>(updates)),
        settings::settingsRepositoryProvider.overrideWithValue(
            std::static_pointer_cast<settings::SettingsRepository>(settingsRepo)),
        subscription::subscriptionRefreshSchedulerProvider.overrideWithValue(
            std::static_pointer_cast<subscription::SubscriptionRefreshScheduler>(subscriptions)),
        catalog::routingAssetRepositoryProvider.overrideWithValue(
            std::static_pointer_cast<catalog::RoutingAssetRepository>(assets)),
        network::controlPlaneClientProvider.overrideWithValue(
            std::static_pointer_cast<network::ControlPlaneClient>(backend)),
        secure_storage::secureVaultProvider.overrideWithValue(vault),
    };
    container = std::make_unique<ProviderContainer>(std::move(overrides));
    // The subscription brings the controller to life and records the values it publishes. Loading
    // and error states without a value are left out, so `published` holds snapshots alone.
    container->listen(tunnelControllerProvider, [this](const AsyncValue<TunnelSnapshot>*,
                                                       const AsyncValue<TunnelSnapshot>& v) {
      if (v.hasValue()) published.push_back(v.value());
    });
    // Runs the work that is already due, which lets the controller finish its first read of the
    // host before the test goes on.
    clock.flush();
    controller = container->read(tunnelControllerNotifierProvider);
    // The start-up leaves its own snapshots, host calls and log lines. Clearing them here lets
    // tests count from zero, as in expecting no host calls at all.
    published.clear();
    bridge->calls.clear();
    logs.clear();
  }

  // The value currently held by the provider, which can differ from the last host snapshot, since
  // the controller also publishes states of its own.
  TunnelSnapshot value() { return container->read(tunnelControllerProvider).value(); }

  // A bundle from a fixture, valid from an hour ago for twelve hours.
  Json bundleJson(const char* name = "amneziawg.json") {
    // Dates are rewritten against virtual time, since the fixture's own dates need not contain the
    // clock's present. An hour in the past and eleven ahead keep a bundle both already issued and
    // not yet expired.
    auto j = bundleFixture(name);
    const auto now = clock.nowUtc();
    j["issued_at"] = iso(now - 1h);
    j["expires_at"] = iso(now + 11h);
    return j;
  }
  static QString text(const Json& j) { return QString::fromStdString(j.dump()); }

  // Queues one bundle for one request. Requests use up answers in the order they were pushed, so a
  // refusal followed by a bundle scripts a retry.
  void answerBundle(const QString& bundle) {
    backend->bundleAnswers.push(
        FakeAnswer<ClientRuntimeBundleResponse>::value(ClientRuntimeBundleResponse(bundle)));
  }

  // Starts a task and runs what is due without moving time. The result may still be pending
  // afterwards, for instance behind a silent host; the test then advances the clock and checks it
  // again.
  template <typename T>
  SharedResult<T> run(QCoro::Task<T> task) {
    auto r = SharedResult<T>::fromTask(std::move(task));
    clock.flush();
    return r;
  }

  // For tasks that finish without waiting on the clock. One that needs time to pass would still be
  // pending here and has no value to read.
  template <typename T>
  T valueOfTask(QCoro::Task<T> task) {
    return valueOfResult(run(std::move(task)));
  }

  // Returns once the immediate work is done, not once the tunnel is up: reconciliation goes on in
  // the background and needs the clock to be advanced.
  SharedResult<void> connect(ConnectRequest request) { return run(controller->connect(request)); }
  ConnectRequest plain(const QString& protocol = kAwg, const QString& server = kServer) {
    ConnectRequest r;
    r.protocol = protocol;
    r.serverId = server;
    r.routingMode = RoutingMode::fullTunnel;
    return r;
  }

  // Matches a part of a message, so a test can leave out what varies. It covers the lines since
  // the last clear, and `start` does one.
  bool logged(const QString& part) const {
    for (const auto& l : logs) {
      if (l.contains(part)) return true;
    }
    return false;
  }
  std::vector<TunnelPhase> phases() const {
    std::vector<TunnelPhase> out;
    for (const auto& s : published) out.push_back(s.phase());
    return out;
  }
  // Parses the text handed over in the i-th host connect, counted from zero. The bundle inside is
  // a string and not an object, so looking into it takes a second parse.
  Json handoff(int i = 0) const { return Json::parse(bridge->connectTexts.at(i).toStdString()); }

  QString platformLabel = QStringLiteral("windows");
  // Declared before the fakes because they take its address. Members are destroyed in reverse
  // order, so the clock also outlives the fakes and the container that use it.
  VirtualScheduler clock;
  std::shared_ptr<FakeTunnelHostBridge> bridge = std::make_shared<FakeTunnelHostBridge>(&clock);
  std::shared_ptr<session::testing::FakeSessionController> sessions =
      std::make_shared<session::testing::FakeSessionController>(&clock);
  std::shared_ptr<settings::testing::FakeUpdateRequirementController> updates =
      std::make_shared<settings::testing::FakeUpdateRequirementController>();
  std::shared_ptr<settings::testing::FakeSettingsRepository> settingsRepo =
      std::make_shared<settings::testing::FakeSettingsRepository>();
  std::shared_ptr<subscription::testing::FakeSubscriptionRefreshScheduler> subscriptions =
      std::make_shared<subscription::testing::FakeSubscriptionRefreshScheduler>(&clock);
  std::shared_ptr<catalog::testing::FakeRoutingAssetRepository> assets =
      std::make_shared<catalog::testing::FakeRoutingAssetRepository>(&clock);
  std::shared_ptr<network::testing::FakeControlPlaneClient> backend =
      std::make_shared<network::testing::FakeControlPlaneClient>(&clock);
  std::shared_ptr<MemoryVault> storage = std::make_shared<MemoryVault>();
  // The same object under its interface type. What a test writes to `storage->values` is what the
  // controller reads through the vault, and the reverse.
  std::shared_ptr<secure_storage::SecureVault> vault = storage;
  std::unique_ptr<ProviderContainer> container;
  std::shared_ptr<TunnelController> controller;
  std::vector<TunnelSnapshot> published;
  std::vector<QString> logs;
};

// ---------------------------------------------------------------------------
// The happy road

TEST_F(TunnelConnectTest,
       ASignedBundleReachesTheHostByteForByteAndReconciliationPublishesTheFinal) {
  start();
  auto signedBundle = bundleJson();
  signedBundle["authenticity"] = {{"key_id", "dev"}, {"signature", "c2ln"}};
  // Text as the backend wrote it must survive, escapes included.
  const QString bundle =
      text(signedBundle).replace(QStringLiteral("Helsinki 3"), QStringLiteral("Helsinki\\u00203"));
  // Guards the test itself: if the fixture's server were renamed, the replacement would silently
  // change nothing. With the escape in place, parsing and writing the bundle again would turn it
  // into a plain space and break the comparison below.
  ASSERT_TRUE(bundle.contains(QStringLiteral("\\u0020")));
  answerBundle(bundle);
  const auto done = connect(plain());
  ASSERT_TRUE(done.isCompleted());
  ASSERT_EQ(bridge->connectTexts.size(), 1);
  const auto envelope = handoff();
  EXPECT_EQ(envelope["schema"], kHostHandoffSchema);
  EXPECT_EQ(QString::fromStdString(envelope["runtime_bundle_json"].get<std::string>()), bundle);
  std::vector<std::string> keys;
  for (const auto& [k, v] : envelope.items()) keys.push_back(k);
  // The envelope lists its keys in the order they were written, which is not part of the contract;
  // sorting limits the check to which keys are present.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"_quellmark_client_connect_started_at_ms", "kill_switch",
                                      "native_proof_requirements", "runtime_bundle_json", "schema",
                                      "voip_real_ip_domains"}));
  EXPECT_EQ(envelope["kill_switch"], "soft");
  // The size is pinned on purpose, so adding or removing a domain in the built-in list means
  // changing this number too.
  EXPECT_EQ(envelope["voip_real_ip_domains"].size(), 24u);
  EXPECT_EQ(envelope["native_proof_requirements"]["kill_switch_proof_required"], true);
  // The key the host bridge answered is the one sent to the backend with the bundle request, which
  // ties the issued bundle to this device.
  EXPECT_EQ(backend->bundleRequests.at(0).clientPublicKey, std::optional<QString>(kAwgKey));
  // The whole sequence is compared, including the resolving phase that is published twice. Nothing
  // beyond starting the host appears yet, since time has not moved and the host has not been
  // polled.
  EXPECT_EQ(phases(), (std::vector<TunnelPhase>{TunnelPhase::resolvingRuntimeBundle,
                                                TunnelPhase::resolvingRuntimeBundle,
                                                TunnelPhase::startingHost}));
  EXPECT_EQ(controller->connectTelemetry().outcome,
            std::optional<QString>(QStringLiteral("bridge_connect_returned")));
  EXPECT_TRUE(logged(QStringLiteral("[TUNNEL-CONNECT] summary outcome=bridge_connect_returned")));
  // This connect leaves no refresh lease. The refresh tests further down get theirs by writing a
  // `refresh` block into the bundle.
  EXPECT_TRUE(controller->activeRuntimeRefreshLease() == std::nullopt);

  // The host reports its progress; the first poll after 250 ms sees it.
  bridge->getSnapshotAnswers.push(
      FakeAnswer<TunnelSnapshot>::value(serverSnap(TunnelPhase::connected)));
  clock.advance(250ms);
  EXPECT_EQ(value().phase(), TunnelPhase::connected);
  // The host's snapshot carries no display name, so the controller has kept it from the bundle.
  // The escape is decoded here while the text for the host kept it, so the parsed form and the
  // original live side by side.
  EXPECT_EQ(value().serverDisplayName(), std::optional<QString>(QStringLiteral("Helsinki 3")));
  // The bundle went into the offline cache.
  EXPECT_TRUE(storage->values.count(QString::fromLatin1(kRuntimeBundleCacheKey)));
}

// ---------------------------------------------------------------------------
// The failure table

struct FailureCase {
  const char* label;
  // Runs after `start` and before the connect. Its pushed answers therefore meet the connect and
  // are not used up while the controller is being built.
  std::function<void(TunnelConnectTest&)> script;
  QString protocol;
  TunnelPhase phase;
  // Compared in each row, so nullopt here means that the snapshot must have no typed code, unlike
  // `rawCode` below.
  std::optional<TunnelErrorCode> code;
  // Checked just when set; nullopt means that the row makes no statement about the raw code.
  std::optional<QString> rawCode;
  std::optional<QString> message;
  // Whether the failed snapshot names the server. Rows stopped by the session, update,
  // subscription or catalogue step leave it out, and the rows for a bad bundle or key include it.
  bool withTarget;
  const char* outcome;
};

class FailureTableTest : public TunnelConnectTest,
                         public ::testing::WithParamInterface<FailureCase> {};

// Each row must agree in four places: the published snapshot, the summary line in the log, the
// telemetry outcome and the source of the last trace event.
TEST_P(FailureTableTest, PublishesTheRowsSnapshotAndSummary) {
  const auto& c = GetParam();
  start();
  c.script(*this);
  const auto done = connect(plain(c.protocol));
  ASSERT_TRUE(done.isCompleted()) << c.label;
  const auto v = value();
  EXPECT_EQ(v.phase(), c.phase) << c.label;
  EXPECT_EQ(v.lastErrorCode(), c.code) << c.label;
  if (c.rawCode) {
    EXPECT_EQ(v.rawLastErrorCode(), c.rawCode) << c.label;
  }
  EXPECT_EQ(v.lastErrorMessage(), c.message) << c.label;
  EXPECT_EQ(v.serverId().has_value(), c.withTarget) << c.label;
  // The trailing space makes the outcome match as a whole word; without it, a longer outcome that
  // merely begins with the same text would pass as well.
  EXPECT_TRUE(logged(QStringLiteral("[TUNNEL-CONNECT] summary outcome=") +
                     QLatin1String(c.outcome) + QLatin1Char(' ')))
      << c.label;
  EXPECT_EQ(controller->connectTelemetry().outcome,
            std::optional<QString>(QString::fromLatin1(c.outcome)))
      << c.label;
  EXPECT_EQ(controller->stateTraceStatus().events.back().source, QString::fromLatin1(c.outcome))
      << c.label;
  // The rows share one limit: the attempt ends before the host is asked to connect. Errors from
  // the host call itself have their own test below.
  EXPECT_EQ(bridge->count(QStringLiteral("connect")), 0) << c.label;
}

// Two rows expect this same text, the expired bundle and the refused rescue, so the detail of a
// format error does not reach the snapshot's message.
const QString kFormatText = QStringLiteral("Ошибка runtime-конфигурации VPN.");
const QString kAwgText = QStringLiteral(
    "AWG требует нативную генерацию и хранение WireGuard-ключей. В этой сборке быстрый протокол "
    "отключён до завершения keypair lifecycle.");

INSTANTIATE_TEST_SUITE_P(
    Rows, FailureTableTest,
    ::testing::Values(
        FailureCase{"signed out",
                    [](TunnelConnectTest& t) {
                      // Both roads to a session have to come up empty. With no current session the
                      // controller tries a refresh, and the blank state returned there gives it
                      // nothing to continue with.
                      t.sessions->currentAnswers.push(
                          FakeAnswer<std::optional<session::SessionState>>::value(std::nullopt));
                      t.sessions->refreshAnswers.push(
                          FakeAnswer<session::SessionState>::value(session::SessionState{}));
                    },
                    kAwg, TunnelPhase::blocked, TunnelErrorCode::authenticationFailed, std::nullopt,
                    QStringLiteral("Сессия истекла."), false, "session_expired"},
        FailureCase{"update required",
                    [](TunnelConnectTest& t) {
                      t.updates->evaluated.required = true;
                      // The message of the update check is passed through unchanged to the
                      // snapshot, as the expected text of this row shows.
                      t.updates->evaluated.message = QStringLiteral("Update now");
                    },
                    kAwg, TunnelPhase::blocked, TunnelErrorCode::updateRequired, std::nullopt,
                    QStringLiteral("Update now"), false, "update_required"},
        FailureCase{"subscription refused",
                    [](TunnelConnectTest& t) {
                      // A verified answer that refuses access blocks the connect. It differs from
                      // a check that could not be made, where a cached bundle may still carry the
                      // attempt.
                      t.subscriptions->answers.push(
                          FakeAnswer<subscription::SubscriptionRefreshResult>::value(
                              {subscription::SubscriptionSnapshot{
                                  .verified = true,
                                  .status = subscription::SubscriptionStatus::expired,
                                  .canConnect = false}}));
                    },
                    kAwg, TunnelPhase::blocked, TunnelErrorCode::subscriptionBlocked,
                    QStringLiteral("access.expired"),
                    QStringLiteral("Subscription does not allow connection (status=expired)"),
                    false, "subscription_blocked"},
        FailureCase{
            "unknown protocol", [](TunnelConnectTest&) {}, QStringLiteral("wireguard"),
            TunnelPhase::blocked, TunnelErrorCode::protocolUnsupported, std::nullopt,
            QStringLiteral("Quellmark managed tunnel protocol is not supported: wireguard."), true,
            "protocol_unsupported"},
        FailureCase{"catalogue refused by the backend",
                    [](TunnelConnectTest& t) {
                      // The backend did answer, if with a refusal, so this is not treated like a
                      // lost connection and no cached data is used in its place. The code in the
                      // body decides the raw error code.
                      t.backend->catalogAnswers.push(
                          FakeAnswer<ClientCatalogResponse>::fail(ControlPlaneException(
                              503, QStringLiteral(R"({"code":"NO_READY_NODE"})"))));
                    },
                    kAwg, TunnelPhase::error, std::nullopt, QStringLiteral("service.incident"),
                    QStringLiteral("HTTP 503"), false, "control_plane_error"},
        FailureCase{"bundle refused by the backend",
                    [](TunnelConnectTest& t) {
                      // The status is the same 409 as for a pending allocation, but the code in
                      // the body differs: this one blocks at once, while the pending one is tried
                      // again.
                      t.backend->bundleAnswers.push(
                          FakeAnswer<ClientRuntimeBundleResponse>::fail(ControlPlaneException(
                              409, QStringLiteral(R"({"code":"DEVICE_LIMIT_EXCEEDED"})"))));
                    },
                    kAwg, TunnelPhase::blocked, TunnelErrorCode::subscriptionBlocked,
                    QStringLiteral("access.device_limit"), QStringLiteral("HTTP 409"), false,
                    "runtime_bundle_fetch_failed"},
        FailureCase{"expired bundle",
                    [](TunnelConnectTest& t) {
                      // Both dates move back together: issued 13 hours ago and expired one hour
                      // ago still makes a life of twelve hours, so the expiry is the one thing
                      // wrong with the bundle.
                      auto j = t.bundleJson();
                      j["issued_at"] = iso(t.clock.nowUtc() - 13h);
                      j["expires_at"] = iso(t.clock.nowUtc() - 1h);
                      t.answerBundle(TunnelConnectTest::text(j));
                    },
                    kAwg, TunnelPhase::error, TunnelErrorCode::runtimeBundleInvalid, std::nullopt,
                    kFormatText, true, "runtime_bundle_invalid"},
        FailureCase{"rescue not granted",
                    [](TunnelConnectTest& t) {
                      // The refusal arrives as a format error and not as a control-plane error,
                      // which is why it ends in the same row values as an unusable bundle.
                      t.backend->bundleAnswers.push(FakeAnswer<ClientRuntimeBundleResponse>::fail(
                          FormatException(QStringLiteral("transport_rescue_not_granted"))));
                    },
                    kAwg, TunnelPhase::error, TunnelErrorCode::runtimeBundleInvalid, std::nullopt,
                    kFormatText, true, "runtime_bundle_invalid"},
        FailureCase{"unexpected error",
                    [](TunnelConnectTest& t) {
                      // A state error is neither a transport failure nor a known refusal, so there
                      // is no fallback. The message becomes the general text and "boom" does not
                      // show up in it.
                      t.subscriptions->answers.push(
                          FakeAnswer<subscription::SubscriptionRefreshResult>::fail(
                              StateError(QStringLiteral("boom"))));
                    },
                    kAwg, TunnelPhase::error, std::nullopt, QStringLiteral("tunnel.error"),
                    QStringLiteral("Не удалось установить VPN-соединение."), false,
                    "unexpected_error"},
        FailureCase{"AWG key without padding",
                    [](TunnelConnectTest& t) {
                      // 32 bytes encode to 44 characters, the last being the padding sign; cutting
                      // it leaves 43. A lenient decoder would still give 32 bytes, so this row
                      // holds the check to the full standard form.
                      t.bridge->awgKeyAnswers.push(FakeAnswer<QString>::value(kAwgKey.chopped(1)));
                    },
                    kAwg, TunnelPhase::blocked, TunnelErrorCode::protocolUnsupported, std::nullopt,
                    kAwgText, true, "protocol_unsupported"},
        FailureCase{"AWG key of 33 bytes",
                    [](TunnelConnectTest& t) {
                      // 33 bytes also encode to 44 characters, without padding. The text is as
                      // long as a valid key's, so the check has to look at the decoded length.
                      t.bridge->awgKeyAnswers.push(FakeAnswer<QString>::value(
                          QString::fromLatin1(QByteArray(33, 'k').toBase64())));
                    },
                    kAwg, TunnelPhase::blocked, TunnelErrorCode::protocolUnsupported, std::nullopt,
                    kAwgText, true, "protocol_unsupported"},
        FailureCase{"AWG key read failing",
                    [](TunnelConnectTest& t) {
                      // A failure of this general kind counts as missing key support. A host that
                      // reports its service as unavailable is told apart from it, as a later test
                      // shows.
                      t.bridge->awgKeyAnswers.push(
                          FakeAnswer<QString>::fail(StateError(QStringLiteral("no key"))));
                    },
                    kAwg, TunnelPhase::blocked, TunnelErrorCode::protocolUnsupported, std::nullopt,
                    kAwgText, true, "protocol_unsupported"}),
    [](const auto& info) {
      // gtest accepts only letters, digits and underscores in these names, so "AWG key of 33
      // bytes" becomes "AWG_key_of_33_bytes". Labels have to remain distinct after the change,
      // since duplicate names are rejected.
      std::string name = info.param.label;
      for (auto& ch : name) {
        // The cast is needed because `isalnum` is undefined for negative values, which a plain
        // char can hold.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST_F(TunnelConnectTest, HostErrorsAfterTheCallMapToUnsupportedAndUnexpectedRows) {
  struct Case {
    std::exception_ptr error;
    TunnelPhase phase;
    const char* outcome;
  };
  const Case cases[] = {
      {std::make_exception_ptr(UnsupportedOperationError(QStringLiteral("no such engine"))),
       TunnelPhase::blocked, "runtime_unsupported"},
      {std::make_exception_ptr(StateError(QStringLiteral("disposed"))), TunnelPhase::error,
       "unexpected_error"},
  };
  start();
  // Both rows run on the same controller, so the second connect also shows that an attempt left in
  // the blocked phase does not stand in the way of the next.
  for (const auto& c : cases) {
    // Each round needs its own bundle, because a queued answer serves one request and these errors
    // arise after the fetch.
    answerBundle(text(bundleJson()));
    bridge->connectAnswers.push(FakeAnswer<void>::error(c.error));
    connect(plain());
    EXPECT_EQ(value().phase(), c.phase) << c.outcome;
    EXPECT_EQ(controller->connectTelemetry().outcome,
              std::optional<QString>(QString::fromLatin1(c.outcome)));
  }
}

// ---------------------------------------------------------------------------
// Host call bound and reconciliation

TEST_F(TunnelConnectTest, ASilentHostTimesOutAfterSixtySecondsWithOneBoundedDisconnect) {
  start();
  answerBundle(text(bundleJson()));
  // The test holds these two results and settles them itself, so the host stays silent for as long
  // as it wishes.
  SharedResult<void> hostConnect;
  SharedResult<void> hostDisconnect;
  bridge->connectAnswers.push(FakeAnswer<void>::manual(hostConnect));
  bridge->disconnectAnswers.push(FakeAnswer<void>::manual(hostDisconnect));
  const auto done = connect(plain());
  EXPECT_FALSE(done.isCompleted());
  // 59,999 ms and then 1 ms more pins the bound to exactly 60,000 ms, from both sides.
  clock.advance(59999ms);
  EXPECT_FALSE(done.isCompleted());
  clock.advance(1ms);
  ASSERT_TRUE(done.isCompleted());
  EXPECT_EQ(value().phase(), TunnelPhase::error);
  EXPECT_EQ(value().lastErrorCode(), TunnelErrorCode::hostStartFailed);
  EXPECT_EQ(value().lastErrorMessage(),
            std::optional<QString>(
                QStringLiteral("VPN-служба не ответила на команду запуска подключения.")));
  EXPECT_EQ(value().serverId(), std::optional<QString>(kServer));
  // One disconnect is sent because a host that did not answer may still be starting a tunnel. The
  // connect has already completed while this call is pending, so it does not wait for the
  // clean-up.
  EXPECT_EQ(bridge->count(QStringLiteral("disconnect")), 1);
  const auto& timings = controller->connectTelemetry().stageTimingsMs;
  ASSERT_FALSE(timings.empty());
  EXPECT_EQ(timings.back().first, QStringLiteral("bridge_connect_timeout_ms"));
  EXPECT_EQ(timings.back().second, 60000);
  // The clean-up call has a bound of its own, which has not run out yet; the line appears after
  // five more seconds, 65 in all.
  EXPECT_FALSE(logged(QStringLiteral("best-effort host disconnect")));
  clock.advance(5000ms);
  EXPECT_TRUE(
      logged(QStringLiteral("best-effort host disconnect after connect timeout failed "
                            "(connect_timeout=60000ms, error=TimeoutException)")));
  // A clean-up that timed out is logged and left at that; it is not sent a second time.
  EXPECT_EQ(bridge->count(QStringLiteral("disconnect")), 1);
  // The host answers at last; nothing changes any more.
  hostConnect.setValue();
  hostDisconnect.setValue();
  EXPECT_EQ(value().lastErrorCode(), TunnelErrorCode::hostStartFailed);
}

TEST_F(TunnelConnectTest, InstallingProfileMovesTheDeadlineSoFiftyPlusTwentySecondsTimeNothingOut) {
  start();
  answerBundle(text(bundleJson()));
  // Set as a default because reconciliation polls again and again; a pushed answer would cover
  // just one of those polls.
  bridge->getSnapshotAnswers.setDefault(
      FakeAnswer<TunnelSnapshot>::value(serverSnap(TunnelPhase::installingProfile)));
  connect(plain());
  // 50 and 20 seconds make 70, more than the 60 within which a stuck host is given up. The attempt
  // survives because the time spent installing the profile moves the deadline.
  clock.advance(50s);
  bridge->getSnapshotAnswers.setDefault(
      FakeAnswer<TunnelSnapshot>::value(serverSnap(TunnelPhase::handshaking)));
  clock.advance(20s);
  EXPECT_EQ(value().phase(), TunnelPhase::handshaking);
  bridge->getSnapshotAnswers.setDefault(
      FakeAnswer<TunnelSnapshot>::value(serverSnap(TunnelPhase::connected)));
  clock.advance(250ms);
  EXPECT_EQ(value().phase(), TunnelPhase::connected);
  // The phases alone could hide a timeout that a later snapshot covered up, so the trace is
  // searched for one as well.
  for (const auto& e : controller->stateTraceStatus().events) {
    EXPECT_NE(e.source, QStringLiteral("connect_reconcile_timeout"));
  }
}

TEST_F(TunnelConnectTest, AHostStuckInStartingHostEndsInErrorWithoutADisconnect) {
  start();
  answerBundle(text(bundleJson()));
  bridge->getSnapshotAnswers.setDefault(
      FakeAnswer<TunnelSnapshot>::value(serverSnap(TunnelPhase::startingHost)));
  // The host's connect call returns at once here, so the 60 seconds that follow belong to
  // reconciliation and not to the bound on the call.
  connect(plain());
  // One second before the bound the phase still stands; at 61 seconds it has become an error.
  clock.advance(59s);
  EXPECT_EQ(value().phase(), TunnelPhase::startingHost);
  clock.advance(2s);
  EXPECT_EQ(value().phase(), TunnelPhase::error);
  EXPECT_EQ(value().lastErrorCode(), TunnelErrorCode::hostStartFailed);
  EXPECT_EQ(
      value().lastErrorMessage(),
      std::optional<QString>(QStringLiteral("VPN-служба не подтвердила запуск подключения.")));
  EXPECT_EQ(controller->stateTraceStatus().events.back().source,
            QStringLiteral("connect_reconcile_timeout"));
  // Unlike the silent host call, this timeout sends no disconnect: the host did accept the command
  // and just never moved on.
  EXPECT_EQ(bridge->count(QStringLiteral("disconnect")), 0);
}

TEST_F(TunnelConnectTest, AWithdrawnAdmissionRestoresTheValueFromBeforeTheAttempt) {
  // An idle value with an old error on it, so restoring it can be told apart from resetting to a
  // plain idle snapshot.
  const auto before =
      serverSnap(TunnelPhase::idle)
          .copyWith(TunnelSnapshot::Changes{.lastErrorCode = TunnelErrorCode::handshakeTimeout,
                                            .lastErrorMessage = QStringLiteral("earlier")});
  start(before);
  answerBundle(text(bundleJson()));
  auto request = plain();
  // The hook is the last word before the host is called. Answering false withdraws the attempt
  // even though its bundle was ready.
  request.beforeHostConnect = []() -> QCoro::Task<bool> { co_return false; };
  connect(request);
  // The whole snapshot is compared, so the earlier error and its message have to come back along
  // with the phase.
  EXPECT_EQ(value(), before);
  EXPECT_EQ(bridge->count(QStringLiteral("connect")), 0);
  EXPECT_EQ(controller->connectTelemetry().outcome,
            std::optional<QString>(QStringLiteral("auto_connect_admission_withdrawn")));
  // With no connect started, an idle snapshot during a transient phase is taken.
  bridge->emitSnapshot(serverSnap(TunnelPhase::idle));
  EXPECT_EQ(value().lastErrorCode(), std::nullopt);
}

TEST_F(TunnelConnectTest, AWindowsReprofilePublishesReconnectingBeforeStartingHost) {
  auto connected = serverSnap(TunnelPhase::connected);
  start(connected);
  answerBundle(text(bundleJson()));
  auto request = plain();
  // The tunnel is already up, and this flag is what asks for a connect over it.
  request.allowWhileActive = true;
  // Switching makes the old tunnel report its own end. With this set, such late snapshots are held
  // back, so the switch does not look like a disconnect.
  request.suppressDisconnectTailSnapshots = true;
  connect(request);
  const auto p = phases();
  const auto reconnecting = std::find(p.begin(), p.end(), TunnelPhase::reconnecting);
  const auto starting = std::find(p.begin(), p.end(), TunnelPhase::startingHost);
  ASSERT_NE(reconnecting, p.end());
  ASSERT_NE(starting, p.end());
  // Both iterators point into the same vector, so comparing them compares the order of
  // publication.
  EXPECT_LT(reconnecting, starting);
  EXPECT_TRUE(controller->reconnectTailSuppressionActive());
}

TEST_F(TunnelConnectTest, AFailedGateDuringAReprofileRestoresTheRunningTunnelAndRethrows) {
  auto connected = serverSnap(TunnelPhase::connected);
  start(connected);
  // The gate refuses before the running tunnel has been touched, so there is a working state to go
  // back to.
  updates->evaluated.required = true;
  bridge->getSnapshotAnswers.push(FakeAnswer<TunnelSnapshot>::value(connected));
  auto request = plain();
  request.allowWhileActive = true;
  const auto done = connect(request);
  ASSERT_TRUE(done.isCompleted());
  // In the failure table a refused connect completes normally and publishes its failure. Here the
  // error goes to the caller, since the published value must go on showing the running tunnel.
  EXPECT_NE(errorOfResult(done), nullptr);
  EXPECT_EQ(value().phase(), TunnelPhase::connected);
  EXPECT_FALSE(logged(QStringLiteral("summary outcome=update_required")));
}

// ---------------------------------------------------------------------------
// Offline cache and allocation pending

TEST_F(TunnelConnectTest, OfflineTheGatesAndTheFetchFallBackToTheCachedBundleWithItsWarning) {
  start();
  const QString cached = text(bundleJson());
  // Stored through the controller itself, so the fallback reads back what the real cache wrote,
  // with the same keys for server, protocol and mode.
  ASSERT_TRUE(valueOfTask(
      controller->cacheRuntimeBundleIfValid(cached, kAwg, QStringLiteral("full_tunnel"), kServer)));
  // From here on each remote step is made to fail with a transport error: session, subscription,
  // catalogue and bundle. One step with a success left in would hide whether its fallback works.
  sessions->currentAnswers.push(FakeAnswer<std::optional<session::SessionState>>::fail(
      SocketException(QStringLiteral("down"))));
  // With the live session out of reach, this stored record is what still identifies the user and
  // the device. Its times are set against virtual time so that it has not expired.
  storage->values[QString::fromLatin1(session::kSessionRecordKey)] =
      session::encodeSessionRecordEnvelope(
          session::SessionRecord({.accessToken = QStringLiteral("stored"),
                                  .refreshToken = QStringLiteral("r"),
                                  .accessExpiresAt = clock.nowUtc() + 1h,
                                  .refreshExpiresAt = clock.nowUtc() + 24h,
                                  .sessionId = QStringLiteral("s-1"),
                                  .clientDeviceId = QStringLiteral("cd-1")}));
  subscriptions->answers.push(FakeAnswer<subscription::SubscriptionRefreshResult>::fail(
      SocketException(QStringLiteral("down"))));
  backend->catalogAnswers.push(
      FakeAnswer<ClientCatalogResponse>::fail(SocketException(QStringLiteral("down"))));
  backend->bundleAnswers.push(
      FakeAnswer<ClientRuntimeBundleResponse>::fail(SocketException(QStringLiteral("down"))));
  connect(plain());
  ASSERT_EQ(bridge->connectTexts.size(), 1);
  const auto served = Json::parse(handoff()["runtime_bundle_json"].get<std::string>());
  // The fixture's own session id proves that the host received the cached bundle, as the backend
  // gave none.
  EXPECT_EQ(served["session_id"], "rt-awg-0001");
  EXPECT_TRUE(
      logged(QStringLiteral("Session refresh failed with transient transport error "
                            "(SocketException)")));
  EXPECT_TRUE(
      logged(QStringLiteral("Subscription check failed with transient transport error "
                            "(SocketException); continuing with cached runtime bundle.")));
  EXPECT_TRUE(
      logged(QStringLiteral("Catalog refresh failed with transient transport error "
                            "(SocketException)")));
  EXPECT_TRUE(logged(QStringLiteral(
      "fetchRuntimeBundle failed with transient transport error (SocketException); falling back "
      "to cached runtime bundle for server=fi-hel-03 protocol=amneziawg")));
}

// The counterpart of the test above: the same transport error with an empty cache. The gates pass
// here, so the fetch is the step that fails.
TEST_F(TunnelConnectTest, WithoutACachedBundleATransportErrorFailsTheConnect) {
  start();
  backend->bundleAnswers.push(
      FakeAnswer<ClientRuntimeBundleResponse>::fail(SocketException(QStringLiteral("down"))));
  connect(plain());
  EXPECT_EQ(value().phase(), TunnelPhase::error);
  EXPECT_EQ(value().rawLastErrorCode(),
            std::optional<QString>(QStringLiteral("network.api_unreachable")));
  EXPECT_EQ(controller->connectTelemetry().outcome,
            std::optional<QString>(QStringLiteral("unexpected_error")));
}

// That failure is the client's own record: the host was never asked and
// still reads idle. Reading the host again (home's read as the window is
// shown again, or an idle event of the host's) leaves the failure shown, as
// home's banner about it stays; an operation begun since (the person's
// disconnect) lets the host's idle through, and so does a connect the
// stopped service refused, whose news is the service answering again.
TEST_F(TunnelConnectTest, AFailureBeforeTheHostWasAskedOutlastsTheHostsIdle) {
  start();
  backend->bundleAnswers.push(
      FakeAnswer<ClientRuntimeBundleResponse>::fail(SocketException(QStringLiteral("down"))));
  connect(plain());
  // Kept whole, so the later comparisons cover the code and the message and not just the phase.
  const TunnelSnapshot failed = value();
  ASSERT_EQ(failed.phase(), TunnelPhase::error);
  EXPECT_EQ(valueOfTask(controller->refreshHostSnapshot(
                QStringLiteral("home_resume_permission_preflight"))),
            failed);
  EXPECT_EQ(value(), failed);
  // The second way the host's idle can arrive, as an event rather than as the answer to a read.
  // The flush delivers it before the value is checked.
  bridge->emitSnapshot(TunnelSnapshot::idle());
  clock.flush();
  EXPECT_EQ(value(), failed);

  // The disconnect begins a new operation, so the failure no longer belongs to the current one and
  // the next idle answer may replace it.
  run(controller->disconnect(true));
  valueOfTask(
      controller->refreshHostSnapshot(QStringLiteral("disconnect_authoritative_idle_reconcile")));
  EXPECT_EQ(value().phase(), TunnelPhase::idle);

  // Refused by the stopped service: the service's idle answer is the news.
  answerBundle(text(bundleJson()));
  // This failure comes from the host call, after the bundle had been fetched. That difference, and
  // not the error phase, decides whether a later idle is let through.
  bridge->connectAnswers.push(FakeAnswer<void>::fail(tunnel_api::HostApiError(
      QStringLiteral("service_unavailable"), QStringLiteral("pipe was not found"))));
  connect(plain());
  ASSERT_EQ(value().phase(), TunnelPhase::error);
  ASSERT_EQ(value().rawLastErrorCode(),
            std::optional<QString>(QStringLiteral("service_unavailable")));
  valueOfTask(controller->refreshHostSnapshot(QStringLiteral("home_service_repaired")));
  EXPECT_EQ(value().phase(), TunnelPhase::idle);
}

// No fresh update manifest because the backend could not be read: the
// connect is held back as a backend out of reach, never as a required update
// (which would also pin the requirement until the client restarts).
TEST_F(TunnelConnectTest, WithoutAFreshUpdateManifestTheConnectFailsAsNoConnection) {
  start();
  // The update check reports that it does not know, with `required` left unset. The two flags lead
  // to different failures and must not be merged.
  updates->evaluated.metadataUnavailable = true;
  updates->evaluated.message =
      QStringLiteral("Не удалось проверить обязательное обновление приложения.");
  const auto done = connect(plain());
  ASSERT_TRUE(done.isCompleted());
  EXPECT_EQ(value().phase(), TunnelPhase::error);
  EXPECT_NE(value().lastErrorCode(), std::optional(TunnelErrorCode::updateRequired));
  EXPECT_EQ(value().rawLastErrorCode(),
            std::optional<QString>(QStringLiteral("network.api_unreachable")));
  // Counts how often the requirement was pinned; it has to stay at zero, as that state would
  // outlast this attempt.
  EXPECT_EQ(updates->runtimeUpdatesRequired, 0);
  EXPECT_EQ(bridge->count(QStringLiteral("connect")), 0);
  // The update gate comes before the bundle fetch, so a connect held back there costs the backend
  // no bundle request.
  EXPECT_TRUE(backend->bundleRequests.empty());
}

TEST_F(TunnelConnectTest, WithoutAFreshUpdateManifestAValidCachedBundleStillConnects) {
  start();
  // The cached bundle has to be in place before the connect, because its presence is what lets the
  // update gate through.
  ASSERT_TRUE(valueOfTask(controller->cacheRuntimeBundleIfValid(
      text(bundleJson()), kAwg, QStringLiteral("full_tunnel"), kServer)));
  updates->evaluated.metadataUnavailable = true;
  // The backend can still deliver here. The test asserts that the host was called once and does
  // not say which of the two bundles it got.
  answerBundle(text(bundleJson()));
  connect(plain());
  EXPECT_TRUE(logged(QStringLiteral(
      "Update manifest check unavailable; continuing with valid cached runtime bundle for "
      "server=fi-hel-03 protocol=amneziawg.")));
  EXPECT_EQ(bridge->connectTexts.size(), 1);
  EXPECT_EQ(updates->runtimeUpdatesRequired, 0);
}

TEST_F(TunnelConnectTest, AllocationPendingIsRetriedOnceAfterOneAndAHalfSeconds) {
  start();
  const auto pending = ControlPlaneException(
      409, QStringLiteral(R"({"code":"RUNTIME_DEVICE_RECONCILIATION_PENDING"})"));
  backend->bundleAnswers.push(FakeAnswer<ClientRuntimeBundleResponse>::fail(pending));
  answerBundle(text(bundleJson()));
  const auto done = connect(plain());
  // The first refusal is already in, yet the connect is still running: it waits instead of
  // publishing a failure.
  EXPECT_EQ(backend->bundleRequests.size(), 1u);
  // 1,499 ms bring no new request and one more does, which fixes the delay at 1,500 ms.
  clock.advance(1499ms);
  EXPECT_EQ(backend->bundleRequests.size(), 1u);
  clock.advance(1ms);
  EXPECT_EQ(backend->bundleRequests.size(), 2u);
  ASSERT_TRUE(done.isCompleted());
  EXPECT_EQ(bridge->connectTexts.size(), 1);

  // Two refusals in a row fail with the second.
  backend->bundleAnswers.push(FakeAnswer<ClientRuntimeBundleResponse>::fail(pending));
  backend->bundleAnswers.push(FakeAnswer<ClientRuntimeBundleResponse>::fail(pending));
  // An error snapshot from the host closes the first connect's reconciliation, so its polls do not
  // run into the second attempt.
  bridge->getSnapshotAnswers.setDefault(
      FakeAnswer<TunnelSnapshot>::value(serverSnap(TunnelPhase::error)));
  clock.advance(250ms);  // the first connect's reconciliation ends on a final phase
  connect(plain());
  clock.advance(1500ms);
  // Two requests from the first connect and two from the second. A third try would make this five,
  // so it also proves that the retry happens once per connect.
  EXPECT_EQ(backend->bundleRequests.size(), 4u);
  EXPECT_EQ(controller->connectTelemetry().outcome,
            std::optional<QString>(QStringLiteral("runtime_bundle_fetch_failed")));
}

TEST_F(TunnelConnectTest, ASmartBundleDeclaredUnavailableIsUsedOnWindowsAndReplacedOnAndroid) {
  struct Case {
    const char* platform;
    std::size_t requests;
    const char* hostMode;
  };
  for (const Case c : {Case{"windows", 1, "smart_tunnel"}, Case{"android", 2, "full_tunnel"}}) {
    SCOPED_TRACE(c.platform);
    // gtest runs the fixture's set-up once per test, so the loop repeats the pair by hand to get a
    // new controller for each platform. On the first pass there is no container yet.
    TearDown();
    SetUp();
    // Members outlive the manual reset, so the request count and unused answers would carry over.
    // On Windows the full bundle queued below is not fetched and would otherwise be served first
    // in the Android round.
    backend = std::make_shared<network::testing::FakeControlPlaneClient>(&clock);
    bridge->connectTexts.clear();
    platformLabel = QString::fromLatin1(c.platform);
    start();
    auto smart = bundleJson("xray-native.json");
    smart["routing"]["mode"] = "smart_tunnel";
    smart["routing"]["domestic_domain_suffixes"] = {"example.test"};
    // The bundle is smart by mode but says that smart routing cannot be had. That reason is what
    // makes Android ask again, this time for the full tunnel.
    smart["routing"]["unavailable_reason"] = "territory_not_supported";
    auto full = bundleJson("xray-native.json");
    full["routing"]["mode"] = "full_tunnel";
    answerBundle(text(smart));
    answerBundle(text(full));
    // The Xray fixture names a different server from the AmneziaWG one, so the id is read from the
    // bundle and the request fits what comes back.
    auto request =
        plain(kXray, QString::fromStdString(smart["server"]["server_id"].get<std::string>()));
    request.routingMode = RoutingMode::smartTunnel;
    connect(request);
    // One request on Windows, which uses the smart bundle as it is, and two on Android, where the
    // last one asks for "full_tunnel".
    ASSERT_EQ(backend->bundleRequests.size(), c.requests);
    EXPECT_EQ(backend->bundleRequests.back().routingMode, QString::fromLatin1(c.hostMode));
    ASSERT_EQ(bridge->connectTexts.size(), 1);
    EXPECT_EQ(value().routingMode(), std::optional<QString>(QString::fromLatin1(c.hostMode)));
  }
}

// ---------------------------------------------------------------------------
// The envelope of a signed smart bundle

TEST_F(TunnelConnectTest, ASignedSmartBundleCarriesTheVerifiedAssetAndTheStoredSettings) {
  // LAN access and the site rules come from the stored settings.
  auto rules = runtime::LocalSiteRules::fromText(QStringLiteral("site.example"),
                                                 runtime::LocalSiteRulesMode::exceptions);
  ASSERT_TRUE(rules.has_value());
  // Replaced before `start`, which hands the pointer to the container. The new repository reads
  // from the same vault, so the settings written below reach the controller by the stored road.
  settingsRepo = std::make_shared<settings::testing::FakeSettingsRepository>(vault);
  settingsRepo->readsVault = true;
  storage->values[QStringLiteral("qm_allow_lan_access")] = QStringLiteral("true");
  storage->values[QStringLiteral("qm_local_site_rules")] = QString::fromStdString(
      Json{{"schema_version", 1}, {"local_site_rules", rules->toJson()}}.dump());
  start();
  auto j = bundleJson("smart-awg.json");
  j["routing"]["domestic_domain_suffixes"] = {"example.test"};
  j["routing"]["geo_assets"] = geoAssets();
  j["authenticity"] = {{"key_id", "dev"}, {"signature", "c2ln"}};
  const auto parsed = runtimeConfigFromBundleJson(text(j));
  ASSERT_TRUE(parsed) << parsed.error().text();
  // Confirms that the hand-written asset block counts as ready, so a missing asset in the envelope
  // could not be blamed on the fixture.
  ASSERT_TRUE(parsed->routing().geoAssets().isDownloadLaunchReady());
  const QString bundle = text(j);
  answerBundle(bundle);
  catalog::RoutingAssetPrepareResult prepared;
  // The preparation is scripted, so none of these values has to match a real file. The path need
  // not exist either, since the fake host takes the envelope as text.
  prepared.status = catalog::RoutingAssetPrepareStatus::currentCached;
  prepared.assetSetId = QStringLiteral("geo-1");
  prepared.version = 3;
  prepared.sha256 = QStringLiteral("ab");
  prepared.filePath = QStringLiteral("/tmp/none");
  prepared.rules = catalog::RoutingAssetRules{.domainSuffixes = {QStringLiteral("example.test")}};
  assets->prepareAnswers.setDefault(
      FakeAnswer<catalog::RoutingAssetPrepareResult>::value(prepared));
  // The host has to announce this capability for smart routing over AmneziaWG, and the controller
  // learns of it from the exported diagnostics.
  bridge->exportDiagnosticsAnswers.setDefault(
      FakeAnswer<QString>::value(QStringLiteral(R"({"host_capabilities":["awg_smart_core_v1"]})")));
  auto request = plain();
  request.routingMode = RoutingMode::smartTunnel;
  connect(request);
  ASSERT_EQ(bridge->connectTexts.size(), 1) << logs.back().toStdString();
  const auto envelope = handoff();
  // The asset and the rules are added beside the bundle and not inside it: the signed text has to
  // stay byte for byte the same.
  EXPECT_EQ(QString::fromStdString(envelope["runtime_bundle_json"].get<std::string>()), bundle);
  EXPECT_EQ(envelope["local_site_rules"], rules->toJson());
  // LAN access goes to the backend as a part of the request, while the site rules travel to the
  // host in the envelope.
  EXPECT_TRUE(backend->bundleRequests.back().allowLan);
  EXPECT_FALSE(envelope.contains("local_app_rules"));
  EXPECT_TRUE(envelope.contains("rkn_stealth_exception_hosts"));
  ASSERT_TRUE(envelope.contains("verified_routing_asset"));
  EXPECT_EQ(envelope["verified_routing_asset"]["source"], "currentCached");
  // The repository was asked for the asset as a required one, so a failed preparation would not be
  // a mere loss of comfort.
  EXPECT_EQ(assets->requiredFlags.front(), true);
}

// A smart AmneziaWG connect while the tunnel service is stopped cannot learn
// what the host runs: it ends as the stopped service, not as a full tunnel.
// Once the service answers again, the next connect reads the host anew and
// asks for the smart bundle.
TEST_F(TunnelConnectTest, AnUnreadableHostIsReadAgainAndItsSmartCoreIsUsedOnceItAnswers) {
  const auto stopped = [] {
    return tunnel_api::HostApiError(QStringLiteral("service_unavailable"),
                                    QStringLiteral("pipe was not found"));
  };
  // Both questions to the host fail, as they would with the service down. Defaults are used so
  // that a repeated question gets the same answer.
  bridge->exportDiagnosticsAnswers.setDefault(FakeAnswer<QString>::fail(stopped()));
  bridge->awgKeyAnswers.setDefault(FakeAnswer<QString>::fail(stopped()));
  start();
  auto request = plain();
  request.routingMode = RoutingMode::smartTunnel;
  connect(request);
  EXPECT_EQ(value().phase(), TunnelPhase::error);
  EXPECT_EQ(value().rawLastErrorCode(),
            std::optional<QString>(QStringLiteral("service_unavailable")));
  // No request went out, which shows that the controller did not settle for a full-tunnel bundle
  // when it could not learn the host's capabilities.
  EXPECT_TRUE(backend->bundleRequests.empty());

  bridge->exportDiagnosticsAnswers.setDefault(
      FakeAnswer<QString>::value(QStringLiteral(R"({"host_capabilities":["awg_smart_core_v1"]})")));
  bridge->awgKeyAnswers.setDefault(FakeAnswer<QString>::value(kAwgKey));
  // The same request on the same controller: the failed reading must not have been remembered as a
  // missing capability, or this would ask for the wrong mode.
  connect(request);
  ASSERT_EQ(backend->bundleRequests.size(), 1u);
  EXPECT_EQ(backend->bundleRequests.back().routingMode, QStringLiteral("smart_tunnel"));
}

// ---------------------------------------------------------------------------
// The Apple-only pieces on this system

TEST_F(TunnelConnectTest, TheAppleHooksAreInertAndTheCachedRecoveryIsUnavailable) {
  auto xray = serverSnap(TunnelPhase::connected, kServer, kXray);
  // The proof depends on platform and protocol together. The label is trimmed and compared without
  // regard to case, so " macOS " counts, and an AmneziaWG tunnel does not need the proof even on
  // iOS.
  EXPECT_FALSE(requiresAppleXrayHttpsProof(xray, QStringLiteral("windows")));
  EXPECT_TRUE(requiresAppleXrayHttpsProof(xray, QStringLiteral(" macOS ")));
  EXPECT_FALSE(
      requiresAppleXrayHttpsProof(serverSnap(TunnelPhase::connected), QStringLiteral("ios")));
  EXPECT_FALSE(hasAppleXrayRouteAndDnsProof(xray));
  EXPECT_FALSE(tunnelHttpProxyEnabled());

  // The tunnel is up before the recovery is asked for, so the checks at the end can show that its
  // refusal left the tunnel alone.
  start(xray);
  const auto done = run(controller->reconnectCachedMacosInitialRuntime(
      QStringLiteral("local_engine_tun_readiness"), QStringLiteral("tun_not_ready"), std::nullopt));
  ASSERT_TRUE(done.isCompleted());
  const auto error = errorOfResult(done);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(errorText(error),
            QStringLiteral("StateError: macos_initial_recovery_cache_unavailable"));
  const auto last = controller->stateTraceStatus().events.back();
  // The proof failure is put in the trace even though the recovery then ends in an error, so the
  // reason for the request is not lost.
  EXPECT_EQ(last.source, QStringLiteral("macos_initial_runtime_proof_failure"));
  ASSERT_TRUE(last.recoveryProof.has_value());
  EXPECT_EQ(last.recoveryProof->value(QStringLiteral("retry_mode")),
            QStringLiteral("native_cached_runtime_only"));
  EXPECT_TRUE(logged(QStringLiteral("[MACOS-RUNTIME-RECOVERY] {")));
  EXPECT_EQ(value().phase(), TunnelPhase::connected);
  // The recovery fails before it reaches the host. `start` cleared the earlier calls, so an empty
  // list covers everything since.
  EXPECT_TRUE(bridge->calls.isEmpty());
}

// ---------------------------------------------------------------------------
// Private profile

private_servers::PrivateServerProfile profile(const QString& id = QStringLiteral("home-1")) {
  // The id is the part the tests vary: it becomes the server id with a "private:" prefix, so
  // "home-1" is shown as "private:home-1".
  private_servers::PrivateServerProfile p;
  p.id = id;
  p.name = QStringLiteral("Home");
  p.protocolWireName = QStringLiteral("wireguard");
  p.endpoint = {QStringLiteral("203.0.113.5"), 51820};
  p.config = Json{{"server_name", "home.example"}};
  return p;
}

TEST_F(TunnelConnectTest, APrivateProfileConnectHandsTheHostAThreeKeyEnvelope) {
  start();
  const auto yes = []() -> QCoro::Task<bool> { co_return true; };
  // The second-to-last argument is the admission hook and the last one the start time, taken from
  // virtual time like the other dates here.
  const auto answer = run(controller->connectPrivateProfile(profile(), false, yes, clock.nowUtc()));
  ASSERT_TRUE(answer.isCompleted());
  EXPECT_TRUE(valueOfResult(answer));
  const auto envelope = handoff();
  // Schema, start time and bundle text, and nothing else: the kill switch, the proof requirements
  // and the domain lists of a managed connect are absent.
  EXPECT_EQ(envelope.size(), 3u);
  EXPECT_EQ(envelope["schema"], kHostHandoffSchema);
  EXPECT_TRUE(envelope.contains("_quellmark_client_connect_started_at_ms"));
  // The profile travels in the same field as a managed bundle, so the inner schema is what tells
  // the two apart.
  const auto inner = Json::parse(envelope["runtime_bundle_json"].get<std::string>());
  EXPECT_EQ(inner["schema"], "quellmark.private-profile.v1");
  EXPECT_EQ(value().phase(), TunnelPhase::startingHost);
  EXPECT_EQ(value().serverId(), std::optional<QString>(QStringLiteral("private:home-1")));
  EXPECT_EQ(value().routingMode(), std::optional<QString>(QStringLiteral("private_profile")));
}

TEST_F(TunnelConnectTest, APrivateProfileNotAdmittedOrWithABadIdChangesNothing) {
  start();
  // Taken before the refusal, so the later comparison shows that a connect that was not admitted
  // did not even begin an operation.
  const auto generation = controller->operationGeneration();
  const auto no = []() -> QCoro::Task<bool> { co_return false; };
  const auto refused = run(controller->connectPrivateProfile(profile(), false, no, clock.nowUtc()));
  EXPECT_FALSE(valueOfResult(refused));
  EXPECT_TRUE(published.empty());
  EXPECT_EQ(controller->operationGeneration(), generation);

  const auto yes = []() -> QCoro::Task<bool> { co_return true; };
  // The space makes the id invalid. This ends in an error and not in false, so a caller can tell a
  // broken profile from a refused admission.
  const auto bad = run(controller->connectPrivateProfile(profile(QStringLiteral("home 1")), false,
                                                         yes, clock.nowUtc()));
  ASSERT_TRUE(bad.isCompleted());
  EXPECT_NE(errorOfResult(bad), nullptr);
  EXPECT_TRUE(published.empty());
  EXPECT_EQ(bridge->count(QStringLiteral("connect")), 0);
}

// ---------------------------------------------------------------------------
// Active runtime refresh

class RuntimeRefreshTest : public TunnelConnectTest {
 protected:
  // A bundle due for refresh in `dueIn` and expiring in `expiresIn`.
  QString refreshingBundle(std::chrono::seconds dueIn, std::chrono::seconds expiresIn,
                           const char* name = "amneziawg.json") {
    // Both times are counted from the moment of the call, and the bundle goes stale exactly when
    // it expires. The retry delay of 300 seconds is the figure a refused refresh is later checked
    // against.
    auto j = bundleFixture(name);
    const auto now = clock.nowUtc();
    j["issued_at"] = iso(now - 1h);
    j["expires_at"] = iso(now + expiresIn);
    j["refresh"] = {{"strategy", "safe_boundary"},
                    {"recommended_after", iso(now + dueIn)},
                    {"recommended_interval_sec", 3600},
                    {"retry_after_sec", 300},
                    {"stale_after", iso(now + expiresIn)}};
    return text(j);
  }

  // Connects so that the host holds a lease of `bundle`, and reports connected.
  void connectWithLease(const QString& bundle) {
    start();
    answerBundle(bundle);
    connect(plain());
    ASSERT_TRUE(controller->activeRuntimeRefreshLease().has_value());
    // The host keeps reporting the tunnel up (statistics polls included).
    bridge->getSnapshotAnswers.setDefault(
        FakeAnswer<TunnelSnapshot>::value(serverSnap(TunnelPhase::connected)));
    clock.advance(250ms);
    ASSERT_EQ(value().phase(), TunnelPhase::connected);
    // Forgets the connect and the polls of the set-up, so a test counts only the host calls and
    // log lines of the refresh.
    bridge->calls.clear();
    logs.clear();
  }
  // Moves time on and forgets the statistics polls on the way.
  void advancePast(std::chrono::milliseconds by) {
    // Used to reach the due time. With a bundle due in one hour, moving on by one hour makes the
    // next check attempt a refresh.
    clock.advance(by);
    bridge->calls.clear();
  }
};

TEST_F(RuntimeRefreshTest, NotDueAnswersFalseAndOnlyRecordsTheCheck) {
  // Due in two hours, with a quarter of a second passed since. The check is recorded but no
  // attempt is, and the host is not asked.
  connectWithLease(refreshingBundle(2h, 10h));
  const auto r = run(controller->refreshActiveRuntimeIfDue(QStringLiteral("foreground_periodic")));
  EXPECT_FALSE(valueOfResult(r));
  const auto status = controller->runtimeRefreshStatus();
  EXPECT_TRUE(status.lastCheckedAt.has_value());
  EXPECT_EQ(status.lastSource, std::optional<QString>(QStringLiteral("foreground_periodic")));
  EXPECT_FALSE(status.lastAttemptedAt.has_value());
  EXPECT_FALSE(status.retryAfter.has_value());
  EXPECT_TRUE(bridge->calls.isEmpty());
}

TEST_F(RuntimeRefreshTest, AnotherServerOnTheHostSetsRetryAfterWithoutAConnect) {
  connectWithLease(refreshingBundle(1h, 10h));
  advancePast(1h);
  // Pushed on top of the default from the set-up, so the next read alone sees another server. The
  // refresh reads the host first because a new bundle for the lease's server must not replace a
  // tunnel to a different one.
  bridge->getSnapshotAnswers.push(FakeAnswer<TunnelSnapshot>::value(
      serverSnap(TunnelPhase::connected, QStringLiteral("se-sto-04"))));
  const auto r = run(controller->refreshActiveRuntimeIfDue(QStringLiteral("app_resumed")));
  EXPECT_FALSE(valueOfResult(r));
  EXPECT_EQ(bridge->count(QStringLiteral("connect")), 0);
  const auto status = controller->runtimeRefreshStatus();
  EXPECT_EQ(status.lastFailureType,
            std::optional<QString>(QStringLiteral("runtime_identity_mismatch")));
  // The 300 seconds come from the bundle's `retry_after_sec`, counted from now, as the clock has
  // not moved since the attempt.
  EXPECT_EQ(status.retryAfter, std::optional<UtcMicros>(clock.nowUtc() + 300s));
  EXPECT_TRUE(
      logged(QStringLiteral("Runtime refresh skipped because active host identity no longer "
                            "matches the refresh lease (source=app_resumed, retryAt=")));
  // Before the retry time nothing is tried.
  const auto again = run(controller->refreshActiveRuntimeIfDue(QStringLiteral("app_resumed")));
  EXPECT_FALSE(valueOfResult(again));
  // One read for two calls: the second stopped at the retry time before it got to the host.
  EXPECT_EQ(bridge->count(QStringLiteral("getSnapshot")), 1);
}

TEST_F(RuntimeRefreshTest, ARefusedRescueIsRetriedOnceWithoutIt) {
  connectWithLease(refreshingBundle(1h, 10h));
  advancePast(1h);
  // Make the lease's rescue xhttp by hand, as a failover onto a rescue would.
  auto lease = *controller->activeRuntimeRefreshLease();
  lease.transportRescue = QStringLiteral("xhttp");
  controller->setActiveRuntimeRefreshLease(lease);
  // The catalogue cannot grant a rescue for AmneziaWG: the format error of the gate.
  answerBundle(refreshingBundle(2h, 10h));
  const auto r = run(controller->refreshActiveRuntimeIfDue(QStringLiteral("foreground_periodic")));
  clock.flush();
  ASSERT_TRUE(r.isCompleted());
  // One request from the first connect and one from the refresh. The try with the rescue was
  // turned down before it reached the backend, so a single queued bundle is enough.
  EXPECT_EQ(backend->bundleRequests.size(), 2u);
  EXPECT_EQ(backend->bundleRequests.back().transportRescue, std::nullopt);
}

TEST_F(RuntimeRefreshTest, TwoCallersShareOneRefreshAndOneConnect) {
  connectWithLease(refreshingBundle(1h, 10h));
  advancePast(1h);
  // The delay of 100 ms keeps the first refresh waiting on the backend while the second caller
  // arrives; with an immediate answer the two would simply run one after the other.
  backend->bundleAnswers.push(FakeAnswer<ClientRuntimeBundleResponse>::value(
      ClientRuntimeBundleResponse(refreshingBundle(2h, 10h)), 100ms));
  const auto first =
      run(controller->refreshActiveRuntimeIfDue(QStringLiteral("foreground_periodic")));
  const auto second = run(controller->refreshActiveRuntimeIfDue(QStringLiteral("app_resumed")));
  // Time has not moved since the first call, so both callers are now waiting on the same fetch.
  EXPECT_TRUE(controller->runtimeRefreshStatus().inFlight);
  clock.advance(100ms);
  ASSERT_TRUE(first.isCompleted());
  ASSERT_TRUE(second.isCompleted());
  EXPECT_TRUE(valueOfResult(first));
  EXPECT_TRUE(valueOfResult(second));
  // The set-up's own connect was cleared from the list, so the one counted here is the connect the
  // two callers share.
  EXPECT_EQ(bridge->count(QStringLiteral("connect")), 1);
  EXPECT_EQ(backend->bundleRequests.size(), 2u);  // the first connect's and the refresh's
}

}  // namespace
}  // namespace qm::client::vpn
