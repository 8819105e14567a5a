/*
 * Reads, checks and writes the AmneziaWG record, and decides whether a whole runtime configuration
 * may run on that engine. Decoding parses the text once and walks it twice: a lenient pass fills a
 * fresh AWGConfig through a table of member pointers, then a strict pass looks at the raw names
 * and nulls, which the filled record can no longer show. The value checks follow, and the target
 * record is replaced once all of this has passed. Writing walks the same table. ValidateForAWG
 * tests the surrounding configuration first and the record itself last.
 */
#include "service/runtime/awg_config.hpp"

#include <array>
#include <limits>
#include <map>
#include <variant>

#include <fmt/format.h>

#include "common/awg/instruction.hpp"
#include "common/json/json.hpp"
#include "common/net/net.hpp"
#include "common/text/text.hpp"
#include "service/runtime/app_split_tunnel.hpp"
#include "service/runtime/dns_filtering.hpp"
#include "service/runtime/dns_leak_defence.hpp"
#include "service/runtime/runtime_config.hpp"
#include "service/runtime/validate_routing.hpp"
#include "service/runtime/validate_xray.hpp"

namespace desktopruntime {

namespace {

using qm::fail;
using qm::json::Value;
using qm::text::quote;
using qm::text::trimSpace;

using Range = std::vector<std::int64_t>;
using Member =
    std::variant<std::string AWGConfig::*, std::vector<std::string> AWGConfig::*,
                 std::int64_t AWGConfig::*, Range AWGConfig::*, std::optional<bool> AWGConfig::*>;

// Ties a JSON key to the AWGConfig member that holds it. The type of the member pointer alone
// selects the JSON type that decodeMember accepts and the form that writeJSONValue prints, so a
// new key needs no code of its own there. A key that must be present also belongs in
// kRequiredKeys, and a range in kRangeKeys.
struct Field {
  std::string_view key;
  Member member;
  bool optional;  // left out of the JSON form when empty or zero
};

// Every key of the record, in declaration order (the order of the JSON form).
const std::array<Field, 31> kFields = {{
    {"private_key", &AWGConfig::PrivateKey, false},
    {"public_key", &AWGConfig::PublicKey, false},
    {"preshared_key", &AWGConfig::PresharedKey, true},
    {"addresses", &AWGConfig::Addresses, false},
    {"dns", &AWGConfig::DNS, false},
    {"header_protection_key", &AWGConfig::HeaderProtectionKey, false},
    {"h1", &AWGConfig::H1, false},
    {"h2", &AWGConfig::H2, false},
    {"h3", &AWGConfig::H3, false},
    {"h4", &AWGConfig::H4, false},
    {"s1", &AWGConfig::S1, false},
    {"s2", &AWGConfig::S2, false},
    {"s3", &AWGConfig::S3, false},
    {"s4", &AWGConfig::S4, false},
    {"i1", &AWGConfig::I1, true},
    {"i2", &AWGConfig::I2, true},
    {"i3", &AWGConfig::I3, true},
    {"i4", &AWGConfig::I4, true},
    {"i5", &AWGConfig::I5, true},
    {"jc", &AWGConfig::Jc, false},
    {"jmin", &AWGConfig::Jmin, true},
    {"jmax", &AWGConfig::Jmax, true},
    {"random_trailers", &AWGConfig::RandomTrailers, false},
    {"disable_cookies", &AWGConfig::DisableCookies, false},
    {"content_padding_addition", &AWGConfig::ContentPaddingAddition, false},
    {"rekey_after_time", &AWGConfig::RekeyAfterTime, false},
    {"rekey_timeout", &AWGConfig::RekeyTimeout, false},
    {"reject_after_time", &AWGConfig::RejectAfterTime, false},
    {"keepalive_timeout", &AWGConfig::KeepaliveTimeout, false},
    {"max_handshake_attempts", &AWGConfig::MaxHandshakeAttempts, false},
    {"persistent_keepalive", &AWGConfig::PersistentKeepalive, false},
}};

// The required keys in the order their presence is tested.
constexpr std::array<std::string_view, 23> kRequiredKeys = {"private_key",
                                                            "public_key",
                                                            "addresses",
                                                            "dns",
                                                            "header_protection_key",
                                                            "s1",
                                                            "s2",
                                                            "s3",
                                                            "s4",
                                                            "h1",
                                                            "h2",
                                                            "h3",
                                                            "h4",
                                                            "random_trailers",
                                                            "disable_cookies",
                                                            "jc",
                                                            "content_padding_addition",
                                                            "rekey_after_time",
                                                            "rekey_timeout",
                                                            "reject_after_time",
                                                            "keepalive_timeout",
                                                            "max_handshake_attempts",
                                                            "persistent_keepalive"};

// The range-valued keys in the order their elements are checked for null.
constexpr std::array<std::string_view, 11> kRangeKeys = {"h1",
                                                         "h2",
                                                         "h3",
                                                         "h4",
                                                         "content_padding_addition",
                                                         "rekey_after_time",
                                                         "rekey_timeout",
                                                         "reject_after_time",
                                                         "keepalive_timeout",
                                                         "max_handshake_attempts",
                                                         "persistent_keepalive"};

// Bounds for one [min, max] pair: `minimum` is the least value of the lower end, while the upper
// end is held to kUint16Max for every entry.
struct TimerRange {
  std::string_view key;
  Range AWGConfig::*member;
  std::int64_t minimum;
};

// Tested against the upper end only; as validateV31 also demands an ordered pair, the lower end
// cannot exceed it either.
constexpr std::int64_t kUint16Max = 65535;
const std::array<TimerRange, 7> kTimerRanges = {{
    {"content_padding_addition", &AWGConfig::ContentPaddingAddition, 0},
    {"rekey_after_time", &AWGConfig::RekeyAfterTime, 1},
    {"rekey_timeout", &AWGConfig::RekeyTimeout, 1},
    {"reject_after_time", &AWGConfig::RejectAfterTime, 1},
    {"keepalive_timeout", &AWGConfig::KeepaliveTimeout, 1},
    {"max_handshake_attempts", &AWGConfig::MaxHandshakeAttempts, 1},
    {"persistent_keepalive", &AWGConfig::PersistentKeepalive, 1},
}};

// Inclusive limits of validateAWGJunkConfig: the count may be 0 to 10, and a size, once sizes are
// in use, 1 to 1280. The text in checkExactMembers spells out 1280, so a change here must be made
// there too.
constexpr std::int64_t kMaxJunkCount = 10;
constexpr std::int64_t kMaxJunkSize = 1280;
// The largest unsigned 32-bit value, 2^32 - 1. It is kept in 64 bits, as the decoded numbers are,
// so that a negative or too large input is compared as written and does not wrap into range.
constexpr std::int64_t kMaxHeaderValue = 4294967295LL;

// ---- First decoding pass -----------------------------------------------------
// Names are matched without regard to case, the last of repeated members
// wins, every member must name a key and carry the key's JSON type. A null
// member leaves its field unset (lists and flags are cleared); a null element
// of a range reads as 0.

const Field* findFieldFolded(std::string_view name) {
  // An exact match is tried over the whole table before a folded one. The result points into
  // kFields and stays valid; nullptr means that no key matches, which decodeFirstPass turns into a
  // failure.
  for (const auto& f : kFields) {
    if (f.key == name) return &f;
  }
  for (const auto& f : kFields) {
    if (qm::text::equalFold(f.key, name)) return &f;
  }
  return nullptr;
}

// Stores one JSON value in the member that `field` points to, and returns false when the value has
// the wrong type or a number does not convert to int64. Lists and ranges are built in a local
// first, so a bad element leaves the member as it was.
bool decodeMember(AWGConfig& cfg, const Field& field, const Value& v) {
  return std::visit(
      [&](auto member) -> bool {
        using T = std::remove_reference_t<decltype(cfg.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // The field keeps what it had: after "i1":"x" a second "i1":null still leaves "x" here.
          // checkExactMembers then refuses the record, because the last value under that name is
          // null.
          if (v.isNull()) return true;
          if (!v.isString()) return false;
          cfg.*member = v.string();
          return true;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          if (v.isNull()) {
            (cfg.*member).clear();
            return true;
          }
          if (!v.isArray()) return false;
          std::vector<std::string> list;
          for (const auto& item : v.items()) {
            // A null list element becomes an empty string. The strict pass looks for null elements
            // in ranges only, so this one goes on to the address or DNS checks of validate.
            if (item.isNull()) {
              list.emplace_back();
            } else if (item.isString()) {
              list.push_back(item.string());
            } else {
              return false;
            }
          }
          cfg.*member = std::move(list);
          return true;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          if (v.isNull()) return true;
          if (!v.isNumber()) return false;
          auto n = v.asInt64();
          if (!n) return false;
          cfg.*member = *n;
          return true;
        } else if constexpr (std::is_same_v<T, Range>) {
          if (v.isNull()) {
            (cfg.*member).clear();
            return true;
          }
          if (!v.isArray()) return false;
          Range range;
          for (const auto& item : v.items()) {
            // The 0 merely holds the place, keeping the element count right; checkExactMembers
            // refuses the null afterwards from the raw text.
            if (item.isNull()) {
              range.push_back(0);
              continue;
            }
            if (!item.isNumber()) return false;
            auto n = item.asInt64();
            if (!n) return false;
            range.push_back(*n);
          }
          cfg.*member = std::move(range);
          return true;
        } else {
          // A type added to Member without a branch of its own ends up here and stops the build.
          static_assert(std::is_same_v<T, std::optional<bool>>);
          if (v.isNull()) {
            (cfg.*member).reset();
            return true;
          }
          if (!v.isBool()) return false;
          cfg.*member = v.boolean();
          return true;
        }
      },
      field.member);
}

// Builds a new record from the parsed root. An unknown name, a wrong type and a root that is no
// object share one message, and a partly filled record is never returned.
qm::Result<AWGConfig> decodeFirstPass(const Value& root) {
  AWGConfig cfg;
  if (root.isNull()) return cfg;
  if (!root.isObject()) return fail("invalid AWG 3.1 fields");
  for (const auto& m : root.members()) {
    const Field* field = findFieldFolded(m.name);
    if (field == nullptr || !decodeMember(cfg, *field, m.value)) {
      return fail("invalid AWG 3.1 fields");
    }
  }
  return cfg;
}

// ---- Second pass: the member names exactly as written -----------------------------

// `whole`: nothing but white space follows the value in its text.
qm::Status checkExactMembers(const Value& root, bool whole, const AWGConfig& decoded) {
  if (!whole || !(root.isObject() || root.isNull())) return fail("invalid AWG 3.1 object");
  // Name to raw value, the last of repeated names winning.
  std::map<std::string, const Value*, std::less<>> members;
  // The map points into the parsed document, which the caller keeps alive for the whole call.
  // Names stay as written, so "H1" and "h1" are two entries here although the first pass stored
  // both in one field.
  for (const auto& m : root.members()) members[m.name] = &m.value;

  // Nulls have to be found in the raw text: in the decoded record a null "jc" looks the same as a
  // written 0.
  for (const auto& [name, value] : members) {
    if (trimSpace(value->rawText()) == "null") return fail("AWG 3.1 fields must not be null");
  }
  // An absent range is passed over here and left to the presence test below. Null elements matter
  // because [null, 5] was decoded as [0, 5], which the header range checks would accept as a
  // proper range.
  for (auto key : kRangeKeys) {
    auto it = members.find(key);
    if (it == members.end()) continue;
    if (!it->second->isArray()) return fail("AWG 3.1 ranges must contain integers");
    for (const auto& item : it->second->items()) {
      if (trimSpace(item.rawText()) == "null") return fail("AWG 3.1 ranges must contain integers");
    }
  }
  // Presence is judged by name, not by value. A missing "jc" decodes to 0, which is a permitted
  // count, so the value checks alone would not notice that it was left out.
  for (auto key : kRequiredKeys) {
    if (!members.contains(key)) return fail(fmt::format("awg.{} is required", key));
  }
  // This is where names that matched only by folding are refused: "JC" next to a proper "jc" got
  // through the first pass but equals no key exactly.
  for (const auto& [name, value] : members) {
    bool known = false;
    for (const auto& f : kFields) known = known || f.key == name;
    if (!known) return fail("unknown AWG 3.1 field");
  }
  // Optional sizes must be usable once they are written. {"jc": 0, "jmin": 0} fails here, while
  // the same values with "jmin" left out pass, since validateAWGJunkConfig accepts three zeros and
  // cannot tell the two apart.
  for (auto [key, value] : {std::pair{std::string_view("jmin"), decoded.Jmin},
                            std::pair{std::string_view("jmax"), decoded.Jmax}}) {
    if (members.contains(key) && (value < 1 || value > kMaxJunkSize)) {
      return fail(fmt::format("awg.{} must be between 1 and 1280", key));
    }
  }
  // A positive count makes both sizes mandatory. Testing the names lets the message say which one
  // is missing, where the later value check could only report a 0 as out of range.
  if (decoded.Jc > 0) {
    for (std::string_view key : {"jmin", "jmax"}) {
      if (!members.contains(key)) return fail(fmt::format("awg.{} is required when jc > 0", key));
    }
  }
  return {};
}

// ---- Value checks --------------------------------------------------------------

qm::Status validateV31(const AWGConfig& cfg) {
  // The key is decoded before the zero test because that test is about its bytes; base64 text of
  // zero bytes is made of letters, not of NULs.
  auto key = decodeBase64Key(cfg.HeaderProtectionKey, "awg.header_protection_key");
  if (!key) return fail(key.error());
  if (key->find_first_not_of('\0') == std::string::npos) {
    return fail("awg.header_protection_key must not be all zeros");
  }
  // The test is for presence, not truth: an optional holding false passes, and only an unset one
  // fails.
  if (!cfg.RandomTrailers || !cfg.DisableCookies) {
    return fail("awg random_trailers and disable_cookies are required");
  }
  for (const auto& r : kTimerRanges) {
    const Range& range = cfg.*r.member;
    // The size test must come first, as the other conditions index both elements. Equal ends are
    // allowed, so [5, 5] passes with minimum 1, while [0, 5] and [9, 5] fail.
    if (range.size() != 2 || range[0] < r.minimum || range[1] > kUint16Max || range[1] < range[0]) {
      return fail(
          fmt::format("awg.{} must be an ordered uint16 range with minimum {}", r.key, r.minimum));
    }
  }
  // Indexing is sound because the loop above has proved that both ranges have two elements. The
  // two may not even touch: [100, 120] against [120, 180] fails since 120 >= 120, and against
  // [121, 180] it passes.
  if (cfg.RekeyAfterTime[1] >= cfg.RejectAfterTime[0]) {
    return fail("awg rekey_after_time.max must be less than reject_after_time.min");
  }
  return {};
}

// Checks the count and its two sizes as a group. All three at 0 is the one case in which the sizes
// may stay unset. With Jc = 0, Jmin = 40 and Jmax = 0 the early return is not taken and the jmax
// test fails, so setting one size demands the other even when the count is 0.
qm::Status validateAWGJunkConfig(const AWGConfig& cfg) {
  if (cfg.Jc < 0 || cfg.Jc > kMaxJunkCount) {
    return fail(fmt::format("awg jc must be between 0 and {}", kMaxJunkCount));
  }
  if (cfg.Jmin < 0 || cfg.Jmax < 0) return fail("awg jmin and jmax must be non-negative");
  if (cfg.Jc == 0 && cfg.Jmin == 0 && cfg.Jmax == 0) return {};
  if (cfg.Jmin < 1 || cfg.Jmin > kMaxJunkSize) {
    return fail(fmt::format("awg jmin must be between {} and {}", 1, kMaxJunkSize));
  }
  if (cfg.Jmax < 1 || cfg.Jmax > kMaxJunkSize) {
    return fail(fmt::format("awg jmax must be between {} and {}", 1, kMaxJunkSize));
  }
  if (cfg.Jmax < cfg.Jmin) return fail("awg jmax must be greater than or equal to jmin");
  return {};
}

// Hands every text to the shared instruction validator with its key name, and returns the first
// failure as it is. An absent key is handed over too, as an empty string.
qm::Status validateAWGInstructions(const AWGConfig& cfg) {
  const std::array<std::pair<std::string_view, const std::string*>, 5> instructions = {
      {{"i1", &cfg.I1}, {"i2", &cfg.I2}, {"i3", &cfg.I3}, {"i4", &cfg.I4}, {"i5", &cfg.I5}}};
  for (const auto& [name, text] : instructions) {
    if (auto st = qm::awg::validateInstruction(name, *text); !st) return st;
  }
  return {};
}

// A closed interval: both `start` and `end` belong to it, which the overlap test relies on.
struct awgHeaderRange {
  std::string_view name;
  std::int64_t start;
  std::int64_t end;
};

// Takes the four ranges in turn, checks each one alone, then compares it with those already
// accepted. Every pair is thus tested once, and a message names the earlier range first.
qm::Status validateAWGHeaderRanges(const AWGConfig& cfg) {
  const std::array<std::pair<std::string_view, const Range*>, 4> headers = {
      {{"h1", &cfg.H1}, {"h2", &cfg.H2}, {"h3", &cfg.H3}, {"h4", &cfg.H4}}};
  std::vector<awgHeaderRange> accepted;
  for (const auto& [name, range] : headers) {
    if (range->size() != 2) {
      return fail(fmt::format("awg {} header range must contain exactly two integers", name));
    }
    const std::int64_t start = (*range)[0];
    const std::int64_t end = (*range)[1];
    if (start < 0 || end < 0) {
      return fail(fmt::format("awg {} header range values must be non-negative", name));
    }
    if (end < start) {
      return fail(fmt::format("awg {} header range start must be less than or equal to end", name));
    }
    if (start > kMaxHeaderValue || end > kMaxHeaderValue) {
      return fail(fmt::format("awg {} header range values must be <= {}", name, kMaxHeaderValue));
    }
    for (const auto& earlier : accepted) {
      // Two closed ranges overlap when each starts no later than the other ends. [5, 10] and [10,
      // 20] clash because they share 10: 5 <= 20 and 10 >= 10. [5, 9] and [10, 20] do not, since 9
      // >= 10 is false.
      if (earlier.start <= end && earlier.end >= start) {
        return fail(
            fmt::format("awg header ranges {} and {} must not overlap", earlier.name, name));
      }
    }
    accepted.push_back({name, start, end});
  }
  return {};
}

// Appends the value alone; the key, colon and commas between members come from MarshalJSON. The
// branches mirror the types that decodeMember reads.
void writeJSONValue(std::string& out, const AWGConfig& cfg, const Member& member) {
  std::visit(
      [&](auto m) {
        const auto& v = cfg.*m;
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += qm::json::quoteValueString(v);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          out += '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ',';
            out += qm::json::quoteValueString(v[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, Range>) {
          out += fmt::format("[{}]", fmt::join(v, ","));
        } else {
          out += v ? (*v ? "true" : "false") : "null";
        }
      },
      member);
}

// Tells MarshalJSON whether an optional key can be dropped. For an integer 0 counts as empty,
// which suits jmin and jmax, as the decoder refuses a written 0 for them.
bool isEmptyValue(const AWGConfig& cfg, const Member& member) {
  return std::visit(
      [&](auto m) -> bool {
        const auto& v = cfg.*m;
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          return v == 0;
        } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
          return !v.has_value();
        } else {
          return v.empty();
        }
      },
      member);
}

}  // namespace

qm::Status AWGConfig::UnmarshalJSON(std::string_view json) {
  return unmarshalJSON(json, /*privateProfile=*/false);
}

qm::Status AWGConfig::unmarshalJSON(std::string_view json, bool privateProfile) {
  // One parse serves both passes; the second also refuses trailing data.
  auto doc = qm::json::parse(std::string(json), {.allowTrailing = true});
  // Text that does not parse gives the same message as a field of the wrong type.
  if (!doc) return fail("invalid AWG 3.1 fields");
  auto decoded = decodeFirstPass(doc->root());
  if (!decoded) return fail(decoded.error());
  // Trailing text is only noted here, so a bad field is reported ahead of it. Spaces, tabs and
  // line ends after the value are accepted.
  const bool whole = doc->trailing().find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (auto st = checkExactMembers(doc->root(), whole, *decoded); !st) return st;
  // Validation runs on the local record, before the assignment, so that a refused input cannot
  // leave this object half changed.
  if (auto st = decoded->validate(privateProfile); !st) return st;
  *this = std::move(*decoded);
  return {};
}

qm::Status AWGConfig::Validate() const {
  return validate(false);
}

qm::Status AWGConfig::ValidatePrivate() const {
  return validate(true);
}

// Shared by decoding and by both public checks, and stops at the first failure. The flag relaxes a
// single rule, the need for a DNS server; servers that a private profile does list are still
// checked below.
qm::Status AWGConfig::validate(bool privateProfile) const {
  if (Addresses.empty()) return fail("awg addresses are required");
  if (DNS.empty() && !privateProfile) return fail("awg dns servers are required");
  if (auto st = validateBase64Key(PrivateKey, "awg.private_key"); !st) return st;
  if (auto st = validateBase64Key(PublicKey, "awg.public_key"); !st) return st;
  // An empty preshared key means that none is used, so only a given one must be a proper key.
  if (!PresharedKey.empty()) {
    if (auto st = validateBase64Key(PresharedKey, "awg.preshared_key"); !st) return st;
  }
  for (const auto& address : Addresses) {
    if (auto prefix = qm::net::Prefix::parse(address); !prefix) {
      return fail(qm::wrapf(prefix.error(), "invalid cidr {}: {}", quote(address), prefix.error()));
    }
  }
  for (const auto& server : DNS) {
    if (!isIPLiteral(server)) return fail(fmt::format("invalid dns ip {}", quote(server)));
  }
  if (auto st = validateV31(*this); !st) return st;
  if (auto st = validateAWGJunkConfig(*this); !st) return st;
  const std::array<std::pair<std::string_view, std::int64_t>, 3> sizes = {
      {{"s1", S1}, {"s2", S2}, {"s3", S3}}};
  for (const auto& [name, value] : sizes) {
    // Both limits are inclusive. An unset size is 0 and so fails, which matters for records filled
    // in code and not through the decoder's presence test.
    if (value < 12 || value > 64) {
      return fail(fmt::format("awg {} must be between 12 and {}", name, 64));
    }
  }
  if (S4 < 12 || S4 > 32) return fail(fmt::format("awg s4 must be between 12 and {}", 32));
  if (auto st = validateAWGInstructions(*this); !st) return st;
  return validateAWGHeaderRanges(*this);
}

// Writes without validating. An empty "dns" list appears as [], so a private profile's output
// still has that required key, while a zero "jc" is written because it is not optional.
std::string AWGConfig::MarshalJSON() const {
  std::string out = "{";
  bool first = true;
  for (const auto& field : kFields) {
    if (field.optional && isEmptyValue(*this, field.member)) continue;
    // The comma depends on what has been written, not on the table position, since optional keys
    // may be skipped.
    if (!first) out += ',';
    first = false;
    out += qm::json::quoteValueString(field.key);
    out += ':';
    writeJSONValue(out, *this, field.member);
  }
  out += '}';
  return out;
}

qm::Status ValidateForAWG(const RuntimeConfig& cfg) {
  // A private profile is judged wholly by its own validator; none of the checks below apply to it.
  if (cfg.Source == kRuntimeSourcePrivateProfile) {
    return runPrivateProfileValidator(cfg, "amneziawg");
  }
  // From here on the configuration must be a managed one, so any trace of another source is
  // refused: a source name, a profile ID or a WireGuard section.
  if (!cfg.Source.empty() || !cfg.PrivateProfileID.empty() || cfg.WireGuard) {
    return fail("runtime_source_invalid");
  }
  if (cfg.Schema != kRuntimeSchema) {
    return fail(fmt::format("unsupported runtime schema: {}", cfg.Schema));
  }
  if (cfg.Protocol != "amneziawg") {
    return fail(
        fmt::format("runtime protocol {} is not supported by AWG adapter", quote(cfg.Protocol)));
  }
  // Must precede the last line, which dereferences cfg.AWG.
  if (!cfg.AWG) return fail("awg configuration is required");
  if (cfg.Xray) return fail("xray configuration must not be present for awg runtime");
  if (auto st = validateSharedServer(cfg); !st) return st;
  if (auto st = validateRoutingMode(cfg); !st) return st;
  if (auto st = validateDomesticBypassSelectors(cfg); !st) return st;
  if (auto st = validateRoutingGeoAssets(cfg); !st) return st;
  if (auto st = validateAppSplitTunnelRules(cfg); !st) return st;
  if (cfg.Policy.MTU < 576 || cfg.Policy.MTU > 9000) {
    return fail("policy mtu must be between 576 and 9000");
  }
  if (auto st = validateDNSLeakDefense(cfg); !st) return st;
  // The defaults are resolved first, so the list checked is the effective one; it must not be
  // empty, and each entry must parse as a prefix.
  const std::vector<std::string> allowedIPs = cfg.AllowedIPsOrDefault();
  if (allowedIPs.empty()) return fail("awg allowed_ips are required for smart tunnel routing");
  for (const auto& ip : allowedIPs) {
    if (auto prefix = qm::net::Prefix::parse(ip); !prefix) {
      return fail(
          qm::wrapf(prefix.error(), "invalid allowed ip {}: {}", quote(ip), prefix.error()));
    }
  }
  // Extra conditions for the Smart lane: the kill switch must be on, the native Windows TUN and
  // IPv6 routing must be off, the DNS filtering settings must validate, and the DNS settings must
  // yield at least one server entry for Xray.
  if (cfg.IsSmartAWG()) {
    if (!cfg.Policy.KillSwitch || cfg.WindowsNativeTUN || cfg.Routing.IPv6) {
      return fail("awg_smart_policy_unsupported");
    }
    if (auto st = Validate(cfg.DNS.Filtering); !st) return st;
    if (XrayServerEntries(cfg.DNS).empty()) return fail("awg_smart_dns_required");
  }
  // The record's own values come last, under the managed rule that it must list DNS servers.
  return cfg.AWG->Validate();
}

}  // namespace desktopruntime
