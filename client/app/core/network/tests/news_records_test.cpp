/*
 * Checks how news and inbox replies are read from JSON literals, with no network involved. A page
 * read is lenient: unreadable entries are left out, the others keep their order, and a malformed
 * cursor or count gets a default. Reading a single article or notice is stricter and raises
 * FormatException, whose message is a code for the broken rule. So pages are checked by their
 * surviving ids, and failing single records by message.
 */
#include "client/app/core/network/news_records.hpp"

#include <gtest/gtest.h>

#include "client/core/errors.hpp"

namespace qm::client::diagnostics {
namespace {

Json parse(const char* text) {
  return Json::parse(text);
}

// Turns the outcome into text, so tables can compare messages directly. Only FormatException is
// caught; another exception type escapes and GoogleTest fails the test. The final marker matches
// none of the expected codes, so a read that wrongly succeeds fails too.
QString formatMessage(const std::function<void()>& read) {
  try {
    read();
  } catch (const FormatException& e) {
    return e.message();
  }
  return QStringLiteral("<no error>");
}

TEST(NewsRecordsTest, NewsPageKeepsReadableEntriesInOrderAndTheCover) {
  const NewsPage page = NewsPage::fromJson(parse(R"({
    "items": [
      {"id":"a","slug":"a","title":"First","excerpt":null,"publishedAt":"2026-03-01T10:00:00Z",
       "coverMedia":{"url":"https://cdn.example/a.png"},"category":"x","contentHtml":"<p>"},
      {"id":"b","slug":"b","title":"   ","publishedAt":"2026-03-01T10:00:00Z"},
      {"id":"c","slug":"c","title":"Third","excerpt":"E","publishedAt":"not a date"},
      {"id":"d","slug":"d","title":"Fourth","excerpt":"E","publishedAt":"2026-03-02T10:00:00Z",
       "coverMedia":{"url":5}},
      {"id":"e","slug":"e","title":"Fifth","publishedAt":"2026-03-03T10:00:00Z","coverMedia":"x"},
      7
    ],
    "nextCursor": "n2"})"));
  // Six entries go in and three come out: b has a blank title, c an unparsable date, and 7 is no
  // object. ASSERT stops the test on a wrong size, since the indexing below relies on it.
  ASSERT_EQ(page.items.size(), 3);
  EXPECT_EQ(page.items[0].id, "a");
  EXPECT_EQ(page.items[0].excerpt, "");
  EXPECT_EQ(page.items[0].coverUrl, QStringLiteral("https://cdn.example/a.png"));
  EXPECT_EQ(page.items[1].id, "d");
  // A malformed cover costs only the cover, not the entry: d has a numeric url, and e has a string
  // where an object belongs.
  EXPECT_EQ(page.items[1].coverUrl, std::nullopt);
  EXPECT_EQ(page.items[2].id, "e");
  EXPECT_EQ(page.items[2].coverUrl, std::nullopt);
  EXPECT_EQ(page.nextCursor, QStringLiteral("n2"));
  // Not an object, or items not a list: an empty page.
  EXPECT_TRUE(NewsPage::fromJson(parse("[1]")).items.isEmpty());
  EXPECT_TRUE(NewsPage::fromJson(parse(R"({"items":{},"nextCursor":3})")).items.isEmpty());
  EXPECT_EQ(NewsPage::fromJson(parse(R"({"nextCursor":3})")).nextCursor, std::nullopt);
}

TEST(NewsRecordsTest, SingleArticleFailuresNameTheRule) {
  const NewsArticle full = NewsArticle::fromJson(parse(
      R"({"id":"a","slug":"s","title":"T","publishedAt":"2026-03-01T10:00:00Z","content":"Body"})"));
  EXPECT_EQ(full.content, "Body");
  // Non-text content falls back to empty, unlike excerpt, where the number 3 in the table below is
  // an error.
  EXPECT_EQ(NewsArticle::fromJson(parse(R"({"id":"a","slug":"s","title":"T",)"
                                        R"("publishedAt":"2026-03-01T10:00:00Z","content":4})"))
                .content,
            "");
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"slug":"s","title":"T","publishedAt":"2026-03-01T10:00:00Z"})",
       "news_inbox_item_invalid"},
      {R"({"id":"a","slug":"s","title":"","publishedAt":"2026-03-01T10:00:00Z"})",
       "news_inbox_item_invalid"},
      {R"({"id":"a","slug":"s","title":"T","excerpt":3,"publishedAt":"2026-03-01T10:00:00Z"})",
       "news_inbox_text_invalid"},
      {R"({"id":"a","slug":"s","title":"T","publishedAt":"yesterday"})", "news_inbox_date_invalid"},
      // Field order: the blank title is found before the bad date.
      {R"({"id":"a","slug":"s","title":" ","publishedAt":"yesterday"})", "news_inbox_item_invalid"},
      {"5", "news_inbox_item_invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatMessage([&] { NewsArticle::fromJson(parse(c.json)); }), c.message) << c.json;
  }
}

TEST(NewsRecordsTest, InboxPageCountAndNotices) {
  const InboxPage page = InboxPage::fromJson(parse(R"({
    "items": [
      {"id":"n1","category":"billing","priority":"high","title":"Paid","body":"",
       "createdAt":"2026-03-01T10:00:00Z","targetUrl":"https://quellmark.example/a",
       "readAt":"2026-03-02T10:00:00Z","archivedAt":"garbage"},
      {"id":"n2","category":"c","priority":"p","title":"No body","createdAt":"2026-03-01T10:00:00Z"},
      {"id":"n3","category":"c","priority":"p","title":"T","body":"B",
       "createdAt":"2026-03-01T10:00:00Z","readAt":null,"targetUrl":7}
    ],
    "unreadCount": 4})"));
  // n2 is dropped because it lacks a body, while n1 stays with an empty one. Bad optional fields,
  // such as the archivedAt text and the numeric targetUrl, become nullopt without losing the
  // notice.
  ASSERT_EQ(page.items.size(), 2);
  EXPECT_EQ(page.items[0].id, "n1");
  EXPECT_EQ(page.items[0].body, "");
  EXPECT_FALSE(page.items[0].isUnread());
  EXPECT_EQ(page.items[0].archivedAt, std::nullopt);
  EXPECT_EQ(page.items[0].targetUrl, QStringLiteral("https://quellmark.example/a"));
  EXPECT_EQ(page.items[1].id, "n3");
  EXPECT_TRUE(page.items[1].isUnread());
  EXPECT_EQ(page.items[1].targetUrl, std::nullopt);
  EXPECT_EQ(page.unreadCount, 4);

  // Anything but a non-negative integer counts as 0, so 2.5 is not truncated to 2. A count too
  // large for a 32-bit int is clamped: 99999999999 gives 2147483647.
  const struct {
    const char* count;
    int expected;
  } counts[] = {{"-3", 0},
                {"2.5", 0},
                {"\"3\"", 0},
                {"null", 0},
                {"0", 0},
                {"3", 3},
                {"99999999999", 2147483647}};
  for (const auto& c : counts) {
    const std::string json = std::string(R"({"unreadCount":)") + c.count + "}";
    EXPECT_EQ(InboxPage::fromJson(Json::parse(json)).unreadCount, c.expected) << c.count;
  }
  // Both body and createdAt are wrong here; the text code shows that body is checked first.
  EXPECT_EQ(formatMessage([] {
              InboxNotice::fromJson(parse(R"({"id":"n","category":"c","priority":"p",)"
                                          R"("title":"T","body":1,"createdAt":"x"})"));
            }),
            "news_inbox_text_invalid");
}

}  // namespace
}  // namespace qm::client::diagnostics
