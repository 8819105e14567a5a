#pragma once
// The rules that turn the user's protocol preference and routing mode, the
// client platform and what the host and servers can do into the transport,
// routing mode and tunnel protocol of one connect; and the preference
// revision bus that tells listeners to read the stored choice again.

#include <QString>
#include <QVariantMap>

#include <exception>
#include <optional>
#include <set>

#include "client/app/core/runtime/routing_config.hpp"
#include "client/app/core/runtime/tunnel_protocol.hpp"
#include "client/app/features/preferences/domain/vpn_protocol_preference.hpp"
#include "client/core/async.hpp"
#include "client/core/provider.hpp"

namespace qm::client::vpn {

// "VpnTransportMode.<name>", "VpnProtocolPreference.<name>".
QString toString(VpnTransportMode mode);
QString toString(VpnProtocolPreference preference);
// The string diagnostics write as `selected_transport_mode`.
QString wireName(VpnTransportMode mode);
VpnProtocolPreference vpnProtocolPreferenceForTransport(VpnTransportMode mode);
// The transport of a protocol string a snapshot reports; unknown ones are
// stable (and printed on the console when not empty).
VpnTransportMode vpnTransportModeFromLegacyProtocol(const std::optional<QString>& protocol);

struct ResolvedVpnConnectPolicy {
  VpnTransportMode transportMode;
  runtime::RoutingMode routingMode;
  runtime::TunnelProtocol tunnelProtocol;
  bool operator==(const ResolvedVpnConnectPolicy& o) const {
    return transportMode == o.transportMode &&
           static_cast<int>(routingMode) == static_cast<int>(o.routingMode) &&
           static_cast<int>(tunnelProtocol) == static_cast<int>(o.tunnelProtocol);
  }
};

// Fast transport with smart routing on a platform that needs a full tunnel for it.
class ManagedFastSmartRoutingUnsupported : public std::exception {
 public:
  const char* what() const noexcept override { return "ManagedFastSmartRoutingUnsupported"; }
};

bool supportsFastTransportForClientPlatform(
    const QString& platform, std::optional<bool> fastTransportEnabled = std::nullopt);
bool managedFastRequiresFullTunnel(const QString& platform);
VpnTransportMode normalizeTransportModeForClientPlatform(VpnTransportMode mode,
                                                         const QString& platform);
// True only when the host offers smart AmneziaWG and the server's
// per-platform capability holds the boolean true.
bool managedAwgSmartRoutingEnabled(const QString& platform,
                                   const std::set<QString>& hostCapabilities,
                                   const QVariantMap& serverCapabilities);
ResolvedVpnConnectPolicy resolveVpnConnectPolicy(const QString& platform, bool smartAwgAvailable,
                                                 runtime::RoutingMode routingMode,
                                                 VpnTransportMode requested);

// Revisions 1 .. 0x3FFFFFFF, then 1 again; never 0.
class VpnPreferenceRevisionBus {
 public:
  static constexpr int kMaxRevision = 0x3FFFFFFF;
  VpnPreferenceRevisionBus() = default;
  // A bus whose last revision was `revision` (tests of the wrap).
  explicit VpnPreferenceRevisionBus(int revision) : revision_(revision) {}
  int revision() const { return revision_; }
  void publish();
  BroadcastStream<int>& stream() { return stream_; }
  void dispose() { stream_.close(); }

 private:
  int revision_ = 0;
  BroadcastStream<int> stream_;
};

extern const Provider<std::shared_ptr<VpnPreferenceRevisionBus>> vpnPreferenceRevisionBusProvider;
extern const StreamProvider<int> vpnPreferenceRevisionStreamProvider;
void publishVpnPreferenceRevision(const Ref& ref);

}  // namespace qm::client::vpn
