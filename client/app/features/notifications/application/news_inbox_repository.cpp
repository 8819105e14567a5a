/*
 * Binds control-plane calls for news, articles and notices to one authenticated session id. Each
 * call takes a token through the token source, awaits the client, then checks that the repository
 * is still live before handing the result on. The provider at the end builds the repository,
 * supplies that token source, and listens to the session so that a different id invalidates the
 * provider and disposes the old repository.
 */
#include "client/app/features/notifications/application/news_inbox_repository.hpp"

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/features/session/domain/session_record.hpp"
#include "client/app/features/session/domain/session_state.hpp"

namespace qm::client::notifications {

namespace {

// An empty id counts as no session, as does a state that holds no value.
std::optional<QString> authenticatedSessionId(const AsyncValue<session::SessionState>& value) {
  const session::SessionState* s = value.valueOrNull();
  if (s == nullptr || !s->isAuthenticated() || !s->sessionId || s->sessionId->isEmpty()) {
    return std::nullopt;
  }
  return s->sessionId;
}

}  // namespace

NewsInboxRepository::NewsInboxRepository(std::shared_ptr<network::ControlPlaneClient> client,
                                         QString sessionId, TokenSource token)
    : client_(std::move(client)), sessionId_(std::move(sessionId)), token_(std::move(token)) {}

void NewsInboxRepository::checkLive() const {
  if (disposed_) throw session::SessionOperationCancelled();
}

// Runs before the request is sent, so a disposed repository or a missing or empty token cancels
// the call without reaching the backend.
QString NewsInboxRepository::accessToken() const {
  checkLive();
  std::optional<QString> token = token_ ? token_() : std::nullopt;
  if (!token || token->isEmpty()) throw session::SessionOperationCancelled();
  return *token;
}

QCoro::Task<NewsPage> NewsInboxRepository::news(std::optional<QString> cursor, QString locale) {
  // Keeps the repository alive across the await, so the check afterwards can still read its
  // disposed flag.
  auto self = shared_from_this();
  const QString token = accessToken();
  NewsPage page = co_await self->client_->fetchNews(token, std::move(cursor), std::move(locale));
  self->checkLive();
  co_return page;
}

QCoro::Task<InboxPage> NewsInboxRepository::inbox() {
  auto self = shared_from_this();
  const QString token = accessToken();
  InboxPage page = co_await self->client_->fetchInbox(token);
  self->checkLive();
  co_return page;
}

QCoro::Task<NewsArticle> NewsInboxRepository::article(QString articleId, QString locale) {
  auto self = shared_from_this();
  const QString token = accessToken();
  NewsArticle article =
      co_await self->client_->fetchNewsArticle(token, std::move(locale), std::move(articleId));
  self->checkLive();
  co_return article;
}

QCoro::Task<InboxNotice> NewsInboxRepository::markRead(QString noticeId) {
  auto self = shared_from_this();
  const QString token = accessToken();
  InboxNotice notice = co_await self->client_->markNoticeRead(token, std::move(noticeId));
  // The backend has already answered here, so a call cancelled at this point may still have marked
  // the notice.
  self->checkLive();
  co_return notice;
}

const Provider<std::shared_ptr<NewsInboxRepository>> newsInboxRepositoryProvider{
    "newsInboxRepositoryProvider", [](Ref ref) -> std::shared_ptr<NewsInboxRepository> {
      auto client = ref.watch(network::controlPlaneClientProvider);
      const std::optional<QString> sessionId =
          authenticatedSessionId(ref.read(session::sessionControllerProvider));
      // Only a change of the authenticated session id makes a new repository:
      // a token refresh must not throw away the feeds built on it.
      ProviderContainer* container = &ref.container();
      auto subscription = std::make_shared<ProviderSubscription>(
          container->listen(session::sessionControllerProvider,
                            [container, sessionId](const AsyncValue<session::SessionState>*,
                                                   const AsyncValue<session::SessionState>& next) {
                              // With id "a" captured, a new token under "a" compares equal and
                              // changes nothing; signing out gives none, which differs and
                              // invalidates.
                              if (authenticatedSessionId(next) != sessionId) {
                                container->invalidate(newsInboxRepositoryProvider);
                              }
                            }));
      ref.onDispose([subscription] { subscription->close(); });
      // Returns only after the listener is set up; otherwise a later sign-in would not replace
      // this null.
      if (!sessionId) return nullptr;
      auto repository = std::make_shared<NewsInboxRepository>(
          std::move(client), *sessionId, [container, id = *sessionId]() -> std::optional<QString> {
            const AsyncValue<session::SessionState> state =
                container->read(session::sessionControllerProvider);
            const session::SessionState* s = state.valueOrNull();
            // Comparing the id keeps a repository still held by a caller from using another
            // session's token.
            if (s == nullptr || !s->isAuthenticated() || s->sessionId != id || !s->accessToken) {
              return std::nullopt;
            }
            return s->accessToken;
          });
      // Callers may still hold the old repository; disposing it makes their pending calls end as
      // cancelled.
      ref.onDispose([repository] { repository->dispose(); });
      return repository;
    }};

}  // namespace qm::client::notifications
