/*
 * Tests the translation of failures from several sources into one reason enum, and from there into
 * stable codes and text. Raw codes, HTTP statuses, caught exceptions, subscription data and tunnel
 * snapshots are covered, and where several inputs come together the tables fix which one wins. The
 * tests share no state, so each can be read and run alone.
 */
#include "client/app/core/product/customer_connect_failure.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/core/errors.hpp"
#include "client/tunnel_api/host_api_error.hpp"

namespace qm::client::product_truth {
namespace {

using R = CustomerConnectFailureReason;

TEST(CustomerConnectFailureTest, EveryReasonHasItsCodeAndName) {
  // Listed in enum order, because the loop casts the index to the reason: access.expired at index
  // 1 must belong to the second enumerator. A new reason needs its code at the same position.
  const char* const codes[] = {"access.unverified",
                               "access.expired",
                               "access.suspended",
                               "access.unavailable",
                               "access.device_limit",
                               "access.device_pending",
                               "access.device_unavailable",
                               "access.signed_out",
                               "service.maintenance",
                               "service.incident",
                               "service.no_servers",
                               "network.offline",
                               "network.api_unreachable",
                               "network.restricted",
                               "network.captive",
                               "tunnel.handshake_timeout",
                               "update.required",
                               "permission.required",
                               "permission.other_vpn",
                               "permission.damaged",
                               "tunnel.protocol_unsupported",
                               "tunnel.runtime_invalid",
                               "tunnel.start_failed",
                               "tunnel.protection_failed",
                               "tunnel.error"};
  // unknown must stay the last enumerator: its value is 24 and the table has 25 entries. A reason
  // added before it without a code stops the build, while two swapped codes show up only in the
  // loop.
  static_assert(std::size(codes) == static_cast<std::size_t>(R::unknown) + 1);
  for (std::size_t i = 0; i < std::size(codes); ++i) {
    const auto reason = static_cast<R>(i);
    EXPECT_EQ(stableCode(reason), QLatin1String(codes[i]));
    // The way back matters too: two reasons sharing one code could not both pass this line.
    EXPECT_EQ(customerConnectFailureReasonFromCode(QLatin1String(codes[i])), reason);
  }
  // The name is the enumerator's own and is not derived from the code, which for this reason is
  // access.device_pending.
  EXPECT_EQ(toString(R::deviceAllocationPending),
            "CustomerConnectFailureReason.deviceAllocationPending");
  EXPECT_EQ(toString(R::unknown), "CustomerConnectFailureReason.unknown");
}

TEST(CustomerConnectFailureTest, CodesMapBySynonymThenByStatus) {
  struct Case {
    std::optional<QString> code;
    std::optional<int> status;
    R expected;
  };
  // Codes are matched trimmed and in any case, so " Access.Expired " still gives
  // subscriptionExpired. Among the statuses, 426 and 401 have reasons of their own, 500 and 503
  // give serverUnavailable, and 499 and 404 stay unknown. With server_maintenance and 503 the
  // result is maintenance, where the status alone would give serverUnavailable.
  const Case cases[] = {
      {QStringLiteral(" Access.Expired "), std::nullopt, R::subscriptionExpired},
      {QStringLiteral("DEVICE_LIMIT_EXCEEDED"), std::nullopt, R::deviceLimit},
      {QStringLiteral("RUNTIME_REMNAWAVE_LINK_PENDING"), std::nullopt, R::deviceAllocationPending},
      {QStringLiteral("subscription_unverified"), std::nullopt, R::subscriptionUnverified},
      {QStringLiteral("subscription_suspended"), std::nullopt, R::subscriptionSuspended},
      {QStringLiteral("subscription_required"), std::nullopt, R::subscriptionUnavailable},
      {QStringLiteral("vpn_scope_denied"), std::nullopt, R::deviceAccessUnavailable},
      {QStringLiteral("awg_paid_runtime_disabled"), std::nullopt, R::serverUnavailable},
      {QStringLiteral("awg_e2e_terminal_failure"), std::nullopt, R::runtimeInvalid},
      {QStringLiteral("insufficient_scope"), std::nullopt, R::authenticationRequired},
      {QStringLiteral("node_capacity_exhausted"), std::nullopt, R::serverUnavailable},
      {QStringLiteral("network_unavailable"), std::nullopt, R::noInternet},
      {QStringLiteral("api_unreachable"), std::nullopt, R::apiUnreachable},
      {QStringLiteral("network_blocked"), std::nullopt, R::networkRestricted},
      {QStringLiteral("network_captive_portal"), std::nullopt, R::captivePortal},
      {QStringLiteral("network_dns_route_changed"), std::nullopt, R::transportFailure},
      {QStringLiteral("client_update_required"), std::nullopt, R::updateRequired},
      {QStringLiteral("other_always_on_vpn"), std::nullopt, R::otherVpn},
      {QStringLiteral("os_profile_rejected"), std::nullopt, R::profileDamaged},
      {QStringLiteral("smart_routing_requires_smart_xray_profile"), std::nullopt,
       R::protocolUnsupported},
      {QStringLiteral("runtime_bundle_invalid"), std::nullopt, R::runtimeInvalid},
      {QStringLiteral("vpn_preempted"), std::nullopt, R::hostFailure},
      {QStringLiteral("tunnel.android_xray_socket_protect_failed"), std::nullopt,
       R::protectionFailure},
      {QStringLiteral("route_mismatch"), std::nullopt, R::protectionFailure},
      // A known code wins over the status; an unknown one falls to it.
      {QStringLiteral("server_maintenance"), 503, R::maintenance},
      {QStringLiteral("teapot"), 426, R::updateRequired},
      {std::nullopt, 426, R::updateRequired},
      {std::nullopt, 401, R::authenticationRequired},
      {std::nullopt, 503, R::serverUnavailable},
      {std::nullopt, 500, R::serverUnavailable},
      {std::nullopt, 499, R::unknown},
      {std::nullopt, 404, R::unknown},
      {std::nullopt, std::nullopt, R::unknown},
      {QStringLiteral("tunnel error"), std::nullopt, R::unknown},
  };
  for (const auto& c : cases) {
    // In the failure message -1 stands for an absent status.
    EXPECT_EQ(customerConnectFailureReasonFromCode(c.code, c.status), c.expected)
        << c.code.value_or(QStringLiteral("<none>")).toStdString() << " " << c.status.value_or(-1);
  }
}

TEST(CustomerConnectFailureTest, ErrorsMapToTheirReasons) {
  // Takes the exception by value with its concrete type, so make_exception_ptr stores that type
  // and the mapping can tell the classes apart.
  const auto of = [](auto e) {
    return customerConnectFailureReasonFromError(std::make_exception_ptr(std::move(e)));
  };
  EXPECT_EQ(of(network::ControlPlaneException(503, QStringLiteral(R"({"code":"NO_READY_NODE"})"))),
            R::serverUnavailable);
  // An empty JSON object holds no code, so the status 426 decides.
  EXPECT_EQ(of(network::ControlPlaneException(426, QStringLiteral("{}"))), R::updateRequired);
  // Failures of the connection itself count as an unreachable API and not as noInternet, since a
  // reset or a timeout does not show that the device is offline.
  EXPECT_EQ(of(SocketException(QStringLiteral("reset"))), R::apiUnreachable);
  EXPECT_EQ(of(TlsHandshakeException(QStringLiteral("certificate"))), R::apiUnreachable);
  EXPECT_EQ(of(TimeoutException(QStringLiteral("late"))), R::apiUnreachable);
  EXPECT_EQ(of(HttpProtocolException(QStringLiteral("cut short"))), R::apiUnreachable);
  // An answer that is too large or can't be parsed is told apart from one that never arrived.
  EXPECT_EQ(of(network::ControlPlaneResponseTooLargeException()), R::runtimeInvalid);
  EXPECT_EQ(of(FormatException(QStringLiteral("bad"))), R::runtimeInvalid);
  // Host errors are judged by their code: permission_denied is known, while channel-error is not
  // and ends as unknown.
  EXPECT_EQ(of(tunnel_api::HostApiError(QStringLiteral("permission_denied"), std::nullopt)),
            R::permissionMissing);
  EXPECT_EQ(of(tunnel_api::HostApiError(QStringLiteral("channel-error"), std::nullopt)),
            R::unknown);
  // The exceptions of this family carry their reason, so the message text plays no part.
  EXPECT_EQ(of(UpdateRequiredException(QStringLiteral("x"))), R::updateRequired);
  EXPECT_EQ(of(SessionExpiredException(QStringLiteral("No access token"))),
            R::authenticationRequired);
  EXPECT_EQ(of(CustomerConnectFailureException(R::noServers)), R::noServers);
  EXPECT_EQ(of(StateError(QStringLiteral("x"))), R::unknown);
  EXPECT_EQ(of(std::runtime_error("x")), R::unknown);
  // A thrown value need not be a class, so the mapping can't count on std::exception as a common
  // base.
  EXPECT_EQ(of(42), R::unknown);
  // Rethrowing a null exception_ptr is undefined behaviour, so null has to be dealt with before
  // that.
  EXPECT_EQ(customerConnectFailureReasonFromError(nullptr), R::unknown);
}

TEST(CustomerConnectFailureTest, SubscriptionBlockReasonTakesTheFirstMatch) {
  struct Case {
    // Has three states: true and absent both give no block reason, and an explicit false leads to
    // one.
    std::optional<bool> canConnect;
    bool deviceLimitReached;
    std::optional<QString> accessCode;
    const char* status;
    bool verified;
    std::optional<R> expected;
  };
  // The rows fix this order: unverified, access code, status, device limit, then
  // subscriptionUnavailable for the rest. With an expired status and the limit reached,
  // device_slot_not_allocated gives deviceAllocationPending, and without an access code the result
  // is subscriptionExpired. Access codes match in any case but the status does not, so Expired
  // with a capital falls through to subscriptionUnavailable.
  const Case cases[] = {
      {true, false, std::nullopt, "expired", true, std::nullopt},
      {std::nullopt, true, std::nullopt, "expired", false, std::nullopt},
      {false, true, QStringLiteral("RUNTIME_DEVICE_PROVIDER_BLOCKED"), "active", true,
       R::deviceAccessUnavailable},
      {false, true, QStringLiteral("device_slot_not_allocated"), "expired", true,
       R::deviceAllocationPending},
      {false, false, QStringLiteral("runtime_device_provider_blocked"), "active", false,
       R::subscriptionUnverified},
      {false, true, std::nullopt, "expired", true, R::subscriptionExpired},
      {false, true, std::nullopt, "revoked", true, R::subscriptionSuspended},
      {false, true, QStringLiteral("device_limit_exceeded"), "active", true, R::deviceLimit},
      {false, false, std::nullopt, "Expired", true, R::subscriptionUnavailable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(customerSubscriptionBlockReason(c.canConnect, c.deviceLimitReached, c.accessCode,
                                              QLatin1String(c.status), c.verified),
              c.expected)
        << c.status << " " << c.accessCode.value_or(QStringLiteral("-")).toStdString();
  }
}

TEST(CustomerConnectFailureTest, StableCodeKeepsOnlyAnExactReasonCode) {
  using tunnel::TunnelErrorCode;
  struct Case {
    std::optional<QString> raw;
    std::optional<TunnelErrorCode> code;
    std::optional<QString> expected;
  };
  // An exact reason code in the raw text wins over the typed code. Tunnel.Handshake_Timeout
  // differs in case, so the typed code's handshake_timeout replaces it. With no typed code, raw
  // text such as engine exploded is returned unchanged.
  const Case cases[] = {
      {QStringLiteral("network.offline"), TunnelErrorCode::handshakeTimeout,
       QStringLiteral("network.offline")},
      {QStringLiteral("Tunnel.Handshake_Timeout"), TunnelErrorCode::handshakeTimeout,
       QStringLiteral("handshake_timeout")},
      {QStringLiteral("engine exploded"), std::nullopt, QStringLiteral("engine exploded")},
      {std::nullopt, TunnelErrorCode::dnsMismatch, QStringLiteral("dns_mismatch")},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Designated initialisers must follow the order in which Fields declares its members, so these
    // can't be swapped freely.
    const tunnel::TunnelSnapshot snapshot(tunnel::TunnelSnapshot::Fields{
        .phase = tunnel::TunnelPhase::error, .lastErrorCode = c.code, .rawLastErrorCode = c.raw});
    EXPECT_EQ(customerStableConnectFailureCode(snapshot), c.expected)
        << c.raw.value_or(QStringLiteral("<none>")).toStdString();
  }
}

TEST(CustomerConnectFailureTest, ExceptionsCarryTheirReasonsAndTextForms) {
  const SessionExpiredException session(QStringLiteral("No stored session"));
  // Of the four subclasses built here this one is given its reason by the caller; the other three
  // take a message and fix the reason themselves.
  const SubscriptionBlockedException blocked(
      R::subscriptionExpired, QStringLiteral("Subscription does not allow connection"));
  const UpdateRequiredException update(
      QStringLiteral("Требуется обязательное обновление приложения."));
  const PlatformProtocolUnsupportedException platform(
      QStringLiteral("Quellmark managed tunnel is not supported on web."));
  const CustomerConnectFailureException plain(R::maintenance);
  EXPECT_EQ(session.reason(), R::authenticationRequired);
  EXPECT_EQ(blocked.reason(), R::subscriptionExpired);
  EXPECT_EQ(update.reason(), R::updateRequired);
  EXPECT_EQ(platform.reason(), R::protocolUnsupported);
  EXPECT_EQ(session.toString(), "SessionExpiredException(No stored session)");
  EXPECT_EQ(blocked.toString(),
            "SubscriptionBlockedException(Subscription does not allow connection)");
  EXPECT_EQ(
      update.toString(),
      QStringLiteral("UpdateRequiredException(Требуется обязательное обновление приложения.)"));
  EXPECT_EQ(platform.toString(),
            "PlatformProtocolUnsupportedException(Quellmark managed tunnel is not supported on "
            "web.)");
  // Without a message the text form is the bare class name, with no brackets.
  EXPECT_EQ(plain.toString(), "CustomerConnectFailureException");
  // Through the base, the text form is still the thrown class's own.
  const CustomerConnectFailureException& base = blocked;
  // A typeName that was not virtual would give the base's name here.
  EXPECT_EQ(base.typeName(), "SubscriptionBlockedException");
  EXPECT_EQ(base.toString(), blocked.toString());
}

}  // namespace
}  // namespace qm::client::product_truth
