#pragma once
// The rules by which a server's capability flags or health status take it
// out of the servers a connect or a location may use. The catalogue's
// location view and the connect targets both apply them, so a server the
// picker shows as unavailable is never tried by a connect, and the other way
// round.

#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace qm::client::vpn {

// Capability names to their on/off flags, in the catalogue's order.
using VpnCapabilityMap = QList<std::pair<QString, bool>>;

// True when some name, trimmed and lower-cased, is a flag that must be on
// ("accepting_new_clients", "accepts_new_clients", "capacity_available",
// "connectable", "enabled", "new_clients_allowed", "runtime_eligible",
// "selectable") and is off, or a flag that must be off ("blocked",
// "disabled", "draining", "hidden", "maintenance", "quarantined",
// "saturated", "suspended") and is on. False for an empty map.
bool hasBlockingCapability(const VpnCapabilityMap& capabilities);

// True when the status, trimmed and lower-cased, is one a server cannot take
// a connection in ("blocked", "critical", "disabled", "draining", "down",
// "error", "failed", "failure", "maintenance", "offline", "quarantined",
// "saturated", "unavailable", "unhealthy"). False for none.
bool hasUnselectableHealthStatus(const std::optional<QString>& status);

}  // namespace qm::client::vpn
