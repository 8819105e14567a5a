/*
 * Turns traffic and handshake statistics into telemetry values and prepares a core configuration
 * for outbound counters. ParseAWGTelemetry reads "key=value" lines; parseNativePeerStats and
 * parsePrivateProxyStats read JSON answers, sharing statEntries for the structure and
 * parseAWGStatsCounter for the numbers. execXrayStatsQuery runs a command and returns its output
 * within the size limit those two accept. A missing or repeated counter fails the whole parse, so
 * no partly filled result is returned.
 */
#include "service/engine/telemetry.hpp"

#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "common/context/context.hpp"
#include "common/json/json.hpp"
#include "common/process/process.hpp"

namespace qm::engine {
namespace {

using desktopruntime::AWGTelemetry;
using desktopruntime::PrivateProxyTelemetry;

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kMaxHandshakeSeconds = 9223372036854775ULL;
constexpr std::uint64_t kNanosPerSecond = 1000000000ULL;
constexpr std::string_view kStatsSeparator = ">>>";

// Takes digits only, with no sign or spaces. Leading zeros are fine; a number past 64 bits, such
// as 18446744073709551616, makes from_chars report a range error and gives nullopt.
std::optional<std::uint64_t> parseUnsignedDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Allows one leading sign. A sign alone leaves an empty text and "+-5" leaves a second sign, and
// parseUnsignedDecimal refuses both.
std::optional<std::int64_t> parseSignedDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  auto magnitude = parseUnsignedDecimal(s);
  if (!magnitude) return std::nullopt;
  if (negative) {
    // The negative range reaches one further than the positive: 9223372036854775808 is valid only
    // with a minus sign.
    if (*magnitude > static_cast<std::uint64_t>(kMaxInt64) + 1) return std::nullopt;
    // Negating in unsigned arithmetic avoids signed overflow for the smallest int64 value.
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > static_cast<std::uint64_t>(kMaxInt64)) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

// Returns at least one part, and empty parts are kept: "a>>>" gives "a" and "". The views point
// into the caller's text, which must outlive them.
std::vector<std::string_view> splitSeparator(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = s.find(kStatsSeparator);
    if (at == std::string_view::npos) {
      parts.push_back(s);
      return parts;
    }
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + kStatsSeparator.size());
  }
}

// The entries of a statistics answer: {"stat": [{"name", "value"}, ...]}.
struct StatEntry {
  std::string name;
  std::string rawValue;  // empty when the entry has no value
};

// One malformed item refuses the whole answer, whereas a missing value is passed on as an empty
// text.
std::optional<std::vector<StatEntry>> statEntries(std::string_view output) {
  auto doc = json::parse(std::string(output));
  if (!doc || !doc->root().isObject()) return std::nullopt;
  const json::Value* stat = doc->root().find("stat");
  if (!stat || !stat->isArray()) return std::nullopt;
  std::vector<StatEntry> out;
  for (const auto& item : stat->items()) {
    if (!item.isObject()) return std::nullopt;
    const json::Value* name = item.find("name");
    if (!name || !name->isString()) return std::nullopt;
    const json::Value* value = item.find("value");
    // Name and value are copied because the parsed document ends with this function. The raw text
    // keeps its quotes, so parseAWGStatsCounter can tell a JSON string from a number.
    out.push_back({name->string(), value ? std::string(value->rawText()) : std::string()});
  }
  return out;
}

// A tag that contained the separator would blur where the tag ends and the next part of a
// statistic's name begins.
bool validStatsTag(std::string_view tag) {
  return !tag.empty() && tag.find(kStatsSeparator) == std::string_view::npos;
}

}  // namespace

bool isDeviceGeneration(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<AWGTelemetry> ParseAWGTelemetry(std::string_view uapi) {
  const auto invalid = [] { return fail("invalid AWG native telemetry"); };
  if (uapi.empty() || uapi.size() > kUAPITextLimit) return invalid();
  int peers = 0;
  // The keys are views into the caller's text, which stays valid throughout the call.
  std::map<std::string_view, std::uint64_t> counters;
  while (!uapi.empty()) {
    const auto lf = uapi.find('\n');
    // Without a line feed the position is npos and substr takes the rest, so a last line without
    // one is still read.
    const std::string_view line = uapi.substr(0, lf);
    uapi.remove_prefix(lf == std::string_view::npos ? uapi.size() : lf + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "public_key") {
      // A second peer is refused because the result has room for the counters of just one.
      if (++peers > 1) return invalid();
      continue;
    }
    if (key == "rx_bytes" || key == "tx_bytes" || key == "last_handshake_time_sec" ||
        key == "last_handshake_time_nsec") {
      // Counters must follow the peer's public_key line, and each may appear once. Other keys are
      // ignored.
      if (peers == 0 || counters.contains(key)) return invalid();
      auto v = parseUnsignedDecimal(value);
      if (!v) return invalid();
      counters[key] = *v;
    }
  }
  if (peers != 1 || counters.size() != 4) return invalid();
  const std::uint64_t sec = counters["last_handshake_time_sec"];
  const std::uint64_t nsec = counters["last_handshake_time_nsec"];
  // The nanoseconds must be less than a full second. Zero seconds go only with zero nanoseconds,
  // which yields a handshake time of 0.
  if (nsec >= kNanosPerSecond || sec > kMaxHandshakeSeconds || (sec == 0 && nsec != 0)) {
    return invalid();
  }
  // sec * 1000 fits (sec is at most INT64_MAX / 1000); the sum may not.
  const std::uint64_t ms = sec * 1000 + nsec / 1000000;
  // At the largest seconds value the product is 9223372036854775000, so 807 more milliseconds
  // still fit into int64 and 808 do not. The unsigned sum holds either.
  if (ms > static_cast<std::uint64_t>(kMaxInt64)) return invalid();
  AWGTelemetry t;
  t.LastHandshakeAtMs = static_cast<std::int64_t>(ms);
  t.BytesUp = counters["tx_bytes"];
  t.BytesDown = counters["rx_bytes"];
  return t;
}

// Accepts a bare number or a JSON string, so 42 and "42" both give 42, and an entry without a
// value counts as 0. Negative numbers, fractions, exponents and null are errors.
Result<std::int64_t> parseAWGStatsCounter(std::string_view raw) {
  const auto invalid = [] { return fail("invalid AWG statistic"); };
  if (raw.empty()) return 0;
  std::string text(raw);
  if (raw.front() == '"') {
    auto doc = json::parse(std::string(raw));
    if (!doc || !doc->root().isString()) return invalid();
    text = doc->root().string();
  }
  auto v = parseSignedDecimal(text);
  if (!v || *v < 0) return invalid();
  return *v;
}

// Expects six names of the form prefix, tag, ">>>", device generation, ">>>", counter. The result
// is returned only if all of them belong to one device and their times fit together.
Result<AWGTelemetry> parseNativePeerStats(std::string_view output, std::string_view prefix,
                                          std::string_view tag, std::int64_t coreStartedAtMs,
                                          std::int64_t nowMs) {
  const auto unavailable = [] { return fail("current native AWG statistics unavailable"); };
  if (output.empty() || output.size() > kStatsOutputLimit || coreStartedAtMs <= 0 ||
      !validStatsTag(tag)) {
    return unavailable();
  }
  auto entries = statEntries(output);
  if (!entries || entries->size() != 6) return unavailable();
  const std::string fullPrefix = std::string(prefix) + std::string(tag) + ">>>";
  static const std::set<std::string_view> kCounters = {
      "available",           "bytes_up", "bytes_down", "observed_at_ms", "device_started_at_ms",
      "last_handshake_at_ms"};
  std::string device;
  std::map<std::string, std::int64_t> values;
  for (const auto& e : *entries) {
    if (!e.name.starts_with(fullPrefix)) return unavailable();
    const auto parts = splitSeparator(std::string_view(e.name).substr(fullPrefix.size()));
    if (parts.size() != 2 || !isDeviceGeneration(parts[0])) return unavailable();
    // The first entry sets the device and the others must agree, so counters of two device
    // generations are never mixed. An empty text can mean "not set yet" because a valid generation
    // has 32 characters.
    if (device.empty()) {
      device = std::string(parts[0]);
    } else if (device != parts[0]) {
      return unavailable();
    }
    if (!kCounters.contains(parts[1])) return unavailable();
    const std::string counter(parts[1]);
    // With exactly six entries, six known counters and no repeats, each counter must be present.
    if (values.contains(counter)) return unavailable();
    auto v = parseAWGStatsCounter(e.rawValue);
    if (!v) return unavailable();
    values[counter] = *v;
  }
  if (values.size() != 6 || values["available"] != 1) return unavailable();
  // The time checks allow one second of clock difference. With now at 100000, the observation must
  // lie from 95000 to 101000 and not before the device start. The device may have started at most
  // 1000 ms before the core. A handshake may lie at most 1000 ms after the observation and at most
  // 1000 ms before the device start; 0 is exempt from that lower bound.
  const std::int64_t e = values["device_started_at_ms"];
  const std::int64_t f = values["observed_at_ms"];
  const std::int64_t g = values["last_handshake_at_ms"];
  // All counters are at least 0 and the start and now are positive clock
  // readings, so none of these subtractions can overflow.
  const bool fresh = e > 0 && e >= coreStartedAtMs - 1000 && f >= e && f >= nowMs - 5000 &&
                     f - 1000 <= nowMs && g - 1000 <= f && (g == 0 || g >= e - 1000);
  if (!fresh) return unavailable();
  AWGTelemetry t;
  t.DeviceGeneration = device;
  t.DeviceStartedAtMs = e;
  t.ObservedAtMs = f;
  t.LastHandshakeAtMs = g;
  t.BytesUp = static_cast<std::uint64_t>(values["bytes_up"]);
  t.BytesDown = static_cast<std::uint64_t>(values["bytes_down"]);
  return t;
}

Result<PrivateProxyTelemetry> parsePrivateProxyStats(std::string_view output,
                                                     std::string_view tag) {
  const auto unavailable = [] { return fail("private_profile_traffic_unavailable"); };
  if (output.empty() || output.size() > kStatsOutputLimit || !validStatsTag(tag)) {
    return unavailable();
  }
  auto entries = statEntries(output);
  if (!entries || entries->size() != 2) return unavailable();
  const std::string prefix = "outbound>>>" + std::string(tag) + ">>>traffic>>>";
  std::map<std::string, std::int64_t> values;
  for (const auto& e : *entries) {
    std::string_view name = e.name;
    // The prefix is optional, so a bare "uplink" is accepted too. A name with another tag keeps
    // its full text and fails the comparison below.
    if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
    // Two entries without a repeat must be one uplink and one downlink, so the lookups after the
    // loop always find a stored value.
    if ((name != "uplink" && name != "downlink") || values.contains(std::string(name))) {
      return unavailable();
    }
    auto v = parseAWGStatsCounter(e.rawValue);
    if (!v) return unavailable();
    values[std::string(name)] = *v;
  }
  PrivateProxyTelemetry t;
  t.BytesUp = static_cast<std::uint64_t>(values["uplink"]);
  t.BytesDown = static_cast<std::uint64_t>(values["downlink"]);
  return t;
}

Result<std::string> execXrayStatsQuery(const Context& ctx, std::string_view path,
                                       const std::vector<std::string>& args,
                                       const std::vector<std::string>& env) {
  process::Options options;
  options.path = std::string(path);
  options.args = args;
  options.env = env;
  process::RunOptions run;
  run.outputLimit = kStatsOutputLimit;
  run.captureStderr = false;
  auto result = process::run(ctx, std::move(options), run);
  // Truncated output is refused rather than returned, since a cut-off answer is no complete
  // document.
  if (result && result->exit && !result->outTruncated && !result->interrupted) {
    return std::move(result->out);
  }
  // The context's error comes first, so a caller can tell its own cancellation or deadline from a
  // failed query.
  if (ctx.done()) return fail(ctx.err());
  return fail("native AWG statistics query failed");
}

Result<std::string> enableAWGTelemetryStats(std::string_view document) {
  // With exceptions turned off, a syntax error gives a discarded value, which the next line tests
  // for.
  nlohmann::json doc = nlohmann::json::parse(document, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("invalid AWG statistics configuration");
  // Only missing objects are created. Existing policy settings stay as they are, and a value of
  // the wrong type is an error rather than being overwritten.
  if (!doc.contains("policy")) doc["policy"] = nlohmann::json::object();
  auto& policy = doc["policy"];
  if (!policy.is_object()) return fail("invalid AWG statistics policy");
  if (!policy.contains("system")) policy["system"] = nlohmann::json::object();
  auto& system = policy["system"];
  if (!system.is_object()) return fail("invalid AWG system statistics policy");
  system["statsOutboundUplink"] = true;
  system["statsOutboundDownlink"] = true;
  // An existing "stats" entry is left untouched, whatever it holds.
  if (!doc.contains("stats")) doc["stats"] = nlohmann::json::object();
  // The document is written anew with sorted keys and an indent of two, so its text can differ
  // from the input beyond the added settings.
  return doc.dump(2);
}

}  // namespace qm::engine
