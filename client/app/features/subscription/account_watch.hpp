#pragma once
// What the account screen's route watches, as stand-ins until the account
// subsystem provides them: the cached and fresh account entries of one
// session and the person's referral (the subscription entries come from
// subscription_repository.hpp). The stand-in
// repositories only pass on what is published to them; nothing reaches the
// backend.

#include <QDateTime>
#include <QList>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "client/core/provider.hpp"

namespace qm::client::network {
struct ClientMeSnapshot;
struct ClientSubscription;
}  // namespace qm::client::network

namespace qm::client::subscription {

struct ClientReferral;

struct AccountCacheEntry {
  std::shared_ptr<const network::ClientMeSnapshot> account;
  bool fromCache = false;
};

// One stream of entries per session (access token, session id).
template <typename Entry>
class SessionEntryRepository {
 public:
  BroadcastStream<std::optional<Entry>> watch(const QString& accessToken,
                                              const QString& sessionId) {
    return streams_[{accessToken, sessionId}];
  }
  // Hands `entry` to the watchers of that session.
  void publish(const QString& accessToken, const QString& sessionId, std::optional<Entry> entry) {
    streams_[{accessToken, sessionId}].add(entry);
  }

 private:
  std::map<std::pair<QString, QString>, BroadcastStream<std::optional<Entry>>> streams_;
};

using AccountRepository = SessionEntryRepository<AccountCacheEntry>;

extern const Provider<std::shared_ptr<AccountRepository>> accountRepositoryProvider;

// The person's referral code and link, or none.
extern const AsyncProvider<std::optional<ClientReferral>> clientReferralProvider;

}  // namespace qm::client::subscription
