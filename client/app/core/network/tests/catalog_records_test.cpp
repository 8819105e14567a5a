/*
 * Checks how server catalog replies are validated and normalised, from a single server up to the
 * whole reply with its entity tag and status code. Server cases edit one valid server and compare
 * the message of the first broken rule; reply cases wrap such servers in a list to reach the rules
 * that span several of them. Normalised values matter beyond display, since duplicates are judged
 * after trimming.
 */
#include "client/app/core/network/catalog_records.hpp"

#include "client/app/core/network/json_reading.hpp"
#include "client/app/core/network/tests/test_support.hpp"

namespace qm::client::network {
namespace {

using testing::Change;
using testing::edited;
using testing::formatMessage;
using testing::J;
using testing::Json;

// The country code is in lower case on purpose: the reader accepts it as sent and turns it into
// upper case.
const Json& baseServer() {
  static const Json server = J(R"({
    "id": "de-1", "display_name": "Frankfurt", "country_code": "de", "city": "Frankfurt",
    "protocols": ["amneziawg"]
  })");
  return server;
}

// The list starts as an explicit array because a default Json is null and would stay so for no
// servers. In the return, a braced pair with a string in front makes nlohmann build an object.
Json replyOf(std::initializer_list<Json> servers) {
  Json list = Json::array();
  for (const Json& s : servers) list.push_back(s);
  return Json{{"servers", list}};
}

// Rows with two edits show which rule is checked first: without protocols and id, the complaint is
// about protocols.
TEST(CatalogRecordsTest, ServerRulesInReadOrder) {
  struct Case {
    std::initializer_list<Change> changes;
    const char* expected;
  };
  // Number ranges include their ends, so 1000000 slots pass and 1000001 do not. A line break at
  // either end of display_name is refused and not trimmed away. An empty city is accepted but a
  // missing one is not, and an id of blanks counts as missing.
  const Case cases[] = {
      {{}, "<accepted>"},
      // protocols are read first, before the id.
      {{{"/protocols", nullptr}, {"/id", nullptr}}, "protocols is required"},
      {{{"/protocols", "[]"}}, "protocols must contain 1..8 items"},
      {{{"/protocols", R"(["a","a","a","a","a","a","a","a","a"])"}},
       "protocols must contain 1..8 items"},
      {{{"/protocols", R"([""])"}}, "protocols contains an invalid value"},
      {{{"/protocols", R"([1])"}}, "protocols must contain strings"},
      {{{"/id", nullptr}}, "id is required"},
      {{{"/id", "5"}}, "id is required"},
      {{{"/id", R"("  ")"}}, "id is required"},
      {{{"/display_name", R"("Frankfurt\n")"}}, "display_name contains an invalid value"},
      {{{"/display_name", R"("\rFrankfurt")"}}, "display_name contains an invalid value"},
      {{{"/country_code", R"("DEUTSCHLAND-12345")"}}, "country_code contains an invalid value"},
      {{{"/city", nullptr}}, "city is required"},
      {{{"/city", R"("")"}}, "<accepted>"},
      {{{"/latency_hint_ms", "600001"}}, "latency_hint_ms must be in 0..600000"},
      {{{"/load_percent", "101"}}, "load_percent must be in 0..100"},
      {{{"/available_slots", "1000000"}}, "<accepted>"},
      {{{"/available_slots", "1000001"}}, "available_slots must be in 0..1000000"},
      {{{"/capacity_remaining_percent", "-1"}}, "capacity_remaining_percent must be in 0..100"},
      {{{"/health_status", "5"}, {"/status", R"("ok")"}}, "health_status must be a string"},
      {{{"/status", "5"}}, "status must be a string"},
      {{{"/recommended_protocol", R"("a\nb")"}}, "recommended_protocol contains an invalid value"},
      {{{"/capabilities", "[]"}}, "capabilities must be an object"},
      {{{"/capabilities", R"({"split":1})"}}, "capabilities contains non-boolean values"},
      {{{"/capabilities", R"({"  ":true})"}}, "capabilities contains an invalid key"},
      {{{"/capabilities", R"({"a\nb":true})"}}, "capabilities contains an invalid key"},
  };
  for (const Case& c : cases) {
    const Json server = edited(baseServer(), c.changes);
    SCOPED_TRACE(server.dump());
    EXPECT_EQ(formatMessage([&] { ClientCatalogServer::fromJson(server); }), c.expected);
  }
}

TEST(CatalogRecordsTest, ServerValuesAreNormalised) {
  // Several values here become equal only after trimming and lower-casing. " AmneziaWG " and
  // "amneziawg" merge into one protocol, and " Split " and "split" into one capability. The status
  // member fills healthStatus, because health_status is not sent.
  const auto s = ClientCatalogServer::fromJson(
      edited(baseServer(), {{"/id", R"(" de-1 ")"},
                            {"/country_code", R"("ru")"},
                            {"/city", R"("")"},
                            {"/protocols", R"([" AmneziaWG ","amneziawg","Xray.Reality"])"},
                            {"/status", R"("degraded")"},
                            {"/recommended_protocol", R"(" AmneziaWG\n")"},
                            {"/capabilities", R"({" Split ":true,"split":false,"ipv6":true})"},
                            {"/load_percent", "42.0"}}));
  EXPECT_EQ(s.id(), QStringLiteral("de-1"));
  EXPECT_EQ(s.countryCode(), QStringLiteral("RU"));
  // Qt treats a null and an empty QString as equal, so this checks for no text and does not tell
  // the two apart.
  EXPECT_EQ(s.city(), QString());
  EXPECT_EQ(s.protocols(),
            (QStringList{QStringLiteral("amneziawg"), QStringLiteral("xray.reality")}));
  EXPECT_EQ(s.healthStatus(), QStringLiteral("degraded"));
  // The line break at the end is trimmed before the check, so this value passes, while "a\nb" in
  // the table above is refused.
  EXPECT_EQ(s.recommendedProtocol(), QStringLiteral("AmneziaWG"));
  ASSERT_EQ(s.capabilities().size(), 2);
  EXPECT_EQ(s.capabilities()[0].name, QStringLiteral("split"));
  // The later of two merged keys supplies the value, false here, while the entry keeps the place
  // of the first one.
  EXPECT_EQ(s.capability(QStringLiteral("split")), std::optional<bool>(false));
  EXPECT_EQ(s.capability(QStringLiteral("ipv6")), std::optional<bool>(true));
  EXPECT_EQ(s.loadPercent(), 42);
  EXPECT_FALSE(s.latencyHintMs());

  const auto plain = ClientCatalogServer::fromJson(baseServer());
  EXPECT_TRUE(plain.capabilities().isEmpty());
  EXPECT_FALSE(plain.healthStatus());
}

TEST(CatalogRecordsTest, ReplyRules) {
  const Json server = baseServer();
  // Has its own id so that a reply with both servers gets past the duplicate check and reaches the
  // date.
  const Json other = edited(baseServer(), {{"/id", R"("de-2")"}});
  struct Case {
    Json reply;
    const char* expected;
  };
  // The duplicate row compares "de-1" with "  de-1 ": the ids match only after trimming, and the
  // message shows the trimmed form.
  const Case cases[] = {
      {J(R"({})"), "servers is required"},
      {J(R"({"servers":{}})"), "servers is required"},
      {J(R"({"servers":[1]})"), "servers must contain JSON objects"},
      {J(R"({"servers":[{"":1}]})"), "server contains a non-string key"},
      {replyOf({server, edited(baseServer(), {{"/id", R"("  de-1 ")"}})}),
       "duplicate catalog server id: de-1"},
      {edited(replyOf({server, other}), {{"/updated_at", R"("yesterday")"}}),
       "Invalid date-time value"},
      {edited(replyOf({server}), {{"/etag", R"("a\nb")"}}), "etag contains an invalid value"},
      {edited(replyOf({server}), {{"/updated_at", R"("2025-01-01T00:00:00Z")"}}), "<accepted>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    EXPECT_EQ(formatMessage([&] { ClientCatalogResponse::fromJson(c.reply, std::nullopt); }),
              c.expected);
  }
}

TEST(CatalogRecordsTest, CatalogSizeLimitComesBeforeAnyServer) {
  // Every entry is malformed, so only a check before reading them passes
  // 2049 entries with the size message.
  Json bad = Json{{"servers", Json::array()}};
  for (int i = 0; i < 2049; ++i) bad["servers"].push_back(1);
  EXPECT_EQ(formatMessage([&] { ClientCatalogResponse::fromJson(bad, std::nullopt); }),
            "servers exceeds maximum catalog size");

  // The other side of the limit: 2048 entries are still accepted, so these have to be valid
  // servers.
  Json full = Json{{"servers", Json::array()}};
  for (int i = 0; i < 2048; ++i) {
    full["servers"].push_back(edited(baseServer(), {{"/id", nullptr}}));
    // Each server needs an id of its own, or the reply would be refused as holding duplicates
    // before the size could be judged.
    full["servers"].back()["id"] = "s-" + std::to_string(i);
  }
  const auto reply = ClientCatalogResponse::fromJson(full, std::nullopt);
  EXPECT_EQ(reply.servers().size(), 2048);
  EXPECT_EQ(reply.statusCode(), 200);
}

TEST(CatalogRecordsTest, HeaderEntityTagWinsOverTheBody) {
  // This tag has a line break and would be refused if it were read, as ReplyRules shows. That the
  // reply is accepted proves that a header tag keeps the body's tag from being checked at all.
  const Json reply = edited(replyOf({baseServer()}), {{"/etag", R"("bad\ntag")"}});
  // The header text is trimmed by the caller through normalizeOptionalSingleLineValue before it is
  // passed in.
  const auto withHeader = ClientCatalogResponse::fromJson(
      reply, normalizeOptionalSingleLineValue(QStringLiteral(" W/\"h\" ")));
  EXPECT_EQ(withHeader.etag(), QStringLiteral("W/\"h\""));

  const auto fromBody = ClientCatalogResponse::fromJson(
      edited(replyOf({baseServer()}), {{"/etag", R"(" \"b\" ")"}}), std::nullopt);
  EXPECT_EQ(fromBody.etag(), QStringLiteral("\"b\""));

  // An empty list with status 304 does not mean an empty catalog, so the status code has to be
  // looked at before the servers.
  const auto notModified = ClientCatalogResponse::notModified(QStringLiteral("\"h\""));
  EXPECT_EQ(notModified.statusCode(), 304);
  EXPECT_TRUE(notModified.servers().isEmpty());
}

}  // namespace
}  // namespace qm::client::network
