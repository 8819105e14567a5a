// The session's one subscription record: the cached snapshot of the signed-in
// session, read again when the session changes.

#include "client/app/features/subscription/application/canonical_subscription_snapshot.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "client/app/features/session/application/session_facts.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/subscription/data/subscription_repository.hpp"
#include "client/core/errors.hpp"

namespace qm::client::subscription {
namespace {

using session::SessionState;

// The session facts the subscription record follows.
struct SubscriptionSessionFacts {
  bool authenticated = false;
  QString sessionId;    // trimmed; empty unless authenticated
  QString accessToken;  // empty unless authenticated
  bool operator==(const SubscriptionSessionFacts&) const = default;
};

SubscriptionSessionFacts subscriptionFactsOf(const AsyncValue<SessionState>& value) {
  const SessionState* s = value.valueOrNull();
  if (!s || !s->isAuthenticated()) return {};
  return {true, s->sessionId.value_or(QString()).trimmed(), s->accessToken.value_or(QString())};
}

}  // namespace

const AsyncProvider<std::optional<SubscriptionSnapshot>> canonicalSubscriptionSnapshotProvider{
    "canonicalSubscriptionSnapshotProvider",
    [](Ref ref) -> QCoro::Task<std::optional<SubscriptionSnapshot>> {
      const auto facts = session::followSessionFacts(ref, canonicalSubscriptionSnapshotProvider,
                                                     subscriptionFactsOf);
      if (!facts.authenticated || facts.accessToken.isEmpty() || facts.sessionId.isEmpty()) {
        co_return std::nullopt;
      }
      // The first event settles this build's task; later ones replace the
      // value in place, so the record keeps flowing without a rebuild.
      struct Run {
        SharedResult<std::optional<SubscriptionSnapshot>> first;
        SubscriptionEntryStream::Listening listening;
        bool stopped = false;
      };
      auto run = std::make_shared<Run>();
      ProviderContainer* container = &ref.container();
      const auto publish = [run, container](AsyncValue<std::optional<SubscriptionSnapshot>> v) {
        if (run->stopped) return;
        if (!run->first.isCompleted()) {
          if (v.hasError()) {
            run->first.setException(v.error());
          } else {
            run->first.setValue(*v.valueOrNull());
          }
          return;
        }
        container->setState(canonicalSubscriptionSnapshotProvider, std::move(v));
      };
      auto repository = ref.watch(subscriptionRepositoryProvider);
      run->listening =
          repository->watch(facts.accessToken, facts.sessionId)
              .listen(
                  [publish](const SubscriptionCacheEntry& entry) {
                    publish(AsyncValue<std::optional<SubscriptionSnapshot>>::data(entry.snapshot));
                  },
                  [publish](std::exception_ptr error) {
                    publish(
                        AsyncValue<std::optional<SubscriptionSnapshot>>::error(std::move(error)));
                  });
      ref.onDispose([run] {
        run->stopped = true;
        run->listening.cancel();
        // No entry reaches an abandoned build any more: its waiters hear so
        // rather than wait for ever (and keep this body suspended).
        run->first.setException(std::make_exception_ptr(StateError(
            QStringLiteral("The subscription record was rebuilt before its first entry"))));
      });
      co_return co_await run->first.get();
    }};

}  // namespace qm::client::subscription
