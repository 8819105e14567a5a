#include "client/app/features/catalog/domain/vpn_catalog_snapshot.hpp"

#include <algorithm>
#include <initializer_list>

#include <QHash>
#include <QSet>
#include <nlohmann/json.hpp>

#include "client/app/core/network/catalog_records.hpp"
#include "client/app/core/network/json_reading.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::catalog {
namespace {

using Json = nlohmann::ordered_json;

// The names locations sort by, the same in every interface language.
QString countryDisplayName(const QString& code) {
  static const std::pair<const char16_t*, const char16_t*> kNames[] = {
      {u"LV", u"Латвия"}, {u"DE", u"Германия"},  {u"NL", u"Нидерланды"}, {u"RU", u"Россия"},
      {u"PL", u"Польша"}, {u"FI", u"Финляндия"}, {u"US", u"США"},        {u"GB", u"Великобритания"},
  };
  for (const auto& [known, name] : kNames) {
    if (code == QStringView(known)) return QString::fromUtf16(name);
  }
  return code;
}

void keepLowest(std::optional<std::int64_t>& best, const std::optional<std::int64_t>& value) {
  if (value && (!best || *value < *best)) best = value;
}

bool hasActiveFlag(const vpn::VpnCapabilityMap& capabilities,
                   std::initializer_list<const char16_t*> names) {
  for (const auto& [name, enabled] : capabilities) {
    if (!enabled) continue;
    const QString key = trimUnicode(name).toLower();
    for (const char16_t* n : names) {
      if (key == QStringView(n)) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<QString> normalizeVpnCountryCode(QStringView code) {
  QString normalized = trimUnicode(code).toUpper();
  if (normalized.isEmpty() || utf16Length(normalized) > 16 || network::hasLineBreak(normalized)) {
    return std::nullopt;
  }
  return normalized;
}

QString toString(VpnLocationStatus status) {
  switch (status) {
    case VpnLocationStatus::available:
      return QStringLiteral("VpnLocationStatus.available");
    case VpnLocationStatus::degraded:
      return QStringLiteral("VpnLocationStatus.degraded");
    case VpnLocationStatus::unavailable:
      break;
  }
  return QStringLiteral("VpnLocationStatus.unavailable");
}

bool VpnCatalogLocation::supportsStreaming() const {
  return hasActiveFlag(capabilities_, {u"streaming", u"media", u"netflix"});
}
bool VpnCatalogLocation::supportsGaming() const {
  return hasActiveFlag(capabilities_, {u"gaming", u"low_latency"});
}
bool VpnCatalogLocation::supportsIpv6() const {
  return hasActiveFlag(capabilities_, {u"ipv6", u"ip_v6"});
}
bool VpnCatalogLocation::supportsAi() const {
  return hasActiveFlag(capabilities_, {u"ai", u"chatgpt", u"llm"});
}

QStringList VpnCatalogLocation::activeCapabilityBadges() const {
  QStringList badges;
  if (supportsStreaming()) badges.append(QStringLiteral("Streaming"));
  if (supportsGaming()) badges.append(QStringLiteral("Gaming"));
  if (supportsIpv6()) badges.append(QStringLiteral("IPv6"));
  if (supportsAi()) badges.append(QStringLiteral("AI"));
  return badges;
}

VpnCatalogSnapshot VpnCatalogSnapshot::fromClient(const network::ClientCatalogResponse& response) {
  VpnCatalogSnapshot snapshot;
  snapshot.servers.reserve(response.servers().size());
  for (const network::ClientCatalogServer& server : response.servers()) {
    snapshot.servers.append(VpnCatalogServer(server));
  }
  return snapshot;
}

VpnCatalogSnapshot VpnCatalogSnapshot::fromJson(const Json& json) {
  const Json& root = network::readObjectMap(json, QStringLiteral("cached catalog"));
  if (!root.is_object()) network::raiseFormat(QStringLiteral("cached catalog must be an object"));
  const Json* list = network::member(root, "servers");
  if (list == nullptr || !list->is_array()) {
    network::raiseFormat(QStringLiteral("servers is required"));
  }
  if (list->size() > static_cast<std::size_t>(kMaxCatalogServers)) {
    network::raiseFormat(QStringLiteral("cached catalog has too many servers"));
  }
  VpnCatalogSnapshot snapshot;
  snapshot.servers.reserve(static_cast<qsizetype>(list->size()));
  QSet<QString> seen;
  for (const Json& entry : *list) {
    if (!entry.is_object()) network::raiseFormat(QStringLiteral("server must be an object"));
    VpnCatalogServer server =
        VpnCatalogServer::fromJson(network::readObjectMap(entry, QStringLiteral("server")));
    if (seen.contains(server.id())) {
      network::raiseFormat(QStringLiteral("duplicate cached server id: ") + server.id());
    }
    seen.insert(server.id());
    snapshot.servers.append(std::move(server));
  }
  return snapshot;
}

Json VpnCatalogSnapshot::toJson() const {
  Json list = Json::array();
  for (const VpnCatalogServer& server : servers) list.push_back(server.toJson());
  Json out = Json::object();
  out["servers"] = std::move(list);
  return out;
}

QList<VpnCatalogLocation> VpnCatalogSnapshot::locations() const {
  // Countries in the order their first server appears.
  QList<QString> codes;
  QList<QList<const VpnCatalogServer*>> groups;
  QHash<QString, qsizetype> groupOf;
  for (const VpnCatalogServer& server : servers) {
    const auto code = normalizeVpnCountryCode(server.countryCode());
    if (!code) continue;
    auto it = groupOf.constFind(*code);
    if (it == groupOf.cend()) {
      it = groupOf.insert(*code, codes.size());
      codes.append(*code);
      groups.append(QList<const VpnCatalogServer*>{});
    }
    groups[*it].append(&server);
  }

  QList<VpnCatalogLocation> out;
  out.reserve(codes.size());
  for (qsizetype i = 0; i < codes.size(); ++i) {
    const auto& group = groups[i];
    QList<const VpnCatalogServer*> selectable;
    bool limited = false;
    for (const VpnCatalogServer* s : group) {
      if (!s->isLocationSelectable()) continue;
      selectable.append(s);
      limited = limited || s->signalsLimitedLocation();
    }
    const auto& basis = selectable.isEmpty() ? group : selectable;

    VpnCatalogLocation location;
    location.countryCode_ = codes[i];
    location.displayName_ = countryDisplayName(codes[i]);
    location.serverCount_ = static_cast<int>(group.size());
    location.selectableServerCount_ = static_cast<int>(selectable.size());
    QSet<QString> seenCities;
    // Position of each flag in the union; a server may carry many flags.
    QHash<QString, qsizetype> flagIndex;
    for (const VpnCatalogServer* s : basis) {
      const QString city = trimUnicode(s->city());
      if (!city.isEmpty() && !seenCities.contains(city)) {
        seenCities.insert(city);
        location.cities_.append(city);
      }
      keepLowest(location.bestLoadPercent_, s->loadPercent());
      keepLowest(location.bestLatencyMs_, s->latencyHintMs());
      for (const auto& flag : s->capabilities()) {
        const auto it = flagIndex.constFind(flag.first);
        if (it == flagIndex.cend()) {
          flagIndex.insert(flag.first, location.capabilities_.size());
          location.capabilities_.append(flag);
        } else if (flag.second) {
          location.capabilities_[*it].second = true;
        }
      }
    }
    std::sort(location.cities_.begin(), location.cities_.end());
    if (selectable.isEmpty()) {
      location.status_ = VpnLocationStatus::unavailable;
    } else if (limited || selectable.size() < group.size()) {
      location.status_ = VpnLocationStatus::degraded;
    } else {
      location.status_ = VpnLocationStatus::available;
    }
    out.append(std::move(location));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const VpnCatalogLocation& a, const VpnCatalogLocation& b) {
                     return a.displayName() < b.displayName();
                   });
  return out;
}

std::optional<VpnCatalogLocation> VpnCatalogSnapshot::locationForCountryCode(
    QStringView code) const {
  const auto normalized = normalizeVpnCountryCode(code);
  if (!normalized) return std::nullopt;
  for (VpnCatalogLocation& location : locations()) {
    if (location.countryCode().toUpper() == *normalized) return std::move(location);
  }
  return std::nullopt;
}

}  // namespace qm::client::catalog
