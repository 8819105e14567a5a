// The connect attempt, connected proof and disconnect hooks of the runtime
// over the real engine router with scripted engines and a scripted network
// manager.
#include <atomic>
#include <deque>

#include <gtest/gtest.h>

#include "service/host/runtime.hpp"
#include "service/host/runtime_stand_ins.hpp"
#include "service/host/tests/test_env.hpp"
#include "service/runtime/runtime_bundle.hpp"
#include "service/tunnel/engine_router.hpp"
#include "tools/bundle_signer/bundle_signer.hpp"

namespace qm::host {
namespace {

// An engine that runs whatever it is given, or fails to start when told.
class ScriptedEngine final : public tunnel::EngineAdapter {
 public:
  // The count goes up before the scripted error is looked at, so a refused start is counted too.
  // The error returns before the status is touched, so an engine that failed to start never
  // reports itself as running.
  qm::Status Start(const Context&, const desktopruntime::RuntimeConfig& cfg) override {
    starts.fetch_add(1);
    if (startError) return fail(startError);
    std::lock_guard lock(mu);
    status.Phase = "running";
    status.Running = true;
    status.Protocol = cfg.Protocol;
    status.SessionID = cfg.SessionID;
    status.ServerID = cfg.Server.ServerID;
    return {};
  }
  // Returns a copy taken under the lock, so a reader never sees a half-written status.
  EngineStatus Status() override {
    std::lock_guard lock(mu);
    return status;
  }
  qm::Status Stop(const Context&) override {
    stops.fetch_add(1);
    std::lock_guard lock(mu);
    status.Phase = "stopped";
    status.Running = false;
    return {};
  }
  std::mutex mu;
  EngineStatus status;
  Error startError;
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
};

// Network checks answer from a queue (empty: pass).
class ScriptedNetwork final : public NetworkReconcileManager {
 public:
  // Takes one scripted answer per call, in order. An empty Error in the queue passes, and so does
  // a call once the queue has run out; a test therefore lists just the failures it wants at the
  // front.
  qm::Status OnTunnelConnected(const Context&, const desktopruntime::RuntimeConfig&) override {
    connects.fetch_add(1);
    std::lock_guard lock(mu);
    if (results.empty()) return {};
    Error next = results.front();
    results.pop_front();
    if (next) return fail(next);
    return {};
  }
  void OnTunnelDisconnect() override { disconnects.fetch_add(1); }
  // Counted because a switch that was rolled back has to resume watching the tunnel that stayed.
  qm::Status resumeWatcher() override {
    resumes.fetch_add(1);
    return {};
  }
  void OnPowerResume() override {}
  void setRunContext(const Context&) override {}
  std::mutex mu;
  std::deque<Error> results;
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  std::atomic<int> resumes{0};
};

// Builds a runtime around a real engine router, while the engines and the network manager are
// scripted. The fixture keeps its own references to the router and the network manager, so a test
// can read engine status and call counts after the runtime has taken its parts.
class HooksTest : public ::testing::Test {
 protected:
  // The optional last argument stands for the clean-up of stale NRPT rules that a disconnect runs.
  // Each call replaces the fixture's router, so use one runtime per test.
  std::unique_ptr<serviceRuntime> make(
      std::map<std::string, std::shared_ptr<tunnel::EngineAdapter>> engines,
      std::function<qm::Status(const Context&)> nrpt = {}) {
    router = std::make_shared<tunnel::EngineRouter>(std::move(engines), nullptr, nullptr);
    RuntimeParts parts;
    parts.coordinator = std::make_shared<IdleCoordinator>();
    parts.pipeServer = std::make_shared<InertPipeServer>();
    parts.networkManager = network;
    parts.engineRouter = router;
    parts.reconcileStaleNRPTRules = std::move(nrpt);
    RuntimeReadiness ready;
    ready.XrayAvailable = true;
    ready.AWGAvailable = true;
    // The only trusted key is the one that bundle() signs with, under the same id "lab-key";
    // changing the seed or id in one place alone would make the bundles untrusted.
    return std::make_unique<serviceRuntime>(std::move(parts), runtimeInstallPaths{}, ready, "",
                                            TrustedSigningKeys{{"lab-key", key.publicKey}});
  }
  // Loads a fixture from the source tree, signs it and parses the signed text, so tests start from
  // an envelope in the form the runtime receives.
  desktopruntime::runtimeBundleEnvelope bundle(const std::string& name) {
    bundle_signer::SigningOptions o;
    o.seed = std::string(32, 'K');
    o.keyId = "lab-key";
    std::string text = testing::readFile(std::filesystem::path(QM_SOURCE_DIR) / "testdata/bundles" /
                                         (name + ".json"));
    auto env = desktopruntime::parseRuntimeBundle(*bundle_signer::signBundle(text, o));
    EXPECT_TRUE(env) << env.error().text();
    return *env;
  }

  bundle_signer::SigningKey key = *bundle_signer::keyFromSeed(std::string(32, 'K'));
  std::shared_ptr<ScriptedNetwork> network = std::make_shared<ScriptedNetwork>();
  std::shared_ptr<tunnel::EngineRouter> router;
};

// The first proof fails after a core swap, the tunnel is rebuilt once in full, and the second
// proof finds an empty queue and passes. That makes two network checks, one stop and a second
// start.
TEST_F(HooksTest, FailedSwapProofGetsOneRebuildAndOneMoreProof) {
  auto xray = std::make_shared<ScriptedEngine>();
  auto rt = make({{"xray.reality", xray}});
  auto env = bundle("xray-legacy");
  ASSERT_TRUE(rt->connectAttempt(Context::background(), env));
  ASSERT_EQ(xray->starts, 1);
  // As a live core swap would have left it.
  env.localCoreSwap = true;
  // Starts as a successful "core_only" switch, so the later "full_fallback" and
  // "core_proof_failed" show that the fallback rewrote it.
  env.localSwitchMetric = {"core_only", "compatible", "success", 12};
  network->results = {Error("route_mismatch: routes on quellmark0 do not match runtime bundle")};

  auto proven = rt->connectedProof(Context::background(), env);
  ASSERT_TRUE(proven) << proven.error().text();
  EXPECT_EQ(network->connects, 2);
  EXPECT_EQ(xray->stops, 1);
  EXPECT_EQ(xray->starts, 2);
  // The mark is cleared by the rebuild, as the engine now running was started in full and no
  // longer comes from a swap.
  EXPECT_FALSE(env.localCoreSwap);
  EXPECT_EQ(env.localSwitchMetric.Path, "full_fallback");
  EXPECT_EQ(env.localSwitchMetric.Reason, "core_proof_failed");

  // The second proof failing too ends it: no third attempt.
  env.localCoreSwap = true;
  // Two failures use up both proofs of this round, taking the count from 2 to 4. The error
  // returned is the second one, which describes the rebuilt tunnel and not the swapped one.
  network->results = {Error("route_mismatch: first"), Error("dns_mismatch: second")};
  proven = rt->connectedProof(Context::background(), env);
  ASSERT_FALSE(proven);
  EXPECT_EQ(proven.error().text(), "dns_mismatch: second");
  EXPECT_EQ(network->connects, 4);
}

// Same set-up as a failed swap proof, but the caller has gone. A rebuild would start a tunnel
// nobody waits for, so there is one check, no further start, and the swap mark and metric stay as
// they were.
TEST_F(HooksTest, NoFallbackOnceTheCallersContextHasEnded) {
  auto xray = std::make_shared<ScriptedEngine>();
  auto rt = make({{"xray.reality", xray}});
  auto env = bundle("xray-legacy");
  ASSERT_TRUE(rt->connectAttempt(Context::background(), env));
  env.localCoreSwap = true;
  env.localSwitchMetric = {"core_only", "compatible", "success", 12};
  network->results = {Error("network_unavailable: context canceled")};
  // Cancelled before the proof begins, so the result does not depend on timing.
  Context ended = Context::withCancel(Context::background());
  ended.cancel();

  auto proven = rt->connectedProof(ended, env);
  ASSERT_FALSE(proven);
  EXPECT_EQ(network->connects, 1);
  EXPECT_EQ(xray->starts, 1);
  EXPECT_TRUE(env.localCoreSwap);
  EXPECT_EQ(env.localSwitchMetric.Path, "core_only");
}

// Xray runs first, then a switch to AmneziaWG fails at engine start. The caller sees the failure,
// but the router must end with Xray running again, and the network manager must be told to resume
// its watch.
TEST_F(HooksTest, RolledBackSwitchKeepsTheOldTunnelWatched) {
  auto xray = std::make_shared<ScriptedEngine>();
  auto awg = std::make_shared<ScriptedEngine>();
  awg->startError = Error("wintun adapter creation failed");
  auto rt = make({{"xray.reality", xray}, {"amneziawg", awg}});
  auto first = bundle("xray-legacy");
  ASSERT_TRUE(rt->connectAttempt(Context::background(), first));

  auto second = bundle("amneziawg");
  auto switched = rt->connectAttempt(Context::background(), second);
  ASSERT_FALSE(switched);
  // The prefix is the stable code; the engine's own message has to survive behind it, which the
  // next check confirms.
  EXPECT_TRUE(switched.error().text().starts_with("host_start_failed: "))
      << switched.error().text();
  EXPECT_NE(switched.error().text().find("wintun adapter creation failed"), std::string::npos);
  EXPECT_EQ(network->resumes, 1);
  // Counted over both connect attempts, not the failed switch alone.
  EXPECT_EQ(network->disconnects, 2);
  // Read from the router, not from the scripted engine, since the router decides which engine is
  // current.
  const EngineStatus status = router->Status();
  EXPECT_TRUE(status.Running);
  EXPECT_EQ(status.Protocol, "xray.reality");
}

// A recovery error left from start-up blocks new connections until a disconnect has completed the
// clean-up. A failed disconnect must keep the error, or a connect could proceed with old rules
// still in place.
TEST_F(HooksTest, DisconnectClearsAPendingStartupRecoveryOnceItSucceeds) {
  auto xray = std::make_shared<ScriptedEngine>();
  Error nrptError("nrpt rules still present");
  // Captures the error by reference, so clearing the variable later makes the same hook succeed.
  auto rt = make({{"xray.reality", xray}}, [&](const Context&) -> qm::Status {
    if (nrptError) return fail(nrptError);
    return {};
  });
  rt->setStartupNetworkRecoveryErr(Error("nrpt rules still present"));
  auto env = bundle("xray-legacy");
  EXPECT_EQ(rt->preflightRuntimeBundle(&env).error().text(),
            "windows_network_lease_reconciliation_required");

  auto s = rt->disconnectAttempt(Context::background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "nrpt rules still present");
  EXPECT_TRUE(rt->startupNetworkRecoveryErr());

  nrptError = Error();
  ASSERT_TRUE(rt->disconnectAttempt(Context::background()));
  EXPECT_FALSE(rt->startupNetworkRecoveryErr());
  // The same envelope that was refused above now passes, so the pending error was the sole
  // obstacle.
  EXPECT_TRUE(rt->preflightRuntimeBundle(&env));
  // The total for both disconnect calls, the failed one included.
  EXPECT_EQ(network->disconnects, 2);
}

}  // namespace
}  // namespace qm::host
