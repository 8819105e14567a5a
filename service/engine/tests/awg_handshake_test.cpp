// The native AmneziaWG handshake proof: the acceptance rule and the polling
// window on a fake clock.
#include "service/engine/awg_handshake.hpp"

#include <future>

#include <gtest/gtest.h>

#include "common/clock/fake_clock.hpp"
#include "common/context/context.hpp"
#include "service/runtime/runtime_config.hpp"
#include "service/tunnel/recovery.hpp"

namespace qm::engine {
namespace {

using namespace std::chrono_literals;
using desktopruntime::AWGTelemetry;
using desktopruntime::RuntimeConfig;

// Tests the handshake proof at two levels: currentAWGHandshake as a rule over one status and a
// given time, and waitForAWGHandshake as a loop that polls a source until that rule accepts. The
// helpers build a session, a matching status and an acceptable reading, and the cases change one
// thing at a time or nearly so. kNow and kNowMs are the same instant and must be changed together.
// The waiting tests run the loop on another thread and drive it in strict order: block until its
// two timers are armed, then advance the clock.
const TimePoint kNow = TimePoint(std::chrono::milliseconds(1'800'000'000'000));
constexpr std::int64_t kNowMs = 1'800'000'000'000;

RuntimeConfig sessionConfig(std::string protocol, bool privateProfile) {
  RuntimeConfig c;
  c.Protocol = std::move(protocol);
  c.SessionID = "sess-1";
  c.Server.ServerID = "srv-1";
  if (privateProfile) {
    c.Source = std::string(desktopruntime::kRuntimeSourcePrivateProfile);
    c.Schema = std::string(desktopruntime::kPrivateProfileSchema);
  }
  return c;
}

// Copies protocol, session and server from the config so that the status belongs to that session;
// a test that wants a mismatch alters one field afterwards.
tunnel::EngineStatus running(const RuntimeConfig& c, std::optional<AWGTelemetry> t) {
  tunnel::EngineStatus s;
  s.Phase = "running";
  s.Running = true;
  s.Protocol = c.Protocol;
  s.SessionID = c.SessionID;
  s.ServerID = c.Server.ServerID;
  s.AWGTelemetry = std::move(t);
  return s;
}

// The baseline that is accepted: device started 10 s ago, handshake 2 s ago and so 8 s after the
// start, observed right now, with bytes counted in both directions.
AWGTelemetry reading() {
  AWGTelemetry t;
  t.DeviceGeneration = "1";
  t.DeviceStartedAtMs = kNowMs - 10'000;
  t.ObservedAtMs = kNowMs;
  t.LastHandshakeAtMs = kNowMs - 2'000;
  t.BytesUp = 100;
  t.BytesDown = 200;
  return t;
}

TEST(AwgHandshake, AcceptsOnlyAFreshHandshakeOfTheRunningDevice) {
  struct Case {
    const char* name;
    std::function<void(AWGTelemetry&)> change;
    // The defaults describe an accepted reading of a managed amneziawg session. Initialization is
    // by position, so a refused case has to spell out protocol and privateProfile before its final
    // false.
    std::string protocol = "amneziawg";
    bool privateProfile = false;
    bool accepted = true;
  };
  // Limits are tested in pairs, one value on the edge and one a millisecond past it: an age of
  // 5,000 ms passes and 5,001 fails, 1,000 ms ahead passes and 1,001 fails. A handshake may
  // likewise precede the device start by 1,000 ms but not by 1,001.
  const Case cases[] = {
      {"fresh", [](auto&) {}},
      {"observed 5 s ago", [](auto& t) { t.ObservedAtMs = kNowMs - 5'000; }},
      {"observed 5.001 s ago", [](auto& t) { t.ObservedAtMs = kNowMs - 5'001; }, "amneziawg", false,
       false},
      {"observed 1 s ahead", [](auto& t) { t.ObservedAtMs = kNowMs + 1'000; }},
      {"observed 1.001 s ahead", [](auto& t) { t.ObservedAtMs = kNowMs + 1'001; }, "amneziawg",
       false, false},
      {"observed before the start", [](auto& t) { t.ObservedAtMs = t.DeviceStartedAtMs - 1; },
       "amneziawg", false, false},
      {"handshake 1 s before the start",
       [](auto& t) { t.LastHandshakeAtMs = t.DeviceStartedAtMs - 1'000; }},
      {"handshake of an earlier device",
       [](auto& t) { t.LastHandshakeAtMs = t.DeviceStartedAtMs - 1'001; }, "amneziawg", false,
       false},
      {"no handshake", [](auto& t) { t.LastHandshakeAtMs = 0; }, "amneziawg", false, false},
      {"handshake 1.001 s ahead", [](auto& t) { t.LastHandshakeAtMs = kNowMs + 1'001; },
       "amneziawg", false, false},
      {"no generation", [](auto& t) { t.DeviceGeneration.clear(); }, "amneziawg", false, false},
      {"no start time", [](auto& t) { t.DeviceStartedAtMs = 0; }, "amneziawg", false, false},
      {"extreme numbers",
       [](auto& t) {
         // Differences between such values do not fit in 64 bits, and signed overflow is undefined
         // in C++, so the rule cannot rely on plain subtraction to refuse them.
         t.ObservedAtMs = INT64_MAX;
         t.LastHandshakeAtMs = INT64_MIN;
         t.DeviceStartedAtMs = INT64_MIN;
       },
       "amneziawg", false, false},
      {"official, nothing received", [](auto& t) { t.BytesDown = 0; }},
      {"private, nothing received", [](auto& t) { t.BytesDown = 0; }, "amneziawg", true, false},
      {"private amneziawg", [](auto&) {}, "amneziawg", true},
      {"private wireguard", [](auto&) {}, "wireguard", true},
      {"managed wireguard", [](auto&) {}, "wireguard", false, false},
      {"xray", [](auto&) {}, "xray.reality", false, false},
  };
  for (const Case& c : cases) {
    auto cfg = sessionConfig(c.protocol, c.privateProfile);
    // Config and reading are rebuilt for each case, so no change carries over to the next.
    auto t = reading();
    c.change(t);
    auto got = currentAWGHandshake(kNow, running(cfg, t), cfg);
    EXPECT_EQ(got.has_value(), c.accepted) << c.name;
    if (got) {
      // An accepted reading must come back unchanged, not corrected or clamped.
      EXPECT_EQ(*got, t) << c.name;
    }
  }
  // No telemetry, or a status of another session, is refused.
  auto cfg = sessionConfig("amneziawg", false);
  EXPECT_FALSE(currentAWGHandshake(kNow, running(cfg, std::nullopt), cfg));
  auto other = running(cfg, reading());
  // The reading itself is still fresh; the foreign session id alone must cause the refusal.
  other.SessionID = "sess-2";
  EXPECT_FALSE(currentAWGHandshake(kNow, other, cfg));
}

TEST(AwgHandshake, TheProofWaitsFortySecondsOnTheContextClock) {
  auto clock = std::make_shared<FakeClock>(kNow);
  const auto cfg = sessionConfig("amneziawg", false);
  // Atomic because the source is called on the thread that runs the wait while the test thread
  // reads the count.
  std::atomic<int> refreshes{0};
  awgProofSource never{[&](const Context&) { ++refreshes; },
                       [&] { return running(cfg, std::nullopt); }};
  auto proof = std::async(std::launch::async, [&] {
    return waitForAWGHandshake(Context::background(clock), never, cfg);
  });
  // Each pass arms one tick on the clock (beside the window's deadline).
  for (int i = 0; i < 160; ++i) {
    // Waiting for both timers keeps the steps in line with the passes. If time moved before the
    // tick was armed, that step would be lost to the loop and the count of 160 would no longer
    // fit.
    ASSERT_TRUE(clock->blockUntilWaiters(2));
    clock->advance(250ms);
  }
  auto r = proof.get();
  ASSERT_FALSE(r);
  // The timeout must be recognizable as a reconnect error marked transient, not just by its text.
  auto re = tunnel::findReconnectError(r.error());
  ASSERT_TRUE(re);
  EXPECT_EQ(r.error().text(), "handshake_timeout: native AWG handshake was not observed");
  EXPECT_TRUE(re.transient());
  // A lower bound, which leaves room for a further refresh at either end of the window.
  EXPECT_GE(refreshes.load(), 160);

  // No source at all.
  auto none = waitForAWGHandshake(Context::background(clock), std::nullopt, cfg);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "handshake_timeout: native AWG handshake proof is unavailable");
}

TEST(AwgHandshake, TheProofReturnsTheAcceptedReadingOrTheCallersError) {
  auto clock = std::make_shared<FakeClock>(kNow);
  const auto cfg = sessionConfig("amneziawg", false);
  std::atomic<bool> handshake{false};
  awgProofSource later{[](const Context&) {},
                       [&] {
                         auto t = reading();
                         // Stamped from the fake clock so that the observation time keeps up as
                         // the test advances it.
                         t.ObservedAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                              clock->now().time_since_epoch())
                                              .count();
                         return running(cfg, handshake ? std::optional(t) : std::nullopt);
                       }};
  auto proof = std::async(std::launch::async, [&] {
    return waitForAWGHandshake(Context::background(clock), later, cfg);
  });
  ASSERT_TRUE(clock->blockUntilWaiters(2));
  clock->advance(250ms);
  // The second pair of timers shows that the first tick found no handshake and the loop went on.
  // The flag is set only now, so the tick at 500 ms is the one that delivers the reading.
  ASSERT_TRUE(clock->blockUntilWaiters(2));
  handshake = true;
  clock->advance(250ms);
  auto r = proof.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->DeviceGeneration, "1");

  // The caller's context ends first: its own error.
  auto caller = Context::withCancel(Context::background(clock));
  awgProofSource never{[](const Context&) {}, [&] { return running(cfg, std::nullopt); }};
  auto cancelled =
      std::async(std::launch::async, [&] { return waitForAWGHandshake(caller, never, cfg); });
  // Makes sure the wait is already under way before the cancel. The clock then stays still, so
  // only the cancellation can wake the loop.
  ASSERT_TRUE(clock->blockUntilWaiters(2));
  caller.cancel();
  auto c = cancelled.get();
  ASSERT_FALSE(c);
  // The caller's own error must come through unchanged, not turned into a handshake_timeout.
  EXPECT_EQ(c.error().text(), "context canceled");
}

}  // namespace
}  // namespace qm::engine
