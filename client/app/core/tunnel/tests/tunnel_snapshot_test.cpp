/*
 * Checks how TunnelSnapshot answers questions about a tunnel and how TunnelErrorCode maps to and
 * from wire strings. A snapshot is built from a Fields aggregate that names only what the case
 * needs, and one method is then asked for its verdict. Rules with many combinations sit in tables
 * whose rows run through one loop, while smaller rules use lambdas or direct expectations. The
 * tests share no mutable state, so they can run in any order.
 */
#include "client/app/core/tunnel/tunnel_snapshot.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qm::client::tunnel {
namespace {

using Fields = TunnelSnapshot::Fields;
using Changes = TunnelSnapshot::Changes;

// Whole seconds are enough because the cases depend on the order of two times, such as 99 before
// 100, not on real dates.
UtcMicros at(std::int64_t seconds) {
  return UtcMicros{std::chrono::seconds{seconds}};
}

// Every case compares the complete Fields value, so a copyWith that touches an unrelated field
// fails as well as one that misses the requested change.
TEST(TunnelSnapshotTest, ClearFlagsBeatOverridesAndClearingTheCodeEmptiesBothCodes) {
  // The fields that the cases clear are all filled here; a clear flag that did nothing would
  // otherwise go unnoticed.
  const TunnelSnapshot base(Fields{.phase = TunnelPhase::error,
                                   .serverDisplayName = QStringLiteral("Amsterdam"),
                                   .connectedSince = at(10),
                                   .lastHandshakeAt = at(20),
                                   .lastErrorCode = TunnelErrorCode::engineCrashed,
                                   .rawLastErrorCode = QStringLiteral("engine_crashed"),
                                   .lastErrorMessage = QStringLiteral("Engine stopped")});
  struct Case {
    const char* name;
    Changes changes;
    Fields expected;
  };
  // Both codes must end up empty even though the matching case also supplies new values for them.
  // The message "Engine stopped" survives, since clearing the code does not clear the text.
  Fields cleared = base.fields();
  cleared.lastErrorCode.reset();
  cleared.rawLastErrorCode.reset();
  Fields noName = base.fields();
  noName.serverDisplayName.reset();
  Fields noTimes = base.fields();
  noTimes.connectedSince.reset();
  noTimes.lastHandshakeAt.reset();
  // Overriding lastErrorCode alone leaves rawLastErrorCode at "engine_crashed". copyWith does not
  // derive one from the other, so a caller that wants them to agree has to pass both.
  Fields overridden = base.fields();
  overridden.phase = TunnelPhase::connected;
  overridden.lastErrorCode = TunnelErrorCode::dnsMismatch;
  overridden.lastErrorMessage.reset();
  // The link between the codes runs one way: dropping the raw code keeps the typed engineCrashed.
  Fields rawOnly = base.fields();
  rawOnly.rawLastErrorCode.reset();
  // Designated initializers must follow the declaration order of the members, so reordering
  // Changes or Fields stops these rows from compiling. Members left out take their defaults, which
  // for Changes means "keep the old value", as the last row confirms.
  const Case cases[] = {
      {"code override with clearLastErrorCode",
       {.lastErrorCode = TunnelErrorCode::hostStartFailed,
        .rawLastErrorCode = QStringLiteral("host_start_failed"),
        .clearLastErrorCode = true},
       cleared},
      {"display name override with clear",
       {.serverDisplayName = QStringLiteral("Berlin"), .clearServerDisplayName = true},
       noName},
      {"times cleared", {.clearConnectedSince = true, .clearLastHandshakeAt = true}, noTimes},
      {"overrides apply, message cleared",
       {.phase = TunnelPhase::connected,
        .lastErrorCode = TunnelErrorCode::dnsMismatch,
        .clearLastErrorMessage = true},
       overridden},
      {"raw code cleared alone", {.clearRawLastErrorCode = true}, rawOnly},
      {"nothing given", {}, base.fields()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base.copyWith(c.changes).fields(), c.expected) << c.name;
  }
}

// Some phases allow a disconnect by themselves, among them connected, reconnecting and error.
// Idle, permissionRequired, disconnecting and blocked do not, but an armed kill switch turns each
// of them to true. A pause deadline does the same for idle, yet not for blocked.
TEST(TunnelSnapshotTest, CanDisconnectTable) {
  struct Case {
    TunnelPhase phase;
    bool armed;
    // Epoch milliseconds. The value used in the rows is already in the past, so the idle row
    // expects true for an elapsed pause too.
    std::optional<std::int64_t> pauseUntil;
    bool expected;
  };
  const Case cases[] = {
      {TunnelPhase::idle, false, std::nullopt, false},
      {TunnelPhase::idle, false, 1'700'000'000'000, true},
      {TunnelPhase::idle, true, std::nullopt, true},
      {TunnelPhase::permissionRequired, false, std::nullopt, false},
      {TunnelPhase::permissionRequired, true, std::nullopt, true},
      {TunnelPhase::resolvingRuntimeBundle, false, std::nullopt, true},
      {TunnelPhase::connected, false, std::nullopt, true},
      {TunnelPhase::reconnecting, false, std::nullopt, true},
      {TunnelPhase::disconnecting, false, std::nullopt, false},
      {TunnelPhase::disconnecting, true, std::nullopt, true},
      {TunnelPhase::blocked, false, 1'700'000'000'000, false},
      {TunnelPhase::blocked, true, std::nullopt, true},
      {TunnelPhase::error, false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    const TunnelSnapshot s(
        Fields{.phase = c.phase, .killSwitchArmed = c.armed, .pauseUntilEpochMs = c.pauseUntil});
    // The label leaves out the pause, so the two unarmed idle rows print alike; their opposite
    // expected values tell them apart.
    EXPECT_EQ(s.canDisconnect(), c.expected) << toString(c.phase).toStdString() << " " << c.armed;
  }
  // isActive is not the same question as canDisconnect: error aside, a disconnecting tunnel with
  // the kill switch armed can be disconnected, yet disconnecting does not count as active here.
  EXPECT_FALSE(TunnelSnapshot::idle().isActive());
  EXPECT_TRUE(TunnelSnapshot(Fields{.phase = TunnelPhase::reconnecting}).isActive());
  EXPECT_FALSE(TunnelSnapshot(Fields{.phase = TunnelPhase::disconnecting}).isActive());
}

// A handshake must be no older than its reference time, and equality passes. With runtimeStartedAt
// at 100, a handshake at 100 is fresh and one at 99 is not; without a handshake, even 5 bytes each
// way do not help. When only connectedSince is set, it serves as the reference in the same way.
// With no times at all, traffic alone can be the proof.
TEST(TunnelSnapshotTest, FreshRuntimeProofTable) {
  struct Case {
    const char* name;
    Fields fields;
    // Makes the check stricter: one uploaded byte with nothing downloaded passes when this is
    // false and fails when it is true. A fresh handshake does not replace the missing traffic
    // either.
    bool requireTraffic;
    bool expected;
  };
  const Case cases[] = {
      {"handshake exactly at runtime start",
       {.phase = TunnelPhase::connected, .runtimeStartedAt = at(100), .lastHandshakeAt = at(100)},
       false,
       true},
      {"handshake before runtime start",
       {.phase = TunnelPhase::connected, .runtimeStartedAt = at(100), .lastHandshakeAt = at(99)},
       false,
       false},
      {"runtime start without handshake",
       {.phase = TunnelPhase::connected, .runtimeStartedAt = at(100), .bytesUp = 5, .bytesDown = 5},
       false,
       false},
      {"no times, upload only", {.phase = TunnelPhase::connected, .bytesUp = 1}, false, true},
      {"no times, upload only, traffic required",
       {.phase = TunnelPhase::connected, .bytesUp = 1},
       true,
       false},
      {"no times, no traffic", {.phase = TunnelPhase::connected}, false, false},
      {"handshake without connected-since",
       {.phase = TunnelPhase::connected, .lastHandshakeAt = at(5)},
       false,
       true},
      {"handshake at connected-since",
       {.phase = TunnelPhase::connected, .connectedSince = at(5), .lastHandshakeAt = at(5)},
       false,
       true},
      {"handshake before connected-since",
       {.phase = TunnelPhase::connected, .connectedSince = at(6), .lastHandshakeAt = at(5)},
       false,
       false},
      {"traffic required and nothing received",
       {.phase = TunnelPhase::connected, .runtimeStartedAt = at(1), .lastHandshakeAt = at(2)},
       true,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TunnelSnapshot(c.fields).hasFreshRuntimeProof(c.requireTraffic), c.expected)
        << c.name;
  }
}

TEST(TunnelSnapshotTest, DerivedTests) {
  // Keeps the phase at connected so that the three strict DNS fields alone decide the result.
  const auto proof = [](std::optional<bool> required, std::optional<bool> applied,
                        std::optional<QString> id) {
    return TunnelSnapshot(Fields{.phase = TunnelPhase::connected,
                                 .strictDnsRequired = required,
                                 .strictDnsApplied = applied,
                                 .strictDnsProofId = id})
        .hasAppliedStrictDnsProof();
  };
  // Without a requirement, whether unset or false, there is nothing to prove, and missing evidence
  // is accepted.
  EXPECT_TRUE(proof(std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(proof(false, false, std::nullopt));
  // Whitespace around the id is tolerated, but the version must match, and an unset applied flag
  // does not count as true even with the right id.
  EXPECT_TRUE(proof(true, true, QStringLiteral(" quellmark.dns-survivability.v1\n")));
  EXPECT_FALSE(proof(true, true, QStringLiteral("quellmark.dns-survivability.v2")));
  EXPECT_FALSE(proof(true, std::nullopt, QStringLiteral("quellmark.dns-survivability.v1")));

  const auto rollback = [](TunnelPhase phase, std::optional<TunnelErrorCode> code, QString text) {
    return TunnelSnapshot(Fields{.phase = phase, .lastErrorCode = code, .lastErrorMessage = text})
        .isHostOwnedEngineRollback();
  };
  // The phrase still has to be recognised in capitals and behind other text.
  const QString restored = QStringLiteral("Start failed; PREVIOUS ENGINE RESTORED");
  // Phase, code and message must agree: the same text is rejected in the error phase or with
  // engineCrashed.
  EXPECT_TRUE(rollback(TunnelPhase::connected, TunnelErrorCode::hostStartFailed, restored));
  EXPECT_TRUE(rollback(TunnelPhase::degraded, TunnelErrorCode::hostStartFailed, restored));
  EXPECT_FALSE(rollback(TunnelPhase::error, TunnelErrorCode::hostStartFailed, restored));
  EXPECT_FALSE(rollback(TunnelPhase::connected, TunnelErrorCode::engineCrashed, restored));

  // Both snapshots use the same routing mode, so the mode alone is not enough; the server id
  // decides between them.
  EXPECT_TRUE(TunnelSnapshot(Fields{.phase = TunnelPhase::connected,
                                    .serverId = QStringLiteral("private:home"),
                                    .routingMode = QStringLiteral("private_profile")})
                  .isPrivateProfile());
  EXPECT_FALSE(TunnelSnapshot(Fields{.phase = TunnelPhase::connected,
                                     .serverId = QStringLiteral("nl-1"),
                                     .routingMode = QStringLiteral("private_profile")})
                   .isPrivateProfile());
}

TEST(TunnelErrorCodeTest, WireStringsAreExactAndCaseSensitive) {
  EXPECT_EQ(tunnelErrorCodeFromWire(QStringLiteral("host_start_failed")),
            TunnelErrorCode::hostStartFailed);
  // An unknown spelling gives no code at all, not a fallback value.
  EXPECT_EQ(tunnelErrorCodeFromWire(QStringLiteral("HOST_START_FAILED")), std::nullopt);
  EXPECT_EQ(tunnelErrorCodeFromWire(std::nullopt), std::nullopt);
  EXPECT_EQ(tunnelErrorCodeFromWire(QStringLiteral("network_dns_route_changed")),
            TunnelErrorCode::networkDnsRouteChanged);
  // Literal strings are pinned here because the round trip below would still pass if a spelling
  // changed in both directions at once.
  EXPECT_EQ(toWire(TunnelErrorCode::noActiveSession), "no_active_session");
  EXPECT_EQ(toWire(TunnelErrorCode::otherAlwaysOnVpn), "other_always_on_vpn");
  // Every code reads back from its own wire string.
  for (int i = 0; i <= static_cast<int>(TunnelErrorCode::noActiveSession); ++i) {
    // The cast relies on the enumerators being contiguous from zero with noActiveSession last. A
    // code added after it would be skipped until the loop bound is moved.
    const auto code = static_cast<TunnelErrorCode>(i);
    EXPECT_EQ(tunnelErrorCodeFromWire(toWire(code)), code) << i;
  }
}

TEST(TunnelSnapshotTest, EqualityAndHashCoverEveryFieldIncludingTheReservedValue) {
  const TunnelSnapshot a(Fields{.phase = TunnelPhase::connected, .reservedValue = 1});
  const TunnelSnapshot b(Fields{.phase = TunnelPhase::connected, .reservedValue = 2});
  const TunnelSnapshot c(Fields{.phase = TunnelPhase::connected, .reservedValue = 1});
  EXPECT_NE(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(a.hash(), c.hash());
  // Equal snapshots must hash alike, but unequal ones may collide in general; this line only
  // expects that 1 and 2 in reservedValue do not.
  EXPECT_NE(a.hash(), b.hash());
  EXPECT_NE(TunnelSnapshot(Fields{.phase = TunnelPhase::idle, .city = QStringLiteral("x")}),
            TunnelSnapshot::idle());
}

TEST(TunnelSnapshotTest, TextFormForLogs) {
  // Fields left unset must print as null instead of disappearing, and the whole string is
  // compared, so a change in order or spacing fails.
  const TunnelSnapshot s(Fields{.phase = TunnelPhase::connected,
                                .protocol = QStringLiteral("xray.reality"),
                                .serverId = QStringLiteral("nl-1"),
                                .strictDnsApplied = true});
  EXPECT_EQ(s.toString(),
            "TunnelSnapshot(phase=TunnelPhase.connected, protocol=xray.reality, server=nl-1, "
            "routingMode=null, exitIp=null, country=null, city=null, strictDnsApplied=true)");
}

}  // namespace
}  // namespace qm::client::tunnel
