/*
 * Turns whatever stopped a connect into a single reason, and a reason back into its stable code or
 * printed name. A caught exception goes through `customerConnectFailureReasonFromError`, which
 * either picks a reason by type or hands the code it carries, and a status if there is one, to
 * `customerConnectFailureReasonFromCode`. That function searches the reasons' own codes, then the
 * synonyms, then falls back to the status. The subscription check reuses the same lookup for its
 * runtime code. The tables are constant and nothing else is shared, so the functions can be called
 * in any order.
 */
#include "client/app/core/product/customer_connect_failure.hpp"

#include <array>
#include <utility>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/core/errors.hpp"
#include "client/tunnel_api/host_api_error.hpp"

namespace qm::client::product_truth {

using R = CustomerConnectFailureReason;

namespace {

// One row of `kReasons`, whose index is the numeric value of the reason: `deviceLimit` is 4 and
// row 4 holds "access.device_limit". A reason inserted in the middle of the enumeration needs its
// row at the same place, or every later reason takes its neighbour's code.
struct ReasonName {
  // Keep it lower-case: incoming codes are lower-cased before the comparison, so a capital letter
  // here would never match.
  const char* code;
  const char* name;
};

// In declaration order.
constexpr std::array<ReasonName, 25> kReasons = {{
    {"access.unverified", "subscriptionUnverified"},
    {"access.expired", "subscriptionExpired"},
    {"access.suspended", "subscriptionSuspended"},
    {"access.unavailable", "subscriptionUnavailable"},
    {"access.device_limit", "deviceLimit"},
    {"access.device_pending", "deviceAllocationPending"},
    {"access.device_unavailable", "deviceAccessUnavailable"},
    {"access.signed_out", "authenticationRequired"},
    {"service.maintenance", "maintenance"},
    {"service.incident", "serverUnavailable"},
    {"service.no_servers", "noServers"},
    {"network.offline", "noInternet"},
    {"network.api_unreachable", "apiUnreachable"},
    {"network.restricted", "networkRestricted"},
    {"network.captive", "captivePortal"},
    {"tunnel.handshake_timeout", "transportFailure"},
    {"update.required", "updateRequired"},
    {"permission.required", "permissionMissing"},
    {"permission.other_vpn", "otherVpn"},
    {"permission.damaged", "profileDamaged"},
    {"tunnel.protocol_unsupported", "protocolUnsupported"},
    {"tunnel.runtime_invalid", "runtimeInvalid"},
    {"tunnel.start_failed", "hostFailure"},
    {"tunnel.protection_failed", "protectionFailure"},
    {"tunnel.error", "unknown"},
}};

// Maps a foreign code to a reason. Several codes may share one reason, but the mapping does not
// run backwards: `stableCode` reads `kReasons` alone.
struct Synonym {
  const char* code;
  R reason;
};

// Searched from the top, so the first of two equal codes would win. Whole strings are compared and
// no prefix is stripped, which is why the socket protection code is listed both with and without
// "tunnel.". The array size is deduced, so a row can be added without changing a count. Codes must
// be lower-case here too.
const std::array kSynonyms = std::to_array<Synonym>({
    {"subscription_unverified", R::subscriptionUnverified},
    {"subscription_expired", R::subscriptionExpired},
    {"subscription_suspended", R::subscriptionSuspended},
    {"subscription_required", R::subscriptionUnavailable},
    {"subscription_blocked", R::subscriptionUnavailable},
    {"subscription_unavailable", R::subscriptionUnavailable},
    {"device_limit_exceeded", R::deviceLimit},
    {"runtime_device_limit_exceeded", R::deviceLimit},
    {"runtime_device_over_limit", R::deviceLimit},
    {"device_slot_pending_reconciliation", R::deviceAllocationPending},
    {"device_slot_not_allocated", R::deviceAllocationPending},
    {"runtime_device_allocation_cleanup_pending", R::deviceAllocationPending},
    {"runtime_device_reconciliation_pending", R::deviceAllocationPending},
    {"runtime_device_allocation_confirmation_unavailable", R::deviceAllocationPending},
    {"runtime_remnawave_link_pending", R::deviceAllocationPending},
    {"runtime_remnawave_hwid_limit_pending", R::deviceAllocationPending},
    {"runtime_device_provider_blocked", R::deviceAccessUnavailable},
    {"vpn_scope_denied", R::deviceAccessUnavailable},
    {"runtime_device_allocation_state_invalid", R::deviceAccessUnavailable},
    {"runtime_remnawave_link_unresolved", R::deviceAccessUnavailable},
    {"runtime_remnawave_hwid_limit_unresolved", R::deviceAccessUnavailable},
    {"awg_paid_runtime_disabled", R::serverUnavailable},
    {"device_key_required", R::runtimeInvalid},
    {"awg_e2e_terminal_failure", R::runtimeInvalid},
    {"authentication_failed", R::authenticationRequired},
    {"invalid_refresh_token", R::authenticationRequired},
    {"no_active_session", R::authenticationRequired},
    {"client_device_not_found", R::authenticationRequired},
    {"insufficient_scope", R::authenticationRequired},
    {"server_maintenance", R::maintenance},
    {"no_ready_node", R::serverUnavailable},
    {"server_not_found", R::serverUnavailable},
    {"node_capacity_exhausted", R::serverUnavailable},
    {"xray_node_not_ready", R::serverUnavailable},
    {"awg_node_not_ready", R::serverUnavailable},
    {"network_unavailable", R::noInternet},
    {"api_unreachable", R::apiUnreachable},
    {"network_blocked", R::networkRestricted},
    {"network_restricted", R::networkRestricted},
    {"network_captive_portal", R::captivePortal},
    {"handshake_timeout", R::transportFailure},
    {"bootstrap_dns_failed", R::transportFailure},
    {"network_validation_lost", R::transportFailure},
    {"network_suspended", R::transportFailure},
    {"network_changed", R::transportFailure},
    {"network_dns_route_changed", R::transportFailure},
    {"network_monitor_unavailable", R::transportFailure},
    {"client_update_required", R::updateRequired},
    {"update_required", R::updateRequired},
    {"permission_denied", R::permissionMissing},
    {"other_always_on_vpn", R::otherVpn},
    {"os_profile_rejected", R::profileDamaged},
    {"protocol_unsupported", R::protocolUnsupported},
    {"unsupported_protocol", R::protocolUnsupported},
    {"smart_routing_unsupported_for_awg", R::protocolUnsupported},
    {"smart_routing_requires_xray", R::protocolUnsupported},
    {"smart_routing_requires_smart_xray_profile", R::protocolUnsupported},
    // The tunnel service refuses Smart AmneziaWG while traffic without VPN
    // is allowed: the person's own setting rules the protocol out.
    {"awg_smart_requires_kill_switch", R::protocolUnsupported},
    {"runtime_bundle_invalid", R::runtimeInvalid},
    {"host_start_failed", R::hostFailure},
    {"engine_crashed", R::hostFailure},
    {"disconnect_failed", R::hostFailure},
    {"vpn_preempted", R::hostFailure},
    {"android_xray_socket_protect_failed", R::protectionFailure},
    {"tunnel.android_xray_socket_protect_failed", R::protectionFailure},
    {"kill_switch_arm_failed", R::protectionFailure},
    {"dns_mismatch", R::protectionFailure},
    {"route_mismatch", R::protectionFailure},
});

}  // namespace

QString stableCode(CustomerConnectFailureReason reason) {
  // `at` checks the index, so a value cast from an integer outside the enumeration throws
  // `std::out_of_range` instead of reading past the table.
  return QString::fromLatin1(kReasons.at(static_cast<std::size_t>(reason)).code);
}

QString toString(CustomerConnectFailureReason reason) {
  return QStringLiteral("CustomerConnectFailureReason.") +
         QString::fromLatin1(kReasons.at(static_cast<std::size_t>(reason)).name);
}

CustomerConnectFailureReason customerConnectFailureReasonFromCode(
    const std::optional<QString>& code, std::optional<int> statusCode) {
  // A recognised code outranks the status: "device_limit_exceeded" with 401 gives `deviceLimit`.
  // An unrecognised one falls through, so "abc" with 503 gives `serverUnavailable` and with 404
  // gives `unknown`.
  if (code) {
    const QString c = code->trimmed().toLower();
    // The row index is cast back to the reason, the inverse of `stableCode`, so a stable code
    // always returns to the reason it came from.
    for (std::size_t i = 0; i < kReasons.size(); ++i) {
      if (c == QLatin1String(kReasons[i].code)) return static_cast<R>(i);
    }
    for (const auto& s : kSynonyms) {
      if (c == QLatin1String(s.code)) return s.reason;
    }
  }
  // Comparing an empty optional with a number is false, so a missing status passes both tests.
  // They must stay above the check for values under 500, which would turn 426 and 401 into
  // `unknown`.
  if (statusCode == 426) return R::updateRequired;
  if (statusCode == 401) return R::authenticationRequired;
  if (!statusCode || *statusCode < 500) return R::unknown;
  return R::serverUnavailable;
}

CustomerConnectFailureReason customerConnectFailureReasonFromError(
    const std::exception_ptr& error) {
  // Rethrowing a null exception pointer is undefined behaviour, so this test must come first.
  if (!error) return R::unknown;
  // The pointer's type can only be examined by rethrowing it. Handlers are tried from top to
  // bottom, so a handler for a derived type has to stand above one for its base.
  try {
    std::rethrow_exception(error);
  } catch (const CustomerConnectFailureException& e) {
    // Catches the gate exceptions derived from this class as well, and keeps the reason they were
    // built with.
    return e.reason();
  } catch (const network::ControlPlaneException& e) {
    // Passing the status along lets a reply with an unfamiliar code still be classified, for
    // example as `updateRequired` for 426.
    return customerConnectFailureReasonFromCode(e.apiErrorCode(), e.statusCode());
  } catch (const SocketException&) {
    return R::apiUnreachable;
  } catch (const TlsHandshakeException&) {
    return R::apiUnreachable;
  } catch (const TimeoutException&) {
    return R::apiUnreachable;
  } catch (const HttpProtocolException&) {
    return R::apiUnreachable;
  } catch (const network::ControlPlaneResponseTooLargeException&) {
    return R::runtimeInvalid;
  } catch (const FormatException&) {
    return R::runtimeInvalid;
  } catch (const ::qm::tunnel_api::HostApiError& e) {
    // There is no status to fall back on here, so an unrecognised host code ends as `unknown`.
    return customerConnectFailureReasonFromCode(e.code());
  } catch (...) {
    // Also takes thrown values that do not derive from `std::exception`, so no exception rethrown
    // above escapes.
    return R::unknown;
  }
}

std::optional<CustomerConnectFailureReason> customerSubscriptionBlockReason(
    std::optional<bool> canConnect, bool deviceLimitReached,
    const std::optional<QString>& runtimeAccessReasonCode, const QString& statusName,
    bool verified) {
  // Only an explicit false counts as a refusal. An empty optional differs from false, so an
  // undecided answer also returns none.
  if (canConnect != false) return std::nullopt;
  // Ranks above the checks below because they would report details of a subscription that has not
  // been verified.
  if (!verified) return R::subscriptionUnverified;
  const auto access = customerConnectFailureReasonFromCode(runtimeAccessReasonCode);
  // Only these two reasons are taken from the runtime code, and they outrank the status: a pending
  // allocation on an expired subscription reports `deviceAllocationPending`. Any other result is
  // dropped, so "device_limit_exceeded" has no effect here and `deviceLimitReached` decides.
  if (access == R::deviceAllocationPending || access == R::deviceAccessUnavailable) return access;
  // The status name is compared exactly, without trimming or lower-casing. Expired and revoked
  // come before the device limit, so a subscription that is both expired and over its limit
  // reports the expiry.
  if (statusName == QLatin1String("expired")) return R::subscriptionExpired;
  if (statusName == QLatin1String("revoked")) return R::subscriptionSuspended;
  if (deviceLimitReached) return R::deviceLimit;
  // Keeps the result from being empty once connecting has been refused.
  return R::subscriptionUnavailable;
}

std::optional<QString> customerStableConnectFailureCode(const tunnel::TunnelSnapshot& snapshot) {
  const auto& raw = snapshot.rawLastErrorCode();
  if (raw) {
    for (const ReasonName& r : kReasons) {
      // Compares without trimming or lower-casing, and against the reasons' own codes only. A raw
      // synonym such as "handshake_timeout" does not match, so the typed error code, if present,
      // takes precedence over it.
      if (*raw == QLatin1String(r.code)) return raw;
    }
  }
  if (const auto code = snapshot.lastErrorCode()) return tunnel::toWire(*code);
  return raw;
}

namespace {

// The brackets are written even for an empty message, giving "UpdateRequiredException()".
QString withMessage(const QString& typeName, const QString& message) {
  return typeName + QLatin1Char('(') + message + QLatin1Char(')');
}

}  // namespace

// The name is a literal rather than a call to `typeName()`, here and in the three overrides below,
// so a class derived from one of these must override `toString` too or it prints its parent's
// name.
QString SessionExpiredException::toString() const {
  return withMessage(QStringLiteral("SessionExpiredException"), message());
}

QString SubscriptionBlockedException::toString() const {
  return withMessage(QStringLiteral("SubscriptionBlockedException"), message());
}

QString UpdateRequiredException::toString() const {
  return withMessage(QStringLiteral("UpdateRequiredException"), message());
}

QString PlatformProtocolUnsupportedException::toString() const {
  return withMessage(QStringLiteral("PlatformProtocolUnsupportedException"), message());
}

}  // namespace qm::client::product_truth
