/*
 * Judges a tunnel snapshot in one pass and returns the proof together with at most one failure.
 * evaluateCustomerConnectionProof sends private profiles to evaluatePrivate, which fills in the
 * whole proof and then picks a failure from a single chain. Other snapshots go through the
 * checkManaged functions, which share one ManagedProof. There the first failure recorded stays, so
 * the order of the calls and of the tests inside them decides what is reported. The proof goes on
 * being filled in after a failure, so a caller still sees the state of the later parts.
 */
#include "client/app/features/product_truth/domain/customer_connection_proof.hpp"

#include <array>

#include "client/app/core/product/enum_text.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::product_truth {
namespace {

using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;
using Failure = CustomerConnectionProofFailure;
using State = CustomerProofState;

// The names stand in the declaration order of CustomerProofState, and the lookup gets only this
// table and the value. A state added or moved in the enum needs the same change here.
constexpr std::array<const char*, 4> kProofStateNames = {"observed", "notApplicable", "missing",
                                                         "unknown"};
// Kept in the declaration order of CustomerConnectionProofFailure, for the same reason as the
// table above.
constexpr std::array<const char*, 15> kFailureNames = {"nativeRuntimeMissing",
                                                       "serverDrift",
                                                       "protocolDrift",
                                                       "routingMissing",
                                                       "routingDrift",
                                                       "connectedEpochMissing",
                                                       "runtimeProofStale",
                                                       "staleConnectionEpoch",
                                                       "dnsApplicabilityUnknown",
                                                       "dnsProofMissing",
                                                       "platformApplicabilityUnknown",
                                                       "appleRouteEnforcementUnknown",
                                                       "appleRouteEnforcementMissing",
                                                       "appleFullCaptureUnknown",
                                                       "appleFullCaptureMissing"};

bool isBlank(const std::optional<QString>& text) {
  return !text || isBlankUnicode(*text);
}

// The connected phase alone is not enough, because a snapshot can be connected and still carry an
// error. The raw code and the message are tested as well as the typed code, so error text without
// a typed code also counts. Text that is absent or blank does not.
bool cleanConnected(const TunnelSnapshot& s) {
  return s.phase() == TunnelPhase::connected && !s.lastErrorCode() &&
         isBlank(s.rawLastErrorCode()) && isBlank(s.lastErrorMessage());
}

// Absent text becomes an empty string, which lets the managed checks treat "not given" and "only
// spaces" alike with one isEmpty test.
QString trimmed(const std::optional<QString>& text) {
  return text ? trimUnicode(*text) : QString();
}

// The selected protocol wins, and the general one is used only when none is selected. The result
// is still empty when the snapshot has neither.
const std::optional<QString>& protocolOf(const TunnelSnapshot& s) {
  return s.selectedProtocol() ? s.selectedProtocol() : s.protocol();
}

// Keeps "not reported" apart from "reported as off": an absent flag gives unknown and a false one
// gives missing. It does not yield notApplicable, which callers decide from the contract.
State flagState(const std::optional<bool>& flag) {
  if (!flag) return State::unknown;
  return *flag ? State::observed : State::missing;
}

// The snapshot before the connect was connected with this same epoch.
bool reusesEpoch(const TunnelSnapshot& s, const CustomerConnectionProofExpectation& e) {
  // Two absent epochs would also compare equal here. checkManagedRuntime avoids that by calling
  // this only while no failure is recorded, which means that the current epoch is present.
  return e.requireNewEpoch && e.previousSnapshot &&
         e.previousSnapshot->phase() == TunnelPhase::connected &&
         e.previousSnapshot->connectedSince() == s.connectedSince();
}

// Server and protocol are compared here exactly as given, whereas the managed checks trim them
// first. The contract is used only for the platform protection state.
CustomerConnectionProofEvaluation evaluatePrivate(
    const std::optional<CompiledClientProductContract>& contract, const TunnelSnapshot& s,
    const CustomerConnectionProofExpectation& e) {
  const std::optional<QString>& protocol = protocolOf(s);
  const bool handshakeProtocol =
      protocol == QStringLiteral("wireguard") || protocol == QStringLiteral("amneziawg");
  // A protocol outside these three, or none at all, makes nativeRuntimeConnected false below, so
  // it is reported as nativeRuntimeMissing even when the tunnel itself is connected.
  const bool knownProtocol = handshakeProtocol || protocol == QStringLiteral("xray.reality");

  CustomerConnectionProof proof;
  proof.nativeRuntimeConnected = cleanConnected(s) && knownProtocol;
  // The WireGuard family must also show a handshake time, while xray.reality is judged without
  // one. The argument true is passed for each protocol here; the managed path passes it only for
  // AmneziaWG.
  proof.runtimeProofFresh = proof.nativeRuntimeConnected && s.connectedSince().has_value() &&
                            (!handshakeProtocol || s.lastHandshakeAt().has_value()) &&
                            s.hasFreshRuntimeProof(true);
  // The flag is optional, so it is compared with false and true explicitly. Writing
  // !s.strictDnsRequired() would test for absence instead and confuse "not required" with "not
  // reported".
  if (s.strictDnsRequired() == false) {
    proof.dns = State::notApplicable;
  } else if (s.strictDnsRequired() == true) {
    // Both parts are needed: the applied flag and exactly this proof id. An applied flag with
    // another id or none is missing.
    proof.dns = s.strictDnsApplied() == true &&
                        s.strictDnsProofId() == QStringLiteral("quellmark.private-profile.v1")
                    ? State::observed
                    : State::missing;
  } else {
    proof.dns = State::unknown;
  }
  if (!contract) {
    proof.platformProtection = State::unknown;
  } else if (contract->protectionProof() == ClientPlatformProtectionProof::notApplicable) {
    proof.platformProtection = State::notApplicable;
  } else {
    // A flag that is not reported counts as missing here, not as unknown as it would through
    // flagState.
    proof.platformProtection = s.enforceRoutesEnabled() == true ? State::observed : State::missing;
  }
  // Set without looking at the snapshot. A routing mode in the expectation shows up only as a
  // failure below, so the proof can look sufficient while the evaluation is not.
  proof.routing = State::observed;

  std::optional<Failure> failure;
  const std::optional<UtcMicros> previousEpoch =
      e.previousSnapshot ? e.previousSnapshot->connectedSince() : std::nullopt;
  const auto unproven = [](State state) {
    return state == State::unknown || state == State::missing;
  };
  // The chain runs from the most basic condition to the most specific, and only the first that
  // fails is named. Later branches rely on the earlier ones having passed.
  if (!proof.nativeRuntimeConnected) {
    failure = Failure::nativeRuntimeMissing;
  } else if (e.serverId && e.serverId != s.serverId()) {
    failure = Failure::serverDrift;
  } else if (e.protocol && e.protocol != protocol) {
    failure = Failure::protocolDrift;
  } else if (e.routingMode) {
    // A private profile carries its own routing; any expected mode is drift.
    failure = Failure::routingDrift;
  } else if (!proof.runtimeProofFresh) {
    failure = Failure::runtimeProofStale;
  } else if (e.requireNewEpoch && previousEpoch == s.connectedSince()) {
    // The freshness test above has passed, so the current epoch is present and an absent previous
    // one cannot match it. With a previous epoch of 1000, a current 1000 is stale and 2000 passes.
    failure = Failure::staleConnectionEpoch;
  } else if (unproven(proof.dns)) {
    // Unknown and missing end in the same failure for private profiles, both for DNS and for
    // platform protection. Only the proof's state tells them apart.
    failure = Failure::dnsProofMissing;
  } else if (unproven(proof.platformProtection)) {
    failure = Failure::appleRouteEnforcementMissing;
  }
  return {proof, failure};
}

// A managed evaluation as it goes: the proof so far and the first failure.
struct ManagedProof {
  CustomerConnectionProof proof;
  std::optional<Failure> failure;

  // Later failures are dropped, so a check may call this freely without hiding an earlier and more
  // basic cause.
  void failWith(Failure f) {
    if (!failure) failure = f;
  }
};

// The routing mode the snapshot reports, and whether it is not the expected one.
struct ObservedRouting {
  std::optional<runtime::RoutingMode> mode;
  bool drifted = false;
};

ObservedRouting observeRouting(const TunnelSnapshot& s,
                               const CustomerConnectionProofExpectation& e) {
  // Absent text and text that fromWire does not accept both leave the mode empty. That is not
  // drift; checkManagedIdentity reports it as routingMissing.
  const auto parsedMode = runtime::RoutingMode::fromWire(trimmed(s.routingMode()));
  const std::optional<runtime::RoutingMode> observedMode =
      parsedMode.has_value() ? std::optional<runtime::RoutingMode>(parsedMode.value())
                             : std::nullopt;
  // Drift needs both sides. Without an expected mode, any observed mode is accepted.
  const bool routingDrifted = observedMode && e.routingMode &&
                              static_cast<runtime::RoutingMode::Value>(*e.routingMode) !=
                                  static_cast<runtime::RoutingMode::Value>(*observedMode);
  return {observedMode, routingDrifted};
}

// Connected cleanly, to the expected server over the expected protocol, in
// the expected routing mode, with a connection epoch: the first that is not
// so is the failure.
void checkManagedIdentity(ManagedProof& run, const TunnelSnapshot& s,
                          const CustomerConnectionProofExpectation& e,
                          const ObservedRouting& routing, const QString& protocol) {
  run.proof.nativeRuntimeConnected = cleanConnected(s);
  const QString expectedServer = trimmed(e.serverId);
  const QString expectedProtocol = trimmed(e.protocol);
  // A blank expected server or protocol means that the caller does not care, so its branch is
  // skipped. Otherwise both sides are compared after trimming.
  if (!run.proof.nativeRuntimeConnected) {
    run.failWith(Failure::nativeRuntimeMissing);
  } else if (!expectedServer.isEmpty() && expectedServer != trimmed(s.serverId())) {
    run.failWith(Failure::serverDrift);
  } else if (!expectedProtocol.isEmpty() && expectedProtocol != protocol) {
    run.failWith(Failure::protocolDrift);
  } else if (!routing.mode) {
    run.failWith(Failure::routingMissing);
  } else if (routing.drifted) {
    run.failWith(Failure::routingDrift);
  } else if (!s.connectedSince()) {
    // Recorded here so that an absent epoch gets its own name. checkManagedRuntime finds such a
    // connection not fresh too, but its runtimeProofStale then comes second and is dropped.
    run.failWith(Failure::connectedEpochMissing);
  }
}

// A fresh runtime proof of this connection, not of the one before it.
void checkManagedRuntime(ManagedProof& run, const TunnelSnapshot& s,
                         const CustomerConnectionProofExpectation& e, const QString& protocol) {
  // AmneziaWG handshakes can be replayed by a stale peer; only received
  // traffic proves that runtime alive.
  const QString expectedProtocol = trimmed(e.protocol);
  // The expected protocol sets the standard of proof when there is one. If it differs from the
  // observed protocol, protocolDrift has already been recorded.
  const QString protocolInQuestion = expectedProtocol.isEmpty() ? protocol : expectedProtocol;
  run.proof.runtimeProofFresh =
      run.proof.nativeRuntimeConnected && s.connectedSince().has_value() &&
      s.hasFreshRuntimeProof(protocolInQuestion == QStringLiteral("amneziawg"));
  if (!run.proof.runtimeProofFresh) run.failWith(Failure::runtimeProofStale);

  if (!run.failure && reusesEpoch(s, e)) {
    // Freshness is withdrawn along with the failure, so that the proof on its own is insufficient
    // too: the activity seen belongs to the earlier connection.
    run.proof.runtimeProofFresh = false;
    run.failure = Failure::staleConnectionEpoch;
  }
}

// The strict DNS proof, where the tunnel requires strict DNS.
void checkManagedDns(ManagedProof& run, const TunnelSnapshot& s) {
  if (s.strictDnsRequired() == false) {
    run.proof.dns = State::notApplicable;
  } else if (s.strictDnsRequired() == true) {
    run.proof.dns = s.hasAppliedStrictDnsProof() ? State::observed : State::missing;
  } else {
    run.proof.dns = State::unknown;
  }
  // Only unknown and missing fail. When DNS is observed or not applicable, the recorded failure is
  // left as it was.
  if (run.proof.dns == State::unknown) run.failWith(Failure::dnsApplicabilityUnknown);
  if (run.proof.dns == State::missing) run.failWith(Failure::dnsProofMissing);
}

// The platform's own protection, where the contract requires its proof:
// route enforcement in the smart tunnel, full capture in the full one.
void checkManagedPlatformProtection(ManagedProof& run,
                                    const std::optional<CompiledClientProductContract>& contract,
                                    const TunnelSnapshot& s,
                                    const std::optional<runtime::RoutingMode>& observedMode) {
  const bool proofRequired =
      contract && contract->protectionProof() == ClientPlatformProtectionProof::required;
  const bool smart = observedMode && *observedMode == runtime::RoutingMode::smartTunnel;
  const bool full = observedMode && *observedMode == runtime::RoutingMode::fullTunnel;
  if (!contract) {
    run.proof.platformProtection = State::unknown;
    run.failWith(Failure::platformApplicabilityUnknown);
  } else if (!proofRequired) {
    run.proof.platformProtection = State::notApplicable;
  } else if (smart) {
    run.proof.platformProtection = flagState(s.enforceRoutesEnabled());
    // An absent flag satisfies this test and the next one. As the first failure stays, the Unknown
    // test must come before the Missing test; swapped, an absent flag would be reported as
    // missing. The full tunnel branch below depends on the same order.
    if (!s.enforceRoutesEnabled()) run.failWith(Failure::appleRouteEnforcementUnknown);
    if (s.enforceRoutesEnabled() != true) run.failWith(Failure::appleRouteEnforcementMissing);
  } else if (full) {
    run.proof.platformProtection = flagState(s.includeAllNetworksEnabled());
    if (!s.includeAllNetworksEnabled()) run.failWith(Failure::appleFullCaptureUnknown);
    if (s.includeAllNetworksEnabled() != true) run.failWith(Failure::appleFullCaptureMissing);
  } else {
    // No failure is added here. With no observed mode checkManagedIdentity has already recorded
    // one, and the unknown state keeps the proof insufficient in any case.
    run.proof.platformProtection = State::unknown;
  }
}

}  // namespace

QString toString(CustomerProofState state) {
  return detail::dottedName("CustomerProofState", kProofStateNames, state);
}

QString name(CustomerConnectionProofFailure failure) {
  return detail::valueName(kFailureNames, failure);
}

QString toString(CustomerConnectionProofFailure failure) {
  return detail::dottedName("CustomerConnectionProofFailure", kFailureNames, failure);
}

// DNS and platform protection may be not applicable, but routing must be observed. Unknown is
// never accepted, so a default-constructed proof is insufficient.
bool CustomerConnectionProof::isSufficient() const {
  const auto acceptable = [](State s) { return s == State::observed || s == State::notApplicable; };
  return nativeRuntimeConnected && runtimeProofFresh && routing == State::observed &&
         acceptable(dns) && acceptable(platformProtection);
}

CustomerConnectionProofEvaluation evaluateCustomerConnectionProof(
    const std::optional<CompiledClientProductContract>& contract, const TunnelSnapshot& s,
    const CustomerConnectionProofExpectation& e) {
  if (s.isPrivateProfile()) return evaluatePrivate(contract, s, e);

  ManagedProof run;
  const ObservedRouting routing = observeRouting(s, e);
  const QString protocol = trimmed(protocolOf(s));
  // Must run first: it sets nativeRuntimeConnected, which checkManagedRuntime reads, and its
  // failures are meant to outrank those of the later checks.
  checkManagedIdentity(run, s, e, routing, protocol);
  checkManagedRuntime(run, s, e, protocol);
  // Missing stands for both an unreadable mode and a drifted one. The failure that tells them
  // apart was recorded in checkManagedIdentity, unless a more basic one came first.
  run.proof.routing = routing.mode && !routing.drifted ? State::observed : State::missing;
  checkManagedDns(run, s);
  checkManagedPlatformProtection(run, contract, s, routing.mode);
  return {run.proof, run.failure};
}

}  // namespace qm::client::product_truth
