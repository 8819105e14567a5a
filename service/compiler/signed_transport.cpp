/*
 * Checks a transport block given as JSON text and returns the Xray outbounds it carries. The text
 * passes a size limit, is decoded into a value tree and matched against a built-in schema, and is
 * then read member by member and compared with the runtime configuration. What was read is also
 * flattened into an XrayConfig, so the ordinary Xray validation applies to it. The first contract
 * yields one proxy outbound, the second a proxy and the fragment dialer it connects through. The
 * parsed schema is the state that calls share, built on first use.
 */
#include "service/compiler/signed_transport.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <re2/re2.h>

#include "common/json/json.hpp"
#include "common/text/text.hpp"
#include "service/runtime/validate_xray.hpp"

namespace qm::compiler {

// A const at namespace scope has internal linkage by default; extern makes this name refer to a
// definition in another translation unit.
extern const std::string_view kTransportContractSchemaText;

using desktopruntime::RuntimeConfig;
using desktopruntime::XrayConfig;
using desktopruntime::XrayFragmentConfig;

// The static local is built once, on first use, and lives until the program ends, so the returned
// reference stays valid.
const Error& transportBlockInvalid() {
  static const Error err("transport_block_invalid");
  return err;
}

const Error& transportBlockDisabled() {
  static const Error err("transport_block_disabled");
  return err;
}

namespace {

// Converts recursively; an empty result at any depth refuses the whole document, so no partly
// decoded tree is returned.
std::optional<TransportValue> fromJSONValue(const qm::json::Value& v) {
  switch (v.kind()) {
    case qm::json::Kind::Null:
      return TransportValue(nullptr);
    case qm::json::Kind::Bool:
      return TransportValue(v.boolean());
    case qm::json::Kind::String:
      return TransportValue(v.string());
    case qm::json::Kind::Number: {
      // Every number is a real, so a port written 443.0 is the integer 443;
      // a number too large for a real is refused.
      const auto d = v.asDouble();
      if (!d || !std::isfinite(*d)) return std::nullopt;
      return TransportValue(*d);
    }
    case qm::json::Kind::Array: {
      // Starting from an explicit array keeps an empty list an array; a default value would be
      // null and fail a schema of type "array".
      TransportValue out = TransportValue::array();
      for (const auto& item : v.items()) {
        auto decoded = fromJSONValue(item);
        if (!decoded) return std::nullopt;
        out.push_back(std::move(*decoded));
      }
      return out;
    }
    case qm::json::Kind::Object: {
      // Assigning by name would silently keep the last of two equal names, so {"port":1,"port":2}
      // is refused instead of being read as 2.
      if (v.firstDuplicateName()) return std::nullopt;
      TransportValue out = TransportValue::object();
      for (const auto& member : v.members()) {
        auto decoded = fromJSONValue(member.value);
        if (!decoded) return std::nullopt;
        out[member.name] = std::move(*decoded);
      }
      return out;
    }
  }
  return std::nullopt;
}

// Deep equality with numbers compared by value and object members compared
// without regard to their order.
bool deepEqual(const TransportValue& a, const TransportValue& b) {
  // Both sides are read as doubles, so 443 and 443.0 are equal whichever way each is stored.
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.is_object() && b.is_object()) {
    // With equal sizes, finding each name of one object in the other proves that the name sets are
    // the same.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      const auto it = b.find(key);
      if (it == b.end() || !deepEqual(value, *it)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    // Unlike object members, array elements are compared by position, so reordered lists differ.
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!deepEqual(a[i], b[i])) return false;
    }
    return true;
  }
  // Reached for null, booleans, strings and values of different kinds.
  return a == b;
}

// Returns a pointer into the schema, or null when the keyword is absent. The pointer is good as
// long as the schema is neither changed nor destroyed.
const TransportValue* keyword(const TransportValue& schema, std::string_view name) {
  const auto it = schema.find(std::string(name));
  return it == schema.end() ? nullptr : &*it;
}

// A bound counts only when its value is a number.
std::optional<double> bound(const TransportValue& schema, std::string_view name) {
  const auto* v = keyword(schema, name);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Both limits are inclusive and a missing one leaves that side open: with a minimum of 1, 0 is
// refused and 1 passes. Numbers, array sizes and string lengths all go through here.
bool withinBounds(double x, const TransportValue& schema, std::string_view lower,
                  std::string_view upper) {
  if (const auto lo = bound(schema, lower); lo && x < *lo) return false;
  if (const auto hi = bound(schema, upper); hi && x > *hi) return false;
  return true;
}

// A keyword the matcher learns has to be added to this list too, or schemas that use it will match
// nothing.
bool isKnownKeyword(std::string_view key) {
  static constexpr std::string_view kKeywords[] = {
      "$schema",   "type",        "const",    "enum",
      "anyOf",     "properties",  "required", "additionalProperties",
      "items",     "prefixItems", "minItems", "maxItems",
      "minLength", "maxLength",   "pattern",  "minimum",
      "maximum"};
  for (auto k : kKeywords) {
    if (k == key) return true;
  }
  return false;
}

bool matchesObject(const TransportValue& schema, const TransportValue& value) {
  if (!value.is_object()) return false;
  // Absent members are refused here alone; the loop below visits just the members that the value
  // has.
  if (const auto* required = keyword(schema, "required"); required && required->is_array()) {
    for (const auto& name : *required) {
      if (!name.is_string() || !value.contains(name.get<std::string>())) return false;
    }
  }
  const auto* properties = keyword(schema, "properties");
  const auto* additional = keyword(schema, "additionalProperties");
  // The literal false closes the object. When the keyword is absent or true, a member without an
  // entry in "properties" passes.
  const bool closed = additional != nullptr && additional->is_boolean() && !additional->get<bool>();
  for (const auto& [name, member] : value.items()) {
    const TransportValue* sub = nullptr;
    if (properties != nullptr && properties->is_object()) {
      if (const auto it = properties->find(name); it != properties->end()) sub = &*it;
    }
    if (sub != nullptr) {
      if (!matchesTransportSchema(*sub, member)) return false;
    } else if (closed) {
      return false;
    }
  }
  return true;
}

bool matchesArray(const TransportValue& schema, const TransportValue& value) {
  if (!value.is_array()) return false;
  if (!withinBounds(static_cast<double>(value.size()), schema, "minItems", "maxItems")) {
    return false;
  }
  std::size_t prefixCount = 0;
  if (const auto* prefix = keyword(schema, "prefixItems"); prefix && prefix->is_array()) {
    prefixCount = prefix->size();
    // Stops at the shorter of the two lists. One element against two prefix schemas is checked
    // against the first, and it takes "minItems" to demand the second.
    for (std::size_t i = 0; i < prefixCount && i < value.size(); ++i) {
      if (!matchesTransportSchema((*prefix)[i], value[i])) return false;
    }
  }
  // This keyword covers the elements after the prefix. With two prefix schemas and three elements,
  // a schema here checks index 2, while false refuses the array.
  if (const auto* items = keyword(schema, "items"); items != nullptr) {
    if (items->is_object()) {
      for (std::size_t i = prefixCount; i < value.size(); ++i) {
        if (!matchesTransportSchema(*items, value[i])) return false;
      }
    } else if (items->is_boolean() && !items->get<bool>() && value.size() > prefixCount) {
      return false;
    }
  }
  return true;
}

bool matchesString(const TransportValue& schema, const TransportValue& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // Length is counted in characters, not bytes, so "é" counts as 1 although UTF-8 stores it in two
  // bytes.
  if (!withinBounds(static_cast<double>(qm::text::runeCount(text)), schema, "minLength",
                    "maxLength")) {
    return false;
  }
  if (const auto* pattern = keyword(schema, "pattern"); pattern != nullptr) {
    if (!pattern->is_string()) return false;
    // Patterns are compiled for each check; the engine has no backtracking,
    // and "^" and "$" anchor at the ends of the whole text.
    const re2::RE2 re(pattern->get_ref<const std::string&>(), re2::RE2::Quiet);
    // A pattern that does not compile refuses the value. The search may match anywhere in the
    // text, so a pattern has to bring its own anchors: "[0-9]" accepts "a1b" and "^[0-9]$" does
    // not.
    if (!re.ok() || !re2::RE2::PartialMatch(text, re)) return false;
  }
  return true;
}

// Reads a member of a schema-checked block. Missing members and wrong types
// cannot occur once the schema matched; reading them anyway is a refusal.
struct BlockReadError {};

// Throwing lets lookups be nested in one expression without a test at each level;
// signedTransportOutbounds turns the exception into the ordinary refusal. The reference points
// into the block, which must outlive it.
const TransportValue& at(const TransportValue& v, std::string_view key) {
  if (!v.is_object()) throw BlockReadError{};
  const auto it = v.find(std::string(key));
  if (it == v.end()) throw BlockReadError{};
  return *it;
}

const TransportValue& at(const TransportValue& v, std::size_t index) {
  if (!v.is_array() || index >= v.size()) throw BlockReadError{};
  return v[index];
}

std::string text(const TransportValue& v, std::string_view key) {
  const auto& member = at(v, key);
  if (!member.is_string()) throw BlockReadError{};
  return member.get<std::string>();
}

// Asked before optional members are read, since at() would treat their absence as a refusal.
bool hasMember(const TransportValue& v, std::string_view key) {
  return v.is_object() && v.contains(std::string(key));
}

// Order and count matter as well as content, so a list with the right names in another order is
// not equal.
bool equalsStrings(const TransportValue& list, const std::vector<std::string_view>& want) {
  if (!list.is_array() || list.size() != want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (!list[i].is_string() || list[i].get_ref<const std::string&>() != want[i]) return false;
  }
  return true;
}

// Equal counts together with the presence of each name leave no room for an extra member, provided
// the names passed in are distinct.
bool hasExactMembers(const TransportValue& v, const std::vector<std::string_view>& names) {
  if (!v.is_object() || v.size() != names.size()) return false;
  for (auto name : names) {
    if (!hasMember(v, name)) return false;
  }
  return true;
}

// Works on its own copy of the configuration: the block's settings replace the Xray part and the
// rest stays, so the block is judged in the context it would run in.
Status validateFlattened(RuntimeConfig cfg, const XrayConfig& flattened) {
  cfg.Xray = flattened;
  return desktopruntime::ValidateForXray(std::move(cfg));
}

// Needs a block that already matched the schema. It can throw BlockReadError, so it is called from
// inside the try block of signedTransportOutbounds.
Result<std::vector<TransportValue>> readContract(const TransportValue& block,
                                                 const RuntimeConfig& cfg) {
  const std::string contract = text(block, "contract");
  const auto& outbounds = at(block, "outbounds");
  const auto& features = at(block, "required_features");
  const auto& proxy = at(outbounds, 0);
  const auto& stream = at(proxy, "streamSettings");
  const std::string network = text(stream, "network");
  const auto& server = at(at(at(proxy, "settings"), "vnext"), 0);
  const auto& user = at(at(server, "users"), 0);
  // The feature name stands for the network only in required_features.
  const std::string feature = network == "tcp" ? "tcp-vision" : network;

  // Has to come before the user id check and the contract branches, which dereference this
  // optional.
  if (!cfg.Xray) return fail(transportBlockInvalid());
  // The block must lead to the endpoint the configuration selected; the port and user id below are
  // tied to it in the same way.
  if (text(server, "address") != cfg.SelectedEndpointHost()) return fail(transportBlockInvalid());
  const auto& port = at(server, "port");
  // The decoded port is a double. Port numbers are small integers, which a double holds exactly,
  // so comparing for equality is reliable.
  if (!port.is_number() || port.get<double>() != static_cast<double>(cfg.Server.Port)) {
    return fail(transportBlockInvalid());
  }
  if (text(user, "id") != cfg.Xray->UUID) return fail(transportBlockInvalid());

  XrayConfig flattened;
  flattened.UUID = text(user, "id");
  flattened.Flow = text(user, "flow");
  flattened.Security = "reality";
  const auto& reality = at(stream, "realitySettings");
  flattened.ServerName = text(reality, "serverName");
  flattened.PublicKey = text(reality, "publicKey");
  flattened.ShortID = text(reality, "shortId");
  flattened.Fingerprint = text(reality, "fingerprint");
  // Protocol names and the spider path are optional in the block; when absent, the flattened
  // fields keep their defaults.
  if (hasMember(reality, "alpn")) {
    for (const auto& item : at(reality, "alpn")) {
      if (!item.is_string()) throw BlockReadError{};
      flattened.ALPN.push_back(item.get<std::string>());
    }
  }
  if (hasMember(reality, "spiderX")) flattened.SpiderX = text(reality, "spiderX");
  // The network itself, not its feature name: the Xray validation knows
  // "tcp" and would refuse "tcp-vision".
  flattened.Transport.Network = network;
  // The tcp network has no settings of its own to copy, so it passes through without a branch.
  if (network == "xhttp") {
    const auto& xhttp = at(stream, "xhttpSettings");
    flattened.Transport.Mode = text(xhttp, "mode");
    flattened.Transport.Path = text(xhttp, "path");
  } else if (network == "grpc") {
    const auto& grpc = at(stream, "grpcSettings");
    flattened.Transport.ServiceName = text(grpc, "serviceName");
    // An absent flag reads as false and is not a refusal.
    flattened.Transport.MultiMode = hasMember(grpc, "multiMode") &&
                                    at(grpc, "multiMode").is_boolean() &&
                                    at(grpc, "multiMode").get<bool>();
  }

  if (contract == kContractV1) {
    // The first contract has no fragmentation on either side, so a configured fragment or any
    // socket options refuse it. The feature list must match the network: grpc needs "reality" and
    // "grpc", tcp needs "reality" and "tcp-vision".
    if (outbounds.size() != 1 || cfg.Xray->Fragment || hasMember(stream, "sockopt") ||
        !equalsStrings(features, {"reality", feature})) {
      return fail(transportBlockInvalid());
    }
    if (!validateFlattened(cfg, flattened)) return fail(transportBlockInvalid());
    // The outbounds are copied into the result, so it does not depend on the decoded block.
    return std::vector<TransportValue>{proxy};
  }
  if (contract == kContractV2) {
    // The second contract exists for fragmentation over tcp, so the configuration must ask for a
    // fragment too.
    if (outbounds.size() != 2 || !cfg.Xray->Fragment || network != "tcp" ||
        !equalsStrings(features, {"reality", "tcp-vision", "tls-fragment"})) {
      return fail(transportBlockInvalid());
    }
    const auto& sockopt = at(stream, "sockopt");
    // In Xray, dialerProxy names the outbound that carries this one's connections. It has to equal
    // the tag checked on the second outbound below, or the proxy would not go through the fragment
    // dialer.
    if (!hasExactMembers(sockopt, {"dialerProxy"}) ||
        text(sockopt, "dialerProxy") != "fragment-out") {
      return fail(transportBlockInvalid());
    }
    const auto& dialer = at(outbounds, 1);
    // Demanding the exact member set means an additional setting on the dialer refuses the block
    // and is not passed on unnoticed.
    if (!hasExactMembers(dialer, {"tag", "protocol", "settings"}) ||
        text(dialer, "tag") != "fragment-out" || text(dialer, "protocol") != "freedom") {
      return fail(transportBlockInvalid());
    }
    const auto& settings = at(dialer, "settings");
    if (!hasExactMembers(settings, {"fragment"})) return fail(transportBlockInvalid());
    const auto& fragment = at(settings, "fragment");
    if (!hasExactMembers(fragment, {"packets", "length", "interval"})) {
      return fail(transportBlockInvalid());
    }
    flattened.Fragment = XrayFragmentConfig{.Packets = text(fragment, "packets"),
                                            .Length = text(fragment, "length"),
                                            .Interval = text(fragment, "interval")};
    // Passing validation shows the settings are usable; the second test shows they are the ones
    // configured, fragment values included.
    if (!validateFlattened(cfg, flattened) || !matchesFlattenedXrayForV2(flattened, *cfg.Xray)) {
      return fail(transportBlockInvalid());
    }
    return std::vector<TransportValue>{proxy, dialer};
  }
  // A contract name other than the two above is refused, even if the rest of the block was
  // readable.
  return fail(transportBlockInvalid());
}

}  // namespace

const TransportValue& transportContractSchema() {
  // Initialising a static local is thread-safe and happens once, so concurrent first callers share
  // one parsed schema.
  static const TransportValue schema = [] {
    auto parsed = decodeTransportValue(kTransportContractSchemaText);
    if (!parsed || !parsed->is_object()) {
      std::fputs("transport_schema_invalid\n", stderr);
      // The schema is built into the program, so no input can cause this failure and there is no
      // sensible way to continue without it.
      std::abort();
    }
    return std::move(*parsed);
  }();
  return schema;
}

Result<TransportValue> decodeTransportValue(std::string_view text) {
  auto doc = qm::json::parse(std::string(text));
  if (!doc) return fail(transportBlockInvalid());
  // The converted tree owns its data and may outlive the parsed document, which is destroyed on
  // return.
  auto value = fromJSONValue(doc->root());
  if (!value) return fail(transportBlockInvalid());
  return std::move(*value);
}

// Applies "const", "enum" and "anyOf" first, then hands over by type; each keyword present has to
// agree. Objects and arrays call back into this function for their parts, so the recursion follows
// the nesting of the schema.
bool matchesTransportSchema(const TransportValue& schema, const TransportValue& value) {
  if (!schema.is_object()) return false;
  // An unknown keyword refuses the value, because skipping it would quietly drop a constraint the
  // schema meant to impose.
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    if (!isKnownKeyword(it.key())) return false;
  }
  if (const auto* c = keyword(schema, "const"); c != nullptr && !deepEqual(*c, value)) {
    return false;
  }
  // At least one listed value has to be equal, so an empty list refuses everything.
  if (const auto* e = keyword(schema, "enum"); e != nullptr && e->is_array()) {
    bool any = false;
    for (const auto& item : *e) any = any || deepEqual(item, value);
    if (!any) return false;
  }
  if (const auto* anyOf = keyword(schema, "anyOf"); anyOf != nullptr && anyOf->is_array()) {
    bool any = false;
    for (const auto& sub : *anyOf) any = any || matchesTransportSchema(sub, value);
    if (!any) return false;
  }
  const auto* type = keyword(schema, "type");
  // Bounds, patterns, members and elements are checked through the type, so a schema that uses
  // those keywords must state its type as well.
  if (type == nullptr) return true;
  if (!type->is_string()) return false;
  const auto& name = type->get_ref<const std::string&>();
  if (name == "object") return matchesObject(schema, value);
  if (name == "array") return matchesArray(schema, value);
  if (name == "string") return matchesString(schema, value);
  if (name == "integer") {
    if (!value.is_number()) return false;
    const double x = value.get<double>();
    // A whole number is recognised by its value: 443.0 passes and 443.5 does not.
    return std::trunc(x) == x && withinBounds(x, schema, "minimum", "maximum");
  }
  if (name == "number") {
    return value.is_number() && withinBounds(value.get<double>(), schema, "minimum", "maximum");
  }
  if (name == "boolean") return value.is_boolean();
  // Any other type name refuses the value, "null" included.
  return false;
}

bool matchesFlattenedXrayForV2(const XrayConfig& flattened, const XrayConfig& configured) {
  const auto& t = configured.Transport;
  // An empty network, "raw" and "tcp" count as the same one below, and " RAW " becomes "raw"
  // first.
  const std::string network = qm::text::toLower(qm::text::trimSpace(t.Network));
  // Mode, path, service name and multi mode must be unset in the configuration, since a tcp block
  // has no place for them and would lose them. Both fragments are tested for presence before they
  // are dereferenced, so that order matters.
  return flattened.UUID == configured.UUID && flattened.Flow == configured.Flow &&
         qm::text::equalFold(qm::text::trimSpace(configured.Security), "reality") &&
         flattened.ServerName == configured.ServerName &&
         flattened.PublicKey == configured.PublicKey && flattened.ShortID == configured.ShortID &&
         flattened.Fingerprint == configured.Fingerprint && flattened.ALPN == configured.ALPN &&
         flattened.SpiderX == configured.SpiderX &&
         (network.empty() || network == "raw" || network == "tcp") && t.Mode.empty() &&
         t.Path.empty() && t.ServiceName.empty() && !t.MultiMode && flattened.Fragment &&
         configured.Fragment && *flattened.Fragment == *configured.Fragment;
}

Result<std::vector<TransportValue>> signedTransportOutbounds(std::string_view block,
                                                             const RuntimeConfig& cfg) {
  // Tested before parsing, so oversized text costs no decoding. A block of exactly the limit
  // passes.
  if (block.size() > kMaxSignedTransportBytes) return fail(transportBlockInvalid());
  auto value = decodeTransportValue(block);
  if (!value) return fail(value.error());
  // The schema check comes first, so the reading below finds every member.
  if (!matchesTransportSchema(transportContractSchema(), *value)) {
    return fail(transportBlockInvalid());
  }
  // Type errors raised by the JSON library end in the same refusal as the reader's own exception,
  // so callers deal with a Result for both.
  try {
    return readContract(*value, cfg);
  } catch (const BlockReadError&) {
    return fail(transportBlockInvalid());
  } catch (const nlohmann::json::exception&) {
    return fail(transportBlockInvalid());
  }
}

Status ValidateSignedTransport(bool allowed, const RuntimeConfig& cfg) {
  // Without a block there is nothing to check, so this succeeds whether or not blocks are allowed
  // and whatever the protocol.
  if (cfg.SignedTransport.empty()) return {};
  // Comes before any look at the content, so a malformed block reports "disabled" where blocks are
  // not allowed.
  if (!allowed) return fail(transportBlockDisabled());
  if (cfg.Protocol != "xray.reality") return fail(transportBlockInvalid());
  // Builds the outbounds and discards them, so a block accepted here also yields its outbounds
  // when they are requested for the same configuration.
  if (auto outbounds = signedTransportOutbounds(cfg.SignedTransport, cfg); !outbounds) {
    return fail(outbounds.error());
  }
  return {};
}

}  // namespace qm::compiler
