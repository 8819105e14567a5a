/*
 * Turns the news and inbox feeds into the lists and flags the sheets bind to, and opens those
 * sheets. The listeners set up in follow() copy feed values into the model and emit changed(),
 * after which the getters build their rows from the copies. User actions go the other way, through
 * the container's notifiers, and their effect comes back through the same listeners. The tasks
 * that present a sheet own its model until the presenter is done, so models are created there
 * without a parent.
 */
#include "client/app/features/notifications/presentation/news_sheet_model.hpp"

#include "client/app/features/notifications/presentation/news_sheet.hpp"

#include <QDateTime>
#include <QQuickItem>
#include <QUrl>
#include <QVariantMap>

#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/core/platform/url_launcher.hpp"
#include "client/app/core/platform/url_safety.hpp"
#include "client/app/l10n/app_locale.hpp"

namespace qm::client::notifications {

namespace {

// Our own month tables: the sheet's dates do not depend on which locales
// the system's libraries carry.
constexpr const char16_t* kEnglishMonths[12] = {
    u"January", u"February", u"March",     u"April",   u"May",      u"June",
    u"July",    u"August",   u"September", u"October", u"November", u"December"};
constexpr const char16_t* kRussianMonthsGenitive[12] = {
    u"января", u"февраля", u"марта",    u"апреля",  u"мая",    u"июня",
    u"июля",   u"августа", u"сентября", u"октября", u"ноября", u"декабря"};

}  // namespace

// The day is taken in local time, so a moment shortly before midnight UTC can show as the next
// day. A time that gives no valid date yields an empty string.
QString formatNewsDate(UtcMicros when, bool russian) {
  const qint64 ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const QDate day = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toLocalTime().date();
  if (!day.isValid()) return QString();
  // QDate counts months from 1 and the tables from 0: March is 3, so index 2.
  const int month = day.month() - 1;
  if (russian) {
    return QString::number(day.day()) + u' ' + QString::fromUtf16(kRussianMonthsGenitive[month]);
  }
  return QString::fromUtf16(kEnglishMonths[month]) + u' ' + QString::number(day.day());
}

// ---- news sheet ----

NewsSheetModel::NewsSheetModel(ProviderContainer* container, bool russian, QObject* parent)
    : QObject(parent), container_(container), russian_(russian) {
  follow();
}

// Clearing the flag tells a suspended openNotice that the model is gone. The subscriptions are
// closed here because their callbacks capture this.
NewsSheetModel::~NewsSheetModel() {
  *alive_ = false;
  inboxSubscription_.close();
  newsSubscription_.close();
}

void NewsSheetModel::follow() {
  inboxSubscription_ = container_->listen(
      notificationInboxProvider,
      [this](const AsyncValue<InboxFeedState>*, const AsyncValue<InboxFeedState>& next) {
        // The loading flag follows each event, but the copy is replaced only when the event
        // carries a value, so a rebuild or failure without one leaves the last list on screen.
        inboxLoading_ = next.isLoading();
        if (const InboxFeedState* s = next.valueOrNull()) inbox_ = *s;
        emit changed();
      },
      true);
  newsSubscription_ = container_->listen(
      newsFeedProvider,
      [this](const AsyncValue<NewsFeedState>*, const AsyncValue<NewsFeedState>& next) {
        newsLoading_ = next.isLoading();
        if (const NewsFeedState* s = next.valueOrNull()) news_ = *s;
        emit changed();
      },
      true);
}

bool NewsSheetModel::loading() const {
  // A feed counts only until it has delivered a value. With notices present and the first news
  // page still running this is true; a later reload of both is false.
  return (inboxLoading_ && !inbox_) || (newsLoading_ && !news_);
}

QVariantList NewsSheetModel::notices() const {
  QVariantList out;
  if (!inbox_) return out;
  for (const InboxNotice& n : inbox_->items) {
    out.append(QVariantMap{{QStringLiteral("id"), n.id},
                           {QStringLiteral("title"), n.title},
                           {QStringLiteral("body"), n.body},
                           {QStringLiteral("date"), formatNewsDate(n.createdAt, russian_)},
                           {QStringLiteral("unread"), n.isUnread()}});
  }
  return out;
}

QVariantList NewsSheetModel::articles() const {
  QVariantList out;
  if (!news_) return out;
  for (const NewsArticleSummary& a : news_->items) {
    out.append(QVariantMap{{QStringLiteral("id"), a.id},
                           {QStringLiteral("title"), a.title},
                           {QStringLiteral("excerpt"), a.excerpt},
                           {QStringLiteral("date"), formatNewsDate(a.publishedAt, russian_)}});
  }
  return out;
}

bool NewsSheetModel::hasMore() const {
  return news_ && news_->hasMore();
}

bool NewsSheetModel::loadingMore() const {
  return news_ && news_->isLoadingMore;
}

QCoro::Task<void> NewsSheetModel::openNotice(QString id) {
  // The model may be destroyed while markRead is awaited, so what is needed afterwards is copied
  // into the coroutine first. The container must outlive the task.
  ProviderContainer* container = container_;
  std::shared_ptr<bool> alive = alive_;
  std::optional<InboxNotice> notice;
  if (inbox_) {
    for (const InboxNotice& n : inbox_->items) {
      if (n.id == id) {
        // A copy, not a pointer, because marking the notice makes the feed listener replace
        // inbox_.
        notice = n;
        break;
      }
    }
  }
  if (!notice) co_return;
  if (notice->isUnread()) {
    try {
      auto inbox = container->read(notificationInboxNotifierProvider);
      co_await inbox->markRead(id);
    } catch (...) {
      // The inbox puts the notice back; the link still opens.
    }
  }
  // If the sheet was closed during the wait, the link is not opened. No member may be touched
  // before this check.
  if (!*alive) co_return;
  if (notice->targetUrl && platform::isUrlApproved(*notice->targetUrl)) {
    container->read(platform::urlLauncherProvider)->launch(QUrl(*notice->targetUrl));
  }
}

void NewsSheetModel::openNoticeLater(const QString& id) {
  // Returns without waiting and leaves the outcome unobserved.
  SharedResult<void>::fromTask(openNotice(id));
}

void NewsSheetModel::loadMore() {
  // The container is a parameter, not a capture: captures live in the lambda object, which is gone
  // once loadMore returns, while parameters are copied into the coroutine frame.
  auto run = [](ProviderContainer* container) -> QCoro::Task<void> {
    try {
      auto news = container->read(newsFeedNotifierProvider);
      co_await news->loadMore();
    } catch (...) {
      // The feed keeps what it showed; the sheet shows no error.
    }
  };
  SharedResult<void>::fromTask(run(container_));
}

namespace {

// Takes the summary by value because the feed's list may change while the sheet is open. The
// QPointer turns null if the item is destroyed first.
QCoro::Task<void> presentArticle(ProviderContainer* container, NewsArticleSummary summary,
                                 bool russian, QPointer<QQuickItem> context) {
  auto presenter = container->read(platform::modalPresenterProvider);
  // The properties carry a bare pointer, so this shared_ptr in the frame is what keeps the model
  // alive until present completes.
  auto model = std::make_shared<ArticleSheetModel>(container, std::move(summary), russian);
  QVariantMap properties{{QStringLiteral("model"), QVariant::fromValue<QObject*>(model.get())}};
  co_await presenter->present(context.data(), QUrl(QString::fromLatin1(kArticleSheetUrl)),
                              properties);
}

}  // namespace

void NewsSheetModel::openArticle(const QString& id, QQuickItem* context) {
  if (!news_) return;
  for (const NewsArticleSummary& a : news_->items) {
    if (a.id == id) {
      // The task gets its own copy of the summary, and the loop ends here. An id that is not in
      // the list does nothing.
      SharedResult<void>::fromTask(presentArticle(container_, a, russian_, context));
      return;
    }
  }
}

// ---- article sheet ----

ArticleSheetModel::ArticleSheetModel(ProviderContainer* container, NewsArticleSummary summary,
                                     bool russian, QObject* parent)
    : QObject(parent), container_(container), summary_(std::move(summary)), russian_(russian) {
  subscription_ = container_->listen(
      newsArticleProvider(summary_.id),
      [this](const AsyncValue<std::optional<NewsArticle>>*,
             const AsyncValue<std::optional<NewsArticle>>& next) {
        // Evaluated before article_ changes, so a reload with a text already on screen shows no
        // progress.
        loading_ = next.isLoading() && !article_;
        if (next.hasValue()) article_ = *next.valueOrNull();
        // Comes after the value step on purpose: an event with both an error and an older value
        // ends without an article, and text() falls back to the excerpt.
        if (next.hasError()) article_.reset();
        emit changed();
      },
      true);
}

ArticleSheetModel::~ArticleSheetModel() {
  subscription_.close();
}

QString ArticleSheetModel::text() const {
  if (article_ && !article_->content.isEmpty()) return article_->content;
  return summary_.excerpt;
}

QCoro::Task<void> showNewsSheet(ProviderContainer& container, platform::ModalPresenter& presenter,
                                QQuickItem* context) {
  // Read once, so the sheet keeps its language while it is open. Any locale other than exactly
  // "ru" gives English.
  const bool russian = container.read(l10n::appLocaleProvider) == QStringLiteral("ru");
  auto model = std::make_shared<NewsSheetModel>(&container, russian);
  QVariantMap properties{{QStringLiteral("model"), QVariant::fromValue<QObject*>(model.get())}};
  co_await presenter.present(context, QUrl(QString::fromLatin1(kNewsSheetUrl)), properties);
}

QCoro::Task<void> showNewsSheet(ProviderContainer& container, QQuickItem* context) {
  // The presenter lives in the container, which outlives every sheet.
  std::shared_ptr<platform::ModalPresenter> presenter =
      container.read(platform::modalPresenterProvider);
  // The local shared_ptr stays in this frame during the await and so backs the reference passed
  // on.
  co_await showNewsSheet(container, *presenter, context);
}

}  // namespace qm::client::notifications
