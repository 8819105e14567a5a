/*
 * Runs a plan change as a chain of awaited backend calls and turns its outcome into one
 * ClientPlanChangeState. Both loadOptions and submit go through run, which checks the session,
 * publishes `loading`, awaits the given steps and publishes their result only while the run is
 * still the latest. The steps authorise first and then ask the backend; quotes fetched on the way
 * fill quotesBySignature_, and a submit accepts only quotes found there, so options must be loaded
 * before it. Steps leave early by exception: ClientPlanChangeException for a refusal, Discarded
 * for a superseded run. The provider at the end connects the controller to the session and clears
 * it when that changes.
 */
#include "client/app/features/plans/application/client_plan_change_controller.hpp"

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/platform/app_environment.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/product/product_contract_provider.hpp"
#include "client/app/features/plans/application/no_subscription_handoff.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/idempotency_key.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::plans {

namespace {

// Ends work whose result is no longer wanted; never leaves the controller.
struct Discarded {};

using product_truth::ResolvedClientCommerceAuthority;

// The client comes by value, so the coroutine's own frame keeps it alive during the await,
// whatever happens to the caller's copy.
QCoro::Task<std::optional<network::ClientCommerceAuthority>> fetchCommerceAuthority(
    std::shared_ptr<network::ControlPlaneClient> client, QString accessToken) {
  auto me = co_await client->fetchMe(std::move(accessToken));
  co_return me.commerceAuthority;
}

}  // namespace

QString toString(ClientPlanChangePhase phase) {
  switch (phase) {
    case ClientPlanChangePhase::idle:
      return QStringLiteral("idle");
    case ClientPlanChangePhase::loading:
      return QStringLiteral("loading");
    case ClientPlanChangePhase::options:
      return QStringLiteral("options");
    case ClientPlanChangePhase::requote:
      return QStringLiteral("requote");
    case ClientPlanChangePhase::executed:
      return QStringLiteral("executed");
    case ClientPlanChangePhase::scheduled:
      return QStringLiteral("scheduled");
    case ClientPlanChangePhase::topup:
      return QStringLiteral("topup");
    case ClientPlanChangePhase::refused:
      return QStringLiteral("refused");
    case ClientPlanChangePhase::discarded:
      return QStringLiteral("discarded");
  }
  // The switch has no default, so a compiler can warn about a phase left out; this line answers
  // only for a value outside the enumeration.
  return QStringLiteral("idle");
}

QString newPlanChangeIdempotencyKey() {
  return newIdempotencyKey();
}

ClientPlanChangeController::ClientPlanChangeController(
    std::shared_ptr<network::ControlPlaneClient> client, Functions functions, Scheduler* clock)
    : client_(std::move(client)), f_(std::move(functions)), clock_(clock) {}

// Each call makes another key, even for the same quote. A retry must therefore submit the action
// it already has; a new action counts as a separate request.
ClientPlanChangeAction ClientPlanChangeController::createAction(
    ClientPlanChangeQuoteRef quote) const {
  return ClientPlanChangeAction{std::move(quote), newPlanChangeIdempotencyKey()};
}

// After this, a submit with an older quote ends as `quoteChanged`, because its signature is no
// longer found.
void ClientPlanChangeController::forget() {
  quotesBySignature_.clear();
  actionsByKey_.clear();
}

// Raising generation_ is what stops running work: a run started in generation 3 fails isCurrent
// once the counter is 4, and its late reply is neither remembered nor published.
void ClientPlanChangeController::sessionChanged() {
  ++generation_;
  forget();
  if (alive_) publish(ClientPlanChangeState::of(ClientPlanChangePhase::idle));
}

// Publishes nothing. Runs still waiting fail isCurrent through alive_, and a run started later
// returns `discarded` at once.
void ClientPlanChangeController::dispose() {
  alive_ = false;
  forget();
}

void ClientPlanChangeController::publish(const ClientPlanChangeState& state) {
  // Stored before the callback, so a listener that reads state() sees the new value.
  state_ = state;
  if (f_.publish) f_.publish(state_);
}

// The session is read again here rather than trusted from the start of the run, so a sign-out or
// another session id is noticed even before sessionChanged has been called. A session without an
// id never equals the run's id.
bool ClientPlanChangeController::isCurrent(const Run& run) const {
  if (!alive_ || run.generation != generation_ || run.id != runCounter_) return false;
  const auto session = f_.session ? f_.session() : std::nullopt;
  return session && session->isAuthenticated() && session->sessionId == run.sessionId;
}

// Steps call this after an await and before they touch the maps; otherwise a late reply could put
// quotes of an old session back after forget.
void ClientPlanChangeController::checkCurrent(const Run& run) const {
  if (!isCurrent(run)) throw Discarded{};
}

QCoro::Task<ClientPlanChangeState> ClientPlanChangeController::loadOptions(QString currencyCode) {
  // Keeps the controller alive while the coroutine is suspended, as the lambda below holds only a
  // raw `this`. It also means that the controller must be owned by a shared_ptr.
  auto self = shared_from_this();
  // Named before the await:
  // g++ 12 destroys twice an object built inside a co_await expression (see
  // .ci/check-coroutine-shapes).
  Steps steps = [this, currencyCode](Run r) { return loadSteps(r, currencyCode); };
  co_return co_await run(std::move(steps));
}

QCoro::Task<ClientPlanChangeState> ClientPlanChangeController::submit(
    ClientPlanChangeAction action) {
  auto self = shared_from_this();
  Steps steps = [this, action](Run r) { return submitSteps(r, action); };
  co_return co_await run(std::move(steps));
}

// Starting a run supersedes the one before: if run 1 is waiting when run 2 begins, runCounter_ is
// 2, so run 1 fails isCurrent, returns `discarded` to its caller and leaves the published state to
// run 2.
QCoro::Task<ClientPlanChangeState> ClientPlanChangeController::run(Steps steps) {
  auto self = shared_from_this();
  if (!alive_) co_return ClientPlanChangeState::of(ClientPlanChangePhase::discarded);
  const auto session = f_.session ? f_.session() : std::nullopt;
  Run r;
  r.generation = generation_;
  // Taken before the session check, so even a run that is refused below supersedes the earlier
  // one.
  r.id = ++runCounter_;
  const bool signedIn = session && session->isAuthenticated();
  // Being signed out gives `subscriptionUnavailable`; being signed in without a session id, an
  // access token or a client gives `unavailable`.
  if (!signedIn || !session->sessionId || session->sessionId->isEmpty() || !session->accessToken ||
      session->accessToken->isEmpty() || !client_) {
    const auto refused =
        ClientPlanChangeState::refused(signedIn ? ClientPlanChangeRefusal::unavailable
                                                : ClientPlanChangeRefusal::subscriptionUnavailable);
    if (alive_) publish(refused);
    co_return refused;
  }
  r.sessionId = *session->sessionId;
  r.accessToken = *session->accessToken;
  publish(ClientPlanChangeState::of(ClientPlanChangePhase::loading));
  ClientPlanChangeState result;
  try {
    result = co_await steps(r);
  } catch (const Discarded&) {
    co_return ClientPlanChangeState::of(ClientPlanChangePhase::discarded);
  } catch (const ClientPlanChangeException& e) {
    result = ClientPlanChangeState::refused(e.refusal());
  } catch (...) {
    // Transport failures and malformed replies alike.
    result = ClientPlanChangeState::refused(ClientPlanChangeRefusal::unavailable);
  }
  // Failures pass this check too: a connection error that arrives after a sign-out ends as
  // `discarded` and does not replace the `idle` state with a refusal.
  if (!isCurrent(r)) co_return ClientPlanChangeState::of(ClientPlanChangePhase::discarded);
  publish(result);
  co_return result;
}

// Asks the compiled contract first, which needs no network, and then the backend. Both go into the
// resolved authority, and without its purchaseAllowed no quote is fetched or sent.
QCoro::Task<ResolvedClientCommerceAuthority> ClientPlanChangeController::authorise(Run r) {
  auto self = shared_from_this();
  const auto contract = f_.contract ? f_.contract() : std::nullopt;
  if (!contract || !contract->allows(product_truth::ClientCapability::purchase)) {
    throw ClientPlanChangeException(ClientPlanChangeRefusal::commerceForbidden);
  }
  const auto authority = co_await f_.commerceAuthority(r.accessToken);
  checkCurrent(r);
  const auto resolved =
      product_truth::resolveClientCommerceAuthority(contract, authority ? &*authority : nullptr);
  if (!resolved.purchaseAllowed) {
    throw ClientPlanChangeException(ClientPlanChangeRefusal::commerceForbidden);
  }
  co_return resolved;
}

void ClientPlanChangeController::remember(const ClientPlanChangeOptions& options) {
  // A quote with a known signature replaces the stored one; quotes from earlier fetches stay until
  // forget.
  for (const auto& quote : options.options) quotesBySignature_.insert(quote->quoteSignature, quote);
}

QCoro::Task<ClientPlanChangeState> ClientPlanChangeController::loadSteps(Run r,
                                                                         QString currencyCode) {
  auto self = shared_from_this();
  co_await authorise(r);
  const std::optional<QString> noRetainedSlot;
  auto options =
      co_await client_->fetchPlanChangeOptions(r.accessToken, currencyCode, noRetainedSlot);
  checkCurrent(r);
  // Must come before the move below, which leaves nothing dependable to read in `options`.
  remember(options);
  ClientPlanChangeState state = ClientPlanChangeState::of(ClientPlanChangePhase::options);
  state.options = std::move(options);
  co_return state;
}

// Fetches new quotes for the same currency and retained device slot and gives them back with the
// reason. Nothing is resubmitted: the user has to confirm a new quote. The caller has already
// authorised the run.
QCoro::Task<ClientPlanChangeState> ClientPlanChangeController::requote(
    Run r, ClientPlanChangeQuoteRef quote, ClientPlanChangeRefusal refusal) {
  auto self = shared_from_this();
  auto options = co_await client_->fetchPlanChangeOptions(r.accessToken, quote->currencyCode,
                                                          quote->retainedDeviceSlotId);
  checkCurrent(r);
  remember(options);
  ClientPlanChangeState state = ClientPlanChangeState::of(ClientPlanChangePhase::requote);
  state.options = std::move(options);
  state.refusal = refusal;
  co_return state;
}

QCoro::Task<ClientPlanChangeState> ClientPlanChangeController::submitSteps(
    Run r, ClientPlanChangeAction action) {
  auto self = shared_from_this();
  // A key the backend would refuse never leaves the client: writing the
  // body checks it before anything else is asked.
  action.toJson();
  // Kept beyond the check, because the top-up address further down is built from it.
  const ResolvedClientCommerceAuthority authority = co_await authorise(r);
  const ClientPlanChangeQuoteRef quote = action.quote;
  const auto known = quotesBySignature_.constFind(quote->quoteSignature);
  if (known == quotesBySignature_.cend() || *known != quote) {
    throw ClientPlanChangeException(ClientPlanChangeRefusal::quoteChanged);
  }
  const auto earlier = actionsByKey_.constFind(action.idempotencyKey);
  const bool repeated = earlier != actionsByKey_.cend();
  // A key stands for one change. If it was first used for plan "m3" and comes back with a quote
  // for "m12", it is refused here and not sent.
  if (repeated) {
    const ClientPlanChangeQuote& first = *earlier->quote;
    if (first.target() != quote->target() || first.currencyCode != quote->currencyCode ||
        first.retainedDeviceSlotId != quote->retainedDeviceSlotId ||
        first.changeKind != quote->changeKind) {
      throw ClientPlanChangeException(ClientPlanChangeRefusal::idempotencyConflict);
    }
  }
  // Has to be refused before sending, since the code below schedules every kind other than
  // `immediate`.
  if (quote->changeKind == ClientPlanChangeKind::unsupported) {
    throw ClientPlanChangeException(ClientPlanChangeRefusal::unsupported);
  }
  if (quote->retainedDeviceSlotRequired && !quote->retainedDeviceSlotId) {
    throw ClientPlanChangeException(ClientPlanChangeRefusal::retainedDeviceRequired);
  }
  // A repeated key is sent even after expiry: the backend answers it as a
  // replay of what it already did.
  if (!repeated && quote->isExpired(clock_->nowUtc())) {
    co_return co_await requote(r, quote, ClientPlanChangeRefusal::quoteExpired);
  }
  // Recorded before the request, so that a lost reply can be retried. If a quote expires at 12:00,
  // is sent at 11:59 and the connection drops, a retry with the same key at 12:01 counts as
  // repeated and is sent, not requoted.
  if (!repeated) actionsByKey_.insert(action.idempotencyKey, action);

  // Carries the refusal out of the handler, because C++ allows no co_await inside a catch block
  // and the requote below needs one. Other exceptions go on to run, which reports `unavailable`.
  std::optional<ClientPlanChangeException> refusal;
  try {
    if (quote->changeKind == ClientPlanChangeKind::immediate) {
      auto execution = co_await client_->executePlanChange(r.accessToken, action);
      ClientPlanChangeState state = ClientPlanChangeState::of(ClientPlanChangePhase::executed);
      state.execution = std::move(execution);
      co_return state;
    }
    auto pending = co_await client_->schedulePlanChange(r.accessToken, action);
    ClientPlanChangeState state = ClientPlanChangeState::of(ClientPlanChangePhase::scheduled);
    state.pendingChange = std::move(pending);
    co_return state;
  } catch (const ClientPlanChangeException& e) {
    refusal = e;
  }
  checkCurrent(r);
  switch (refusal->refusal()) {
    case ClientPlanChangeRefusal::quoteExpired:
    case ClientPlanChangeRefusal::quoteChanged:
      co_return co_await requote(r, quote, refusal->refusal());
    case ClientPlanChangeRefusal::insufficientFunds: {
      const auto& topup = refusal->continuation();
      // Without a continuation there is nothing to pay towards, so the plain `insufficientFunds`
      // refusal is thrown after the switch.
      if (!topup) break;
      // The top-up must belong to the very quote that was submitted; a different plan, currency or
      // signature would send the user to pay for something they did not confirm.
      if (topup->subscriptionId != quote->subscriptionId ||
          topup->targetPlanId != quote->target() || topup->currencyCode != quote->currencyCode ||
          topup->quoteSignature != quote->quoteSignature) {
        throw ClientPlanChangeException(ClientPlanChangeRefusal::unavailable);
      }
      const auto uri = f_.topupUri ? f_.topupUri(*topup, authority) : std::nullopt;
      if (!uri) throw ClientPlanChangeException(ClientPlanChangeRefusal::unavailable);
      ClientPlanChangeState state = ClientPlanChangeState::of(ClientPlanChangePhase::topup);
      state.refusal = ClientPlanChangeRefusal::insufficientFunds;
      state.topup = *topup;
      state.topupUri = *uri;
      co_return state;
    }
    default:
      break;
  }
  throw *refusal;
}

const Provider<std::shared_ptr<ClientPlanChangeNotifier>> clientPlanChangeControllerProvider{
    "clientPlanChangeControllerProvider", [](Ref ref) {
      auto client = ref.watch(network::controlPlaneClientProvider);
      Scheduler* clock = ref.watch(clockProvider);
      auto& container = ref.container();
      // The controller needs its publish function before the notifier exists, so this holder
      // starts empty and is filled below. It is weak because the notifier owns the controller,
      // which owns the function; a strong pointer would close a cycle and none of them would be
      // freed.
      auto notifier = std::make_shared<std::weak_ptr<ClientPlanChangeNotifier>>();
      ClientPlanChangeController::Functions f;
      // Reads the container at each call, so that isCurrent compares with the session of that
      // moment.
      f.session = [&container]() -> std::optional<session::SessionState> {
        const auto& value = container.read(session::sessionControllerProvider);
        if (const auto* state = value.valueOrNull()) return *state;
        return std::nullopt;
      };
      f.contract = [&container] {
        return container.read(product_truth::compiledClientProductContractProvider);
      };
      f.commerceAuthority =
          [client](QString token) -> QCoro::Task<std::optional<network::ClientCommerceAuthority>> {
        return fetchCommerceAuthority(client, std::move(token));
      };
      f.topupUri = [&container](const ClientPlanChangeTopup& topup,
                                const ResolvedClientCommerceAuthority& authority) {
        // The null localization affects only the texts of the handoff, and just its address is
        // used here.
        return account::approvedNoSubscriptionHandoffUri(
            container.read(platform::clientPlatformProvider), authority,
            container.read(bootstrap::appEnvironmentProvider),
            container.read(product_truth::compiledClientProductContractProvider), nullptr,
            topup.targetPlanId, topup.currencyCode);
      };
      f.publish = [notifier](const ClientPlanChangeState& state) {
        if (auto n = notifier->lock(); n && n->onState) n->onState(state);
      };
      auto controller = std::make_shared<ClientPlanChangeController>(client, std::move(f), clock);
      auto made = std::make_shared<ClientPlanChangeNotifier>(controller);
      *notifier = made;
      // A new session id or status clears every quote and key.
      auto subscription = std::make_shared<ProviderSubscription>(
          container.listen(session::sessionControllerProvider,
                           [controller](const AsyncValue<session::SessionState>* previous,
                                        const AsyncValue<session::SessionState>& next) {
                             const auto* before = previous ? previous->valueOrNull() : nullptr;
                             const auto* after = next.valueOrNull();
                             // Only the id and the status count, so a new access token within the
                             // same session keeps the quotes and keys. A missing state maps to -1
                             // and differs from a present one.
                             const auto key = [](const session::SessionState* s) {
                               return s ? std::make_pair(s->sessionId, int(s->status))
                                        : std::make_pair(std::optional<QString>{}, -1);
                             };
                             if (previous != nullptr && key(before) != key(after))
                               controller->sessionChanged();
                           }));
      // The subscription closes first, so that no later session change reaches a disposed
      // controller. Suspended runs may still hold the controller and then end as `discarded`.
      ref.onDispose([controller, subscription] {
        subscription->close();
        controller->dispose();
      });
      return made;
    }};

}  // namespace qm::client::plans
