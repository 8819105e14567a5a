/*
 * Defines an account repository that starts with no entries and a referral that settles at once
 * with none; neither reads another provider.
 */
#include "client/app/features/subscription/account_watch.hpp"

#include "client/app/features/subscription/subscription_wire_records.hpp"

namespace qm::client::subscription {

const Provider<std::shared_ptr<AccountRepository>> accountRepositoryProvider{
    "accountRepositoryProvider", [](Ref) { return std::make_shared<AccountRepository>(); }};

const AsyncProvider<std::optional<ClientReferral>> clientReferralProvider{
    "clientReferralProvider",
    [](Ref) -> QCoro::Task<std::optional<ClientReferral>> { co_return std::nullopt; }};

}  // namespace qm::client::subscription
