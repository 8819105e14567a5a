// The news and inbox replies. A reply that is not an object counts as an
// empty object, and list items that cannot be read are left out, so a page
// never fails because of its entries. The news code reads the rest.
#pragma once

#include <QList>
#include <nlohmann/json.hpp>

namespace qm::client::diagnostics {

using Json = nlohmann::ordered_json;

struct NewsPage {
  Json json;
  QList<Json> items;
  static NewsPage fromJson(const Json& reply);
};

struct InboxPage {
  Json json;
  QList<Json> items;
  static InboxPage fromJson(const Json& reply);
};

struct NewsArticle {
  Json json;
  static NewsArticle fromJson(const Json& reply);
};

// A notice: its `body` must be a text, else "news_inbox_text_invalid".
struct InboxNotice {
  Json json;
  static InboxNotice fromJson(const Json& notification);
};

}  // namespace qm::client::diagnostics
