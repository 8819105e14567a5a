#pragma once
// One server of the catalogue as the client keeps it: built from the
// backend's record, written to and read back from the vault cache under the
// same rules the backend reply met, and judged for whether a location may
// offer it.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "client/app/features/catalog/domain/vpn_capabilities.hpp"

namespace qm::client::network {
class ClientCatalogServer;
}

namespace qm::client::catalog {

class VpnCatalogServer {
 public:
  // Field for field from the backend's record, whose reader has applied the
  // same limits. Not explicit: a backend record stands for its server.
  VpnCatalogServer(
      const network::ClientCatalogServer& server);  // NOLINT(google-explicit-constructor)
  // server: a decoded object of the cache form. Raises FormatException at
  // the first field that breaks its rule.
  static VpnCatalogServer fromJson(const nlohmann::ordered_json& server);
  // The cache form: the twelve keys in their fixed order, absent values as
  // null.
  nlohmann::ordered_json toJson() const;

  const QString& id() const noexcept { return id_; }
  const QString& displayName() const noexcept { return displayName_; }
  // Trimmed and upper-cased.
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
  // Names trimmed and lower-cased, each once, in order of first appearance.
  const vpn::VpnCapabilityMap& capabilities() const noexcept { return capabilities_; }
  std::optional<bool> capability(const QString& name) const;

  // Whether a location may offer this server: not in a failing health state,
  // not blocked by a capability flag, with room left and a protocol.
  bool isLocationSelectable() const noexcept { return selectable_; }
  // Whether this server, though selectable, marks its location as limited
  // (a warning health state, few slots, little capacity, high load).
  bool signalsLimitedLocation() const noexcept { return limited_; }

  bool operator==(const VpnCatalogServer&) const = default;

 private:
  // The snapshot's cache text reader fills the fields directly.
  friend class VpnCatalogSnapshot;

  VpnCatalogServer() = default;
  // Judges the server once, when it is built: locations read the verdicts
  // of every server on each access.
  void classify();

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
  vpn::VpnCapabilityMap capabilities_;
  bool selectable_ = false;
  bool limited_ = false;
};

}  // namespace qm::client::catalog
