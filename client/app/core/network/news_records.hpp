// The news and inbox records of the control-plane replies. Keys are
// camelCase and exact. A reply that is not an object counts as an empty
// object, and list entries that cannot be read are left out in order, so a
// page never fails because of its entries; a single article or notice that
// cannot be read fails with a format error: "news_inbox_item_invalid" (an id
// or title that is missing or blank), "news_inbox_date_invalid" (a date that
// is no ISO 8601 date-time) or "news_inbox_text_invalid" (an excerpt or body
// of the wrong kind).
#pragma once

#include <QList>
#include <QString>
#include <nlohmann/json.hpp>

#include <optional>

#include "client/core/iso8601.hpp"

namespace qm::client::diagnostics {

using Json = nlohmann::ordered_json;

struct NewsArticleSummary {
  QString id;
  QString slug;
  QString title;
  QString excerpt;  // empty when absent or null
  UtcMicros publishedAt{};
  std::optional<QString> coverUrl;  // the `url` of `coverMedia`, when a string

  static NewsArticleSummary fromJson(const Json& json);
  bool operator==(const NewsArticleSummary&) const = default;
};

struct NewsArticle {
  NewsArticleSummary summary;
  QString content;  // empty unless `content` is a string

  static NewsArticle fromJson(const Json& json);
  bool operator==(const NewsArticle&) const = default;
};

struct NewsPage {
  QList<NewsArticleSummary> items;
  std::optional<QString> nextCursor;

  static NewsPage fromJson(const Json& reply);
};

struct InboxNotice {
  QString id;
  QString category;
  QString priority;
  QString title;
  QString body;  // may be empty, must be present
  UtcMicros createdAt{};
  std::optional<QString> targetUrl;
  std::optional<UtcMicros> readAt;
  std::optional<UtcMicros> archivedAt;

  bool isUnread() const { return !readAt.has_value(); }
  static InboxNotice fromJson(const Json& json);
  bool operator==(const InboxNotice&) const = default;
};

struct InboxPage {
  QList<InboxNotice> items;
  int unreadCount = 0;  // a JSON integer of 0 or more, else 0
  std::optional<QString> nextCursor;

  static InboxPage fromJson(const Json& reply);
};

// The one state the inbox is asked for.
inline constexpr const char* kInboxStateActive = "active";

}  // namespace qm::client::diagnostics
