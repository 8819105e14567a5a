#pragma once
// The devices sheet: the account's devices and their places in a modal
// bottom sheet, where a person frees the place of another device, buys one
// more place from the balance, or (held back by the device limit) takes a
// free place for this device. The account page, the home screen's device
// limit recovery and the settings screen open it through showDevicesSheet.

#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "client/app/features/account/application/devices_sheet_model.hpp"
#include "client/core/async.hpp"

class QQuickItem;

namespace qm::client {
class ProviderContainer;
}

namespace qm::client::account {

// Opens the sheet over the whole window of `context` through the
// container's modal presenter and completes when it closes. `deviceLimitMode`
// is true when the caller's customer state is the device limit: the sheet
// then offers "Connect this device" once this device has a place, and closes
// itself when the subscription says it can connect. `onChangePlan`, when
// given, adds "Change plan", which closes the sheet and then calls it.
QCoro::Task<void> showDevicesSheet(QQuickItem* context, ProviderContainer& container,
                                   bool deviceLimitMode, std::function<void()> onChangePlan);
// Without "Change plan".
QCoro::Task<void> showDevicesSheet(QQuickItem* context, ProviderContainer& container,
                                   bool deviceLimitMode);

// The glyph of a device row's badge by the device's class (trimmed, any
// case): a phone, a desktop, a laptop, a generic computer, a router, or the
// "other devices" mark.
QString deviceIconName(const Device& device);

// The sheet's screen object over its state: labels, rows and the two
// confirmation dialogs, which the sheet's QML shows in place.
class DevicesSheetObject final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool russian READ russian CONSTANT)
  Q_PROPERTY(bool deviceLimitMode READ deviceLimitMode CONSTANT)
  Q_PROPERTY(bool canChangePlan READ canChangePlan CONSTANT)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool hasSnapshot READ hasSnapshot NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(QString countLabel READ countLabel NOTIFY changed)
  Q_PROPERTY(bool showHint READ showHint NOTIFY changed)
  Q_PROPERTY(bool showConnectHere READ showConnectHere NOTIFY changed)
  Q_PROPERTY(QVariantList devices READ devices NOTIFY changed)
  Q_PROPERTY(QString addonPrice READ addonPrice NOTIFY changed)
  Q_PROPERTY(QString dialog READ dialog NOTIFY changed)
  Q_PROPERTY(QString dialogBody READ dialogBody NOTIFY changed)

 public:
  // `now` gives the time the rows' last-seen texts count from.
  DevicesSheetObject(bool deviceLimitMode, bool russian, bool canChangePlan,
                     std::function<UtcMicros()> now, QObject* parent = nullptr);
  ~DevicesSheetObject() override;

  // The state's operations, with the two dialogs answered by this object.
  DevicesSheetOperations withDialogs(DevicesSheetOperations operations);
  void setModel(std::shared_ptr<DevicesSheetModel> model);
  const std::shared_ptr<DevicesSheetModel>& model() const { return model_; }
  // The session or the device list is loading.
  void setLoading(bool loading);

  bool russian() const { return russian_; }
  bool deviceLimitMode() const { return deviceLimitMode_; }
  bool canChangePlan() const { return canChangePlan_; }
  bool busy() const;
  bool loading() const { return loading_; }
  bool hasSnapshot() const;
  QString message() const;
  QString countLabel() const;
  bool showHint() const;
  bool showConnectHere() const;
  QVariantList devices() const;
  QString addonPrice() const;
  // "" without a dialog, else "release" or "addon".
  QString dialog() const { return dialog_; }
  QString dialogBody() const { return dialogBody_; }

  Q_INVOKABLE void retry();
  Q_INVOKABLE void connectHere();
  Q_INVOKABLE void release(const QString& deviceRef);
  Q_INVOKABLE void addPlace();
  // The shown dialog's answer: true for "Free up" or "Add".
  Q_INVOKABLE void answerDialog(bool yes);
  // "Change plan": the sheet closes with "changePlan".
  Q_INVOKABLE void changePlan();
  // The sheet closes (auto-close, or taken down): running actions end
  // without touching its state, a shown dialog answers no.
  void close(const QVariant& result = QVariant());

 signals:
  void changed();
  void closeRequested(const QVariant& result);

 private:
  static QCoro::Task<bool> ask(QPointer<DevicesSheetObject> self, QString kind, QString body);
  QString text(const char16_t* en, const char16_t* ru) const;

  bool deviceLimitMode_;
  bool russian_;
  bool canChangePlan_;
  std::function<UtcMicros()> now_;
  std::shared_ptr<DevicesSheetModel> model_;
  bool loading_ = false;
  bool closed_ = false;
  QString dialog_;
  QString dialogBody_;
  std::optional<SharedResult<bool>> answer_;
};

}  // namespace qm::client::account
