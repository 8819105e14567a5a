/*
 * Tests the AWG section of a runtime config in three stages: decoding it from JSON, checking its
 * values, and checking the whole runtime around it. One valid member list is rendered to JSON,
 * decoded into a config and placed in a runtime, so a defect in the decoder shows up in the later
 * tests too. Table rows alter a valid form and name the exact message expected, with an empty one
 * for acceptance. Where a row breaks more than one rule, its message also fixes the order of the
 * checks.
 */
#include "service/runtime/awg_config.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/net.hpp"
#include "service/runtime/runtime_config.hpp"
#include "service/runtime/tests/error_text.hpp"

namespace desktopruntime {
namespace {

constexpr const char* kAwgKey1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
constexpr const char* kAwgKey2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
constexpr const char* kAwgKey3 = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";
constexpr const char* kAwgZeroKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// An "awg" object as ordered (name, raw value) pairs, so cases can repeat a
// name, change its case or write any raw value.
using Members = std::vector<std::pair<std::string, std::string>>;

// The values must satisfy all rules together, or rows would fail for the wrong reason: h1 to h4 do
// not overlap, jmin 40 is not above jmax 70, and the rekey maximum of 120 lies below the reject
// minimum of 180. The optional preshared_key and i1 are left out.
Members validMembers() {
  return {
      {"private_key", fmt::format("\"{}\"", kAwgKey1)},
      {"public_key", fmt::format("\"{}\"", kAwgKey2)},
      {"addresses", R"(["10.8.0.2/32", "fd00::2/128"])"},
      {"dns", R"(["10.8.0.1"])"},
      {"header_protection_key", fmt::format("\"{}\"", kAwgKey3)},
      {"h1", "[100, 199]"},
      {"h2", "[200, 299]"},
      {"h3", "[300, 399]"},
      {"h4", "[400, 499]"},
      {"s1", "20"},
      {"s2", "30"},
      {"s3", "40"},
      {"s4", "16"},
      {"jc", "3"},
      {"jmin", "40"},
      {"jmax", "70"},
      {"random_trailers", "true"},
      {"disable_cookies", "false"},
      {"content_padding_addition", "[0, 16]"},
      {"rekey_after_time", "[100, 120]"},
      {"rekey_timeout", "[5, 5]"},
      {"reject_after_time", "[180, 180]"},
      {"keepalive_timeout", "[10, 10]"},
      {"max_handshake_attempts", "[1, 20]"},
      {"persistent_keepalive", "[25, 25]"},
  };
}

// Writes names and raw values as they stand, in list order and without escaping or merging, so
// that repeated names and wrongly typed values reach the decoder. The pair s1 and 20 becomes "s1":
// 20, and an empty list gives {}.
std::string render(const Members& members) {
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\": {}", members[i].first, members[i].second);
  }
  return out + "}";
}

// Replaces the first member whose name matches exactly, or appends a new one. Because case counts,
// setting Private_Key on the valid list leaves private_key in place and yields both spellings. The
// list is taken by value, so the caller's base stays intact for the next row.
Members set(Members m, const std::string& name, const std::string& raw) {
  for (auto& [k, v] : m) {
    if (k == name) {
      v = raw;
      return m;
    }
  }
  m.emplace_back(name, raw);
  return m;
}

// A name that is absent leaves the list as it was, so a misspelt name here would quietly test the
// valid object.
Members drop(Members m, const std::string& name) {
  std::erase_if(m, [&](const auto& p) { return p.first == name; });
  return m;
}

Members rename(Members m, const std::string& from, const std::string& to) {
  for (auto& p : m) {
    if (p.first == from) p.first = to;
  }
  return m;
}

using contract_test::errorText;

// Goes through the decoder and not through field assignments, so later tests start from what it
// really produces. EXPECT is used because the fatal ASSERT form needs a function returning void;
// after a failure the test carries on with whatever cfg holds.
AWGConfig validConfig() {
  AWGConfig cfg;
  auto st = cfg.UnmarshalJSON(render(validMembers()));
  EXPECT_TRUE(st) << errorText(st);
  return cfg;
}

TEST(AWGConfigDecode, ReadsEveryMemberOfAValidObject) {
  const AWGConfig cfg = validConfig();
  EXPECT_EQ(cfg.PrivateKey, kAwgKey1);
  EXPECT_EQ(cfg.Addresses, (std::vector<std::string>{"10.8.0.2/32", "fd00::2/128"}));
  EXPECT_EQ(cfg.H4, (std::vector<std::int64_t>{400, 499}));
  EXPECT_EQ(cfg.S4, 16);
  EXPECT_EQ(cfg.Jmax, 70);
  // Comparing with an optional tells a flag that was read as false from one that was absent, which
  // the value check refuses.
  EXPECT_EQ(cfg.RandomTrailers, std::optional<bool>(true));
  EXPECT_EQ(cfg.DisableCookies, std::optional<bool>(false));
  EXPECT_EQ(cfg.PersistentKeepalive, (std::vector<std::int64_t>{25, 25}));
  EXPECT_TRUE(cfg.PresharedKey.empty());
}

struct DecodeCase {
  const char* name;
  std::string json;
  const char* want;  // empty: accepted
  bool privateProfile = false;
};

TEST(AWGConfigDecode, StrictDecoderTable) {
  const Members base = validMembers();
  // The rows also fix the order of the checks: a null inside a range is reported even when
  // private_key is missing, and value limits come last. Integers must be written plainly: 2e1
  // equals 20 but is refused, and 9223372036854775808 is one more than a signed 64-bit integer
  // holds. In the row with a repeated s1, substr(1) drops the opening brace so that a wrongly
  // typed s1 precedes the good one, which must not hide it.
  const std::vector<DecodeCase> cases = {
      {"required key only in other case", render(rename(base, "private_key", "Private_Key")),
       "awg.private_key is required"},
      {"both spellings of a key", render(set(base, "Private_Key", fmt::format("\"{}\"", kAwgKey1))),
       "unknown AWG 3.1 field"},
      {"unrelated member", render(set(base, "mtu", "1280")), "invalid AWG 3.1 fields"},
      {"text where an integer is due", render(set(base, "s1", "\"20\"")), "invalid AWG 3.1 fields"},
      {"integer with a fraction", render(set(base, "s1", "20.0")), "invalid AWG 3.1 fields"},
      {"integer with an exponent", render(set(base, "s1", "2e1")), "invalid AWG 3.1 fields"},
      {"integer beyond 64 bits", render(set(base, "jc", "9223372036854775808")),
       "invalid AWG 3.1 fields"},
      {"text in a range", render(set(base, "h1", R"([1, "2"])")), "invalid AWG 3.1 fields"},
      {"number as a flag", render(set(base, "random_trailers", "1")), "invalid AWG 3.1 fields"},
      {"not an object", "[]", "invalid AWG 3.1 fields"},
      {"malformed", "{\"private_key\": ", "invalid AWG 3.1 fields"},
      {"repeated member whose first value has the wrong type",
       "{\"s1\": \"x\", " + render(base).substr(1), "invalid AWG 3.1 fields"},
      {"content after the object", render(base) + " {}", "invalid AWG 3.1 object"},
      {"null member", render(set(base, "i1", "null")), "AWG 3.1 fields must not be null"},
      {"null range element", render(set(base, "h1", "[100, null]")),
       "AWG 3.1 ranges must contain integers"},
      {"null range element before a missing key",
       render(set(drop(base, "private_key"), "h1", "[null, 1]")),
       "AWG 3.1 ranges must contain integers"},
      {"input null", "null", "awg.private_key is required"},
      {"empty object", "{}", "awg.private_key is required"},
      {"missing last required key", render(drop(base, "persistent_keepalive")),
       "awg.persistent_keepalive is required"},
      {"jmin of 0 written out with jc 0",
       render(set(drop(set(base, "jc", "0"), "jmax"), "jmin", "0")),
       "awg.jmin must be between 1 and 1280"},
      {"jmax above 1280", render(set(base, "jmax", "1281")), "awg.jmax must be between 1 and 1280"},
      {"jc above 0 without jmax", render(drop(base, "jmax")), "awg.jmax is required when jc > 0"},
      {"jc above 0 without either bound", render(drop(drop(base, "jmax"), "jmin")),
       "awg.jmin is required when jc > 0"},
      {"value check runs last", render(set(base, "s4", "33")), "awg s4 must be between 12 and 32"},
      {"no junk bounds with jc 0", render(drop(drop(set(base, "jc", "0"), "jmax"), "jmin")), ""},
      {"optional members present",
       render(set(set(base, "preshared_key", fmt::format("\"{}\"", kAwgKey3)), "i1", "\"<t>\"")),
       ""},
      {"managed bundle needs DNS", render(set(base, "dns", "[]")), "awg dns servers are required"},
      {"private profile may leave DNS empty", render(set(base, "dns", "[]")), "", true},
  };
  for (const auto& c : cases) {
    AWGConfig cfg;
    // Calls the form that takes the profile flag, since the last two rows decode the same empty
    // DNS list and differ in that flag alone.
    EXPECT_EQ(errorText(cfg.unmarshalJSON(c.json, c.privateProfile)), c.want) << c.name;
  }
}

TEST(AWGConfigDecode, FailureLeavesTheRecordUnchanged) {
  AWGConfig cfg = validConfig();
  const AWGConfig before = cfg;
  // An s1 of 5 has the right type and fails on its value, below the minimum of 12. The members
  // have been read by then, but none may have been stored in cfg.
  EXPECT_FALSE(cfg.UnmarshalJSON(render(set(validMembers(), "s1", "5"))));
  EXPECT_EQ(cfg, before);
  // Fails earlier, at the first required key, and must not reset the record to defaults either.
  EXPECT_FALSE(cfg.UnmarshalJSON("{}"));
  EXPECT_EQ(cfg, before);
}

TEST(AWGConfigDecode, JSONFormRoundTripsAndLeavesOutEmptyOptionalKeys) {
  AWGConfig cfg = validConfig();
  // With jc at 0 the junk bounds may be absent, and zeros here stand for absence. The encoder has
  // to leave them out, since the decoder refuses a written jmin of 0 even when jc is 0.
  cfg.Jc = 0;
  cfg.Jmin = 0;
  cfg.Jmax = 0;
  const std::string json = cfg.MarshalJSON();
  EXPECT_EQ(json.find("preshared_key"), std::string::npos);
  EXPECT_EQ(json.find("\"i1\""), std::string::npos);
  EXPECT_EQ(json.find("jmin"), std::string::npos);
  // Searching backwards from position 0 can match at the very start alone, so this pins
  // private_key as the first member, with no blank around its name.
  EXPECT_EQ(json.rfind("{\"private_key\":", 0), 0u) << json;
  AWGConfig copy;
  ASSERT_TRUE(copy.UnmarshalJSON(json)) << json;
  EXPECT_EQ(copy, cfg);
}

struct ValueCase {
  const char* name;
  std::function<void(AWGConfig&)> mutate;
  std::string want;  // empty: accepted
};

// Gives the prefix parser's own message, so rows check that it is passed on without copying its
// wording. Text that parses gives an empty string.
std::string prefixError(const std::string& text) {
  auto p = qm::net::Prefix::parse(text);
  return p ? std::string() : p.error().text();
}

TEST(AWGConfigValidate, ValueTable) {
  const std::vector<ValueCase> cases = {
      {"no addresses", [](AWGConfig& c) { c.Addresses.clear(); }, "awg addresses are required"},
      {"no DNS servers", [](AWGConfig& c) { c.DNS.clear(); }, "awg dns servers are required"},
      {"key with a trailing line feed", [](AWGConfig& c) { c.PrivateKey += "\n"; },
       "awg.private_key must be base64 without whitespace"},
      {"unpadded key", [](AWGConfig& c) { c.PublicKey.pop_back(); },
       "awg.public_key must be valid base64: illegal base64 data at input byte 43"},
      {"short key", [](AWGConfig& c) { c.PublicKey = "AQEBAQEBAQEBAQEBAQEBAQ=="; },
       "awg.public_key must decode to 32 bytes"},
      {"bad preshared key", [](AWGConfig& c) { c.PresharedKey = "x"; },
       "awg.preshared_key must be valid base64: illegal base64 data at input byte 0"},
      {"address without prefix length", [](AWGConfig& c) { c.Addresses = {"10.8.0.2"}; },
       "invalid cidr \"10.8.0.2\": " + prefixError("10.8.0.2")},
      {"DNS host name", [](AWGConfig& c) { c.DNS = {"dns.example"}; },
       "invalid dns ip \"dns.example\""},
      {"all-zero header protection key", [](AWGConfig& c) { c.HeaderProtectionKey = kAwgZeroKey; },
       "awg.header_protection_key must not be all zeros"},
      {"absent flag", [](AWGConfig& c) { c.DisableCookies.reset(); },
       "awg random_trailers and disable_cookies are required"},
      {"padding [0, 0]",
       [](AWGConfig& c) {
         // Both ends may be equal, and the minimum for padding is 0, unlike keepalive_timeout in
         // the next row, whose minimum is 1.
         c.ContentPaddingAddition = {0, 0};
       },
       ""},
      {"keepalive from 0",
       [](AWGConfig& c) {
         c.KeepaliveTimeout = {0, 25};
       },
       "awg.keepalive_timeout must be an ordered uint16 range with minimum 1"},
      {"range out of order",
       [](AWGConfig& c) {
         c.RekeyTimeout = {6, 5};
       },
       "awg.rekey_timeout must be an ordered uint16 range with minimum 1"},
      {"range above 65535",
       [](AWGConfig& c) {
         c.ContentPaddingAddition = {0, 65536};
       },
       "awg.content_padding_addition must be an ordered uint16 range with minimum 0"},
      {"range of three",
       [](AWGConfig& c) {
         c.PersistentKeepalive = {1, 2, 3};
       },
       "awg.persistent_keepalive must be an ordered uint16 range with minimum 1"},
      {"rekey max equal to reject min",
       [](AWGConfig& c) {
         // Each range is valid by itself. The comparison between them is strict, so 120 against
         // 120 is refused, while the base values of 120 and 180 pass.
         c.RekeyAfterTime = {10, 120};
         c.RejectAfterTime = {120, 180};
       },
       "awg rekey_after_time.max must be less than reject_after_time.min"},
      {"jc above 10", [](AWGConfig& c) { c.Jc = 11; }, "awg jc must be between 0 and 10"},
      {"negative jmax", [](AWGConfig& c) { c.Jmax = -1; },
       "awg jmin and jmax must be non-negative"},
      {"bound set while jc is 0",
       [](AWGConfig& c) {
         // jmax keeps its base value of 70, so one bound is still set. That brings the limits of 1
         // to 1280 into force for jmin, although both bounds at 0 would be accepted.
         c.Jc = 0;
         c.Jmin = 0;
       },
       "awg jmin must be between 1 and 1280"},
      {"jmax below jmin", [](AWGConfig& c) { c.Jmax = 39; },
       "awg jmax must be greater than or equal to jmin"},
      {"s1 below 12", [](AWGConfig& c) { c.S1 = 11; }, "awg s1 must be between 12 and 64"},
      {"negative s3", [](AWGConfig& c) { c.S3 = -12; }, "awg s3 must be between 12 and 64"},
      {"s4 above 32", [](AWGConfig& c) { c.S4 = 33; }, "awg s4 must be between 12 and 32"},
      {"one-element header range", [](AWGConfig& c) { c.H2 = {200}; },
       "awg h2 header range must contain exactly two integers"},
      {"negative header end",
       [](AWGConfig& c) {
         // The end of -1 is also below the start, so the message shows that signs are checked
         // before order.
         c.H1 = {0, -1};
       },
       "awg h1 header range values must be non-negative"},
      {"header range out of order",
       [](AWGConfig& c) {
         c.H3 = {399, 300};
       },
       "awg h3 header range start must be less than or equal to end"},
      {"header end above 32 bits",
       [](AWGConfig& c) {
         c.H4 = {400, 4294967296};
       },
       "awg h4 header range values must be <= 4294967295"},
      {"header ranges sharing an end point",
       [](AWGConfig& c) {
         // Both ends belong to a range, so sharing 200 is an overlap. h2 now also meets h3 at 300,
         // but the pair of h1 and h2 is the one reported.
         c.H1 = {100, 200};
         c.H2 = {200, 300};
       },
       "awg header ranges h1 and h2 must not overlap"},
      {"later range inside an earlier one",
       [](AWGConfig& c) {
         // Falls inside h1, which runs from 100 to 199, and shows that h4 is compared with more
         // than its neighbour h3.
         c.H4 = {150, 160};
       },
       "awg header ranges h1 and h4 must not overlap"},
      {"single-value header ranges",
       [](AWGConfig& c) {
         // A range may hold a single value, and adjacent values do not overlap.
         c.H1 = {1, 1};
         c.H2 = {2, 2};
         c.H3 = {3, 3};
         c.H4 = {4, 4};
       },
       ""},
  };
  for (const auto& c : cases) {
    AWGConfig cfg = validConfig();
    c.mutate(cfg);
    EXPECT_EQ(errorText(cfg.Validate()), c.want) << c.name;
  }
}

TEST(AWGConfigValidate, InstructionGrammarTable) {
  // 3 + 4094 + 3 bytes make 4100, above the limit of 4096. The blanks between the tags would also
  // break the rule on contiguous tags, so the row shows that length is checked first.
  const std::string long4097 = "<t>" + std::string(4094, ' ') + "<t>";
  struct Case {
    std::string text;
    std::string want;
  };
  // Blanks are allowed around the whole text and inside a tag, but not between tags. Sizes add up
  // over the packet: 1000 and 280 reach the limit of 1280 exactly, and 281 in place of 280 goes
  // one over. Two hex digits make one byte, so 2002 digits are 1001 bytes and exceed the 1000
  // allowed in a static tag.
  const std::vector<Case> cases = {
      {" <t> ", ""},
      {"<b 0x01020304><t><r 16>", ""},
      {"<r 1000><r 280>", ""},
      {"<rc 0><rd 5><b 0XaBcD>", ""},
      {"<  r   16  >", ""},
      {"<b 0x01020304> <t>", "awg i1 cps instruction must be a contiguous sequence of tags"},
      {"t", "awg i1 cps instruction must be a contiguous sequence of tags"},
      {"<t", "awg i1 cps instruction has an invalid tag"},
      {"<t><>", "awg i1 cps instruction has an invalid tag"},
      {"<t>\t<t>", "awg i1 cps instruction contains control characters"},
      {"<t>\x7f", "awg i1 cps instruction contains control characters"},
      {long4097, "awg i1 cps instruction must be <= 4096 bytes"},
      {"<c>", "awg i1 cps instruction: unsupported tag"},
      {"< >", "awg i1 cps instruction: unsupported tag"},
      {"<r 1 2>", "awg i1 cps instruction: unsupported tag"},
      {"<t 4>", "awg i1 cps instruction: unsupported tag \"t\""},
      {"<x 4>", "awg i1 cps instruction: unsupported tag \"x\""},
      {"<b 12>", "awg i1 cps instruction: static bytes tag must start with 0x"},
      {"<b 0x123>",
       "awg i1 cps instruction: static bytes tag must contain an even number of hex digits"},
      {"<b 0x>",
       "awg i1 cps instruction: static bytes tag must contain an even number of hex digits"},
      {"<b 0xzz>", "awg i1 cps instruction: static bytes tag contains non-hex characters"},
      {"<b 0x" + std::string(2002, 'a') + ">",
       "awg i1 cps instruction: static bytes tag must be <= 1000 bytes"},
      {"<r -1>", "awg i1 cps instruction: random tag size must be a non-negative integer"},
      {"<rd +1>", "awg i1 cps instruction: random tag size must be a non-negative integer"},
      {"<r 1001>", "awg i1 cps instruction: random tag size must be between 0 and 1000"},
      {"<rc 99999999999999999999>",
       "awg i1 cps instruction: random tag size is invalid: parsing \"99999999999999999999\": "
       "value out of range"},
      {"<r 1000><r 281>", "awg i1 cps packet exceeds 1280 bytes"},
  };
  for (const auto& c : cases) {
    AWGConfig cfg = validConfig();
    cfg.I1 = c.text;
    // The longest rows run to thousands of bytes, so a failure prints the first 40.
    EXPECT_EQ(errorText(cfg.Validate()), c.want) << c.text.substr(0, 40);
  }
  // Each instruction reports its own name, checked in order.
  AWGConfig cfg = validConfig();
  cfg.I3 = "<c>";
  cfg.I5 = "<t";
  EXPECT_EQ(errorText(cfg.Validate()), "awg i3 cps instruction: unsupported tag");
}

// ---- ValidateForAWG ---------------------------------------------------------------

RuntimeConfig validAWGRuntime() {
  // Leaves the source, private profile id, WireGuard block and Xray block at their defaults, since
  // the rows that set one of them expect a refusal.
  RuntimeConfig cfg;
  cfg.Schema = "quellmark.runtime.v1";
  cfg.SessionID = "session-1";
  cfg.Protocol = "amneziawg";
  cfg.Server = {.ServerID = "srv-1",
                .DisplayName = "One",
                .Host = "vpn.example.net",
                .BootstrapIPs = {"198.51.100.7"},
                .Port = 51820};
  cfg.DNS.Servers = {"10.8.0.1"};
  // Leak guard on requires plaintext fallback off; the leak defence row breaks this pair by
  // turning fallback on.
  cfg.DNS.LeakGuard = true;
  cfg.DNS.AllowPlaintextFallback = false;
  cfg.Routing.Mode = "full_tunnel";
  cfg.Policy.KillSwitch = true;
  cfg.Policy.MTU = 1280;
  cfg.AWG = validConfig();
  return cfg;
}

// Builds on the plain runtime, whose kill switch is on and must stay on for this lane. Smart
// tunnel routing also needs allowed IPs and is refused without them.
RuntimeConfig smartAWGRuntime() {
  RuntimeConfig cfg = validAWGRuntime();
  cfg.Routing.Mode = "smart_tunnel";
  cfg.ExecutionLane = "xray-awg";
  cfg.Routing.AllowedIPs = {"0.0.0.0/0"};
  return cfg;
}

struct RuntimeCase {
  const char* name;
  std::function<RuntimeConfig()> build;
  std::string want;
};

TEST(AWGConfigValidate, ValidateForAWGTable) {
  const auto mutated = [](RuntimeConfig (*base)(), std::function<void(RuntimeConfig&)> f) {
    // Captured by value because the returned builder runs in the loop below, after this call and
    // its parameters are gone.
    return [base, f] {
      RuntimeConfig cfg = base();
      f(cfg);
      return cfg;
    };
  };
  // The private profile row expects that no validator is installed, so a test that installs one in
  // the same process has to put the previous state back.
  const std::vector<RuntimeCase> cases = {
      {"valid in-process", validAWGRuntime, ""},
      {"valid Smart AWG", smartAWGRuntime, ""},
      {"private profile without an installed validator",
       mutated(validAWGRuntime, [](RuntimeConfig& c) { c.Source = "private_profile"; }),
       "private_profile_invalid"},
      {"other source", mutated(validAWGRuntime, [](RuntimeConfig& c) { c.Source = "bundle"; }),
       "runtime_source_invalid"},
      {"private profile id",
       mutated(validAWGRuntime, [](RuntimeConfig& c) { c.PrivateProfileID = "p"; }),
       "runtime_source_invalid"},
      {"WireGuard block",
       mutated(validAWGRuntime, [](RuntimeConfig& c) { c.WireGuard = WireGuardConfig{}; }),
       "runtime_source_invalid"},
      {"schema", mutated(validAWGRuntime, [](RuntimeConfig& c) { c.Schema = "v2"; }),
       "unsupported runtime schema: v2"},
      {"protocol", mutated(validAWGRuntime, [](RuntimeConfig& c) { c.Protocol = "xray.reality"; }),
       "runtime protocol \"xray.reality\" is not supported by AWG adapter"},
      {"no AWG block", mutated(validAWGRuntime, [](RuntimeConfig& c) { c.AWG.reset(); }),
       "awg configuration is required"},
      {"Xray block", mutated(validAWGRuntime, [](RuntimeConfig& c) { c.Xray = XrayConfig{}; }),
       "xray configuration must not be present for awg runtime"},
      {"server", mutated(validAWGRuntime, [](RuntimeConfig& c) { c.Server.Port = 0; }),
       "server configuration is incomplete"},
      {"routing mode", mutated(validAWGRuntime, [](RuntimeConfig& c) { c.Routing.Mode = "split"; }),
       "unsupported routing mode \"split\""},
      {"domestic prefix",
       mutated(validAWGRuntime, [](RuntimeConfig& c) { c.Routing.DomesticIPCIDRs = {"10.0.0.1"}; }),
       "invalid routing domestic_ip_cidrs entry \"10.0.0.1\": " + prefixError("10.0.0.1")},
      {"geo assets",
       mutated(validAWGRuntime,
               [](RuntimeConfig& c) { c.Routing.GeoAssets = RoutingGeoAssetsConfig{}; }),
       "routing geo_assets asset_set_id is invalid"},
      {"exclude_only without kill switch",
       mutated(validAWGRuntime,
               [](RuntimeConfig& c) {
                 // Both changes are needed, as exclude_only passes on this protocol while the kill
                 // switch is on.
                 c.Policy.KillSwitch = false;
                 c.Routing.AppRules = {.Mode = "exclude_only", .PackageIDs = {"C:\\a.exe"}};
               }),
       "routing app_rules exclude_only require kill switch on Windows so excluded executables "
       "are blocked fail-closed"},
      {"MTU 0", mutated(validAWGRuntime, [](RuntimeConfig& c) { c.Policy.MTU = 0; }),
       "policy mtu must be between 576 and 9000"},
      {"MTU 9001", mutated(validAWGRuntime, [](RuntimeConfig& c) { c.Policy.MTU = 9001; }),
       "policy mtu must be between 576 and 9000"},
      {"leak defence",
       mutated(validAWGRuntime, [](RuntimeConfig& c) { c.DNS.AllowPlaintextFallback = true; }),
       "plaintext DNS fallback must be disabled when strict DNS leak defense is enabled"},
      {"smart tunnel without allowed IPs",
       mutated(validAWGRuntime, [](RuntimeConfig& c) { c.Routing.Mode = "smart_tunnel"; }),
       "awg allowed_ips are required for smart tunnel routing"},
      {"bad allowed IP",
       mutated(validAWGRuntime,
               [](RuntimeConfig& c) {
                 // The first entry is valid, so the check has to go on past it; the message quotes
                 // the entry that failed.
                 c.Routing.AllowedIPs = {"0.0.0.0/0", "x"};
               }),
       "invalid allowed ip \"x\": " + prefixError("x")},
      {"Smart AWG with IPv6",
       mutated(smartAWGRuntime, [](RuntimeConfig& c) { c.Routing.IPv6 = true; }),
       "awg_smart_policy_unsupported"},
      {"Smart AWG without kill switch",
       mutated(smartAWGRuntime, [](RuntimeConfig& c) { c.Policy.KillSwitch = false; }),
       "awg_smart_policy_unsupported"},
      {"Smart AWG on native TUN",
       mutated(smartAWGRuntime, [](RuntimeConfig& c) { c.WindowsNativeTUN = true; }),
       "awg_smart_policy_unsupported"},
      {"Smart AWG with a broken filtering block",
       mutated(smartAWGRuntime, [](RuntimeConfig& c) { c.DNS.Filtering = DNSFiltering{}; }),
       "invalid dns.filtering"},
      {"Smart AWG without DNS entries",
       mutated(smartAWGRuntime,
               [](RuntimeConfig& c) {
                 // The empty list is refused even with the leak guard off, so Smart AWG has its
                 // own need for DNS entries. The servers inside the AWG block are still in place
                 // and do not count.
                 c.DNS.Servers.clear();
                 c.DNS.LeakGuard = false;
               }),
       "awg_smart_dns_required"},
      {"smart tunnel in another case is not Smart AWG",
       mutated(smartAWGRuntime,
               [](RuntimeConfig& c) {
                 // The mode is accepted in another case, but the Smart AWG rules go by the exact
                 // spelling. IPv6 makes the difference visible: with smart_tunnel it is refused as
                 // awg_smart_policy_unsupported.
                 c.Routing.Mode = "Smart_Tunnel";
                 c.Routing.IPv6 = true;
               }),
       ""},
      {"AWG block itself", mutated(validAWGRuntime, [](RuntimeConfig& c) { c.AWG->DNS.clear(); }),
       "awg dns servers are required"},
  };
  for (const auto& c : cases) {
    const RuntimeConfig cfg = c.build();
    // Validation must not normalise or fill in the config, whether it accepts or refuses; the copy
    // makes such a change visible.
    const RuntimeConfig before = cfg;
    EXPECT_EQ(errorText(ValidateForAWG(cfg)), c.want) << c.name;
    EXPECT_EQ(cfg, before) << c.name;
  }
}

}  // namespace
}  // namespace desktopruntime
