/*
 * Runs the whole stable smoke check against a simulated machine and compares its events, status,
 * exit code and cleanup. The lab's connect, reconnect and disconnect services change a fake host
 * snapshot, and the loopback echo picks the origin it names from that same snapshot, so tunnel
 * state and measured egress move together. The probe itself is real network traffic, while the
 * runner's waits use virtual time; runCheck() switches between the two by counting probes in
 * flight. A test adjusts the lab's flags, environment or echo answer first, then calls runCheck()
 * once and reads the results.
 */
#include "client/app/features/vpn/application/native_release_smoke_runners.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>

#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/features/vpn/application/tests/https_echo_fixture.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/completed_result.hpp"

namespace qm::client::vpn {
namespace {

using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;
using tunnel::testing::FakeAnswer;
using Json = nlohmann::ordered_json;

// The egress while the tunnel is up, whose digest is the one the environment lists as expected.
// The address below is what the echo names without a tunnel, and so becomes the baseline.
const char* const kExpectedIp = "203.0.113.9";
const char* const kHomeIp = "198.51.100.1";

// A lab machine: a host whose tunnel the fake coordinator brings up and down,
// and a loopback HTTPS echo that sees the production egress while it is up.
struct StableSmokeLab {
  // Sets up a run that passes. Tests change single entries afterwards, which works because the
  // environment is not handed to the runner until runCheck().
  StableSmokeLab() {
    environment.insert(QStringLiteral("QUELLMARK_NATIVE_STABLE_SMOKE"), QStringLiteral("windows"));
    environment.insert(QStringLiteral("QUELLMARK_NATIVE_STABLE_SMOKE_DIR"), outDir());
    environment.insert(QStringLiteral("QUELLMARK_NATIVE_STABLE_SMOKE_PROBE_URL"),
                       echo.url().toString());
    // The blank entry and the upper-case digits are deliberate: the passing run also proves that
    // both are tolerated.
    environment.insert(QStringLiteral("QUELLMARK_NATIVE_STABLE_SMOKE_EXPECTED_IP_SHA256S"),
                       QStringLiteral(" , ") +
                           nativeSmokeEgressDigest(QString::fromLatin1(kExpectedIp)).toUpper());
    environment.insert(QStringLiteral("QUELLMARK_NATIVE_STABLE_SMOKE_EXIT"), QStringLiteral("1"));
    setHost(TunnelSnapshot::idle());
    echo.respond = [this](const QUrlQuery& query) {
      // Worked out anew for each request, so the origin follows the host through connect and
      // disconnect. With egressStaysAfterDisconnect, wasConnected keeps the tunnel's address in
      // place after the host has gone idle.
      const bool tunnelled =
          host.phase() == TunnelPhase::connected || (egressStaysAfterDisconnect && wasConnected);
      const char* origin = tunnelled ? connectedEgress : kHomeIp;
      // A custom answer still receives the origin that fits the tunnel state, so it can spoil one
      // part of the reply and keep the rest true.
      return answer ? answer(query, origin)
                    : testing::httpReply(200, testing::echoBody(query, origin));
    };
  }

  QString outDir() const { return root.filePath(QStringLiteral("out")); }

  // The runner can see the host through the bridge and through the tunnelState service. Both are
  // updated here together; setting one alone would let them disagree.
  void setHost(const TunnelSnapshot& snapshot) {
    host = snapshot;
    bridge->getSnapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::value(snapshot));
  }

  // A connection that starts at the clock's present instant, with the routing mode the lane asks
  // for; callers change fields to build a faulty host.
  TunnelSnapshot freshTunnel(runtime::RoutingMode lane) {
    return TunnelSnapshot(TunnelSnapshot::Fields{.phase = TunnelPhase::connected,
                                                 .protocol = QStringLiteral("xray.reality"),
                                                 .serverId = QStringLiteral("nl-secret-7"),
                                                 .selectedProtocol = QStringLiteral("xray.reality"),
                                                 .routingMode = lane.wireName(),
                                                 .connectedSince = clock.nowUtc(),
                                                 .killSwitchArmed = true});
  }

  // The runner's probe, counted while it runs; the lab is a parameter, held
  // by the coroutine's own frame.
  static QCoro::Task<QString> measureCounted(StableSmokeLab* lab, QUrl probe) {
    ++lab->probesInFlight;
    // Lowers the count in a destructor, so a probe that throws is counted out too. Otherwise the
    // count would stay above zero and runCheck() would no longer advance the clock.
    struct Done {
      int& count;
      ~Done() { --count; }
    };
    const Done done{lab->probesInFlight};
    const NativeSmokeProbeRules rules = nativeSmokeProbeRules(NativeSmokeRunner::stable);
    co_return co_await nativeSmokeHttpsEgress(lab->clock, probe, rules);
  }

  // The lambdas hold a pointer to the lab and read its flags when called, so the lab must outlive
  // the runner and must stay where it is.
  NativeSmokeServices services() {
    NativeSmokeServices s;
    s.connect = [this](VpnTransportMode mode, runtime::RoutingMode lane) -> QCoro::Task<void> {
      coordinatorCalls << QStringLiteral("connect:%1:%2")
                              .arg(mode == VpnTransportMode::stable ? "stable" : "fast",
                                   lane.wireName());
      // With hostIgnoresSmart the host reports a full tunnel whatever lane was requested; in the
      // full lane this makes no difference, so the fault first shows in the smart one.
      TunnelSnapshot::Fields f =
          freshTunnel(hostIgnoresSmart ? runtime::RoutingMode(runtime::RoutingMode::fullTunnel)
                                       : lane)
              .fields();
      // A real host's connections start at distinct instants.
      if (reuseEpochAcrossLanes && lastEpoch) {
        f.connectedSince = lastEpoch;
      } else {
        clock.advance(std::chrono::milliseconds{1});
        f.connectedSince = clock.nowUtc();
      }
      wasConnected = true;
      setHost(TunnelSnapshot(f));
      co_return;
    };
    s.reconnect = [this](VpnTransportMode, runtime::RoutingMode lane) -> QCoro::Task<void> {
      coordinatorCalls << QStringLiteral("reconnect:%1").arg(lane.wireName());
      // With reuseEpoch the clock stands still and the old connection's start is kept, as if the
      // host had ignored the reconnect.
      if (!reuseEpoch) clock.advance(std::chrono::milliseconds{1});
      TunnelSnapshot::Fields f = freshTunnel(lane).fields();
      if (reuseEpoch) f.connectedSince = host.fields().connectedSince;
      setHost(TunnelSnapshot(f));
      co_return;
    };
    s.disconnect = [this]() -> QCoro::Task<void> {
      coordinatorCalls << QStringLiteral("disconnect");
      // Saved before the next line replaces the host with an idle snapshot and its start time is
      // lost.
      lastEpoch = host.fields().connectedSince;
      setHost(TunnelSnapshot::idle());
      co_return;
    };
    s.sessionAuthenticated = [this] { return client::testing::readyTask(signedIn); };
    s.tunnelStateLoaded = []() -> QCoro::Task<void> { co_return; };
    s.killSwitch = {[this]() -> QCoro::Task<QString> { co_return QString(preference); },
                    [this](QString mode) -> QCoro::Task<void> {
                      preference = mode;
                      co_return;
                    }};
    // The runner's own probe; the count tells the pump when the run waits
    // for the network rather than for virtual time.
    s.measureEgress = [this](QUrl probe) { return measureCounted(this, std::move(probe)); };
    // Records the code instead of ending the process, so the test can go on and check it.
    s.exitProcess = [this](int code) { exitCode = code; };
    s.tunnelState = [this] { return std::optional<TunnelSnapshot>(host); };
    // One fixed stage timing, which the "failed" event has to carry in its data.
    s.connectStageMs = [] {
      return std::vector<std::pair<QString, std::int64_t>>{{QStringLiteral("runtime_bundle"), 12}};
    };
    return s;
  }

  // Runs the check to its end: the network on the real event loop, waits on
  // virtual time.
  void runCheck() {
    runner =
        std::make_unique<NativeStableReleaseSmokeRunner>(clock, bridge, environment, services());
    auto done = SharedResult<void>::fromTask(runner->run());
    // Bounds the loop in real time: a run that gets stuck fails the assertion below after 60 s and
    // does not hang the test.
    QDeadlineTimer guard(60'000);
    while (!done.isCompleted() && !guard.hasExpired()) {
      // Virtual time stands still while a probe is on the network. The probe is given the same
      // clock, so steps of 500 ms could use up its time limit before the real reply arrives.
      if (probesInFlight > 0) {
        // Runs the real event loop for about 5 ms, then looks at the count again.
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
        continue;
      }
      // Delivers queued events first, then moves virtual time on, so the runner's sleeps and polls
      // pass without real waiting.
      QCoreApplication::processEvents();
      clock.advance(std::chrono::milliseconds{500});
    }
    ASSERT_TRUE(done.isCompleted());
  }

  Json document() const { return runner->result().document(); }

  QStringList events() const {
    QStringList out;
    // Kept in a local variable because the loop refers into it; looping over the member of a
    // temporary document would leave a dangling reference. The same holds in event() below.
    const Json whole = document();
    for (const auto& e : whole["events"]) {
      out.append(QString::fromStdString(e["event"].get<std::string>()));
    }
    return out;
  }

  // The first event of that name; an empty object when there is none.
  Json event(const char* name) const {
    const Json whole = document();
    for (const auto& e : whole["events"]) {
      if (e["event"] == name) return e;
    }
    return Json::object();
  }

  QTemporaryDir root;
  // Declared ahead of the bridge, which takes its address while the lab is being built.
  VirtualScheduler clock;
  std::shared_ptr<tunnel::testing::FakeTunnelHostBridge> bridge =
      std::make_shared<tunnel::testing::FakeTunnelHostBridge>(&clock);
  testing::LoopbackHttpsEcho echo;
  // Replaces the echo's answer, given the query and the origin it would name.
  std::function<QByteArray(const QUrlQuery&, const char* origin)> answer;
  QProcessEnvironment environment;
  TunnelSnapshot host = TunnelSnapshot::idle();
  QString preference = QStringLiteral("off");
  const char* connectedEgress = kExpectedIp;
  bool signedIn = true;
  // This flag and the other fault switches start false, which describes a healthy host; each
  // failure row turns on one of them.
  bool reuseEpoch = false;
  bool reuseEpochAcrossLanes = false;
  std::optional<UtcMicros> lastEpoch;
  bool hostIgnoresSmart = false;
  bool wasConnected = false;
  bool egressStaysAfterDisconnect = false;
  int probesInFlight = 0;
  QStringList coordinatorCalls;
  // Stays empty unless the runner asks to exit, which tells "no exit" apart from exit code 0.
  std::optional<int> exitCode;
  // Declared last and so destroyed first, while the clock, bridge and echo it works with still
  // exist.
  std::unique_ptr<NativeStableReleaseSmokeRunner> runner;
};

// The events of one passing lane in order: 3 up to "connected", 9 stability samples and 7 from
// "stability_pass" to "lane_pass", 19 in all. The teardown events come before "lane_pass", so a
// lane does not pass until it has cleaned up.
QStringList lane() {
  QStringList out{"lane_started", "kill_switch_requested", "connected"};
  for (int i = 0; i < 9; ++i) out.append(QStringLiteral("stability_sample"));
  out << "stability_pass"
      << "reconnect_requested"
      << "reconnected"
      << "native_idle"
      << "kill_switch_preference_restored"
      << "disconnected_and_egress_restored"
      << "lane_pass";
  return out;
}

// The healthy run from start to finish, checked through its events, the coordinator's calls, the
// host's calls and the file on disk.
TEST(NativeStableReleaseSmokeRunnerTest, BothLanesPassAndTheKillSwitchIsGivenBack) {
  ASSERT_TRUE(QSslSocket::supportsSsl());
  StableSmokeLab lab;
  ASSERT_TRUE(lab.root.isValid());
  ASSERT_TRUE(lab.echo.listening());
  lab.runCheck();

  QStringList expected{"started", "baseline_ready"};
  // 2 + 19 + 19 + 1 gives 41 events; comparing whole lists also catches an extra or repeated one.
  expected << lane() << lane() << "finished";
  EXPECT_EQ(lab.events(), expected);
  EXPECT_EQ(lab.runner->result().status(), QStringLiteral("pass"));
  EXPECT_EQ(lab.exitCode, 0);
  // Each lane makes its own connect, reconnect and disconnect, with the full tunnel finished
  // before the smart one starts.
  EXPECT_EQ(lab.coordinatorCalls,
            (QStringList{"connect:stable:full_tunnel", "reconnect:full_tunnel", "disconnect",
                         "connect:stable:smart_tunnel", "reconnect:smart_tunnel", "disconnect"}));
  // Raised from off for each lane and given back, the host told each time.
  EXPECT_EQ(lab.preference, QStringLiteral("off"));
  EXPECT_EQ(lab.bridge->calls.count(QStringLiteral("setKillSwitchEnabled:false")), 2);
  EXPECT_FALSE(lab.bridge->calls.contains(QStringLiteral("setKillSwitchEnabled:true")));

  // Lane events carry their lane; run-wide events none.
  const Json document = lab.document();
  std::vector<std::string> lanes;
  for (const auto& e : document["events"]) {
    // "-" marks an event without a lane, so that list positions keep matching event positions.
    lanes.push_back(e.contains("routing_mode") ? e["routing_mode"].get<std::string>() : "-");
  }
  EXPECT_EQ(lanes.front(), "-");
  EXPECT_EQ(lanes[2], "full_tunnel");
  // Two opening events and 19 of the first lane put the second lane's first event at index 21.
  EXPECT_EQ(lanes[2 + lane().size()], "smart_tunnel");
  EXPECT_EQ(lanes.back(), "-");

  // event() returns the first match, so this is the full lane's "connected".
  const Json connected = lab.event("connected");
  ASSERT_TRUE(connected.contains("data") && connected.contains("native_snapshot"));
  EXPECT_EQ(connected["data"]["egress_ip_sha256"],
            nativeSmokeEgressDigest(QString::fromLatin1(kExpectedIp)).toStdString());
  EXPECT_EQ(connected["data"]["same_native_epoch"], true);
  EXPECT_EQ(connected["native_snapshot"]["server_identity_sha256"],
            nativeSmokeEgressDigest(QStringLiteral("nl-secret-7")).toStdString());

  // The file on disk is the whole document, and never names the server.
  QFile latest(QDir(lab.outDir()).filePath(QStringLiteral("latest.json")));
  ASSERT_TRUE(latest.open(QIODevice::ReadOnly));
  const QByteArray written = latest.readAll();
  // Compares the file with the document in memory, so an event recorded but not written would show
  // up here.
  EXPECT_EQ(Json::parse(written.toStdString()), document);
  EXPECT_FALSE(written.contains("nl-secret-7"));
  EXPECT_FALSE(QFile::exists(latest.fileName() + QStringLiteral(".tmp")));
}

TEST(NativeStableReleaseSmokeRunnerTest, APreferenceAlreadyOnIsLeftAloneAndNoExitWithoutTheSwitch) {
  StableSmokeLab lab;
  // A mode that is already on gives the run nothing to raise, and therefore nothing to restore or
  // to tell the host.
  lab.preference = QStringLiteral("strict");
  lab.environment.remove(QStringLiteral("QUELLMARK_NATIVE_STABLE_SMOKE_EXIT"));
  lab.runCheck();
  EXPECT_EQ(lab.runner->result().status(), QStringLiteral("pass"));
  EXPECT_FALSE(lab.events().contains(QStringLiteral("kill_switch_preference_restored")));
  // Reading with defaults turns a missing event or field into an empty string, which fails the
  // comparison without throwing.
  EXPECT_EQ(
      lab.event("kill_switch_requested").value("data", Json::object()).value("requested_mode", ""),
      "strict");
  EXPECT_EQ(lab.preference, QStringLiteral("strict"));
  // Joined into one text so that the search finds the call with either argument.
  EXPECT_FALSE(lab.bridge->calls.join(u',').contains(QStringLiteral("setKillSwitchEnabled")));
  EXPECT_FALSE(lab.exitCode.has_value());
}

// Each row breaks one thing and names the error, the lane it belongs to and the events that must
// close the run. The checks after the table are the same for all rows: status "fail", exit code 1,
// an idle host and the preference back at "off".
TEST(NativeStableReleaseSmokeRunnerTest, FailuresEndTheRunCleanedUpAndExitOne) {
  // The tail for failures before any lane has started: there is no tunnel or raised kill switch to
  // undo, so "finished" follows at once.
  const QStringList early{"started", "failed", "finished"};
  // The tail for failures inside a lane: the error is recorded first, then the host is brought to
  // idle and the preference restored.
  const QStringList cleanedUp{"failed", "native_idle", "kill_switch_preference_restored",
                              "finished"};
  struct Case {
    const char* what;
    std::function<void(StableSmokeLab&)> setup;
    const char* error;
    QStringList tail;  // the last events of the run
    const char* lane;  // the lane of the "failed" event, or "-"
  };
  // The first seven rows fail on settings, session or the baseline probe, so they carry no lane.
  // In the last row the lane's own teardown has already restored the preference when the egress
  // check fails, so its tail has the restore before "failed" and no second cleanup after it.
  const Case cases[] = {
      {"plain http probe",
       [](StableSmokeLab& lab) {
         // The same echo server at its plain address, refused for its scheme.
         lab.environment.insert(QStringLiteral("QUELLMARK_NATIVE_STABLE_SMOKE_PROBE_URL"),
                                lab.echo.url(false).toString());
       },
       "https_probe_url_required", early, "-"},
      {"63-digit digest",
       [](StableSmokeLab& lab) {
         // left(63) cuts the last of 64 digits, and the run stops without an expectation it could
         // trust.
         lab.environment.insert(QStringLiteral("QUELLMARK_NATIVE_STABLE_SMOKE_EXPECTED_IP_SHA256S"),
                                nativeSmokeEgressDigest(QString::fromLatin1(kExpectedIp)).left(63));
       },
       "expected_production_xray_egress_hashes_required", early, "-"},
      {"no session", [](StableSmokeLab& lab) { lab.signedIn = false; },
       "existing_authenticated_lab_session_required", early, "-"},
      {"age 1",
       [](StableSmokeLab& lab) {
         // Spoils every reply, so the run already fails on its first measurement, the baseline.
         lab.answer = [](const QUrlQuery& q, const char* origin) {
           return testing::httpReply(200, testing::echoBody(q, origin), "Age: 1\r\n");
         };
       },
       "cached_probe_response", early, "-"},
      {"no origin",
       [](StableSmokeLab& lab) {
         lab.answer = [](const QUrlQuery& q, const char*) {
           return testing::httpReply(200, testing::echoBody(q, nullptr));
         };
       },
       "https_probe_origin_missing", early, "-"},
      {"4097 bytes",
       [](StableSmokeLab& lab) {
         lab.answer = [](const QUrlQuery&, const char*) {
           return testing::httpReply(200, QByteArray(4097, ' '));
         };
       },
       "probe_response_too_large", early, "-"},
      {"egress not expected", [](StableSmokeLab& lab) { lab.connectedEgress = "203.0.113.10"; },
       "protected_https_proof_failed:unexpected_egress_ip", cleanedUp, "full_tunnel"},
      // The old connection started before the reconnect, so it never counts
      // as ready.
      {"reconnect reuses the epoch", [](StableSmokeLab& lab) { lab.reuseEpoch = true; },
       "native_stable_not_ready:native_connection_not_fresh", cleanedUp, "full_tunnel"},
      {"smart lane reuses the full lane's epoch",
       [](StableSmokeLab& lab) { lab.reuseEpochAcrossLanes = true; },
       "native_connection_epoch_reused", cleanedUp, "smart_tunnel"},
      {"smart lane runs full tunnel", [](StableSmokeLab& lab) { lab.hostIgnoresSmart = true; },
       "native_stable_not_ready:native_routing_mode_mismatch", cleanedUp, "smart_tunnel"},
      {"egress stays after disconnect",
       [](StableSmokeLab& lab) { lab.egressStaysAfterDisconnect = true; },
       "disconnect_did_not_restore_baseline_egress",
       QStringList{"kill_switch_preference_restored", "failed", "finished"}, "full_tunnel"},
  };
  for (const Case& c : cases) {
    // A new lab for each row: flags, folder, clock and recorded calls all start afresh.
    StableSmokeLab lab;
    c.setup(lab);
    lab.runCheck();
    const Json failed = lab.event("failed");
    // Stops before the lines below index into "data"; on a constant document a missing key must
    // not be read that way.
    ASSERT_TRUE(failed.contains("data")) << c.what;
    EXPECT_EQ(failed["data"].value("error", ""), c.error) << c.what;
    EXPECT_EQ(failed.contains("routing_mode") ? failed["routing_mode"].get<std::string>() : "-",
              c.lane)
        << c.what;
    // The timings are attached to failures before the first connect as well, not just to those
    // inside a lane.
    EXPECT_EQ(failed["data"]["connect_stage_ms"], (Json{{"runtime_bundle", 12}})) << c.what;
    EXPECT_TRUE(failed.contains("native_snapshot")) << c.what;
    const QStringList got = lab.events();
    EXPECT_EQ(got.first(), QStringLiteral("started")) << c.what;
    // Compares the end of the list alone, because the number of events before the failure differs
    // between rows.
    EXPECT_EQ(got.mid(got.size() - c.tail.size()), c.tail) << c.what;
    // The lane is cleared before the closing event, even when the failure happened inside one.
    EXPECT_FALSE(lab.event("finished").contains("routing_mode")) << c.what;
    EXPECT_EQ(lab.runner->result().status(), QStringLiteral("fail")) << c.what;
    EXPECT_EQ(lab.exitCode, 1) << c.what;
    // The host must end idle even if the run broke off while connected, and the next check asks
    // the same of the preference.
    EXPECT_EQ(lab.host.phase(), TunnelPhase::idle) << c.what;
    EXPECT_EQ(lab.preference, QStringLiteral("off")) << c.what;
    QFile latest(QDir(lab.outDir()).filePath(QStringLiteral("latest.json")));
    ASSERT_TRUE(latest.open(QIODevice::ReadOnly)) << c.what;
    // The file on disk must not be left at "running" when the run has failed.
    EXPECT_EQ(Json::parse(latest.readAll().toStdString())["status"], "fail") << c.what;
  }
}

}  // namespace
}  // namespace qm::client::vpn
