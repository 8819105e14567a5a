// Health telemetry: which updates the coordinator accepts for the current
// connection and when listeners are told.
#include <gtest/gtest.h>

#include "common/clock/fake_clock.hpp"
#include "service/tunnel/tests/fakes.hpp"

namespace qm::tunnel {
namespace {

using P = TunnelPhase;
using testing::SnapshotRecorder;

// Shared by connect() and status(), since telemetry counts only if its device start agrees with
// the active device.
constexpr std::int64_t kDeviceStart = 5000;

class TelemetryTest : public ::testing::Test {
 protected:
  // Registers the active device before entering connected, then fills in the protocol, server and
  // start time as part of that last transition. status() repeats the same session, generation and
  // server, so its result is acceptable unless a test edits it.
  void connect(const std::string& protocol, std::int64_t connectedAt = 1000) {
    CoordinatorTestPeer::walkTo(*c, P::handshaking);
    CoordinatorTestPeer::setActiveDevice(*c, "rt-awg-0001", kDeviceStart, "g1");
    CoordinatorTestPeer::walkTo(*c, P::connected, [&](Snapshot& s) {
      s.Protocol = protocol;
      s.ServerID = "fi-hel-03";
      c->stampConnectedSince(s, connectedAt);
    });
  }

  EngineStatus status() const {
    EngineStatus st;
    st.Phase = "running";
    st.Running = true;
    st.Protocol = "amneziawg";
    st.ServerID = "fi-hel-03";
    st.SessionID = "rt-awg-0001";
    // Observed now, with a handshake 100 ms ago, 10 bytes up and 20 down.
    st.AWGTelemetry =
        desktopruntime::AWGTelemetry{"g1", kDeviceStart, c->nowMs(), c->nowMs() - 100, 10, 20};
    return st;
  }

  // A new listener is told the current snapshot at once; clearing the recorder drops that
  // delivery, so later counts cover only what the test causes.
  void listen() {
    remove_ = c->AddSnapshotListener(heard.listener());
    heard.clear();
  }

  // Must come before `c`, whose initializer hands this clock to the coordinator.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<Coordinator> c = [this] {
    auto x = NewCoordinator(nullptr, {}, nullptr, {});
    x->setClock(clock);
    return x;
  }();
  SnapshotRecorder heard;
  std::function<void()> remove_;
};

// Each case applies a first status, then a second, and expects one notice if either the flag or
// the count differs. Absent is a value of its own: going from false to no flag is a change, while
// absent to absent is not.
TEST_F(TelemetryTest, FilteringStatusTellsListenersOnlyOfChanges) {
  using Flag = std::optional<bool>;
  using Count = std::optional<std::int64_t>;
  struct Case {
    Flag fromFlag;
    Count fromCount;
    Flag toFlag;
    Count toCount;
    bool told;
  };
  const Case cases[] = {
      {true, 5, true, 5, false},   {{}, {}, {}, {}, false},   {{}, {}, {}, 3, true},
      {false, 3, false, {}, true}, {false, 3, true, 3, true}, {false, 3, false, 4, true},
      {false, 3, {}, 3, true},
  };
  for (const Case& tc : cases) {
    c = NewCoordinator(nullptr, {}, nullptr, {});
    connect("amneziawg");
    const Snapshot monitor = c->GetSnapshot();
    // Applied before listen(), so that the starting state is not counted as a notice.
    c->updateFilteringStatus(monitor, tc.fromFlag, tc.fromCount);
    listen();
    c->updateFilteringStatus(monitor, tc.toFlag, tc.toCount);
    EXPECT_EQ(heard.count(), tc.told ? 1u : 0u);
    Snapshot s = c->GetSnapshot();
    EXPECT_EQ(s.FilteringDegraded, tc.toFlag);
    EXPECT_EQ(s.ShieldBlockedResponses, tc.toCount);
    // The reason depends on whether a count is present, not on its size: {false, 3} followed by
    // {false, none} turns it to unavailable.
    EXPECT_EQ(s.ShieldCounterReasonCode,
              tc.toCount ? "dns_ede_session_count" : "dns_block_signal_unavailable");
  }
}

// A pass that began before a reconnect must not write into the new
// connection, even when server, protocol and connected-since time agree.
TEST_F(TelemetryTest, APassFromBeforeAReconnectChangesNothing) {
  connect("amneziawg", 1000);
  const Snapshot stale = c->GetSnapshot();
  CoordinatorTestPeer::walkTo(*c, P::reconnecting);
  connect("amneziawg", 1000);
  // Checks the premise: with equal start times, a refusal below cannot come from comparing
  // ConnectedSinceMs.
  ASSERT_EQ(c->GetSnapshot().ConnectedSinceMs, stale.ConnectedSinceMs);
  listen();

  c->updateFilteringStatus(stale, true, 9);
  // status() fits the new connection in session, server and device, so the old snapshot is the
  // only ground for refusing it.
  c->updateAWGTelemetry(stale, status());
  EXPECT_EQ(heard.count(), 0u);
  EXPECT_FALSE(c->GetSnapshot().ShieldBlockedResponses);
  EXPECT_EQ(c->GetSnapshot().BytesUp, 0u);

  // The same values are taken with a current snapshot, which shows that the silence above was not
  // due to the values.
  const Snapshot fresh = c->GetSnapshot();
  c->updateFilteringStatus(fresh, true, 9);
  EXPECT_EQ(heard.count(), 1u);
}

TEST_F(TelemetryTest, AWGTelemetryIsAcceptedOnlyFromTheActiveDeviceAndFresh) {
  // Accepted replaces the counters and handshake. Rejected means the status belongs to this
  // session but its telemetry cannot be used: the handshake is cleared, the counters stay and
  // listeners are told. Ignored means it belongs to some other session, server or protocol, and
  // nothing changes.
  enum Outcome { Accepted, Rejected, Ignored };
  struct Case {
    const char* name;
    std::function<void(EngineStatus&, std::int64_t now)> edit;
    Outcome want;
  };
  // The age limits are inclusive: 5 s old and 1 s ahead still pass, while 6 s old and 2 s ahead do
  // not.
  const Case cases[] = {
      {"current", [](EngineStatus&, std::int64_t) {}, Accepted},
      {"observed 5 s ago",
       [](EngineStatus& s, std::int64_t now) { s.AWGTelemetry->ObservedAtMs = now - 5000; },
       Accepted},
      {"observed 1 s ahead",
       [](EngineStatus& s, std::int64_t now) { s.AWGTelemetry->ObservedAtMs = now + 1000; },
       Accepted},
      {"observed 6 s ago",
       [](EngineStatus& s, std::int64_t now) { s.AWGTelemetry->ObservedAtMs = now - 6000; },
       Rejected},
      {"observed 2 s ahead",
       [](EngineStatus& s, std::int64_t now) { s.AWGTelemetry->ObservedAtMs = now + 2000; },
       Rejected},
      {"another device generation",
       [](EngineStatus& s, std::int64_t) { s.AWGTelemetry->DeviceGeneration = "g2"; }, Rejected},
      {"device start unknown",
       [](EngineStatus& s, std::int64_t) { s.AWGTelemetry->DeviceStartedAtMs = 0; }, Rejected},
      {"no telemetry", [](EngineStatus& s, std::int64_t) { s.AWGTelemetry.reset(); }, Rejected},
      {"engine not running", [](EngineStatus& s, std::int64_t) { s.Running = false; }, Rejected},
      {"engine phase stopped", [](EngineStatus& s, std::int64_t) { s.Phase = "stopped"; },
       Rejected},
      {"empty session", [](EngineStatus& s, std::int64_t) { s.SessionID = ""; }, Ignored},
      {"earlier session", [](EngineStatus& s, std::int64_t) { s.SessionID = "rt-awg-0000"; },
       Ignored},
      {"other server", [](EngineStatus& s, std::int64_t) { s.ServerID = "de-fra-01"; }, Ignored},
      {"other protocol", [](EngineStatus& s, std::int64_t) { s.Protocol = "wireguard"; }, Ignored},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    c = NewCoordinator(nullptr, {}, nullptr, {});
    c->setClock(clock);
    connect("amneziawg");
    const Snapshot monitor = c->GetSnapshot();
    // Seeds 1 and 2 bytes and a handshake, so the three outcomes leave visibly different
    // snapshots.
    EngineStatus first = status();
    first.AWGTelemetry->BytesUp = 1;
    first.AWGTelemetry->BytesDown = 2;
    c->updateAWGTelemetry(monitor, first);
    // Without a handshake in place, the Rejected branch could not show that it gets cleared.
    ASSERT_TRUE(c->GetSnapshot().LastHandshakeAtMs);
    listen();

    EngineStatus st = status();
    // The fake clock stands still throughout, so the ages set by the edits are exact when the
    // coordinator checks them.
    tc.edit(st, c->nowMs());
    c->updateAWGTelemetry(monitor, st);
    Snapshot s = c->GetSnapshot();
    switch (tc.want) {
      case Accepted:
        EXPECT_EQ(heard.count(), 1u);
        EXPECT_EQ(s.BytesUp, 10u);
        EXPECT_EQ(s.BytesDown, 20u);
        EXPECT_EQ(s.LastHandshakeAtMs, c->nowMs() - 100);
        break;
      case Rejected:
        EXPECT_EQ(heard.count(), 1u);
        EXPECT_EQ(s.BytesUp, 1u);
        EXPECT_EQ(s.BytesDown, 2u);
        EXPECT_FALSE(s.LastHandshakeAtMs);
        break;
      case Ignored:
        EXPECT_EQ(heard.count(), 0u);
        EXPECT_EQ(s.BytesUp, 1u);
        EXPECT_TRUE(s.LastHandshakeAtMs);
        break;
    }
  }
}

// A handshake time of 0 means none yet: the snapshot's field stays empty, but the bytes count.
// Unlike the filtering status, an identical second pass is told again.
TEST_F(TelemetryTest, AWGTelemetryWithoutAHandshakeStillCountsBytesAndIsToldEveryPass) {
  connect("amneziawg");
  const Snapshot monitor = c->GetSnapshot();
  listen();
  EngineStatus st = status();
  st.AWGTelemetry->LastHandshakeAtMs = 0;
  c->updateAWGTelemetry(monitor, st);
  c->updateAWGTelemetry(monitor, st);
  EXPECT_EQ(heard.count(), 2u);
  EXPECT_EQ(c->GetSnapshot().BytesDown, 20u);
  EXPECT_FALSE(c->GetSnapshot().LastHandshakeAtMs);
}

TEST_F(TelemetryTest, XrayTunnelsTakeNoAWGTelemetry) {
  connect("xray.reality");
  const Snapshot monitor = c->GetSnapshot();
  listen();
  EngineStatus st = status();
  // Matches the connection's protocol, so the refusal comes from the kind of tunnel and not from
  // the mismatch that the "other protocol" case covers.
  st.Protocol = "xray.reality";
  c->updateAWGTelemetry(monitor, st);
  EXPECT_EQ(heard.count(), 0u);
  EXPECT_EQ(c->GetSnapshot().BytesUp, 0u);
}

}  // namespace
}  // namespace qm::tunnel
