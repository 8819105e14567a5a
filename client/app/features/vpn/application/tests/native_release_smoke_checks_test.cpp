/*
 * Checks the parts by which a native smoke run is judged, each apart from a full run: the
 * environment switches and expectations, the snapshot and traffic blockers, the echo parser, the
 * kill switch restore and the HTTPS probe. Most tests are tables whose rows spoil one thing in an
 * input that otherwise passes, so the expected code names the rule that row breaks. Thrown errors
 * reach the tables as message text, while blockers are optional strings compared as empty text
 * when there is none. The restore and probe tests run coroutines on a virtual clock, and the probe
 * also talks to a real loopback server.
 */
#include "client/app/features/vpn/application/native_release_smoke_checks.hpp"

#include <gtest/gtest.h>

#include <QSslSocket>
#include <QUrlQuery>

#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/features/vpn/application/tests/https_echo_fixture.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::vpn {
namespace {

using client::testing::runTask;
using std::chrono::seconds;
using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;
using tunnel::testing::FakeAnswer;
using Fields = TunnelSnapshot::Fields;
using testing::echoBody;
using testing::httpReply;

// Extra headers go in as raw lines, so each needs its own line ending, as in "Age: 1\r\n" below.
QByteArray reply(int status, const QByteArray& body, const QByteArray& extraHeaders = {}) {
  return httpReply(status, body, extraHeaders);
}
// The default origin is the address a successful probe returns; a null origin gives the body used
// for the missing-origin row.
QByteArray echo(const QUrlQuery& query, const char* origin = "198.51.100.7") {
  return echoBody(query, origin);
}

// The message of the StateError `f` raises, or "none".
std::string failure(const std::function<void()>& f) {
  // Other exception types pass through and fail the test, so a row cannot match by accident.
  // Returning "none" lets passing and failing rows share one table.
  try {
    f();
  } catch (const StateError& e) {
    return e.message().toStdString();
  }
  return "none";
}

// fromLatin1 copies the characters, so a pointer into a temporary string, such as
// kDigest.substr(1).c_str(), has to live only until the call returns.
QProcessEnvironment env(std::initializer_list<std::pair<const char*, const char*>> values) {
  QProcessEnvironment e;
  for (const auto& [k, v] : values) e.insert(QString::fromLatin1(k), QString::fromLatin1(v));
  return e;
}

const QString kWindows = QStringLiteral("windows");
const std::string kDigest = nativeSmokeEgressDigest(QStringLiteral("203.0.113.9")).toStdString();

TEST(NativeReleaseSmokeChecksTest, SwitchesAndSettings) {
  const auto both = env(
      {{"QUELLMARK_NATIVE_AWG_SMOKE", "windows"}, {"QUELLMARK_NATIVE_STABLE_SMOKE", "windows"}});
  // Kept in a named string because the lambdas below capture it by reference and take its c_str()
  // when they run, not when the table is built.
  const std::string upper = QString::fromStdString(kDigest).toUpper().toStdString();
  struct Case {
    const char* what;
    std::function<void()> run;
    std::string expected;
  };
  // Each row holds a call that runs in the loop below, so an exception is caught by failure()
  // there and does not break the building of the table.
  const Case cases[] = {
      {"both runners", [&] { validateNativeReleaseSmokeSelection(both, kWindows); },
       "conflicting_native_release_smoke_modes"},
      {"one runner",
       [&] {
         // One switch alone is a valid selection; the conflict needs both runners switched on for
         // the platform.
         validateNativeReleaseSmokeSelection(env({{"QUELLMARK_NATIVE_AWG_SMOKE", "windows"}}),
                                             kWindows);
       },
       "none"},
      {"http probe", [] { requireHttpsProbeUrl(QStringLiteral("http://echo.test/get")); },
       "https_probe_url_required"},
      {"user info", [] { requireHttpsProbeUrl(QStringLiteral("https://u:p@echo.test/get")); },
       "https_probe_url_required"},
      {"fragment", [] { requireHttpsProbeUrl(QStringLiteral("https://echo.test/get#x")); },
       "https_probe_url_required"},
      {"https probe", [] { requireHttpsProbeUrl(QStringLiteral("https://echo.test/get?a=1")); },
       "none"},
      {"upper-case digest accepted",
       [&] {
         readNativeStableSmokeExpectedDigests(
             env({{"QUELLMARK_NATIVE_STABLE_SMOKE_EXPECTED_IP_SHA256S", upper.c_str()}}));
       },
       "none"},
      {"63-digit digest, stable",
       [&] {
         // substr(1) drops the first of 64 digits. The 63 left are still valid hex, so the length
         // alone makes the entry unacceptable.
         readNativeStableSmokeExpectedDigests(env(
             {{"QUELLMARK_NATIVE_STABLE_SMOKE_EXPECTED_IP_SHA256S", kDigest.substr(1).c_str()}}));
       },
       "expected_production_xray_egress_hashes_required"},
      {"63-digit digest, AmneziaWG",
       [&] {
         // The address list is valid here, yet the call still fails: a malformed digest is an
         // error in itself and is not skipped in favour of the good entry.
         readNativeAwgSmokeExpectations(
             env({{"QUELLMARK_NATIVE_AWG_SMOKE_EXPECTED_IPS", "203.0.113.9"},
                  {"QUELLMARK_NATIVE_AWG_SMOKE_EXPECTED_IP_SHA256S", kDigest.substr(1).c_str()}}));
       },
       "expected_production_awg_egress_ips_required"},
      {"nothing expected, AmneziaWG",
       [] {
         // " , " splits into blank entries, which count as no expectation at all, and a run
         // without one could not judge its egress.
         readNativeAwgSmokeExpectations(env({{"QUELLMARK_NATIVE_AWG_SMOKE_EXPECTED_IPS", " , "}}));
       },
       "expected_production_awg_egress_ips_required"},
      {"bad address, AmneziaWG",
       [] {
         readNativeAwgSmokeExpectations(
             env({{"QUELLMARK_NATIVE_AWG_SMOKE_EXPECTED_IPS", "egress.test"}}));
       },
       "expected_production_awg_egress_ips_required"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.run), c.expected) << c.what;

  // Digests alone are enough, with no address list. The surrounding spaces and the empty entry
  // after the comma are dropped, and the upper-case digits still match the digest of 203.0.113.9.
  const auto expected = readNativeAwgSmokeExpectations(
      env({{"QUELLMARK_NATIVE_AWG_SMOKE_EXPECTED_IP_SHA256S", (" " + upper + " ,").c_str()}}));
  EXPECT_TRUE(expected.matches(QStringLiteral("203.0.113.9")));
  EXPECT_FALSE(expected.matches(QStringLiteral("203.0.113.10")));
  EXPECT_TRUE(nativeAwgSmokeEnabledForPlatform(both, kWindows));
  // The switch carries a platform name, so the value "windows" leaves the runner off on android.
  EXPECT_FALSE(nativeAwgSmokeEnabledForPlatform(both, QStringLiteral("android")));
  // The platform name is compared with its case: "Windows" does not switch on the windows runner.
  EXPECT_FALSE(nativeStableSmokeEnabledForPlatform(
      env({{"QUELLMARK_NATIVE_STABLE_SMOKE", "Windows"}}), kWindows));
}

// Covers the snapshot conditions for both runners, first from a ready AmneziaWG snapshot and then
// from a stable one derived from it.
TEST(NativeReleaseSmokeChecksTest, SnapshotBlockers) {
  // The run starts at 1,000 s and the check happens at 1,200 s, which leaves room for a handshake
  // that is old but still later than the start.
  const UtcMicros start{std::chrono::seconds{1'000}};
  const UtcMicros now = start + seconds{200};
  // Ready at the limit: connected at 1,001 s, just after the start, with the last handshake at
  // 1,020 s, exactly 180 s before the check. The row with 181 s shows that one second more is
  // refused.
  const Fields ready{.phase = TunnelPhase::connected,
                     .protocol = QStringLiteral("amneziawg"),
                     .serverId = QStringLiteral("de-1"),
                     .selectedProtocol = QStringLiteral("amneziawg"),
                     .routingMode = QStringLiteral("full_tunnel"),
                     .connectedSince = start + seconds{1},
                     .lastHandshakeAt = now - seconds{180},
                     .killSwitchArmed = true};
  struct Case {
    const char* what;
    std::function<void(Fields&)> change;
    const char* blocker;
  };
  // An empty blocker stands for a ready snapshot. In the protocol row the running protocol stays
  // amneziawg and the selected one alone differs, which is enough to block. The old connection
  // began 3 s before the run, so it cannot be evidence of this run's connect.
  const Case cases[] = {
      {"ready", [](Fields&) {}, ""},
      {"not connected", [](Fields& f) { f.phase = TunnelPhase::handshaking; },
       "native_not_connected"},
      {"selected other protocol",
       [](Fields& f) { f.selectedProtocol = QStringLiteral("xray.reality"); },
       "native_protocol_not_amneziawg"},
      {"smart routing", [](Fields& f) { f.routingMode = QStringLiteral("smart_tunnel"); },
       "native_routing_not_full_tunnel"},
      {"kill switch", [](Fields& f) { f.killSwitchArmed = false; }, "native_kill_switch_not_armed"},
      {"old connection", [&](Fields& f) { f.connectedSince = start - seconds{3}; },
       "native_connection_not_fresh"},
      {"handshake 181 s old", [&](Fields& f) { f.lastHandshakeAt = now - seconds{181}; },
       "native_handshake_not_fresh"},
      {"no handshake", [](Fields& f) { f.lastHandshakeAt.reset(); }, "native_handshake_not_fresh"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one row's change from leaking into the next.
    Fields f = ready;
    c.change(f);
    EXPECT_EQ(nativeAwgSmokeSnapshotBlocker(now, start, TunnelSnapshot(f)).value_or(QString()),
              QString::fromLatin1(c.blocker))
        << c.what;
  }
  // From here on the changes to this snapshot pile up, so each expectation below also depends on
  // the edits made before it.
  Fields stable = ready;
  stable.protocol = stable.selectedProtocol = QStringLiteral("xray.reality");
  stable.routingMode = QStringLiteral("smart_tunnel");
  // No blocker: a smart tunnel is right when the smart lane was asked for. The next check passes
  // the same snapshot with the full lane and gets a mismatch, so the requested lane decides.
  EXPECT_FALSE(nativeStableSmokeSnapshotBlocker(now, start, runtime::RoutingMode::smartTunnel,
                                                TunnelSnapshot(stable)));
  EXPECT_EQ(nativeStableSmokeSnapshotBlocker(now, start, runtime::RoutingMode::fullTunnel,
                                             TunnelSnapshot(stable)),
            QStringLiteral("native_routing_mode_mismatch"));
  // A server id made of blanks counts as missing.
  stable.serverId = QStringLiteral(" ");
  EXPECT_EQ(nativeStableSmokeSnapshotBlocker(now, start, runtime::RoutingMode::smartTunnel,
                                             TunnelSnapshot(stable)),
            QStringLiteral("native_server_identity_missing"));
  // The server id is still blank here, yet the protocol is reported, so the protocol check comes
  // first. The running protocol still says xray.reality, which does not stand in for the missing
  // selection.
  stable.selectedProtocol.reset();
  EXPECT_EQ(nativeStableSmokeSnapshotBlocker(now, start, runtime::RoutingMode::smartTunnel,
                                             TunnelSnapshot(stable)),
            QStringLiteral("native_protocol_not_xray_reality"));
}

// Judges a probe from three snapshots (the lane when it became ready, the host before the probe
// and the host after it) together with the measured egress and the baseline.
TEST(NativeReleaseSmokeChecksTest, StableTrafficBlocker) {
  const UtcMicros start{std::chrono::seconds{1'000}};
  const UtcMicros now = start + seconds{30};
  // No handshake time is set, and the "proved" row still passes: the stable runner does not ask
  // for one.
  const Fields lane{.phase = TunnelPhase::connected,
                    .protocol = QStringLiteral("xray.reality"),
                    .serverId = QStringLiteral("nl-1"),
                    .selectedProtocol = QStringLiteral("xray.reality"),
                    .routingMode = QStringLiteral("smart_tunnel"),
                    .connectedSince = start + seconds{1},
                    .killSwitchArmed = true};
  const QSet<QString> expected{QString::fromStdString(kDigest)};
  struct Case {
    const char* what;
    std::function<void(Fields& before, Fields& after)> change;
    const char* egress;
    const char* blocker;
  };
  // A changed server, or a connection start of 1,002 s instead of 1,001 s, means the probe may
  // have used another connection, even if each snapshot looks ready alone. A drop is reported as
  // not connected, not as a change. The baseline address is not among the expected digests either,
  // so its row shows that the comparison with the baseline comes before the one with the expected
  // set.
  const Case cases[] = {
      {"proved", [](Fields&, Fields&) {}, "203.0.113.9", ""},
      {"other server after the probe",
       [](Fields&, Fields& after) { after.serverId = QStringLiteral("nl-2"); }, "203.0.113.9",
       "native_connection_changed_during_probe"},
      {"new connection before the probe",
       [&](Fields& before, Fields&) { before.connectedSince = start + seconds{2}; }, "203.0.113.9",
       "native_connection_changed_during_probe"},
      {"dropped after the probe",
       [](Fields&, Fields& after) { after.phase = TunnelPhase::reconnecting; }, "203.0.113.9",
       "native_not_connected"},
      {"egress not an address", [](Fields&, Fields&) {}, "egress.test", "invalid_egress_ip"},
      {"egress is the baseline", [](Fields&, Fields&) {}, "198.51.100.1", "egress_did_not_change"},
      {"egress not expected", [](Fields&, Fields&) {}, "203.0.113.10", "unexpected_egress_ip"},
  };
  for (const Case& c : cases) {
    // Both copies start equal to the lane's own snapshot, so whatever a row changes is the sole
    // difference between the three.
    Fields before = lane;
    Fields after = lane;
    c.change(before, after);
    const TunnelSnapshot laneSnapshot(lane), beforeSnapshot(before), afterSnapshot(after);
    const QString egress = QString::fromLatin1(c.egress);
    const QString baseline = QStringLiteral("198.51.100.1");
    const NativeStableSmokeProbe probe{laneSnapshot, beforeSnapshot, afterSnapshot, egress,
                                       baseline};
    EXPECT_EQ(nativeStableSmokeTrafficBlocker(now, start, runtime::RoutingMode::smartTunnel, probe,
                                              expected)
                  .value_or(QString()),
              QString::fromLatin1(c.blocker))
        << c.what;
  }
}

// Feeds raw bodies to the parser, without a network, to pin which error wins for each kind of bad
// answer.
TEST(NativeReleaseSmokeChecksTest, EchoAnswers) {
  // The probe sends the nonce under this key and wants it back under "args", which ties the answer
  // to this very request.
  const QString key = QStringLiteral("quellmark_stable_probe");
  const QString nonce = QStringLiteral("1700000000000000-42");
  // The first origin has blanks around it and is returned trimmed. A host name such as proxy.test
  // is treated like a missing origin, since no address can be read from it. The two nonce rows
  // carry a good origin, so the origin cannot make up for a wrong or absent nonce.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"args":{"quellmark_stable_probe":"1700000000000000-42"},"origin":" 198.51.100.4 "})",
       "198.51.100.4"},
      {R"({"args":{"quellmark_stable_probe":"1700000000000000-42"}})",
       "https_probe_origin_missing"},
      {R"({"args":{"quellmark_stable_probe":"1700000000000000-42"},"origin":"proxy.test"})",
       "https_probe_origin_missing"},
      {R"({"args":{"quellmark_stable_probe":"other"},"origin":"198.51.100.4"})",
       "https_nonce_echo_missing_or_mismatched"},
      {R"({"origin":"198.51.100.4"})", "https_nonce_echo_missing_or_mismatched"},
      {"<html>", "https_probe_json_invalid"},
  };
  for (const auto& [rawBody, expected] : cases) {
    const char* body = rawBody;
    std::string result;
    // The result is assigned only if the parser returns, so the comparison below takes the address
    // on success and the error text otherwise.
    const std::string error = failure(
        [&] { result = nativeSmokeProbeIp(QString::fromLatin1(body), key, nonce).toStdString(); });
    EXPECT_EQ(error == "none" ? result : error, expected) << body;
  }
}

// Holds a saved preference and a fake host in memory, so that restoreKillSwitchPreference can be
// checked for what it writes, what it tells the host and in which order.
class RestoreKillSwitchTest : public ::testing::Test {
 protected:
  // Both lambdas work on the fixture's own field, so a test can change the preference behind the
  // restore's back and see afterwards whether it was overwritten.
  KillSwitchPreferenceAccess access() {
    return {[this]() -> QCoro::Task<QString> { co_return QString(preference); },
            [this](QString mode) -> QCoro::Task<void> {
              preference = mode;
              co_return;
            }};
  }
  VirtualScheduler clock;
  // Takes the clock's address, so it has to stay below the clock: members are built in the order
  // they are declared.
  std::shared_ptr<tunnel::testing::FakeTunnelHostBridge> bridge =
      std::make_shared<tunnel::testing::FakeTunnelHostBridge>(&clock);
  // The mode a run has left behind; the tests ask to go from here back to the saved "off".
  QString preference = QStringLiteral("soft");
};

TEST_F(RestoreKillSwitchTest, AModeSavedAsOffTurnsTheHostsKillSwitchOff) {
  runTask(restoreKillSwitchPreference(clock, *bridge, access(), QStringLiteral("off")));
  EXPECT_EQ(preference, QStringLiteral("off"));
  // The exact list also pins the order: the host's state is read before the host is told anything.
  EXPECT_EQ(bridge->calls, (QStringList{QStringLiteral("getSnapshot"),
                                        QStringLiteral("setKillSwitchEnabled:false")}));
}

TEST_F(RestoreKillSwitchTest, RefusesABusyHostOrAChangedPreferenceAndBoundsTheHost) {
  // One connected answer is queued, so the first restore meets a busy host; the restores after it
  // get past that check.
  bridge->getSnapshotAnswers.push(
      FakeAnswer<TunnelSnapshot>::value(TunnelSnapshot(Fields{.phase = TunnelPhase::connected})));
  EXPECT_EQ(failure([&] {
              runTask(restoreKillSwitchPreference(clock, *bridge, access(), QStringLiteral("off")));
            }),
            "kill_switch_restore_requires_native_idle");
  // "strict" is neither the mode in force during the run nor the saved one, so it is taken as a
  // change made meanwhile and must survive the refused restore.
  preference = QStringLiteral("strict");
  EXPECT_EQ(failure([&] {
              runTask(restoreKillSwitchPreference(clock, *bridge, access(), QStringLiteral("off")));
            }),
            "kill_switch_preference_changed_during_smoke");
  EXPECT_EQ(preference, QStringLiteral("strict"));

  preference = QStringLiteral("soft");
  SharedResult<void> host;  // never answers within the bound
  // A manual answer stays open until the test completes it, which plays a host that hangs.
  bridge->killSwitchAnswers.push(FakeAnswer<void>::manual(host));
  auto restore = SharedResult<void>::fromTask(
      restoreKillSwitchPreference(clock, *bridge, access(), QStringLiteral("off")));
  // The bound is 15 s: at 14,999 ms the restore is still waiting, and one more millisecond ends it
  // with a timeout.
  clock.advance(std::chrono::milliseconds{14'999});
  EXPECT_FALSE(restore.isCompleted());
  clock.advance(std::chrono::milliseconds{1});
  EXPECT_THROW(runTask(restore.get()), TimeoutException);
  // The host's answer arrives after the restore has already given up.
  host.setValue();
}

// Runs the real HTTPS probe against a loopback echo server; each test sets the server's answer
// before it calls probe().
class HttpsEgressProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here skips the test body, so a machine without TLS support reports that
    // cause and not a row of misleading probe errors.
    ASSERT_TRUE(QSslSocket::supportsSsl());
    ASSERT_TRUE(echo_.listening());
  }

  // The probe's address, or the text it failed with.
  std::string probe(bool stable, bool tls = true) {
    // The rules depend on the runner, which is why the same "Age: 00" header passes for AmneziaWG
    // and fails for stable.
    const NativeSmokeProbeRules rules =
        nativeSmokeProbeRules(stable ? NativeSmokeRunner::stable : NativeSmokeRunner::awg);
    // Address and error text share one return value, so a table row can expect either. Exceptions
    // that are not a ClientException still fail the test.
    try {
      return runTask(nativeSmokeHttpsEgress(clock, echo_.url(tls), rules)).toStdString();
    } catch (const ClientException& e) {
      return e.message().toStdString();
    }
  }

  testing::LoopbackHttpsEcho echo_;
  VirtualScheduler clock;
};

TEST_F(HttpsEgressProbeTest, AnswersOfTheEchoService) {
  struct Case {
    const char* what;
    testing::EchoResponder respond;
    bool stable;
    std::string expected;
  };
  // Rows other than the failing trait carry a good answer where they can: the 503 reply echoes the
  // nonce and names an origin, so its status alone condemns it. The 4,097 blanks are not valid
  // JSON either, yet the size is reported, so that check comes before parsing. "Age: 00" separates
  // the two rule sets.
  const Case cases[] = {
      {"echo, stable", [](const QUrlQuery& q) { return reply(200, echo(q)); }, true,
       "198.51.100.7"},
      {"echo, AmneziaWG", [](const QUrlQuery& q) { return reply(200, echo(q)); }, false,
       "198.51.100.7"},
      {"age 1", [](const QUrlQuery& q) { return reply(200, echo(q), "Age: 1\r\n"); }, false,
       "cached_probe_response"},
      {"age 00, AmneziaWG", [](const QUrlQuery& q) { return reply(200, echo(q), "Age: 00\r\n"); },
       false, "198.51.100.7"},
      {"age 00, stable", [](const QUrlQuery& q) { return reply(200, echo(q), "Age: 00\r\n"); },
       true, "cached_probe_response"},
      {"no origin", [](const QUrlQuery& q) { return reply(200, echo(q, nullptr)); }, true,
       "https_probe_origin_missing"},
      {"4097 bytes", [](const QUrlQuery&) { return reply(200, QByteArray(4097, ' ')); }, true,
       "probe_response_too_large"},
      {"status 503", [](const QUrlQuery& q) { return reply(503, echo(q)); }, true,
       "verified_https_200_required"},
      {"nonce not echoed", [](const QUrlQuery&) { return reply(200, echo(QUrlQuery())); }, true,
       "https_nonce_echo_missing_or_mismatched"},
  };
  for (const Case& c : cases) {
    // The server is shared by all rows, so its answer has to be replaced before each probe.
    echo_.respond = c.respond;
    EXPECT_EQ(probe(c.stable), c.expected) << c.what;
  }
  // Plain HTTP presents no certificate.
  echo_.respond = [](const QUrlQuery& q) { return reply(200, echo(q)); };
  // The answer is a correct 200 with the nonce, so the missing TLS is the one reason left to
  // refuse it.
  EXPECT_EQ(probe(true, false), "verified_https_200_required");
}

}  // namespace
}  // namespace qm::client::vpn
