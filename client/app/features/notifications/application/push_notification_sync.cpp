/*
 * Runs synchronisation passes whenever the session's access token changes or a caller asks for
 * one, with one pass loop at a time. The session listener and outside callers all go through
 * syncNow, which either starts the loop or flags a rerun and waits for the loop in progress. Each
 * pass takes a snapshot of the session and records it, and the loop compares that record with the
 * current state before it runs another. The functions at the end tie the controller to its
 * provider's lifetime.
 */
#include "client/app/features/notifications/application/push_notification_sync.hpp"

#include "client/app/core/platform/push_messaging_gateway.hpp"
#include "client/app/features/notifications/application/news_feeds.hpp"
#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/app/features/session/domain/session_state.hpp"

namespace qm::client::notifications {

namespace {

std::optional<QString> tokenOf(const AsyncValue<session::SessionState>* value) {
  const session::SessionState* s = value ? value->valueOrNull() : nullptr;
  return s == nullptr ? std::nullopt : s->accessToken;
}

// The session when authenticated with an access token and a session id.
std::optional<session::SessionState> currentAuthenticated(Ref& ref) {
  const AsyncValue<session::SessionState> value = ref.read(session::sessionControllerProvider);
  const session::SessionState* s = value.valueOrNull();
  if (s == nullptr || !s->isAuthenticated() || !s->accessToken || s->accessToken->isEmpty() ||
      !s->sessionId || s->sessionId->isEmpty()) {
    return std::nullopt;
  }
  // Returned as a copy, because s points into the local value and callers keep the session across
  // an await.
  return *s;
}

}  // namespace

// A second call does nothing. The listener holds only a weak pointer: the controller owns the
// subscription, so a strong one would let the two keep each other alive.
void PushNotificationSync::start() {
  if (started_) return;
  started_ = true;
  std::weak_ptr<PushNotificationSync> weak = weak_from_this();
  sessionSubscription_ = ref_.container().listen(
      session::sessionControllerProvider, [weak](const AsyncValue<session::SessionState>* previous,
                                                 const AsyncValue<session::SessionState>& next) {
        // Session updates that leave the access token as it was start no pass.
        if (tokenOf(previous) == tokenOf(&next)) return;
        if (auto self = weak.lock()) SharedResult<void>::fromTask(self->syncNow());
      });
  // No token ever changes here, so there is nothing to register on a change.
  (void)ref_.read(shell::pushMessagingGatewayProvider);
  // Syncs the present session at once, without waiting for a token change.
  SharedResult<void>::fromTask(syncNow());
}

QCoro::Task<void> PushNotificationSync::syncNow() {
  auto self = shared_from_this();
  if (self->running_) {
    self->rerunRequested_ = true;
    // Copied because running_ is reset before the result is set. The caller waits for the whole
    // loop, including the rerun it asked for, and receives its failure too.
    SharedResult<void> running = *self->running_;
    co_await running.get();
    co_return;
  }
  SharedResult<void> loop;
  self->running_ = loop;
  try {
    co_await passLoop(self);
  } catch (...) {
    // Cleared before the waiters are told, so one that calls syncNow again starts a new loop
    // rather than joining the finished one.
    self->running_.reset();
    loop.setException(std::current_exception());
    throw;
  }
  self->running_.reset();
  loop.setValue();
}

QCoro::Task<void> PushNotificationSync::passLoop(std::shared_ptr<PushNotificationSync> self) {
  PushSyncPass last = co_await runPass(self);
  while (self->rerunRequested_ && !self->disposed_) {
    // Lowered before the load below, so a request arriving during that await raises it again and
    // gets another round. Three requests during one pass still make a single rerun.
    self->rerunRequested_ = false;
    const std::optional<session::SessionState> session = currentAuthenticated(self->ref_);
    std::optional<bool> enabled;
    if (session) {
      auto repository = self->ref_.read(settings::settingsRepositoryProvider);
      const settings::SettingsSnapshot settings = co_await repository->load();
      enabled = settings.pushNotifications;
    }
    // Disposal can happen during the load, and no further pass may start then.
    if (self->disposed_) break;
    const bool same = session
                          ? (last.sessionId == session->sessionId &&
                             last.accessToken == session->accessToken && last.enabled == enabled)
                          : (!last.sessionId && !last.accessToken && !last.enabled);
    // If the last pass had no session and there is still none, every field is absent and the pass
    // is skipped.
    if (same) continue;
    last = co_await runPass(self);
  }
}

QCoro::Task<PushSyncPass> PushNotificationSync::runPass(
    std::shared_ptr<PushNotificationSync> self) {
  PushSyncPass pass;
  const std::optional<session::SessionState> session = currentAuthenticated(self->ref_);
  if (session) {
    auto repository = self->ref_.read(settings::settingsRepositoryProvider);
    (void)co_await repository->load();
    // The gateway has no token: nothing to register or remove.
    (void)self->ref_.read(shell::pushMessagingGatewayProvider)->token();
    // These come from the snapshot taken before the load, so a session change during the await
    // does not alter this pass.
    pass.accessToken = session->accessToken;
    pass.sessionId = session->sessionId;
  }
  self->passes_.push_back(pass);
  co_return pass;
}

// A pass already under way still finishes and is recorded; the loop then ends because its
// condition fails.
void PushNotificationSync::dispose() {
  disposed_ = true;
  rerunRequested_ = false;
  sessionSubscription_.close();
}

std::shared_ptr<shell::PushNotificationSyncController> makePushNotificationSync(Ref ref) {
  // Listening keeps the refresh controller (and so the refresh on resume)
  // alive for as long as this controller lives.
  auto keepAlive = std::make_shared<ProviderSubscription>(
      ref.container().listen(newsInboxRefreshControllerProvider,
                             [](const std::shared_ptr<NewsInboxRefreshController>*,
                                const std::shared_ptr<NewsInboxRefreshController>&) {}));
  auto controller = std::make_shared<PushNotificationSync>(ref);
  // The callback holds the controller and the subscription, and releases the refresh controller
  // only after the sync has been stopped.
  ref.onDispose([controller, keepAlive] {
    controller->dispose();
    keepAlive->close();
  });
  controller->start();
  return controller;
}

std::vector<ProviderOverride> notificationOverrides() {
  std::vector<ProviderOverride> overrides;
  overrides.push_back(shell::pushNotificationSyncControllerProvider.overrideWith(
      [](Ref ref) { return makePushNotificationSync(std::move(ref)); }));
  return overrides;
}

}  // namespace qm::client::notifications
