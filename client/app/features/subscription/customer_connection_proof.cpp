/*
 * Judges whether a tunnel snapshot proves the connection a caller expected, and turns the results
 * into names. evaluateCustomerConnectionProof sends private profiles down a short path and checks
 * the others field by field against the expectation. An evaluation carries the observed proof and,
 * apart from it, the first failure found. The proof alone does not record server or protocol
 * drift, so callers need the evaluation's isSufficient, which demands both a sufficient proof and
 * no failure.
 */
#include "client/app/features/subscription/customer_connection_proof.hpp"

#include "client/core/unicode_text.hpp"

namespace qm::client::subscription {
namespace {

using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;
using Failure = CustomerConnectionProofFailure;

bool isBlank(const std::optional<QString>& text) {
  return !text || isBlankUnicode(*text);
}

// The connected phase alone is not enough: an error code, or a raw code or message that is not
// blank, still counts as not connected.
bool cleanConnected(const TunnelSnapshot& snapshot) {
  const auto& f = snapshot.fields();
  return f.phase == TunnelPhase::connected && !f.lastErrorCode && isBlank(f.rawLastErrorCode) &&
         isBlank(f.lastErrorMessage);
}

QString trimmed(const std::optional<QString>& text) {
  return text ? trimUnicode(*text) : QString();
}

// The new epoch is missing when the snapshot before the connect was
// connected with this same connected-since time.
bool reusesEpoch(const TunnelSnapshot& snapshot, const CustomerConnectionProofExpectation& e) {
  // Only a previous snapshot in the connected phase can make the epoch old. If it was connected
  // since 10:00 and the new one also says 10:00, the epoch is reused; with 10:05 it is new.
  return e.requireNewEpoch && e.previousSnapshot &&
         e.previousSnapshot->phase() == TunnelPhase::connected &&
         e.previousSnapshot->fields().connectedSince == snapshot.fields().connectedSince;
}

// Private profiles are judged on the clean phase and the connected-since time alone, without the
// expectation, so even requireNewEpoch has no effect here. Routing is marked observed without
// reading the snapshot's mode, because isSufficient would otherwise refuse the proof.
CustomerConnectionProofEvaluation evaluatePrivate(const TunnelSnapshot& snapshot) {
  const auto& f = snapshot.fields();
  CustomerConnectionProofEvaluation out;
  out.proof.nativeRuntimeConnected = cleanConnected(snapshot);
  out.proof.runtimeProofFresh = out.proof.nativeRuntimeConnected && f.connectedSince.has_value();
  out.proof.routing = CustomerProofState::observed;
  out.proof.dns = CustomerProofState::notApplicable;
  out.proof.platformProtection = CustomerProofState::notApplicable;
  if (!out.proof.nativeRuntimeConnected) {
    out.failure = Failure::nativeRuntimeMissing;
  } else if (!out.proof.runtimeProofFresh) {
    out.failure = Failure::runtimeProofStale;
  }
  return out;
}

}  // namespace

QString toString(CustomerProofState state) {
  switch (state) {
    case CustomerProofState::observed:
      return QStringLiteral("CustomerProofState.observed");
    case CustomerProofState::notApplicable:
      return QStringLiteral("CustomerProofState.notApplicable");
    case CustomerProofState::missing:
      return QStringLiteral("CustomerProofState.missing");
    case CustomerProofState::unknown:
      break;
  }
  return QStringLiteral("CustomerProofState.unknown");
}

QString name(CustomerConnectionProofFailure failure) {
  switch (failure) {
    case Failure::nativeRuntimeMissing:
      return QStringLiteral("nativeRuntimeMissing");
    case Failure::serverDrift:
      return QStringLiteral("serverDrift");
    case Failure::protocolDrift:
      return QStringLiteral("protocolDrift");
    case Failure::routingMissing:
      return QStringLiteral("routingMissing");
    case Failure::routingDrift:
      return QStringLiteral("routingDrift");
    case Failure::connectedEpochMissing:
      return QStringLiteral("connectedEpochMissing");
    case Failure::runtimeProofStale:
      return QStringLiteral("runtimeProofStale");
    case Failure::staleConnectionEpoch:
      return QStringLiteral("staleConnectionEpoch");
    case Failure::dnsApplicabilityUnknown:
      return QStringLiteral("dnsApplicabilityUnknown");
    case Failure::dnsProofMissing:
      return QStringLiteral("dnsProofMissing");
    case Failure::platformApplicabilityUnknown:
      return QStringLiteral("platformApplicabilityUnknown");
    case Failure::appleRouteEnforcementUnknown:
      return QStringLiteral("appleRouteEnforcementUnknown");
    case Failure::appleRouteEnforcementMissing:
      return QStringLiteral("appleRouteEnforcementMissing");
    case Failure::appleFullCaptureUnknown:
      return QStringLiteral("appleFullCaptureUnknown");
    // Breaking out to the final return gives every path a value, while the absence of a default
    // lets compilers warn about an unhandled enumerator.
    case Failure::appleFullCaptureMissing:
      break;
  }
  return QStringLiteral("appleFullCaptureMissing");
}

QString toString(CustomerConnectionProofFailure failure) {
  return QStringLiteral("CustomerConnectionProofFailure.") + name(failure);
}

// Routing must be observed, while DNS and platform protection may also be not applicable. A
// default-constructed proof fails, as its flags are false and its states unknown.
bool CustomerConnectionProof::isSufficient() const {
  const auto acceptable = [](CustomerProofState s) {
    return s == CustomerProofState::observed || s == CustomerProofState::notApplicable;
  };
  return nativeRuntimeConnected && runtimeProofFresh && routing == CustomerProofState::observed &&
         acceptable(dns) && acceptable(platformProtection);
}

CustomerConnectionProofEvaluation evaluateCustomerConnectionProof(
    const TunnelSnapshot& snapshot, const CustomerConnectionProofExpectation& e) {
  if (snapshot.isPrivateProfile()) return evaluatePrivate(snapshot);
  const auto& f = snapshot.fields();
  CustomerConnectionProofEvaluation out;
  out.proof.nativeRuntimeConnected = cleanConnected(snapshot);
  const auto observedMode = runtime::RoutingMode::fromWire(trimmed(f.routingMode));
  const bool routingObserved = observedMode.has_value();
  // Without an expected mode, any recognised mode matches; an unrecognised one never does.
  const bool routingMatches =
      routingObserved && (!e.routingMode || static_cast<int>(*e.routingMode) ==
                                                static_cast<int>(observedMode.value()));
  const QString expectedServer = trimmed(e.serverId);
  const QString expectedProtocol = trimmed(e.protocol);
  // selectedProtocol wins whenever it is set, even if blank; protocol is read only when it is
  // absent.
  const QString protocol = trimmed(f.selectedProtocol ? f.selectedProtocol : f.protocol);
  // The first mismatch wins, so the order decides which failure is reported: a snapshot with both
  // the wrong server and no routing mode gives serverDrift.
  if (!out.proof.nativeRuntimeConnected) {
    out.failure = Failure::nativeRuntimeMissing;
  } else if (!expectedServer.isEmpty() && expectedServer != trimmed(f.serverId)) {
    out.failure = Failure::serverDrift;
  } else if (!expectedProtocol.isEmpty() && expectedProtocol != protocol) {
    out.failure = Failure::protocolDrift;
  } else if (!routingObserved) {
    out.failure = Failure::routingMissing;
  } else if (!routingMatches) {
    out.failure = Failure::routingDrift;
  } else if (!f.connectedSince) {
    out.failure = Failure::connectedEpochMissing;
  }
  out.proof.runtimeProofFresh = out.proof.nativeRuntimeConnected && f.connectedSince.has_value();
  // Checked only when nothing failed before, which guarantees that connectedSince is present and
  // keeps an earlier failure from being overwritten.
  if (!out.failure && reusesEpoch(snapshot, e)) {
    out.proof.runtimeProofFresh = false;
    out.failure = Failure::staleConnectionEpoch;
  }
  out.proof.routing = routingMatches ? CustomerProofState::observed : CustomerProofState::missing;
  out.proof.dns = CustomerProofState::notApplicable;
  out.proof.platformProtection = CustomerProofState::notApplicable;
  return out;
}

}  // namespace qm::client::subscription
