// Feeds arbitrary JSON to the readers of the backend's news and inbox
// replies. A page never fails, whatever its entries; a single article or
// notice is read or refused with a format error. What is read keeps its
// promises: ids and titles not blank, an unread count never below 0.
// Seeds: fuzz/client/seeds/news_records.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "client/app/core/network/news_records.hpp"
#include "fuzz/client/read_reply.hpp"

namespace d = qm::client::diagnostics;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reply = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
  if (reply.is_discarded()) return 0;
  const d::NewsPage news = d::NewsPage::fromJson(reply);
  for (const auto& item : news.items) {
    if (item.id.trimmed().isEmpty() || item.title.trimmed().isEmpty()) std::abort();
  }
  const d::InboxPage inbox = d::InboxPage::fromJson(reply);
  if (inbox.unreadCount < 0) std::abort();
  for (const auto& notice : inbox.items) {
    if (notice.id.trimmed().isEmpty() || notice.title.trimmed().isEmpty()) std::abort();
  }
  qm::fuzz::readReply(reply, [](const auto& r) { d::NewsArticle::fromJson(r); });
  qm::fuzz::readReply(reply, [](const auto& r) { d::InboxNotice::fromJson(r); });
  return 0;
}
