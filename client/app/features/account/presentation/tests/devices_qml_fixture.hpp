#pragma once
// What the devices sheet's Qt Quick Tests script: the sheet's real object
// and state over scripted device operations (releases and add-on purchases
// answered one call at a time, their idempotency keys recorded).

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace qm::client::account::testing {

struct DevicesScript;

class DevicesQmlFixture final : public QObject {
  Q_OBJECT

 public:
  DevicesQmlFixture();
  ~DevicesQmlFixture() override;

  // Forgets every sheet, script and key: each test starts afresh.
  Q_INVOKABLE void reset();
  // A new sheet object ("en" or "ru"), owned by the fixture until the next
  // call, over the devices of `scenario`: "full" (3 of 3, this device not
  // among them), "free" (2 of 3, a place free), "none" (not loaded) or
  // "empty" (no devices, unlimited). A release the backend confirms reloads
  // the list as "free".
  Q_INVOKABLE QObject* makeSheet(const QString& scenario, bool deviceLimitMode,
                                 const QString& language, bool withChangePlan);
  // The next release answers: "released", "pending" (accepted, not done
  // yet) or an HTTP status ("503", "409").
  Q_INVOKABLE void scriptRelease(const QString& outcome);
  // The next purchase answers: "purchased", "funds" (402 with the
  // lower-case insufficient_funds code in its body) or an HTTP status.
  Q_INVOKABLE void scriptPurchase(const QString& outcome);
  // Idempotency keys of every release and purchase sent, in order.
  Q_INVOKABLE QStringList releaseKeys() const;
  Q_INVOKABLE QStringList purchaseKeys() const;
  Q_INVOKABLE int claims() const;

 private:
  std::shared_ptr<DevicesScript> script_;
  std::unique_ptr<QObject> sheet_;
};

}  // namespace qm::client::account::testing
