#pragma once
// The one entry through which the client checks whether the subscription
// still allows connecting: a caller names its session, a source label and a
// freshness budget; the session-bound cache answers while it is young
// enough and grants access, the backend otherwise, and the cache again
// (unverified) when the backend cannot be reached. Identical concurrent
// calls share one run, and the last check is kept as a status record.

#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/core/network/subscription_snapshot.hpp"
#include "client/app/features/subscription/domain/subscription_refresh_status.hpp"
#include "client/core/async.hpp"
#include "client/core/provider.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::subscription {

class SubscriptionRepository;

class SubscriptionRefreshScheduler {
 public:
  virtual ~SubscriptionRefreshScheduler() = default;
  // Fails only when the backend fails and the session has no readable
  // cache entry, or when the vault cannot be read.
  virtual QCoro::Task<SubscriptionRefreshResult> refreshIfDue(
      QString accessToken, QString sessionId, QString source, bool force = false,
      std::chrono::seconds ttl = std::chrono::seconds{900}) = 0;
  // The last check; while a refresh runs, a copy marked in flight.
  virtual SubscriptionRefreshStatus status() const { return {}; }
};

// The running refresh and what it was asked.
struct SubscriptionRefreshInFlight {
  QString accessToken;
  QString sessionId;
  std::chrono::seconds ttl{};
  bool force = false;
  SharedResult<SubscriptionRefreshResult> pending;
  std::uint64_t run = 0;

  bool matches(const QString& token, const QString& session, std::chrono::seconds budget,
               bool forced) const {
    return accessToken == token && sessionId == session && ttl == budget && force == forced;
  }
};

class ControlPlaneSubscriptionRefreshScheduler final : public SubscriptionRefreshScheduler {
 public:
  ControlPlaneSubscriptionRefreshScheduler(std::shared_ptr<SubscriptionRepository> repository,
                                           Scheduler& clock);
  QCoro::Task<SubscriptionRefreshResult> refreshIfDue(QString accessToken, QString sessionId,
                                                      QString source, bool force,
                                                      std::chrono::seconds ttl) override;
  SubscriptionRefreshStatus status() const override;

 private:
  QCoro::Task<SubscriptionRefreshResult> refreshUncoalesced(QString accessToken, QString sessionId,
                                                            QString source, bool force,
                                                            std::chrono::seconds ttl,
                                                            std::uint64_t run);

  std::shared_ptr<SubscriptionRepository> repository_;
  Scheduler* clock_;
  SubscriptionRefreshStatus status_;
  std::optional<SubscriptionRefreshInFlight> inFlight_;
  std::uint64_t lastRun_ = 0;
  // Held only here: a refresh still out when the scheduler is destroyed sees
  // it expire.
  std::shared_ptr<const int> life_ = std::make_shared<const int>(0);
};

extern const Provider<std::shared_ptr<SubscriptionRefreshScheduler>>
    subscriptionRefreshSchedulerProvider;

}  // namespace qm::client::subscription
