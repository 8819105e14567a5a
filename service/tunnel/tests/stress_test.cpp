// Many callers at once: every flow from eight threads against fakes, with
// snapshot reads and listeners alongside. Run under ThreadSanitizer (the
// tsan preset) it checks for races; in every build the lock-order checks
// and the end of the run check for deadlocks.
#include <atomic>
#include <random>
#include <thread>

#include "service/tunnel/tests/flow_fixture.hpp"

namespace qm::tunnel {
namespace {

TEST(CoordinatorStress, EveryFlowFromEightThreads) {
  auto store = std::make_shared<testing::FakeStore>();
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
  auto remove = c->AddSnapshotListener([&](Snapshot) { ++heard; });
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
            (void)c->Connect(ctx, bundles[rng() % 2]);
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

  (void)c->Shutdown(Context::background());
  EXPECT_GT(heard.load(), 0u);
  EXPECT_GT(attempts.load(), 0);
}

}  // namespace
}  // namespace qm::tunnel
