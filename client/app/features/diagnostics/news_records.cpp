/*
 * Wraps decoded replies into small records that keep the whole JSON next to the parts already
 * picked out. Pages tolerate bad content, while a notice without a text body is refused.
 */
#include "client/app/features/diagnostics/news_records.hpp"

#include "client/app/core/network/json_reading.hpp"

namespace qm::client::diagnostics {

namespace {

Json objectOrEmpty(const Json& value) {
  return value.is_object() ? value : Json::object();
}

QList<Json> objectItems(const Json& page) {
  QList<Json> items;
  const auto it = page.find("items");
  if (it == page.end() || !it->is_array()) return items;
  // Entries keep their order, but dropped ones leave no gap: [{}, 5, {}] gives two items, so
  // positions may differ from those in the page's own JSON.
  for (const Json& item : *it) {
    if (item.is_object()) items.append(item);
  }
  return items;
}

}  // namespace

NewsPage NewsPage::fromJson(const Json& reply) {
  Json json = objectOrEmpty(reply);
  return NewsPage{json, objectItems(json)};
}

InboxPage InboxPage::fromJson(const Json& reply) {
  Json json = objectOrEmpty(reply);
  return InboxPage{json, objectItems(json)};
}

NewsArticle NewsArticle::fromJson(const Json& reply) {
  return NewsArticle{objectOrEmpty(reply)};
}

InboxNotice InboxNotice::fromJson(const Json& notification) {
  Json json = objectOrEmpty(notification);
  const auto body = json.find("body");
  // An empty text passes. A reply that is not an object was made empty above and so ends here as
  // well.
  if (body == json.end() || !body->is_string()) {
    network::raiseFormat(QStringLiteral("news_inbox_text_invalid"));
  }
  return InboxNotice{json};
}

}  // namespace qm::client::diagnostics
