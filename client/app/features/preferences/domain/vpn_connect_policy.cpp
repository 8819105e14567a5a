/*
 * Works out one connect by reducing the requested transport to what the platform supports, then
 * pairing it with a routing mode and the matching tunnel protocol. Platform strings are trimmed
 * and lowercased before they are compared, so " Linux " counts as linux. The policy functions keep
 * no state of their own. The bus further down does: it counts preference changes, and the
 * publishing function and the stream provider meet through the same bus provider.
 */
#include "client/app/features/preferences/domain/vpn_connect_policy.hpp"

#include "client/core/logging.hpp"

namespace qm::client::vpn {

using runtime::RoutingMode;
using runtime::TunnelProtocol;

namespace {
QString norm(const QString& platform) {
  return platform.trimmed().toLower();
}
}  // namespace

QString toString(VpnTransportMode mode) {
  return QStringLiteral("VpnTransportMode.") + wireName(mode);
}

QString toString(VpnProtocolPreference preference) {
  return QStringLiteral("VpnProtocolPreference.") + storageName(preference);
}

QString wireName(VpnTransportMode mode) {
  return mode == VpnTransportMode::fast ? QStringLiteral("fast") : QStringLiteral("stable");
}

VpnProtocolPreference vpnProtocolPreferenceForTransport(VpnTransportMode mode) {
  return mode == VpnTransportMode::fast ? VpnProtocolPreference::fast
                                        : VpnProtocolPreference::stable;
}

// Surrounding spaces are dropped but case still matters, so " amneziawg " is fast while
// "AmneziaWG" falls through to stable.
VpnTransportMode vpnTransportModeFromLegacyProtocol(const std::optional<QString>& protocol) {
  const QString v = protocol.value_or(QString()).trimmed();
  if (v == QLatin1String("amneziawg")) return VpnTransportMode::fast;
  if (v == QLatin1String("xray.vless.reality") || v == QLatin1String("xray.reality")) {
    return VpnTransportMode::stable;
  }
  // Null and blank strings both arrive here empty and become stable without a message.
  if (!v.isEmpty()) {
    debugPrintThrottled(
        QStringLiteral("[TRANSPORT] Unknown legacy protocol \"%1\", defaulting to stable").arg(v));
  }
  return VpnTransportMode::stable;
}

bool supportsFastTransportForClientPlatform(const QString& platform,
                                            std::optional<bool> fastTransportEnabled) {
  // Only an explicit false decides here. Both true and no value go on to the platform check, so
  // true cannot enable fast on an unlisted platform.
  if (fastTransportEnabled && !*fastTransportEnabled) return false;
  const QString p = norm(platform);
  return p == QLatin1String("android") || p == QLatin1String("windows") ||
         p == QLatin1String("ios") || p == QLatin1String("macos") || p == QLatin1String("linux");
}

bool managedFastRequiresFullTunnel(const QString& platform) {
  return norm(platform) == QLatin1String("linux");
}

VpnTransportMode normalizeTransportModeForClientPlatform(VpnTransportMode mode,
                                                         const QString& platform) {
  if (mode == VpnTransportMode::fast && !supportsFastTransportForClientPlatform(platform)) {
    return VpnTransportMode::stable;
  }
  return mode;
}

bool managedAwgSmartRoutingEnabled(const QString& platform,
                                   const std::set<QString>& hostCapabilities,
                                   const QVariantMap& serverCapabilities) {
  if (!supportsFastTransportForClientPlatform(platform)) return false;
  // Linux stops here whatever the capabilities say, in step with the exception
  // resolveVpnConnectPolicy throws for the same combination.
  if (managedFastRequiresFullTunnel(platform)) return false;
  if (!hostCapabilities.contains(QStringLiteral("awg_smart_core_v1"))) return false;
  const auto it =
      serverCapabilities.constFind(QStringLiteral("awg_smart_core_v1_") + norm(platform));
  // The type is checked before the value because QVariant would also convert the number 1 or the
  // string "true" to true.
  return it != serverCapabilities.constEnd() && it->typeId() == QMetaType::Bool && it->toBool();
}

ResolvedVpnConnectPolicy resolveVpnConnectPolicy(const QString& platform, bool smartAwgAvailable,
                                                 RoutingMode routingMode,
                                                 VpnTransportMode requested) {
  // An unlisted platform that asks for fast goes on as stable, and so keeps smart routing even
  // when smartAwgAvailable is false.
  const auto t = normalizeTransportModeForClientPlatform(requested, platform);
  const bool smart = routingMode == RoutingMode::smartTunnel;
  // This throws even when smartAwgAvailable is true. Other platforms without smart support drop to
  // a full tunnel below instead: windows with fast, smart and false gives fast, fullTunnel,
  // amneziawg.
  if (t == VpnTransportMode::fast && smart && managedFastRequiresFullTunnel(platform)) {
    throw ManagedFastSmartRoutingUnsupported();
  }
  if (t == VpnTransportMode::stable) {
    return {VpnTransportMode::stable, smart ? RoutingMode::smartTunnel : RoutingMode::fullTunnel,
            TunnelProtocol::xrayReality};
  }
  return {VpnTransportMode::fast,
          smart && smartAwgAvailable ? RoutingMode::smartTunnel : RoutingMode::fullTunnel,
          TunnelProtocol::amneziawg};
}

void VpnPreferenceRevisionBus::publish() {
  // The counter changes before the event goes out, so a listener that calls revision() sees the
  // number it was sent.
  revision_ = revision_ < kMaxRevision ? revision_ + 1 : 1;
  stream_.add(revision_);
}

const Provider<std::shared_ptr<VpnPreferenceRevisionBus>> vpnPreferenceRevisionBusProvider{
    "vpnPreferenceRevisionBusProvider", [](Ref ref) {
      auto bus = std::make_shared<VpnPreferenceRevisionBus>();
      // The callback holds its own shared pointer, so the bus still exists when its stream is
      // closed.
      ref.onDispose([bus] { bus->dispose(); });
      return bus;
    }};

const StreamProvider<int> vpnPreferenceRevisionStreamProvider{
    "vpnPreferenceRevisionStreamProvider",
    [](Ref ref) { return ref.watch(vpnPreferenceRevisionBusProvider)->stream(); }};

void publishVpnPreferenceRevision(const Ref& ref) {
  ref.read(vpnPreferenceRevisionBusProvider)->publish();
}

}  // namespace qm::client::vpn
