/*
 * Feeds literal texts and generated JSON to the telemetry parsers and to the function that
 * switches statistics on in a core document, and compares values and error texts. Most tests walk
 * a table in which an entry differs from a valid reading in one respect, so a failure points at
 * one rule. For peer statistics, Counters holds the values, peerEntries turns them into named
 * entries and statOutput wraps those the way the parsers expect them. The time rules are tested
 * against a fixed core start and a fixed reading time, so no result depends on the real clock.
 */
#include "service/engine/telemetry.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qm::engine {
namespace {

// Puts a device section and one public_key line in front of the given lines, so the counters that
// follow belong to a peer. Passing a text that holds another public_key therefore makes a second
// peer.
std::string uapi(const std::string& peerLines) {
  return "private_key=aa\nlisten_port=51820\npublic_key=bb\n" + peerLines;
}

TEST(ParseAWGTelemetryTest, AcceptedTexts) {
  struct Case {
    std::string text;
    std::int64_t handshakeMs;
    std::uint64_t up;
    std::uint64_t down;
  };
  // rx is what the device received and so becomes BytesDown, tx becomes BytesUp. Nanoseconds are
  // cut to whole milliseconds, not rounded: 1700000000 s and 999999999 ns give 1700000000000 +
  // 999. Unknown keys and lines without an equals sign are skipped, and the last text shows that a
  // final newline is not required.
  const std::vector<Case> cases = {
      {uapi("rx_bytes=10\ntx_bytes=20\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"), 0,
       20, 10},
      {uapi("rx_bytes=1\ntx_bytes=2\nlast_handshake_time_sec=1700000000\n"
            "last_handshake_time_nsec=999999999\nunknown=x\nno equals sign\n"),
       1700000000999, 2, 1},
      // The largest handshake time that still fits in signed 64-bit ms.
      {uapi("rx_bytes=0\ntx_bytes=18446744073709551615\nlast_handshake_time_sec=9223372036854775\n"
            "last_handshake_time_nsec=807000000"),
       INT64_MAX, 18446744073709551615ULL, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseAWGTelemetry(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->LastHandshakeAtMs, c.handshakeMs);
    EXPECT_EQ(t->BytesUp, c.up);
    EXPECT_EQ(t->BytesDown, c.down);
    // This text form names no device generation, so the field has to stay empty.
    EXPECT_TRUE(t->DeviceGeneration.empty());
  }
}

TEST(ParseAWGTelemetryTest, RejectedTexts) {
  // Holds each of the four counters once and is valid by itself, so a case that appends a line to
  // it can fail only because of that line.
  const std::string ok4 =
      "rx_bytes=1\ntx_bytes=2\nlast_handshake_time_sec=5\nlast_handshake_time_nsec=0\n";
  // The numeric cases sit next to the accepted limit: 9223372036854775 s is 9223372036854775000
  // ms, and 808 ms more passes INT64_MAX by one, while one more second overflows in the
  // multiplication alone. Zero seconds with 5 ns is refused too, although zero for both is
  // accepted as no handshake. 1000000000 ns is refused because it is a full second.
  const std::vector<std::string> cases = {
      "", std::string(kUAPITextLimit + 1, 'x'),
      uapi(ok4 + "public_key=cc\n"),  // two peers
      "rx_bytes=1\npublic_key=bb\ntx_bytes=2\nlast_handshake_time_sec=5\n"
      "last_handshake_time_nsec=0\n",  // counter before the peer
      uapi(ok4 + "rx_bytes=3\n"),      // counter twice
      uapi("rx_bytes=x\ntx_bytes=2\nlast_handshake_time_sec=5\nlast_handshake_time_nsec=0\n"),
      uapi("rx_bytes=-1\ntx_bytes=2\nlast_handshake_time_sec=5\nlast_handshake_time_nsec=0\n"),
      uapi("rx_bytes=1\ntx_bytes=2\nlast_handshake_time_sec=5\n"),  // no nanoseconds
      uapi("rx_bytes=1\ntx_bytes=2\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=5\n"),
      uapi("rx_bytes=1\ntx_bytes=2\nlast_handshake_time_sec=5\n"
           "last_handshake_time_nsec=1000000000\n"),
      // One millisecond past the largest signed 64-bit value.
      uapi("rx_bytes=1\ntx_bytes=2\nlast_handshake_time_sec=9223372036854775\n"
           "last_handshake_time_nsec=808000000\n"),
      uapi("rx_bytes=1\ntx_bytes=2\nlast_handshake_time_sec=9223372036854776\n"
           "last_handshake_time_nsec=0\n"),
      "private_key=aa\n",  // no peer
  };
  for (const auto& text : cases) {
    auto t = ParseAWGTelemetry(text);
    // The oversized text would flood the failure message, so only its first 200 characters are
    // shown.
    ASSERT_FALSE(t) << text.substr(0, 200);
    EXPECT_EQ(t.error().text(), "invalid AWG native telemetry");
  }
}

TEST(ParseAWGStatsCounterTest, Values) {
  struct Case {
    std::string raw;
    // An empty optional means that the text must be rejected.
    std::optional<std::int64_t> want;
  };
  // The text may be bare or quoted, but what is inside must be decimal digits that fit in a signed
  // 64-bit value. So 1.0 and 1e3 fail although they are whole numbers, and 9223372036854775808
  // fails by one. An absent value counts as 0, whereas an empty pair of quotes is an error.
  const std::vector<Case> cases = {
      {"", 0},
      {"123", 123},
      {"\"123\"", 123},
      {"0", 0},
      {"-1", {}},
      {"\"-5\"", {}},
      {"1.0", {}},
      {"1e3", {}},
      {"\"12a\"", {}},
      {"null", {}},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", {}},
      {"\"\"", {}},
      {"\"123", {}},
  };
  for (const auto& c : cases) {
    auto v = parseAWGStatsCounter(c.raw);
    if (c.want) {
      ASSERT_TRUE(v) << c.raw;
      EXPECT_EQ(*v, *c.want) << c.raw;
    } else {
      ASSERT_FALSE(v) << c.raw;
      EXPECT_EQ(v.error().text(), "invalid AWG statistic");
    }
  }
}

constexpr std::int64_t kStart = 1'800'000'000'000;
// One minute after the core's start, which leaves room for times that lie after the start and are
// still too old at the reading.
constexpr std::int64_t kReadAtMs = kStart + 60'000;
const std::string kDevice = "0123456789abcdef0123456789abcdef";

// The defaults make one valid reading. The fields are JSON values, so a case can set a number or a
// string; the byte counts use one of each to show that both forms are read.
struct Counters {
  std::string device = kDevice;
  nlohmann::json available = 1;
  nlohmann::json up = 100;
  nlohmann::json down = "200";
  nlohmann::json observed = kReadAtMs - 100;
  nlohmann::json started = kStart + 50;
  nlohmann::json handshake = kStart + 400;
};

// The order of the entries matters to the rejection cases, which edit them by index: 0 is
// available, 1 bytes_up, 2 bytes_down, 3 observed_at_ms, 4 device_started_at_ms and 5
// last_handshake_at_ms.
nlohmann::json peerEntries(const Counters& c, const std::string& prefix = "quellmark>>>awg>>>",
                           const std::string& tag = "proxy") {
  const std::string base = prefix + tag + ">>>" + c.device + ">>>";
  auto entry = [&](const std::string& name, const nlohmann::json& v) {
    return nlohmann::json{{"name", base + name}, {"value", v}};
  };
  return nlohmann::json::array({entry("available", c.available), entry("bytes_up", c.up),
                                entry("bytes_down", c.down), entry("observed_at_ms", c.observed),
                                entry("device_started_at_ms", c.started),
                                entry("last_handshake_at_ms", c.handshake)});
}

std::string statOutput(const nlohmann::json& entries) {
  return nlohmann::json{{"stat", entries}}.dump();
}

TEST(ParseNativePeerStatsTest, ReadsTheSixCounters) {
  auto t = parseNativePeerStats(statOutput(peerEntries({})), kNativeAWGStatsPrefix, "proxy", kStart,
                                kReadAtMs);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->DeviceGeneration, kDevice);
  EXPECT_EQ(t->DeviceStartedAtMs, kStart + 50);
  EXPECT_EQ(t->ObservedAtMs, kReadAtMs - 100);
  EXPECT_EQ(t->LastHandshakeAtMs, kStart + 400);
  EXPECT_EQ(t->BytesUp, 100u);
  EXPECT_EQ(t->BytesDown, 200u);

  // A private WireGuard profile reads the same shape under its own prefix,
  // and a device without a handshake yet reports 0.
  Counters c;
  c.handshake = 0;
  auto wg =
      parseNativePeerStats(statOutput(peerEntries(c, "quellmark>>>wireguard>>>", "proxy-b5-2")),
                           kNativeWireGuardStatsPrefix, "proxy-b5-2", kStart, kReadAtMs);
  ASSERT_TRUE(wg) << wg.error().text();
  EXPECT_EQ(wg->LastHandshakeAtMs, 0);
}

TEST(ParseNativePeerStatsTest, RejectedReadings) {
  struct Case {
    std::string name;
    std::string output;
    std::string tag = "proxy";
    std::int64_t start = kStart;
  };
  std::vector<Case> cases;
  // Starts from the valid defaults, applies one edit and keeps the default tag and core start of
  // the case.
  auto with = [&](std::string name, auto edit) {
    Counters c;
    edit(c);
    cases.push_back({std::move(name), statOutput(peerEntries(c))});
  };
  {
    auto five = peerEntries({});
    five.erase(five.size() - 1);
    cases.push_back({"five entries", statOutput(five)});
    auto seven = peerEntries({});
    seven.push_back(seven[0]);
    cases.push_back({"seven entries", statOutput(seven)});
    auto twoDevices = peerEntries({});
    Counters other;
    other.device = "ffffffffffffffffffffffffffffffff";
    // Only the handshake entry moves to the other device, so the count stays at six and the
    // mismatch of device ids alone must cause the rejection.
    twoDevices[5] = peerEntries(other)[5];
    cases.push_back({"two device ids", statOutput(twoDevices)});
    auto unknown = peerEntries({});
    unknown[1]["name"] = "quellmark>>>awg>>>proxy>>>" + kDevice + ">>>bytes_sideways";
    cases.push_back({"unknown counter", statOutput(unknown)});
    auto twice = peerEntries({});
    // Six entries remain, but bytes_down now appears twice and bytes_up not at all, so counting
    // entries is not enough to catch it.
    twice[1]["name"] = twice[2]["name"];
    cases.push_back({"counter twice", statOutput(twice)});
    auto otherTag = peerEntries({}, "quellmark>>>awg>>>", "proxy-b5-1");
    cases.push_back({"other tag", statOutput(otherTag)});
    auto missingValue = peerEntries({});
    missingValue[0].erase("value");  // available then counts 0
    cases.push_back({"available missing", statOutput(missingValue)});
  }
  with("available 0", [](Counters& c) { c.available = 0; });
  with("upper-case device", [](Counters& c) { c.device = "0123456789ABCDEF0123456789ABCDEF"; });
  with("negative bytes", [](Counters& c) { c.up = -1; });
  // One millisecond outside the 1000 ms allowed before the core's start; the value at exactly 1000
  // ms passes at the end of this test.
  with("device before the core", [](Counters& c) { c.started = kStart - 1001; });
  with("device never started", [](Counters& c) { c.started = 0; });
  with("observed before start", [](Counters& c) { c.observed = kStart + 49; });
  // A reading may be 5000 ms old at most, so 5001 is the first value refused.
  with("stale", [](Counters& c) { c.observed = kReadAtMs - 5001; });
  with("from the future", [](Counters& c) { c.observed = kReadAtMs + 1001; });
  with("handshake after observation",
       [](Counters& c) { c.handshake = c.observed.get<std::int64_t>() + 1001; });
  with("handshake before the device", [](Counters& c) { c.handshake = kStart + 50 - 1001; });
  // The extreme value must be refused like any other handshake that lies after the observation.
  with("largest handshake", [](Counters& c) { c.handshake = INT64_MAX; });
  cases.push_back({"empty", ""});
  cases.push_back({"not an object", "[1]"});
  cases.push_back({"too long", std::string(kStatsOutputLimit + 1, ' ')});
  // In this case and the next two the output is valid, and only the tag or the core start passed
  // by the caller is unusable.
  cases.push_back({"empty tag", statOutput(peerEntries({})), ""});
  cases.push_back({"tag with separator", statOutput(peerEntries({})), "a>>>b"});
  cases.push_back({"no core start", statOutput(peerEntries({})), "proxy", 0});
  for (const auto& c : cases) {
    auto t = parseNativePeerStats(c.output, kNativeAWGStatsPrefix, c.tag, c.start, kReadAtMs);
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().text(), "current native AWG statistics unavailable") << c.name;
  }

  // The edges themselves pass.
  Counters edge;
  // Each value sits exactly on its limit: started 1000 ms before the core, observed 5000 ms before
  // the reading, and a handshake 1000 ms after the observation. Together with the cases one
  // millisecond further out, this fixes the comparisons as inclusive.
  edge.started = kStart - 1000;
  edge.observed = kReadAtMs - 5000;
  edge.handshake = kReadAtMs - 5000 + 1000;
  EXPECT_TRUE(parseNativePeerStats(statOutput(peerEntries(edge)), kNativeAWGStatsPrefix, "proxy",
                                   kStart, kReadAtMs));
}

TEST(ParsePrivateProxyStatsTest, Readings) {
  const std::string p = "outbound>>>proxy>>>traffic>>>";
  // Builds two entries with the values 7 and "9", so one call covers a number and a quoted number.
  auto two = [&](const std::string& a, const std::string& b) {
    return statOutput(
        nlohmann::json::array({{{"name", a}, {"value", 7}}, {{"name", b}, {"value", "9"}}}));
  };
  auto t = parsePrivateProxyStats(two(p + "uplink", p + "downlink"), "proxy");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->BytesUp, 7u);
  EXPECT_EQ(t->BytesDown, 9u);
  // The counters carry no start time, so the parser leaves this at 0 and the caller has to fill it
  // in.
  EXPECT_EQ(t->ProcessStartedAtMs, 0);

  const std::vector<std::pair<std::string, std::string>> rejected = {
      {"lone uplink", statOutput(nlohmann::json::array({{{"name", p + "uplink"}, {"value", 1}}}))},
      {"uplink twice", two(p + "uplink", p + "uplink")},
      {"other tag", two("outbound>>>other>>>traffic>>>uplink", p + "downlink")},
      {"empty", ""},
  };
  for (const auto& [name, output] : rejected) {
    auto r = parsePrivateProxyStats(output, "proxy");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), "private_profile_traffic_unavailable") << name;
  }
  // A tag that contains the name separator is refused even when the output itself is well formed.
  EXPECT_FALSE(parsePrivateProxyStats(two(p + "uplink", p + "downlink"), "pr>>>oxy"));
}

TEST(EnableAWGTelemetryStatsTest, Documents) {
  auto on =
      enableAWGTelemetryStats(R"({"outbounds":[],"stats":{"keep":1},"policy":{"levels":{}}})");
  // The two outbound switches are added, while the existing policy levels and the content of stats
  // must survive unchanged.
  ASSERT_TRUE(on);
  auto doc = nlohmann::json::parse(*on);
  EXPECT_EQ(doc["policy"]["system"]["statsOutboundUplink"], true);
  EXPECT_EQ(doc["policy"]["system"]["statsOutboundDownlink"], true);
  EXPECT_EQ(doc["policy"]["levels"], nlohmann::json::object());
  EXPECT_EQ(doc["stats"], (nlohmann::json{{"keep", 1}}));
  EXPECT_NE(on->find("\n  \""), std::string::npos);  // two-space indentation

  auto bare = enableAWGTelemetryStats("{}");
  ASSERT_TRUE(bare);
  // The stats object has to be created when the document has none.
  EXPECT_EQ(nlohmann::json::parse(*bare)["stats"], nlohmann::json::object());

  // A section of the wrong JSON type is reported with its own error text instead of being
  // replaced.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"not json", "invalid AWG statistics configuration"},
      {R"({"policy":[]})", "invalid AWG statistics policy"},
      {R"({"policy":{"system":"on"}})", "invalid AWG system statistics policy"},
  };
  for (const auto& [doc, want] : bad) {
    auto r = enableAWGTelemetryStats(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error().text(), want);
  }
}

}  // namespace
}  // namespace qm::engine
