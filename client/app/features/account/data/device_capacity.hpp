#pragma once
// The account's devices and their places, and the add-on packages that buy
// more places. Every call runs under a DeviceCapacityAction that pins it to
// the signed-in session it began with: when the person signs out, another
// account signs in or the session's principal changes while a call is on its
// way, the call ends in SessionOperationCancelled instead of acting on, or
// reporting to, the wrong session.
//
// A device takes a place when its access token is refreshed while one is
// free, so claiming a place, and "promoting" after a release or a purchase,
// are both an access refresh.
//
// Single UI thread, no locks: operations may run side by side, and each is
// abandoned once the session it began with is no longer current.

#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/core/network/subscription_wire_records.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/core/provider.hpp"

namespace qm::client::network {
class ControlPlaneClient;
}

namespace qm::client::account {

using subscription::DeviceAddonPackage;
using subscription::DeviceAddonPurchaseResult;
using subscription::DeviceAddonQuote;
using subscription::DeviceReleaseResult;
using subscription::DevicesSnapshot;

// One operation's pin to its session. `id` is a fresh random UUID (version
// 4) and doubles as the operation's idempotency key.
struct DeviceCapacityAction {
  QString id;
  QString sessionId;
  QString clientDeviceId;
  std::uint64_t generation = 0;  // the principal generation at the start
};

// Kept by the devices sheet between attempts, so a retry reuses the key.
struct DeviceReleaseAction {
  QString deviceRef;
  DeviceCapacityAction capacityAction;
};
struct DeviceAddonPurchaseAction {
  QString packageCode;
  QString currencyCode;
  DeviceCapacityAction capacityAction;
};

class DeviceCapacitySession {
 public:
  struct Functions {
    // The session controller's current state, or none (synchronous).
    std::function<std::optional<session::SessionState>()> current;
    // The current session, refreshed first when its token is near expiry.
    std::function<QCoro::Task<std::optional<session::SessionState>>()> resolve;
    // The session repository's principal generation (synchronous).
    std::function<std::uint64_t()> generation;
    // Waits for a running session operation, then refreshes the access token.
    std::function<QCoro::Task<session::SessionState>()> refreshAccess;
  };

  explicit DeviceCapacitySession(Functions functions);

  // SessionExpiredException ("No signed-in capacity session") unless the
  // current state is authenticated with a session id and a client device id.
  DeviceCapacityAction beginAction() const;
  // SessionOperationCancelled unless the action's session is still current.
  void checkCurrent(const DeviceCapacityAction& action) const;
  // The resolved session's access token; SessionExpiredException ("No access
  // token") when it has none.
  QCoro::Task<QString> accessToken(DeviceCapacityAction action) const;
  // An access refresh for the action's session.
  QCoro::Task<void> promote(DeviceCapacityAction action) const;

 private:
  Functions f_;
};

class DevicesRepository {
 public:
  DevicesRepository(std::shared_ptr<network::ControlPlaneClient> client,
                    std::shared_ptr<const DeviceCapacitySession> session);

  // A 401 is repaired once by an access refresh and a second request.
  QCoro::Task<DevicesSnapshot> load() const;
  DeviceReleaseAction beginRelease(const QString& deviceRef) const;
  // Promotes after a release the backend confirmed.
  QCoro::Task<DeviceReleaseResult> release(DeviceReleaseAction action) const;
  QCoro::Task<void> claimFreePlace() const;

 private:
  std::shared_ptr<network::ControlPlaneClient> client_;
  std::shared_ptr<const DeviceCapacitySession> session_;
};

class DeviceAddonRepository {
 public:
  using Log = std::function<void(const QString&)>;

  // `log` takes the debug lines (the diagnostic log when empty).
  DeviceAddonRepository(std::shared_ptr<network::ControlPlaneClient> client,
                        std::shared_ptr<const DeviceCapacitySession> session, Log log = {});

  // A 401 is repaired once by an access refresh and a second request.
  QCoro::Task<QList<DeviceAddonPackage>> packages() const;
  QCoro::Task<DeviceAddonQuote> quote(QString currencyCode, QString packageCode) const;
  DeviceAddonPurchaseAction beginPurchase(const QString& currencyCode,
                                          const QString& packageCode) const;
  // Promotes after a confirmed purchase; a failed promotion of a session
  // that is still current is only logged, since the purchase succeeded.
  QCoro::Task<DeviceAddonPurchaseResult> purchase(DeviceAddonPurchaseAction action) const;

 private:
  std::shared_ptr<network::ControlPlaneClient> client_;
  std::shared_ptr<const DeviceCapacitySession> session_;
  Log log_;
};

extern const Provider<std::shared_ptr<const DeviceCapacitySession>> deviceCapacitySessionProvider;
extern const Provider<std::shared_ptr<DevicesRepository>> devicesRepositoryProvider;
extern const Provider<std::shared_ptr<DeviceAddonRepository>> deviceAddonRepositoryProvider;
// None (and no call) unless the session is loaded and authenticated; a
// failed load is not retried by itself.
extern const AsyncProvider<std::optional<DevicesSnapshot>> devicesProvider;
// Empty (and no call) unless the session is loaded and authenticated.
extern const AsyncProvider<QList<DeviceAddonPackage>> deviceAddonPackagesProvider;

}  // namespace qm::client::account
