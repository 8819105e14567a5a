/*
 * Feeds session, subscription, catalogue, tunnel and update data through providers into one
 * customer state and its presentation. The subscription and catalogue providers take a few facts
 * from the session and are rebuilt when those facts change; the catalogue then yields the service
 * state, and canonicalCustomerStateProvider joins all the sources. Asynchronous work outlives the
 * provider body that starts it, so each build shares a stop flag with its callbacks and sets it on
 * disposal, which keeps an old build from publishing.
 */
#include "client/app/features/product_truth/customer_state_providers.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "client/app/core/platform/client_platform.hpp"
#include "client/app/features/catalog/data/vpn_catalog_repository.hpp"
#include "client/app/features/private_servers/private_server_repository.hpp"
#include "client/app/features/product_truth/product_contract_provider.hpp"
#include "client/app/features/session/session_state.hpp"
#include "client/app/features/settings/update_requirement_controller.hpp"
#include "client/app/features/subscription/subscription_repository.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::product_truth {
namespace {

using session::SessionState;
using subscription::SubscriptionSnapshot;

// The session facts the subscription record follows.
struct SubscriptionSessionFacts {
  bool authenticated = false;
  QString sessionId;    // trimmed; empty unless authenticated
  QString accessToken;  // empty unless authenticated
  // Decides whether a session change causes a rebuild, so a field added here also adds a reason to
  // fetch the record again.
  bool operator==(const SubscriptionSessionFacts&) const = default;
};

// A session still loading or failed without a value gives the same empty facts as a signed-out
// one. The session id is trimmed, the token is passed on as it is.
SubscriptionSessionFacts subscriptionFactsOf(const AsyncValue<SessionState>& value) {
  const SessionState* s = value.valueOrNull();
  if (!s || !s->isAuthenticated()) return {};
  return {true, s->sessionId.value_or(QString()).trimmed(), s->accessToken.value_or(QString())};
}

// The session facts the catalogue follows.
struct CatalogSessionFacts {
  bool canUseVpn = false;
  QString sessionId;    // trimmed
  QString accessToken;  // empty unless the session may use the VPN
  bool operator==(const CatalogSessionFacts&) const = default;
};

// The token is blanked while the VPN may not be used, so a token refresh in that time changes no
// fact and causes no rebuild. The session id is kept, so a new session still does.
CatalogSessionFacts catalogFactsOf(const AsyncValue<SessionState>& value) {
  const SessionState* s = value.valueOrNull();
  if (!s) return {};
  const bool canUseVpn = s->canUseVpn();
  return {canUseVpn, s->sessionId.value_or(QString()).trimmed(),
          canUseVpn ? s->accessToken.value_or(QString()) : QString()};
}

// The facts `select` takes from the session now. `self` is thrown away (and
// so rebuilt) when a later session value gives other facts, and only then:
// the provider reads the session rather than watching it.
template <typename Select>
auto followSessionFacts(const Ref& ref, const ProviderBase& self, Select select) {
  // The listener keeps references to the container and to self, so both must outlive it; the
  // callers pass providers defined at namespace scope.
  ProviderContainer& container = ref.container();
  const auto facts = select(ref.read(session::sessionControllerProvider));
  // Shared by the listener and the disposer. It limits one build to a single invalidation, even if
  // more session values arrive before the rebuild.
  auto done = std::make_shared<bool>(false);
  // Allocated before listening starts, so the disposer can hold the handle and close it later.
  auto listening = std::make_shared<ProviderSubscription>();
  *listening =
      container.listen(session::sessionControllerProvider,
                       [&container, &self, facts, done, select](
                           const AsyncValue<SessionState>*, const AsyncValue<SessionState>& next) {
                         // Compares with the facts of this build, not with the previous session
                         // value. If only some other session field changes, the facts stay equal
                         // and nothing happens.
                         if (*done || select(next) == facts) return;
                         *done = true;
                         container.invalidate(self);
                       });
  ref.onDispose([done, listening] {
    *done = true;
    listening->close();
  });
  return facts;
}

// Falls back to the system scheduler when the clock provider holds null.
Scheduler& schedulerOf(const Ref& ref) {
  Scheduler* clock = ref.read(clockProvider);
  return clock ? *clock : Scheduler::system();
}

// Reads the cache, then a catalogue no older than the limit, into `out`.
QCoro::Task<void> followCatalog(CustomerServiceCatalogSource source, QString accessToken,
                                BroadcastStream<std::optional<catalog::VpnCatalogSnapshot>> out,
                                std::shared_ptr<bool> stopped) {
  // All parameters are taken by value because the coroutine is detached: its frame must own them
  // after the posted callback that started it has ended.
  std::optional<catalog::VpnCatalogSnapshot> cached;
  try {
    cached = co_await source.readCache();
  } catch (...) {
    // An unreadable cache is no catalogue; the fetch decides.
  }
  // The provider may have been disposed of during any suspension, so the flag is read again after
  // each co_await and before anything is added.
  if (*stopped) co_return;
  // Sent before the fetch, so readers have a catalogue while the network call is still running.
  if (cached) out.add(cached);
  try {
    auto fresh = co_await source.fetchIfStale(accessToken, kCustomerServiceCatalogMaxAge);
    if (*stopped) co_return;
    // A fetch that returns the cached catalogue adds nothing, which spares the dependants a
    // pointless update. Without a cache the result is always sent.
    if (!cached || !(fresh == *cached)) out.add(std::move(fresh));
  } catch (...) {
    if (*stopped) co_return;
    // A failed fetch keeps the cached catalogue as the last value and ends the stream. With no
    // cache, a null is sent instead, so readers are not left waiting for a first value.
    if (cached) {
      out.close();
    } else {
      out.add(std::nullopt);
    }
  }
}

}  // namespace

// Gives null unless the session is authenticated with a token and a session id; otherwise it
// follows the repository's entries for that pair. One build can deliver many values: the first
// through its task, the rest through setState.
const AsyncProvider<std::optional<SubscriptionSnapshot>> canonicalSubscriptionSnapshotProvider{
    "canonicalSubscriptionSnapshotProvider",
    [](Ref ref) -> QCoro::Task<std::optional<SubscriptionSnapshot>> {
      const auto facts =
          followSessionFacts(ref, canonicalSubscriptionSnapshotProvider, subscriptionFactsOf);
      // Returns before the repository is touched, so an incomplete session opens no subscription.
      if (!facts.authenticated || facts.accessToken.isEmpty() || facts.sessionId.isEmpty()) {
        co_return std::nullopt;
      }
      // The first event settles this build's task; later ones replace the
      // value in place, so the record keeps flowing without a rebuild.
      struct Run {
        SharedResult<std::optional<SubscriptionSnapshot>> first;
        subscription::SubscriptionEntryStream::Listening listening;
        bool stopped = false;
      };
      // Shared because the stream callbacks and the disposer use it at times when this body is
      // suspended or already finished.
      auto run = std::make_shared<Run>();
      ProviderContainer* container = &ref.container();
      const auto publish = [run, container](AsyncValue<std::optional<SubscriptionSnapshot>> v) {
        if (run->stopped) return;
        if (!run->first.isCompleted()) {
          // An error as the first event fails the task. A later error replaces the provider's
          // value through setState, like any other event.
          if (v.hasError()) {
            run->first.setException(v.error());
          } else {
            // The inner value exists because an event without an error was built with data(); it
            // may still be an empty optional.
            run->first.setValue(*v.valueOrNull());
          }
          return;
        }
        container->setState(canonicalSubscriptionSnapshotProvider, std::move(v));
      };
      // Watched, unlike the session, so a new repository rebuilds the record.
      auto repository = ref.watch(subscription::subscriptionRepositoryProvider);
      run->listening =
          repository->watch(facts.accessToken, facts.sessionId)
              .listen(
                  [publish](const subscription::SubscriptionCacheEntry& entry) {
                    publish(AsyncValue<std::optional<SubscriptionSnapshot>>::data(entry.snapshot));
                  },
                  [publish](std::exception_ptr error) {
                    publish(
                        AsyncValue<std::optional<SubscriptionSnapshot>>::error(std::move(error)));
                  });
      // Registered before the co_await below. Otherwise a rebuild while waiting for the first
      // entry would find no disposer, and the subscription would stay open.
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

// Narrows the repository to the two calls followCatalog makes. Each function captures the
// repository by copy and so does not depend on this body still running.
const Provider<CustomerServiceCatalogSource> customerServiceCatalogSourceProvider{
    "customerServiceCatalogSourceProvider", [](Ref ref) {
      auto repository = ref.watch(catalog::vpnCatalogRepositoryProvider);
      return CustomerServiceCatalogSource{[repository]() { return repository->readCache(); },
                                          [repository](QString token, std::chrono::seconds ttl) {
                                            return repository->fetchIfStale(std::move(token), ttl);
                                          }};
    }};

const StreamProvider<std::optional<catalog::VpnCatalogSnapshot>> customerServiceCatalogProvider{
    "customerServiceCatalogProvider", [](Ref ref) {
      const auto facts = followSessionFacts(ref, customerServiceCatalogProvider, catalogFactsOf);
      // The callbacks below hold copies of this stream and add to them; those values reach the
      // provider through the copy that is returned.
      BroadcastStream<std::optional<catalog::VpnCatalogSnapshot>> out;
      auto stopped = std::make_shared<bool>(false);
      // Values start on the next turn: the provider attaches to the stream
      // only once this body has returned it.
      TimerHandle start;
      if (facts.canUseVpn && !facts.accessToken.isEmpty()) {
        // The source is read, not watched, so replacing it does not restart a running catalogue
        // build.
        start = schedulerOf(ref).post(
            [source = ref.read(customerServiceCatalogSourceProvider), token = facts.accessToken,
             out, stopped] { detach(followCatalog(source, token, out, stopped)); });
      } else {
        // A session without VPN use still gets one explicit null, so the provider settles on "no
        // catalogue" and does not stay loading.
        start = schedulerOf(ref).post([out, stopped]() mutable {
          if (!*stopped) out.add(std::nullopt);
        });
      }
      // Both steps are needed: cancel stops a start that has not run yet, and the flag stops a
      // followCatalog that is already under way.
      ref.onDispose([stopped, start] {
        *stopped = true;
        start.cancel();
      });
      return out;
    }};

const Provider<CustomerServiceState> customerServiceStateProvider{
    "customerServiceStateProvider", [](Ref ref) {
      const auto catalog = ref.watch(customerServiceCatalogProvider);
      const auto* value = catalog.valueOrNull();
      // Loading, failed without a value and an explicit null all become a null pointer, which the
      // mapping treats as normal service.
      return customerServiceStateFromCatalog(value && *value ? &**value : nullptr);
    }};

const Provider<CanonicalCustomerState> canonicalCustomerStateProvider{
    "canonicalCustomerStateProvider", [](Ref ref) {
      const auto session = ref.watch(session::sessionControllerProvider);
      const auto subscription = ref.watch(canonicalSubscriptionSnapshotProvider);
      const auto update = ref.watch(settings::updateRequirementStateProvider);
      const auto tunnel = ref.watch(vpn::tunnelControllerProvider);
      const auto& contract = ref.watch(compiledClientProductContractProvider);
      const auto& platformLabel = ref.watch(platform::clientPlatformProvider);
      const auto service = ref.watch(customerServiceStateProvider);
      const auto privateServer = ref.watch(private_servers::selectedPrivateServerProvider);

      // The inputs hold raw pointers into the local values above. They are valid until this body
      // returns, so the inputs must not be stored or passed to later work.
      CanonicalCustomerInputs in;
      in.platformLabel = platformLabel;
      // A selection that is still loading counts as none, as does a loaded but empty one.
      in.privateServerSelected =
          privateServer.valueOrNull() && privateServer.valueOrNull()->has_value();
      in.contract = contract ? &*contract : nullptr;
      in.serviceState = service;
      in.session = session.valueOrNull();
      in.sessionLoading = session.isLoading();
      const auto* snapshot = subscription.valueOrNull();
      // Unwraps two layers, the async value and the optional inside it. The error and loading
      // flags below let the access rule tell why the pointer is null.
      in.subscription = snapshot && *snapshot ? &**snapshot : nullptr;
      in.subscriptionError = subscription.hasError();
      in.subscriptionLoading = subscription.isLoading();
      in.tunnelSnapshot = tunnel.valueOrNull();
      in.updateRequirement = update.valueOrNull();
      return canonicalCustomerStateFromAuthoritativeInputs(in);
    }};

const Provider<CanonicalCustomerPresentation> canonicalCustomerPresentationProvider{
    "canonicalCustomerPresentationProvider", [](Ref ref) {
      return resolveCanonicalCustomerPresentation(ref.watch(canonicalCustomerStateProvider));
    }};

}  // namespace qm::client::product_truth
