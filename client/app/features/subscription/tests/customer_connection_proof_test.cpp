/*
 * Tests the judgement whether a tunnel snapshot proves the connection that the customer asked for.
 * The table test builds a matching pair from connected() and expecting(), lets each row change it
 * slightly, and compares the failure that evaluateCustomerConnectionProof names, or its absence. A
 * second test covers a private profile, where the connected phase and its epoch are enough.
 */
#include "client/app/features/subscription/customer_connection_proof.hpp"

#include <gtest/gtest.h>

namespace qm::client::subscription {
namespace {

using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;
using Fields = TunnelSnapshot::Fields;

UtcMicros at(std::int64_t seconds) {
  return UtcMicros{std::chrono::seconds{seconds}};
}

Fields connected() {
  return Fields{.phase = TunnelPhase::connected,
                .protocol = QStringLiteral("xray.reality"),
                .serverId = QStringLiteral("de-1"),
                .selectedProtocol = QStringLiteral("xray.reality"),
                .routingMode = QStringLiteral("smart_tunnel"),
                .connectedSince = at(100)};
}

CustomerConnectionProofExpectation expecting() {
  CustomerConnectionProofExpectation e;
  // The trailing space is part of the test: the snapshot says "de-1" and the "proven" row must
  // still pass, so the comparison has to tolerate it.
  e.serverId = QStringLiteral("de-1 ");
  e.protocol = QStringLiteral("xray.reality");
  // The expectation holds an enum and the snapshot holds text, so the text has to parse first:
  // "smart" gives routingMissing, while a readable but different mode gives routingDrift.
  e.routingMode = runtime::RoutingMode::smartTunnel;
  return e;
}

TEST(CustomerConnectionProofTest, FirstMissingProofIsNamed) {
  struct Case {
    const char* what;
    std::function<void(Fields&, CustomerConnectionProofExpectation&)> change;
    const char* failure;  // nullptr: sufficient
  };
  const Case cases[] = {
      {"proven", [](Fields&, auto&) {}, nullptr},
      {"blank raw error code is clean",
       [](Fields& f, auto&) { f.rawLastErrorCode = QStringLiteral(" "); }, nullptr},
      {"error message", [](Fields& f, auto&) { f.lastErrorMessage = QStringLiteral("x"); },
       "nativeRuntimeMissing"},
      {"not connected", [](Fields& f, auto&) { f.phase = TunnelPhase::handshaking; },
       "nativeRuntimeMissing"},
      {"other server", [](Fields& f, auto&) { f.serverId = QStringLiteral("nl-1"); },
       "serverDrift"},
      {"other protocol", [](Fields& f, auto&) { f.selectedProtocol = QStringLiteral("amneziawg"); },
       "protocolDrift"},
      {"unreadable routing mode", [](Fields& f, auto&) { f.routingMode = QStringLiteral("smart"); },
       "routingMissing"},
      {"other routing mode",
       [](Fields&, auto& e) { e.routingMode = runtime::RoutingMode::fullTunnel; }, "routingDrift"},
      {"no epoch", [](Fields& f, auto&) { f.connectedSince.reset(); }, "connectedEpochMissing"},
      {"reused epoch",
       [](Fields&, auto& e) {
         // The earlier snapshot also has its connectedSince at 100 s, so once a new epoch is
         // required the current one counts as reused.
         e.previousSnapshot = TunnelSnapshot(connected());
         e.requireNewEpoch = true;
       },
       "staleConnectionEpoch"},
      {"new epoch",
       [](Fields& f, auto& e) {
         e.previousSnapshot = TunnelSnapshot(connected());
         e.requireNewEpoch = true;
         // 200 s differs from the 100 s of the previous snapshot, which satisfies the requirement
         // for a new epoch.
         f.connectedSince = at(200);
       },
       nullptr},
      {"same epoch, new one not required",
       [](Fields&, auto& e) { e.previousSnapshot = TunnelSnapshot(connected()); }, nullptr},
  };
  for (const Case& c : cases) {
    // Both values are rebuilt for each row, so one row's change cannot leak into the next.
    Fields f = connected();
    CustomerConnectionProofExpectation e = expecting();
    c.change(f, e);
    const auto evaluation = evaluateCustomerConnectionProof(TunnelSnapshot(f), e);
    // Both sides become text so that an absent failure compares as "none" and a mismatch prints
    // readable names.
    EXPECT_EQ(evaluation.failure ? name(*evaluation.failure).toStdString() : std::string("none"),
              c.failure ? c.failure : "none")
        << c.what;
    EXPECT_EQ(evaluation.isSufficient(), c.failure == nullptr) << c.what;
  }
}

TEST(CustomerConnectionProofTest, PrivateProfileNeedsConnectedAndItsEpoch) {
  Fields f{.phase = TunnelPhase::connected,
           .protocol = QStringLiteral("wireguard"),
           .serverId = QStringLiteral("private:home"),
           .routingMode = QStringLiteral("private_profile"),
           .connectedSince = at(5)};
  CustomerConnectionProofExpectation e;
  // The snapshot's server is "private:home", yet the proof is sufficient: for a private profile
  // the expected server is not held against it.
  e.serverId = QStringLiteral("other");
  EXPECT_TRUE(evaluateCustomerConnectionProof(TunnelSnapshot(f), e).isSufficient());
  f.connectedSince.reset();
  // A missing epoch is reported as runtimeProofStale here, where the table test's customer
  // connection gives connectedEpochMissing.
  EXPECT_EQ(evaluateCustomerConnectionProof(TunnelSnapshot(f)).failure,
            CustomerConnectionProofFailure::runtimeProofStale);
  // The epoch is still missing at this point, so the result also shows that the phase is judged
  // before the epoch.
  f.phase = TunnelPhase::error;
  EXPECT_EQ(evaluateCustomerConnectionProof(TunnelSnapshot(f)).failure,
            CustomerConnectionProofFailure::nativeRuntimeMissing);
  EXPECT_EQ(toString(CustomerConnectionProofFailure::runtimeProofStale),
            QStringLiteral("CustomerConnectionProofFailure.runtimeProofStale"));
}

}  // namespace
}  // namespace qm::client::subscription
