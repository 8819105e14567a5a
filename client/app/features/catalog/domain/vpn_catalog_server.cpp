/*
 * Builds a catalogue server from a backend record or from its cached JSON form, and writes that
 * form back. Both ways of building fill the fields first and call classify last, which derives the
 * selectable and limited verdicts from health, capability flags, free capacity, load and
 * protocols. The verdicts are not written by toJson, so reading the cache works them out afresh. A
 * field changed after classify would leave them stale.
 */
#include "client/app/features/catalog/domain/vpn_catalog_server.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/app/core/network/catalog_records.hpp"
#include "client/app/core/network/json_reading.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::catalog {
namespace {

using Json = nlohmann::ordered_json;

bool isAmong(const QString& value, std::initializer_list<std::u16string_view> members) {
  return std::any_of(members.begin(), members.end(),
                     [&](std::u16string_view m) { return value == QStringView(m); });
}

std::optional<QString> normalizedHealth(const std::optional<QString>& status) {
  if (!status) return std::nullopt;
  return trimUnicode(*status).toLower();
}

Json optionalInt(const std::optional<std::int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json optionalText(const std::optional<QString>& value) {
  return value ? Json(network::utf8(*value)) : Json(nullptr);
}

}  // namespace

VpnCatalogServer::VpnCatalogServer(const network::ClientCatalogServer& server)
    : id_(server.id()),
      displayName_(server.displayName()),
      countryCode_(server.countryCode()),
      city_(server.city()),
      latencyHintMs_(server.latencyHintMs()),
      loadPercent_(server.loadPercent()),
      availableSlots_(server.availableSlots()),
      capacityRemainingPercent_(server.capacityRemainingPercent()),
      healthStatus_(server.healthStatus()),
      protocols_(server.protocols()),
      recommendedProtocol_(server.recommendedProtocol()) {
  capabilities_.reserve(server.capabilities().size());
  for (const network::CapabilityEntry& entry : server.capabilities()) {
    capabilities_.append({entry.name, entry.enabled});
  }
  classify();
}

// The lengths and ranges here are repeated in CacheTextReader::server in vpn_catalog_snapshot.cpp.
// The two must change together: a looser limit there would let in cache text that this reader
// refuses.
VpnCatalogServer VpnCatalogServer::fromJson(const Json& server) {
  VpnCatalogServer s;
  s.id_ = network::readCatalogString(server, "id");
  s.displayName_ = network::readCatalogString(server, "display_name");
  s.countryCode_ = network::readCatalogString(server, "country_code", false, 16).toUpper();
  s.city_ = network::readCatalogString(server, "city", true);
  s.latencyHintMs_ = network::readOptionalRangedInt(server, "latency_hint_ms", 600000, 0);
  s.loadPercent_ = network::readOptionalRangedInt(server, "load_percent", 100, 0);
  s.availableSlots_ = network::readOptionalRangedInt(server, "available_slots", 1000000, 0);
  s.capacityRemainingPercent_ =
      network::readOptionalRangedInt(server, "capacity_remaining_percent", 100, 0);
  s.healthStatus_ = network::readOptionalSingleLineString(server, "health_status", 64);
  s.protocols_ = network::readStringList(server);
  s.recommendedProtocol_ =
      network::readOptionalSingleLineString(server, "recommended_protocol", 64);
  for (const network::CapabilityEntry& entry : network::readBoolMap(server)) {
    s.capabilities_.append({entry.name, entry.enabled});
  }
  s.classify();
  return s;
}

Json VpnCatalogServer::toJson() const {
  Json protocols = Json::array();
  for (const QString& p : protocols_) protocols.push_back(network::utf8(p));
  Json capabilities = Json::object();
  for (const auto& [name, enabled] : capabilities_) capabilities[network::utf8(name)] = enabled;
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // cache text.
  Json out = Json::object();
  out["id"] = network::utf8(id_);
  out["display_name"] = network::utf8(displayName_);
  out["country_code"] = network::utf8(countryCode_);
  out["city"] = network::utf8(city_);
  out["latency_hint_ms"] = optionalInt(latencyHintMs_);
  out["load_percent"] = optionalInt(loadPercent_);
  out["available_slots"] = optionalInt(availableSlots_);
  out["capacity_remaining_percent"] = optionalInt(capacityRemainingPercent_);
  out["health_status"] = optionalText(healthStatus_);
  out["protocols"] = std::move(protocols);
  out["recommended_protocol"] = optionalText(recommendedProtocol_);
  out["capabilities"] = std::move(capabilities);
  return out;
}

// Compares the name exactly, without trimming or lower-casing the argument, so "IPv6" does not
// find a stored "ipv6". A flag that is not listed gives no value, which is distinct from one that
// is listed and off.
std::optional<bool> VpnCatalogServer::capability(const QString& name) const {
  for (const auto& [key, enabled] : capabilities_) {
    if (key == name) return enabled;
  }
  return std::nullopt;
}

void VpnCatalogServer::classify() {
  const auto health = normalizedHealth(healthStatus_);
  // Absent numbers do not count against the server, but an empty protocol list does. Zero slots,
  // zero capacity left or a load of 100 is each enough to rule it out.
  selectable_ = !vpn::hasUnselectableHealthStatus(healthStatus_) &&
                !vpn::hasBlockingCapability(capabilities_) &&
                !(availableSlots_ && *availableSlots_ <= 0) &&
                !(capacityRemainingPercent_ && *capacityRemainingPercent_ <= 0) &&
                !(loadPercent_ && *loadPercent_ >= 100) && !protocols_.isEmpty();
  // A server ruled out above is not marked limited as well. Five slots, 20 percent capacity or a
  // load of 85 is each enough to limit it; 6 slots, 21 percent and a load of 84 with no warning
  // status leave it unlimited.
  limited_ = selectable_ && ((health && isAmong(*health, {u"degraded", u"limited", u"warning",
                                                          u"warmup", u"high_load"})) ||
                             (availableSlots_ && *availableSlots_ <= 5) ||
                             (capacityRemainingPercent_ && *capacityRemainingPercent_ <= 20) ||
                             (loadPercent_ && *loadPercent_ >= 85));
}

}  // namespace qm::client::catalog
