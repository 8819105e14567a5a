// The network reconcile manager on a fake clock, over a scripted controller
// and watcher: the post-connect check, debounced reconciles, and one
// escalation per watcher session.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock/fake_clock.hpp"
#include "service/compiler/awg_compiler.hpp"
#include "service/netguard/network_reconcile.hpp"
#include "service/netguard/tests/xray_runtime_config.hpp"

namespace qm::netguard {
namespace {

using namespace std::chrono_literals;
using testing::xrayConfig;
using Strings = std::vector<std::string>;

// Verify answers from a script; Repair fails unless told otherwise.
class ScriptedController final : public defaultNetworkConsistencyController {
 public:
  // Copies the script under the lock and runs it outside. A script may block until a second Verify
  // has begun, and holding mu there would keep that second call from ever reaching it. An empty
  // function answers nullopt, meaning the network matches.
  networkCheck Verify(const Context& ctx, const expectedNetworkState&) override {
    verifies.fetch_add(1);
    std::function<networkCheck(const Context&)> f;
    {
      std::lock_guard lock(mu);
      f = verify;
    }
    return f ? f(ctx) : std::nullopt;
  }
  networkCheck Repair(const Context&, const expectedNetworkState&) override {
    repairs.fetch_add(1);
    return networkConsistencyError{"route_mismatch", "cannot repair"};
  }
  void setVerify(std::function<networkCheck(const Context&)> f) {
    std::lock_guard lock(mu);
    verify = std::move(f);
  }
  std::mutex mu;
  std::function<networkCheck(const Context&)> verify;
  std::atomic<int> verifies{0};
  std::atomic<int> repairs{0};
};

class ScriptedWatcher final : public networkWatcher {
 public:
  Status Start(const Context&, EventCallback cb) override {
    starts.fetch_add(1);
    // The callback is stored before the failure check, and Stop leaves it in place, so a test can
    // still deliver an event after the session has ended.
    callback = std::move(cb);
    if (failure) return fail(failure);
    return {};
  }
  Status Stop() override {
    stops.fetch_add(1);
    return {};
  }
  EventCallback callback;
  Error failure;
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
};

// Timers the test fires by hand, on threads of its own.
class ManualTimers {
 public:
  struct Entry : networkTimer {
    // Reports true for the first stop only. The flag does not block fn, so a test can run a
    // timer's function whatever its state.
    bool Stop() override { return !stopped.exchange(true); }
    std::atomic<bool> stopped{false};
    Duration delay{};
    std::function<void()> fn;
  };
  networkTimerFactory factory() {
    // Each timer is kept in creation order and never removed, so count() tells how many were armed
    // in total and at(i) finds them by that order.
    return [this](Duration d, std::function<void()> fn) {
      auto e = std::make_shared<Entry>();
      e->delay = d;
      e->fn = std::move(fn);
      std::lock_guard lock(mu);
      made.push_back(e);
      return e;
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return made.size();
  }
  std::shared_ptr<Entry> at(std::size_t i) {
    std::lock_guard lock(mu);
    return made.at(i);
  }
  std::mutex mu;
  std::vector<std::shared_ptr<Entry>> made;
};

struct Escalation {
  std::string code;
  std::string message;
  Context ctx;
};

const networkConsistencyError kDrift{"route_mismatch",
                                     "routes on quellmark0 do not match runtime bundle"};

desktopruntime::RuntimeConfig smartAWG() {
  desktopruntime::RuntimeConfig cfg;
  cfg.Protocol = "amneziawg";
  cfg.Routing.Mode = "smart_tunnel";
  cfg.ExecutionLane = "xray-awg";
  return cfg;
}

class ReconcileTest : public ::testing::Test {
 protected:
  // manualTimers: the test fires timers itself; otherwise they run on the
  // fake clock.
  void make(bool manualTimers, networkReconcileTiming timing = quickTiming()) {
    networkReconcileManager::Options o;
    o.runContext = runCtx;
    o.controller = controller;
    o.watcher = watcher;
    o.timing = timing;
    if (manualTimers) o.timerFactory = timers.factory();
    o.trace = [this](std::string_view line) {
      std::lock_guard lock(mu);
      traces.emplace_back(line);
    };
    o.coordinator = [this](const Context& ctx, std::string_view code, std::string_view message) {
      {
        std::lock_guard lock(mu);
        escalations.push_back({std::string(code), std::string(message), ctx});
      }
      // Runs after the lock is released: the hook calls back into the manager, whose trace lines
      // take the same non-recursive mu.
      if (onEscalate) onEscalate(ctx);
    };
    manager = newNetworkReconcileManager(std::move(o));
  }
  // With no stable window, a passing connect check needs one Verify and no clock movement, so
  // connect() can run on the test's own thread.
  static networkReconcileTiming quickTiming() {
    networkReconcileTiming t;
    t.stableWindow = Duration::zero();
    return t;
  }
  void connect(const desktopruntime::RuntimeConfig& cfg = xrayConfig()) {
    // A failed ASSERT here returns from the helper only; the calling test goes on.
    ASSERT_TRUE(manager->OnTunnelConnected(Context::background(clock), cfg));
  }
  void event(std::string_view kind = kInterfaceChanged) {
    ASSERT_TRUE(watcher->callback);
    watcher->callback(networkEvent{std::string(kind)});
  }
  std::vector<Escalation> escalated() {
    std::lock_guard lock(mu);
    return escalations;
  }
  Strings traced() {
    std::lock_guard lock(mu);
    return traces;
  }
  // Runs f on a thread while moving the fake clock in steps until it ends.
  void driveClock(const std::function<void()>& f, Duration step = 200ms) {
    std::atomic<bool> finished{false};
    std::thread t([&] {
      f();
      finished = true;
    });
    // The clock moves only while something waits on it, so fake time does not run ahead of f. The
    // 20 ms real-time limit lets the loop notice that f has ended without another wait. f has to
    // end by itself, or the loop goes on forever.
    while (!finished) {
      if (clock->blockUntilWaiters(1, 20ms)) clock->advance(step);
    }
    t.join();
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context runCtx = Context::withCancel(Context::background(clock));
  std::shared_ptr<ScriptedController> controller = std::make_shared<ScriptedController>();
  std::shared_ptr<ScriptedWatcher> watcher = std::make_shared<ScriptedWatcher>();
  ManualTimers timers;
  std::shared_ptr<networkReconcileManager> manager;
  std::function<void(const Context&)> onEscalate;
  std::mutex mu;
  Strings traces;
  std::vector<Escalation> escalations;
};

TEST_F(ReconcileTest, BurstGivesOneVerifyAfterTheLastEventAndResumeWaitsLonger) {
  make(false);
  connect();
  ASSERT_EQ(controller->verifies, 1);
  // Events come at 0, 1 and 2 s and the loop leaves the clock at 3 s, one second after the last.
  // The reconcile is due 1500 ms after that last event, so 499 ms more is still too early and the
  // next 1 ms starts it.
  for (int i = 0; i < 3; ++i) {
    event();
    clock->advance(1s);
  }
  EXPECT_EQ(controller->verifies, 1);
  clock->advance(499ms);
  EXPECT_EQ(controller->verifies, 1);
  clock->advance(1ms);
  EXPECT_EQ(controller->verifies, 2);

  manager->OnPowerResume();
  clock->advance(2999ms);
  EXPECT_EQ(controller->verifies, 2);
  clock->advance(1ms);
  EXPECT_EQ(controller->verifies, 3);
  EXPECT_TRUE(escalated().empty());
}

TEST_F(ReconcileTest, NoTimerAfterDisconnectOrEscalation) {
  make(true);
  connect();
  manager->OnTunnelDisconnect();
  event();
  manager->OnPowerResume();
  EXPECT_EQ(timers.count(), 0u);
  EXPECT_EQ(watcher->stops, 2);  // once at the session start, once now

  connect(smartAWG());
  event();
  ASSERT_EQ(timers.count(), 1u);
  timers.at(0)->fn();
  event();
  manager->OnPowerResume();
  EXPECT_EQ(timers.count(), 1u);
}

TEST_F(ReconcileTest, SmartAWGEscalatesWithoutVerifying) {
  make(false);
  connect(smartAWG());
  const int atConnect = controller->verifies;
  event();
  clock->advance(1500ms);
  EXPECT_EQ(controller->verifies, atConnect);
  auto e = escalated();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].code, "network_unavailable");
  EXPECT_EQ(e[0].message, "awg_endpoint_rebind_required");
  EXPECT_EQ(
      traced(),
      Strings{"network: escalate code=network_unavailable message=awg_endpoint_rebind_required"});
}

TEST_F(ReconcileTest, ConcurrentFailingReconcilesEscalateOnce) {
  make(true, [] {
    networkReconcileTiming t = quickTiming();
    // The test never advances the clock, so no settle wait may remain.
    t.repairSettle = Duration::zero();
    return t;
  }());
  connect();
  // Both reconciles' verifications wait until both have started.
  std::mutex gate;
  std::condition_variable cv;
  int waiting = 0;
  // Set after connect(), whose own check would otherwise block here for a second caller. Once
  // waiting reaches 2 the condition stays true, so later checks by either reconcile pass straight
  // through.
  controller->setVerify([&](const Context&) -> networkCheck {
    std::unique_lock lock(gate);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return waiting >= 2; });
    return kDrift;
  });
  event();
  std::thread first([&] { timers.at(0)->fn(); });
  {
    std::unique_lock lock(gate);
    // The second event waits until the first reconcile is inside Verify; sooner, it could take the
    // place of a reconcile that has not yet begun.
    cv.wait(lock, [&] { return waiting >= 1; });
  }
  event();
  ASSERT_EQ(timers.count(), 2u);
  std::thread second([&] { timers.at(1)->fn(); });
  first.join();
  second.join();

  auto e = escalated();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].code, "route_mismatch");
  EXPECT_EQ(e[0].message, kDrift.Message + "; repair failed: cannot repair");
  const std::string line = "network: escalate code=route_mismatch message=" + e[0].message;
  // Both reconciles trace their failure, yet only one reaches the coordinator.
  EXPECT_EQ(traced(), (Strings{line, line}));
}

TEST_F(ReconcileTest, NativeCheckOnlyVerifies) {
  make(false, networkReconcileTiming{});
  std::atomic<int> calls{0};
  controller->setVerify([&](const Context&) -> networkCheck {
    // The first two calls report the missing interface and the third succeeds, which is the
    // convergence the trace line describes. Repair must not be called meanwhile.
    if (calls.fetch_add(1) < 2) {
      return networkConsistencyError{"network_unavailable",
                                     "tunnel interface \"quellmark0\" is not available"};
    }
    return std::nullopt;
  });
  desktopruntime::RuntimeConfig cfg = xrayConfig();
  cfg.WindowsNativeTUN = true;
  Status result;
  driveClock([&] { result = manager->OnTunnelConnected(Context::background(clock), cfg); });
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(controller->repairs, 0);
  // Three probes to converge, then the stable window's own checks.
  EXPECT_GE(controller->verifies, 4);
  ASSERT_FALSE(traced().empty());
  // Three probes have two gaps, and driveClock moves 200 ms per step: 2 x 200 gives
  // elapsed_ms=400. last_code keeps the code of the last failed probe even though the run ended
  // ready.
  EXPECT_EQ(traced()[0],
            "network: native_initial_convergence probes=3 elapsed_ms=400 ready=true "
            "last_code=network_unavailable");
  EXPECT_EQ(watcher->starts, 1);
}

TEST_F(ReconcileTest, FailedConnectCheckIsATransientReconnectError) {
  make(false, networkReconcileTiming{});
  controller->setVerify([](const Context&) -> networkCheck { return kDrift; });
  Status result;
  driveClock(
      [&] { result = manager->OnTunnelConnected(Context::background(clock), xrayConfig()); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "route_mismatch: " + kDrift.Message + "; repair failed: cannot repair");
  EXPECT_TRUE(anyTransient(result.error()));
  EXPECT_EQ(watcher->starts, 0);

  watcher->failure = Error("probe broke");
  // An empty script makes the check pass, so the failure now comes from the watcher's start alone
  // and is wrapped with its own code.
  controller->setVerify({});
  driveClock(
      [&] { result = manager->OnTunnelConnected(Context::background(clock), xrayConfig()); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "network_unavailable: start network watcher: probe broke");
}

TEST_F(ReconcileTest, ResumeNeedsAnEarlierSession) {
  make(true);
  auto s = manager->resumeWatcher();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "network_unavailable: previous network watcher session is unavailable");

  connect();
  manager->OnTunnelDisconnect();
  ASSERT_TRUE(manager->resumeWatcher());
  EXPECT_EQ(watcher->starts, 2);
  event();
  EXPECT_EQ(timers.count(), 1u);
}

TEST_F(ReconcileTest, EscalatedRecoverySurvivesItsFirstAttempt) {
  make(false);
  connect();
  controller->setVerify([](const Context&) -> networkCheck { return kDrift; });
  bool aliveAfterDisconnect = false;
  Status reconnected;
  onEscalate = [&](const Context& ctx) {
    // The recovery's connect attempt ends the watcher session first, then
    // proves the new tunnel on this very task.
    manager->OnTunnelDisconnect();
    // Read at this point because the escalation's context must not belong to the watcher session
    // that the line above has just ended.
    aliveAfterDisconnect = !ctx.done();
    // The drift has to be gone before reconnecting, or the connect check would fail on it again.
    controller->setVerify({});
    reconnected = manager->OnTunnelConnected(ctx, xrayConfig());
  };
  event();
  clock->advance(1500ms);
  // The debounce ends after 1500 ms; quickTiming leaves the settle time at its default, so the
  // clock has to move on before the escalation is seen.
  clock->advance(2500ms);
  ASSERT_EQ(escalated().size(), 1u);
  EXPECT_TRUE(aliveAfterDisconnect);
  EXPECT_TRUE(reconnected) << reconnected.error().text();

  // The new session watches again, and the recovery ends with the service.
  controller->setVerify([](const Context&) -> networkCheck { return kDrift; });
  // Without the hook the second escalation is only recorded; left in place, it would clear the
  // drift and reconnect again.
  onEscalate = nullptr;
  event();
  clock->advance(1500ms);
  clock->advance(2500ms);
  ASSERT_EQ(escalated().size(), 2u);
  runCtx.cancel();
  EXPECT_TRUE(escalated()[1].ctx.done());
}

TEST(BuildExpectedTest, FollowsTheEngine) {
  ScriptedController c;
  auto xray = c.BuildExpected(xrayConfig());
  ASSERT_TRUE(xray);
  EXPECT_EQ(xray->InterfaceAlias, "quellmark0");
  EXPECT_TRUE(xray->RequireIPv4);
  EXPECT_EQ(xray->IPv4Addresses, Strings{"10.0.0.2"});
  EXPECT_EQ(xray->Routes, (Strings{"0.0.0.0/1", "128.0.0.0/1"}));

  desktopruntime::RuntimeConfig awg;
  awg.Protocol = "AmneziaWG";
  awg.Server.ServerID = "de-1";
  awg.Routing.Mode = "full_tunnel";
  awg.AWG = desktopruntime::AWGConfig{};
  awg.AWG->Addresses = {"10.8.0.2/32", "fd00::2/128"};
  awg.AWG->DNS = {"1.1.1.1"};
  auto plain = c.BuildExpected(awg);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->InterfaceAlias, compiler::OfficialAWGTunnelName("de-1"));
  EXPECT_EQ(plain->IPv4Addresses, Strings{"10.8.0.2"});
  EXPECT_TRUE(plain->RequireIPv4);
  EXPECT_EQ(plain->DNSServers, Strings{"1.1.1.1"});
  EXPECT_EQ(plain->Routes, Strings{"0.0.0.0/0"});

  // Without a prefix length the entry is not counted as an address, so IPv4 is not required
  // either.
  awg.AWG->Addresses = {"10.8.0.2"};
  auto bare = c.BuildExpected(awg);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->IPv4Addresses.empty());
  EXPECT_FALSE(bare->RequireIPv4);
}

}  // namespace
}  // namespace qm::netguard
