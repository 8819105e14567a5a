#include "client/app/features/subscription/account_watch.hpp"

#include "client/app/features/subscription/subscription_wire_records.hpp"

namespace qm::client::subscription {

namespace {

class IdleSubscriptionRefreshScheduler final : public SubscriptionRefreshScheduler {
 public:
  QCoro::Task<void> refreshIfDue(QString, QString, QString, bool, std::chrono::seconds) override {
    co_return;
  }
};

}  // namespace

const Provider<std::shared_ptr<AccountRepository>> accountRepositoryProvider{
    "accountRepositoryProvider", [](Ref) { return std::make_shared<AccountRepository>(); }};

const Provider<std::shared_ptr<SubscriptionRepository>> subscriptionRepositoryProvider{
    "subscriptionRepositoryProvider",
    [](Ref) { return std::make_shared<SubscriptionRepository>(); }};

const AsyncProvider<std::optional<ClientReferral>> clientReferralProvider{
    "clientReferralProvider",
    [](Ref) -> QCoro::Task<std::optional<ClientReferral>> { co_return std::nullopt; }};

const Provider<std::shared_ptr<SubscriptionRefreshScheduler>> subscriptionRefreshSchedulerProvider{
    "subscriptionRefreshSchedulerProvider",
    [](Ref) -> std::shared_ptr<SubscriptionRefreshScheduler> {
      return std::make_shared<IdleSubscriptionRefreshScheduler>();
    }};

}  // namespace qm::client::subscription
