#pragma once
// The news articles and notices of one signed-in session. Every call first
// takes the session's current access token (a refreshed token of the same
// session is picked up; another session or none cancels the call), and a
// result that arrives after the repository was disposed is dropped: the
// call then fails with SessionOperationCancelled. Backend and format
// failures reach the caller unchanged; nothing is retried here.

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "client/app/core/network/news_records.hpp"
#include "client/core/provider.hpp"

namespace qm::client::network {
class ControlPlaneClient;
}

namespace qm::client::notifications {

using diagnostics::InboxNotice;
using diagnostics::InboxPage;
using diagnostics::NewsArticle;
using diagnostics::NewsArticleSummary;
using diagnostics::NewsPage;

class NewsInboxRepository : public std::enable_shared_from_this<NewsInboxRepository> {
 public:
  // The access token of the bound session now, or none when the current
  // session is another one, signed out, or has no token.
  using TokenSource = std::function<std::optional<QString>()>;

  NewsInboxRepository(std::shared_ptr<network::ControlPlaneClient> client, QString sessionId,
                      TokenSource token);

  QCoro::Task<NewsPage> news(std::optional<QString> cursor, QString locale);
  QCoro::Task<InboxPage> inbox();
  QCoro::Task<NewsArticle> article(QString articleId, QString locale);
  // The notice as the backend holds it after the mark.
  QCoro::Task<InboxNotice> markRead(QString noticeId);

  void dispose() { disposed_ = true; }
  bool disposed() const { return disposed_; }
  const QString& sessionId() const { return sessionId_; }

 private:
  QString accessToken() const;
  void checkLive() const;

  std::shared_ptr<network::ControlPlaneClient> client_;
  QString sessionId_;
  TokenSource token_;
  bool disposed_ = false;
};

// The repository of the authenticated session, or null without one. Made
// again when the session id or the control-plane client changes (a token
// refresh alone keeps it); the old one is disposed.
extern const Provider<std::shared_ptr<NewsInboxRepository>> newsInboxRepositoryProvider;

}  // namespace qm::client::notifications
