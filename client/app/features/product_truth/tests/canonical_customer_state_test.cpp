/*
 * Checks how the session, subscription, tunnel snapshot, update requirement and service state are
 * folded into one customer state. Inputs owns those values, a test edits them, and derive() hands
 * them on as pointers, with null for an empty optional. The other tests feed tables of raw names,
 * codes and catalogues straight to the single mapping functions. Inside one test Inputs keeps its
 * edits from one derive() call to the next, so the order of the statements matters.
 */
#include "client/app/features/product_truth/domain/canonical_customer_state.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/app/core/network/subscription_snapshot.hpp"
#include "client/app/features/catalog/domain/vpn_catalog_snapshot.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"

namespace qm::client::product_truth {
namespace {

using tunnel::TunnelErrorCode;
using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;
using Access = CustomerAccessState;

// The default session of Inputs, so a case has to replace it to get the signed-out path.
session::SessionState signedIn() {
  return session::SessionState{.status = session::SessionStatus::authenticated,
                               .accessToken = QStringLiteral("token"),
                               .sessionId = QStringLiteral("session-1")};
}

// Status and canConnect are set apart from each other because the access rule reads both: active
// with canConnect false must come out as unavailable, not active. A call with two arguments means
// a verified answer.
subscription::SubscriptionSnapshot subscriptionOf(subscription::SubscriptionStatus status,
                                                  bool canConnect, bool verified = true) {
  subscription::SubscriptionSnapshot s;
  s.status = status;
  s.canConnect = canConnect;
  s.verified = verified;
  return s;
}

// Carries both private marks, the "private:" prefix in the server id and the private_profile
// routing mode. The display name is what the location label must show.
TunnelSnapshot privateConnected() {
  return TunnelSnapshot({.phase = TunnelPhase::connected,
                         .serverId = QStringLiteral("private:home"),
                         .serverDisplayName = QStringLiteral("Home box"),
                         .routingMode = QStringLiteral("private_profile")});
}

// The inputs of a signed-in Windows client, adjusted per case.
struct Inputs {
  session::SessionState session = signedIn();
  // Starts as a verified, active subscription that may connect, so a test that is about something
  // else gets no access denial in its way.
  std::optional<subscription::SubscriptionSnapshot> subscription =
      subscriptionOf(subscription::SubscriptionStatus::active, true);
  // Empty stands for no snapshot at all, which must read as disconnected and lets the private
  // selection decide the path.
  std::optional<TunnelSnapshot> tunnel;
  std::optional<settings::UpdateRequirementState> update;
  // Counts only while no managed tunnel is connected; a connected snapshot overrules it.
  bool privateSelected = false;
  CustomerServiceState service = CustomerServiceState::normal;

  // The pointers lead into this object's own members, so they are built anew on each call and see
  // the latest edits. They must not be kept past a change to the optionals.
  CanonicalCustomerState derive() const {
    CanonicalCustomerInputs in;
    in.platformLabel = QStringLiteral("windows");
    in.privateServerSelected = privateSelected;
    in.serviceState = service;
    in.session = &session;
    // Dereferencing an empty optional is undefined, so emptiness is tested before the address of
    // the held value is taken.
    in.subscription = subscription ? &*subscription : nullptr;
    in.tunnelSnapshot = tunnel ? &*tunnel : nullptr;
    in.updateRequirement = update ? &*update : nullptr;
    return canonicalCustomerStateFromAuthoritativeInputs(in);
  }
};

TEST(CanonicalCustomerStateTest, AccessFromTheSubscriptionFields) {
  struct Case {
    std::optional<bool> canConnect;
    const char* status;
    bool verified;
    bool deviceLimit;
    Access expected;
  };
  // The rows fix the precedence. With canConnect false or absent, an unverified answer gives
  // unverified, even for expired with the device limit set. Once verified, the status decides:
  // expired, suspended for revoked, signedOut for unknown, unavailable for active or grace. With
  // canConnect true no verification is demanded, and the device limit outranks an active status.
  const Case cases[] = {
      {false, "active", true, false, Access::unavailable},
      {false, "grace", true, false, Access::unavailable},
      {false, "unknown", true, false, Access::signedOut},
      {false, "active", false, false, Access::unverified},
      {false, "expired", false, true, Access::unverified},
      {std::nullopt, "active", false, false, Access::unverified},
      {true, "active", true, true, Access::deviceLimit},
      {true, "active", false, false, Access::active},
      {true, "grace", true, false, Access::grace},
      {false, "expired", true, false, Access::expired},
      {false, "revoked", true, false, Access::suspended},
      {true, "unknown", true, false, Access::unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(customerAccessStateFromSubscriptionFields(c.canConnect, QLatin1String(c.status),
                                                        c.verified, c.deviceLimit),
              c.expected)
        << c.status << " canConnect " << c.canConnect.value_or(false) << " verified " << c.verified;
  }
}

TEST(CanonicalCustomerStateTest, AccessRuleOverTheSessionAndTheSubscriptionStream) {
  // The same rule through the full derivation: the first three steps repeat the verified active,
  // verified unknown and unverified active denials of the table above.
  Inputs in;
  in.subscription = subscriptionOf(subscription::SubscriptionStatus::active, false);
  EXPECT_EQ(in.derive().access, Access::unavailable);
  in.subscription = subscriptionOf(subscription::SubscriptionStatus::unknown, false);
  EXPECT_EQ(in.derive().access, Access::signedOut);
  in.subscription = subscriptionOf(subscription::SubscriptionStatus::active, false, false);
  EXPECT_EQ(in.derive().access, Access::unverified);

  // Denied for the device limit, as the backend's runtime access says.
  in.subscription = subscriptionOf(subscription::SubscriptionStatus::active, true);
  // Status and canConnect alone would give active here, so this shows that the runtime denial wins
  // and that its reason code selects deviceLimit.
  in.subscription->runtimeAccess =
      network::ClientRuntimeAccess{false, QStringLiteral("DEVICE_LIMIT_EXCEEDED")};
  const auto limited = in.derive();
  EXPECT_EQ(limited.access, Access::deviceLimit);
  EXPECT_EQ(limited.runtimeAccessReasonCode, QStringLiteral("DEVICE_LIMIT_EXCEEDED"));

  // From here on there is no subscription. With a signed-in session that is unknown; once the
  // session is signed out as well, the same gap reads as signedOut.
  in.subscription.reset();
  EXPECT_EQ(in.derive().access, Access::unknown);
  in.session = session::SessionState::signedOut();
  EXPECT_EQ(in.derive().access, Access::signedOut);
}

TEST(CanonicalCustomerStateTest, PrivateConnectionIsDecidedByTheSnapshotWhileActive) {
  Inputs in;
  // Every managed input is made bad: an expired subscription, a runtime denial and a service
  // incident. The private connection must hide all three, so access is active, service is normal
  // and no reason code remains.
  in.subscription = subscriptionOf(subscription::SubscriptionStatus::expired, false);
  in.subscription->runtimeAccess = network::ClientRuntimeAccess{false, QStringLiteral("x")};
  in.service = CustomerServiceState::incident;
  in.tunnel = privateConnected();
  const auto privateState = in.derive();
  EXPECT_EQ(privateState.access, Access::active);
  EXPECT_EQ(privateState.service, CustomerServiceState::normal);
  EXPECT_EQ(privateState.runtimeAccessReasonCode, std::nullopt);
  EXPECT_EQ(privateState.locationLabel, QStringLiteral("Home box"));

  // A private server selected while a managed server is connected: managed.
  in.privateSelected = true;
  // This snapshot has neither private mark, so the expired subscription and the incident set above
  // show through again. With no display name or place to show, the label falls back to the Russian
  // for "automatic".
  in.tunnel = TunnelSnapshot({.phase = TunnelPhase::connected, .serverId = QStringLiteral("de-1")});
  const auto managed = in.derive();
  EXPECT_EQ(managed.access, Access::expired);
  EXPECT_EQ(managed.service, CustomerServiceState::incident);
  EXPECT_EQ(managed.locationLabel, QStringLiteral("Автоматически"));

  // The same selection while idle is a private connection.
  in.tunnel.reset();
  const auto idle = in.derive();
  EXPECT_EQ(idle.access, Access::active);
  EXPECT_EQ(idle.locationLabel, QStringLiteral("Свой сервер"));
}

TEST(CanonicalCustomerStateTest, TunnelAndPermissionFromTheSnapshot) {
  Inputs in;
  EXPECT_EQ(in.derive().tunnel, CustomerTunnelState::disconnected);
  // The pause time of 1'000 ms lies far in the past and the state is still paused, so a set pause
  // time is enough and it is not compared with the clock.
  in.tunnel = TunnelSnapshot({.phase = TunnelPhase::idle, .pauseUntilEpochMs = 1'000});
  EXPECT_EQ(in.derive().tunnel, CustomerTunnelState::paused);
  // One phase feeds two results: the tunnel counts as unconfigured and the permission as required.
  in.tunnel = TunnelSnapshot({.phase = TunnelPhase::permissionRequired});
  EXPECT_EQ(in.derive().tunnel, CustomerTunnelState::unconfigured);
  EXPECT_EQ(in.derive().permission, CustomerPermissionState::required);
  // A rejected OS profile is told apart from a permission that was not given: damaged, not
  // required.
  in.tunnel = TunnelSnapshot(
      {.phase = TunnelPhase::error, .lastErrorCode = TunnelErrorCode::osProfileRejected});
  EXPECT_EQ(in.derive().permission, CustomerPermissionState::damaged);

  struct Case {
    const char* name;
    CustomerTunnelState expected;
  };
  // Names are matched without regard to case, outer blanks or the separator used, so "
  // Resolving_Runtime-Bundle " equals resolving_runtime_bundle. An empty name is unconfigured,
  // unlike idle, which is disconnected.
  const Case names[] = {
      {" Resolving_Runtime-Bundle ", CustomerTunnelState::preparing},
      {"arming kill switch", CustomerTunnelState::preparing},
      {"HANDSHAKING", CustomerTunnelState::connecting},
      {"idle", CustomerTunnelState::disconnected},
      {"blocked", CustomerTunnelState::blocked},
      {"permission_required", CustomerTunnelState::unconfigured},
      {"", CustomerTunnelState::unconfigured},
  };
  for (const Case& c : names) {
    EXPECT_EQ(customerTunnelStateFromPhaseName(QLatin1String(c.name)), c.expected) << c.name;
  }
  EXPECT_EQ(customerPermissionStateFromTunnelPhaseName(QStringLiteral("Permission-Required")),
            CustomerPermissionState::required);
}

TEST(CanonicalCustomerStateTest, SystemSettingsRecoveryByPlatform) {
  struct Case {
    const char* name;
    TunnelPhase phase;
    std::optional<QString> rawCode;
    std::optional<QString> message;
    const char* platform;
    bool expected;
  };
  // Either the raw code or the message can call for system settings: "ACCESS IS DENIED" is found
  // in any case under an unrelated code, and the service name is enough with no code. The platform
  // is trimmed and lowercased. The same service_not_running code gives false when the phase is
  // connected or the platform is linux.
  const Case cases[] = {
      {"service stopped", TunnelPhase::error, QStringLiteral("service_not_running"), std::nullopt,
       "windows", true},
      {"denied message", TunnelPhase::error, QStringLiteral("whatever"),
       QStringLiteral("Pipe: ACCESS IS DENIED"), "windows", true},
      {"service named", TunnelPhase::permissionRequired, std::nullopt,
       QStringLiteral("QuellmarkTunnelService missing"), " Windows ", true},
      {"connected", TunnelPhase::connected, QStringLiteral("service_not_running"), std::nullopt,
       "windows", false},
      {"other code", TunnelPhase::error, QStringLiteral("handshake_timeout"), std::nullopt,
       "windows", false},
      {"macos extension", TunnelPhase::error, QStringLiteral("macos_system_extension_blocked"),
       std::nullopt, "macos", true},
      {"linux", TunnelPhase::error, QStringLiteral("service_not_running"), std::nullopt, "linux",
       false},
  };
  for (const Case& c : cases) {
    const TunnelSnapshot s(
        {.phase = c.phase, .rawLastErrorCode = c.rawCode, .lastErrorMessage = c.message});
    EXPECT_EQ(customerSystemSettingsRecoveryRequired(s, QLatin1String(c.platform)), c.expected)
        << c.name;
    // The permission is required for a recovery or for the permissionRequired phase itself. For
    // handshake_timeout in the error phase both terms are false, so the permission stays granted
    // despite the error.
    const bool required = c.expected || c.phase == TunnelPhase::permissionRequired;
    EXPECT_EQ(customerPermissionStateFromSnapshot(s, QLatin1String(c.platform)),
              required ? CustomerPermissionState::required : CustomerPermissionState::granted)
        << c.name;
  }
}

TEST(CanonicalCustomerStateTest, NetworkFromTheStableCode) {
  struct Case {
    std::optional<QString> code;
    CustomerNetworkState expected;
  };
  // Codes are trimmed and lowercased, and a dot counts as an underscore. Note that network.offline
  // is constrained, not offline: of these rows only network_unavailable gives offline. A code that
  // is not about the network, or no code, leaves the state online.
  const Case cases[] = {
      {QStringLiteral("network_captive_portal"), CustomerNetworkState::captive},
      {QStringLiteral(" Network.Captive_Portal "), CustomerNetworkState::captive},
      {QStringLiteral("network_unavailable"), CustomerNetworkState::offline},
      {QStringLiteral("network_validation_lost"), CustomerNetworkState::constrained},
      {QStringLiteral("network.offline"), CustomerNetworkState::constrained},
      {QStringLiteral("handshake_timeout"), CustomerNetworkState::online},
      {std::nullopt, CustomerNetworkState::online},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(customerNetworkStateFromStableErrorCode(c.code), c.expected)
        << c.code.value_or(QStringLiteral("<none>")).toStdString();
  }
}

TEST(CanonicalCustomerStateTest, ServiceHealthFromTheCatalogue) {
  // Builds the catalogue through its JSON parser, with ids s-0, s-1 and so on so that no two
  // servers collide.
  const auto catalogOf = [](std::initializer_list<std::optional<const char*>> statuses) {
    nlohmann::ordered_json servers = nlohmann::ordered_json::array();
    int n = 0;
    for (const auto& status : statuses) {
      nlohmann::ordered_json s = {{"id", "s-" + std::to_string(n++)},
                                  {"display_name", "Server"},
                                  {"country_code", "DE"},
                                  {"city", ""},
                                  {"protocols", {"xray.reality"}}};
      // An absent status leaves the key out altogether instead of writing null, which is the
      // unlabelled server case.
      if (status) s["health_status"] = *status;
      servers.push_back(s);
    }
    return catalog::VpnCatalogSnapshot::fromJson({{"servers", servers}});
  };
  struct Case {
    const char* name;
    catalog::VpnCatalogSnapshot catalog;
    CustomerServiceState expected;
  };
  // Trouble is reported only when all servers share it: down and offline together are an incident,
  // but one healthy or unlabelled server makes the service normal. The empty list guards against
  // "all of none" counting as maintenance or incident.
  const Case cases[] = {
      {"all maintenance", catalogOf({"maintenance", " Maintenance ", "maintenance"}),
       CustomerServiceState::maintenance},
      {"all failing", catalogOf({"down", "offline"}), CustomerServiceState::incident},
      {"one healthy", catalogOf({"down", "offline", "healthy"}), CustomerServiceState::normal},
      {"one unlabelled", catalogOf({"down", std::nullopt}), CustomerServiceState::normal},
      {"no servers", catalogOf({}), CustomerServiceState::normal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(customerServiceStateFromCatalog(&c.catalog), c.expected) << c.name;
  }
  EXPECT_EQ(customerServiceStateFromCatalog(nullptr), CustomerServiceState::normal);
}

TEST(CanonicalCustomerStateTest, UpdateLabelsAndPlatform) {
  Inputs in;
  // Both flags are set to show that required outranks available.
  in.update = settings::UpdateRequirementState{.required = true, .available = true};
  EXPECT_EQ(in.derive().update, CustomerUpdateState::required);
  in.update = settings::UpdateRequirementState{.available = true};
  EXPECT_EQ(in.derive().update, CustomerUpdateState::optional);
  in.update.reset();
  EXPECT_EQ(in.derive().update, CustomerUpdateState::current);
  EXPECT_EQ(in.derive().platform, ManagedRecoveryPlatform::windows);

  struct Case {
    std::optional<QString> country;
    std::optional<QString> city;
    std::optional<QString> expected;
  };
  // Parts are trimmed and blank ones dropped before joining, so "Latvia" with a blank city gets no
  // trailing comma. When nothing is left the label is absent, not an empty string.
  const Case cases[] = {
      {QStringLiteral(" Latvia "), QStringLiteral(" Riga "), QStringLiteral("Latvia, Riga")},
      {QStringLiteral("Latvia"), QStringLiteral("  "), QStringLiteral("Latvia")},
      {std::nullopt, QStringLiteral("Riga"), QStringLiteral("Riga")},
      {QStringLiteral(""), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    in.tunnel =
        TunnelSnapshot({.phase = TunnelPhase::connected, .country = c.country, .city = c.city});
    EXPECT_EQ(in.derive().connectedTargetLabel, c.expected);
  }
  EXPECT_EQ(toString(CustomerTunnelState::paused), "CustomerTunnelState.paused");
}

}  // namespace
}  // namespace qm::client::product_truth
