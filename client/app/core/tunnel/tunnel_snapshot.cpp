/*
 * Gives the tunnel snapshot its name and wire strings, its edited copies, the yes/no answers
 * derived from its fields, and its hash. Both string tables are indexed by the numeric value of an
 * enum, so table order and enum order must stay the same. An edit copies the fields, changes the
 * copy and wraps it in a new snapshot, which leaves the original as it was. The yes/no methods
 * read the stored fields and no clock, so equal snapshots give equal answers.
 */
#include "client/app/core/tunnel/tunnel_snapshot.hpp"

#include "client/core/unicode_text.hpp"

#include <QHashFunctions>

#include <array>
#include <ostream>

namespace qm::client::tunnel {
namespace {

// The array size comes from the phase count: an extra name fails to compile, but a missing one
// compiles and leaves a null pointer at the end.
constexpr std::array<const char*, tunnel_api::kTunnelPhaseCount> kPhaseNames = {
    "idle",
    "permissionRequired",
    "resolvingRuntimeBundle",
    "installingProfile",
    "startingHost",
    "armingKillSwitch",
    "handshaking",
    "connected",
    "degraded",
    "reconnecting",
    "disconnecting",
    "blocked",
    "error"};

// Entry i is the wire string of the enumerator with value i: entry 9, "host_start_failed", belongs
// to hostStartFailed. An enumerator added in the middle needs its string at the same place here,
// or the later codes are mistranslated in both directions.
constexpr std::array<const char*, 27> kErrorWire = {"permission_denied",
                                                    "other_always_on_vpn",
                                                    "vpn_preempted",
                                                    "subscription_blocked",
                                                    "authentication_failed",
                                                    "update_required",
                                                    "runtime_bundle_invalid",
                                                    "protocol_unsupported",
                                                    "bootstrap_dns_failed",
                                                    "host_start_failed",
                                                    "handshake_timeout",
                                                    "engine_crashed",
                                                    "kill_switch_arm_failed",
                                                    "network_unavailable",
                                                    "network_validation_lost",
                                                    "network_suspended",
                                                    "network_restricted",
                                                    "network_blocked",
                                                    "network_changed",
                                                    "network_dns_route_changed",
                                                    "network_captive_portal",
                                                    "network_monitor_unavailable",
                                                    "dns_mismatch",
                                                    "route_mismatch",
                                                    "os_profile_rejected",
                                                    "disconnect_failed",
                                                    "no_active_session"};

// The old seed goes into the new one, so the result depends on the order of the calls as well as
// on the values.
template <typename T>
void combine(std::size_t& seed, const T& value) {
  seed = qHashMulti(seed, value);
}

// The presence flag is mixed in before the value, so an absent optional and one that holds false
// or 0 feed different input to the hash.
template <typename T>
void combine(std::size_t& seed, const std::optional<T>& value) {
  if (value) {
    combine(seed, true);
    combine(seed, *value);
  } else {
    combine(seed, false);
  }
}

void combine(std::size_t& seed, const UtcMicros& value) {
  combine(seed, static_cast<qint64>(value.time_since_epoch().count()));
}

// Optional instants need their own overload: the template above is defined before the UtcMicros
// overload, and ordinary name lookup inside a template does not see functions declared after it.
void combine(std::size_t& seed, const std::optional<UtcMicros>& value) {
  combine(seed, value.has_value());
  if (value) combine(seed, *value);
}

// A present but empty string prints as nothing, which keeps it apart from an absent one.
QString orNull(const std::optional<QString>& v) {
  return v ? *v : QStringLiteral("null");
}

}  // namespace

// The phase value is used directly as the index, so it must be a declared enumerator.
QString toString(TunnelPhase phase) {
  return QString::fromLatin1(kPhaseNames[static_cast<std::size_t>(phase)]);
}

QString toWire(TunnelErrorCode code) {
  return QString::fromLatin1(kErrorWire[static_cast<std::size_t>(code)]);
}

// Scans the table that toWire reads and turns the matching index back into the enumerator. An
// absent string and an unknown one both give none, so a caller that must tell them apart has to
// keep the raw text.
std::optional<TunnelErrorCode> tunnelErrorCodeFromWire(const std::optional<QString>& wire) {
  if (!wire) return std::nullopt;
  for (std::size_t i = 0; i < kErrorWire.size(); ++i) {
    if (*wire == QLatin1String(kErrorWire[i])) return static_cast<TunnelErrorCode>(i);
  }
  return std::nullopt;
}

// An absent override means "keep the current value", so an override cannot empty a field; the
// clear flags exist for that. Fields without an override or flag, such as the byte counters, are
// carried over unchanged.
TunnelSnapshot TunnelSnapshot::copyWith(const Changes& c) const {
  Fields f = f_;
  if (c.phase) f.phase = *c.phase;
  if (c.serverId) f.serverId = c.serverId;
  if (c.serverDisplayName) f.serverDisplayName = c.serverDisplayName;
  if (c.selectedProtocol) f.selectedProtocol = c.selectedProtocol;
  if (c.routingMode) f.routingMode = c.routingMode;
  if (c.killSwitchArmed) f.killSwitchArmed = *c.killSwitchArmed;
  if (c.lockdownEnabled) f.lockdownEnabled = *c.lockdownEnabled;
  if (c.lastErrorCode) f.lastErrorCode = c.lastErrorCode;
  if (c.rawLastErrorCode) f.rawLastErrorCode = c.rawLastErrorCode;
  if (c.lastErrorMessage) f.lastErrorMessage = c.lastErrorMessage;
  // Clear flags win over overrides.
  if (c.clearConnectedSince) f.connectedSince.reset();
  if (c.clearLastErrorCode) {
    f.lastErrorCode.reset();
    f.rawLastErrorCode.reset();
  }
  if (c.clearLastErrorMessage) f.lastErrorMessage.reset();
  if (c.clearLastHandshakeAt) f.lastHandshakeAt.reset();
  // This flag drops the raw text alone and leaves the typed code, while clearLastErrorCode above
  // drops both.
  if (c.clearRawLastErrorCode) f.rawLastErrorCode.reset();
  if (c.clearServerDisplayName) f.serverDisplayName.reset();
  return TunnelSnapshot(std::move(f));
}

// Compares numeric values, so the answer depends on the order in which the phases are declared. A
// phase inserted between the two bounds counts as active without any change here.
bool TunnelSnapshot::isActive() const {
  const int i = static_cast<int>(f_.phase);
  return i >= static_cast<int>(TunnelPhase::resolvingRuntimeBundle) &&
         i <= static_cast<int>(TunnelPhase::reconnecting);
}

// An armed kill switch is enough in any phase. For an idle tunnel the presence of a pause deadline
// counts; it is not compared with the current time.
bool TunnelSnapshot::canDisconnect() const {
  return isActive() || f_.phase == TunnelPhase::error || f_.killSwitchArmed ||
         (f_.phase == TunnelPhase::idle && f_.pauseUntilEpochMs.has_value());
}

// Both marks are needed, the routing mode and the "private:" prefix of the server id. An absent
// routing mode compares unequal and gives false.
bool TunnelSnapshot::isPrivateProfile() const {
  return f_.routingMode == QStringLiteral("private_profile") && f_.serverId &&
         f_.serverId->startsWith(QStringLiteral("private:"));
}

// The tunnel is up, yet the last error says that the host failed to start. The message text
// settles the case, ignoring letter case, so rewording that message where it is produced would
// turn this to false.
bool TunnelSnapshot::isHostOwnedEngineRollback() const {
  return (f_.phase == TunnelPhase::connected || f_.phase == TunnelPhase::degraded) &&
         f_.lastErrorCode == TunnelErrorCode::hostStartFailed && f_.lastErrorMessage &&
         f_.lastErrorMessage->toLower().contains(QStringLiteral("previous engine restored"));
}

// An absent requirement counts as "not required" and passes. Once strict DNS is required, an
// absent applied flag or proof id fails, and the id must equal the expected one after trimming.
bool TunnelSnapshot::hasAppliedStrictDnsProof() const {
  if (f_.strictDnsRequired != true) return true;
  return f_.strictDnsApplied == true && f_.strictDnsProofId &&
         trimUnicode(*f_.strictDnsProofId) == QStringLiteral("quellmark.dns-survivability.v1");
}

bool TunnelSnapshot::hasFreshRuntimeProof(bool requireReceivedTraffic) const {
  if (requireReceivedTraffic && f_.bytesDown < 1) return false;
  // Without a runtime start time the evidence is weaker. With no handshake either, the byte
  // counters decide: one byte in either direction is enough, unless received traffic is demanded.
  if (!f_.runtimeStartedAt) {
    if (!f_.lastHandshakeAt) {
      return requireReceivedTraffic ? f_.bytesDown >= 1 : (f_.bytesUp >= 1 || f_.bytesDown >= 1);
    }
    // A handshake with no connection time to compare it with is accepted as it is.
    if (!f_.connectedSince) return true;
    return *f_.lastHandshakeAt >= *f_.connectedSince;
  }
  // With a known start time, counters alone prove nothing: a handshake at or after the start is
  // needed. For a start at 10:00, a handshake at 09:59 fails and one at 10:00 passes.
  if (!f_.lastHandshakeAt) return false;
  return *f_.lastHandshakeAt >= *f_.runtimeStartedAt;
}

QString TunnelSnapshot::toString() const {
  const QString strict = f_.strictDnsApplied ? (*f_.strictDnsApplied ? QStringLiteral("true")
                                                                     : QStringLiteral("false"))
                                             : QStringLiteral("null");
  // The strings go to one arg() call, which fills the places in a single pass, so a "%1" inside a
  // server id is not expanded again. The tunnel:: prefix is needed because the member toString
  // hides the free function.
  return QStringLiteral(
             "TunnelSnapshot(phase=%1, protocol=%2, server=%3, routingMode=%4, "
             "exitIp=%5, country=%6, city=%7, strictDnsApplied=%8)")
      .arg(QStringLiteral("TunnelPhase.") + tunnel::toString(f_.phase), orNull(f_.protocol),
           orNull(f_.serverId), orNull(f_.routingMode), orNull(f_.exitIp), orNull(f_.country),
           orNull(f_.city), strict);
}

// Mixes in the same fields that the defaulted equality compares, so equal snapshots hash alike.
// Add a new field here too, or snapshots that differ in it alone will collide.
std::size_t TunnelSnapshot::hash() const noexcept {
  std::size_t seed = 0;
  combine(seed, static_cast<int>(f_.phase));
  combine(seed, f_.protocol);
  combine(seed, f_.serverId);
  combine(seed, f_.serverDisplayName);
  combine(seed, f_.selectedProtocol);
  combine(seed, f_.routingMode);
  combine(seed, f_.connectedSince);
  combine(seed, f_.runtimeStartedAt);
  combine(seed, static_cast<qint64>(f_.bytesUp));
  combine(seed, static_cast<qint64>(f_.bytesDown));
  combine(seed, f_.lastHandshakeAt);
  combine(seed, f_.killSwitchArmed);
  combine(seed, f_.killSwitchMode);
  combine(seed, f_.killSwitchCapability);
  combine(seed, f_.pauseUntilEpochMs ? std::optional<qint64>(*f_.pauseUntilEpochMs) : std::nullopt);
  combine(seed, f_.protectionReasonCode);
  combine(seed, f_.shieldBlockedResponses ? std::optional<qint64>(*f_.shieldBlockedResponses)
                                          : std::nullopt);
  combine(seed, f_.shieldCounterReasonCode);
  combine(seed, f_.appliedWfpFilterCount ? std::optional<qint64>(*f_.appliedWfpFilterCount)
                                         : std::nullopt);
  combine(seed, f_.alwaysOnEnabled);
  combine(seed, f_.lockdownEnabled);
  combine(seed, f_.enforceRoutesEnabled);
  combine(seed, f_.includeAllNetworksEnabled);
  combine(seed, f_.strictDnsRequired);
  combine(seed, f_.strictDnsApplied);
  combine(seed, f_.strictDnsProofId);
  combine(seed, f_.filteringDegraded);
  // The enum is hashed through its int value, with absence kept distinct by the optional overload.
  combine(seed, f_.lastErrorCode ? std::optional<int>(static_cast<int>(*f_.lastErrorCode))
                                 : std::nullopt);
  combine(seed, f_.rawLastErrorCode);
  combine(seed, f_.lastErrorMessage);
  combine(seed, f_.exitIp);
  combine(seed, f_.country);
  combine(seed, f_.city);
  combine(seed, f_.reservedValue ? std::optional<qint64>(*f_.reservedValue) : std::nullopt);
  return seed;
}

std::ostream& operator<<(std::ostream& os, const TunnelSnapshot& v) {
  return os << v.toString().toStdString();
}

}  // namespace qm::client::tunnel
