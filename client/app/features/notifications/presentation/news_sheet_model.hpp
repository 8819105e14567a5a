#pragma once
// What the news sheet and the article sheet show: the account's notices and
// the service's articles from the feeds, and the full text of one article.
// The models hold no state of their own; they follow the feeds and rebuild
// their lists when those change. A feed that is rebuilding or failed shows
// the last list it held (none when it never had one).

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <memory>
#include <optional>

#include "client/app/features/notifications/application/news_feeds.hpp"
#include "client/core/provider.hpp"

class QQuickItem;

namespace qm::client::platform {
class ModalPresenter;
}

namespace qm::client::notifications {

// "March 1" in English, "1 марта" in Russian (the month in the genitive),
// in local time.
QString formatNewsDate(UtcMicros when, bool russian);

class NewsSheetModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool russian READ russian CONSTANT)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QVariantList notices READ notices NOTIFY changed)
  Q_PROPERTY(QVariantList articles READ articles NOTIFY changed)
  Q_PROPERTY(bool hasMore READ hasMore NOTIFY changed)
  Q_PROPERTY(bool loadingMore READ loadingMore NOTIFY changed)

 public:
  // Reading the feeds creates them (and starts their first load) when
  // nothing read them yet.
  NewsSheetModel(ProviderContainer* container, bool russian, QObject* parent = nullptr);
  ~NewsSheetModel() override;

  bool russian() const { return russian_; }
  // While either feed loads with no value yet.
  bool loading() const;
  // {id, title, body, date, unread, hasLink} per notice, in inbox order.
  QVariantList notices() const;
  // {id, title, excerpt, date} per article, in feed order.
  QVariantList articles() const;
  bool hasMore() const;
  bool loadingMore() const;

  // Marks an unread notice read (failures ignored), then opens its link when
  // the allow-list approves it. Completes when done.
  QCoro::Task<void> openNotice(QString id);
  Q_INVOKABLE void openNoticeLater(const QString& id);
  Q_INVOKABLE void loadMore();
  // Shows the article sheet for the article over `context`'s window.
  Q_INVOKABLE void openArticle(const QString& id, QQuickItem* context);

 signals:
  void changed();

 private:
  void follow();

  ProviderContainer* container_;
  bool russian_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ProviderSubscription inboxSubscription_;
  ProviderSubscription newsSubscription_;
  std::optional<InboxFeedState> inbox_;
  std::optional<NewsFeedState> news_;
  bool inboxLoading_ = true;
  bool newsLoading_ = true;
};

class ArticleSheetModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool russian READ russian CONSTANT)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString date READ date CONSTANT)
  Q_PROPERTY(QString coverUrl READ coverUrl CONSTANT)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString text READ text NOTIFY changed)

 public:
  ArticleSheetModel(ProviderContainer* container, NewsArticleSummary summary, bool russian,
                    QObject* parent = nullptr);
  ~ArticleSheetModel() override;

  bool russian() const { return russian_; }
  QString title() const { return summary_.title; }
  QString date() const { return formatNewsDate(summary_.publishedAt, russian_); }
  QString coverUrl() const { return summary_.coverUrl.value_or(QString()); }
  bool loading() const { return loading_; }
  // The article's content; the excerpt when that is empty, when the article
  // failed to load, or without a session.
  QString text() const;

 signals:
  void changed();

 private:
  ProviderContainer* container_;
  NewsArticleSummary summary_;
  bool russian_;
  ProviderSubscription subscription_;
  bool loading_ = true;
  std::optional<NewsArticle> article_;
};

// Shows the news sheet over the window of `context`; completes when it
// closes. `presenter` and `container` must outlive the task.
QCoro::Task<void> showNewsSheet(ProviderContainer& container, platform::ModalPresenter& presenter,
                                QQuickItem* context);

// The sheets' QML files in the client's QML module.
inline constexpr const char* kNewsSheetUrl = "qrc:/qt/qml/Quellmark/Client/NewsSheet.qml";
inline constexpr const char* kArticleSheetUrl = "qrc:/qt/qml/Quellmark/Client/ArticleSheet.qml";

}  // namespace qm::client::notifications
