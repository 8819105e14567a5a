/*
 * Maps device inventory sources to their serialized names and back by scanning one shared table,
 * so a row added there serves both directions at once.
 */
#include "client/app/core/network/device_inventory_source.hpp"

#include <array>

namespace qm::client {

namespace {

struct SourceName {
  DeviceInventorySource source;
  const char* serialized;
};
constexpr std::array<SourceName, 3> kSources = {{
    {DeviceInventorySource::panelHardwareId, "REMNAWAVE_HWID"},
    {DeviceInventorySource::controlPlaneHistory, "CONTROL_PLANE_HISTORY"},
    {DeviceInventorySource::unavailable, "UNAVAILABLE"},
}};

}  // namespace

QString serializedName(DeviceInventorySource source) {
  for (const SourceName& s : kSources) {
    if (s.source == source) return QLatin1String(s.serialized);
  }
  // Reached only by a value without a table row; the null string is then the caller's one sign, as
  // nothing is thrown.
  return QString();
}

std::optional<DeviceInventorySource> deviceInventorySourceFromSerialized(
    const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  for (const SourceName& s : kSources) {
    if (*text == QLatin1String(s.serialized)) return s.source;
  }
  return std::nullopt;
}

}  // namespace qm::client
