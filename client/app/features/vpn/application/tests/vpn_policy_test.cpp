// The platform contract table and the connect policy rules.

#include <gtest/gtest.h>

#include <QVariantMap>

#include "client/app/features/preferences/domain/vpn_connect_policy.hpp"
#include "client/app/features/vpn/application/vpn_platform_contract.hpp"
#include "client/core/provider.hpp"

namespace qm::client::vpn {
namespace {

using runtime::RoutingMode;
using runtime::TunnelProtocol;

// Labels are matched after trimming and without regard to case, so " Windows " and "WIN32" reach
// the same row. A label with no row of its own, such as "freebsd" or a null string, yields the
// unknown row and no exception.
TEST(VpnPlatformContractTest, LabelsPickTheirRow) {
  const std::vector<std::pair<QString, VpnPlatformKind>> cases{
      {QStringLiteral(" Windows "), VpnPlatformKind::windows},
      {QStringLiteral("WIN32"), VpnPlatformKind::windows},
      {QStringLiteral("darwin"), VpnPlatformKind::macos},
      {QStringLiteral("mac"), VpnPlatformKind::macos},
      {QStringLiteral("iPadOS"), VpnPlatformKind::ios},
      {QStringLiteral("android"), VpnPlatformKind::android},
      {QStringLiteral("linux"), VpnPlatformKind::linux},
      {QStringLiteral("freebsd"), VpnPlatformKind::unknown},
      {QString(), VpnPlatformKind::unknown},
  };
  for (const auto& [label, kind] : cases) {
    EXPECT_EQ(vpnPlatformContractForLabel(label).platformKind, kind) << label.toStdString();
  }
}

// The runtime flag and the reason code go opposite ways: windows has a runtime and no code,
// unknown has a code and no runtime. Keep the two in step when a row changes. The size check on
// the verification steps fails as soon as a step is added or dropped.
TEST(VpnPlatformContractTest, RowsThatCallersRead) {
  const auto windows = vpnPlatformContractForLabel(QStringLiteral("windows"));
  EXPECT_FALSE(windows.supportsAppSplitTunnel);
  EXPECT_TRUE(windows.managedRuntimeAvailable);
  EXPECT_EQ(windows.unavailableReasonCode, std::nullopt);
  EXPECT_EQ(windows.updateVerificationSteps.size(), 5);
  const auto unknown = vpnPlatformContractForLabel(QStringLiteral(""));
  EXPECT_FALSE(unknown.managedRuntimeAvailable);
  EXPECT_EQ(unknown.unavailableReasonCode, QStringLiteral("managed_runtime_platform_unsupported"));
  EXPECT_TRUE(vpnPlatformContractForLabel(QStringLiteral("android")).supportsAppSplitTunnel);
  EXPECT_EQ(toString(VpnPlatformKind::macos), QStringLiteral("VpnPlatformKind.macos"));
}

// The optional second argument decides the answer outright for the five named platforms: false
// refuses and true allows. Without it the platform's default counts, which is yes for a padded
// "Windows" and no for "unknown".
TEST(VpnConnectPolicyTest, FastTransportSupport) {
  EXPECT_TRUE(supportsFastTransportForClientPlatform(QStringLiteral("  Windows ")));
  EXPECT_FALSE(supportsFastTransportForClientPlatform(QStringLiteral("unknown")));
  for (const char* p : {"windows", "linux", "android", "ios", "macos"}) {
    EXPECT_FALSE(supportsFastTransportForClientPlatform(QString::fromLatin1(p), false)) << p;
    EXPECT_TRUE(supportsFastTransportForClientPlatform(QString::fromLatin1(p), true)) << p;
  }
  // A platform without fast transport turns a fast request into stable and raises no error.
  EXPECT_EQ(normalizeTransportModeForClientPlatform(VpnTransportMode::fast, QStringLiteral("tv")),
            VpnTransportMode::stable);
}

// Fast maps to amneziawg and stable to xrayReality. With the smart flag off, windows with fast and
// smartTunnel keeps fast but drops to fullTunnel. On "unknown" the request itself becomes stable,
// and smartTunnel survives because the protocol is then xrayReality.
TEST(VpnConnectPolicyTest, ResolveTable) {
  using T = VpnTransportMode;
  struct Case {
    const char* platform;
    bool smartAwg;
    RoutingMode routing;
    T requested;
    ResolvedVpnConnectPolicy expected;
  };
  const std::vector<Case> cases{
      {"windows",
       false,
       RoutingMode::smartTunnel,
       T::fast,
       {T::fast, RoutingMode::fullTunnel, TunnelProtocol::amneziawg}},
      {"windows",
       true,
       RoutingMode::smartTunnel,
       T::fast,
       {T::fast, RoutingMode::smartTunnel, TunnelProtocol::amneziawg}},
      {"windows",
       true,
       RoutingMode::fullTunnel,
       T::stable,
       {T::stable, RoutingMode::fullTunnel, TunnelProtocol::xrayReality}},
      {"linux",
       false,
       RoutingMode::fullTunnel,
       T::fast,
       {T::fast, RoutingMode::fullTunnel, TunnelProtocol::amneziawg}},
      {"unknown",
       true,
       RoutingMode::smartTunnel,
       T::fast,
       {T::stable, RoutingMode::smartTunnel, TunnelProtocol::xrayReality}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveVpnConnectPolicy(QString::fromLatin1(c.platform), c.smartAwg, c.routing,
                                      c.requested),
              c.expected)
        << c.platform;
  }
  // Linux with fast and smartTunnel is refused even with the smart flag set, while the windows row
  // with the flag off is quietly moved to the full tunnel. Callers must be ready for both
  // outcomes.
  EXPECT_THROW(
      resolveVpnConnectPolicy(QStringLiteral("Linux"), true, RoutingMode::smartTunnel, T::fast),
      ManagedFastSmartRoutingUnsupported);
}

// Three things must hold together: the host set has the core name, the server map has that name
// with the platform suffix, and its value is a real boolean. The text "true" fails, an empty host
// set fails, and linux fails even with a matching key.
TEST(VpnConnectPolicyTest, SmartAwgNeedsHostAndBooleanServerCapability) {
  const std::set<QString> host{QStringLiteral("awg_smart_core_v1")};
  const QString key = QStringLiteral("awg_smart_core_v1_windows");
  EXPECT_TRUE(managedAwgSmartRoutingEnabled(QStringLiteral("windows"), host, {{key, true}}));
  EXPECT_FALSE(managedAwgSmartRoutingEnabled(QStringLiteral("windows"), host,
                                             {{key, QStringLiteral("true")}}));
  EXPECT_FALSE(managedAwgSmartRoutingEnabled(QStringLiteral("windows"), {}, {{key, true}}));
  EXPECT_FALSE(managedAwgSmartRoutingEnabled(QStringLiteral("linux"), host,
                                             {{QStringLiteral("awg_smart_core_v1_linux"), true}}));
}

// Legacy protocol names are trimmed but compared with case, so " amneziawg " gives fast while
// "AmneziaWG" falls to stable, as does a missing value. Stored preferences are stricter: "Fast"
// gives no value at all, which leaves the default to the caller.
TEST(VpnConnectPolicyTest, StoredAndLegacyStrings) {
  EXPECT_EQ(vpnTransportModeFromLegacyProtocol(QStringLiteral(" amneziawg ")),
            VpnTransportMode::fast);
  EXPECT_EQ(vpnTransportModeFromLegacyProtocol(QStringLiteral("AmneziaWG")),
            VpnTransportMode::stable);
  EXPECT_EQ(vpnTransportModeFromLegacyProtocol(QStringLiteral("xray.vless.reality")),
            VpnTransportMode::stable);
  EXPECT_EQ(vpnTransportModeFromLegacyProtocol(std::nullopt), VpnTransportMode::stable);
  EXPECT_EQ(vpnProtocolPreferenceFromStorage(QStringLiteral("fast")), VpnProtocolPreference::fast);
  EXPECT_EQ(vpnProtocolPreferenceFromStorage(QStringLiteral("Fast")), std::nullopt);
  EXPECT_EQ(vpnProtocolPreferenceForTransport(VpnTransportMode::stable),
            VpnProtocolPreference::stable);
  EXPECT_EQ(toString(VpnProtocolPreference::automatic),
            QStringLiteral("VpnProtocolPreference.automatic"));
}

// The listener is attached before the first publish and no event loop runs, so both revisions must
// arrive while publish() is still on the stack. The first revision is 1.
TEST(VpnPreferenceRevisionBusTest, RevisionsWrapToOneAndStreamFromTheContainer) {
  ProviderContainer container;
  std::vector<int> seen;
  container.listen(vpnPreferenceRevisionStreamProvider,
                   [&](const AsyncValue<int>*, const AsyncValue<int>& v) {
                     if (v.hasValue()) seen.push_back(v.value());
                   });
  auto bus = container.read(vpnPreferenceRevisionBusProvider);
  bus->publish();
  bus->publish();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));

  // Started one below the maximum, the first publish reaches 1073741823 and the next wraps to 1,
  // not 0.
  VpnPreferenceRevisionBus wrap(VpnPreferenceRevisionBus::kMaxRevision - 1);
  std::vector<int> values;
  wrap.stream().listen([&](const int& v) { values.push_back(v); });
  wrap.publish();
  wrap.publish();
  EXPECT_EQ(values, (std::vector<int>{1073741823, 1}));
  // Disposing the container closes the bus's stream even though this function still holds the bus.
  container.dispose();
  EXPECT_TRUE(bus->stream().isClosed());
}

}  // namespace
}  // namespace qm::client::vpn
