#pragma once
// The account route page's screen object: the QML page hands it the item it
// is shown in, and its calls run the route's operations over that item (the
// devices sheet, the plan checkout, the device configurations) or hand the
// page's notices to the messenger. Kept apart from the commerce flags, whose
// headers the meta-object compiler cannot read.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QQuickItem;

namespace qm::client::account {

// The route page's screen object: the QML page hands it the item it is
// shown in, and its calls run the route's operations over that item.
class AccountRouteObject final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* hostItem READ hostItem WRITE setHostItem NOTIFY hostItemChanged)
  Q_PROPERTY(int unreadNewsCount READ unreadNewsCount NOTIFY unreadNewsCountChanged)

 public:
  struct Operations {
    std::function<void(QQuickItem* context, bool deviceLimitMode)> openDevices;
    std::function<void(QQuickItem* context)> renew;
    std::function<void(QQuickItem* context)> noSubscriptionHandoff;
    std::function<void(QQuickItem* context)> openNativeConfigs;
    std::function<void(QQuickItem* context)> openNews;
    std::function<void(const QString& text)> showNotice;
  };

  explicit AccountRouteObject(Operations operations, QObject* parent = nullptr);

  QObject* hostItem() const;
  void setHostItem(QObject* item);

  Q_INVOKABLE void openDevices(bool deviceLimitMode);
  Q_INVOKABLE void renew();
  // The no-subscription card's action and "Restore access".
  Q_INVOKABLE void noSubscriptionHandoff();
  Q_INVOKABLE void openNativeConfigs();
  Q_INVOKABLE void openNews();
  // The inbox's unread notices, beside the news entry.
  int unreadNewsCount() const { return unreadNewsCount_; }
  void setUnreadNewsCount(int count);
  // A short notice of the page (copy confirmations) for the messenger.
  Q_INVOKABLE void showNotice(const QString& text);

 signals:
  void hostItemChanged();
  void unreadNewsCountChanged();

 private:
  Operations ops_;
  int unreadNewsCount_ = 0;
  QPointer<QQuickItem> host_;
};

}  // namespace qm::client::account
