// The engine router against scripted adapters: adapter choice, the three
// switch paths, roll-back, and the core-swap decision.
#include <gtest/gtest.h>

#include <utility>

#include "common/clock/fake_clock.hpp"
#include "service/tunnel/engine_router.hpp"
#include "service/tunnel/recovery.hpp"

namespace qm::tunnel {
namespace {

using desktopruntime::CoreSwitchMetric;
using desktopruntime::RuntimeConfig;

// Feeds the engine router small configurations and scripted adapters, then reads the outcome from
// the returned error, the adapter's call log, LastSwitch and Status. A Connect on a running engine
// either swaps the core in place or stops the old engine, waits for its interface where needed and
// starts the new one. When the new one fails, the router starts the previous configuration again.
// The logs record attempts in order, failed ones included, so they show which path was taken. The
// last two tests call the swap decision and the status check directly.
RuntimeConfig config(std::string protocol, std::string session, std::string server) {
  RuntimeConfig c;
  c.Protocol = std::move(protocol);
  c.SessionID = std::move(session);
  c.Server.ServerID = std::move(server);
  c.Routing.Mode = "full_tunnel";
  return c;
}

// Sets the three things a core swap depends on: the native TUN flag, the kill switch policy and an
// Xray block. Two of these configurations differ only in session and server, which counts as
// compatible.
RuntimeConfig nativeXray(std::string session, std::string server) {
  RuntimeConfig c = config("xray.reality", std::move(session), std::move(server));
  c.WindowsNativeTUN = true;
  c.Policy.KillSwitch = true;
  c.Xray = desktopruntime::XrayConfig{};
  return c;
}

// An adapter that runs what it was started with, with scripted failures.
// Its own lock ranks below the router's; each call checks the order.
class FakeAdapter : public EngineAdapter {
 public:
  qm::Status Start(const Context&, const RuntimeConfig& cfg) override {
    // The router must let go of its state lock before it calls an adapter. Checking here catches a
    // breach at the call itself instead of as a rare deadlock.
    lockorder::assertNotHeld(lockorder::kEngineRouterState, "adapter start");
    std::lock_guard<lockorder::OrderedMutex> g(mu_);
    log.push_back("start " + cfg.SessionID);
    // Each Start uses up one scripted error, so a list of one fails the next Start and lets the
    // following one succeed. An empty Error in the list lets its Start through.
    if (!startErrors.empty()) {
      Error e = startErrors.front();
      startErrors.erase(startErrors.begin());
      if (e) return fail(e);
    }
    running_ = cfg;
    // A new session wipes the record of the ended one, so later Stops no longer repeat its error.
    ended.reset();
    return {};
  }
  qm::Status Stop(const Context&) override {
    lockorder::assertNotHeld(lockorder::kEngineRouterState, "adapter stop");
    std::lock_guard<lockorder::OrderedMutex> g(mu_);
    log.push_back("stop");
    // The order of these checks matters. A scripted stopError comes first and leaves running_
    // alone, so the engine still reports its session afterwards. An ended session comes next and
    // repeats its stored text. Only then is a live session torn down.
    if (stopError) return fail(stopError);
    if (ended) return fail(ended->LastError);
    if (running_ && failingTeardown) {
      // Like a teardown that could not stop a child: the session ends with
      // this record and the Stop fails with its text.
      running_.reset();
      // The exchange empties failingTeardown, so just one Stop takes this branch. The next one
      // finds ended set and returns the same text as a repeat.
      ended = std::exchange(failingTeardown, std::nullopt);
      return fail(ended->LastError);
    }
    running_.reset();
    return {};
  }
  EngineStatus Status() override {
    std::lock_guard<lockorder::OrderedMutex> g(mu_);
    // An ended record wins over everything else, so its exit code and error stay readable until
    // the next Start.
    if (ended) return *ended;
    EngineStatus s;
    if (!running_) {
      s.Phase = "stopped";
      s.Protocol = lastProtocol;
      return s;
    }
    s.Phase = "running";
    s.Running = true;
    s.Protocol = running_->Protocol;
    // Remembered here so that a later "stopped" status can still name the protocol that ran last.
    lastProtocol = running_->Protocol;
    // reportSession makes the engine claim a session it was not given, which is how the router's
    // check after a start or swap is put to the test.
    s.SessionID = reportSession.empty() ? running_->SessionID : reportSession;
    s.ServerID = running_->Server.ServerID;
    s.LastError = "adapter text";
    return s;
  }

  // A session that ended on its own: Status reports this record and every
  // Stop repeats its LastError until the next Start.
  void endSession(EngineStatus record) {
    std::lock_guard<lockorder::OrderedMutex> g(mu_);
    running_.reset();
    ended = std::move(record);
  }

  std::vector<std::string> log;
  std::vector<Error> startErrors;
  Error stopError;
  std::optional<EngineStatus> failingTeardown;
  std::string reportSession;

 protected:
  // Being an ordered mutex, it takes part in the same lock order checks as a real adapter's lock
  // would.
  lockorder::OrderedMutex mu_{lockorder::kEngineAdapter, "fake adapter lock"};
  std::optional<RuntimeConfig> running_;
  std::string lastProtocol;
  std::optional<EngineStatus> ended;
};

class SwappingAdapter final : public FakeAdapter, public CoreSwapper {
 public:
  qm::Status SwapCore(const Context&, const RuntimeConfig& cfg) override {
    std::lock_guard<lockorder::OrderedMutex> g(mu_);
    log.push_back("swap " + cfg.SessionID);
    // A failed swap leaves the old configuration running, so the router still has an engine to
    // stop before it rebuilds.
    if (swapError) return fail(swapError);
    running_ = cfg;
    return {};
  }
  Error swapError;
};

class EngineRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (lockorder::kEnabled) {
      // Violations are collected instead of going to the handler that was installed before, so
      // that TearDown can report them as an ordinary test failure.
      previous_ = lockorder::setViolationHandler(
          [this](std::string_view m) { violations.emplace_back(m); });
    }
  }
  void TearDown() override {
    // The handler captures this fixture, so it has to be taken out before the fixture is
    // destroyed.
    if (lockorder::kEnabled) lockorder::setViolationHandler(previous_);
    // The message is evaluated only when the expectation fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(violations.empty()) << violations.front();
  }

  std::shared_ptr<SwappingAdapter> xray = std::make_shared<SwappingAdapter>();
  std::shared_ptr<FakeAdapter> awg = std::make_shared<FakeAdapter>();
  bool protection = true;
  std::vector<std::string> waited;
  Error waitError;
  // xray.reality and wireguard share one adapter. The lambdas read protection and waitError at the
  // time of the call, so a test can change them after the router is built. The router is declared
  // below the adapters because its initialiser copies their pointers.
  EngineRouter router{{{"xray.reality", xray}, {"wireguard", xray}, {"amneziawg", awg}},
                      [this] { return protection; },
                      [this](const Context&, std::string_view name) -> qm::Status {
                        waited.emplace_back(name);
                        if (waitError) return fail(waitError);
                        return {};
                      }};
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context ctx = Context::background(clock);
  std::vector<std::string> violations;

 private:
  lockorder::ViolationHandler previous_;
};

TEST_F(EngineRouterTest, AFirstConnectStartsTheAdapterOfTheConfigurationAndRecordsNoSwitch) {
  RuntimeConfig smart = config("amneziawg", "s1", "se");
  smart.Routing.Mode = "smart_tunnel";
  // In smart_tunnel mode the lane, not the protocol, picks the adapter: the xray adapter starts
  // although the protocol is amneziawg. Status still names the configured protocol.
  smart.ExecutionLane = "xray-awg";
  ASSERT_TRUE(router.Connect(ctx, smart));
  EXPECT_EQ(xray->log, std::vector<std::string>{"start s1"});
  // There was no engine to switch from, so the metric keeps its default value.
  EXPECT_EQ(router.LastSwitch(), CoreSwitchMetric{});
  EXPECT_EQ(router.Status().Protocol, "amneziawg");

  EngineRouter fresh({{"amneziawg", awg}}, nullptr, nullptr);
  // Without a lane, the same smart_tunnel configuration is refused before any adapter is asked to
  // start.
  smart.ExecutionLane = "";
  EXPECT_EQ(fresh.Connect(ctx, smart).error().text(), "runtime_execution_invalid");
  EXPECT_EQ(fresh.Connect(ctx, config("openvpn", "s", "x")).error().text(),
            "unsupported windows engine protocol: openvpn");
  awg->startErrors = {Error("no device")};
  EXPECT_EQ(fresh.Connect(ctx, config("amneziawg", "s2", "fi")).error().text(), "no device");
  // A failed first connect is not a switch either, so there is no metric, no roll-back and no
  // "switch to" prefix in the error.
  EXPECT_EQ(fresh.LastSwitch(), CoreSwitchMetric{});
  EngineStatus s = fresh.Status();
  EXPECT_EQ(s.Phase, "error");
  EXPECT_EQ(s.ExitCode, -1);
  EXPECT_EQ(s.Protocol, "amneziawg");
  // The status names the server of the attempt that failed, although no engine ever ran for it.
  EXPECT_EQ(s.ServerID, "fi");
}

TEST_F(EngineRouterTest, SwitchPathsFollowTheCoreSwapDecision) {
  struct Case {
    const char* name;
    bool protection;
    std::string reportSession;
    Error swapError;
    CoreSwitchMetric want;
    std::vector<std::string> wantLog;
  };
  // Expected paths: a compatible target swaps in place without a stop. Without protection no swap
  // is tried at all, so the log goes straight to stop and start. A failed swap is followed by the
  // same rebuild but recorded as full_fallback, which keeps it apart from a rebuild chosen from
  // the outset.
  const Case cases[] = {
      {"compatible swap",
       true,
       "",
       Error(),
       {"core_only", "compatible", "success", 0},
       {"start a", "swap b"}},
      {"no protection",
       false,
       "",
       Error(),
       {"full_rebuild", "protection_unavailable", "success", 0},
       {"start a", "stop", "start b"}},
      {"swap failed",
       true,
       "",
       Error("core swap unavailable"),
       {"full_fallback", "core_swap_failed", "success", 0},
       {"start a", "swap b", "stop", "start b"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh adapter and router for each row keep one row's log and last switch out of the next.
    auto adapter = std::make_shared<SwappingAdapter>();
    adapter->swapError = tc.swapError;
    std::vector<std::string> waits;
    EngineRouter r(
        {{"xray.reality", adapter}}, [&] { return tc.protection; },
        [&](const Context&, std::string_view n) -> qm::Status {
          waits.emplace_back(n);
          return {};
        });
    ASSERT_TRUE(r.Connect(ctx, nativeXray("a", "nl")));
    ASSERT_TRUE(r.Connect(ctx, nativeXray("b", "de")));
    EXPECT_EQ(r.LastSwitch(), tc.want);
    EXPECT_EQ(adapter->log, tc.wantLog);
    EXPECT_EQ(r.Status().SessionID, "b");
    // A rebuild away from the Xray core waits for its adapter to vanish.
    EXPECT_EQ(waits.size(), tc.want.Path == "core_only" ? 0u : 1u);
  }
}

TEST_F(EngineRouterTest, ASwappedCoreReportingTheWrongSessionFallsBackToARebuild) {
  ASSERT_TRUE(router.Connect(ctx, nativeXray("a", "nl")));
  // Set after the first connect, so that session "a" passes its check and only what follows is
  // rejected.
  xray->reportSession = "stale";
  // The rebuilt engine reports the same wrong session, so the previous
  // configuration is started again.
  auto st = router.Connect(ctx, nativeXray("b", "de"));
  EXPECT_EQ(st.error().text(),
            "switch to xray.reality failed: engine reported session \"stale\" after start, want "
            "\"b\" (previous engine restored)");
  // The swap itself succeeds, but the status check then finds session "stale" instead of "b". The
  // router stops and starts "b", sees the same mismatch, stops again and goes back to "a".
  EXPECT_EQ(xray->log,
            (std::vector<std::string>{"start a", "swap b", "stop", "start b", "stop", "start a"}));
  // Path and reason keep describing how the switch was attempted; only the outcome tells that it
  // failed.
  EXPECT_EQ(router.LastSwitch().Path, "full_fallback");
  EXPECT_EQ(router.LastSwitch().Reason, "core_swap_failed");
  EXPECT_EQ(router.LastSwitch().Outcome, "failed");
}

TEST_F(EngineRouterTest, AFailedSwitchRestoresThePreviousEngine) {
  ASSERT_TRUE(router.Connect(ctx, config("amneziawg", "a", "fi")));
  xray->startErrors = {Error("core exited")};
  auto st = router.Connect(ctx, nativeXray("b", "nl"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "switch to xray.reality failed: core exited (previous engine restored)");
  // The typed error lets a caller tell "the old engine runs again" from a plain failure without
  // parsing the text.
  ASSERT_NE(as<EngineSwitchRollback>(st.error()), nullptr);
  // The second "start a" is the roll-back, made with the configuration the router kept from the
  // first connect.
  EXPECT_EQ(awg->log, (std::vector<std::string>{"start a", "stop", "start a"}));
  EXPECT_EQ(router.Status().SessionID, "a");
  EXPECT_EQ(router.LastSwitch().Outcome, "failed");
  EXPECT_TRUE(waited.empty());  // the plain AmneziaWG engine owns no Xray adapter

  // When the old engine cannot come back either, nothing runs.
  xray->startErrors = {Error("core exited")};
  // The amneziawg adapter is running when this is set, so the next Start it sees is the roll-back,
  // and that is the one that fails.
  awg->startErrors = {Error("no device")};
  auto both = router.Connect(ctx, nativeXray("c", "nl"));
  EXPECT_EQ(both.error().text(),
            "switch to xray.reality failed: core exited; rollback to previous engine also failed: "
            "no device");
  EngineStatus s = router.Status();
  EXPECT_EQ(s.Phase, "error");
  // The status words the double failure differently from the returned error, so the two texts have
  // to be checked separately.
  EXPECT_EQ(s.LastError, "switch failed: core exited; rollback also failed: no device");
}

TEST_F(EngineRouterTest, StopAndInterfaceFailuresKeepTheirEngineState) {
  ASSERT_TRUE(router.Connect(ctx, config("amneziawg", "a", "fi")));
  // stopError stays in force until it is cleared, so each Stop on this adapter fails while its
  // session keeps running.
  awg->stopError = Error("busy");
  auto st = router.Connect(ctx, config("xray.reality", "b", "nl"));
  // The old engine still serves its session.
  ASSERT_NE(as<EngineSwitchRollback>(st.error()), nullptr);
  EXPECT_EQ(
      st.error().text(),
      "switch to xray.reality failed: stop existing adapter: busy (previous engine restored)");
  // The router's own error is shown in place of the "adapter text" that the running adapter
  // reports.
  EXPECT_EQ(router.Status().LastError, "busy");
  awg->stopError = Error();

  ASSERT_TRUE(router.Connect(ctx, config("xray.reality", "b", "nl")));
  waitError = Error("windows interface \"quellmark0\" is still present after 10s");
  auto gone = router.Connect(ctx, config("amneziawg", "c", "fi"));
  // The old engine has been stopped by now but its interface is still there. The new engine is not
  // started beside it, and the error carries no roll-back suffix.
  EXPECT_EQ(gone.error().text(),
            "wait for previous xray tunnel removal: windows interface \"quellmark0\" is still "
            "present after 10s");
  // Just one wait is recorded although there were two switches: leaving the amneziawg engine needs
  // none, leaving the Xray core does.
  EXPECT_EQ(waited, std::vector<std::string>{"quellmark0"});
  EXPECT_EQ(router.Status().Phase, "error");

  // The Disconnect takes the router out of the error left by the failed wait, and the status is
  // back to "stopped" with exit code 0.
  ASSERT_TRUE(router.Disconnect(ctx));
  EngineStatus idle = router.Status();
  EXPECT_EQ(idle.Phase, "stopped");
  EXPECT_EQ(idle.ExitCode, 0);
}

EngineStatus endedRecord(int exitCode, std::string lastError) {
  EngineStatus s;
  s.Phase = "error";
  s.Protocol = "xray.reality";
  s.ExitCode = exitCode;
  s.LastError = std::move(lastError);
  return s;
}

// A session that is already over is not an engine that would not stop: the
// crashed core is rebuilt and a disconnect ends; an engine whose stop really
// failed still holds the switch and the disconnect back.
TEST_F(EngineRouterTest, AStopRepeatingAnEndedSessionsOutcomeCountsAsStopped) {
  struct Case {
    const char* name;
    EngineStatus ended;
    Error stopError;  // when set, Stop fails with this instead of the record's text
    bool stops;
  };
  // A failed Stop counts as stopped when its text repeats the ended record's LastError and the
  // record has an exit code other than -1. With 137 and "signal: killed" on both sides the session
  // is over. With -1 the same match does not count, and in the last row "cleanup failed" differs
  // from the record, so it is a new failure.
  const Case cases[] = {
      {"core killed", endedRecord(137, "signal: killed"), Error(), true},
      {"requested stop whose clean-up failed", endedRecord(0, "cleanup failed"), Error(), true},
      {"no exit code: the tunnel is still held", endedRecord(-1, "device busy"), Error(), false},
      {"stop fails anew", endedRecord(137, "signal: killed"), Error("cleanup failed"), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (bool disconnect : {false, true}) {
      SCOPED_TRACE(disconnect ? "disconnect" : "connect");
      auto core = std::make_shared<FakeAdapter>();
      std::vector<std::string> waits;
      EngineRouter r({{"xray.reality", core}}, nullptr,
                     [&](const Context&, std::string_view n) -> qm::Status {
                       waits.emplace_back(n);
                       return {};
                     });
      ASSERT_TRUE(r.Connect(ctx, config("xray.reality", "a", "nl")));
      // The session ends before the router calls Stop, so the router can see the ended record
      // first and recognise the Stop error as its repeat.
      core->endSession(tc.ended);
      core->stopError = tc.stopError;
      // Mirrors the order inside the fake's Stop, where a scripted stopError comes before the
      // ended record.
      const std::string stopText = tc.stopError ? tc.stopError.text() : tc.ended.LastError;
      if (disconnect) {
        auto st = r.Disconnect(ctx);
        EXPECT_EQ(bool(st), tc.stops);
        // The ended session's record stays readable either way.
        EXPECT_EQ(r.Status().LastError, stopText);
        continue;
      }
      auto st = r.Connect(ctx, config("xray.reality", "b", "nl"));
      if (tc.stops) {
        ASSERT_TRUE(st) << st.error().text();
        // Stop is still called on the ended session; only its error is not held against the
        // switch.
        EXPECT_EQ(core->log, (std::vector<std::string>{"start a", "stop", "start b"}));
        EXPECT_EQ(waits, std::vector<std::string>{"quellmark0"});
        EXPECT_EQ(r.Status().SessionID, "b");
        EXPECT_EQ(r.LastSwitch().Outcome, "success");
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "stop existing adapter: " + stopText);
        // No start follows the failed stop: neither "b" nor a roll-back to "a" is attempted.
        EXPECT_EQ(core->log, (std::vector<std::string>{"start a", "stop"}));
        EXPECT_EQ(r.Status().LastError, stopText);
      }
    }
  }
}

// The first Stop of a running engine whose teardown fails (a child that
// would not die, a clean-up that failed) reports a record of the same shape
// as an ended session; it is still a failed stop: the switch does not go on
// beside an engine that may still run, and the disconnect fails. Only a
// repeat of that outcome counts as stopped.
TEST_F(EngineRouterTest, AStopWhoseOwnTeardownFailsIsAFailureItsRepeatIsNot) {
  for (bool disconnect : {false, true}) {
    SCOPED_TRACE(disconnect ? "disconnect" : "connect");
    auto core = std::make_shared<FakeAdapter>();
    EngineRouter r({{"xray.reality", core}}, nullptr,
                   [](const Context&, std::string_view) -> qm::Status { return {}; });
    ASSERT_TRUE(r.Connect(ctx, config("xray.reality", "a", "nl")));
    // Exit code 0 with a matching text is the shape that counts as stopped in the table above. The
    // difference here is that the session was still running when Stop was called.
    core->failingTeardown = endedRecord(0, "xray did not exit");
    auto first = disconnect ? r.Disconnect(ctx) : r.Connect(ctx, config("xray.reality", "b", "nl"));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(),
              disconnect ? "xray did not exit" : "stop existing adapter: xray did not exit");
    // "start b" must not appear, since the first engine may still be alive.
    EXPECT_EQ(core->log, (std::vector<std::string>{"start a", "stop"}));
    EXPECT_EQ(r.Status().LastError, "xray did not exit");

    // By now the adapter reports the ended record and its Stop returns the same text again, so
    // this attempt gets through.
    auto again = disconnect ? r.Disconnect(ctx) : r.Connect(ctx, config("xray.reality", "b", "nl"));
    ASSERT_TRUE(again) << again.error().text();
    // After the disconnect the status comes from the ended record, which names no session.
    EXPECT_EQ(r.Status().SessionID, disconnect ? "" : "b");
  }
}

TEST(CoreSwapDecision, DecidesInOrder) {
  const RuntimeConfig base = nativeXray("a", "nl");
  struct Case {
    const char* name;
    bool running;
    bool protection;
    std::function<void(RuntimeConfig&)> change;
    const char* want;
  };
  // The first row changes session, server, connect timeout and domestic address ranges, and a swap
  // is still allowed. The "not running" row also lacks protection, which shows that running is
  // checked first. A policy without the kill switch gives the same reason as missing protection.
  const Case cases[] = {
      {"compatible", true, true,
       [](RuntimeConfig& c) {
         c.SessionID = "b";
         c.Server.ServerID = "de";
         c.Policy.ConnectTimeoutMS = 9;
         c.Routing.DomesticIPCIDRs = {"10.0.0.0/8"};
       },
       "compatible"},
      {"not running", false, false, [](RuntimeConfig&) {}, "not_running"},
      {"no protection", true, false, [](RuntimeConfig&) {}, "protection_unavailable"},
      {"policy kill switch off", true, true, [](RuntimeConfig& c) { c.Policy.KillSwitch = false; },
       "protection_unavailable"},
      {"protocol", true, true, [](RuntimeConfig& c) { c.Protocol = "wireguard"; },
       "protocol_changed"},
      {"legacy", true, true, [](RuntimeConfig& c) { c.WindowsNativeTUN = false; }, "legacy_tun"},
      {"no xray block", true, true, [](RuntimeConfig& c) { c.Xray.reset(); }, "invalid_runtime"},
      {"fragment", true, true,
       [](RuntimeConfig& c) { c.Xray->Fragment = desktopruntime::XrayFragmentConfig{}; },
       "network_contract_changed"},
      {"routing mode", true, true, [](RuntimeConfig& c) { c.Routing.Mode = "smart_tunnel"; },
       "network_contract_changed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each row edits its own copy, so base stays the running configuration for all of them.
    RuntimeConfig target = base;
    tc.change(target);
    EXPECT_EQ(CoreSwapDecision(tc.running, tc.protection, base, target), tc.want);
  }
}

TEST(EngineStatusCheck, NamesTheFirstMismatch) {
  const RuntimeConfig cfg = config("amneziawg", "s", "fi");
  // The values are given by position, beginning with phase, protocol, session and server, so a
  // change to the member order of EngineStatus has to be followed here.
  EngineStatus ok{"running", "amneziawg", "s", "fi", "", 0, true, "", "", {}, {}, {}, {}};
  EXPECT_TRUE(validateEngineStatusForConfig(ok, cfg));
  EngineStatus stopped = ok;
  // Phase still says "running", so the cleared flag alone must be enough to fail the check. The
  // message prints both values for that reason.
  stopped.Running = false;
  EXPECT_EQ(validateEngineStatusForConfig(stopped, cfg).error().text(),
            "engine did not report running after start: phase=running running=false");
  EngineStatus other = ok;
  // Protocol and session still match, so the check gets as far as the server and names that one.
  other.ServerID = "se";
  EXPECT_EQ(validateEngineStatusForConfig(other, cfg).error().text(),
            "engine reported server \"se\" after start, want \"fi\"");
}

}  // namespace
}  // namespace qm::tunnel
