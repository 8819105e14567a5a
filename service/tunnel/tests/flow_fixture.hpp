// A coordinator wired to scripted hooks, a scripted firewall, a recording
// store, logger and listener, and a fake clock whose waits advance it: the
// set-up the flow tests share.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock/fake_clock.hpp"
#include "service/tunnel/tests/fakes.hpp"

namespace qm::tunnel::testing {

// The first rule has no interface alias, while the second is bound to the alias the profile names
// as its tunnel, so the two can be told apart when a profile is reduced.
inline KillSwitchProfile scopedProfile() {
  KillSwitchProfile p;
  p.TunnelInterfaceAlias = "quellmark0";
  p.TunnelInterfaceRequired = true;
  p.Rules.resize(2);
  p.Rules[0].Name = "block-all";
  p.Rules[1].Name = "permit-tunnel";
  p.Rules[1].InterfaceAlias = "quellmark0";
  return p;
}

class FlowTest : public ::testing::Test {
 public:
  void SetUp() override { build(); }

  // A test may call this again to simulate a restart with other persisted state. The clock, store,
  // firewall, logger and trace objects are reused, so their records carry over; calls, sleeps and
  // heard start empty. It returns void because gtest's ASSERT macros need that, and a failed
  // ASSERT leaves just this function.
  void build(PersistedState persisted = {}) {
    calls.clear();
    sleeps.clear();
    // Must be set before LoadPersistedState below, which reads it.
    store->loadResult = persisted;
    RuntimeReadiness ready;
    ready.XrayAvailable = true;
    ready.WintunPresent = true;
    ready.AWGAvailable = true;
    c = NewCoordinator(store, {true, false, true}, firewall, ready);
    c->setClock(clock);
    c->setLogger(logger);
    c->setStartupTrace(trace);
    c->setSleep([this](const Context& ctx, Duration d) -> Status {
      // A finished context ends the wait before it is recorded or the clock moves, so sleeps holds
      // only waits that ran.
      if (ctx.done()) return fail(ctx.err());
      sleeps.push_back(d);
      // The fake clock jumps by the full wait at once: a two-second pause moves it two seconds
      // without real delay.
      clock->advance(d);
      return {};
    });
    // The lambda reads the member at each call, so a test can change random after the build.
    c->setRandFloat([this] { return random; });
    c->setRuntimeConfigMapper([this](const desktopruntime::runtimeBundleEnvelope& env,
                                     TimePoint) -> Result<desktopruntime::RuntimeConfig> {
      if (mapError) return fail(mapError);
      desktopruntime::RuntimeConfig cfg;
      cfg.Protocol = env.Protocol;
      cfg.SessionID = env.SessionID;
      cfg.Server.ServerID = env.Server.ServerID;
      cfg.Routing.Mode = env.Routing.mode;
      return cfg;
    });
    c->setKillSwitchProfileCompiler(
        [this](const desktopruntime::runtimeBundleEnvelope&,
               const desktopruntime::AppSplitTunnelConfig&) -> Result<KillSwitchProfile> {
          if (compileError) return fail(compileError);
          return scopedProfile();
        });
    c->installHooks(hooks());
    ASSERT_TRUE(c->LoadPersistedState(ctx));
    heard.clear();
    removeListener = c->AddSnapshotListener(heard.listener());
  }

  CoordinatorHooks hooks() {
    CoordinatorHooks h;
    h.runtimeBundlePreflight = [this](desktopruntime::runtimeBundleEnvelope& env) -> Status {
      calls.push_back("preflight");
      // Set before the scripted error is checked, so a refused preflight has still written the
      // mode into the envelope.
      env.localKillSwitchMode = mode;
      if (preflightError) return fail(preflightError);
      return {};
    };
    h.connectAttempt = [this](const Context&, desktopruntime::runtimeBundleEnvelope& env,
                              bool reconnect) -> Status {
      calls.push_back(reconnect ? "attempt(reconnect)" : "attempt");
      if (!attemptErrors.empty()) {
        Error e = attemptErrors.front();
        // Takes the error just used off the list unless it is the last one and sticky. With {E1,
        // E2}, attempts fail with E1 and then E2; the third succeeds when not sticky and fails
        // with E2 again when sticky.
        if (attemptErrors.size() > 1 || !stickyAttemptError)
          attemptErrors.erase(attemptErrors.begin());
        // An empty entry scripts a success: {Error(), E1} lets the first attempt through and fails
        // the second.
        if (e) return fail(e);
      }
      env.localSwitchMetric = switchMetric;
      // Both conditions must hold; a core_only switch with another outcome is not marked as a core
      // swap.
      env.localCoreSwap = switchMetric.Path == "core_only" && switchMetric.Outcome == "success";
      return {};
    };
    h.connectedProof = [this](const Context&,
                              desktopruntime::runtimeBundleEnvelope& env) -> Status {
      calls.push_back("proof");
      if (proofError) return fail(proofError);
      // Reached only when the proof succeeds, so a failed proof leaves the envelope's telemetry
      // alone.
      env.localAWGTelemetry = awgTelemetry;
      return {};
    };
    h.disconnectHook = [this](const Context&) -> Status {
      calls.push_back("disconnect");
      if (disconnectError) return fail(disconnectError);
      return {};
    };
    return h;
  }

  // The phases the listener heard, repeats folded.
  std::vector<TunnelPhase> phases() const {
    std::vector<TunnelPhase> out;
    for (const Snapshot& s : heard.heard()) {
      // Folds neighbours only, so a phase that is returned to shows up again: A, A, B, A gives A,
      // B, A.
      if (out.empty() || out.back() != s.Phase) out.push_back(s.Phase);
    }
    return out;
  }
  std::vector<std::string> ringLines() const {
    // The cast is unchecked and relies on the coordinator using the in-memory ring; a test that
    // installs another kind must not call this.
    return static_cast<MemoryDiagnosticsRing&>(*c->diagnosticsRing()).lines();
  }
  bool ringHas(const std::string& line) const {
    auto lines = ringLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  int firewallCount(const std::string& call) const {
    auto all = firewall->calls();
    return static_cast<int>(std::count(all.begin(), all.end(), call));
  }
  PersistedState stored() const { return CoordinatorTestPeer::persisted(*c); }

  // Connects the fixture bundle and clears what the connect left in the
  // recorders.
  void connectFirst(const std::string& fixture = "amneziawg",
                    std::optional<desktopruntime::localSiteRulesBlock> rules = {}) {
    auto [s, err] = c->Connect(ctx, fixtureBundle(fixture), std::move(rules));
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(s.Phase, TunnelPhase::connected);
    // Clears just the heard snapshots and hook calls. Sleeps, saved states, firewall calls and log
    // records from the connect remain, so tests must allow for them.
    heard.clear();
    calls.clear();
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Built from clock, which must stay declared above it: members are initialised in declaration
  // order.
  Context ctx = Context::background(clock);
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<InspectingFirewall> firewall = std::make_shared<InspectingFirewall>();
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<RecordingStartupTrace> trace = std::make_shared<RecordingStartupTrace>();
  std::shared_ptr<Coordinator> c;
  SnapshotRecorder heard;
  std::function<void()> removeListener;

  // Scripted answers.
  std::string mode;
  Error preflightError, mapError, compileError, proofError, disconnectError;
  // Consumed from the front by the connectAttempt hook; an empty list means attempts succeed.
  std::vector<Error> attemptErrors;  // one per attempt; the last repeats when sticky
  bool stickyAttemptError = false;
  desktopruntime::CoreSwitchMetric switchMetric;
  std::optional<desktopruntime::AWGTelemetry> awgTelemetry;
  double random = 0.5;

  std::vector<std::string> calls;
  std::vector<Duration> sleeps;
};

}  // namespace qm::tunnel::testing
