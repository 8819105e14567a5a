// Windowed recovery on the fake clock: the back-off table, the window's
// budget and reset, and the coordinator's reconnect and transient-failure
// entries.
#include "service/tunnel/tests/flow_fixture.hpp"

namespace qm::tunnel {
namespace {

using P = TunnelPhase;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::fixtureBundle;

// A recovery coordinator on a fake clock whose waits advance it.
struct Backoff {
  // The wait hook captures `this`, so a Backoff has to stay where it was built: a copy's
  // coordinator would still write to the first object's list. A fixed `r` in place of a random
  // source makes each delay exactly predictable.
  explicit Backoff(double r) {
    rc.setHooks(
        clock,
        [this](const Context&, Duration d) -> Status {
          // The wait is recorded before the clock moves and returns success at once, so a test
          // reads the requested delays without sleeping.
          waits.push_back(d);
          if (advance) clock->advance(d);
          return {};
        },
        [r] { return r; });
  }
  // Declared ahead of `ctx`, whose initializer reads it; members are initialized in declaration
  // order.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context ctx = Context::background(clock);
  RecoveryCoordinator rc;
  std::vector<Duration> waits;
  // When false, waits take no time on the clock, so the 90 s window never runs out.
  bool advance = true;
};

TEST(RecoveryCoordinator, BackOffTableHoldsWithinTheWindow) {
  struct Case {
    double random;
    std::vector<Duration> waits;
  };
  // A wait is made only if it ends within 90 s. At 0.5 the eight waits sum to 82.5 s and a ninth
  // would end at 97.5 s; at 0.0 the ten waits sum to 18 + 6 * 12 = 90 s.
  const Case cases[] = {
      {0.5,
       {milliseconds(1500), seconds(3), seconds(6), seconds(12), seconds(15), seconds(15),
        seconds(15), seconds(15)}},
      // The tenth wait ends exactly at 90 s and is still made.
      {0.0,
       {milliseconds(1200), milliseconds(2400), milliseconds(4800), milliseconds(9600), seconds(12),
        seconds(12), seconds(12), seconds(12), seconds(12), seconds(12)}},
      // The upper half of the jitter is cut at the cap.
      {0.999,
       {std::chrono::nanoseconds(1799400000), std::chrono::nanoseconds(3598800000),
        std::chrono::nanoseconds(7197600000), std::chrono::nanoseconds(14395200000), seconds(15),
        seconds(15), seconds(15), seconds(15)}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.random);
    Backoff b(tc.random);
    int attempts = 0;
    // Numbering the message shows which failure the final error carries: it has to be the last
    // one, not the first.
    auto st = b.rc.Retry(b.ctx, [&](const Context&) -> Status {
      ++attempts;
      return fail(reconnectError("engine_crashed", fmt::format("attempt {}", attempts), true));
    });
    EXPECT_EQ(b.waits, tc.waits);
    // Each attempt comes after its own wait, the first included, so the two counts agree.
    EXPECT_EQ(attempts, static_cast<int>(tc.waits.size()));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              fmt::format("reconnect window exhausted: engine_crashed: attempt {}", attempts));
    // The code is still found beneath the "reconnect window exhausted" prefix.
    EXPECT_EQ(classifyRecoveryError(st.error(), "x"), "engine_crashed");
  }
}

TEST(RecoveryCoordinator, AClockThatStandsStillNeverOverflowsTheDelay) {
  Backoff b(0.5);
  // With elapsed time stuck at zero only the attempt count grows. Doubling 1.5 s up to 500 times
  // would overflow a Duration, so the delay must stay at the cap from the fifth wait (index 4)
  // onwards.
  b.advance = false;
  int attempts = 0;
  auto st = b.rc.Retry(b.ctx, [&](const Context&) -> Status {
    if (++attempts < 500) return fail(reconnectError("engine_crashed", "again", true));
    return {};
  });
  ASSERT_TRUE(st);
  ASSERT_EQ(b.waits.size(), 500u);
  for (std::size_t i = 4; i < b.waits.size(); ++i) ASSERT_EQ(b.waits[i], seconds(15)) << i;
}

TEST(RecoveryCoordinator, PermanentFailureEndsAtOnceAndTheWindowRunsOnUntilStable) {
  Backoff b(0.5);
  auto st =
      b.rc.Retry(b.ctx, [](const Context&) -> Status { return fail("runtime_bundle_invalid"); });
  // An error not marked as retryable comes back as it is, without the "window exhausted" prefix,
  // after a single wait.
  EXPECT_EQ(st.error().text(), "runtime_bundle_invalid");
  EXPECT_EQ(b.waits.size(), 1u);

  // A success 10 s ago keeps the window and its count; 30 s opens a new one.
  ASSERT_TRUE(b.rc.Retry(b.ctx, [](const Context&) -> Status { return {}; }));
  b.clock->advance(seconds(10));
  ASSERT_TRUE(b.rc.Retry(b.ctx, [](const Context&) -> Status { return {}; }));
  // Third wait of the same window: 1.5 s and 3 s went before, and neither the permanent failure
  // nor the success in between restarted the count.
  EXPECT_EQ(b.waits.back(), seconds(6));
  b.clock->advance(seconds(30));
  ASSERT_TRUE(b.rc.Retry(b.ctx, [](const Context&) -> Status { return {}; }));
  // Only about 50 s have passed since the first wait began, so the window restarts because of the
  // 30 s of quiet, not because its 90 s ran out.
  EXPECT_EQ(b.waits.back(), milliseconds(1500));
  // The clock does not move here; without the reset the next wait would be 3 s.
  b.rc.Reset();
  ASSERT_TRUE(b.rc.Retry(b.ctx, [](const Context&) -> Status { return {}; }));
  EXPECT_EQ(b.waits.back(), milliseconds(1500));
}

class RecoveryFlowTest : public testing::FlowTest {};

TEST_F(RecoveryFlowTest, AnExhaustedWindowRestsInErrorWithTheLastFailure) {
  connectFirst("xray-legacy");
  attemptErrors = {reconnectError("handshake_timeout", "no handshake", true)};
  // Keeps the single queued error in force for all the attempts of the window.
  stickyAttemptError = true;
  auto [s, err] = c->HandleTransientFailure(ctx, "engine_crashed", "core exited");
  EXPECT_EQ(err.text(), "reconnect window exhausted: handshake_timeout: no handshake");
  EXPECT_EQ(s.Phase, P::error);
  // The code comes from the last attempt, not from the "engine_crashed" report that started the
  // recovery; that one survives in the trace.
  EXPECT_EQ(s.LastErrorCode, "handshake_timeout");
  EXPECT_EQ(sleeps.size(), 8u);
  EXPECT_EQ(phases().front(), P::reconnecting);
  EXPECT_EQ(trace->lines().front(), "recovery: transient failure: engine_crashed: core exited");
}

TEST_F(RecoveryFlowTest, ARecoveryThatSucceedsReconnects) {
  connectFirst("xray-legacy");
  // The empty Error() lets the second attempt succeed.
  attemptErrors = {reconnectError("handshake_timeout", "no handshake", true), Error()};
  auto [s, err] = c->HandleTransientFailure(ctx, "engine_crashed", "core exited");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(s.Phase, P::connected);
  // Preflight runs again before each attempt, while the proof runs only after an attempt that
  // succeeded.
  EXPECT_EQ(calls, (std::vector<std::string>{"preflight", "attempt(reconnect)", "preflight",
                                             "attempt(reconnect)", "proof"}));
}

TEST_F(RecoveryFlowTest, TransientReportsThatCannotRecoverChangeNothing) {
  auto [none, e1] = c->HandleTransientFailure(ctx, "engine_crashed", "x");
  EXPECT_EQ(e1.text(), "no_active_session: reconnect requested without a stored runtime bundle");

  connectFirst("xray-legacy");
  // A child context is cancelled, so `ctx` stays usable for the steps below.
  Context ended = Context::withCancel(ctx);
  ended.cancel();
  auto [s2, e2] = c->HandleTransientFailure(ended, "engine_crashed", "x");
  EXPECT_TRUE(is(e2, contextCanceled()));
  EXPECT_EQ(s2.Phase, P::connected);

  // Preparing for failover clears the stored bundle, so the next report fails just as it did
  // before the first connection.
  ASSERT_FALSE(c->PrepareForFailover(ctx).second);
  auto [s3, e3] = c->HandleTransientFailure(ctx, "engine_crashed", "x");
  EXPECT_EQ(e3.text(), "no_active_session: reconnect requested without a stored runtime bundle");
  EXPECT_EQ(s3.Phase, P::idle);
}

TEST_F(RecoveryFlowTest, ReconnectRunsTheStoredBundleAndFailsAfterDisconnect) {
  connectFirst("xray-legacy");
  auto [s, err] = c->Reconnect(ctx);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(calls, (std::vector<std::string>{"preflight", "attempt(reconnect)", "proof"}));
  EXPECT_EQ(phases(), (std::vector<P>{P::reconnecting, P::resolving_runtime_bundle,
                                      P::starting_host, P::handshaking, P::connected}));

  ASSERT_FALSE(c->Disconnect(ctx).second);
  auto [after, e2] = c->Reconnect(ctx);
  EXPECT_EQ(e2.text(), "no_active_session: reconnect requested without a stored runtime bundle");
  EXPECT_EQ(after.Phase, P::idle);
}

TEST_F(RecoveryFlowTest, AFailedReconnectAttemptReturnsToReconnectingAndKeepsTheRules) {
  connectFirst("amneziawg");
  attemptErrors = {reconnectError("handshake_timeout", "no handshake", true)};
  auto [s, err] = c->Reconnect(ctx);
  // Reconnect makes one attempt and returns its error unwrapped. The phase rests in reconnecting,
  // not in error as after an exhausted window, and the firewall rules are never removed.
  EXPECT_EQ(err.text(), "handshake_timeout: no handshake");
  EXPECT_EQ(s.Phase, P::reconnecting);
  EXPECT_TRUE(s.KillSwitchArmed);
  EXPECT_EQ(firewallCount("Remove"), 0);
}

}  // namespace
}  // namespace qm::tunnel
