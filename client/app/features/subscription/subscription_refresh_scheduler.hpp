#pragma once
// The subscription refresh as the connect gate sees it, until the account
// subsystem fills it: the subscription snapshot of one session, refreshed
// from the backend's account reply unless a cached one is young enough.

#include <QString>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <QCoro/QCoroTask>

#include "client/app/features/subscription/subscription_snapshot.hpp"
#include "client/core/async.hpp"
#include "client/core/provider.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::network {
class ControlPlaneClient;
}

namespace qm::client::subscription {

struct SubscriptionRefreshResult {
  SubscriptionSnapshot snapshot;
};

class SubscriptionRefreshScheduler {
 public:
  virtual ~SubscriptionRefreshScheduler() = default;
  virtual QCoro::Task<SubscriptionRefreshResult> refreshIfDue(
      QString accessToken, QString sessionId, QString reason, bool force = false,
      std::chrono::seconds ttl = std::chrono::seconds{900}) = 0;
};

// Over the backend's account reply; concurrent identical calls share one
// request, and a snapshot of the same session younger than the time to live
// is answered again.
class ControlPlaneSubscriptionRefreshScheduler final : public SubscriptionRefreshScheduler {
 public:
  ControlPlaneSubscriptionRefreshScheduler(std::shared_ptr<network::ControlPlaneClient> client,
                                           Scheduler& clock);
  QCoro::Task<SubscriptionRefreshResult> refreshIfDue(QString accessToken, QString sessionId,
                                                      QString reason, bool force,
                                                      std::chrono::seconds ttl) override;

 private:
  QCoro::Task<SubscriptionRefreshResult> fetch(QString accessToken, QString sessionId);

  std::shared_ptr<network::ControlPlaneClient> client_;
  Scheduler* clock_;
  std::optional<std::pair<QString, std::pair<UtcInstant, SubscriptionSnapshot>>> cached_;
  std::map<QString, SharedResult<SubscriptionRefreshResult>> inFlight_;
  // Held only here: a refresh still out when the scheduler is destroyed sees
  // it expire.
  std::shared_ptr<const int> life_ = std::make_shared<const int>(0);
};

extern const Provider<std::shared_ptr<SubscriptionRefreshScheduler>>
    subscriptionRefreshSchedulerProvider;

}  // namespace qm::client::subscription
