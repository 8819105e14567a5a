/*
 * Loads the account's DNS filtering state for the current session and changes it optimistically. A
 * build fetches the state, and each toggle publishes its expected result first, then sends the
 * request through a queue. Two counters decide whose outcome counts: the generation marks work of
 * an older build or session as stale, and the serial marks the newest toggle. The last state the
 * backend confirmed is kept as the target of a rollback. The counters are taken before an await
 * and compared after it, because a rebuild or a newer toggle may run in between.
 */
#include "client/app/features/settings/application/ad_blocking_notifier.hpp"

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/features/session/domain/session_record.hpp"
#include "client/app/features/session/domain/session_state.hpp"

namespace qm::client::settings {

namespace {

// An empty id counts as no session, so callers have a single case to test.
std::optional<QString> sessionIdOf(const AsyncValue<session::SessionState>& state) {
  const session::SessionState* s = state.valueOrNull();
  if (s == nullptr || !s->sessionId || s->sessionId->isEmpty()) return std::nullopt;
  return s->sessionId;
}

}  // namespace

std::optional<QString> AdBlockingNotifier::currentSessionId() const {
  return sessionIdOf(ref_.read(session::sessionControllerProvider));
}

// A missing id is never current. Without that test, two absent ids would compare equal and
// signed-out work would pass.
bool AdBlockingNotifier::isCurrent(std::uint64_t generation,
                                   const std::optional<QString>& sessionId) const {
  if (!ref_.mounted() || generation != buildGeneration_ || !sessionId) return false;
  return currentSessionId() == sessionId;
}

void AdBlockingNotifier::checkCurrent(std::uint64_t generation,
                                      const std::optional<QString>& sessionId) const {
  if (!isCurrent(generation, sessionId)) throw session::SessionOperationCancelled();
}

void AdBlockingNotifier::publish(const AdBlockingState& state) {
  ref_.container().setState(adBlockingProvider,
                            AsyncValue<std::optional<AdBlockingState>>::data(state));
}

QCoro::Task<std::optional<AdBlockingState>> AdBlockingNotifier::build(
    std::shared_ptr<AdBlockingNotifier> self, Ref ref) {
  // Generations tell builds apart: if this build gets 5, its disposal moves the counter to 6 and
  // its work is stale. If a newer build already made it 6, the disposal leaves the counter alone,
  // so the newer build stays valid.
  const std::uint64_t generation = ++self->buildGeneration_;
  std::weak_ptr<AdBlockingNotifier> weak = self;
  ref.onDispose([weak, generation] {
    // Work this build started becomes stale.
    if (auto notifier = weak.lock(); notifier && notifier->buildGeneration_ == generation) {
      ++notifier->buildGeneration_;
    }
  });
  // Toggle state starts afresh before the first await, so a new session neither waits behind old
  // toggles nor rolls back to an old account's state.
  self->operationSerial_ = 0;
  self->queue_ = std::make_shared<SerialQueue>();
  self->lastConfirmed_.reset();
  const AsyncValue<session::SessionState> state = ref.read(session::sessionControllerProvider);
  const auto client = ref.watch(network::controlPlaneClientProvider);
  const session::SessionState* session = state.valueOrNull();
  const std::optional<QString> sessionId = sessionIdOf(state);
  // Only the session's id is followed: a refresh of the same session's
  // tokens keeps what was loaded (offline, a new fetch would fail and hide
  // the row), while another session, or none, loads again.
  auto follower = std::make_shared<ProviderSubscription>(ref.container().listen(
      session::sessionControllerProvider,
      [container = &ref.container(), sessionId](const AsyncValue<session::SessionState>*,
                                                const AsyncValue<session::SessionState>& next) {
        if (sessionIdOf(next) != sessionId) container->invalidate(adBlockingProvider);
      }));
  // The dispose callback holds the follower, which keeps listening after the fetch until this
  // build is disposed.
  ref.onDispose([follower] { follower->close(); });
  if (session == nullptr || !sessionId || !session->accessToken ||
      session->accessToken->isEmpty()) {
    co_return std::nullopt;
  }
  const AdBlockingState fetched = co_await client->fetchAdBlocking(*session->accessToken);
  // The session may have changed during the fetch, and a stale answer must not become the rollback
  // target of a newer build.
  if (!ref.mounted() || !self->isCurrent(generation, sessionId)) co_return std::nullopt;
  self->lastConfirmed_ = fetched;
  co_return fetched;
}

// Runs when the queue reaches this toggle. With serials 1, 2 and 3 made in quick succession, 1 may
// already be on its way, 2 returns without a request and 3 is sent.
QCoro::Task<void> AdBlockingNotifier::toggleStep(std::shared_ptr<AdBlockingNotifier> self,
                                                 bool enabled, std::uint64_t generation,
                                                 QString sessionId, std::uint64_t serial,
                                                 QString accessToken) {
  self->checkCurrent(generation, sessionId);
  // Overtaken by a newer toggle before its turn: that one is sent instead.
  if (serial != self->operationSerial_) co_return;
  const auto client = self->ref_.read(network::controlPlaneClientProvider);
  const AdBlockingState answer = co_await client->setAdBlocking(accessToken, enabled);
  self->checkCurrent(generation, sessionId);
  // Recorded even when a newer toggle is waiting: if that one fails, the rollback must show what
  // the backend holds now.
  self->lastConfirmed_ = answer;
  if (serial == self->operationSerial_) self->publish(answer);
}

QCoro::Task<void> AdBlockingNotifier::setEnabled(bool enabled) {
  auto self = shared_from_this();
  const std::uint64_t generation = buildGeneration_;
  const std::optional<QString> sessionId = currentSessionId();
  const AsyncValue<std::optional<AdBlockingState>> value = ref_.read(adBlockingProvider);
  if (value.isLoading()) throw session::SessionOperationCancelled();
  const AsyncValue<session::SessionState> state = ref_.read(session::sessionControllerProvider);
  const session::SessionState* session = state.valueOrNull();
  const std::optional<AdBlockingState>* current = value.valueOrNull();
  if (current == nullptr || !current->has_value() || session == nullptr || !session->accessToken ||
      session->accessToken->isEmpty() || !sessionId) {
    co_return;
  }
  // A rollback needs a target, so the state shown before this toggle serves when none is recorded.
  if (!lastConfirmed_) lastConfirmed_ = **current;
  const std::uint64_t serial = ++operationSerial_;
  AdBlockingState shown = **current;
  shown.enabled = enabled;
  // Switching on with mask 0 would show filtering without a category, so ads is shown instead; a
  // nonzero mask is kept. Switching off shows 0.
  shown.categoryMask = enabled ? (shown.categoryMask == 0 ? static_cast<int>(ShieldCategory::ads)
                                                          : shown.categoryMask)
                               : 0;
  publish(shown);
  // A rebuild replaces queue_, so this copy keeps the old queue alive until its job ends.
  const auto queue = queue_;
  try {
    // Named before the await:
    // g++ 12 destroys twice an object built inside a co_await expression (see
    // .ci/check-coroutine-shapes).
    auto job = [self, enabled, generation, id = *sessionId, serial, token = *session->accessToken] {
      // The lambda is not a coroutine itself. It copies its captures into toggleStep's parameters,
      // which live in that coroutine's own frame.
      return toggleStep(self, enabled, generation, id, serial, token);
    };
    co_await queue->run(std::move(job));
  } catch (...) {
    // Only the newest toggle rolls back. If toggle 1 fails while 2 waits, the state shown for 2
    // stays, and the caller of 1 still gets the error.
    if (isCurrent(generation, sessionId) && serial == operationSerial_ && lastConfirmed_) {
      publish(*lastConfirmed_);
    }
    throw;
  }
}

const Provider<std::shared_ptr<AdBlockingNotifier>> adBlockingNotifierProvider{
    "adBlockingNotifierProvider",
    [](Ref ref) { return std::make_shared<AdBlockingNotifier>(ref); }};

const AsyncProvider<std::optional<AdBlockingState>> adBlockingProvider{
    "adBlockingProvider",
    [](Ref ref) { return AdBlockingNotifier::build(ref.read(adBlockingNotifierProvider), ref); }};

}  // namespace qm::client::settings
