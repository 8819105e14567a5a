/*
 * Checks how a reply carrying a runtime bundle is read: which bundles are refused, with which
 * message, and what text is passed on for an accepted one. The reply text is parsed twice, into a
 * general JSON value and into a source view, and both go into one fromJson call with the requested
 * platform and protocol. The table cases edit one valid bundle, wrap it in a reply and compare the
 * outcome with a message or <accepted>. The text test spells its bundle by hand, because the
 * general writer would already have changed spacing and number forms.
 */
#include "client/app/core/network/runtime_bundle_response.hpp"

#include "client/app/core/network/tests/test_support.hpp"
#include "common/json/json.hpp"

namespace qm::client::network {
namespace {

using testing::Change;
using testing::edited;
using testing::formatMessage;
using testing::J;
using testing::Json;

// The platform and protocol here match the defaults of read, so an unchanged bundle is accepted
// and a refusal comes from the edit under test. The static is shared and handed out as const, so
// cases have to work on edited copies and cannot affect one another.
const Json& baseBundle() {
  static const Json bundle = J(R"({
    "schema": "quellmark.runtime.v1",
    "session_id": "sess-1",
    "issued_at": "2025-01-01T00:00:00Z",
    "expires_at": "2025-01-02T00:00:00Z",
    "protocol": "amneziawg",
    "client_platform": "windows",
    "server": {"server_id": "de-1", "host": "de1.example.net", "port": 443}
  })");
  return bundle;
}

// Reads a reply text through both views, as the request does.
ClientRuntimeBundleResponse read(const std::string& replyText, const char* platform = "windows",
                                 const char* protocol = "amneziawg") {
  // Json::parse throws on malformed text, so cases must supply valid JSON. This value holds
  // numbers by value and cannot tell 1e3 from 1000.0; the source view parsed next from the same
  // text is needed for the written form.
  const Json reply = Json::parse(replyText);
  auto source = qm::json::parse(replyText);
  EXPECT_TRUE(source.has_value());
  // The parsed source is destroyed when this function returns, so the response has to carry its
  // own bundle text: callers read bundleJson() after that point.
  return ClientRuntimeBundleResponse::fromJson(reply, source->root(), QString::fromUtf8(platform),
                                               QString::fromUtf8(protocol));
}

// The bundle goes through the general writer here, which is fine for checking rules but not for
// checking exact text.
std::string replyWith(const Json& bundle) {
  return Json{{"bundle", bundle}}.dump();
}

TEST(RuntimeBundleResponseTest, FetchTimeChecksInTheirOrder) {
  struct Case {
    // Each change pairs a member path with JSON text. A nullptr takes the member out, while the
    // text "null" stores a JSON null. An initializer_list does not own its elements; they live as
    // long as the cases array because the rows are written directly in its braces.
    std::initializer_list<Change> changes;
    const char* expected;  // "<accepted>" or the format error
  };
  // Where a row breaks two rules, the message shows which is checked first: with both routing
  // flags true, allow_plaintext_dns_fallback is the one reported. Near misses fix the limits of a
  // rule: the string "true" is accepted where the boolean true is refused, and port 443.0 counts
  // as an integer while 443.5 does not. Schema, protocol and platform tolerate outer blanks, but a
  // blank inside the protocol is refused.
  const Case cases[] = {
      {{}, "<accepted>"},
      {{{"/schema", nullptr}}, "schema is required"},
      {{{"/schema", "7"}}, "schema must be a string"},
      {{{"/schema", R"("quellmark.runtime.v2")"}}, "runtime bundle schema mismatch"},
      {{{"/schema", R"(" quellmark.runtime.v1 ")"}}, "<accepted>"},
      {{{"/session_id", R"("a\nb")"}}, "session_id contains an invalid value"},
      {{{"/issued_at", R"("2025-01-02T00:00:00Z")"}}, "runtime bundle has invalid validity window"},
      {{{"/issued_at", nullptr}}, "runtime bundle has invalid validity window"},
      {{{"/expires_at", "null"}}, "runtime bundle has invalid validity window"},
      {{{"/issued_at", "1735689600"}}, "Invalid date-time value"},
      // A malformed expiry fails at once, even with the issue time missing.
      {{{"/issued_at", nullptr}, {"/expires_at", R"("soon")"}}, "Invalid date-time value"},
      {{{"/protocol", R"(" AmneziaWG ")"}}, "<accepted>"},
      {{{"/protocol", R"("xray.reality")"}}, "runtime protocol does not match request"},
      {{{"/protocol", R"("amnezia wg")"}}, "protocol contains an invalid value"},
      {{{"/protocol", nullptr}}, "protocol is required"},
      {{{"/client_platform", nullptr}}, "<accepted>"},
      {{{"/client_platform", R"(" Windows ")"}}, "<accepted>"},
      {{{"/client_platform", R"("android")"}}, "runtime platform does not match request"},
      {{{"/client_platform", "1"}}, "client_platform must be a string"},
      {{{"/server", nullptr}}, "server is required"},
      {{{"/server", "[]"}}, "server is required"},
      {{{"/server/ ", "1"}}, "server contains a non-string key"},
      {{{"/server/server_id", R"("")"}}, "server_id is required"},
      {{{"/server/host", R"("10.0.0.1")"}}, "<accepted>"},
      {{{"/server/host", R"("2001:db8::1")"}}, "<accepted>"},
      {{{"/server/host", R"("https://h")"}}, "runtime server host contains an unsafe value"},
      {{{"/server/host", R"("u@h")"}}, "runtime server host contains an unsafe value"},
      {{{"/server/host", R"("h/p")"}}, "runtime server host contains an unsafe value"},
      {{{"/server/host", R"("h\\p")"}}, "runtime server host contains an unsafe value"},
      {{{"/server/port", R"("443")"}}, "port must be an integer, got: 443 (string)"},
      {{{"/server/port", "443.0"}}, "<accepted>"},
      {{{"/server/port", "443.5"}}, "port must be an integer, got: 443.5 (real)"},
      {{{"/server/port", "0"}}, "port must be in 1..65535"},
      {{{"/server/port", nullptr}}, "runtime server port is required"},
      {{{"/dns", R"({"allow_plaintext_fallback":"true"})"}}, "<accepted>"},
      {{{"/dns", R"({"allow_plaintext_fallback":true})"}},
       "allow_plaintext_fallback must be false"},
      {{{"/routing",
         R"({"allow_plaintext_fallback":false,"allow_plaintext_dns_fallback":true,"plaintext_fallback_allowed":true})"}},
       "allow_plaintext_dns_fallback must be false"},
      {{{"/policy", R"({"plaintext_fallback_allowed":true})"}},
       "plaintext_fallback_allowed must be false"},
      {{{"/policy", "null"}}, "<accepted>"},
      {{{"/policy", "[]"}}, "policy must be an object"},
      {{{"/dns", R"({"":false})"}}, "dns contains a non-string key"},
      {{{"/fallback", R"({"url":null})"}}, "<accepted>"},
      {{{"/fallback", R"({"url":"http://x.example/"})"}}, "url contains an unsafe URL"},
      {{{"/fallback_metadata", R"({"url":"https://x.example/","import_url":3})"}},
       "import_url must be a string"},
      {{{"/import", R"({"subscription_url":"https://x.example/?t=1"})"}},
       "subscription_url contains an unsafe URL"},
      {{{"/import_metadata", R"("x")"}}, "import_metadata must be an object"},
  };
  for (const Case& c : cases) {
    const Json bundle = edited(baseBundle(), c.changes);
    // Adds the edited bundle to a failure report, since the rows have no names.
    SCOPED_TRACE(bundle.dump());
    EXPECT_EQ(formatMessage([&] { read(replyWith(bundle)); }), c.expected);
  }
}

TEST(RuntimeBundleResponseTest, RequestSideValuesAndTheBundleMember) {
  const std::string reply = replyWith(baseBundle());
  // A bad request-side value is reported under its parameter name, so it can be told from the same
  // fault in the bundle, which reads "protocol contains an invalid value".
  EXPECT_EQ(formatMessage([&] { read(reply, "windows", "amnezia wg"); }),
            "expectedProtocol contains an invalid value");
  // AmneziaWG differs from the bundle's protocol only in case and so still matches, which leaves
  // the blank inside the platform as the one fault.
  EXPECT_EQ(formatMessage([&] { read(reply, "win dows", "AmneziaWG"); }),
            "expectedPlatform contains an invalid value");
  // Without client_platform the requested platform is not looked at.
  const std::string noPlatform = replyWith(edited(baseBundle(), {{"/client_platform", nullptr}}));
  EXPECT_EQ(formatMessage([&] { read(noPlatform, "no such platform"); }), "<accepted>");

  // An absent member, an array, a string and a null share one message. The string "{}" holds the
  // text of an object but is not unwrapped.
  for (const char* bad :
       {R"({})", R"({"bundle":[]})", R"({"bundle":"{}"})", R"({"bundle":null})"}) {
    EXPECT_EQ(formatMessage([&] { read(bad); }), "bundle is required") << bad;
  }
  // A key made of a single blank is refused under the same message as the empty key in the dns
  // case above.
  EXPECT_EQ(formatMessage([] { read(R"({"bundle":{" ":1}})"); }),
            "bundle contains a non-string key");
}

// The bundle must pass the rules to be returned at all, so the required members are present among
// the odd ones. client_platform is left out, which the rules allow.
TEST(RuntimeBundleResponseTest, BundleTextKeepsEveryTokenAsReceived) {
  // Unsorted members, a repeated member, numbers in forms a general JSON
  // writer would change, escapes, and members the checks never look at.
  const std::string bundleText =
      "{ \"zeta\" : [ 1.0 , 1e3 , 0.10 , -0 , 1E+2 ] ,\n"
      "  \"schema\" : \"quellmark.runtime.v1\" , \"session_id\" : \"s\\u0031\" ,\n"
      "  \"issued_at\" : \"2025-01-01T00:00:00Z\" , \"expires_at\" : \"2025-01-02T00:00:00Z\" ,\n"
      "  \"protocol\" : \"amneziawg\" ,\n"
      "  \"server\" : { \"server_id\" : \"de-1\" , \"host\" : \"de1.example.net\" , \"port\" : "
      "443.0 } ,\n"
      "  \"note\" : \"a\\/b \\\"q\\\" \\u00e9 \xC3\xA9\" , \"repeat\" : 1 , \"repeat\" : 2.50 ,\n"
      "  \"alpha\" : { \"b\" : null , \"a\" : [ true , false , { } , [ ] ] } }";
  // Only the whitespace between tokens is gone. Member order, both repeat entries, 1E+2, -0, the
  // escaped slash and the two spellings of the accented letter, as an escape and as raw UTF-8
  // bytes, are unchanged.
  const std::string expected =
      "{\"zeta\":[1.0,1e3,0.10,-0,1E+2],\"schema\":\"quellmark.runtime.v1\",\"session_id\":"
      "\"s\\u0031\",\"issued_at\":\"2025-01-01T00:00:00Z\",\"expires_at\":\"2025-01-02T00:00:00Z\","
      "\"protocol\":\"amneziawg\",\"server\":{\"server_id\":\"de-1\",\"host\":\"de1.example.net\","
      "\"port\":443.0},\"note\":\"a\\/b \\\"q\\\" \\u00e9 \xC3\xA9\",\"repeat\":1,\"repeat\":2.50,"
      "\"alpha\":{\"b\":null,\"a\":[true,false,{},[]]}}";
  // The sibling member checks that the result is cut to the bundle alone and that text ahead of it
  // in the reply does not shift the cut.
  const auto response = read("{\"other\": 1.50, \"bundle\": " + bundleText + "}");
  EXPECT_EQ(response.bundleJson().toStdString(), expected);

  // The offline cache builds the record from stored text as it is.
  EXPECT_EQ(
      ClientRuntimeBundleResponse(QString::fromStdString(expected)).bundleJson().toStdString(),
      expected);
}

}  // namespace
}  // namespace qm::client::network
