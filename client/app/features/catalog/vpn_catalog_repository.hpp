#pragma once
// The server catalogue as the tunnel controller's gates use it, until the
// catalogue subsystem fills it: the catalogue of the current session fetched
// when older than a maximum age, and the saved selection, kept in memory.

#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/core/network/catalog_records.hpp"
#include "client/app/features/catalog/domain/vpn_catalog_snapshot.hpp"
#include "client/core/errors.hpp"
#include "client/core/provider.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::network {
class ControlPlaneClient;
}

namespace qm::client::catalog {

struct VpnSelection {
  std::optional<QString> countryCode{};
  std::optional<QString> serverId{};
  // The protocol preference's storage name ("automatic", "stable", "fast");
  // none reads as automatic.
  std::optional<QString> protocolPreference{};
};

class VpnCatalogRepository {
 public:
  virtual ~VpnCatalogRepository() = default;
  virtual QCoro::Task<VpnCatalogSnapshot> fetchForCurrentSession(std::chrono::seconds maxAge) = 0;
  virtual QCoro::Task<VpnSelection> restoreSelection() = 0;
  virtual QCoro::Task<void> persistConnectionLocation(std::optional<QString> countryCode,
                                                      std::optional<QString> serverId) = 0;
  // A check that throws VpnCatalogOperationCancelled once the signed-in
  // session differs from the one at capture. The base has no session to
  // compare and never throws.
  virtual std::function<void()> captureSessionGuard() {
    return [] {};
  }
  // Runs the guard and, when exactly one cached server has the id, adds its
  // country to the recent locations, running the guard again first. The
  // base keeps no recent locations and only runs the guard.
  virtual QCoro::Task<void> recordConnectedLocation(QString serverId, std::function<void()> guard);
};

// Over the control-plane client with the access token of the current
// session; the selection lives only in memory.
class ControlPlaneVpnCatalogRepository final : public VpnCatalogRepository {
 public:
  ControlPlaneVpnCatalogRepository(Ref ref, std::shared_ptr<network::ControlPlaneClient> client);
  QCoro::Task<VpnCatalogSnapshot> fetchForCurrentSession(std::chrono::seconds maxAge) override;
  QCoro::Task<VpnSelection> restoreSelection() override;
  QCoro::Task<void> persistConnectionLocation(std::optional<QString> countryCode,
                                              std::optional<QString> serverId) override;
  std::function<void()> captureSessionGuard() override;
  QCoro::Task<void> recordConnectedLocation(QString serverId, std::function<void()> guard) override;
  // Country codes, the most recent first.
  const QList<QString>& recentLocations() const { return recentLocations_; }

 private:
  Ref ref_;
  std::shared_ptr<network::ControlPlaneClient> client_;
  std::optional<QString> cachedSessionId_;
  std::optional<QString> etag_;
  std::optional<UtcInstant> fetchedAt_;
  VpnCatalogSnapshot cached_;
  VpnSelection selection_;
  QList<QString> recentLocations_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

extern const Provider<std::shared_ptr<VpnCatalogRepository>> vpnCatalogRepositoryProvider;

}  // namespace qm::client::catalog
