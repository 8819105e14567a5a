/*
 * Turns raw client inputs into one customer state through pure mapping functions.
 * canonicalCustomerStateFromAuthoritativeInputs first settles whether the connection is private
 * and which stable error code applies, then derives access, permission, network, tunnel, service
 * and labels from those and the snapshot. Names and codes are mostly trimmed and lower-cased
 * before they are looked up in the tables at the top, so table entries must be written in that
 * form. Nothing is kept between calls, and missing inputs have defined results.
 */
#include "client/app/features/product_truth/domain/canonical_customer_state.hpp"

#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <utility>

#include "client/app/core/network/subscription_snapshot.hpp"
#include "client/app/core/product/customer_connect_failure.hpp"
#include "client/app/core/product/enum_text.hpp"
#include "client/app/features/catalog/domain/vpn_catalog_snapshot.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"

namespace qm::client::product_truth {
namespace {

using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;

// This and the name tables below must follow their enums when a value is added. A list shorter
// than its declared size compiles and leaves null pointers at the end.
constexpr std::array<const char*, 10> kAccessNames = {
    "unknown", "unverified", "unavailable", "signedOut", "authenticating",
    "active",  "grace",      "expired",     "suspended", "deviceLimit"};
constexpr std::array<const char*, 4> kUpdateNames = {"current", "optional", "required",
                                                     "unsupported"};
constexpr std::array<const char*, 6> kPermissionNames = {"unknown", "required", "requesting",
                                                         "granted", "denied",   "damaged"};
constexpr std::array<const char*, 4> kNetworkNames = {"online", "constrained", "captive",
                                                      "offline"};
constexpr std::array<const char*, 11> kTunnelNames = {
    "unconfigured", "disconnected",  "paused",   "preparing", "connecting", "connected",
    "reconnecting", "disconnecting", "degraded", "blocked",   "error"};
constexpr std::array<const char*, 3> kServiceNames = {"normal", "maintenance", "incident"};

// Normalised phase names (see normalizedPhaseName) and their tunnel state.
constexpr std::array<std::pair<const char*, CustomerTunnelState>, 11> kTunnelByPhaseName = {{
    {"resolvingruntimebundle", CustomerTunnelState::preparing},
    {"installingprofile", CustomerTunnelState::preparing},
    {"startinghost", CustomerTunnelState::preparing},
    {"armingkillswitch", CustomerTunnelState::preparing},
    {"handshaking", CustomerTunnelState::connecting},
    {"connected", CustomerTunnelState::connected},
    {"reconnecting", CustomerTunnelState::reconnecting},
    {"disconnecting", CustomerTunnelState::disconnecting},
    {"degraded", CustomerTunnelState::degraded},
    {"blocked", CustomerTunnelState::blocked},
    {"error", CustomerTunnelState::error},
}};

// The codes of a Windows tunnel service that is missing or stopped, and of
// one that refuses the client's pipe; the message fragments of either.
constexpr std::array<const char*, 3> kStoppedServiceCodes = {
    "service_unavailable", "service_not_installed", "service_not_running"};
constexpr std::array<const char*, 3> kRefusedPipeCodes = {
    "pipe_access_denied", "pipe_acl_verification_failed", "pipe_server_identity_failed"};
// Searched for inside the lower-cased error message, so an entry with a capital letter would never
// match.
constexpr std::array<const char*, 3> kWindowsServiceMessageParts = {
    "access is denied", "access denied", "quellmarktunnelservice"};

// Subscription statuses with the access they give when connecting is allowed.
constexpr std::array<std::pair<const char*, CustomerAccessState>, 4> kAccessByStatus = {{
    {"active", CustomerAccessState::active},
    {"grace", CustomerAccessState::grace},
    {"expired", CustomerAccessState::expired},
    {"revoked", CustomerAccessState::suspended},
}};

// Compared with trimmed, lower-cased health statuses as whole words; a longer status that merely
// contains one of these does not count.
constexpr std::array<const char*, 9> kIncidentHealthStatuses = {
    "blocked", "critical", "down",        "error",    "failed",
    "failure", "offline",  "unavailable", "unhealthy"};

// Whole-string and case-sensitive, so callers lower-case the text first.
template <std::size_t N>
bool contains(const std::array<const char*, N>& words, const QString& text) {
  return std::any_of(words.begin(), words.end(),
                     [&](const char* w) { return text == QLatin1String(w); });
}

// Makes spellings of one phase equal: "Resolving_Runtime-Bundle" and "resolvingRuntimeBundle" both
// become "resolvingruntimebundle". The expression is static, so it is built once and not on each
// call.
QString normalizedPhaseName(const QString& name) {
  static const QRegularExpression kSeparators(QStringLiteral("[\\s_-]+"));
  return name.trimmed().toLower().remove(kSeparators);
}

// The phases from resolvingRuntimeBundle to reconnecting: while one of
// them runs, the snapshot alone says whether a private server is in use.
bool isActivePhase(TunnelPhase phase) {
  switch (phase) {
    case TunnelPhase::resolvingRuntimeBundle:
    case TunnelPhase::installingProfile:
    case TunnelPhase::startingHost:
    case TunnelPhase::armingKillSwitch:
    case TunnelPhase::handshaking:
    case TunnelPhase::connected:
    case TunnelPhase::degraded:
    case TunnelPhase::reconnecting:
      return true;
    // Idle, error and permissionRequired are among the phases that end here, and for them a
    // selected private server also counts.
    default:
      return false;
  }
}

// Blank text becomes absent, so the label code has to test presence only.
std::optional<QString> trimmedNonEmpty(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  QString t = text->trimmed();
  if (t.isEmpty()) return std::nullopt;
  return t;
}

CustomerAccessState accessRule(const CanonicalCustomerInputs& in) {
  // Comes first, so a session being reloaded shows authenticating even if an earlier session value
  // is still there.
  if (in.sessionLoading) return CustomerAccessState::authenticating;
  if (!in.session || !in.session->isAuthenticated()) return CustomerAccessState::signedOut;
  if (!in.subscription) {
    // The error is tested before loading: a retry after a failure stays unverified and does not
    // switch back to authenticating.
    if (in.subscriptionError) return CustomerAccessState::unverified;
    if (in.subscriptionLoading) return CustomerAccessState::authenticating;
    return CustomerAccessState::unknown;
  }
  const auto& s = *in.subscription;
  return customerAccessStateFromSubscriptionFields(s.canConnect, subscription::statusName(s.status),
                                                   s.verified, s.deviceLimitReached());
}

}  // namespace

QString toString(CustomerAccessState value) {
  return detail::dottedName("CustomerAccessState", kAccessNames, value);
}
QString toString(CustomerUpdateState value) {
  return detail::dottedName("CustomerUpdateState", kUpdateNames, value);
}
QString toString(CustomerPermissionState value) {
  return detail::dottedName("CustomerPermissionState", kPermissionNames, value);
}
QString toString(CustomerNetworkState value) {
  return detail::dottedName("CustomerNetworkState", kNetworkNames, value);
}
QString toString(CustomerTunnelState value) {
  return detail::dottedName("CustomerTunnelState", kTunnelNames, value);
}
QString toString(CustomerServiceState value) {
  return detail::dottedName("CustomerServiceState", kServiceNames, value);
}

CanonicalCustomerState canonicalCustomerStateFromAuthoritativeInputs(
    const CanonicalCustomerInputs& in) {
  // No snapshot is treated as an idle tunnel, so everything below can work on a real value.
  const TunnelSnapshot snapshot = in.tunnelSnapshot ? *in.tunnelSnapshot : TunnelSnapshot::idle();
  // For example, with a private server selected while a managed connection is up, this is false
  // until the tunnel leaves the active phases; then the selection decides.
  const bool privateConnection = isActivePhase(snapshot.phase())
                                     ? snapshot.isPrivateProfile()
                                     : (in.privateServerSelected || snapshot.isPrivateProfile());

  CanonicalCustomerState state;
  // Computed early because the permission and network states below are both derived from it.
  state.stableErrorCode = customerStableConnectFailureCode(snapshot);
  // The input is a pointer and the evaluation takes an optional, hence the copy; a null pointer
  // stays an empty optional.
  std::optional<CompiledClientProductContract> contract;
  if (in.contract) contract = *in.contract;
  // No expectation is passed, and the failure is dropped: the state carries what the snapshot
  // proves, not why a connect attempt fell short.
  state.connectionProof = evaluateCustomerConnectionProof(contract, snapshot).proof;

  // A private connection needs a signed-in session but no subscription: an expired record still
  // gives active here. Without that session the ordinary rule applies, even to a private
  // connection.
  state.access = privateConnection && in.session && in.session->isAuthenticated()
                     ? CustomerAccessState::active
                     : accessRule(in);

  // The reason belongs to the managed subscription, so it is left unset for a private connection.
  if (!privateConnection && in.subscription && in.subscription->runtimeAccess) {
    state.runtimeAccessReasonCode = in.subscription->runtimeAccess->reasonCode;
  }

  // An update that is both required and available is reported as required.
  if (in.updateRequirement && in.updateRequirement->required) {
    state.update = CustomerUpdateState::required;
  } else if (in.updateRequirement && in.updateRequirement->available) {
    state.update = CustomerUpdateState::optional;
  } else {
    state.update = CustomerUpdateState::current;
  }

  // A rejected profile takes priority over the phase, which alone could yield only required or
  // granted.
  state.permission = state.stableErrorCode == QLatin1String("os_profile_rejected")
                         ? CustomerPermissionState::damaged
                         : customerPermissionStateFromSnapshot(snapshot, in.platformLabel);
  state.network = customerNetworkStateFromStableErrorCode(state.stableErrorCode);
  state.tunnel = customerTunnelStateFromSnapshot(snapshot);
  // The contract's platform wins over the label, which is parsed only when there is no contract.
  state.platform = in.contract
                       ? managedRecoveryPlatformFromClientProductPlatform(in.contract->platform())
                       : managedRecoveryPlatformFromWire(in.platformLabel);
  state.lastErrorMessage = snapshot.lastErrorMessage();

  if (privateConnection) {
    // An absent name gets the default label; a name that is present is used unchanged, even if
    // empty.
    const auto& name = snapshot.serverDisplayName();
    state.locationLabel = name ? *name : QStringLiteral("Свой сервер");
  } else {
    state.locationLabel = QStringLiteral("Автоматически");
  }

  const auto country = trimmedNonEmpty(snapshot.country());
  const auto city = trimmedNonEmpty(snapshot.city());
  // Both parts give "Country, City", a single one stands alone without the comma, and with neither
  // the label stays unset.
  if (country && city) {
    state.connectedTargetLabel = *country + QStringLiteral(", ") + *city;
  } else if (country) {
    state.connectedTargetLabel = country;
  } else if (city) {
    state.connectedTargetLabel = city;
  }

  // Catalogue health describes managed servers, so an incident there does not mark a private
  // connection.
  state.service = privateConnection ? CustomerServiceState::normal : in.serviceState;
  return state;
}

// The checks run from the strongest reason to the plain status. A verified "active" record with
// canConnect absent gives unavailable; with canConnect true and the device limit reached, it gives
// deviceLimit.
CustomerAccessState customerAccessStateFromSubscriptionFields(std::optional<bool> canConnect,
                                                              const QString& statusName,
                                                              bool verified,
                                                              bool deviceLimitReached) {
  // An absent permission counts as a refusal.
  const bool allowed = canConnect.value_or(false);
  // An unverified record that allows connecting goes on to the checks below; only the combination
  // with a refusal stops here.
  if (!verified && !allowed) return CustomerAccessState::unverified;
  if (deviceLimitReached) return CustomerAccessState::deviceLimit;
  // Has to come before the table, which would otherwise turn a refused "active" or "grace" status
  // into access.
  if (!allowed && (statusName == QLatin1String("active") || statusName == QLatin1String("grace"))) {
    return CustomerAccessState::unavailable;
  }
  if (!allowed && statusName == QLatin1String("unknown")) return CustomerAccessState::signedOut;
  // Active and grace get here only when connecting is allowed; expired and revoked map the same
  // way with or without permission.
  for (const auto& [status, access] : kAccessByStatus) {
    if (statusName == QLatin1String(status)) return access;
  }
  return CustomerAccessState::unknown;
}

CustomerTunnelState customerTunnelStateFromSnapshot(const TunnelSnapshot& snapshot) {
  // A pause is an idle tunnel with a resume time. In any other phase the time is ignored, so a
  // connected tunnel never shows as paused.
  if (snapshot.phase() == TunnelPhase::idle && snapshot.pauseUntilEpochMs()) {
    return CustomerTunnelState::paused;
  }
  return customerTunnelStateFromPhaseName(tunnel::toString(snapshot.phase()));
}

CustomerTunnelState customerTunnelStateFromPhaseName(const QString& name) {
  const QString n = normalizedPhaseName(name);
  // Handled apart from the table. A name found in neither place, permissionRequired among them,
  // becomes unconfigured.
  if (n == QLatin1String("idle")) return CustomerTunnelState::disconnected;
  for (const auto& [phase, state] : kTunnelByPhaseName) {
    if (n == QLatin1String(phase)) return state;
  }
  return CustomerTunnelState::unconfigured;
}

CustomerPermissionState customerPermissionStateFromSnapshot(const TunnelSnapshot& snapshot,
                                                            const QString& platformLabel) {
  // Checked before the phase because an error phase would otherwise be read as granted, even when
  // the system's side has to be repaired.
  if (customerSystemSettingsRecoveryRequired(snapshot, platformLabel)) {
    return CustomerPermissionState::required;
  }
  return customerPermissionStateFromTunnelPhaseName(tunnel::toString(snapshot.phase()));
}

// Every other name, including an unrecognised one, counts as granted.
CustomerPermissionState customerPermissionStateFromTunnelPhaseName(const QString& name) {
  return normalizedPhaseName(name) == QLatin1String("permissionrequired")
             ? CustomerPermissionState::required
             : CustomerPermissionState::granted;
}

namespace {

// The raw last error code, else the wire name of the last error code;
// trimmed and lower-cased.
QString snapshotErrorCode(const TunnelSnapshot& snapshot) {
  QString code;
  // Presence decides, not content: a raw code that is blank still hides the typed one and gives an
  // empty result.
  if (snapshot.rawLastErrorCode()) {
    code = *snapshot.rawLastErrorCode();
  } else if (snapshot.lastErrorCode()) {
    code = tunnel::toWire(*snapshot.lastErrorCode());
  }
  return code.trimmed().toLower();
}

// The phases in which the system's side can be what stops the tunnel.
bool inRecoverablePhase(const TunnelSnapshot& snapshot) {
  return snapshot.phase() == TunnelPhase::error ||
         snapshot.phase() == TunnelPhase::permissionRequired;
}

}  // namespace

bool customerSystemSettingsRecoveryRequired(const TunnelSnapshot& snapshot,
                                            const QString& platformLabel) {
  // An old error code or message left in a snapshot of another phase must not ask for recovery, so
  // the phase is tested first.
  if (!inRecoverablePhase(snapshot)) return false;
  const QString code = snapshotErrorCode(snapshot);
  const QString message = snapshot.lastErrorMessage().value_or(QString()).toLower();
  const QString platform = platformLabel.trimmed().toLower();
  // On Windows either source is enough. With no code but the message "Access is denied.", the
  // lower-cased text contains a listed fragment and the result is true.
  if (platform == QLatin1String("windows")) {
    if (contains(kStoppedServiceCodes, code) || contains(kRefusedPipeCodes, code)) return true;
    return std::any_of(kWindowsServiceMessageParts.begin(), kWindowsServiceMessageParts.end(),
                       [&](const char* part) { return message.contains(QLatin1String(part)); });
  }
  if (platform == QLatin1String("macos")) {
    // Matched by prefix, so a new code of this family needs no change here. The message is not
    // consulted on macOS.
    return code.startsWith(QLatin1String("macos_system_extension_"));
  }
  return false;
}

bool isStoppedTunnelServiceCode(const QString& code) {
  return contains(kStoppedServiceCodes, code.trimmed().toLower());
}

// Narrower than customerSystemSettingsRecoveryRequired: refused-pipe codes and message text do not
// count. It also takes no platform, so the code alone decides.
bool showsStoppedTunnelService(const TunnelSnapshot& snapshot) {
  return inRecoverablePhase(snapshot) && isStoppedTunnelServiceCode(snapshotErrorCode(snapshot));
}

// The exact codes must be tested before the prefixes, since both also begin with "network". Any
// other code with the prefix, such as "network_timeout", is constrained; no code at all is online.
CustomerNetworkState customerNetworkStateFromStableErrorCode(const std::optional<QString>& code) {
  const QString c = code.value_or(QString()).trimmed().toLower();
  if (c == QLatin1String("network_captive_portal") ||
      c == QLatin1String("network.captive_portal")) {
    return CustomerNetworkState::captive;
  }
  if (c == QLatin1String("network_unavailable") || c == QLatin1String("network.unavailable")) {
    return CustomerNetworkState::offline;
  }
  if (c.startsWith(QLatin1String("network_")) || c.startsWith(QLatin1String("network."))) {
    return CustomerNetworkState::constrained;
  }
  return CustomerNetworkState::online;
}

// Reports trouble only when the whole catalogue agrees. Two servers in "maintenance" give
// maintenance, "down" with "offline" gives incident, and "maintenance" with "down" gives normal.
CustomerServiceState customerServiceStateFromCatalog(const catalog::VpnCatalogSnapshot* catalog) {
  if (!catalog || catalog->servers.isEmpty()) return CustomerServiceState::normal;
  QStringList statuses;
  for (const auto& server : catalog->servers) {
    if (!server.healthStatus()) continue;
    const QString s = server.healthStatus()->trimmed().toLower();
    if (!s.isEmpty()) statuses << s;
  }
  // One server without a usable status is enough for normal. As the catalogue is not empty,
  // passing this line also means that statuses is not empty, for which all_of would return true.
  if (statuses.size() < catalog->servers.size()) return CustomerServiceState::normal;
  const auto all = [&](auto&& pred) { return std::all_of(statuses.begin(), statuses.end(), pred); };
  if (all([](const QString& s) { return s == QLatin1String("maintenance"); })) {
    return CustomerServiceState::maintenance;
  }
  if (all([](const QString& s) { return contains(kIncidentHealthStatuses, s); })) {
    return CustomerServiceState::incident;
  }
  return CustomerServiceState::normal;
}

}  // namespace qm::client::product_truth
