// What the coordinator does around a connect, on its shared fixture (the
// scripted controller, the fake host bridge, virtual time): the early-drop
// observation and its diagnosis reports, arming after a manual success, and
// the candidate walk wired to real attempts (its total budget and the
// rescue flag the home screen watches).

#include <gtest/gtest.h>

#include <QRegularExpression>

#include "client/app/features/onboarding/data/client_onboarding_state.hpp"
#include "client/app/features/vpn/application/connection_observation.hpp"
#include "client/app/features/vpn/application/tests/coordinator_fixture.hpp"
#include "client/tunnel_api/host_api_error.hpp"

namespace qm::client::vpn {
namespace {

using namespace std::chrono_literals;
using diagnostics::NetworkDiagnosisAttempt;
using diagnostics::NetworkDiagnosisCandidateClass;
using diagnostics::NetworkDiagnosisConnectionStage;
using diagnostics::NetworkDiagnosisEarlyDisconnectOutcome;
using diagnostics::NetworkDiagnosisStageResult;
using runtime::RoutingMode;
using testing::CoordinatorFixture;
using testing::CoordinatorHarness;
using testing::FakeAnswer;
using testing::phaseSnapshot;

using ConnectionObservationTest = CoordinatorFixture;

// Keeps only the reports of the early-stability stage, in the order they were made. The same
// reporter also receives reports of other stages, such as the one for a failed attempt, and those
// must not count as an ended observation.
std::vector<NetworkDiagnosisAttempt> earlyStabilityReports(const CoordinatorHarness& h) {
  std::vector<NetworkDiagnosisAttempt> out;
  for (const auto& a : h.reporter->attempts()) {
    if (a.stage == NetworkDiagnosisConnectionStage::earlySessionStability) out.push_back(a);
  }
  return out;
}

// Tells a key that was never written (an empty optional) from one that holds "false"; the arming
// cases depend on that difference. The lookup uses find, so asking for a missing key does not
// create it.
std::optional<QString> vaultValue(const CoordinatorHarness& h, const char* key) {
  const auto it = h.vault->values.find(QString::fromLatin1(key));
  return it == h.vault->values.end() ? std::nullopt : std::optional<QString>(it->second);
}

TEST_F(ConnectionObservationTest, DropsAreClassifiedByTheTimeSinceConnecting) {
  struct Case {
    const char* name;
    // Empty means that no drop is sent, so only the end of the observation window can produce the
    // report.
    std::optional<std::chrono::milliseconds> dropAfter;
    NetworkDiagnosisEarlyDisconnectOutcome outcome;
    NetworkDiagnosisStageResult result;
  };
  // The limit between the outcomes is 30 s: a drop at 10 s is below it and counts as failed, while
  // one at 5 min (300 s) is above it and counts as a success although the tunnel did go down.
  for (const Case& c : {
           Case{"drop after 10 s", 10s, NetworkDiagnosisEarlyDisconnectOutcome::within30s,
                NetworkDiagnosisStageResult::failed},
           Case{"drop after 5 min", 5min, NetworkDiagnosisEarlyDisconnectOutcome::after30s,
                NetworkDiagnosisStageResult::success},
           Case{"up for the whole window", std::nullopt,
                NetworkDiagnosisEarlyDisconnectOutcome::notObserved,
                NetworkDiagnosisStageResult::success},
       }) {
    SCOPED_TRACE(c.name);
    // Each case needs its own harness: the reporter collects attempts and virtual time only moves
    // forward, so a shared one would carry an earlier case's report and elapsed time into the
    // next.
    CoordinatorHarness h;
    h.start();
    auto connecting = h.begin(h.coordinator->connect());
    h.clock.flush();
    ASSERT_EQ(h.outcomeOf(connecting), "ok");
    EXPECT_TRUE(earlyStabilityReports(h).empty());

    if (c.dropAfter) {
      h.clock.advance(*c.dropAfter);
      // Transient phases do not end the observation.
      h.bridge->emitSnapshot(phaseSnapshot(TunnelPhase::reconnecting));
      h.bridge->emitSnapshot(phaseSnapshot(TunnelPhase::degraded));
      EXPECT_TRUE(earlyStabilityReports(h).empty());
      // This phase ends the observation. The check just before it shows that the report comes from
      // idle and not from reconnecting or degraded.
      h.bridge->emitSnapshot(phaseSnapshot(TunnelPhase::idle));
    } else {
      // The window is 1800 s, or 30 min, and is checked from both sides: nothing is reported at
      // 1799 s, and one second later the report is there without any snapshot having been sent.
      h.clock.advance(1799s);
      EXPECT_TRUE(earlyStabilityReports(h).empty());
      h.clock.advance(1s);
    }

    const auto reports = earlyStabilityReports(h);
    // The size is asserted, not just expected, because the lines below index the first element,
    // which must not be read from an empty list.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].earlyDisconnectOutcome, c.outcome);
    EXPECT_EQ(reports[0].stageResult, c.result);
    EXPECT_TRUE(reports[0].connected);
    EXPECT_EQ(reports[0].candidateClass, NetworkDiagnosisCandidateClass::primary);
    EXPECT_EQ(reports[0].targetServerId, testing::kServer);
    // Ended: nothing more is reported later.
    h.bridge->emitSnapshot(phaseSnapshot(TunnelPhase::idle));
    // 31 min is longer than the whole window, so a window timer left running after a drop would
    // fire here and add a second report.
    h.clock.advance(31min);
    EXPECT_EQ(earlyStabilityReports(h).size(), 1u);
  }
}

// Two successful connects leave only one observation. The reconnect drops the first one without a
// report, so the later error is counted once, against the tunnel that is really up.
TEST_F(ConnectionObservationTest, ANewerConnectedAttemptReplacesThePendingOne) {
  start();
  auto first = begin(coordinator->connect());
  clock.flush();
  clock.advance(1min);
  auto second = begin(coordinator->reconnect());
  clock.flush();
  ASSERT_EQ(outcomeOf(first), "ok");
  ASSERT_EQ(outcomeOf(second), "ok");
  clock.advance(10s);
  // An error ends the observation just as idle does. At this moment the first tunnel would be 60 +
  // 10 = 70 s old, which would give after30s, so the outcome shows which start time was used.
  bridge->emitSnapshot(phaseSnapshot(TunnelPhase::error));

  const auto reports = earlyStabilityReports(*this);
  ASSERT_EQ(reports.size(), 1u);
  // Measured from the newer tunnel: 10 s, not 70 s.
  EXPECT_EQ(reports[0].earlyDisconnectOutcome, NetworkDiagnosisEarlyDisconnectOutcome::within30s);
  clock.advance(31min);
  EXPECT_EQ(earlyStabilityReports(*this).size(), 1u);
}

TEST_F(ConnectionObservationTest, FailedAttemptIsReportedAtOnceAsNotConnected) {
  start();
  // The scripted answer is taken after admission and throws before the controller brings a tunnel
  // up, so no connected snapshot appears and there is nothing to observe for stability.
  tunnelControl->connectAnswers.push(
      FakeAnswer<void>::fail(StateError(QStringLiteral("host refused"))));
  auto connecting = begin(coordinator->connect());
  clock.flush();
  ASSERT_TRUE(connecting.isCompleted());
  // The unfiltered list is used on purpose: the failed attempt must make exactly one report of any
  // stage, so a stability report beside it would also break this check.
  ASSERT_EQ(reporter->attempts().size(), 1u);
  const auto& a = reporter->attempts()[0];
  EXPECT_FALSE(a.connected);
  EXPECT_EQ(a.earlyDisconnectOutcome, NetworkDiagnosisEarlyDisconnectOutcome::notConnected);
  EXPECT_EQ(a.stageResult, NetworkDiagnosisStageResult::failed);
  EXPECT_EQ(a.stage, NetworkDiagnosisConnectionStage::localEngineTunReadiness);
  // The scripted controller returns empty connect telemetry, and the report must say so with an
  // explicit false instead of leaving the key out: a missing key would give an invalid QVariant,
  // which does not equal false.
  EXPECT_EQ(a.connectTelemetry.value(QStringLiteral("has_attempt")), QVariant(false));
  // A single target: the access network is not read.
  EXPECT_EQ(bridge->count(QStringLiteral("exportDiagnostics")), 0);
}

TEST_F(ConnectionObservationTest, ManualSuccessArmsOnlyWithThePreferenceOn) {
  struct Case {
    const char* name;
    VpnConnectInitiator initiator;
    // Empty leaves the key out of the vault, and a manual success then still arms. A missing
    // preference therefore counts as on, and only a stored "false" turns arming off.
    std::optional<QString> preference;
    // Empty means that the key must not be written at all. That differs from "false", which the
    // manual connect with the preference off leaves behind.
    std::optional<QString> armed;
    bool firstConnectMarked;
  };
  for (const Case& c : {
           Case{"manual, preference on", VpnConnectInitiator::manual, std::nullopt,
                QStringLiteral("true"), true},
           // Armed first, then cleared ("disabled or unreadable preference").
           Case{"manual, preference off", VpnConnectInitiator::manual, QStringLiteral("false"),
                QStringLiteral("false"), false},
           Case{"automatic", VpnConnectInitiator::autoConnect, std::nullopt, std::nullopt, false},
           Case{"reconnect", VpnConnectInitiator::reconnect, std::nullopt, std::nullopt, false},
       }) {
    SCOPED_TRACE(c.name);
    CoordinatorHarness h;
    if (c.preference)
      h.vault->values[QString::fromLatin1(settings::kAutoConnectKey)] = *c.preference;
    // The onboarding repository is built over the harness's own vault so that the first-connect
    // mark can be read back there. It has to be added before start(), which moves the overrides
    // into the container.
    h.overrides.push_back(session::clientOnboardingStateRepositoryProvider.overrideWithValue(
        std::make_shared<session::ClientOnboardingStateRepository>(h.vault)));
    h.start();
    VpnConnectOptions options;
    options.initiator = c.initiator;
    if (c.initiator == VpnConnectInitiator::autoConnect) {
      options.autoConnectAdmission = []() -> QCoro::Task<bool> { co_return true; };
    }
    auto connecting = h.begin(h.coordinator->connect(options));
    h.clock.advance(1s);
    ASSERT_EQ(h.outcomeOf(connecting), "ok");

    EXPECT_EQ(vaultValue(h, settings::kAutoConnectArmedKey), c.armed);
    // Only the presence of the mark is compared, not its value. A success with the preference off
    // leaves no mark, and neither does an automatic connect or a reconnect.
    EXPECT_EQ(vaultValue(h, session::kFirstRealConnectCompletedKey).has_value(),
              c.firstConnectMarked);
  }
}

TEST_F(ConnectionObservationTest, CandidateResolutionRefusesWhatCannotConnect) {
  using subscription::SubscriptionRefreshResult;
  using subscription::SubscriptionSnapshot;
  const SubscriptionRefreshResult refused{SubscriptionSnapshot{
      .verified = true, .status = subscription::SubscriptionStatus::expired, .canConnect = false}};
  struct Case {
    const char* name;
    std::function<void(CoordinatorHarness&)> arrange;
    // The text that outcomeOf gives: the exception's type name, a colon and its message, or "ok".
    // A change to either the type or the wording fails the case.
    std::string outcome;
    // How often the session must be refreshed during the connect. A refused subscription leads to
    // one refresh and a second check; the platform and session refusals come without one.
    int sessionRefreshes;
  };
  const std::vector<Case> cases = {
      {"unsupported platform",
       [](CoordinatorHarness& h) {
         h.overrides.push_back(
             platform::clientPlatformProvider.overrideWithValue(QStringLiteral("plan9")));
       },
       "StateError: Unsupported VPN client platform: plan9", 0},
      {"no session",
       [](CoordinatorHarness& h) {
         session::SessionState signedOut;
         h.sessions->currentAnswers.setDefault(
             FakeAnswer<std::optional<session::SessionState>>::value(signedOut));
       },
       "SessionExpiredException: No authenticated session", 0},
      {"subscription refuses twice",
       [&](CoordinatorHarness& h) {
         // A default answer serves every request, so the check after the session refresh is
         // refused as well and the connect fails.
         h.subscriptions->answers.setDefault(FakeAnswer<SubscriptionRefreshResult>::value(refused));
       },
       "SubscriptionBlockedException: Subscription does not allow connection", 1},
      {"subscription recovers after a session refresh",
       [&](CoordinatorHarness& h) {
         // A pushed answer is used once. The first check is refused, the one after the session
         // refresh gets the fake's ordinary answer, and the connect goes through.
         h.subscriptions->answers.push(FakeAnswer<SubscriptionRefreshResult>::value(refused));
       },
       "ok", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorHarness h;
    // The arrangement has to come before start(): overrides added later would not reach the
    // container. They are placed after the fixture's own, which is how "plan9" replaces "windows".
    c.arrange(h);
    h.start();
    auto connecting = h.begin(h.coordinator->connect());
    h.clock.advance(1s);
    EXPECT_EQ(h.outcomeOf(connecting), c.outcome);
    EXPECT_EQ(h.sessions->refreshes, c.sessionRefreshes);
    // The controller logs "connect:<server>" on entry, before admission, so a count of 0 shows
    // that the refusal came before the controller was called at all. The count matches the whole
    // word before the colon and leaves out connectPrivateProfile.
    EXPECT_EQ(h.tunnelControl->count(QStringLiteral("connect")), c.outcome == "ok" ? 1 : 0);
  }
}

// The tunnel service stopped before the first connect: what the host can run
// is unknown until it answers. The connect goes to the chosen country on the
// lane it offers and fails as the service does, the stored routing mode
// stays; once the service answers again, the same choice connects as chosen.
TEST_F(ConnectionObservationTest, AStoppedServiceHidesNothingOfTheHostsAbilitiesFromLaterConnects) {
  struct Case {
    const char* name;
    const char* country;
    const char* preference;
    QString server;
  };
  const Case cases[] = {
      {"Latvia, automatic", "LV", "automatic", QStringLiteral("lv-1")},
      {"Finland, fast", "FI", "fast", QStringLiteral("fi-1")},
  };
  const auto stopped = FakeAnswer<QString>::fail(tunnel_api::HostApiError(
      QStringLiteral("service_unavailable"), QStringLiteral("pipe was not found")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorHarness h;
    h.answerCatalogue(nlohmann::ordered_json::parse(R"([
        {"id": "de-1", "display_name": "Frankfurt", "country_code": "de", "city": "Frankfurt",
         "protocols": ["xray.reality"]},
        {"id": "lv-1", "display_name": "Riga", "country_code": "lv", "city": "Riga",
         "protocols": ["amneziawg"], "capabilities": {"awg_smart_core_v1_windows": true}},
        {"id": "fi-1", "display_name": "Helsinki", "country_code": "fi", "city": "Helsinki",
         "protocols": ["amneziawg"], "capabilities": {"awg_smart_core_v1_windows": true}}])"));
    // The country is stored in upper case while the catalogue gives it in lower case, so the
    // expected server is reached only if the comparison ignores case: "LV" has to find lv-1.
    h.vault->values[QString::fromLatin1(catalog::kSelectedCountryCodeKey)] =
        QString::fromLatin1(c.country);
    h.vault->values[QString::fromLatin1(catalog::kSelectedTransportModeKey)] =
        QString::fromLatin1(c.preference);
    h.vault->values[QString::fromLatin1(catalog::kProtocolPreferenceMigratedKey)] =
        QStringLiteral("1");
    h.settingsRepo->snapshot.routingMode = RoutingMode::smartTunnel;
    // Must be set before start(). Otherwise the fixture supplies an empty capability set and the
    // failing diagnostics export below would have no part in what the host is thought to support.
    h.readsHostCapabilities = true;
    h.bridge->exportDiagnosticsAnswers.setDefault(stopped);
    // Pushed once, so only the first connect fails at the host. The diagnostics export uses a
    // default answer instead and keeps failing until the test replaces it.
    h.tunnelControl->connectAnswers.push(FakeAnswer<void>::fail(tunnel_api::HostApiError(
        QStringLiteral("service_unavailable"), QStringLiteral("pipe was not found"))));
    h.start();

    auto first = h.begin(h.coordinator->connect());
    h.clock.advance(1s);
    EXPECT_NE(h.outcomeOf(first), "ok");
    // Exactly one request means that the failure did not send the connect on to another server,
    // such as de-1 with its different protocol.
    ASSERT_EQ(h.tunnelControl->connectRequests.size(), 1u);
    EXPECT_EQ(h.tunnelControl->connectRequests[0].serverId, c.server);
    EXPECT_EQ(h.tunnelControl->connectRequests[0].protocol, QStringLiteral("amneziawg"));
    EXPECT_EQ(h.settingsRepo->snapshot.routingMode, RoutingMode::smartTunnel);

    // "Fix it" started the service: it answers again.
    h.bridge->exportDiagnosticsAnswers.setDefault(FakeAnswer<QString>::value(
        QStringLiteral(R"({"host_capabilities":["awg_smart_core_v1"]})")));
    // The same coordinator and container are used again, so anything wrongly remembered from the
    // failed capability read would show up in this second request.
    auto second = h.begin(h.coordinator->connect());
    h.clock.advance(1s);
    EXPECT_EQ(h.outcomeOf(second), "ok");
    ASSERT_EQ(h.tunnelControl->connectRequests.size(), 2u);
    const ConnectRequest& again = h.tunnelControl->connectRequests[1];
    EXPECT_EQ(again.serverId, c.server);
    EXPECT_EQ(again.protocol, QStringLiteral("amneziawg"));
    EXPECT_EQ(again.routingMode, RoutingMode::smartTunnel);
    EXPECT_EQ(h.settingsRepo->snapshot.routingMode, RoutingMode::smartTunnel);
    // The choice must not be widened from the selected country to all servers. On failure the
    // whole diagnostic log is printed, since it shows which road the selection took.
    EXPECT_FALSE(h.diagLines->join(QLatin1Char('\n')).contains(QStringLiteral("global best")))
        << h.diagLines->join(QLatin1Char('\n')).toStdString();
  }
}

TEST_F(ConnectionObservationTest, OnlyAndroidAttemptsCarryAnInitialAttemptId) {
  for (const char* platformName : {"windows", "android"}) {
    SCOPED_TRACE(platformName);
    CoordinatorHarness h;
    h.overrides.push_back(
        platform::clientPlatformProvider.overrideWithValue(QString::fromLatin1(platformName)));
    h.start();
    auto connecting = h.begin(h.coordinator->connect());
    h.clock.advance(1s);
    ASSERT_EQ(h.outcomeOf(connecting), "ok");
    const auto& id = h.tunnelControl->connectRequests.back().initialAttemptId;
    if (QString::fromLatin1(platformName) == u"android") {
      // Asserted because the next line dereferences the optional. The id must then be exactly 32
      // lower-case hexadecimal digits, with nothing before or after them.
      ASSERT_TRUE(id.has_value());
      EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(*id).hasMatch());
    } else {
      EXPECT_FALSE(id.has_value());
    }
  }
}

// Three Reality servers, each with an XHTTP rescue, under the fixed (stable)
// protocol preference.
void useRealityCatalogue(CoordinatorHarness& h) {
  // The servers differ only in their id, so nothing but list order, cooldowns and remembered
  // success can decide between them. A fresh connect starts at nl-1.
  auto servers = nlohmann::ordered_json::array();
  for (const char* id : {"nl-1", "nl-2", "nl-3"}) {
    servers.push_back(nlohmann::ordered_json::parse(
        QStringLiteral(R"({"id": "%1", "display_name": "Amsterdam", "country_code": "nl",
            "city": "Amsterdam", "protocols": ["xray.reality"],
            "capabilities": {"xhttp_rescue_available": true}})")
            .arg(QString::fromLatin1(id))
            .toStdString()));
  }
  h.answerCatalogue(servers);
  h.vault->values[QString::fromLatin1(catalog::kSelectedTransportModeKey)] =
      QStringLiteral("stable");
  h.vault->values[QString::fromLatin1(catalog::kProtocolPreferenceMigratedKey)] =
      QStringLiteral("1");
}

// The budget covers the attempts together. The first uses 30 s, the rescue starts then, and the
// connect is still pending at 59 s but over by 61 s, so the rescue gets only what is left and not
// a full allowance of its own.
TEST_F(ConnectionObservationTest, BudgetRunningOutInTheSecondAttemptEndsTheConnect) {
  useRealityCatalogue(*this);
  start();
  // The first attempt fails after 30 s with a handshake time-out; the
  // second (its rescue) never finishes.
  tunnelControl->publishedSnapshot = TunnelSnapshot(
      TunnelSnapshot::Fields{.phase = TunnelPhase::error,
                             .lastErrorCode = TunnelErrorCode::handshakeTimeout,
                             .rawLastErrorCode = QStringLiteral("handshake_timeout")});
  tunnelControl->connectAnswers.push(
      FakeAnswer<void>::fail(StateError(QStringLiteral("handshake")), 30s));
  // Held by the test and left unfinished, so that only the budget can end the second attempt. It
  // is completed later to play a host that answers after the connect has given up.
  SharedResult<void> rescueConnect;
  tunnelControl->connectAnswers.push(FakeAnswer<void>::manual(rescueConnect));
  auto rescue = container->read(rescueAttemptInProgressProvider);
  std::vector<bool> rescueFlags;
  // The listener is attached before the connect starts so that no change is missed. The expected
  // list, true then false, means that the flag rises once for the rescue and is lowered again even
  // though the connect ends by time-out.
  rescue->changes().listen([&](const bool& v) { rescueFlags.push_back(v); });

  auto connecting = begin(coordinator->connect());
  clock.advance(59s);
  EXPECT_EQ(outcomeOf(connecting), "pending");
  EXPECT_TRUE(rescue->value());
  clock.advance(2s);

  EXPECT_EQ(outcomeOf(connecting),
            "_NetworkDiagnosisProofTimeoutStateError: Managed ingress failover exhausted its "
            "total attempt budget. Last failure: _ManagedIngressCandidateFailure: Managed ingress "
            "candidate failed at local_engine_tun_readiness (idle).");
  QStringList targets;
  for (const auto& r : tunnelControl->connectRequests) {
    // A request without a transport rescue is written as "tcp", so the list shows both server and
    // lane: the walk tries the rescue on nl-1 before moving to nl-2, which the spent budget no
    // longer allows.
    targets << r.serverId + QLatin1Char('|') + r.transportRescue.value_or(QStringLiteral("tcp"));
  }
  EXPECT_EQ(targets, (QStringList{"nl-1|tcp", "nl-1|xhttp"}));
  EXPECT_EQ(
      tunnelControl->count(QStringLiteral("invalidatePendingOperationsForExternalDisconnect")), 1);
  EXPECT_EQ(rescueFlags, (std::vector<bool>{true, false}));
  // The abandoned host connect ends late; nothing comes of it.
  rescueConnect.setException(std::make_exception_ptr(StateError(QStringLiteral("late"))));
  clock.flush();

  // The failed Reality ingress cools down: the next connect starts elsewhere,
  // and on a Wi-Fi network that ingress is remembered as proven.
  bridge->exportDiagnosticsAnswers.setDefault(FakeAnswer<QString>::value(
      QStringLiteral(R"({"network_monitor": {"network_class": "wifi"}})")));
  // Both scripted connect answers are used up by now, so this attempt gets the queue's default and
  // succeeds. It is also what makes nl-2 the proven ingress for the network class reported above.
  auto next = begin(coordinator->connect());
  clock.advance(1s);
  EXPECT_EQ(outcomeOf(next), "ok");
  EXPECT_EQ(tunnelControl->connectRequests.back().serverId, QStringLiteral("nl-2"));
  // With more than one target the access network is read once per connect.
  EXPECT_EQ(bridge->count(QStringLiteral("exportDiagnostics")), 2);

  // Once the cooldowns are over, the proven ingress still goes first.
  auto disconnecting = begin(coordinator->disconnect());
  clock.advance(3min);
  ASSERT_EQ(outcomeOf(disconnecting), "ok");
  // With no cooldown left, list order alone would pick nl-1 again. Getting nl-2 shows that the
  // remembered success decides, and the bridge still reports Wi-Fi, the network on which it was
  // earned.
  auto third = begin(coordinator->connect());
  clock.advance(1s);
  EXPECT_EQ(outcomeOf(third), "ok");
  EXPECT_EQ(tunnelControl->connectRequests.back().serverId, QStringLiteral("nl-2"));
}

// The person disconnects while the walk's first attempt still waits; that
// attempt then ends in a failure that would move the walk on. Wherever the
// disconnect lands (the host connect, the teardown between candidates), no
// further server is tried and the connect ends quietly with the host idle.
TEST_F(ConnectionObservationTest, ADisconnectEndsTheWalkItsPendingAttemptBelongsTo) {
  enum class Lands { duringHostConnect, duringTeardown };
  for (const Lands lands : {Lands::duringHostConnect, Lands::duringTeardown}) {
    SCOPED_TRACE(lands == Lands::duringHostConnect ? "during the host connect"
                                                   : "during the teardown");
    CoordinatorHarness h;
    useRealityCatalogue(h);
    h.start();
    h.tunnelControl->publishedSnapshot = TunnelSnapshot(
        TunnelSnapshot::Fields{.phase = TunnelPhase::error,
                               .lastErrorCode = TunnelErrorCode::handshakeTimeout,
                               .rawLastErrorCode = QStringLiteral("handshake_timeout")});
    SharedResult<void> firstAttempt;
    // Left open, like the teardown answer below, so that the test chooses when each step ends and
    // can place the disconnect exactly while the walk is waiting on it.
    h.tunnelControl->connectAnswers.push(FakeAnswer<void>::manual(firstAttempt));
    SharedResult<bool> teardown;
    h.bridge->prepareForFailoverAnswers.push(FakeAnswer<bool>::manual(teardown));

    auto connecting = h.begin(h.coordinator->connect());
    h.clock.advance(1s);
    // "hostConnect" is logged only after admission, so the attempt is now known to be waiting on
    // the host and not on an earlier check.
    ASSERT_EQ(h.tunnelControl->count(QStringLiteral("hostConnect")), 1);
    if (lands == Lands::duringTeardown) {
      // Here the attempt fails before the disconnect, and the walk goes on to prepareForFailover
      // and waits there. This earlier failure is what puts nl-1 on cooldown.
      firstAttempt.setException(std::make_exception_ptr(StateError(QStringLiteral("handshake"))));
      h.clock.flush();
      ASSERT_EQ(h.tunnelControl->count(QStringLiteral("prepareForFailover")), 1);
    }
    // The disconnect has to start before the pending step is released. In the other order the walk
    // could move on to the next server before it learns that the person wants to stop.
    auto disconnecting = h.begin(h.coordinator->disconnect());
    h.clock.flush();
    if (lands == Lands::duringHostConnect) {
      firstAttempt.setException(std::make_exception_ptr(StateError(QStringLiteral("handshake"))));
    } else {
      teardown.setValue(true);
    }
    // Leaves time for a walk that was still alive to try another server, which would then appear
    // in the request list below.
    h.clock.advance(30s);

    EXPECT_EQ(h.outcomeOf(connecting), "ok");
    EXPECT_EQ(h.outcomeOf(disconnecting), "ok");
    QStringList servers;
    for (const auto& r : h.tunnelControl->connectRequests) servers << r.serverId;
    EXPECT_EQ(servers, QStringList{QStringLiteral("nl-1")});
    EXPECT_FALSE(h.diagLines->join('\n').contains(QStringLiteral("trying the next")));
    // The connect must also have given up its place as the running one, not merely reported its
    // outcome, before the next connect is started.
    EXPECT_FALSE(h.coordinator->connectFlightRunning());

    // An attempt the disconnect cut short does not cool its server down: the
    // next connect starts there. One that had failed before it does.
    h.tunnelControl->publishedSnapshot = TunnelSnapshot::idle();
    auto next = h.begin(h.coordinator->connect());
    h.clock.advance(1s);
    EXPECT_EQ(h.outcomeOf(next), "ok");
    // If the disconnect came during the host connect, the later failure is not held against nl-1
    // and the next connect starts there. If nl-1 had already failed by itself, it is cooling down
    // and nl-2 comes first.
    EXPECT_EQ(h.tunnelControl->connectRequests.back().serverId,
              lands == Lands::duringHostConnect ? QStringLiteral("nl-1") : QStringLiteral("nl-2"));
  }
}

}  // namespace
}  // namespace qm::client::vpn
