/*
 * Pins how RuntimeConfig reads a runtime bundle from JSON, what it writes back, and the exact
 * words of its refusals. The tests start from one valid Xray bundle or from the AmneziaWG bundle
 * derived from it, and edited() applies changes at JSON paths before fromJson reads the result.
 * fromJson hands back either a config or an error, which errorText turns into comparable text. The
 * base documents are constant or built anew per call, so the tests share no changing state and can
 * run in any order. Some fixture values are tied together: the refresh block, for instance,
 * repeats the dates of the base bundle.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "client/app/core/runtime/runtime_config.hpp"
#include "client/app/core/runtime/tests/test_support.hpp"

namespace qm::client::runtime {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
using testing::Change;
using testing::edited;
using testing::errorText;
using testing::kRemove;

// Both keys are named constants because awgBundle() writes them into the document and
// TextFormsHoldNoKeyMaterial then searches the printed text for the same values.
constexpr const char* kPrivateKey = "w6QeAVfF3LKNVjn7N8wKAT6yf4GjNxAylQ/rBM/xSDc=";
constexpr const char* kHeaderKey = "aCUpHs8XKO4T4jbi9Iyyv2Dq2Y97/rTVXDsFcw/6IkA=";
// Must stay equal to xray.uuid in kXrayBundle. If the two drift apart, the search for it in
// printed text passes without checking anything.
constexpr const char* kUserId = "dfb553f4-dfa7-4d1e-bdb4-a09de8d27a81";

// Accepted as it stands, so a refusal in a test comes from that test's own change. The spaces
// around rt-1 are deliberate, as reading trims them. The host is an IP literal, which is why no
// bootstrap_ips are given. The validity window is 12 hours, and kRefresh depends on both of its
// ends.
const Json kXrayBundle = Json::parse(R"({
  "schema": "quellmark.runtime.v1",
  "session_id": " rt-1 ",
  "issued_at": "2030-01-01T00:00:00Z",
  "expires_at": "2030-01-01T12:00:00Z",
  "protocol": "xray.reality",
  "authenticity": {"alg": "ed25519", "key_id": "k", "signature": "ignored"},
  "server": {"server_id": "nl-1", "display_name": "Amsterdam", "host": "203.0.113.10", "port": 443},
  "dns": {"servers": ["1.1.1.1"]},
  "routing": {"mode": "full_tunnel", "allow_lan": false},
  "policy": {"kill_switch": true, "mtu": 1400},
  "xray": {"uuid": "dfb553f4-dfa7-4d1e-bdb4-a09de8d27a81", "flow": "xtls-rprx-vision",
           "security": "reality", "server_name": "www.example.com",
           "public_key": "GbuulF7GZaT7nntv01VImUNDXb4IFu_n5Md6yW3uAFU", "short_id": "",
           "fingerprint": "chrome"}
})");

// Turns a copy of the Xray bundle into a smart-routing AmneziaWG one. It returns a new document on
// each call, so callers may erase or overwrite parts freely.
Json awgBundle() {
  Json j = kXrayBundle;
  // An xray block beside the amneziawg protocol is refused, so it has to go before the awg block
  // takes its place.
  j.erase("xray");
  j["protocol"] = "amneziawg";
  // With domestic_bypass_default on, smart_tunnel needs at least one domestic selector or geo
  // asset. The single suffix meets that rule; without it the bundle would be refused.
  j["routing"] = Json::parse(
      R"({"mode":"smart_tunnel","allow_lan":false,"domestic_bypass_default":true,
          "domestic_domain_suffixes":["example.ru"]})");
  // Smart routing over AmneziaWG is accepted only with this execution block, and the xray-awg
  // engine in turn demands required_capability. Changing routing or engine alone therefore breaks
  // the bundle.
  j["execution"] = Json::parse(R"({"contract":"quellmark.runtime-execution.v1",
      "engine":"xray-awg","required_capability":"awg_smart_core_v1"})");
  j["awg"] = Json::parse(R"({
    "public_key": "RbMcriXvH63JJTvcyt2nIAQ3tjm7hPIUR1BYKMQH/yA=",
    "addresses": ["10.9.0.2/32"], "dns": ["10.9.0.1"],
    "h1": [1000, 1999], "h2": [2000, 2999], "h3": [3000, 3999], "h4": [4000, 4999],
    "s1": 20, "s2": 28, "s3": 36, "s4": 12, "jc": 0, "random_trailers": false,
    "disable_cookies": true, "content_padding_addition": [0, 0], "rekey_after_time": [110, 120],
    "rekey_timeout": [5, 5], "reject_after_time": [180, 180], "keepalive_timeout": [10, 10],
    "max_handshake_attempts": [18, 20], "persistent_keepalive": [25, 25]})");
  j["awg"]["private_key"] = kPrivateKey;
  j["awg"]["header_protection_key"] = kHeaderKey;
  return j;
}

// A DNS block that meets the strict leak defense which leak_guard switches on: public resolvers,
// no plaintext fallback, and a survivability contract with the remote_first strategy. Tests use it
// whole or spoil one part of it, so it must itself stay acceptable.
const char* kStrictDns = R"({"leak_guard": true, "servers": ["8.8.8.8"],
  "secure_servers": ["https://dns-a.example/dns-query", "tls://dns-b.example"],
  "bootstrap_servers": ["9.9.9.9", "149.112.112.112"],
  "survivability": {"contract_id": "quellmark.dns-survivability.v1", "resolver_strategy": "remote_first",
    "encrypted_transport_required": true, "plaintext_fallback_allowed": false,
    "leak_guard_required": true, "bootstrap_isolated": true, "consistency_probe_required": true,
    "pollution_negative_control_required": true, "native_application_proof_required": true,
    "min_resolver_quorum": 2,
    "probe_targets": {"public_ip": ["ip.echo.example", "ip2.echo.example"],
      "encrypted_resolver_urls": ["https://dns-a.example/dns-query", "tls://dns-b.example"],
      "consistency_domains": ["a.example", "b.example"]}}})";

// Bound to the dates of kXrayBundle: stale_after must equal expires_at, and recommended_after sits
// exactly on issued_at, the earliest moment allowed. The padded strategy and the unknown key
// "extra" are there to show that reading tolerates both.
const char* kRefresh =
    R"({"strategy": " safe_boundary ", "recommended_after": "2030-01-01T00:00:00Z",
  "recommended_interval_sec": 300, "retry_after_sec": 30, "stale_after": "2030-01-01T12:00:00Z",
  "extra": true})";

// Guards the round trip: a document is read, written and read again, and both models must be
// equal. Comparing models rather than JSON text is needed because writing normalises values and
// drops fields.
TEST(RuntimeConfigTest, ReadsBothProtocolsAndWritesBackEqualModels) {
  // The third document adds strict DNS, a refresh block and an engine name to the Xray bundle, so
  // that the optional parts go through the round trip too.
  for (const Json& doc :
       {kXrayBundle, awgBundle(),
        edited(kXrayBundle,
               {{"/dns", kStrictDns}, {"/refresh", kRefresh}, {"/engine", R"(" XRAY ")"}})}) {
    const auto c = RuntimeConfig::fromJson(doc);
    // ASSERT rather than EXPECT, because the lines below dereference c and must not run when
    // reading failed.
    ASSERT_TRUE(c) << errorText(c);
    EXPECT_EQ(c->sessionId(), QStringLiteral("rt-1"));
    const Json written = c->toJson();
    const auto again = RuntimeConfig::fromJson(written);
    ASSERT_TRUE(again) << errorText(again) << written.dump();
    EXPECT_EQ(*again, *c);
    // Equal values must give equal hashes, or hashed containers would treat a config that was read
    // back as a different one.
    EXPECT_EQ(again->hash(), c->hash());
    // The signature block belongs to the received document and not to the model, so writing leaves
    // it out.
    EXPECT_FALSE(written.contains("authenticity"));
  }
  const auto x = RuntimeConfig::fromJson(kXrayBundle);
  std::string keys;
  // Kept in a named variable because items() only refers to the object. Calling it on the
  // temporary from toJson() inside the loop header could leave the loop reading a destroyed
  // document.
  const Json xWritten = x->toJson();
  // Joins the root keys in iteration order, each followed by a comma, which is why the expected
  // text ends in one. The order is part of the check, so moving a field in toJson fails here.
  for (const auto& [k, _] : xWritten.items()) keys += k + ",";
  EXPECT_EQ(keys,
            "schema,session_id,issued_at,expires_at,protocol,server,dns,routing,policy,"
            "transition_policy,xray,");
  // A bundle without transition_policy carries the all-true default, written whole.
  EXPECT_EQ(x->toJson()["transition_policy"].dump(),
            R"({"schema":"quellmark.network-transition.v1","version":1,"fail_closed_imports":true,)"
            R"("ignore_stale_session_events":true,"reconnect_on_link_change":true,)"
            R"("reconnect_on_initial_network":true,"reconnect_on_wifi_ap_change":true,)"
            R"("stop_on_captive_portal":true})");
  // The engine name is trimmed and lowercased on reading: " XRAY " becomes "xray". The protocol
  // gets no such leniency, and " xray.reality" is refused further down.
  EXPECT_EQ(RuntimeConfig::fromJson(edited(kXrayBundle, {"/engine", R"(" XRAY ")"}))->engine(),
            QStringLiteral("xray"));
  // Here an Xray bundle becomes an AmneziaWG one through edits alone. A null xray block counts as
  // absent, so it does not clash with the new protocol. Routing is still full_tunnel, so no
  // execution block is needed. The temporary string behind c_str() lives until the whole statement
  // ends, after edited and fromJson have used it.
  const auto refreshed =
      RuntimeConfig::fromJson(edited(kXrayBundle, {{"/refresh", kRefresh},
                                                   {"/xray", "null"},
                                                   {"/protocol", R"("amneziawg")"},
                                                   {"/awg", awgBundle()["awg"].dump().c_str()}}));
  ASSERT_TRUE(refreshed) << errorText(refreshed);
  // The 300 of recommended_interval_sec comes back as a duration in seconds.
  EXPECT_EQ(refreshed->refresh()->recommendedInterval(), seconds(300));
}

// Uses the shortest lifetime the written precision can show: 03:00 at offset +03:00 is midnight
// UTC, and expiry follows one microsecond later.
TEST(RuntimeConfigTest, DateTimesAreReadAsUtcAndWrittenWithMilliseconds) {
  const auto c = RuntimeConfig::fromJson(
      edited(kXrayBundle, {{"/issued_at", R"("2030-01-01T03:00:00+03:00")"},
                           {"/expires_at", R"("2030-01-01T00:00:00.000001Z")"}}));
  ASSERT_TRUE(c) << errorText(c);
  // The fraction has at least three digits and grows to six only when there are microseconds to
  // keep. A zero fraction is written as .000, one microsecond as .000001.
  EXPECT_EQ(c->toJson()["issued_at"], "2030-01-01T00:00:00.000Z");
  EXPECT_EQ(c->toJson()["expires_at"], "2030-01-01T00:00:00.000001Z");
  // The expiry moment itself already counts as expired: one microsecond before it the config is
  // valid, at it no longer.
  EXPECT_FALSE(c->isExpired(c->expiresAt() - microseconds(1)));
  EXPECT_TRUE(c->isExpired(c->expiresAt()));
  EXPECT_TRUE(c->isExpired(c->expiresAt() + seconds(1)));
}

// Logs and test output print these forms, so neither toString nor the stream operators may reveal
// keys or the user id.
TEST(RuntimeConfigTest, TextFormsHoldNoKeyMaterial) {
  const auto c = RuntimeConfig::fromJson(awgBundle());
  ASSERT_TRUE(c) << errorText(c);
  EXPECT_EQ(
      c->toString(),
      QStringLiteral("RuntimeConfig(quellmark.runtime.v1, session=rt-1, protocol=amneziawg)"));
  std::ostringstream os;
  // The awg block has a stream operator of its own that can be called without the outer config, so
  // it is tested separately.
  os << *c << *c->awg();
  // The AmneziaWG bundle has no xray block and hence no user id. Only this second config gives the
  // search for kUserId something to find.
  const auto x = RuntimeConfig::fromJson(kXrayBundle);
  os << *x;
  for (const std::string& text :
       {c->toString().toStdString(), os.str(), x->toString().toStdString()}) {
    // Searches three texts for three values. The stream text covers both protocols, while each
    // toString result covers one.
    for (const char* secret : {kPrivateKey, kHeaderKey, kUserId}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

// Tests both sides of the limit: a document of exactly kMaxRuntimeConfigBytes passes, and one byte
// more is refused. The unknown root key "padding" is ignored by reading, so it can grow without
// causing another refusal.
TEST(RuntimeConfigTest, CompactSizeLimitIsOneMebibyte) {
  Json doc = kXrayBundle;
  doc["padding"] = "";
  // Measured with the padding key and its empty quotes already in place, so base plus the length
  // of the padding text is the full size.
  const std::size_t base = doc.dump().size();
  // Non-ASCII text counts in UTF-8 bytes, as written in the compact form.
  doc["padding"] = std::string("\xD0\xB6") + std::string(kMaxRuntimeConfigBytes - base - 2, 'x');
  // Confirms the arithmetic before the limit is tested: base + 2 bytes for the letter + (limit -
  // base - 2) filler bytes = limit. The false argument turns off ASCII escaping. With escaping on,
  // the letter would take six characters instead of two and the size would be four too high.
  ASSERT_EQ(doc.dump(-1, ' ', false).size(), kMaxRuntimeConfigBytes);
  EXPECT_TRUE(RuntimeConfig::fromJson(doc)) << errorText(RuntimeConfig::fromJson(doc));
  // The added x is one ASCII byte, which takes the document just past the limit.
  doc["padding"] = doc["padding"].get<std::string>() + "x";
  EXPECT_EQ(errorText(RuntimeConfig::fromJson(doc)), "Runtime config exceeds maximum size");
  // A text that cannot be encoded is a type fault, not a crash.
  Json bad = kXrayBundle;
  // The byte 0xFF never occurs in valid UTF-8, so the value can be held in memory but not written
  // out as JSON text.
  bad["session_id"] = std::string("\xFF");
  EXPECT_EQ(errorText(RuntimeConfig::fromJson(bad)),
            "Runtime config has invalid field types or JSON values");
}

// Compares whole messages, so a rewording fails here. A row also fixes the order of checks when
// its document has several faults. Setting only the protocol to amneziawg, for example, both lacks
// an awg block and leaves a forbidden xray block, and the missing awg block must be reported
// first.
TEST(RuntimeConfigTest, RefusesWithExactMessages) {
  // Strict DNS with a private resolver as its only plain server. The text is stored in a local
  // string because the rows keep bare pointers from c_str(), which must stay valid until the loops
  // finish.
  const std::string strictPrivate = [] {
    Json d = Json::parse(kStrictDns);
    d["servers"] = Json::array({"10.0.0.1"});
    return d.dump();
  }();
  // Used among the accepted rows: plain servers may be left out when secure_servers are given.
  const std::string strictSecureOnly = [] {
    Json d = Json::parse(kStrictDns);
    d.erase("servers");
    return d.dump();
  }();
  const std::string awgBlock = awgBundle()["awg"].dump();
  // Must remain an aggregate. Brace initialisation then keeps the arrays behind the initializer
  // lists alive as long as the rows. With a constructor taking the list, those arrays would be
  // gone before the loop reads them.
  struct Case {
    std::initializer_list<Change> changes;
    const char* message;
  };
  // Rows with several changes depend on their order: kRefresh is put in first, and then one field
  // inside it is replaced. Some rows show that presence alone counts, as a null sing_box, lane or
  // execution is still refused, while a null xray block is treated as missing. The mtu row without
  // routing.ipv6 shows that IPv6 is assumed on unless switched off, so 1200 falls below the
  // required 1280.
  const Case cases[] = {
      {{{"/schema", kRemove}}, "schema field is required"},
      {{{"/schema", R"("quellmark.runtime.v1\n")"}}, "schema must be a safe single-line string"},
      {{{"/schema", R"(" quellmark.runtime.v1")"}},
       "Unknown runtime config schema; client update may be required"},
      {{{"/session_id", R"("rt-1\n")"}}, "session_id must be a safe single-line string"},
      {{{"/session_id", R"("  ")"}}, "session_id is required"},
      {{{"/issued_at", R"("2030-01-01T00:00:00")"}},
       "issued_at must include an explicit UTC offset"},
      {{{"/issued_at", R"("2030-01-01")"}}, "issued_at must include an explicit UTC offset"},
      {{{"/issued_at", R"("2030-01-01TZ")"}}, "issued_at is not a valid ISO 8601 date-time"},
      {{{"/expires_at", kRemove}}, "expires_at is required"},
      {{{"/expires_at", R"("2030-01-01T00:00:00Z")"}}, "expires_at must be after issued_at"},
      {{{"/expires_at", R"("2030-01-02T00:00:00.000001Z")"}},
       "runtime bundle lifetime exceeds maximum TTL"},
      // Far-apart years whose difference in microseconds overflows.
      {{{"/issued_at", R"("-200000-01-01T00:00:00Z")"},
        {"/expires_at", R"("+200000-01-01T00:00:00Z")"}},
       "runtime bundle lifetime exceeds maximum TTL"},
      {{{"/issued_at", R"("-200000-01-01T00:00:00.5Z")"},
        {"/expires_at", R"("+200000-01-01T00:00:00.25Z")"}},
       "runtime bundle lifetime exceeds maximum TTL"},
      {{{"/protocol", "1"}}, "protocol is required"},
      {{{"/protocol", R"("xray.reality\t")"}}, "protocol must be a safe single-line string"},
      {{{"/protocol", R"(" xray.reality")"}}, "Unknown tunnel protocol"},
      {{{"/singbox", "{}"}, {"/sing_box", "null"}},
       "sing_box raw config is not a managed Quellmark runtime engine"},
      {{{"/sing-box", "1"}}, "sing-box raw config is not a managed Quellmark runtime engine"},
      {{{"/engine", R"("  ")"}}, "engine must be a safe single-line string"},
      {{{"/engine", R"("awg")"}}, "engine is unsupported for runtime protocol"},
      {{{"/server", "[]"}}, "server is required"},
      {{{"/server/port", "0"}}, "server.port must be an integer between 1 and 65535"},
      {{{"/routing", kRemove}}, "routing is required"},
      {{{"/dns", "null"}}, "dns is required"},
      {{{"/policy", R"("x")"}}, "policy is required"},
      {{{"/transition_policy", "[]"}}, "transition_policy must be an object when present"},
      {{{"/transition_policy", R"({"schema":"quellmark.network-transition.v1","version":"1"})"}},
       "transition_policy.version must be 1"},
      {{{"/transition_policy", R"({"schema":"quellmark.network-transition.v1","version":1.0})"}},
       "transition_policy.version must be 1"},
      {{{"/transition_policy", R"({"schema":"v0","version":1})"}},
       "transition_policy.schema must be quellmark.network-transition.v1"},
      {{{"/transition_policy", R"({"schema":"quellmark.network-transition.v1","version":1,
          "fail_closed_imports":true,"ignore_stale_session_events":"true"})"}},
       "transition_policy.ignore_stale_session_events must be true"},
      {{{"/refresh", "true"}}, "refresh must be an object when present"},
      {{{"/refresh", kRefresh}, {"/refresh/strategy", R"("eager")"}},
       "refresh.strategy is unsupported"},
      {{{"/refresh", kRefresh}, {"/refresh/recommended_interval_sec", "5.0"}},
       "refresh.recommended_interval_sec must be a positive integer"},
      {{{"/refresh", kRefresh}, {"/refresh/retry_after_sec", "0"}},
       "refresh.retry_after_sec must be a positive integer"},
      {{{"/refresh", kRefresh}, {"/refresh/recommended_after", R"("2030-01-01T12:00:00Z")"}},
       "refresh.recommended_after must be inside the bundle validity window"},
      {{{"/refresh", kRefresh}, {"/refresh/recommended_after", R"("2029-12-31T23:59:59Z")"}},
       "refresh.recommended_after must be inside the bundle validity window"},
      {{{"/refresh", kRefresh}, {"/refresh/stale_after", R"("2030-01-01T12:00:01Z")"}},
       "refresh.stale_after must match expires_at"},
      {{{"/xray", "[]"}}, "xray must be an object when present"},
      {{{"/xray", "null"}}, "xray config block is required when protocol is \"xray.reality\""},
      {{{"/awg", awgBlock.c_str()}},
       "awg config block must not be present when protocol is \"xray.reality\""},
      {{{"/protocol", R"("amneziawg")"}},
       "awg config block is required when protocol is \"amneziawg\""},
      {{{"/protocol", R"("amneziawg")"}, {"/awg", awgBlock.c_str()}},
       "xray config block must not be present when protocol is \"amneziawg\""},
      {{{"/lane", "null"}}, "Unsupported root execution marker"},
      {{{"/execution", "null"}}, "Unsupported runtime execution contract"},
      {{{"/execution", R"({"contract":"quellmark.runtime-execution.v1","engine":"linux-xray"})"}},
       "Unsupported runtime execution engine"},
      {{{"/execution",
         R"({"contract":"quellmark.runtime-execution.v1","engine":"windows-xray-native",
          "required_capability":"awg_smart_core_v1"})"}},
       "Unsupported runtime execution fields"},
      {{{"/execution", R"({"contract":"quellmark.runtime-execution.v1","engine":"xray-awg"})"}},
       "Unsupported runtime execution fields"},
      {{{"/execution", R"({"contract":"quellmark.runtime-execution.v1","engine":"xray-awg",
          "required_capability":"v2"})"}},
       "Unsupported runtime execution capability"},
      {{{"/execution", R"({"contract":"quellmark.runtime-execution.v1","engine":"xray-awg",
          "required_capability":"awg_smart_core_v1"})"}},
       "AWG core execution requires Smart AWG"},
      {{{"/routing", R"({"mode":"smart_tunnel","allow_lan":true,"domestic_bypass_default":true})"}},
       "smart_tunnel domestic bypass is enabled but no domestic selectors or launch-ready geo "
       "assets "
       "were provided"},
      {{{"/routing", R"({"mode":"smart_tunnel","allow_lan":true,"territory":" ru "})"}},
       "RU smart_tunnel requires domestic_bypass_default and domestic bypass selectors or "
       "launch-ready geo assets"},
      {{{"/routing",
         R"({"mode":"smart_tunnel","allow_lan":true,"routing_profile_id":"ru-smart"})"}},
       "RU smart_tunnel requires domestic_bypass_default and domestic bypass selectors or "
       "launch-ready geo assets"},
      {{{"/dns/allow_plaintext_fallback", "true"},
        {"/policy/leak_defense", R"({"allow_plaintext_dns_fallback":false})"}},
       "dns.allow_plaintext_fallback conflicts with "
       "policy.leak_defense.allow_plaintext_dns_fallback"},
      {{{"/dns/allow_plaintext_fallback", "true"},
        {"/policy/leak_defense", R"({"strict_dns":true})"}},
       "strict DNS leak defense cannot allow plaintext DNS fallback"},
      {{{"/dns/leak_guard", "true"}},
       "strict DNS leak defense requires dns.survivability proof contract"},
      {{{"/dns", strictPrivate.c_str()}},
       "strict DNS leak defense cannot use local or private DNS resolvers"},
      {{{"/dns", R"({"leak_guard":true})"}, {"/policy/leak_defense", R"({})"}},
       "strict DNS leak defense requires dns.survivability proof contract"},
      {{{"/dns", kStrictDns}, {"/routing/dns_mode", R"("local_first")"}},
       "dns.survivability.resolver_strategy conflicts with routing.dns_mode"},
      {{{"/dns", kStrictDns},
        {"/dns/survivability/resolver_strategy", R"("local_first")"},
        {"/routing/dns_mode", R"("local_first")"}},
       "strict DNS leak defense requires routing.dns_mode remote_first"},
      {{{"/policy/mtu", "1200"}}, "IPv6 routing requires policy.mtu >= 1280"},
      {{{"/policy/mtu", "1200"}, {"/routing/ipv6", "true"}},
       "IPv6 routing requires policy.mtu >= 1280"},
  };
  for (const auto& c : cases) {
    // On failure only the path of the first change is printed. Rows sharing that path are told
    // apart by the expected message, and the change list must not be empty.
    EXPECT_EQ(errorText(RuntimeConfig::fromJson(edited(kXrayBundle, c.changes))), c.message)
        << c.changes.begin()->path;
  }
  // Edges that pass.
  const Case accepted[] = {
      {{{"/expires_at", R"("2030-01-02T00:00:00Z")"}}, nullptr},
      {{{"/policy/mtu", "1200"}, {"/routing/ipv6", "false"}}, nullptr},
      {{{"/refresh", kRefresh}, {"/refresh/recommended_after", R"("2030-01-01T00:00:00Z")"}},
       nullptr},
      {{{"/xray/spider_x", "null"}, {"/other", R"({"any":1})"}}, nullptr},
      {{{"/dns", strictSecureOnly.c_str()}}, nullptr},
      {{{"/routing", R"({"mode":"smart_tunnel","allow_lan":true,"routing_profile_id":"russia"})"}},
       nullptr},
  };
  // These rows sit on the permitted side of the rules above. A lifetime of exactly 24 hours
  // passes, though one more microsecond was refused. An mtu of 1200 is fine once IPv6 is off. The
  // profile id "russia" does not trigger the RU rules that "ru-smart" does. The message field is
  // unused here, as errorText gives "<accepted>" for a config that was read.
  for (const auto& c : accepted) {
    EXPECT_EQ(errorText(RuntimeConfig::fromJson(edited(kXrayBundle, c.changes))), "<accepted>")
        << c.changes.begin()->path;
  }
  // AmneziaWG smart routing needs the signed xray-awg execution.
  Json noExecution = awgBundle();
  // awgBundle() uses smart_tunnel, so taking out the execution block leaves that routing without
  // the engine it depends on.
  noExecution.erase("execution");
  EXPECT_EQ(errorText(RuntimeConfig::fromJson(noExecution)),
            "amneziawg smart routing is unsupported without signed xray-awg execution");
  // Builds a document whose only fault is an Xray engine on an AmneziaWG transport. Other rules
  // that could fire first have to be satisfied along the way.
  Json xrayExecutionOnAwg = awgBundle();
  // Full tunnel removes the need for xray-awg execution, which would otherwise be an additional
  // fault.
  xrayExecutionOnAwg["routing"] = Json::parse(R"({"mode":"full_tunnel","allow_lan":false})");
  xrayExecutionOnAwg["execution"]["engine"] = "windows-xray-native";
  // The windows-xray-native engine refuses a required_capability field, so leaving it in would
  // give the "Unsupported runtime execution fields" message instead.
  xrayExecutionOnAwg["execution"].erase("required_capability");
  EXPECT_EQ(errorText(RuntimeConfig::fromJson(xrayExecutionOnAwg)),
            "Routing core execution does not match transport");
}

// A refusal of the runtime model is the client world's format error, so code
// that absorbs malformed replies treats it like any other.
TEST(RuntimeConfigTest, RefusalsAreTheClientsFormatError) {
  try {
    // Expected to throw. If it returns, FAIL ends the test, and an exception of another type
    // escapes the catch and fails it too.
    raiseFormat(QStringLiteral("schema field is required"));
    FAIL() << "no error raised";
  } catch (const qm::client::FormatException& e) {
    // The type name and message must come through unchanged, with no prefix added to the text.
    EXPECT_EQ(e.typeName(), QStringLiteral("FormatException"));
    EXPECT_EQ(e.message(), QStringLiteral("schema field is required"));
  }
}

}  // namespace
}  // namespace qm::client::runtime
