// The catalogue's values: the server rules of the cache form and the
// per-country locations built from a snapshot.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/app/core/network/catalog_records.hpp"
#include "client/app/core/network/json_reading.hpp"
#include "client/app/features/catalog/domain/vpn_catalog_snapshot.hpp"
#include "client/core/errors.hpp"

namespace qm::client::catalog {
namespace {

using Json = nlohmann::ordered_json;

// A selectable server of the cache form; `patch` replaces or adds keys.
Json serverJson(const char* id, const char* country, const Json& patch = Json::object()) {
  // The optional figures, health, recommended protocol and capabilities are left out, so a test
  // that needs one adds it through the patch. The city is an empty string because that is
  // accepted, while a null city is refused.
  Json s = {{"id", id},
            {"display_name", std::string("Server ") + id},
            {"country_code", country},
            {"city", ""},
            {"protocols", {"xray.reality"}}};
  // A key already in the server keeps its place and takes the new value, and a new key goes to the
  // end. A null in the patch is stored as null; a patch cannot remove a key.
  for (const auto& [key, value] : patch.items()) s[key] = value;
  return s;
}

// The servers go through fromJson, so they are checked and normalised like stored ones, and a
// patch that breaks a rule throws here instead of giving a snapshot. The order of the arguments is
// the order of the servers.
VpnCatalogSnapshot snapshotOf(std::initializer_list<Json> servers) {
  Json list = Json::array();
  for (const Json& s : servers) list.push_back(s);
  return VpnCatalogSnapshot::fromJson(Json{{"servers", list}});
}

// Each case patches one key of a server that is otherwise accepted, so a refusal can only come
// from that key.
TEST(VpnCatalogServerTest, CacheFormRules) {
  struct Case {
    const char* name;
    Json patch;
    bool accepted;
  };
  // A wrong type is refused, not converted: the text "12" is no load and the text "true" is no
  // flag. A null passes for load and capabilities but not for city, where the patch puts a null in
  // place of the empty string. The too-long cases are built to be refused for their size alone: 17
  // letters, nine different protocols, 65 characters.
  const Case cases[] = {
      {"integral real load", {{"load_percent", 12.0}}, true},
      {"fractional load", {{"load_percent", 12.5}}, false},
      {"load above range", {{"load_percent", 101}}, false},
      {"negative load", {{"load_percent", -1}}, false},
      {"load as text", {{"load_percent", "12"}}, false},
      {"null load", {{"load_percent", nullptr}}, true},
      {"blank capability key", {{"capabilities", {{"  ", true}}}}, false},
      {"capability not boolean", {{"capabilities", {{"ipv6", "true"}}}}, false},
      {"null capabilities", {{"capabilities", nullptr}}, true},
      {"city missing", {{"city", nullptr}}, false},
      {"id with a line feed", {{"id", "de-1\n"}}, false},
      {"country of 17 characters", {{"country_code", "ABCDEFGHIJKLMNOPQ"}}, false},
      {"no protocols", {{"protocols", Json::array()}}, false},
      {"nine protocols", {{"protocols", {"a", "b", "c", "d", "e", "f", "g", "h", "i"}}}, false},
      {"protocol of 65 characters", {{"protocols", {std::string(65, 'p')}}}, false},
      {"health of 65 characters", {{"health_status", std::string(65, 'h')}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json json = serverJson("de-1", "DE", c.patch);
    if (c.accepted) {
      EXPECT_NO_THROW(VpnCatalogServer::fromJson(json));
    } else {
      // The exact type matters: an exception of the JSON library escaping from a value of the
      // wrong type would fail the case.
      EXPECT_THROW(VpnCatalogServer::fromJson(json), FormatException);
    }
  }
  // A load written as a real number is accepted when it has no fraction, and it is then read as
  // the whole number 12.
  EXPECT_EQ(
      VpnCatalogServer::fromJson(serverJson("de-1", "DE", {{"load_percent", 12.0}})).loadPercent(),
      12);
}

// The input is padded, mixed in case and repetitive on purpose. The test first checks the values
// after normalising, then the written text, then that reading this text gives an equal server.
TEST(VpnCatalogServerTest, NormalisesAndWritesBackTheSameServer) {
  const auto server = VpnCatalogServer::fromJson(
      serverJson(" de-1 ", " de ",
                 {{"city", " Berlin "},
                  {"health_status", "  "},
                  {"protocols", {"XRAY.Reality", " xray.reality ", "amneziawg"}},
                  // A later spelling of the same flag wins and keeps the first place.
                  {"capabilities", {{" Streaming ", true}, {"ipv6", true}, {"streaming", false}}},
                  {"recommended_protocol", " amneziawg "},
                  {"latency_hint_ms", 40}}));
  EXPECT_EQ(server.id(), "de-1");
  EXPECT_EQ(server.countryCode(), "DE");
  EXPECT_EQ(server.city(), "Berlin");
  // Three blanks count as no health status at all, not as an empty one, which is why null is
  // written for it below.
  EXPECT_EQ(server.healthStatus(), std::nullopt);
  // The first two spellings both become "xray.reality" once trimmed and lower-cased, so three
  // entries shrink to two and the first place is kept.
  EXPECT_EQ(server.protocols(), QStringList({"xray.reality", "amneziawg"}));
  EXPECT_EQ(server.capability(QStringLiteral("streaming")), false);

  const Json written = server.toJson();
  // Comparing the dumped text fixes the order of the keys as well as their values. Figures that
  // were not given are written as null, so the keys are there even without a value. The display
  // name was built as "Server " plus " de-1 ": the blank at its end is trimmed, and the two inside
  // it stay.
  EXPECT_EQ(written.dump(),
            R"({"id":"de-1","display_name":"Server  de-1","country_code":"DE","city":"Berlin",)"
            R"("latency_hint_ms":40,"load_percent":null,"available_slots":null,)"
            R"("capacity_remaining_percent":null,"health_status":null,)"
            R"("protocols":["xray.reality","amneziawg"],"recommended_protocol":"amneziawg",)"
            R"("capabilities":{"streaming":false,"ipv6":true}})");
  // Normalising has to be stable: a second pass over values already normalised must change
  // nothing, or a server would drift each time it is written and read.
  EXPECT_EQ(VpnCatalogServer::fromJson(written), server);
}

// The Polish server comes first in the response, so sorting by code or by id would swap the two
// and show up here. The response carries the health under "status", and its capital letter
// survives.
TEST(VpnCatalogSnapshotTest, FromClientKeepsTheBackendOrder) {
  const auto response = network::ClientCatalogResponse::fromJson(
      Json{{"servers",
            {serverJson("pl-1", "pl", {{"status", "Degraded"}}), serverJson("de-1", "de")}}},
      std::nullopt);
  const auto snapshot = VpnCatalogSnapshot::fromClient(response);
  // An assertion that stops the test, because the lines below index into the list.
  ASSERT_EQ(snapshot.servers.size(), 2);
  EXPECT_EQ(snapshot.servers[0].id(), "pl-1");
  EXPECT_EQ(snapshot.servers[0].healthStatus(), "Degraded");
  // A snapshot made from the backend's response must also survive the cache form, which names the
  // health key differently.
  EXPECT_EQ(VpnCatalogSnapshot::fromJson(snapshot.toJson()), snapshot);
}

TEST(VpnCatalogSnapshotTest, RefusesMalformedServerLists) {
  // The loop runs from 0 to 2048 inclusive, which makes 2049 servers. Their ids all differ, so the
  // refusal cannot come from a repeated id.
  Json tooMany = Json::array();
  for (int i = 0; i <= 2048; ++i) tooMany.push_back(serverJson(std::to_string(i).c_str(), "DE"));
  // The documents in turn: no server list, an object in its place, too many servers, an entry that
  // is a number, one id used twice under different countries, a blank key beside the list, and an
  // array at the root.
  for (const Json& doc :
       {Json::object(), Json{{"servers", Json::object()}}, Json{{"servers", tooMany}},
        Json{{"servers", {42}}}, Json{{"servers", {serverJson("a", "DE"), serverJson("a", "PL")}}},
        Json{{"servers", Json::array()}, {" ", 1}}, Json::array()}) {
    // The trace is cut to 80 characters because one of the documents holds 2049 servers.
    SCOPED_TRACE(doc.dump().substr(0, 80));
    EXPECT_THROW(VpnCatalogSnapshot::fromJson(doc), FormatException);
  }
}

// The cache text read straight from its bytes gives what the ordered
// decoding and fromJson give: the same snapshot, or a FormatException with
// the same message (a JSON error's being the decoder's).
void expectReadsAsTheGeneralReader(const std::string& text) {
  // Exactly one of these two is filled: the snapshot when the general reader accepts the text, or
  // its message when it refuses. The second half compares the direct reader with whichever it is.
  std::optional<VpnCatalogSnapshot> expected;
  QString expectedError;
  try {
    expected = VpnCatalogSnapshot::fromJson(network::decodeOrderedJson(text));
  } catch (const FormatException& e) {
    expectedError = e.message();
  } catch (const Json::exception& e) {
    // The decoder's own exception type is caught only on this side. The direct reader has to
    // report the same message as a FormatException; any other type leaves this function and fails
    // the test.
    expectedError = QString::fromUtf8(e.what());
  }
  try {
    const auto read = VpnCatalogSnapshot::fromCacheText(text);
    // ASSERT_TRUE keeps the next line from reading an empty optional. It returns from this helper
    // only, so the caller's loop still goes on to the next text.
    ASSERT_TRUE(expected.has_value())
        << "accepted; the general reader said " << expectedError.toStdString();
    EXPECT_EQ(read, *expected);
  } catch (const FormatException& e) {
    EXPECT_FALSE(expected.has_value()) << "refused: " << e.message().toStdString();
    // The message is compared too, so both readers must find the same fault first when a text has
    // several.
    EXPECT_EQ(e.message(), expectedError);
  }
}

TEST(VpnCatalogSnapshotTest, CacheTextReadsAsTheGeneralReader) {
  // The form the cache writes, every key present.
  const Json full =
      serverJson("de-1", "DE",
                 {{"city", "Berlin"},
                  {"latency_hint_ms", 40},
                  {"load_percent", 85},
                  {"available_slots", 5},
                  {"capacity_remaining_percent", 20},
                  {"health_status", "ok"},
                  {"protocols", {"xray.reality", "amneziawg"}},
                  {"recommended_protocol", "xray.reality"},
                  {"capabilities", {{"streaming", true}, {"ipv6", true}, {"maintenance", false}}}});
  // The text comes from toJson, not from the raw values, so the second server, which gives few
  // keys, has all of them written out as well.
  const std::string written = snapshotOf({full, serverJson("pl-1", "PL")}).toJson().dump();
  // Makes a variant of the written text by changing the first match only, so where both servers
  // have the same text the German one changes. If the pattern is not found the check fails, since
  // the unchanged text would otherwise pass as a case that tests nothing.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = written;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  Json manyFlags = Json::object();
  for (int i = 0; i < 20; ++i) manyFlags["flag_" + std::to_string(i)] = i % 2 == 0;
  // The two keys differ in case, so the JSON object holds both, and they become one flag only once
  // normalised. flag_3 was false, as 3 is odd, and the repetition comes as the 21st entry with
  // true.
  Json repeatedLate = manyFlags;
  repeatedLate["FLAG_3"] = true;
  Json tooMany = Json::array();
  for (int i = 0; i <= 2048; ++i) tooMany.push_back(serverJson(std::to_string(i).c_str(), "DE"));

  // The table states no outcomes: the general reader decides for each text whether it is accepted.
  // Most variants differ from the written form in one spot. The late repeated flag and the
  // oversized list are dumped from raw JSON, because going through a snapshot would merge the
  // first and refuse the second. Of the numbers, 85.0 and 8.5e1 are other spellings of 85, while
  // 085 is not valid JSON.
  const std::string cases[] = {
      written,
      Json::parse(written).dump(2),
      // Spacing and case the rules normalise.
      replaced(R"("id":"de-1")", R"("id":"  de-1 ")"),
      replaced(R"("country_code":"DE")", R"("country_code":" de ")"),
      replaced(R"("amneziawg")", R"(" AmneziaWG ","XRAY.reality")"),
      replaced(R"("streaming":true)", R"(" Streaming ":true,"IPV6":false)"),
      replaced(R"("health_status":"ok")", R"("health_status":"   ")"),
      replaced(R"("health_status":"ok")", R"("health_status":" Degraded ")"),
      // Keys repeated as given or once normalised.
      replaced(R"("streaming":true)", R"("A":true,"a":false,"A":true)"),
      replaced(R"("id":"de-1")", R"("id":"x","id":"de-1")"),
      replaced(R"("id":"de-1")", R"("id":"pl-1")"),
      snapshotOf({serverJson("a", "DE", {{"capabilities", manyFlags}})}).toJson().dump(),
      Json{{"servers", {serverJson("a", "DE", {{"capabilities", repeatedLate}})}}}.dump(),
      // Keys the written form never has, or lacks.
      replaced(R"("city":"Berlin")", R"("city":"Berlin","extra":1)"),
      replaced(R"("city":"Berlin",)", ""),
      replaced(R"("load_percent":85,)", ""),
      replaced(R"({"servers":)", R"({"etag":"x","servers":)"),
      // Numbers.
      replaced(R"("load_percent":85)", R"("load_percent":85.0)"),
      replaced(R"("load_percent":85)", R"("load_percent":8.5e1)"),
      replaced(R"("load_percent":85)", R"("load_percent":-0)"),
      replaced(R"("load_percent":85)", R"("load_percent":085)"),
      replaced(R"("load_percent":85)", R"("load_percent":101)"),
      replaced(R"("load_percent":85)", R"("load_percent":-1)"),
      replaced(R"("load_percent":85)", R"("load_percent":"85")"),
      replaced(R"("latency_hint_ms":40)", R"("latency_hint_ms":12345678901234567890)"),
      replaced(R"("latency_hint_ms":40)", R"("latency_hint_ms":600000)"),
      replaced(R"("latency_hint_ms":40)", R"("latency_hint_ms":600001)"),
      // Text beyond plain ASCII, escapes and broken bytes.
      replaced(R"("city":"Berlin")", "\"city\":\" Z\u00fcrich\xe2\x80\xaf\""),
      replaced(R"("country_code":"DE")", "\"country_code\":\"\u00df\""),
      replaced(R"("id":"de-1")", "\"id\":\"de-1\xe2\x80\xa8\""),
      replaced(R"("streaming":true)", "\"\xc4\xb0\":true"),
      replaced(R"("city":"Berlin")", R"("city":"Ber\u006cin")"),
      replaced(R"("id":"de-1")", R"("id":"de-1\n")"),
      replaced(R"("city":"Berlin")", "\"city\":\"Ber\xfflin\""),
      replaced(R"("city":"Berlin")", "\"city\":\"Ber\tlin\""),
      // Lengths at and past their limits.
      replaced(R"("country_code":"DE")", R"("country_code":"ABCDEFGHIJKLMNOP")"),
      replaced(R"("country_code":"DE")", R"("country_code":"ABCDEFGHIJKLMNOPQ")"),
      replaced(R"("xray.reality","amneziawg")", R"("a","b","c","d","e","f","g","h","i")"),
      replaced(R"("xray.reality","amneziawg")", "[]"),
      replaced(R"("health_status":"ok")", "\"health_status\":\"" + std::string(65, 'h') + "\""),
      replaced(R"("capabilities":{)", R"("capabilities":{"  ":true,)"),
      replaced(R"("ipv6":true)", R"("ipv6":1)"),
      replaced(R"("capabilities":{"streaming":true,"ipv6":true,"maintenance":false})",
               R"("capabilities":null)"),
      // Documents the reader does not take on itself.
      "",
      "[]",
      R"({"servers":[]})",
      R"({"servers":[]} x)",
      "\xef\xbb\xbf" + written,
      written + " \n",
      written.substr(0, written.size() - 1),
      Json{{"servers", tooMany}}.dump(),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 160));
    expectReadsAsTheGeneralReader(text);
  }
  // The written form itself reads back as the snapshot written.
  const auto snapshot = snapshotOf({full, serverJson("pl-1", "PL")});
  // The loop above would also pass if both readers refused the written text, so this line demands
  // that it is accepted and gives the same snapshot.
  EXPECT_EQ(VpnCatalogSnapshot::fromCacheText(snapshot.toJson().dump()), snapshot);
}

TEST(VpnCatalogSnapshotTest, ServerSelectability) {
  struct Case {
    const char* name;
    Json patch;
    bool selectable;
    bool limited;
  };
  // The rows sit at the edges: 5 free slots are limited and 6 are not, a load of 85 is limited and
  // 100 closes the server, 20 percent capacity is limited and 0 closes it. The limited flag has no
  // effect where selectable is false. The empty braces of the first row make a null JSON value,
  // over which the loop in serverJson runs zero times.
  const Case cases[] = {
      {"plain", {}, true, false},
      {"maintenance flag on", {{"capabilities", {{"maintenance", true}}}}, false, false},
      {"maintenance flag off", {{"capabilities", {{"maintenance", false}}}}, true, false},
      {"connectable flag off", {{"capabilities", {{"connectable", false}}}}, false, false},
      {"padded health Maintenance", {{"health_status", " Maintenance "}}, false, false},
      {"health warmup", {{"health_status", "WARMUP"}}, true, true},
      {"full load", {{"load_percent", 100}}, false, false},
      {"load 85", {{"load_percent", 85}}, true, true},
      {"no slots", {{"available_slots", 0}}, false, false},
      {"5 slots", {{"available_slots", 5}}, true, true},
      {"6 slots", {{"available_slots", 6}}, true, false},
      {"no capacity", {{"capacity_remaining_percent", 0}}, false, false},
      {"capacity 20", {{"capacity_remaining_percent", 20}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto server = VpnCatalogServer::fromJson(serverJson("de-1", "DE", c.patch));
    EXPECT_EQ(server.isLocationSelectable(), c.selectable);
    // The same server now stands alone in its country, so the location's status follows from it
    // directly. A closed server still yields a location, otherwise at(0) would throw.
    const auto location = snapshotOf({serverJson("de-1", "DE", c.patch)}).locations().at(0);
    // Selectability is asked first: a closed server makes the location unavailable whatever its
    // figures say.
    const auto expected = !c.selectable ? VpnLocationStatus::unavailable
                          : c.limited   ? VpnLocationStatus::degraded
                                        : VpnLocationStatus::available;
    EXPECT_EQ(location.status(), expected) << qPrintable(toString(location.status()));
  }
}

TEST(VpnCatalogSnapshotTest, GroupsServersIntoLocations) {
  // The servers of one country are scattered and spelt "de", "DE" and " DE ", so they meet in one
  // location only after their codes are normalised. The eleven servers make six locations.
  const auto snapshot = snapshotOf({
      // Full, with better figures and a flag of its own, none of which may
      // reach the location.
      serverJson("de-1", "de",
                 {{"city", " Frankfurt "},
                  {"load_percent", 100},
                  {"latency_hint_ms", 5},
                  {"capabilities", {{"ai", true}}}}),
      serverJson("se-1", "SE", {{"city", "Stockholm"}}),
      serverJson("de-2", "DE",
                 {{"city", "Munich"},
                  {"load_percent", 30},
                  {"latency_hint_ms", 70},
                  {"capabilities", {{"streaming", false}, {"netflix", true}}}}),
      serverJson("gb-1", "GB", {{"health_status", "down"}, {"city", "London"}}),
      serverJson("de-3", " DE ",
                 {{"city", "augsburg "},
                  {"load_percent", 50},
                  {"latency_hint_ms", 20},
                  {"capabilities", {{"streaming", true}, {"gaming", false}}}}),
      serverJson("de-4", "DE", {{"city", "Berlin"}}),
      serverJson("gb-2", "GB", {{"available_slots", 0}, {"city", "Manchester"}}),
      serverJson("gb-3", "GB", {{"available_slots", 0}, {"city", "London"}}),
      // Codes outside the table name themselves, upper-cased.
      serverJson("yo-1", "\u0451"),
      serverJson("fw-1", "\uFF5A"),
      serverJson("ds-1", "\U00010428"),
  });
  const auto locations = snapshot.locations();
  // Only the codes are gathered, in the order locations() gives them. The last three servers were
  // given in lower case, so the codes compared below also show the upper-casing, including that of
  // a surrogate pair.
  QStringList order;
  for (const auto& l : locations) order.append(l.countryCode());
  // Display names compare by UTF-16 code unit, not by language or code
  // point: SE comes before every Cyrillic name, "Ё" (U+0401) before
  // "Великобритания" before "Германия", and a name outside the basic plane
  // (a surrogate pair from U+D801) before U+FF3A.
  EXPECT_EQ(order, QStringList({"SE", QStringLiteral("\u0401"), "GB", "DE",
                                QStringLiteral("\U00010400"), QStringLiteral("\uFF3A")}));

  // The index relies on the order checked just above, as does the one for GB further down.
  const auto& de = locations[3];
  EXPECT_EQ(de.displayName(), QStringLiteral("Германия"));
  EXPECT_EQ(de.serverCount(), 4);
  EXPECT_EQ(de.selectableServerCount(), 3);
  // One full server beside three selectable ones makes the location degraded, neither available
  // nor unavailable.
  EXPECT_EQ(de.status(), VpnLocationStatus::degraded);
  // Statistics from the selectable servers only: Frankfurt is full. Cities
  // are trimmed, once each, in code-unit order (upper case first).
  EXPECT_EQ(de.cities(), QStringList({"Berlin", "Munich", "augsburg"}));
  EXPECT_EQ(de.cityCount(), 3);
  // The best figures need not belong to one server: the load of 30 is from de-2 and the latency of
  // 20 from de-3. The latency of 5 is lower but belongs to the full server, and de-4 gives no
  // figures.
  EXPECT_EQ(de.bestLoadPercent(), 30);
  EXPECT_EQ(de.bestLatencyMs(), 20);
  // Streaming is false on de-2 and true on de-3, and ends as true. Gaming, given only as false,
  // stays in the map as false instead of dropping out, and "ai" is absent because only the full
  // server has it.
  EXPECT_EQ(de.capabilities(), vpn::VpnCapabilityMap({{QStringLiteral("streaming"), true},
                                                      {QStringLiteral("netflix"), true},
                                                      {QStringLiteral("gaming"), false}}));
  // Two flags are true but only one badge appears: netflix adds none of its own.
  EXPECT_EQ(de.activeCapabilityBadges(), QStringList({"Streaming"}));

  // Nothing selectable: unavailable, with every server as the basis.
  const auto& gb = locations[2];
  EXPECT_EQ(gb.status(), VpnLocationStatus::unavailable);
  EXPECT_FALSE(isSelectable(gb.status()));
  EXPECT_EQ(gb.selectableServerCount(), 0);
  // London comes from two servers and is listed once. One GB server is down and the other two have
  // no free slots, yet their cities are still shown.
  EXPECT_EQ(gb.cities(), QStringList({"London", "Manchester"}));

  EXPECT_EQ(locations[0].status(), VpnLocationStatus::available);
  // The code asked for is trimmed and upper-cased before the search. An unknown or blank code
  // gives an empty result, not an exception.
  EXPECT_EQ(snapshot.locationForCountryCode(u" de ")->serverCount(), 4);
  EXPECT_FALSE(snapshot.locationForCountryCode(u"FR").has_value());
  EXPECT_FALSE(snapshot.locationForCountryCode(u"  ").has_value());
}

TEST(VpnCatalogSnapshotTest, CapabilityBadges) {
  // Puts the flags on a single server with no limits, so that it is selectable and its flags are
  // those of the location.
  const auto badges = [](const Json& capabilities) {
    return snapshotOf({serverJson("x-1", "XX", {{"capabilities", capabilities}})})
        .locations()
        .at(0)
        .activeCapabilityBadges();
  };
  // Each of the four flags leads to a badge, and the badges come in an order of their own: "ai" is
  // given first and its badge is last.
  EXPECT_EQ(badges({{"ai", true}, {"media", true}, {"ip_v6", true}, {"low_latency", true}}),
            QStringList({"Streaming", "Gaming", "IPv6", "AI"}));
  // A flag that is present but false earns no badge.
  EXPECT_EQ(badges({{"gaming", false}, {"llm", false}}), QStringList());
}

TEST(VpnCatalogSnapshotTest, TextForms) {
  // The text includes the name of the type, not just the value.
  EXPECT_EQ(toString(VpnLocationStatus::available), "VpnLocationStatus.available");
  EXPECT_EQ(toString(VpnLocationStatus::degraded), "VpnLocationStatus.degraded");
  EXPECT_EQ(toString(VpnLocationStatus::unavailable), "VpnLocationStatus.unavailable");
  EXPECT_EQ(VpnCatalogOperationCancelled().message(), "Catalog operation superseded");
}

}  // namespace
}  // namespace qm::client::catalog
