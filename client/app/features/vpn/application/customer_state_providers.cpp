/*
 * Builds the customer's state through a chain of providers. Session facts decide whether a
 * catalogue is fetched, the catalogue becomes a service state, and that is joined with session,
 * subscription, update, tunnel, contract, platform and private server values into one canonical
 * state, from which the presentation is resolved. Each link watches the ones before it, so a
 * change upstream is carried down. Only the catalogue stream does asynchronous work here; it
 * shares a stop flag with its disposal, so an outdated fetch adds nothing.
 */
#include "client/app/features/vpn/application/customer_state_providers.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/product/product_contract_provider.hpp"
#include "client/app/features/catalog/data/vpn_catalog_repository.hpp"
#include "client/app/features/private_servers/data/private_server_repository.hpp"
#include "client/app/features/session/application/session_facts.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/subscription/data/subscription_repository.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::product_truth {
namespace {

using session::followSessionFacts;
using session::SessionState;
using subscription::SubscriptionSnapshot;

// The session facts the catalogue follows.
struct CatalogSessionFacts {
  bool canUseVpn = false;
  // The stream body does not use it; it makes the facts compare unequal when the session changes
  // and the rest stays the same.
  QString sessionId;    // trimmed
  // Left empty otherwise, so a token change in a session that may not use the VPN does not alter
  // the facts.
  QString accessToken;  // empty unless the session may use the VPN
  bool operator==(const CatalogSessionFacts&) const = default;
};

CatalogSessionFacts catalogFactsOf(const AsyncValue<SessionState>& value) {
  const SessionState* s = value.valueOrNull();
  // A session without a value gives the same facts as one that may not use the VPN.
  if (!s) return {};
  const bool canUseVpn = s->canUseVpn();
  return {canUseVpn, s->sessionId.value_or(QString()).trimmed(),
          canUseVpn ? s->accessToken.value_or(QString()) : QString()};
}

Scheduler& schedulerOf(const Ref& ref) {
  Scheduler* clock = ref.read(clockProvider);
  return clock ? *clock : Scheduler::system();
}

// Reads the cache, then a catalogue no older than the limit, into `out`.
QCoro::Task<void> followCatalog(CustomerServiceCatalogSource source, QString accessToken,
                                BroadcastStream<std::optional<catalog::VpnCatalogSnapshot>> out,
                                std::shared_ptr<bool> stopped) {
  // This coroutine runs detached and outlives the callback that starts it, so its parameters are
  // taken by value.
  std::optional<catalog::VpnCatalogSnapshot> cached;
  try {
    cached = co_await source.readCache();
  } catch (...) {
    // An unreadable cache is no catalogue; the fetch decides.
  }
  // Disposal can happen during any wait, so the flag is read again after each one before anything
  // is added.
  if (*stopped) co_return;
  // An empty or unreadable cache adds nothing yet: followers must not take it for the final answer
  // while the fetch is still to come.
  if (cached) out.add(cached);
  try {
    auto fresh = co_await source.fetchIfStale(accessToken, kCustomerServiceCatalogMaxAge);
    if (*stopped) co_return;
    // A fetch that returns the catalogue already sent adds no second, equal value.
    if (!cached || !(fresh == *cached)) out.add(std::move(fresh));
  } catch (...) {
    if (*stopped) co_return;
    // After a failed fetch the cached catalogue stands as the last value and the stream closes
    // without an error. With no cache, an explicit empty value is sent, so followers learn that
    // there is no catalogue instead of waiting on.
    if (cached) {
      out.close();
    } else {
      out.add(std::nullopt);
    }
  }
}

}  // namespace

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
      BroadcastStream<std::optional<catalog::VpnCatalogSnapshot>> out;
      auto stopped = std::make_shared<bool>(false);
      // Values start on the next turn: the provider attaches to the stream
      // only once this body has returned it.
      TimerHandle start;
      if (facts.canUseVpn && !facts.accessToken.isEmpty()) {
        // The source is read, not watched, so only the session facts restart this stream.
        start = schedulerOf(ref).post(
            [source = ref.read(customerServiceCatalogSourceProvider), token = facts.accessToken,
             out, stopped] { detach(followCatalog(source, token, out, stopped)); });
      } else {
        // The empty value is posted too, for the same reason as the fetch: added right here, it
        // would come before the provider is attached.
        start = schedulerOf(ref).post([out, stopped]() mutable {
          if (!*stopped) out.add(std::nullopt);
        });
      }
      // Both steps are needed: cancelling stops a start that has not run yet, and the flag
      // silences a fetch that is already under way.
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
      // Two levels can be empty, the provider's value and the optional inside it; both become a
      // null catalogue.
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

      // Several inputs are pointers into the local values above, so those must stay in scope until
      // the state has been computed.
      CanonicalCustomerInputs in;
      in.platformLabel = platformLabel;
      // While the selection is loading or has failed without a value, no private server counts as
      // selected.
      in.privateServerSelected =
          privateServer.valueOrNull() && privateServer.valueOrNull()->has_value();
      in.contract = contract ? &*contract : nullptr;
      in.serviceState = service;
      in.session = session.valueOrNull();
      in.sessionLoading = session.isLoading();
      const auto* snapshot = subscription.valueOrNull();
      in.subscription = snapshot && *snapshot ? &**snapshot : nullptr;
      // A null subscription alone could mean none, not loaded yet or failed, so the error and
      // loading flags go along with it.
      in.subscriptionError = subscription.hasError();
      in.subscriptionLoading = subscription.isLoading();
      // Tunnel and update pass on only their value: loading or failed without one, they arrive as
      // null.
      in.tunnelSnapshot = tunnel.valueOrNull();
      in.updateRequirement = update.valueOrNull();
      return canonicalCustomerStateFromAuthoritativeInputs(in);
    }};

const Provider<CanonicalCustomerPresentation> canonicalCustomerPresentationProvider{
    "canonicalCustomerPresentationProvider", [](Ref ref) {
      return resolveCanonicalCustomerPresentation(ref.watch(canonicalCustomerStateProvider));
    }};

}  // namespace qm::client::product_truth
