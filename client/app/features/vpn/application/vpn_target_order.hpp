#pragma once
// The ordered connect targets of a managed connect: which server, over which
// tunnel protocol and transport, with which routing mode. Servers that cannot
// take a connection are left out, the list is scoped to the saved country,
// sorted best-first, xhttp rescue variants follow their Reality base, and the
// automatic preference interleaves the two transports. Pure: raises
// CustomerConnectFailureException when nothing can be connected.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "client/app/core/product/customer_connect_failure.hpp"
#include "client/app/core/runtime/routing_config.hpp"
#include "client/app/features/preferences/domain/vpn_connect_policy.hpp"

namespace qm::client::catalog {
class VpnCatalogServer;
}

namespace qm::client::vpn {

// One catalogue server as candidate selection reads it: the connect road's
// own record, built from the catalogue's (catalog::VpnCatalogServer), whose
// capability values may be any JSON value (bool, text, number, null), kept in
// the catalogue's order.
struct VpnCatalogServer {
  QString id;
  QString displayName;
  QString countryCode;
  std::optional<std::int64_t> latencyHintMs;
  std::optional<std::int64_t> loadPercent;
  std::optional<std::int64_t> availableSlots;
  std::optional<std::int64_t> capacityRemainingPercent;
  std::optional<QString> healthStatus;
  QStringList protocols;
  std::optional<QString> recommendedProtocol;
  std::vector<std::pair<QString, QVariant>> capabilities;

  static VpnCatalogServer fromRecord(const catalog::VpnCatalogServer& server);
};

// The saved selection the targets are scoped to.
struct VpnTargetSelection {
  std::optional<QString> countryCode;
  std::optional<QString> serverId;
  VpnProtocolPreference preference = VpnProtocolPreference::automatic;
};

struct ResolvedVpnConnectTarget {
  QString serverId;
  QString protocol;  // "xray.reality" or "amneziawg"
  std::optional<QString> transportRescue;
  QString countryCode;
  runtime::RoutingMode routingMode = runtime::RoutingMode::fullTunnel;
  VpnTransportMode transportMode = VpnTransportMode::stable;
  std::optional<QString> selectionCountryCode;
  std::optional<QString> selectionServerId;

  bool operator==(const ResolvedVpnConnectTarget& o) const {
    return serverId == o.serverId && protocol == o.protocol &&
           transportRescue == o.transportRescue && countryCode == o.countryCode &&
           static_cast<int>(routingMode) == static_cast<int>(o.routingMode) &&
           transportMode == o.transportMode && selectionCountryCode == o.selectionCountryCode &&
           selectionServerId == o.selectionServerId;
  }
};

// The catalogue has no servers: "No VPN servers available".
class NoVpnServersAvailableException : public product_truth::CustomerConnectFailureException {
 public:
  NoVpnServersAvailableException();
};

struct ResolveVpnConnectOptions {
  bool allowXhttpRescue = false;
  // What the host can run; none when it could not be read (the tunnel
  // service did not answer). Abilities unknown drop no server and change no
  // routing mode: the server's own capabilities decide, and the connect
  // meets the host, which tells then.
  std::optional<std::set<QString>> nativeRuntimeCapabilities = std::set<QString>{};
  std::optional<VpnTransportMode> transportModeOverride;
  // Told, once each, of every server left out and why (a line for the
  // client log): with a chosen country only that country's servers, and
  // that the choice fell back to the global best; none: nothing is told.
  std::function<void(const QString&)> noteSkipped;
};

// Never empty.
QList<ResolvedVpnConnectTarget> resolveVpnConnectCandidates(
    const QList<VpnCatalogServer>& catalogue, const QString& platform,
    runtime::RoutingMode routingMode, const VpnTargetSelection& selection,
    const ResolveVpnConnectOptions& options = {});

// A rescue variant right after each Reality base whose server offers it,
// only where rescue is allowed and the platform supports it.
QList<ResolvedVpnConnectTarget> addXhttpRescueCandidates(
    const QList<ResolvedVpnConnectTarget>& targets, const QList<VpnCatalogServer>& catalogue,
    const QString& platform, bool allowXhttpRescue);

// The two transports interleaved, each base followed by its rescue
// variants, the first target of the other transport moved to second place.
QList<ResolvedVpnConnectTarget> orderAutomaticVpnCandidates(
    const QList<ResolvedVpnConnectTarget>& targets);

}  // namespace qm::client::vpn
