/*
 * Reads the server catalogue strictly: a required member that is missing, or a value that breaks
 * its rule, raises and the whole reply is refused, so a caller gets a complete catalogue or none.
 * The response reader walks the list, hands each object to the server reader, and that one relies
 * on the small readers above it for text, protocols and flags. Names that are compared later are
 * normalised while being read, so duplicates and lookups work on one spelling.
 */
#include "client/app/core/network/catalog_records.hpp"

#include <algorithm>

#include <QHash>
#include <QSet>
#include <nlohmann/json.hpp>

#include "client/app/core/network/json_reading.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::network {

QString readCatalogString(const Json& json, std::string_view key, bool allowEmpty,
                          qsizetype maxLength) {
  // allowEmpty excuses blank text but not a missing member: a city of "" is accepted, a reply
  // without a city is refused.
  const Json* v = member(json, key);
  if (v == nullptr || !v->is_string()) raiseFormat(qs(key) + QStringLiteral(" is required"));
  const QString raw = qs(v->get_ref<const std::string&>());
  const QString trimmed = trimUnicode(raw);
  if (trimmed.isEmpty() && !allowEmpty) raiseFormat(qs(key) + QStringLiteral(" is required"));
  // The line-break test runs on the value as received: a name that ends in a
  // line feed is refused, not silently trimmed.
  if (utf16Length(trimmed) > maxLength || hasLineBreak(raw)) {
    raiseFormat(qs(key) + QStringLiteral(" contains an invalid value"));
  }
  return trimmed;
}

QStringList readStringList(const Json& json) {
  const Json* v = member(json, "protocols");
  if (v == nullptr || !v->is_array()) raiseFormat(QStringLiteral("protocols is required"));
  // The limit counts items as received, before repeats are dropped, so nine copies of one protocol
  // are refused.
  if (v->empty() || v->size() > 8) raiseFormat(QStringLiteral("protocols must contain 1..8 items"));
  QStringList out;
  for (const Json& item : *v) {
    if (!item.is_string()) raiseFormat(QStringLiteral("protocols must contain strings"));
    const QString value = trimUnicode(qs(item.get_ref<const std::string&>())).toLower();
    // The checks run on the trimmed, lower-case value, so the 64 limit does not count surrounding
    // blanks.
    if (value.isEmpty() || utf16Length(value) > 64 || hasLineBreak(value)) {
      raiseFormat(QStringLiteral("protocols contains an invalid value"));
    }
    // Repeats are dropped after normalising, keeping first-seen order: "VLESS" followed by " vless
    // " leaves one "vless". With at most 8 items a plain scan is enough.
    if (!out.contains(value)) out.push_back(value);
  }
  return out;
}

QList<CapabilityEntry> readBoolMap(const Json& json) {
  const Json* v = member(json, "capabilities");
  if (isAbsent(v)) return {};
  if (!v->is_object()) raiseFormat(QStringLiteral("capabilities must be an object"));
  QList<CapabilityEntry> out;
  // Position of each name in `out`: a reply may carry tens of thousands of
  // flags, and a scan per flag would make reading it quadratic.
  QHash<QString, qsizetype> indexOf;
  for (const auto& [key, value] : v->items()) {
    const QString trimmed = trimUnicode(qs(key));
    const QString name = trimmed.toLower();
    if (trimmed.isEmpty() || utf16Length(name) > 64 || hasLineBreak(name)) {
      raiseFormat(QStringLiteral("capabilities contains an invalid key"));
    }
    if (!value.is_boolean())
      raiseFormat(QStringLiteral("capabilities contains non-boolean values"));
    const bool enabled = value.get<bool>();
    const auto it = indexOf.constFind(name);
    if (it != indexOf.cend()) {
      // A repeat overwrites the flag in place, so the entry keeps its first position: {"UDP":
      // true, "tcp": false, " udp ": false} gives udp false, then tcp false.
      out[*it].enabled = enabled;
    } else {
      // The size is taken before the push, which makes it the index the new entry is about to get;
      // swapping these two lines would put each index one too high. An index also stays valid when
      // the list grows and moves its entries.
      indexOf.insert(name, out.size());
      out.push_back({name, enabled});
    }
  }
  return out;
}

std::optional<QString> readOptionalSingleLineStringAny(const Json& json) {
  // "health_status" wins; "status" is read when the first gives none.
  if (auto v = readOptionalSingleLineString(json, "health_status", 64)) return v;
  return readOptionalSingleLineString(json, "status", 64);
}

std::optional<bool> ClientCatalogServer::capability(const QString& name) const {
  // The match is exact and stored names are trimmed and lower case, so the caller must pass that
  // form. None means the server did not state the flag, which differs from a stated false.
  for (const CapabilityEntry& e : capabilities_) {
    if (e.name == name) return e.enabled;
  }
  return std::nullopt;
}

ClientCatalogServer ClientCatalogServer::fromJson(const Json& server) {
  ClientCatalogServer s;
  // The reads run in this order and the first fault raises, so a record with several faults
  // reports the earliest one here.
  s.protocols_ = readStringList(server);
  s.id_ = readCatalogString(server, "id");
  s.displayName_ = readCatalogString(server, "display_name");
  // The 16 limit is checked on the received spelling, before upper-casing.
  s.countryCode_ = readCatalogString(server, "country_code", false, 16).toUpper();
  s.city_ = readCatalogString(server, "city", true);
  s.latencyHintMs_ = readOptionalRangedInt(server, "latency_hint_ms", 600000, 0);
  s.loadPercent_ = readOptionalRangedInt(server, "load_percent", 100, 0);
  s.availableSlots_ = readOptionalRangedInt(server, "available_slots", 1000000, 0);
  s.capacityRemainingPercent_ = readOptionalRangedInt(server, "capacity_remaining_percent", 100, 0);
  s.healthStatus_ = readOptionalSingleLineStringAny(server);
  s.recommendedProtocol_ = readOptionalSingleLineString(server, "recommended_protocol", 64);
  s.capabilities_ = readBoolMap(server);
  return s;
}

ClientCatalogResponse ClientCatalogResponse::notModified(std::optional<QString> etag) {
  ClientCatalogResponse r;
  // The server list stays empty here, so callers must look at the status before taking it for an
  // empty catalogue.
  r.statusCode_ = 304;
  r.etag_ = std::move(etag);
  return r;
}

ClientCatalogResponse ClientCatalogResponse::fromJson(const Json& reply,
                                                      const std::optional<QString>& etag) {
  const Json* list = member(reply, "servers");
  if (list == nullptr || !list->is_array()) raiseFormat(QStringLiteral("servers is required"));
  // Checked before any entry is read, so an oversized list costs no parsing: 2048 entries pass,
  // 2049 are refused. An empty list is accepted.
  if (list->size() > static_cast<std::size_t>(kMaxServers)) {
    raiseFormat(QStringLiteral("servers exceeds maximum catalog size"));
  }
  ClientCatalogResponse r;
  QSet<QString> seen;
  r.servers_.reserve(static_cast<qsizetype>(list->size()));
  for (const Json& entry : *list) {
    if (!entry.is_object()) raiseFormat(QStringLiteral("servers must contain JSON objects"));
    ClientCatalogServer server =
        ClientCatalogServer::fromJson(readObjectMap(entry, QStringLiteral("server")));
    // Ids are compared after trimming, so "a" and " a " collide. The id must be tested and
    // recorded before the server is moved into the list below.
    if (seen.contains(server.id())) {
      raiseFormat(QStringLiteral("duplicate catalog server id: ") + server.id());
    }
    seen.insert(server.id());
    r.servers_.push_back(std::move(server));
  }
  r.etag_ = etag ? etag : readOptionalSingleLineString(reply, "etag", 512);
  parseDateTime(member(reply, "updated_at"));
  return r;
}

}  // namespace qm::client::network
