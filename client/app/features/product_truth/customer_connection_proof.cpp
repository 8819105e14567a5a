/*
 * Decides whether a tunnel snapshot proves a working customer connection and names one reason when
 * it does not. evaluateCustomerConnectionProof hands private-profile snapshots to evaluatePrivate
 * and judges the others itself; both fill a CustomerConnectionProof and, beside it, at most one
 * failure. The proof describes the snapshot, while the failure also weighs the caller's
 * expectation, so a drifted server can go with a proof for which isSufficient returns true.
 * Nothing is kept between calls.
 */
#include "client/app/features/product_truth/customer_connection_proof.hpp"

#include <array>

#include "client/app/features/product_truth/enum_text.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::product_truth {
namespace {

using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;
using Failure = CustomerConnectionProofFailure;
using State = CustomerProofState;

// Has to stay in step with CustomerProofState. Too few strings would still compile, since the
// remaining elements of the array become null pointers.
constexpr std::array<const char*, 4> kProofStateNames = {"observed", "notApplicable", "missing",
                                                         "unknown"};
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

// Being in the connected phase is not enough: a typed error code, a non-blank raw code or a
// non-blank message each spoils the result.
bool cleanConnected(const TunnelSnapshot& s) {
  return s.phase() == TunnelPhase::connected && !s.lastErrorCode() &&
         isBlank(s.rawLastErrorCode()) && isBlank(s.lastErrorMessage());
}

// Absent and blank text both come out empty, which lets the managed path treat a blank expectation
// as no expectation.
QString trimmed(const std::optional<QString>& text) {
  return text ? trimUnicode(*text) : QString();
}

// The selected protocol wins whenever it is present, even if blank; the other field serves
// snapshots without one.
const std::optional<QString>& protocolOf(const TunnelSnapshot& s) {
  return s.selectedProtocol() ? s.selectedProtocol() : s.protocol();
}

// Keeps "not reported" apart from "reported off": an absent flag is unknown, false is missing.
State flagState(const std::optional<bool>& flag) {
  if (!flag) return State::unknown;
  return *flag ? State::observed : State::missing;
}

// The snapshot before the connect was connected with this same epoch.
bool reusesEpoch(const TunnelSnapshot& s, const CustomerConnectionProofExpectation& e) {
  // Two absent epochs would compare equal here, so the caller asks only when no failure is set,
  // which implies that connectedSince has a value.
  return e.requireNewEpoch && e.previousSnapshot &&
         e.previousSnapshot->phase() == TunnelPhase::connected &&
         e.previousSnapshot->connectedSince() == s.connectedSince();
}

// Compares server and protocol exactly as given, without the trimming of the managed path: a
// present but blank expected server is still an expectation here.
CustomerConnectionProofEvaluation evaluatePrivate(
    const std::optional<CompiledClientProductContract>& contract, const TunnelSnapshot& s,
    const CustomerConnectionProofExpectation& e) {
  const std::optional<QString>& protocol = protocolOf(s);
  const bool handshakeProtocol =
      protocol == QStringLiteral("wireguard") || protocol == QStringLiteral("amneziawg");
  const bool knownProtocol = handshakeProtocol || protocol == QStringLiteral("xray.reality");

  CustomerConnectionProof proof;
  // A protocol outside the three known names counts as no runtime at all, so it ends as
  // nativeRuntimeMissing and not as protocolDrift.
  proof.nativeRuntimeConnected = cleanConnected(s) && knownProtocol;
  // The two handshake protocols also need a recorded handshake. An xray.reality snapshot passes
  // without one, but still needs connectedSince and the fresh runtime proof.
  proof.runtimeProofFresh = proof.nativeRuntimeConnected && s.connectedSince().has_value() &&
                            (!handshakeProtocol || s.lastHandshakeAt().has_value()) &&
                            s.hasFreshRuntimeProof(true);
  // An absent optional equals neither false nor true, so a snapshot that does not report the
  // requirement falls through to unknown.
  if (s.strictDnsRequired() == false) {
    proof.dns = State::notApplicable;
  } else if (s.strictDnsRequired() == true) {
    // The applied flag and the profile's own proof id must both match; the flag with another id is
    // missing, not observed.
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
    // Here the route flag decides for every routing, and an absent flag is missing, not unknown.
    proof.platformProtection = s.enforceRoutesEnabled() == true ? State::observed : State::missing;
  }
  proof.routing = State::observed;

  // The first matching branch wins, so the order is the priority: runtime, server, protocol,
  // routing, freshness, epoch, DNS, platform.
  std::optional<Failure> failure;
  const std::optional<UtcMicros> previousEpoch =
      e.previousSnapshot ? e.previousSnapshot->connectedSince() : std::nullopt;
  const auto unproven = [](State state) {
    return state == State::unknown || state == State::missing;
  };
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
    // Must stay ahead of the epoch check. A fresh proof guarantees connectedSince, so an absent
    // previous epoch cannot equal it by both being empty.
    failure = Failure::runtimeProofStale;
  } else if (e.requireNewEpoch && previousEpoch == s.connectedSince()) {
    failure = Failure::staleConnectionEpoch;
  } else if (unproven(proof.dns)) {
    // Unknown and missing share one failure here and in the next branch; the managed path reports
    // them separately.
    failure = Failure::dnsProofMissing;
  } else if (unproven(proof.platformProtection)) {
    failure = Failure::appleRouteEnforcementMissing;
  }
  return {proof, failure};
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

// Routing must really be observed, while DNS and platform protection may also be notApplicable. An
// unknown in any of the three makes the proof insufficient.
bool CustomerConnectionProof::isSufficient() const {
  const auto acceptable = [](State s) { return s == State::observed || s == State::notApplicable; };
  return nativeRuntimeConnected && runtimeProofFresh && routing == State::observed &&
         acceptable(dns) && acceptable(platformProtection);
}

CustomerConnectionProofEvaluation evaluateCustomerConnectionProof(
    const std::optional<CompiledClientProductContract>& contract, const TunnelSnapshot& s,
    const CustomerConnectionProofExpectation& e) {
  if (s.isPrivateProfile()) return evaluatePrivate(contract, s, e);

  CustomerConnectionProof proof;
  std::optional<Failure> failure;
  // Keeps the first failure and ignores later ones, so the checks below can run in full and fill
  // the proof without replacing the main reason.
  const auto failWith = [&failure](Failure f) {
    if (!failure) failure = f;
  };

  proof.nativeRuntimeConnected = cleanConnected(s);
  // Text that does not parse becomes an absent mode and is reported as routingMissing, not as
  // drift.
  const auto parsedMode = runtime::RoutingMode::fromWire(trimmed(s.routingMode()));
  const std::optional<runtime::RoutingMode> observedMode =
      parsedMode.has_value() ? std::optional<runtime::RoutingMode>(parsedMode.value())
                             : std::nullopt;
  // Drift needs both modes. Without an expected mode, any mode that parses is accepted.
  const bool routingDrifted = observedMode && e.routingMode &&
                              static_cast<runtime::RoutingMode::Value>(*e.routingMode) !=
                                  static_cast<runtime::RoutingMode::Value>(*observedMode);
  const QString expectedServer = trimmed(e.serverId);
  const QString expectedProtocol = trimmed(e.protocol);
  const QString protocol = trimmed(protocolOf(s));

  // From here on, a run without a failure implies a clean connection, a parsed routing mode and a
  // present connectedSince.
  if (!proof.nativeRuntimeConnected) {
    failWith(Failure::nativeRuntimeMissing);
  } else if (!expectedServer.isEmpty() && expectedServer != trimmed(s.serverId())) {
    failWith(Failure::serverDrift);
  } else if (!expectedProtocol.isEmpty() && expectedProtocol != protocol) {
    failWith(Failure::protocolDrift);
  } else if (!observedMode) {
    failWith(Failure::routingMissing);
  } else if (routingDrifted) {
    failWith(Failure::routingDrift);
  } else if (!s.connectedSince()) {
    failWith(Failure::connectedEpochMissing);
  }

  // AmneziaWG handshakes can be replayed by a stale peer; only received
  // traffic proves that runtime alive.
  const QString protocolInQuestion = expectedProtocol.isEmpty() ? protocol : expectedProtocol;
  // The expected protocol chooses the kind of proof when one is given, otherwise the reported one
  // does. If the two differ, protocolDrift or nativeRuntimeMissing is already recorded.
  proof.runtimeProofFresh =
      proof.nativeRuntimeConnected && s.connectedSince().has_value() &&
      s.hasFreshRuntimeProof(protocolInQuestion == QStringLiteral("amneziawg"));
  if (!proof.runtimeProofFresh) failWith(Failure::runtimeProofStale);

  // Also withdraws freshness, so isSufficient turns false. For example, a reconnect that must be
  // new but shows the connectedSince of the earlier connected snapshot has proved only the old
  // connection.
  if (!failure && reusesEpoch(s, e)) {
    proof.runtimeProofFresh = false;
    failure = Failure::staleConnectionEpoch;
  }

  proof.routing = observedMode && !routingDrifted ? State::observed : State::missing;

  // Unlike a private profile, a managed one leaves the check of the applied DNS proof to the
  // snapshot.
  if (s.strictDnsRequired() == false) {
    proof.dns = State::notApplicable;
  } else if (s.strictDnsRequired() == true) {
    proof.dns = s.hasAppliedStrictDnsProof() ? State::observed : State::missing;
  } else {
    proof.dns = State::unknown;
  }
  if (proof.dns == State::unknown) failWith(Failure::dnsApplicabilityUnknown);
  if (proof.dns == State::missing) failWith(Failure::dnsProofMissing);

  const bool proofRequired =
      contract && contract->protectionProof() == ClientPlatformProtectionProof::required;
  const bool smart = observedMode && *observedMode == runtime::RoutingMode::smartTunnel;
  const bool full = observedMode && *observedMode == runtime::RoutingMode::fullTunnel;
  // Without a contract it cannot be told whether protection applies, so this is unknown and a
  // failure, never notApplicable.
  if (!contract) {
    proof.platformProtection = State::unknown;
    failWith(Failure::platformApplicabilityUnknown);
  } else if (!proofRequired) {
    proof.platformProtection = State::notApplicable;
  } else if (smart) {
    proof.platformProtection = flagState(s.enforceRoutesEnabled());
    // Both calls fire for an absent flag, and the first one sticks: absent gives the Unknown
    // failure, false gives the Missing one. The full-tunnel branch relies on the same order.
    if (!s.enforceRoutesEnabled()) failWith(Failure::appleRouteEnforcementUnknown);
    if (s.enforceRoutesEnabled() != true) failWith(Failure::appleRouteEnforcementMissing);
  } else if (full) {
    proof.platformProtection = flagState(s.includeAllNetworksEnabled());
    if (!s.includeAllNetworksEnabled()) failWith(Failure::appleFullCaptureUnknown);
    if (s.includeAllNetworksEnabled() != true) failWith(Failure::appleFullCaptureMissing);
  } else {
    // A missing routing mode also lands here; no failure is added because the chain above has
    // already recorded one.
    proof.platformProtection = State::unknown;
  }
  return {proof, failure};
}

}  // namespace qm::client::product_truth
