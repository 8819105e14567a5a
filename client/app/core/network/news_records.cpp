/*
 * Turns decoded JSON replies into news and inbox records. Each public reader first swaps a reply
 * that is not an object for an empty one, then takes its fields through helpers that either give
 * nothing or raise a format error. The page readers pass their list to readItems, which calls the
 * record's own reader on each entry, so a rule made stricter there also makes entries vanish from
 * pages.
 */
#include "client/app/core/network/news_records.hpp"

#include <algorithm>
#include <limits>

#include "client/app/core/network/json_reading.hpp"
#include "client/core/errors.hpp"

namespace qm::client::diagnostics {

namespace {

// The result is a reference, either to the argument or to the static object, so the argument must
// outlive its use; the static spares callers a dangling fallback.
const Json& objectOrEmpty(const Json& value) {
  static const Json empty = Json::object();
  return value.is_object() ? value : empty;
}

// A key that holds JSON null still gives a pointer, so callers test the kind as well as the
// pointer.
const Json* find(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<QString> optionalString(const Json& object, const char* key) {
  const Json* value = find(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return network::qs(value->get_ref<const std::string&>());
}

// Trimming serves only the test: " a " comes back with its spaces, while "  " is refused.
QString notBlank(const Json& object, const char* key) {
  const Json* value = find(object, key);
  if (value != nullptr && value->is_string()) {
    QString text = network::qs(value->get_ref<const std::string&>());
    if (!text.trimmed().isEmpty()) return text;
  }
  network::raiseFormat(QStringLiteral("news_inbox_item_invalid"));
}

std::optional<UtcMicros> dateOf(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return parseIso8601(network::qs(value->get_ref<const std::string&>()));
}

UtcMicros requiredDate(const Json& object, const char* key) {
  const std::optional<UtcMicros> date = dateOf(find(object, key));
  if (!date) network::raiseFormat(QStringLiteral("news_inbox_date_invalid"));
  return *date;
}

[[noreturn]] void textInvalid() {
  network::raiseFormat(QStringLiteral("news_inbox_text_invalid"));
}

// Entries that fail with a format error are left out; any other failure is
// a fault of ours and goes on.
template <typename T>
QList<T> readItems(const Json& page) {
  QList<T> items;
  const Json* list = find(page, "items");
  if (list == nullptr || !list->is_array()) return items;
  for (const Json& entry : *list) {
    try {
      // A skipped entry leaves no gap: of three entries with a blank title in the second, the
      // first and third remain, in that order.
      items.append(T::fromJson(entry));
    } catch (const FormatException&) {
    }
  }
  return items;
}

}  // namespace

NewsArticleSummary NewsArticleSummary::fromJson(const Json& reply) {
  const Json& json = objectOrEmpty(reply);
  NewsArticleSummary s;
  s.id = notBlank(json, "id");
  s.slug = notBlank(json, "slug");
  s.title = notBlank(json, "title");
  if (const Json* excerpt = find(json, "excerpt"); excerpt != nullptr && !excerpt->is_null()) {
    // An excerpt of the wrong kind, such as 5, fails the whole summary, while a `coverMedia` of
    // the wrong kind merely leaves the cover unset.
    if (!excerpt->is_string()) textInvalid();
    s.excerpt = network::qs(excerpt->get_ref<const std::string&>());
  }
  s.publishedAt = requiredDate(json, "publishedAt");
  if (const Json* cover = find(json, "coverMedia"); cover != nullptr && cover->is_object()) {
    s.coverUrl = optionalString(*cover, "url");
  }
  return s;
}

NewsArticle NewsArticle::fromJson(const Json& reply) {
  const Json& json = objectOrEmpty(reply);
  NewsArticle article;
  article.summary = NewsArticleSummary::fromJson(json);
  article.content = optionalString(json, "content").value_or(QString());
  return article;
}

NewsPage NewsPage::fromJson(const Json& reply) {
  const Json& json = objectOrEmpty(reply);
  return NewsPage{readItems<NewsArticleSummary>(json), optionalString(json, "nextCursor")};
}

InboxNotice InboxNotice::fromJson(const Json& reply) {
  const Json& json = objectOrEmpty(reply);
  InboxNotice n;
  n.id = notBlank(json, "id");
  n.category = notBlank(json, "category");
  n.priority = notBlank(json, "priority");
  n.title = notBlank(json, "title");
  const Json* body = find(json, "body");
  // Stricter than the excerpt: null fails here too, and only a string, even an empty one, passes.
  if (body == nullptr || !body->is_string()) textInvalid();
  n.body = network::qs(body->get_ref<const std::string&>());
  n.createdAt = requiredDate(json, "createdAt");
  n.targetUrl = optionalString(json, "targetUrl");
  // An unreadable date is treated like a missing one, so a malformed `readAt` leaves the notice
  // unread instead of failing it.
  n.readAt = dateOf(find(json, "readAt"));
  n.archivedAt = dateOf(find(json, "archivedAt"));
  return n;
}

InboxPage InboxPage::fromJson(const Json& reply) {
  const Json& json = objectOrEmpty(reply);
  InboxPage page;
  page.items = readItems<InboxNotice>(json);
  // Only a JSON integer token counts: 2.5 and "3" are no count.
  if (const Json* count = find(json, "unreadCount");
      count != nullptr && (count->is_number_integer())) {
    // Split by sign so that each value is read in a type that holds it, then clamped before
    // narrowing: 3000000000 becomes 2147483647 and -1 becomes 0.
    if (count->is_number_unsigned()) {
      const auto n = count->get<std::uint64_t>();
      page.unreadCount = n > static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                             ? std::numeric_limits<int>::max()
                             : static_cast<int>(n);
    } else {
      const auto n = count->get<std::int64_t>();
      page.unreadCount =
          n < 0 ? 0 : static_cast<int>(std::min<std::int64_t>(n, std::numeric_limits<int>::max()));
    }
  }
  page.nextCursor = optionalString(json, "nextCursor");
  return page;
}

}  // namespace qm::client::diagnostics
