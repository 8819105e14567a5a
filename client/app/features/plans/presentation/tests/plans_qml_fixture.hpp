#pragma once
// What the plan sheets' Qt Quick Tests script: a real plan change
// controller over a scripted control plane and an open commerce authority,
// and picker models over scripted catalogues.

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

#include "client/core/scheduler.hpp"

namespace qm::client::network::testing {
class FakeControlPlaneClient;
}

namespace qm::client::plans {
class ClientPlanChangeNotifier;
}

namespace qm::client::plans::testing {

class PlansQmlFixture final : public QObject {
  Q_OBJECT

 public:
  PlansQmlFixture();
  ~PlansQmlFixture() override;

  // Forgets everything scripted, sent and made: each test starts afresh.
  Q_INVOKABLE void reset();
  // A new plan change sheet model for `planId` ("en" or "ru"), owned by the
  // fixture until the next call; the controller and its memory are new too.
  Q_INVOKABLE QObject* makeChangeSheet(const QString& planId, const QString& language);
  // The next quote request answers with one quote for `target`: "immediate"
  // charging `amountToday`, or "scheduled".
  Q_INVOKABLE void scriptQuote(const QString& target, const QString& kind, int amountToday);
  // The next quote request fails as a transport failure.
  Q_INVOKABLE void scriptQuoteFailure();
  // The next execute answers: "executed", "stale" (plan_change_quote_stale),
  // "transport" (no reply) or "forbidden".
  Q_INVOKABLE void scriptExecute(const QString& outcome);
  // The idempotency keys of every execute sent, in order.
  Q_INVOKABLE QStringList sentKeys() const;

  // A picker model in RUB for "en" or "ru": with a trial offer or not, over
  // a catalogue ("catalog": 30 and 90 days for 3 devices and a solo plan,
  // "empty": no paid offer, "error": a failed fetch).
  Q_INVOKABLE QObject* makePicker(const QString& catalog, bool withTrial, const QString& language,
                                  const QString& currentPlan);
  Q_INVOKABLE int retries() const { return retries_; }

 private:
  VirtualScheduler clock_;
  std::shared_ptr<network::testing::FakeControlPlaneClient> backend_;
  std::shared_ptr<ClientPlanChangeNotifier> notifier_;
  std::unique_ptr<QObject> sheet_;
  std::unique_ptr<QObject> picker_;
  int quotes_ = 0;
  int retries_ = 0;
};

}  // namespace qm::client::plans::testing
