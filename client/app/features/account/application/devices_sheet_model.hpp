#pragma once
// The devices sheet's state and actions: the account's devices and places
// as the sheet shows them, freeing another device's place, buying one more
// place from the balance, and taking a free place for this device when it is
// held back by the device limit. One action runs at a time (`busy`); the
// release and purchase in progress are kept between attempts so that a retry
// reuses their idempotency keys, and dropped when the backend rejects them.
// Failures never leave the sheet: they become its message.

#include <QList>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "client/app/features/account/data/device_capacity.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::account {

using subscription::Device;
using subscription::DeviceAddonPrice;

// What the sheet does outside itself: the providers and repositories of the
// account's devices, and the two confirmation dialogs.
struct DevicesSheetOperations {
  // Refreshes the devices and gives their new value (none: not loaded).
  std::function<QCoro::Task<std::optional<DevicesSnapshot>>()> reloadDevices;
  std::function<void()> invalidateDevices;
  std::function<void()> invalidatePackages;
  std::function<QCoro::Task<void>()> claimFreePlace;
  std::function<DeviceReleaseAction(const QString& deviceRef)> beginRelease;
  std::function<QCoro::Task<DeviceReleaseResult>(DeviceReleaseAction)> release;
  std::function<QCoro::Task<DeviceAddonQuote>(QString currencyCode, QString packageCode)> quote;
  std::function<DeviceAddonPurchaseAction(const QString& currencyCode, const QString& packageCode)>
      beginPurchase;
  std::function<QCoro::Task<DeviceAddonPurchaseResult>(DeviceAddonPurchaseAction)> purchase;
  // The release dialog, listing the device's other apps; true for "Free up".
  std::function<QCoro::Task<bool>(QStringList otherApps)> confirmRelease;
  // The add-on dialog with the quoted price; true for "Add".
  std::function<QCoro::Task<bool>(QString price)> confirmAddon;
};

struct DeviceAddonOffer {
  DeviceAddonPackage package;
  DeviceAddonPrice price;
};

// The first single-place package (in the backend's order) with an available
// priced currency: the preferred currency, else RUB, else any.
std::optional<DeviceAddonOffer> cheapestDeviceAddonOffer(
    const QList<DeviceAddonPackage>& packages, const std::optional<QString>& preferredCurrency);

// "Now", "12 min ago", "3 hr ago", "4 d ago", else the medium date.
QString formatDeviceLastSeen(bool russian, const QLocale& locale, UtcMicros time, UtcMicros now);

// The device's own name, else a name for its class.
QString deviceDisplayName(bool russian, const Device& device);

// Labels of the apps other than this product's.
QStringList deviceOtherApps(const Device& device);

// App labels (when telling) and the last-seen time, joined by " · ";
// empty for none.
QString deviceSubtitle(bool russian, const QLocale& locale, const Device& device, UtcMicros now);

// True when the snapshot gives this device a place.
bool devicesSnapshotHasPlace(const std::optional<DevicesSnapshot>& snapshot);

// Made with make_shared: a running action holds the model itself.
class DevicesSheetModel : public std::enable_shared_from_this<DevicesSheetModel> {
 public:
  DevicesSheetModel(DevicesSheetOperations operations, bool deviceLimitMode, bool russian);

  void setListener(std::function<void()> listener) { listener_ = std::move(listener); }

  // The providers' values as they change.
  void setDevices(std::optional<DevicesSnapshot> devices);
  void setPackages(QList<DeviceAddonPackage> packages);
  void setPreferredCurrency(std::optional<QString> currency);
  // The sheet went away: running actions end without touching its state.
  void close();

  bool deviceLimitMode() const { return deviceLimitMode_; }
  bool isShown() const { return shown_; }
  bool busy() const { return busy_; }
  const std::optional<QString>& message() const { return message_; }
  const std::optional<QString>& releasingDeviceRef() const { return releasingDeviceRef_; }
  const std::optional<DeviceReleaseAction>& pendingRelease() const { return pendingRelease_; }
  const std::optional<DeviceAddonPurchaseAction>& pendingPurchase() const {
    return pendingPurchase_;
  }
  const std::optional<DevicesSnapshot>& devices() const { return devices_; }
  bool hasPlace() const { return devicesSnapshotHasPlace(devices_); }
  std::optional<DeviceAddonOffer> cheapestOffer() const;

  QCoro::Task<void> retryLoad();
  QCoro::Task<void> connectHere();
  QCoro::Task<void> release(Device device);
  QCoro::Task<void> addPlace(DeviceAddonPackage package, DeviceAddonPrice price);

 private:
  using Action = std::function<QCoro::Task<void>(std::shared_ptr<DevicesSheetModel>)>;
  using ErrorText = std::function<QString(std::exception_ptr)>;
  static QCoro::Task<void> retryLoadIn(std::shared_ptr<DevicesSheetModel> self);
  static QCoro::Task<void> run(std::shared_ptr<DevicesSheetModel> self, Action action,
                               ErrorText errorText);
  static QCoro::Task<void> releaseIn(std::shared_ptr<DevicesSheetModel> self, Device device);
  static QCoro::Task<void> releaseStep(std::shared_ptr<DevicesSheetModel> self, QString deviceRef);
  static QCoro::Task<void> addPlaceStep(std::shared_ptr<DevicesSheetModel> self,
                                        DeviceAddonPackage package, DeviceAddonPrice price);
  QString text(const char16_t* en, const char16_t* ru) const;
  void notify();

  DevicesSheetOperations ops_;
  bool deviceLimitMode_;
  bool russian_;
  bool shown_ = true;
  bool busy_ = false;
  std::optional<QString> message_;
  std::optional<QString> releasingDeviceRef_;
  std::optional<DeviceReleaseAction> pendingRelease_;
  std::optional<DeviceAddonPurchaseAction> pendingPurchase_;
  std::optional<DevicesSnapshot> devices_;
  QList<DeviceAddonPackage> packages_;
  std::optional<QString> preferredCurrency_;
  std::function<void()> listener_;
};

}  // namespace qm::client::account
