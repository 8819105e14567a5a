// Many callers at once: every flow from eight threads against fakes, with
// snapshot reads and listeners alongside. Run under ThreadSanitizer (the
// tsan preset) it checks for races; in every build the lock-order checks
// and the end of the run check for deadlocks, and the run checks what must
// hold whatever the interleaving: every saved state survives the state
// file, every snapshot heard is consistent in itself, the listener ends on
// the coordinator's own snapshot, and the applied flag matches the rules.
#include <atomic>
#include <random>
#include <thread>

#include "service/tunnel/tests/fakes.hpp"
#include "service/tunnel/tests/flow_fixture.hpp"

namespace qm::tunnel {
namespace {

TEST(CoordinatorStress, EveryFlowFromEightThreads) {
  auto store = std::make_shared<testing::FakeStore>();
  // Every save goes through the real state file too, and must read back.
  testing::TempDir dir;
  JSONPolicyStore file(dir.path() / "Quellmark" / "state.db", readProtectedFile,
                       std::make_shared<AtomicWriter>(), nullptr);
  std::atomic<int> unreadable{0};
  store->onSave = [&](const PersistedState& state) {
    const Context fileCtx = Context::background();
    if (!file.Save(fileCtx, state)) {
      ++unreadable;
      return;
    }
    auto back = file.Load(fileCtx);
    if (!back || back->DesiredState != state.DesiredState ||
        back->RuntimeBundleJSON != state.RuntimeBundleJSON ||
        back->LocalSiteRules.has_value() != state.LocalSiteRules.has_value() ||
        back->PauseUntilEpochMs != state.PauseUntilEpochMs ||
        back->KillSwitchEnabled != state.KillSwitchEnabled) {
      ++unreadable;
    }
  };
  auto firewall = std::make_shared<testing::InspectingFirewall>();
  RuntimeReadiness ready;
  ready.XrayAvailable = true;
  ready.WintunPresent = true;
  auto c = NewCoordinator(store, {true, false, true}, firewall, ready);
  // Waits end at once: the run never sleeps on the real clock.
  c->setSleep([](const Context& ctx, Duration) -> Status {
    if (ctx.done()) return fail(ctx.err());
    return {};
  });
  c->setRandFloat([] { return 0.0; });
  c->setRuntimeConfigMapper([](const desktopruntime::runtimeBundleEnvelope& env,
                               TimePoint) -> Result<desktopruntime::RuntimeConfig> {
    desktopruntime::RuntimeConfig cfg;
    cfg.Protocol = env.Protocol;
    cfg.SessionID = env.SessionID;
    cfg.Server.ServerID = env.Server.ServerID;
    return cfg;
  });
  c->setKillSwitchProfileCompiler(
      [](const desktopruntime::runtimeBundleEnvelope&,
         const desktopruntime::AppSplitTunnelConfig&) -> Result<KillSwitchProfile> {
        return testing::scopedProfile();
      });
  std::atomic<int> attempts{0};
  CoordinatorHooks hooks;
  hooks.connectAttempt = [&](const Context&, desktopruntime::runtimeBundleEnvelope&,
                             bool) -> Status {
    // Every seventh attempt fails for a while, so recoveries retry.
    if (++attempts % 7 == 0) return fail(reconnectError("handshake_timeout", "flaky", true));
    return {};
  };
  hooks.connectedProof = [](const Context&, desktopruntime::runtimeBundleEnvelope&) -> Status {
    return {};
  };
  hooks.disconnectHook = [](const Context&) -> Status { return {}; };
  c->installHooks(hooks);
  ASSERT_TRUE(c->LoadPersistedState(Context::background()));

  std::atomic<std::uint64_t> heard{0};
  std::atomic<int> inconsistent{0};
  std::mutex lastMu;
  Snapshot last;
  auto remove = c->AddSnapshotListener([&](Snapshot s) {
    ++heard;
    // A connected tunnel names its protocol and has a start; an idle one has
    // neither.
    if (isConnectedPhase(s.Phase) && (s.Protocol.empty() || !s.ConnectedSinceMs)) ++inconsistent;
    if (s.Phase == TunnelPhase::idle && (!s.Protocol.empty() || s.ConnectedSinceMs)) {
      ++inconsistent;
    }
    std::lock_guard g(lastMu);
    last = std::move(s);
  });
  const std::optional<desktopruntime::localSiteRulesBlock> siteRules[] = {
      std::nullopt,
      desktopruntime::localSiteRulesBlock{
          R"({"contract":"quellmark.local-site-rules.v1","weight":1e400,"rules":[]})", nullptr}};
  const std::string bundles[] = {testing::fixtureBundle("amneziawg"),
                                 testing::fixtureBundle("xray-legacy")};

  constexpr int kThreads = 8;
  constexpr int kOpsPerThread = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      const Context ctx = Context::background();
      for (int i = 0; i < kOpsPerThread; ++i) {
        switch (rng() % 9) {
          case 0:
          case 1:
            (void)c->Connect(ctx, bundles[rng() % 2], siteRules[rng() % 2]);
            break;
          case 2:
            (void)c->Disconnect(ctx);
            break;
          case 3:
            (void)c->Reconnect(ctx);
            break;
          case 4:
            (void)c->Pause(ctx, 5, "manual", "");
            break;
          case 5:
            (void)c->ResumePause(ctx);
            break;
          case 6:
            (void)c->SetKillSwitch(ctx, rng() % 2 == 0);
            break;
          case 7:
            (void)c->HandleTransientFailure(ctx, "engine_crashed", "gone");
            break;
          default: {
            Snapshot s = c->GetSnapshot();
            EngineStatus status;
            status.Phase = "running";
            status.Running = true;
            status.Protocol = s.Protocol;
            c->updateAWGTelemetry(s, status);
            (void)c->PrepareForFailover(ctx);
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  remove();

  EXPECT_GT(heard.load(), 0u);
  EXPECT_GT(attempts.load(), 0);
  EXPECT_EQ(inconsistent.load(), 0);
  EXPECT_EQ(unreadable.load(), 0);
  // Deliveries that crossed were put back in order: the listener ended on
  // the coordinator's own snapshot (measurements, which tell no one, and
  // the telemetry counters aside).
  Snapshot now = CoordinatorTestPeer::storedSnapshot(*c);
  {
    std::lock_guard g(lastMu);
    EXPECT_EQ(last.Phase, now.Phase);
    EXPECT_EQ(last.Protocol, now.Protocol);
    EXPECT_EQ(last.ServerID, now.ServerID);
    EXPECT_EQ(last.ConnectedSinceStamp, now.ConnectedSinceStamp);
    EXPECT_EQ(last.KillSwitchEnabled, now.KillSwitchEnabled);
    EXPECT_EQ(last.LastErrorCode, now.LastErrorCode);
  }
  // The applied flag describes the rules the firewall holds.
  auto installed = firewall->Installed(Context::background());
  ASSERT_TRUE(installed);
  EXPECT_EQ(CoordinatorTestPeer::killSwitchApplied(*c), *installed);

  (void)c->Shutdown(Context::background());
}

}  // namespace
}  // namespace qm::tunnel
