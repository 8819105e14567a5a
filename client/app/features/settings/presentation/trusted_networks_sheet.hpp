#pragma once
// The trusted networks sheet's model: the policy and the current network as
// plain values for the view, and the network trust controller's actions,
// each answered with an operation whose finished(ok) signal ends it. While
// the model lives it listens to the physical network, which keeps it sampled
// every 5 seconds.

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariant>

#include <QCoro/QCoroTask>

#include "client/core/provider.hpp"

class QQuickItem;

namespace qm::client::settings {

class TrustedNetworksOperation final : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
 signals:
  void finished(bool ok);
};

class TrustedNetworksSheetModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool policyLoaded READ policyLoaded NOTIFY changed)
  Q_PROPERTY(QStringList autoConnectOn READ autoConnectOn NOTIFY changed)
  Q_PROPERTY(QVariantList trusted READ trusted NOTIFY changed)
  Q_PROPERTY(QVariant network READ network NOTIFY changed)

 public:
  explicit TrustedNetworksSheetModel(ProviderContainer& container, QObject* parent = nullptr);
  ~TrustedNetworksSheetModel() override;

  bool policyLoaded() const;
  QStringList autoConnectOn() const;
  // {id, label} per trusted network, in list order.
  QVariantList trusted() const;
  // None until read; else {available, type, label, canTrust, notVerified, trusted}.
  QVariant network() const;

  Q_INVOKABLE QObject* setAutoConnectOn(const QStringList& types);
  Q_INVOKABLE QObject* trustCurrentNetwork();
  Q_INVOKABLE QObject* untrustCurrentNetwork();
  Q_INVOKABLE QObject* untrust(const QString& id);

 signals:
  void changed();

 private:
  QObject* start(QCoro::Task<void> task);

  ProviderContainer* container_;
  ProviderSubscription policySubscription_;
  ProviderSubscription networkSubscription_;
};

// Shows the sheet over `context`'s window; completes when it closes.
QCoro::Task<void> showTrustedNetworksSheet(ProviderContainer& container, QQuickItem* context);

}  // namespace qm::client::settings
