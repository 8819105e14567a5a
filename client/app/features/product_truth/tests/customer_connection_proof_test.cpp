/*
 * Tests the rule that a connected tunnel counts as proven only when a chain of proofs holds, and
 * that the evaluation names the first one missing. A case starts from a complete snapshot, a
 * matching expectation and a Windows contract, changes them through its lambda, and compares the
 * name of the resulting failure. Managed and private snapshots go through different rules, so each
 * has its own base fields and table. One more test reads the proof states that are recorded beside
 * the failure.
 */
#include "client/app/features/product_truth/domain/customer_connection_proof.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qm::client::product_truth {
namespace {

using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;
using Fields = TunnelSnapshot::Fields;
using Expectation = CustomerConnectionProofExpectation;
using State = CustomerProofState;

// Small instants on one time scale; the cases depend on which comes first, not on the dates.
UtcMicros at(std::int64_t seconds) {
  return UtcMicros{std::chrono::seconds{seconds}};
}

std::optional<CompiledClientProductContract> contractOf(ClientProductPlatform platform) {
  using Ch = ClientDistributionChannel;
  // The channel is paired with the platform before resolving; a platform other than Windows or
  // macOS, here iOS, gets the app store.
  const Ch channel = platform == ClientProductPlatform::windows ? Ch::windowsDirect
                     : platform == ClientProductPlatform::macos ? Ch::macosDirect
                                                                : Ch::appStore;
  return CompiledClientProductContract::resolve(channel, ClientProductMarket::ru, platform);
}

// A managed snapshot with every proof present: fresh handshake after the
// runtime start, strict DNS not demanded.
Fields proven() {
  // The runtime starts at 99, the connection at 100 and the handshake at 101, so the handshake is
  // fresh. No received bytes are set, which is enough for xray but not for amneziawg.
  return Fields{.phase = TunnelPhase::connected,
                .protocol = QStringLiteral("xray.reality"),
                .serverId = QStringLiteral("de-1"),
                .selectedProtocol = QStringLiteral("xray.reality"),
                .routingMode = QStringLiteral("smart_tunnel"),
                .connectedSince = at(100),
                .runtimeStartedAt = at(99),
                .lastHandshakeAt = at(101),
                .strictDnsRequired = false};
}

Expectation expecting() {
  Expectation e;
  // The trailing blank is deliberate: the managed path ignores it, and so every managed row proves
  // that too.
  e.serverId = QStringLiteral("de-1 ");
  e.protocol = QStringLiteral("xray.reality");
  e.routingMode = runtime::RoutingMode::smartTunnel;
  return e;
}

std::string failureOf(const CustomerConnectionProofEvaluation& evaluation) {
  // "none" stands for no failure, so a table row can hold a plain string for both outcomes.
  return evaluation.failure ? name(*evaluation.failure).toStdString() : "none";
}

struct Case {
  const char* what;
  // The contract is passed as a reference to the optional so that a case can swap the platform or
  // clear it.
  std::function<void(Fields&, Expectation&, std::optional<CompiledClientProductContract>&)> change;
  const char* failure;
};

TEST(CustomerConnectionProofTest, ManagedPathNamesTheFirstMissingProof) {
  // An error message, an error code or a phase other than connected all count as a missing native
  // runtime, while a blank raw code is no error. An absent flag and a false one fail under
  // different names, Unknown and Missing.
  const Case cases[] = {
      {"proven on windows", [](auto&, auto&, auto&) {}, "none"},
      {"blank raw error code is clean",
       [](Fields& f, auto&, auto&) { f.rawLastErrorCode = QStringLiteral(" "); }, "none"},
      {"an error message",
       [](Fields& f, auto&, auto&) { f.lastErrorMessage = QStringLiteral("x"); },
       "nativeRuntimeMissing"},
      {"an error code",
       [](Fields& f, auto&, auto&) { f.lastErrorCode = tunnel::TunnelErrorCode::dnsMismatch; },
       "nativeRuntimeMissing"},
      {"not connected", [](Fields& f, auto&, auto&) { f.phase = TunnelPhase::handshaking; },
       "nativeRuntimeMissing"},
      {"other server", [](Fields& f, auto&, auto&) { f.serverId = QStringLiteral("nl-1"); },
       "serverDrift"},
      {"other protocol",
       [](Fields& f, auto&, auto&) { f.selectedProtocol = QStringLiteral("amneziawg"); },
       "protocolDrift"},
      {"unreadable routing mode",
       [](Fields& f, auto&, auto&) { f.routingMode = QStringLiteral("smart"); }, "routingMissing"},
      {"other routing mode",
       [](auto&, Expectation& e, auto&) { e.routingMode = runtime::RoutingMode::fullTunnel; },
       "routingDrift"},
      {"no epoch", [](Fields& f, auto&, auto&) { f.connectedSince.reset(); },
       "connectedEpochMissing"},
      {"handshake before the runtime start",
       [](Fields& f, auto&, auto&) { f.lastHandshakeAt = at(98); }, "runtimeProofStale"},
      {"amneziawg handshake without received bytes",
       [](Fields& f, Expectation& e, auto&) {
         // Snapshot and expectation change together, otherwise protocolDrift would be reported
         // first. The handshake at 101 is still fresh, so the missing byte count alone makes the
         // proof stale.
         f.selectedProtocol = QStringLiteral("amneziawg");
         e.protocol = QStringLiteral("amneziawg");
       },
       "runtimeProofStale"},
      {"amneziawg with received bytes",
       [](Fields& f, Expectation& e, auto&) {
         f.selectedProtocol = QStringLiteral("amneziawg");
         e.protocol = QStringLiteral("amneziawg");
         // A single received byte completes the amneziawg proof.
         f.bytesDown = 1;
       },
       "none"},
      {"reused epoch",
       [](auto&, Expectation& e, auto&) {
         // The previous snapshot has the same connectedSince of 100 as the current one, so a
         // required new epoch is not there.
         e.previousSnapshot = TunnelSnapshot(proven());
         e.requireNewEpoch = true;
       },
       "staleConnectionEpoch"},
      {"new epoch",
       [](Fields& f, Expectation& e, auto&) {
         e.previousSnapshot = TunnelSnapshot(proven());
         e.requireNewEpoch = true;
         // The connection moves from 100 to 100'000, which makes it a new epoch. The handshake
         // moves with it so that it stays later than both the runtime start at 99 and the new
         // connection.
         f.connectedSince = at(100'000);
         f.lastHandshakeAt = at(100'001);
       },
       "none"},
      {"same epoch, new one not required",
       [](auto&, Expectation& e, auto&) { e.previousSnapshot = TunnelSnapshot(proven()); }, "none"},
      {"strict DNS applicability unknown",
       [](Fields& f, auto&, auto&) { f.strictDnsRequired.reset(); }, "dnsApplicabilityUnknown"},
      {"strict DNS required, not applied",
       [](Fields& f, auto&, auto&) { f.strictDnsRequired = true; }, "dnsProofMissing"},
      {"strict DNS proof id with blanks",
       [](Fields& f, auto&, auto&) {
         // Strict DNS needs both the applied flag and the right proof id; on the managed path
         // blanks around the id are ignored.
         f.strictDnsRequired = true;
         f.strictDnsApplied = true;
         f.strictDnsProofId = QStringLiteral(" quellmark.dns-survivability.v1 ");
       },
       "none"},
      {"no contract", [](auto&, auto&, auto& c) { c.reset(); }, "platformApplicabilityUnknown"},
      {"macos smart tunnel, no route enforcement flag",
       [](auto&, auto&, auto& c) { c = contractOf(ClientProductPlatform::macos); },
       "appleRouteEnforcementUnknown"},
      {"macos smart tunnel, routes not enforced",
       [](Fields& f, auto&, auto& c) {
         // The flag is present but false, so the failure is Missing; the row before leaves it
         // unset and gets Unknown.
         c = contractOf(ClientProductPlatform::macos);
         f.enforceRoutesEnabled = false;
       },
       "appleRouteEnforcementMissing"},
      {"ios smart tunnel, routes enforced",
       [](Fields& f, auto&, auto& c) {
         c = contractOf(ClientProductPlatform::ios);
         f.enforceRoutesEnabled = true;
       },
       "none"},
      {"macos full tunnel, no full capture flag",
       [](Fields& f, Expectation& e, auto& c) {
         c = contractOf(ClientProductPlatform::macos);
         // The expectation is switched to full tunnel too, or routingDrift would hide the Apple
         // check. In this mode the full capture flag is asked for instead of route enforcement.
         f.routingMode = QStringLiteral("full_tunnel");
         e.routingMode = runtime::RoutingMode::fullTunnel;
       },
       "appleFullCaptureUnknown"},
      {"macos full tunnel, no full capture",
       [](Fields& f, Expectation& e, auto& c) {
         c = contractOf(ClientProductPlatform::macos);
         f.routingMode = QStringLiteral("full_tunnel");
         f.includeAllNetworksEnabled = false;
         e.routingMode = runtime::RoutingMode::fullTunnel;
       },
       "appleFullCaptureMissing"},
  };
  for (const Case& c : cases) {
    // Each row gets fresh copies, so a change cannot leak into the next one.
    Fields f = proven();
    Expectation e = expecting();
    auto contract = contractOf(ClientProductPlatform::windows);
    c.change(f, e, contract);
    const auto evaluation = evaluateCustomerConnectionProof(contract, TunnelSnapshot(f), e);
    EXPECT_EQ(failureOf(evaluation), c.failure) << c.what;
    // Sufficiency and the absence of a failure must always agree.
    EXPECT_EQ(evaluation.isSufficient(), std::string(c.failure) == "none") << c.what;
  }
}

TEST(CustomerConnectionProofTest, ManagedProofStatesAreRecordedBesideTheFailure) {
  const auto windows = contractOf(ClientProductPlatform::windows);
  // Without an expectation an observed routing mode is proof enough.
  auto evaluation = evaluateCustomerConnectionProof(windows, TunnelSnapshot(proven()));
  // Routing is only observed because no mode was expected. The last two states are notApplicable:
  // strict DNS is not required, and Windows has none of the Apple route checks.
  EXPECT_EQ(evaluation.proof,
            (CustomerConnectionProof{true, true, State::observed, State::notApplicable,
                                     State::notApplicable}));

  Fields unreadable = proven();
  // Even with nothing expected, a routing mode that cannot be read is missing, not merely
  // observed.
  unreadable.routingMode = QStringLiteral("sideways");
  evaluation = evaluateCustomerConnectionProof(windows, TunnelSnapshot(unreadable));
  EXPECT_EQ(evaluation.proof.routing, State::missing);
  EXPECT_EQ(failureOf(evaluation), "routingMissing");

  Expectation renewed;
  // Only the epoch is demanded here. The handshake is still fresh, yet reusing the epoch is enough
  // to clear runtimeProofFresh.
  renewed.previousSnapshot = TunnelSnapshot(proven());
  renewed.requireNewEpoch = true;
  evaluation = evaluateCustomerConnectionProof(windows, TunnelSnapshot(proven()), renewed);
  EXPECT_FALSE(evaluation.proof.runtimeProofFresh);

  // Everything else proven but no contract: not sufficient.
  evaluation = evaluateCustomerConnectionProof(std::nullopt, TunnelSnapshot(proven()));
  EXPECT_EQ(evaluation.proof.platformProtection, State::unknown);
  EXPECT_FALSE(evaluation.proof.isSufficient());

  EXPECT_EQ(toString(CustomerConnectionProofFailure::runtimeProofStale),
            "CustomerConnectionProofFailure.runtimeProofStale");
  EXPECT_EQ(toString(State::notApplicable), "CustomerProofState.notApplicable");
}

// A private profile with a fresh handshake and traffic.
Fields privateProven() {
  // Same order of times as the managed base, 4, 5 and 6, but with received bytes, which this path
  // demands. The selected protocol stays unset because here the protocol field is the one that
  // counts.
  return Fields{.phase = TunnelPhase::connected,
                .protocol = QStringLiteral("wireguard"),
                .serverId = QStringLiteral("private:home"),
                .routingMode = QStringLiteral("private_profile"),
                .connectedSince = at(5),
                .runtimeStartedAt = at(4),
                .bytesDown = 10,
                .lastHandshakeAt = at(6),
                .strictDnsRequired = false};
}

TEST(CustomerConnectionProofTest, PrivatePathHasItsOwnRules) {
  // This path is stricter about text: a blank after the protocol or the expected server id already
  // fails. An absent strict DNS flag is dnsProofMissing, not unknown, and a missing contract is
  // treated like an Apple platform without route enforcement.
  const Case cases[] = {
      {"proven", [](auto&, auto&, auto&) {}, "none"},
      {"unknown protocol", [](Fields& f, auto&, auto&) { f.protocol = QStringLiteral("ipsec"); },
       "nativeRuntimeMissing"},
      {"protocol with a blank is not trimmed",
       [](Fields& f, auto&, auto&) { f.protocol = QStringLiteral("wireguard "); },
       "nativeRuntimeMissing"},
      {"expected server id with a trailing blank",
       [](auto&, Expectation& e, auto&) { e.serverId = QStringLiteral("private:home "); },
       "serverDrift"},
      {"other protocol expected",
       [](auto&, Expectation& e, auto&) { e.protocol = QStringLiteral("amneziawg"); },
       "protocolDrift"},
      {"any routing mode expected",
       [](auto&, Expectation& e, auto&) { e.routingMode = runtime::RoutingMode::fullTunnel; },
       "routingDrift"},
      {"wireguard without a handshake",
       [](Fields& f, auto&, auto&) {
         // The runtime start is cleared as well, leaving no times to compare. The 10 received
         // bytes do not make up for the handshake with wireguard.
         f.lastHandshakeAt.reset();
         f.runtimeStartedAt.reset();
       },
       "runtimeProofStale"},
      {"no received bytes", [](Fields& f, auto&, auto&) { f.bytesDown = 0; }, "runtimeProofStale"},
      {"xray without a handshake but with traffic",
       [](Fields& f, auto&, auto&) {
         // With the same times cleared, xray passes on its 10 received bytes alone.
         f.protocol = QStringLiteral("xray.reality");
         f.lastHandshakeAt.reset();
         f.runtimeStartedAt.reset();
       },
       "none"},
      {"reused epoch",
       [](auto&, Expectation& e, auto&) {
         e.previousSnapshot = TunnelSnapshot(privateProven());
         e.requireNewEpoch = true;
       },
       "staleConnectionEpoch"},
      {"strict DNS flag absent", [](Fields& f, auto&, auto&) { f.strictDnsRequired.reset(); },
       "dnsProofMissing"},
      {"strict DNS with the managed proof id",
       [](Fields& f, auto&, auto&) {
         // The id that satisfies the managed path is refused here; the next row passes with the
         // private one.
         f.strictDnsRequired = true;
         f.strictDnsApplied = true;
         f.strictDnsProofId = QStringLiteral("quellmark.dns-survivability.v1");
       },
       "dnsProofMissing"},
      {"strict DNS with the private proof id",
       [](Fields& f, auto&, auto&) {
         f.strictDnsRequired = true;
         f.strictDnsApplied = true;
         f.strictDnsProofId = QStringLiteral("quellmark.private-profile.v1");
       },
       "none"},
      {"no contract", [](auto&, auto&, auto& c) { c.reset(); }, "appleRouteEnforcementMissing"},
      {"macos without route enforcement",
       [](auto&, auto&, auto& c) { c = contractOf(ClientProductPlatform::macos); },
       "appleRouteEnforcementMissing"},
      {"macos with route enforcement",
       [](Fields& f, auto&, auto& c) {
         c = contractOf(ClientProductPlatform::macos);
         // Route enforcement is the flag that turns the failure of the row before into a proof on
         // macOS.
         f.enforceRoutesEnabled = true;
       },
       "none"},
  };
  for (const Case& c : cases) {
    Fields f = privateProven();
    // Protocol and routing mode are left open, because expecting a managed routing mode is already
    // a drift for a private profile.
    Expectation e;
    e.serverId = QStringLiteral("private:home");
    auto contract = contractOf(ClientProductPlatform::windows);
    c.change(f, e, contract);
    const auto evaluation = evaluateCustomerConnectionProof(contract, TunnelSnapshot(f), e);
    EXPECT_EQ(failureOf(evaluation), c.failure) << c.what;
    EXPECT_EQ(evaluation.isSufficient(), std::string(c.failure) == "none") << c.what;
    // Holds in the routingDrift row too: a drift shows up in the failure, while the recorded
    // routing state stays observed.
    EXPECT_EQ(evaluation.proof.routing, State::observed) << c.what;
  }
  // The same trailing blank on the managed path is no drift.
  Fields managed = proven();
  Expectation trailing;
  // The private table gives serverDrift for the same kind of blank, so the two paths must not
  // share one id comparison.
  trailing.serverId = QStringLiteral("de-1 ");
  EXPECT_TRUE(evaluateCustomerConnectionProof(contractOf(ClientProductPlatform::windows),
                                              TunnelSnapshot(managed), trailing)
                  .isSufficient());
}

}  // namespace
}  // namespace qm::client::product_truth
