#pragma once
// The server catalogue of the signed-in account as one value, and the
// per-country view of it that every location screen shows.

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "client/app/features/catalog/domain/vpn_catalog_server.hpp"
#include "client/core/client_error.hpp"

namespace qm::client::network {
class ClientCatalogResponse;
}

namespace qm::client::catalog {

// A catalogue or selection operation that a newer one has overtaken; callers
// drop its result without telling the person.
class VpnCatalogOperationCancelled : public ClientException {
 public:
  VpnCatalogOperationCancelled()
      : ClientException(QStringLiteral("Catalog operation superseded")) {}
  QString typeName() const override { return QStringLiteral("VpnCatalogOperationCancelled"); }
};

// The most servers a catalogue holds, from the backend or from the cache.
inline constexpr qsizetype kMaxCatalogServers = 2048;

// A country code trimmed and upper-cased; none unless it then has 1 to 16
// characters and no line break.
std::optional<QString> normalizeVpnCountryCode(QStringView code);

enum class VpnLocationStatus { available, degraded, unavailable };

// A location can be chosen exactly when its status is available or degraded.
constexpr bool isSelectable(VpnLocationStatus status) noexcept {
  return status != VpnLocationStatus::unavailable;
}
// "VpnLocationStatus.available" and so on.
QString toString(VpnLocationStatus status);

// One country of the catalogue. Its statistics come from the basis: the
// selectable servers when there is one, else every server of the country.
class VpnCatalogLocation {
 public:
  const QString& countryCode() const noexcept { return countryCode_; }
  // The name locations sort and are searched by.
  const QString& displayName() const noexcept { return displayName_; }
  int serverCount() const noexcept { return serverCount_; }
  int cityCount() const noexcept { return static_cast<int>(cities_.size()); }
  // Distinct non-empty cities of the basis, in code-unit order.
  const QStringList& cities() const noexcept { return cities_; }
  int selectableServerCount() const noexcept { return selectableServerCount_; }
  VpnLocationStatus status() const noexcept { return status_; }
  std::optional<std::int64_t> bestLoadPercent() const noexcept { return bestLoadPercent_; }
  std::optional<std::int64_t> bestLatencyMs() const noexcept { return bestLatencyMs_; }
  // The union of the basis servers' flags: on when any of them has it on.
  const vpn::VpnCapabilityMap& capabilities() const noexcept { return capabilities_; }

  bool supportsStreaming() const;
  bool supportsGaming() const;
  bool supportsIpv6() const;
  bool supportsAi() const;
  // "Streaming", "Gaming", "IPv6", "AI": those whose test holds, in that order.
  QStringList activeCapabilityBadges() const;

 private:
  friend class VpnCatalogSnapshot;

  QString countryCode_;
  QString displayName_;
  int serverCount_ = 0;
  QStringList cities_;
  int selectableServerCount_ = 0;
  VpnLocationStatus status_ = VpnLocationStatus::unavailable;
  std::optional<std::int64_t> bestLoadPercent_;
  std::optional<std::int64_t> bestLatencyMs_;
  vpn::VpnCapabilityMap capabilities_;
};

// The servers in the backend's order, each id once. A value: copies are
// independent, and the catalogue code never changes one after building it.
class VpnCatalogSnapshot {
 public:
  QList<VpnCatalogServer> servers;

  static VpnCatalogSnapshot fromClient(const network::ClientCatalogResponse& response);
  // snapshot: the decoded cache object. Raises FormatException: "servers is
  // required", "cached catalog has too many servers", "server must be an
  // object", "duplicate cached server id: <id>", or a field rule's text.
  static VpnCatalogSnapshot fromJson(const nlohmann::ordered_json& snapshot);
  // The cache text decoded and read: the same snapshot and the same errors as
  // fromJson over the client's ordered decoding of the text, a JSON syntax
  // error raising FormatException with the decoder's message.
  static VpnCatalogSnapshot fromCacheText(std::string_view text);
  // {"servers": [...]}, each server in its cache form.
  nlohmann::ordered_json toJson() const;

  bool isUsable() const noexcept { return !servers.isEmpty(); }

  // One location per country, sorted by display name in code-unit order;
  // computed afresh on every call.
  QList<VpnCatalogLocation> locations() const;
  // The location of the normalised code, or none.
  std::optional<VpnCatalogLocation> locationForCountryCode(QStringView code) const;

  bool operator==(const VpnCatalogSnapshot&) const = default;
};

}  // namespace qm::client::catalog
