// The server catalogue reply: the servers the signed-in account may use.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <nlohmann/json_fwd.hpp>

namespace qm::client::network {

// Capability names are kept in received order of first appearance.
struct CapabilityEntry {
  QString name;
  bool enabled = false;
};

class ClientCatalogServer {
 public:
  // server: a checked object. Raises FormatException.
  static ClientCatalogServer fromJson(const nlohmann::ordered_json& server);

  const QString& id() const noexcept { return id_; }
  const QString& displayName() const noexcept { return displayName_; }
  const QString& countryCode() const noexcept { return countryCode_; }
  const QString& city() const noexcept { return city_; }
  std::optional<std::int64_t> latencyHintMs() const noexcept { return latencyHintMs_; }
  std::optional<std::int64_t> loadPercent() const noexcept { return loadPercent_; }
  std::optional<std::int64_t> availableSlots() const noexcept { return availableSlots_; }
  std::optional<std::int64_t> capacityRemainingPercent() const noexcept {
    return capacityRemainingPercent_;
  }
  const std::optional<QString>& healthStatus() const noexcept { return healthStatus_; }
  const QStringList& protocols() const noexcept { return protocols_; }
  const std::optional<QString>& recommendedProtocol() const noexcept {
    return recommendedProtocol_;
  }
  // Normalised capability names (trimmed, lower case) to their flags, in
  // order of first appearance; a later repeat replaced the earlier value.
  const QList<CapabilityEntry>& capabilities() const noexcept { return capabilities_; }
  std::optional<bool> capability(const QString& name) const;

 private:
  QString id_;
  QString displayName_;
  QString countryCode_;
  QString city_;
  std::optional<std::int64_t> latencyHintMs_;
  std::optional<std::int64_t> loadPercent_;
  std::optional<std::int64_t> availableSlots_;
  std::optional<std::int64_t> capacityRemainingPercent_;
  std::optional<QString> healthStatus_;
  QStringList protocols_;
  std::optional<QString> recommendedProtocol_;
  QList<CapabilityEntry> capabilities_;
};

class ClientCatalogResponse {
 public:
  static constexpr int kMaxServers = 2048;

  // The 304 form: the backend confirmed the caller's cached catalogue.
  static ClientCatalogResponse notModified(std::optional<QString> etag);

  // reply: the decoded body of a 200 reply; etag: the reply header's entity
  // tag after normalizeOptionalSingleLineValue, or none. A header tag wins
  // and the body's is then not looked at. Raises FormatException.
  static ClientCatalogResponse fromJson(const nlohmann::ordered_json& reply,
                                        const std::optional<QString>& etag);

  int statusCode() const noexcept { return statusCode_; }
  const std::optional<QString>& etag() const noexcept { return etag_; }
  const QList<ClientCatalogServer>& servers() const noexcept { return servers_; }

 private:
  int statusCode_ = 200;
  std::optional<QString> etag_;
  QList<ClientCatalogServer> servers_;
};

// The catalogue's own readers.
QString readCatalogString(const nlohmann::ordered_json& json, std::string_view key,
                          bool allowEmpty = false, qsizetype maxLength = 256);
QStringList readStringList(const nlohmann::ordered_json& json);
QList<CapabilityEntry> readBoolMap(const nlohmann::ordered_json& json);
std::optional<QString> readOptionalSingleLineStringAny(const nlohmann::ordered_json& json);

}  // namespace qm::client::network
